// The clipboard service on a real X server, with xclip and a second clipboard client as
// the other programs: the local copy answers when the clipboard holds no text, and a
// write never fails.
#include "corvane_services/services/clipboard.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "corvane_common/logging.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_services::services::clipboard {
namespace {

using namespace std::chrono_literals;
namespace platform = corvane_input::platform;

class ClipboardServiceTest : public ::testing::Test {
protected:
  // The answer timeout bounds how long a read waits for the clipboard owner; 2 seconds unless a
  // test shortens it.
  platform::ClipboardOptions options(std::chrono::milliseconds timeout = 2000ms) const {
    return {.display = xvfb_.display(), .answer_timeout = timeout};
  }

  // A second clipboard client on the same display, acting as another program that can take the
  // clipboard.
  std::unique_ptr<platform::Clipboard> other_program() const {
    auto opened = platform::open_clipboard(options());
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  }

  corvane_test::ChildOutcome xclip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"xclip", "-selection", "clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The 10-second deadline keeps a hung xclip from stalling the test.
    return corvane_test::run_program(argv,
                                     {.environment = {{"DISPLAY", xvfb_.display()}}, .deadline = 10s});
  }

  // True once the clipboard offers `text` (bounded).
  bool clipboard_offers(const std::string& text) const {
    // The background xclip takes the clipboard asynchronously, so this polls every 10 ms for up to
    // 5 seconds.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (xclip({"-o"}).output != text) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  corvane_core::Result<std::optional<std::string>> read(ClipboardService& service) {
    return corvane_runtime::block_on(runtime_, service.read());
  }

  void write(ClipboardService& service, std::string text) {
    corvane_runtime::block_on(runtime_, service.write(std::move(text)));
  }

  corvane_test::Xvfb xvfb_;
  corvane_runtime::Runtime runtime_{"clipboard-test", 1};
};

TEST_F(ClipboardServiceTest, NothingOnTheClipboardAndNothingWrittenReadsAsNoText) {
  const auto service = ClipboardService::create(options());
  const auto text = read(*service);
  ASSERT_TRUE(text.ok());
  // With no owner and no local write, the read is empty (nullopt), which differs from an empty
  // string.
  EXPECT_EQ(text.value(), std::nullopt);
}

TEST_F(ClipboardServiceTest, WrittenTextIsOnTheSystemClipboard) {
  const auto service = ClipboardService::create(options());
  write(*service, "Grüße — 東京 🚀");
  EXPECT_EQ(xclip({"-o"}).output, "Grüße — 東京 🚀");
  EXPECT_EQ(read(*service).value(), "Grüße — 東京 🚀");

  // An empty write still leaves an owner (xclip exits 0) and reads back as "", not as no text.
  write(*service, "");
  EXPECT_EQ(xclip({"-o"}).exit_code, 0);
  EXPECT_EQ(read(*service).value(), "");
}

TEST_F(ClipboardServiceTest, TextFoundOnTheClipboardIsKeptAfterItsOwnerGoes) {
  const auto service = ClipboardService::create(options());
  write(*service, "ours");
  {
    const auto other = other_program();
    ASSERT_TRUE(other->write_text("theirs").ok());
    EXPECT_EQ(read(*service).value(), "theirs");
  }
  // The other program took the clipboard and left: nobody offers text any more.
  EXPECT_NE(xclip({"-o"}).exit_code, 0);
  // Although no program offers text any more, the read answers with the last text it found, not
  // the earlier "ours".
  EXPECT_EQ(read(*service).value(), "theirs");
}

TEST_F(ClipboardServiceTest, ReadFailsWhileTheOwnerHoldsTheTextBack) {
  corvane_test::TempDir dir;
  { std::ofstream(dir / "text") << "held"; }
  // The 300 ms answer timeout makes the stalled-owner read fail quickly.
  const auto service = ClipboardService::create(options(300ms));
  write(*service, "local");

  // A real owner that stops answering: xclip in the foreground, then suspended.
  corvane_test::BackgroundProgram owner(
      {"env", "DISPLAY=" + xvfb_.display(), "xclip", "-quiet", "-selection", "clipboard", "-i",
       (dir / "text").string()});
  ASSERT_TRUE(clipboard_offers("held"));
  // SIGSTOP keeps xclip as the clipboard owner while it cannot answer. SIGCONT is sent before any
  // assertion can return, so the owner is never left stopped.
  ASSERT_EQ(::kill(owner.pid(), SIGSTOP), 0);
  const auto text = read(*service);
  ::kill(owner.pid(), SIGCONT);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(),
            "Clipboard error: The clipboard owner did not answer in time");
  // Answering again, it hands the text over.
  EXPECT_EQ(read(*service).value(), "held");
}

// Runs in a child process with stdout and stderr sent to a file. CORVANE_LOG is unset and NO_COLOR
// is set so the log lines are plain text the parent can search. The display ":4091" is one no
// server here was started on.
CORVANE_TEST_REPORTING_SCENARIO(clipboard_without_a_system_clipboard) {
  corvane_test::TempDir dir;
  const auto out_path = dir.path() / "out.log";
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::unsetenv("CORVANE_LOG");
  ::setenv("NO_COLOR", "1", 1);
  if (!corvane_common::logging::init({.log_to_file = false})) return std::string("no logging");
  corvane_runtime::Runtime runtime("clipboard-child", 1);
  const auto service = ClipboardService::create({.display = ":4091"});
  const auto before = corvane_runtime::block_on(runtime, service->read());
  corvane_runtime::block_on(runtime, service->write("kept"));
  const auto after = corvane_runtime::block_on(runtime, service->read());
  // Flushed so everything written so far is in the file before it is read back.
  std::fflush(stdout);
  std::ifstream in(out_path);
  std::stringstream log;
  log << in.rdbuf();
  return std::string(before.ok() && !before.value() ? "before=none" : "before=?") + " after=" +
         (after.ok() && after.value() ? *after.value() : "?") + "\n" + log.str();
}

// The result must begin with the summary line and contain the WARN logged by the failed system
// write.
TEST_F(ClipboardServiceTest, WithoutASystemClipboardWritesWarnAndReadsTheLocalCopy) {
  const auto child = corvane_test::run_scenario("clipboard_without_a_system_clipboard");
  ASSERT_TRUE(child.finished);
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_TRUE(child.output.starts_with("before=none after=kept\n")) << child.output;
  EXPECT_NE(child.output.find(
                " WARN corvane_services::services::clipboard: System clipboard write failed, "
                "using local buffer\n"),
            std::string::npos)
      << child.output;
}

}  // namespace
}  // namespace corvane_services::services::clipboard
