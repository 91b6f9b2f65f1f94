// The authentication service: one-time codes against known answers, their time window on
// an injected clock, the exact form a code must have, the key taken from a real
// secrets.key, the start-up profile (also on a computer without a name) and its JSON form.
#include "corvane_services/services/auth.hpp"

#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "corvane_crypto/install_secrets.hpp"
#include "corvane_platform/host_name.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_services::services::auth {
namespace {

using corvane_core::CoreError;
using corvane_core::Uuid;
using corvane_common::ids::UserId;
using namespace std::chrono_literals;

const SessionId kSession(Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000a").value());
const SessionId kOtherSession(Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000b").value());

// Bytes 0, 1, ..., 31: the first half of a secrets.key holding 0..63.
OtpKey counting_key(std::uint8_t first = 0) {
  OtpKey key;
  std::iota(key.begin(), key.end(), first);
  return key;
}

Timestamp at_step(std::uint64_t step, std::chrono::nanoseconds into_step = 0ns) {
  return Timestamp(std::chrono::seconds(step * 30) + into_step);
}

// A clock that the test sets; read from any thread.
struct TestClock {
  std::atomic<std::int64_t> nanos{0};
  void set(Timestamp t) { nanos = t.time_since_epoch().count(); }
  Clock clock() {
    return [this] { return Timestamp(std::chrono::nanoseconds(nanos.load())); };
  }
};

class AuthServiceTest : public testing::Test {
 protected:
  AuthService service(const OtpKey& key) {
    return AuthService(UserProfile{}, key, counting_key(32), clock_.clock());
  }

  TestClock clock_;
};

// Digests computed with `openssl dgst -sha256 -mac HMAC` over "SES-<uuid>" and the step as
// 8 big-endian bytes, key 00 01 ... 1f, truncated by hand.
struct KnownCode {
  std::uint64_t step;
  const char* code;
  const char* what;
};

TEST(OtpCodeTest, MatchesIndependentlyComputedCodes) {
  const KnownCode cases[] = {
      {0, "687165", "step zero"},
      {58000000, "563971", "offset 3"},
      {58000001, "412645", "offset 10"},
      {9, "801551", "byte 19's low nibble is 15: value from bytes 15 to 18"},
      {13571, "000033", "value below 100 keeps its leading zeros"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(otp_code(counting_key(), kSession, c.step), c.code) << c.what;
  }
  // Upper-case hex in the session id names the same session, hence the same codes.
  const auto upper = SessionId::from_str("SES-0A1B2C3D-0000-4000-8000-00000000000A");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(otp_code(counting_key(), upper.value(), 58000000), "563971");
  // The session and the key are both part of the code.
  EXPECT_NE(otp_code(counting_key(), kOtherSession, 58000000), "563971");
  EXPECT_NE(otp_code(counting_key(1), kSession, 58000000), "563971");
}

TEST_F(AuthServiceTest, AcceptsTheCurrentStepAndItsNeighboursOnly) {
  const auto auth = service(counting_key());
  constexpr std::uint64_t kNow = 58000000;
  // The window follows the step the clock is in, from its first to its last nanosecond.
  for (const auto into_step : {0ns, std::chrono::nanoseconds(15s), std::chrono::nanoseconds(30s) - 1ns}) {
    clock_.set(at_step(kNow, into_step));
    for (std::int64_t delta = -3; delta <= 3; ++delta) {
      const auto code = otp_code(counting_key(), kSession, kNow + delta);
      const auto result = auth.validate_otp(kSession, code);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, delta >= -1 && delta <= 1)
          << "step delta " << delta << " at " << into_step.count() << " ns into the step";
    }
  }
  // One nanosecond into the next step, the oldest code of the window has expired.
  clock_.set(at_step(kNow + 1));
  EXPECT_FALSE(auth.validate_otp(kSession, otp_code(counting_key(), kSession, kNow - 1)).value());
  EXPECT_TRUE(auth.validate_otp(kSession, otp_code(counting_key(), kSession, kNow + 2)).value());
}

TEST_F(AuthServiceTest, TakesTheCodeExactlyAsGiven) {
  const auto auth = service(counting_key());
  clock_.set(at_step(13571, 7s));  // the step whose code is 000033
  struct Case {
    std::string code;
    bool valid;
  };
  const Case cases[] = {
      {"000033", true},  {"33", false},       {"00033", false},  {"0000033", false},
      {" 000033", false}, {"000033 ", false}, {"000 033", false}, {"", false},
      {"000034", false}, {std::string("000033\0", 7), false},
  };
  for (const auto& c : cases) {
    const auto result = auth.validate_otp(kSession, c.code);
    ASSERT_TRUE(result.ok()) << '"' << c.code << '"';
    EXPECT_EQ(*result, c.valid) << '"' << c.code << '"';
  }
  EXPECT_FALSE(auth.validate_otp(kOtherSession, "000033").value());
}

TEST_F(AuthServiceTest, AClockBefore1970CountsAsStepZeroThenFails) {
  const auto auth = service(counting_key());
  clock_.set(Timestamp(-1ns));
  const auto step_zero = auth.validate_otp(kSession, otp_code(counting_key(), kSession, 0));
  ASSERT_TRUE(step_zero.ok()) << step_zero.error();
  EXPECT_TRUE(*step_zero);

  const auto other = auth.validate_otp(kSession, otp_code(counting_key(), kSession, 1));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind(), CoreError::Kind::Crypto);
  EXPECT_EQ(other.error().to_string(),
            "Cryptography error: System time error: second time provided was later than self");

  // At the epoch itself there is no step before: nothing wraps around to the last step.
  clock_.set(Timestamp(0ns));
  EXPECT_FALSE(auth.validate_otp(kSession, otp_code(counting_key(), kSession, UINT64_MAX)).value());
  EXPECT_TRUE(auth.validate_otp(kSession, otp_code(counting_key(), kSession, 1)).value());
}

// The code key is the first half of secrets.key, as the installation stores it.
TEST_F(AuthServiceTest, CodeKeyIsTheFirstHalfOfTheInstallSecretsFile) {
  corvane_test::TempDir root;
  const auto config = root / "config";
  std::filesystem::create_directories(config);
  {
    std::array<char, corvane_crypto::kSecretsFileSize> bytes{};
    std::iota(bytes.begin(), bytes.end(), 0);
    std::ofstream(config / corvane_crypto::kSecretsFileName, std::ios::binary)
        .write(bytes.data(), bytes.size());
  }
  const auto secrets = corvane_crypto::InstallSecrets::load(config);
  ASSERT_TRUE(secrets.ok()) << secrets.error();

  const auto auth =
      AuthService::create(secrets->otp_key, secrets->reserved_secret, clock_.clock()).value();
  clock_.set(at_step(58000000, 29s));
  EXPECT_TRUE(auth->validate_otp(kSession, "563971").value());
  // A key taken from the second half gives other codes.
  EXPECT_FALSE(auth->validate_otp(kSession, otp_code(counting_key(32), kSession, 58000000)).value());
}

TEST(AuthProfileTest, StartUpProfileIsFixedForTheRunAndNewForTheNext) {
  const Timestamp start = Timestamp(std::chrono::sys_days{std::chrono::year{2025} / 3 / 14}) + 1500ms;
  const auto auth =
      AuthService::create(counting_key(), counting_key(32), [&] { return start; }).value();
  const UserProfile profile = auth->get_user_profile();

  const auto host = corvane_platform::host_name();
  EXPECT_EQ(profile.display_name, host.ok() ? *host : std::string(kFallbackDisplayName));
  EXPECT_FALSE(profile.id.uuid().is_nil());
  EXPECT_EQ(profile.email, std::nullopt);
  EXPECT_EQ(profile.avatar_url, std::nullopt);
  EXPECT_EQ(profile.created_at, start);
  EXPECT_EQ(profile.updated_at, start);
  EXPECT_EQ(auth->get_user_profile(), profile);

  const auto restarted =
      AuthService::create(counting_key(), counting_key(32), [&] { return start; }).value();
  EXPECT_NE(restarted->get_user_profile().id, profile.id);
}

struct NamedHostCase {
  const char* label;
  std::string system_name;
  std::string display_name;
};

class AuthProfileHostTest : public testing::TestWithParam<NamedHostCase> {};

CORVANE_TEST_REPORTING_SCENARIO(profile_on_a_named_host) {
  const std::string name = corvane_test::scenario_variable("CORVANE_TEST_HOST_NAME");
  if (::unshare(CLONE_NEWUTS) != 0) return "skip";
  if (::sethostname(name.data(), name.size()) != 0) return "sethostname failed";
  const auto auth = AuthService::create(counting_key(), counting_key(32)).value();
  return auth->get_user_profile().display_name;
}

// Each case names the computer in a private UTS namespace, so the machine's stays untouched.
TEST_P(AuthProfileHostTest, DisplayNameIsTheHostNameOrUser) {
  const auto& c = GetParam();
  const auto outcome = corvane_test::run_scenario(
      "profile_on_a_named_host", {.environment = {{"CORVANE_TEST_HOST_NAME", c.system_name}}});
  ASSERT_TRUE(outcome.finished);
  if (outcome.output == "skip") GTEST_SKIP() << "no permission for a UTS namespace";
  EXPECT_EQ(outcome.output, c.display_name);
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthProfileHostTest,
                         testing::Values(NamedHostCase{"plain", "workstation", "workstation"},
                                         NamedHostCase{"domain_cut", "box.lan.example.org", "box"},
                                         NamedHostCase{"unreadable", "", "User"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(AuthProfileTest, JsonFormHasTheKeysInOrderWithBareIdAndZTimes) {
  UserProfile profile{
      .id = UserId(Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000C").value()),
      .display_name = "box \"one\"",
      .created_at = Timestamp(std::chrono::sys_days{std::chrono::year{2025} / 1 / 31}) + 12h +
                    34min + 56s + 120ms,
  };
  profile.updated_at = profile.created_at;
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(profile)),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000c","display_name":"box \"one\"",)"
            R"("email":null,"avatar_url":null,"created_at":"2025-01-31T12:34:56.120Z",)"
            R"("updated_at":"2025-01-31T12:34:56.120Z"})");

  profile.email = "a@example.org";
  profile.avatar_url = "https://example.org/a.png";
  profile.updated_at = Timestamp(std::chrono::sys_days{std::chrono::year{2025} / 1 / 31});
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(profile)),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000c","display_name":"box \"one\"",)"
            R"("email":"a@example.org","avatar_url":"https://example.org/a.png",)"
            R"("created_at":"2025-01-31T12:34:56.120Z","updated_at":"2025-01-31T00:00:00Z"})");
}

TEST_F(AuthServiceTest, PasswordHashCellHoldsTheLatestHash) {
  auto auth = service(counting_key());
  EXPECT_FALSE(auth.has_connection_password());
  EXPECT_EQ(auth.connection_password_hash(), std::nullopt);

  const std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";
  auth.set_connection_password_hash(hash);
  EXPECT_TRUE(auth.has_connection_password());
  EXPECT_EQ(auth.connection_password_hash(), hash);

  auth.set_connection_password_hash(std::nullopt);
  EXPECT_FALSE(auth.has_connection_password());
}

// Checks, profile reads and hash changes from several threads at once: every check still
// answers right and every read sees a whole value.
TEST_F(AuthServiceTest, ConcurrentUseFromManyThreads) {
  auto auth = service(counting_key());
  clock_.set(at_step(58000000, 10s));
  const std::string good = otp_code(counting_key(), kSession, 58000000);
  const std::string hash_a(97, 'a');
  const std::string hash_b(97, 'b');
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) auth.set_connection_password_hash(i % 2 ? hash_a : hash_b);
        const auto hash = auth.connection_password_hash();
        if (hash && *hash != hash_a && *hash != hash_b) ++wrong;
        if (!auth.validate_otp(kSession, good).value()) ++wrong;
        if (auth.validate_otp(kOtherSession, good).value()) ++wrong;
        if (auth.get_user_profile() != UserProfile{}) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace corvane_services::services::auth
