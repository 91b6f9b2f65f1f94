// InstallSecrets on real files: first start, reuse, damaged files, permissions, and two
// starts racing on a clean profile.
#include "corvane_crypto/install_secrets.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/logged_records.hpp"
#include "corvane_test/temp_dir.hpp"
#include "test_bytes.hpp"

namespace corvane_crypto {
namespace {

using corvane_core::CoreError;
using corvane_crypto_test::Bytes;
using corvane_crypto_test::from_hex;
using corvane_crypto_test::read_file;
using corvane_crypto_test::to_hex;
using corvane_crypto_test::write_file;

// Masks to the permission bits plus setuid, setgid and sticky, so any of those extra bits would
// also break a comparison with 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

Bytes bytes_of(std::span<const std::uint8_t> span) { return Bytes(span.begin(), span.end()); }

// The secrets file content is the OTP key followed by the reserved secret. The first test compares
// the file byte for byte against this order.
Bytes secrets_bytes(const InstallSecrets& secrets) {
  Bytes bytes = bytes_of(secrets.otp_key);
  const Bytes reserved = bytes_of(secrets.reserved_secret);
  bytes.insert(bytes.end(), reserved.begin(), reserved.end());
  return bytes;
}

class InstallSecretsTest : public testing::Test {
 protected:
  corvane_test::TempDir root_;
  // These paths are built from root_, which must stay declared first because members are
  // initialized in declaration order.
  std::filesystem::path config_ = root_ / "Corvane" / "config";
  std::filesystem::path secrets_file_ = config_ / kSecretsFileName;
  std::filesystem::path identity_file_ = config_ / kDeviceIdentityFileName;
};

// load creates the config folder and both files when none exist.
TEST_F(InstallSecretsTest, FirstStartCreatesOwnerOnlyFilesThatTheNextStartReuses) {
  const auto first = InstallSecrets::load(config_);
  ASSERT_TRUE(first.ok()) << first.error();

  EXPECT_EQ(read_file(secrets_file_), secrets_bytes(*first));
  const Bytes identity = read_file(identity_file_);
  EXPECT_EQ(identity.size(), 83u);
  EXPECT_EQ(identity,
            Bytes(first->device_key.document().begin(), first->device_key.document().end()));
  // The folder gets 0700 and both files 0600 from creation, not only after a later narrowing.
  EXPECT_EQ(mode_of(config_), 0700u);
  EXPECT_EQ(mode_of(secrets_file_), 0600u);
  EXPECT_EQ(mode_of(identity_file_), 0600u);
  // No staging files are left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_), {}), 2);

  // A second load must read back the same secrets and the same device key rather than generate new
  // ones.
  const auto second = InstallSecrets::load(config_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(secrets_bytes(*second), secrets_bytes(*first));
  EXPECT_EQ(second->device_key.public_key(), first->device_key.public_key());
  // The OTP key and the reserved secret are drawn separately, so they must differ.
  EXPECT_NE(bytes_of(first->otp_key), bytes_of(first->reserved_secret));
}

// Two loads that must both find the secrets the test made.
CORVANE_TEST_LOGGED_SCENARIO(install_secrets_loaded_twice) {
  // Both inputs arrive through environment variables. The output is "ok", the first error's text,
  // or "other secrets". The second load finds files already narrowed, so it must add no further
  // warnings.
  const std::filesystem::path config = corvane_test::scenario_variable("CORVANE_TEST_CONFIG_DIR");
  const Bytes expected = from_hex(corvane_test::scenario_variable("CORVANE_TEST_SECRETS"));
  for (int load = 0; load < 2; ++load) {
    const auto again = InstallSecrets::load(config);
    if (!again) return again.error().to_string();
    if (secrets_bytes(*again) != expected) return std::string("other secrets");
  }
  return std::string("ok");
}

// Files left readable by others (an old version, a restored backup, a hand copy) are
// narrowed on the next load, each with one warning, and keep their content.
TEST_F(InstallSecretsTest, FilesOthersMayReadAreNarrowedOnceWithAWarning) {
  const auto first = InstallSecrets::load(config_);
  ASSERT_TRUE(first.ok()) << first.error();
  const Bytes identity = read_file(identity_file_);
  ASSERT_EQ(::chmod(secrets_file_.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(identity_file_.c_str(), 0640), 0);

  // Runs the scenario with the folder and the expected secrets as hex, and collects its output and
  // its log records for the checks below.
  const corvane_test::LoggedRun run = corvane_test::run_logged(
      "install_secrets_loaded_twice", {.environment = {{"CORVANE_TEST_CONFIG_DIR", config_.string()},
                                                       {"CORVANE_TEST_SECRETS", to_hex(secrets_bytes(*first))}}});
  EXPECT_EQ(run.outcome.output, "ok");
  EXPECT_EQ(mode_of(secrets_file_), 0600u);
  EXPECT_EQ(mode_of(identity_file_), 0600u);
  // Narrowing changes only the mode; both files keep their exact bytes.
  EXPECT_EQ(read_file(secrets_file_), secrets_bytes(*first));
  EXPECT_EQ(read_file(identity_file_), identity);

  // Each record is the level, the message and a JSON object with the old mode in four octal digits
  // and the path. Exactly two records are expected: one per file, across both loads.
  const std::string message = "WARN Key file was readable by others; narrowed to owner-only ";
  EXPECT_EQ(corvane_test::record_lines(run), (std::vector<std::string>{
                      message + R"({"mode":"0644","path":")" + secrets_file_.string() + R"("})",
                      message + R"({"mode":"0640","path":")" + identity_file_.string() + R"("})"}));
}

TEST_F(InstallSecretsTest, SecretsFileOfTheWrongSizeIsCorruptAndLeftAsItWas) {
  // Empty, one byte short, one byte over, and far too large must all be refused.
  for (const std::size_t size : {0u, 63u, 65u, 100000u}) {
    SCOPED_TRACE(size);
    // The folder must exist before the test writes the file; creating it again on later rounds is
    // harmless.
    std::filesystem::create_directories(config_);
    const Bytes content(size, 0xAB);
    write_file(secrets_file_, content);

    const auto result = InstallSecrets::load(config_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "Cryptography error: Install secrets file is corrupt");
    // A corrupt secrets file is neither repaired nor replaced.
    EXPECT_EQ(read_file(secrets_file_), content);
    // The secrets file is settled first: no identity was made for a corrupt install.
    EXPECT_FALSE(std::filesystem::exists(identity_file_));
  }
}

// Losing only the identity file gives a new device key, while the secrets file is kept as it was.
TEST_F(InstallSecretsTest, RemovedIdentityIsRecreatedAndTheSecretsKept) {
  const auto first = InstallSecrets::load(config_);
  ASSERT_TRUE(first.ok());
  std::filesystem::remove(identity_file_);

  const auto second = InstallSecrets::load(config_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(secrets_bytes(*second), secrets_bytes(*first));
  EXPECT_NE(second->device_key.public_key(), first->device_key.public_key());
  // The recreated identity is a full 83-byte document.
  EXPECT_EQ(read_file(identity_file_).size(), 83u);
}

TEST_F(InstallSecretsTest, UnacceptableIdentityFailsAndIsLeftAsItWas) {
  const auto first = InstallSecrets::load(config_);
  ASSERT_TRUE(first.ok());
  Bytes damaged = read_file(identity_file_);
  // Offset 60 lies inside the stored public key (offsets 51 to 82), so the key no longer matches
  // the seed.
  damaged[60] ^= 0x01;
  // Garbage, an empty file and the damaged document are each refused and left untouched, unlike a
  // missing identity, which is recreated.
  for (const Bytes& content : {Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e'}, Bytes{}, damaged}) {
    write_file(identity_file_, content);
    const auto result = InstallSecrets::load(config_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "Cryptography error: Invalid device key");
    EXPECT_EQ(read_file(identity_file_), content);
  }
}

TEST_F(InstallSecretsTest, UnreadableFilesAndFoldersAreIoErrors) {
  // Tests may run as root, where permission bits do not stop reads: use shapes instead.
  std::filesystem::create_directories(config_ / kSecretsFileName);
  // A directory where the secrets file belongs must give an Io error, not the corrupt-file error.
  auto result = InstallSecrets::load(config_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
  std::filesystem::remove(config_ / kSecretsFileName);

  std::filesystem::create_directories(config_ / kDeviceIdentityFileName);
  result = InstallSecrets::load(config_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
  // The secrets file was already written at full size before the identity path failed, which shows
  // the secrets file is settled first.
  EXPECT_EQ(read_file(secrets_file_).size(), kSecretsFileSize);

  // A regular file as the parent of the config folder makes the folder impossible to create.
  const auto blocked = root_ / "file";
  write_file(blocked, Bytes{1});
  result = InstallSecrets::load(blocked / "config");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
}

// Each round uses a fresh folder and a barrier that releases all four loads together, so they race
// to create the same files. Every load must succeed and return exactly what ended up on disk. A
// load that kept secrets or a key which another overwrote would fail here.
TEST_F(InstallSecretsTest, StartsRacingOnACleanProfileAgreeOnOneSetOfFiles) {
  constexpr int kStarts = 4;
  for (int round = 0; round < 20; ++round) {
    const auto config = root_ / ("round" + std::to_string(round));
    std::barrier start(kStarts);
    std::vector<std::optional<InstallSecrets>> results(kStarts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto loaded = InstallSecrets::load(config);
        // Only successful loads fill their slot. An empty optional marks a failure, which the
        // ASSERT in the check loop reports.
        if (loaded.ok()) results[static_cast<std::size_t>(i)].emplace(std::move(loaded).value());
      });
    }
    for (auto& thread : threads) thread.join();

    const Bytes stored = read_file(config / kSecretsFileName);
    const Bytes identity = read_file(config / kDeviceIdentityFileName);
    for (const auto& result : results) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(secrets_bytes(*result), stored);
      EXPECT_EQ(Bytes(result->device_key.document().begin(), result->device_key.document().end()),
                identity);
    }
  }
}

// Two ephemeral calls must give different secrets and keys, and the device key document has the
// same 83-byte size as a stored one.
TEST(InstallSecretsEphemeralTest, EveryCallIsFresh) {
  const auto a = InstallSecrets::ephemeral();
  const auto b = InstallSecrets::ephemeral();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(bytes_of(a->otp_key), bytes_of(b->otp_key));
  EXPECT_NE(bytes_of(a->otp_key), bytes_of(a->reserved_secret));
  EXPECT_NE(a->device_key.public_key(), b->device_key.public_key());
  EXPECT_EQ(a->device_key.document().size(), 83u);
}

}  // namespace
}  // namespace corvane_crypto
