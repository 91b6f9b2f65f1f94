// The clipboard against a real X server, with xclip as the other program on both sides
// and a client of the test's own as an owner that never answers.
#include "corvane_input/platform/clipboard.hpp"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_input::platform {
namespace {

using namespace std::chrono_literals;

const std::string kMixedText = "Grüße — 東京 🚀";

class ClipboardTest : public ::testing::Test {
protected:
  void SetUp() override {
    probe_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(probe_, nullptr);
    clipboard_atom_ = XInternAtom(probe_, "CLIPBOARD", False);
    clipboard_ = open(2000ms);
  }

  void TearDown() override {
    clipboard_.reset();
    XCloseDisplay(probe_);
  }

  std::unique_ptr<Clipboard> open(std::chrono::milliseconds answer_timeout) {
    auto opened = open_clipboard({.display = xvfb_.display(), .answer_timeout = answer_timeout});
    EXPECT_TRUE(opened.ok());
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  Window owner() const { return XGetSelectionOwner(probe_, clipboard_atom_); }

  // Waits (bounded) until the clipboard's owner is no longer `previous`.
  bool owner_changes_from(Window previous) const {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (owner() == previous) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // xclip takes the clipboard with `bytes` as `target`; returns once it owns it.
  void xclip_in(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    const Window previous = owner();
    // xclip stays behind to serve the text; its output must not hold our pipes open.
    const auto run = corvane_test::run_program(
        {"sh", "-c", "exec xclip -selection clipboard -i -t \"$0\" >/dev/null 2>&1", target},
        {.stdin_text = bytes, .environment = {{"DISPLAY", xvfb_.display()}}, .deadline = 10s});
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_TRUE(owner_changes_from(previous));
  }

  corvane_test::ChildOutcome xclip_out(const std::string& target = "UTF8_STRING") const {
    return corvane_test::run_program(
        {"xclip", "-selection", "clipboard", "-o", "-t", target},
        {.environment = {{"DISPLAY", xvfb_.display()}}, .deadline = 20s});
  }

  std::optional<std::string> read() {
    auto text = clipboard_->read_text();
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? std::move(text).value() : std::nullopt;
  }

  corvane_test::Xvfb xvfb_;
  Display* probe_ = nullptr;
  Atom clipboard_atom_ = 0;
  std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(ClipboardTest, WrittenTextIsServedToOtherProgramsInEveryTextForm) {
  ASSERT_TRUE(clipboard_->write_text(kMixedText).ok());
  struct Case {
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF8_STRING", kMixedText},
      {"text/plain;charset=utf-8", kMixedText},
      {"STRING", "Gr\xFC\xDF" "e ? ?? ?"},
      {"TARGETS", "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\nSTRING\n"},
  };
  for (const auto& c : cases) {
    const auto out = xclip_out(c.target);
    EXPECT_EQ(out.exit_code, 0) << c.target << ": " << out.error_output;
    EXPECT_EQ(out.output, c.expected) << c.target;
  }
  EXPECT_NE(xclip_out("image/png").exit_code, 0);
  // Our own read answers from what we hold.
  EXPECT_EQ(read(), kMixedText);
}

TEST_F(ClipboardTest, ReadsWhatAnotherProgramOffers) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string target;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"mixed scripts", kMixedText, "UTF8_STRING", kMixedText},
      {"empty text", "", "UTF8_STRING", ""},
      {"cut at NUL", std::string("ab\0cd", 5), "UTF8_STRING", "ab"},
      {"invalid UTF-8 replaced", "a\xFF" "b\xED\xA0\x80" "c", "UTF8_STRING",
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c"},
      {"Latin-1 of older programs", "caf\xE9", "STRING", "café"},
      {"MIME text", "plain", "text/plain;charset=utf-8", "plain"},
      {"no text offered", "\x89PNG", "image/png", std::nullopt},
  };
  for (const auto& c : cases) {
    xclip_in(c.bytes, c.target);
    EXPECT_EQ(read(), c.expected) << c.name;
  }
}

TEST_F(ClipboardTest, NoOwnerMeansNoText) {
  ASSERT_EQ(owner(), static_cast<Window>(None));
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(ClipboardTest, OwnershipPassesBetweenUsAndAnotherProgram) {
  ASSERT_TRUE(clipboard_->write_text("ours").ok());
  const Window ours = owner();
  ASSERT_NE(ours, static_cast<Window>(None));

  xclip_in("theirs");
  EXPECT_EQ(read(), "theirs");
  EXPECT_EQ(xclip_out().output, "theirs");

  const Window theirs = owner();
  ASSERT_TRUE(clipboard_->write_text("ours again").ok());
  EXPECT_TRUE(owner_changes_from(theirs));
  EXPECT_EQ(xclip_out().output, "ours again");
  EXPECT_EQ(read(), "ours again");
}

TEST_F(ClipboardTest, EmptyTextIsStillText) {
  ASSERT_TRUE(clipboard_->write_text("").ok());
  const auto out = xclip_out();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(read(), "");
}

TEST_F(ClipboardTest, LargeTextsTravelInStepsBothWays) {
  std::string large;
  while (large.size() < 3 * 1024 * 1024) large += kMixedText + "\n";

  ASSERT_TRUE(clipboard_->write_text(large).ok());
  const auto out = xclip_out();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.output == large) << "got " << out.output.size() << " bytes";

  const std::string theirs = "x" + large;
  xclip_in(theirs);
  const auto text = read();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(*text == theirs) << "got " << text->size() << " bytes";
}

TEST_F(ClipboardTest, OwnerThatNeverAnswersFailsTheReadInTime) {
  clipboard_ = open(300ms);
  const Window silent = XCreateSimpleWindow(probe_, DefaultRootWindow(probe_), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(probe_, clipboard_atom_, silent, CurrentTime);
  XSync(probe_, False);
  ASSERT_EQ(owner(), silent);

  const auto started = std::chrono::steady_clock::now();
  const auto text = clipboard_->read_text();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string(), "Clipboard error: The clipboard owner did not answer in time");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // Once that owner is gone, reads work again.
  XDestroyWindow(probe_, silent);
  XSync(probe_, False);
  EXPECT_EQ(read(), std::nullopt);
  xclip_in("back");
  EXPECT_EQ(read(), "back");
}

TEST_F(ClipboardTest, ConcurrentCallsAreServedOneAtATime) {
  xclip_in("shared");
  std::vector<std::thread> readers;
  std::vector<std::optional<std::string>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] {
      auto text = clipboard_->read_text();
      if (text.ok()) seen[i] = std::move(text).value();
    });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& text : seen) EXPECT_EQ(text, "shared");
}

TEST(ClipboardWithoutDisplay, OpeningFailsWithTheReason) {
  const auto opened = open_clipboard({.display = ":4094"});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(), "Clipboard error: Cannot open display \":4094\"");
}

}  // namespace
}  // namespace corvane_input::platform
