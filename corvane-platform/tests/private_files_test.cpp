/*
 * Runs the helpers for owner-only folders and files against real files in a temporary folder.
 * Modes are read back with stat under umasks set by UmaskGuard, which shows where a helper fixes
 * the mode itself and where the umask applies. Failures are checked by the operating system error
 * number carried in the result, and by listing the folder to prove no temporary file was left
 * behind. Concurrent access is exercised with threads. A file size limit is set in a child
 * process, so the limit stays out of the test process.
 */
#include "corvane_platform/private_files.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_platform {
namespace {

namespace fs = std::filesystem;
using corvane_test::run_scenario;

// 07777 keeps the setuid, setgid and sticky bits, so a helper that left any of them fails the mode
// checks.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The sorted listing shows whether anything besides the expected files was left in the folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives nullopt both for success and for errors that carry no operating system error, so each
// check compares directly with an errno value.
std::optional<int> os_code(const corvane_core::Result<void>& result) {
  if (result.ok() || result.error().io_error() == nullptr) return std::nullopt;
  return result.error().io_error()->raw_os_error();
}

class UmaskGuard {
public:
  // umask returns the mask it replaces, and the destructor puts that back; copies are deleted so
  // the restore happens once.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
  mode_t old_;
};

// --- create_private_dir ---------------------------------------------------------------

TEST(CreatePrivateDirTest, CreatesMissingParentsOwnerOnlyWhateverTheUmask) {
  const corvane_test::TempDir temp;
  // Even under umask 0777, which alone would leave a new folder with no permission bits, every
  // level created must come out 0700.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    const UmaskGuard umask(mask);
    // to_string prints the mask in decimal, so 022 gives a folder named umask18 and 0777 one named
    // umask511.
    const fs::path top = temp / ("umask" + std::to_string(mask));
    const fs::path leaf = top / "Corvane" / "logs";
    ASSERT_TRUE(create_private_dir(leaf).ok());
    for (const auto& dir : {top, top / "Corvane", leaf}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
}

TEST(CreatePrivateDirTest, NarrowsAnExistingFolderButNotItsParents) {
  const corvane_test::TempDir temp;
  const fs::path parent = temp / "share";
  const fs::path dir = parent / "Corvane";
  fs::create_directories(dir);
  ::chmod(parent.c_str(), 0755);
  ::chmod(dir.c_str(), 02777);
  std::ofstream(dir / "kept") << "x";

  // The folder started at 02777 and must end at 0700, losing the setgid bit as well; its parent
  // keeps 0755 and the file inside is untouched.
  ASSERT_TRUE(create_private_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(parent), 0755u);
  EXPECT_EQ(read_file(dir / "kept"), "x");
  // Asking again changes nothing.
  ASSERT_TRUE(create_private_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(CreatePrivateDirTest, FailsWhereAFileStands) {
  const corvane_test::TempDir temp;
  std::ofstream(temp / "file") << "x";
  // A file standing at the path, or in the middle of it, gives ENOTDIR, and the file keeps its
  // content.
  EXPECT_EQ(os_code(create_private_dir(temp / "file")), ENOTDIR);
  EXPECT_EQ(os_code(create_private_dir(temp / "file" / "below")), ENOTDIR);
  EXPECT_EQ(read_file(temp / "file"), "x");
}

TEST(CreatePrivateDirTest, RefusesAFolderOfAnotherUser) {
  // Handing a folder to another uid with chown needs root, so without root the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const corvane_test::TempDir temp;
  const fs::path dir = temp / "theirs";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);

  const auto result = create_private_dir(dir);
  ASSERT_FALSE(result.ok());
  ASSERT_NE(result.error().io_error(), nullptr);
  // A folder owned by another user is refused with PermissionDenied, and its mode stays 0755
  // rather than being narrowed.
  EXPECT_EQ(result.error().io_error()->kind(), corvane_core::IoErrorKind::PermissionDenied);
  EXPECT_EQ(mode_of(dir), 0755u);
}

// --- write_file_atomically -------------------------------------------------------------

struct ModeCase {
  FileAccess access;
  mode_t umask;
  mode_t expected;
};

class AtomicWriteModeTest : public testing::TestWithParam<ModeCase> {};

TEST_P(AtomicWriteModeTest, NewFileGetsTheAskedMode) {
  const auto& c = GetParam();
  const corvane_test::TempDir temp;
  const fs::path target = temp / "settings.json";
  // An existing wider file is replaced, not reused with its old mode.
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0666);

  // Worked cases from the table: OwnerOnly gives 0600 under any umask; Default takes 0666 less the
  // umask, so 022 gives 0644, 077 gives 0600 and 0 gives 0666.
  const UmaskGuard umask(c.umask);
  ASSERT_TRUE(write_file_atomically(target, std::string_view("{\"a\":1}"), c.access).ok());
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(mode_of(target), c.expected);
  // Only the target is listed, so no temporary file is left next to it.
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"settings.json"});
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteModeTest,
                         testing::Values(ModeCase{FileAccess::OwnerOnly, 022, 0600},
                                         ModeCase{FileAccess::OwnerOnly, 0, 0600},
                                         ModeCase{FileAccess::OwnerOnly, 0777, 0600},
                                         ModeCase{FileAccess::Default, 022, 0644},
                                         ModeCase{FileAccess::Default, 077, 0600},
                                         ModeCase{FileAccess::Default, 0, 0666}));

TEST(AtomicWriteTest, WritesBinaryContentAndEmptyFiles) {
  const corvane_test::TempDir temp;
  // These are arbitrary bytes rather than text, and they must come back exactly.
  const std::vector<std::uint8_t> key = {0x30, 0x00, 0xFF, 0x0A, 0x00, 0x7F};
  ASSERT_TRUE(write_file_atomically(temp / "device_identity.pk8", key, FileAccess::OwnerOnly).ok());
  EXPECT_EQ(read_file(temp / "device_identity.pk8"), std::string(key.begin(), key.end()));

  // An empty view still creates the file, with size 0.
  ASSERT_TRUE(write_file_atomically(temp / "empty", std::string_view(), FileAccess::Default).ok());
  EXPECT_EQ(fs::file_size(temp / "empty"), 0u);
}

TEST(AtomicWriteTest, ReplacesASymlinkInsteadOfWritingThroughIt) {
  const corvane_test::TempDir temp;
  std::ofstream(temp / "elsewhere") << "untouched";
  fs::create_symlink(temp / "elsewhere", temp / "secrets.key");

  // The symlink is replaced by a regular file, and the file it pointed to keeps its content.
  ASSERT_TRUE(write_file_atomically(temp / "secrets.key", std::string_view("new"),
                                    FileAccess::OwnerOnly).ok());
  EXPECT_FALSE(fs::is_symlink(temp / "secrets.key"));
  EXPECT_EQ(read_file(temp / "secrets.key"), "new");
  EXPECT_EQ(read_file(temp / "elsewhere"), "untouched");
}

TEST(AtomicWriteTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  const corvane_test::TempDir temp;
  std::ofstream(temp / "file") << "x";
  fs::create_directory(temp / "folder");

  // Parent is a file: nothing can be created.
  EXPECT_EQ(os_code(write_file_atomically(temp / "file" / "settings.json", std::string_view("n"),
                                          FileAccess::OwnerOnly)),
            ENOTDIR);
  // Target is a folder: the new file is written, then cannot take its place.
  EXPECT_EQ(os_code(write_file_atomically(temp / "folder", std::string_view("n"),
                                          FileAccess::OwnerOnly)),
            EISDIR);
  // Missing folder.
  EXPECT_EQ(os_code(write_file_atomically(temp / "missing" / "settings.json", std::string_view("n"),
                                          FileAccess::OwnerOnly)),
            ENOENT);

  // After all three failures the folder still holds only the two entries it started with: no
  // failed write leaves a temporary file.
  EXPECT_EQ(read_file(temp / "file"), "x");
  EXPECT_TRUE(fs::is_directory(temp / "folder"));
  EXPECT_TRUE(fs::is_empty(temp / "folder"));
  EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"file", "folder"}));
}

// Under a file size limit of its own process.
CORVANE_TEST_REPORTING_SCENARIO(write_beyond_the_size_limit) {
  const fs::path target = corvane_test::scenario_variable("CORVANE_TEST_TARGET");
  ::signal(SIGXFSZ, SIG_IGN);
  // A 4096-byte limit against a 1 MiB write; SIGXFSZ is ignored just above so the write fails with
  // EFBIG instead of the signal ending the process.
  const rlimit limit{4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
  const std::string big(1 << 20, 'n');
  const auto result = write_file_atomically(target, big, FileAccess::OwnerOnly);
  const auto code = os_code(result);
  // The error number is printed as text, so the parent can compare it with EFBIG.
  return result.ok() ? "ok" : code ? std::to_string(*code) : "other error";
}

// A write that fails half-way (here: the file size limit) must not touch the target.
TEST(AtomicWriteTest, WriteFailingMidwayKeepsTheOldContent) {
  const corvane_test::TempDir temp;
  const fs::path target = temp / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, std::string_view("old content"), FileAccess::OwnerOnly).ok());

  // The size limit and the ignored signal apply only to the child process that runs the scenario.
  const auto outcome =
      run_scenario("write_beyond_the_size_limit", {.environment = {{"CORVANE_TEST_TARGET", target.string()}}});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.output, std::to_string(EFBIG));
  // The target keeps its earlier content, and nothing else is left in the folder.
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"settings.json"});
}

// Readers racing a writer see one whole version or the other, never a mixture, a
// truncated file or no file.
TEST(AtomicWriteTest, ConcurrentReadersNeverSeeAPartialFile) {
  const corvane_test::TempDir temp;
  const fs::path target = temp / "corvane.json";
  const std::string version_a(256 * 1024, 'a');
  // The two versions differ in size, so a truncated or mixed read cannot equal either one.
  const std::string version_b(128 * 1024, 'b');
  ASSERT_TRUE(write_file_atomically(target, version_a, FileAccess::OwnerOnly).ok());

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = read_file(target);
      // A moment with no file would also read as neither version, so it counts as a bad read too.
      if (seen != version_a && seen != version_b) bad_reads.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  bool all_written = true;
  // Stops at the first failed write. Even i writes b and odd i writes a, so the last write, i =
  // 99, leaves version_a.
  for (int i = 0; i < 100 && all_written; ++i) {
    all_written = write_file_atomically(target, i % 2 == 0 ? version_b : version_a,
                                        FileAccess::OwnerOnly).ok();
  }
  done.store(true);
  reader.join();
  ASSERT_TRUE(all_written);
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(read_file(target), version_a);
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"corvane.json"});
}

// --- create_file_exclusively -----------------------------------------------------------

TEST(CreateFileExclusivelyTest, CreatesOnceAndNeverReplaces) {
  const corvane_test::TempDir temp;
  const fs::path target = temp / "secrets.key";
  // With umask 0, the 0600 below can only come from OwnerOnly.
  const UmaskGuard umask(0);

  const auto created = create_file_exclusively(target, std::string_view("first"), FileAccess::OwnerOnly);
  ASSERT_TRUE(created.ok()) << created.error();
  // true means this call created the file; the false below means it already existed, which is not
  // an error, and the first content stays.
  EXPECT_TRUE(*created);
  EXPECT_EQ(mode_of(target), 0600u);

  const auto again = create_file_exclusively(target, std::string_view("second"), FileAccess::OwnerOnly);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"secrets.key"});

  const auto missing = create_file_exclusively(temp / "missing" / "k", std::string_view("x"),
                                               FileAccess::OwnerOnly);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().io_error(), nullptr);
  // A missing parent folder, unlike an existing target, is an error.
  EXPECT_EQ(missing.error().io_error()->raw_os_error(), ENOENT);
}

// Racing creators: exactly one wins, and the file holds the winner's whole content.
TEST(CreateFileExclusivelyTest, OneOfManyRacingCreatorsWins) {
  const corvane_test::TempDir temp;
  const fs::path target = temp / "device_identity.pk8";
  constexpr int kCreators = 8;
  std::vector<std::string> contents;
  // Each creator writes 64 KiB of its own letter, so the final content shows that one writer's
  // whole content won.
  for (int i = 0; i < kCreators; ++i) contents.push_back(std::string(64 * 1024, char('a' + i)));

  std::atomic<int> winners{0};
  std::atomic<int> failures{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> creators;
  for (int i = 0; i < kCreators; ++i) {
    creators.emplace_back([&, i] {
      const auto result = create_file_exclusively(target, contents[i], FileAccess::OwnerOnly);
      // Losing creators must report false rather than fail; any failure is counted and checked as
      // zero.
      if (!result.ok()) {
        failures.fetch_add(1);
      } else if (*result) {
        winners.fetch_add(1);
        winner.store(i);
      }
    });
  }
  for (auto& creator : creators) creator.join();

  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(winners.load(), 1);
  EXPECT_EQ(read_file(target), contents[winner.load()]);
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"device_identity.pk8"});
}

// --- narrow_to_owner_only and read_private_file -------------------------------------------

struct NarrowCase {
  mode_t before;
  mode_t after;
  // The mode before narrowing when the helper changed it; nullopt when it changed nothing.
  std::optional<std::uint32_t> narrowed_from;
};

class NarrowToOwnerOnlyTest : public testing::TestWithParam<NarrowCase> {};

// Both ways of narrowing treat every mode alike, and neither touches the content.
TEST_P(NarrowToOwnerOnlyTest, TakesAwayWhatOthersMayDo) {
  const auto& c = GetParam();
  const corvane_test::TempDir temp;
  // Each mode is run once through narrow_to_owner_only and once through read_private_file, which
  // narrows the file as it reads.
  for (const bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "read_private_file" : "narrow_to_owner_only");
    const fs::path file = temp / (reading ? "secrets.key" : "audit.jsonl");
    std::ofstream(file) << "key bytes";
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);

    std::optional<std::uint32_t> narrowed_from;
    if (reading) {
      std::array<std::uint8_t, 64> buffer{};
      const auto read = read_private_file(file, buffer);
      ASSERT_TRUE(read.ok()) << read.error();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + (*read)->size), "key bytes");
      narrowed_from = (*read)->narrowed_from;
    } else {
      const auto narrowed = narrow_to_owner_only(file);
      ASSERT_TRUE(narrowed.ok()) << narrowed.error();
      narrowed_from = *narrowed;
    }
    EXPECT_EQ(narrowed_from, c.narrowed_from);
    EXPECT_EQ(mode_of(file), c.after);
    EXPECT_EQ(read_file(file), "key bytes");
  }
}

// Any group or other bit leads to 0600, even from 0777 or 04755, where the owner's execute bit and
// the setuid bit go too. Modes with no group or other bits, such as 0400 and 0700, stay as they
// are and report no change.
INSTANTIATE_TEST_SUITE_P(Modes, NarrowToOwnerOnlyTest,
                         testing::Values(NarrowCase{0644, 0600, 0644}, NarrowCase{0604, 0600, 0604},
                                         NarrowCase{0640, 0600, 0640}, NarrowCase{0777, 0600, 0777},
                                         NarrowCase{04755, 0600, 04755},
                                         NarrowCase{0600, 0600, std::nullopt},
                                         NarrowCase{0400, 0400, std::nullopt},
                                         NarrowCase{0700, 0700, std::nullopt}));

TEST(NarrowToOwnerOnlyFailureTest, FailsForWhatIsNotARegularFile) {
  const corvane_test::TempDir temp;
  const auto missing = narrow_to_owner_only(temp / "missing");
  ASSERT_FALSE(missing.ok());
  // narrow_to_owner_only reports a missing file as NotFound, while read_private_file treats it as
  // having no content.
  EXPECT_EQ(missing.error().io_error()->kind(), corvane_core::IoErrorKind::NotFound);

  fs::create_directory(temp / "folder");
  ::chmod((temp / "folder").c_str(), 0755);
  const auto folder = narrow_to_owner_only(temp / "folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().io_error()->raw_os_error(), EISDIR);
  // The folder fails with EISDIR and keeps 0755, both for narrowing and for reading.
  EXPECT_EQ(mode_of(temp / "folder"), 0755u);
  std::array<std::uint8_t, 4> buffer{};
  const auto folder_read = read_private_file(temp / "folder", buffer);
  ASSERT_FALSE(folder_read.ok());
  EXPECT_EQ(folder_read.error().io_error()->raw_os_error(), EISDIR);
}

TEST(ReadPrivateFileTest, ReadsUpToTheBufferAndNothingForAMissingFile) {
  const corvane_test::TempDir temp;
  std::array<std::uint8_t, 4> buffer{};
  // A missing file is success with no value, so callers can tell absence apart from failure.
  const auto missing = read_private_file(temp / "secrets.key", buffer);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  std::ofstream(temp / "secrets.key") << "0123456789";
  ::chmod((temp / "secrets.key").c_str(), 0600);
  const auto cut = read_private_file(temp / "secrets.key", buffer);
  ASSERT_TRUE(cut.ok()) << cut.error();
  // The file holds ten bytes and the buffer four: only the first four are read, and size reports
  // 4.
  EXPECT_EQ((*cut)->size, 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "0123");
}

// --- append_to_file ----------------------------------------------------------------------

TEST(AppendToFileTest, CreatesWithTheAskedModeAndAppendsWithoutChangingIt) {
  const corvane_test::TempDir temp;
  const UmaskGuard umask(0);
  const fs::path file = temp / "audit.jsonl";
  // With umask 0 the 0600 comes from OwnerOnly, and the Default file below comes out 0666.
  ASSERT_TRUE(append_to_file(file, "one\n", FileAccess::OwnerOnly).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(append_to_file(file, "two\n", FileAccess::OwnerOnly).ok());
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  // Appending keeps the mode the file already has, 0640 here, and does not narrow it.
  EXPECT_EQ(mode_of(file), 0640u);

  ASSERT_TRUE(append_to_file(temp / "wide", "x", FileAccess::Default).ok());
  EXPECT_EQ(mode_of(temp / "wide"), 0666u);
}

TEST(AppendToFileTest, RefusesASymlinkAndAMissingFolder) {
  const corvane_test::TempDir temp;
  std::ofstream(temp / "elsewhere") << "kept";
  fs::create_symlink(temp / "elsewhere", temp / "audit.jsonl");
  // The symlink is refused with ELOOP, and the file it points to is unchanged.
  EXPECT_EQ(os_code(append_to_file(temp / "audit.jsonl", "x", FileAccess::OwnerOnly)), ELOOP);
  EXPECT_EQ(read_file(temp / "elsewhere"), "kept");
  EXPECT_EQ(os_code(append_to_file(temp / "missing" / "audit.jsonl", "x", FileAccess::OwnerOnly)),
            ENOENT);
}

// --- prepare_owner_only_file -----------------------------------------------------------

TEST(PrepareOwnerOnlyFileTest, CreatesOrNarrowsButNeverWidensOrRewrites) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: no file yet
    mode_t expected;
  };
  const Case cases[] = {
      {"missing, under a umask that takes the owner's bits", std::nullopt, 0600},
      {"readable by all", 0644, 0600},
      {"group-writable", 0660, 0600},
      {"executable by all", 0755, 0700},
      {"already owner-only", 0600, 0600},
      {"narrower than owner-only", 0400, 0400},
  };
  // Umask 0277 removes even the owner's write bit, yet a missing file still comes out 0600.
  // Existing files lose their group and other bits but keep the owner's: 0755 becomes 0700, and
  // 0400 is never widened.
  const UmaskGuard umask(0277);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const corvane_test::TempDir dir;
    const auto path = dir / "corvane.db";
    if (c.existing) {
      std::ofstream(path) << "kept";
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    const auto prepared = prepare_owner_only_file(path);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(mode_of(path), c.expected);
    // Existing content is kept, and a newly created file is empty.
    EXPECT_EQ(read_file(path), c.existing ? "kept" : "");
  }
}

TEST(PrepareOwnerOnlyFileTest, LeavesWhatIsNotARegularFileAndReportsOsFailures) {
  const corvane_test::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  // A folder at the path is left alone and counts as success, while narrow_to_owner_only fails on
  // one.
  ASSERT_TRUE(prepare_owner_only_file(dir / "folder").ok());
  EXPECT_EQ(mode_of(dir / "folder"), 0755u);

  // A missing parent folder is reported as the operating system error ENOENT.
  EXPECT_EQ(os_code(prepare_owner_only_file(dir / "missing" / "corvane.db")), ENOENT);
}

}  // namespace
}  // namespace corvane_platform
