// Input and clipboard outliving their X server: once it is gone every call fails with a
// value, where Xlib alone would have ended the process.
#include "corvane_input/platform/clipboard.hpp"
#include "corvane_input/platform/input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_input::platform {
namespace {

template <class T>
std::string outcome(const corvane_core::Result<T>& result) {
  return result.ok() ? "ok" : result.error().to_string();
}

// A process of its own, since a fault here would end it.
CORVANE_TEST_REPORTING_SCENARIO(input_and_clipboard_losing_their_server) {
  std::optional<corvane_test::Xvfb> server(std::in_place);
  auto input = open_input_backend(server->display());
  auto clipboard = open_clipboard({.display = server->display()});
  if (!input || !clipboard) return std::string("not opened");
  std::string report = outcome((*input)->move_pointer(5, 5)) + "; " +
                       outcome((*clipboard)->write_text("kept")) + "\n";

  server.reset();
  report += outcome((*input)->move_pointer(6, 6)) + "; " +
            outcome((*input)->key({.by = KeyStroke::By::Character, .code = U'Ж', .pressed = true})) + "; " +
            outcome((*clipboard)->read_text()) + "; " + outcome((*clipboard)->write_text("new")) + "\n";
  // Closing a lost connection neither hangs nor crashes.
  input->reset();
  clipboard->reset();
  return report + "closed";
}

TEST(LostServer, InputAndClipboardCallsFailAndTheProcessGoesOn) {
  const auto child = corvane_test::run_scenario("input_and_clipboard_losing_their_server");
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
  EXPECT_EQ(child.output,
            "ok; ok\n"
            "Input error: X server connection lost; Input error: X server connection lost; "
            "Clipboard error: X server connection lost; Clipboard error: X server connection lost\n"
            "closed");
}

}  // namespace
}  // namespace corvane_input::platform
