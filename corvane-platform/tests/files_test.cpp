// Shared appends, owned descriptors and thread names, on real files, sockets and threads.
#include "corvane_platform/files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_platform/thread_name.hpp"
#include "corvane_platform/unique_fd.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_platform {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  // Binary mode keeps the bytes on disk exactly as in the string.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// F_GETFD returns -1 for a descriptor number that is not open, so this tells whether a close
// really happened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(AppendFileTest, WritersOfOneFileEachAddWholeBlocksAtTheEnd) {
  const corvane_test::TempDir dir;
  const auto path = dir / "shared.log";
  write_text(path, "start\n");
  // Two separate descriptors on one file: in append mode each write lands at the current end, so
  // neither overwrites the other's lines.
  auto first = open_for_append(path, FileAccess::OwnerOnly);
  auto second = open_for_append(path, FileAccess::OwnerOnly);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(write_all(*first, std::string_view("one\n")).ok());
  ASSERT_TRUE(write_all(*second, std::string_view("two\n")).ok());
  ASSERT_TRUE(write_all(*first, std::string_view("three\n")).ok());
  EXPECT_EQ(read_text(path), "start\none\ntwo\nthree\n");

  // Writes of more than a pipe buffer go on until every byte is out.
  std::string long_line(1 << 20, 'y');
  ASSERT_TRUE(write_all(*second, long_line).ok());
  // 20 is what was already there: "start\n" 6, "one\n" 4, "two\n" 4 and "three\n" 6 bytes; the
  // whole 1 MiB line must follow.
  EXPECT_EQ(read_text(path).size(), 20 + long_line.size());
}

TEST(AppendFileTest, NewFileGetsTheAskedModeAndFailuresAreErrors) {
  const corvane_test::TempDir dir;
  // A umask of 022 makes the two modes differ, 0600 for OwnerOnly and 0644 for Default; the old
  // mask is restored before any assertion can return early.
  const mode_t old_mask = ::umask(022);
  auto owner_only = open_for_append(dir / "private.log", FileAccess::OwnerOnly);
  auto shared = open_for_append(dir / "shared.log", FileAccess::Default);
  ::umask(old_mask);
  ASSERT_TRUE(owner_only.ok() && shared.ok());
  struct stat info{};
  ASSERT_EQ(::stat((dir / "private.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "shared.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // The parent folder does not exist, and opening fails instead of creating it.
  EXPECT_FALSE(open_for_append(dir / "missing" / "x.log", FileAccess::OwnerOnly).ok());
  // A descriptor opened for reading only refuses the write.
  const UniqueFd read_only(::open((dir / "shared.log").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only.valid());
  EXPECT_FALSE(write_all(read_only, std::string_view("x")).ok());
}

TEST(UniqueFdTest, ClosesOnceWhenDroppedClosedOrMovedOver) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    // Moving leaves the source invalid without closing the descriptor, which the new object now
    // owns.
    UniqueFd moved(std::move(reader));
    EXPECT_FALSE(reader.valid());
    EXPECT_TRUE(is_open(fds[0]));
    EXPECT_TRUE(writer.close().ok());
    EXPECT_FALSE(writer.valid());
    EXPECT_FALSE(is_open(fds[1]));
    // Assigning an empty UniqueFd closes the descriptor held before.
    moved = UniqueFd();
    EXPECT_FALSE(is_open(fds[0]));
  }
  // Duplicating stderr gives a spare descriptor to release without touching stderr itself.
  UniqueFd released(::dup(STDERR_FILENO));
  // release returns the number and gives up ownership, so the caller must close it, as done below.
  const int raw = released.release();
  EXPECT_FALSE(released.valid());
  EXPECT_TRUE(is_open(raw));
  ::close(raw);
}

TEST(UniqueFdTest, DuplicateStaysUsableAfterTheOriginalIsClosed) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd near(pair[0]);
  const UniqueFd far(pair[1]);
  auto duplicate = duplicate_fd(near.get());
  ASSERT_TRUE(duplicate.ok()) << duplicate.error();
  EXPECT_NE(duplicate->get(), near.get());
  // Not handed to child programs.
  EXPECT_EQ(::fcntl(duplicate->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Closing the original leaves the duplicate working: the write through it reaches the far end of
  // the pair.
  near.reset();
  ASSERT_EQ(::write(duplicate->get(), "hi", 2), 2);
  char got[2] = {};
  ASSERT_EQ(::read(far.get(), got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "hi");

  // -1 is never a valid descriptor, so duplication fails and the io_error carries EBADF.
  const auto failed = duplicate_fd(-1);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().io_error(), nullptr);
  EXPECT_EQ(failed.error().io_error()->raw_os_error(), EBADF);
}

std::string own_thread_name() {
  // The kernel's comm file for the calling thread ends in a newline, which the expected names
  // include.
  return read_text("/proc/thread-self/comm");
}

TEST(ThreadNameTest, NamesTheCallingThreadCutToWhatLinuxKeeps) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Linux keeps at most 15 bytes of a thread name, so the 24-byte name is cut to its first 15, and
  // a name of exactly 15 stays whole.
  const Case cases[] = {
      {"corvane-net", "corvane-net\n"},
      {"exactly-15-byte", "exactly-15-byte\n"},
      {"corvane-db-pool-and-more", "corvane-db-pool\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Each name is set in a fresh thread that is joined before the check, so the test thread's own
    // name never changes.
    std::thread([&] {
      set_current_thread_name(c.name);
      shown = own_thread_name();
    }).join();
    EXPECT_EQ(shown, c.shown) << c.name;
  }
}

}  // namespace
}  // namespace corvane_platform
