// The desktop's X connections, opened and closed on several threads at once through every
// path that opens one: the screen capture with its first frame, the monitor list, the input
// injector and the clipboard. Xlib and its extension libraries share records of every
// connection; damage to them shows as a crash or, under glibc's checking allocator (which
// CMake runs this test under once more), as an abort.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane_capture/platform/capture.hpp"
#include "corvane_input/injector.hpp"
#include "corvane_input/platform/clipboard.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/xvfb.hpp"

namespace {

namespace capture = corvane_capture::platform;
using corvane_input::injector::InputInjector;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

TEST(X11ConnectionsTest, OpenedAndClosedOnManyThreadsAtOnceTheyAllWork) {
  corvane_test::Xvfb xvfb(corvane_test::Xvfb::Options{kWidth, kHeight, 24});
  const std::string display = xvfb.display();
  corvane_test::ScopedEnv env("DISPLAY", display);

  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto fail = [&](std::string what) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(what));
  };

  struct Path {
    const char* name;
    std::function<void()> round;
  };
  const Path paths[] = {
      {"capture start, first frame and stop",
       [&] {
         capture::CaptureStateCell state;
         capture::EncoderSettingsCell encoder;
         auto started = capture::start_capture(0);
         if (!started) return fail("capture start: " + started.error().to_string());
         {
           std::lock_guard lock(state.mutex);
           state.active = std::move(*started);
         }
         capture::ChangeWatch watch;
         auto frame = capture::capture_changed_frame(state, encoder, watch, true);
         if (!frame) return fail("first frame: " + frame.error().to_string());
         if (!*frame || (*frame)->empty()) fail("first frame: empty");
         capture::stop_capture(state);
       }},
      {"monitor list",
       [&] {
         const auto monitors = capture::list_monitors();
         if (monitors.size() != 1 || monitors[0].width != kWidth || monitors[0].height != kHeight) {
           fail("monitor list: not the one screen");
         }
       }},
      {"input injector",
       [&] {
         auto injector = InputInjector::create(display);
         if (auto moved = injector->mouse_move(1, 1); !moved) fail("pointer move: " + moved.error().to_string());
       }},
      {"clipboard",
       [&] {
         auto clipboard = corvane_input::platform::open_clipboard({.display = display});
         if (!clipboard) fail("clipboard: " + clipboard.error().to_string());
       }},
  };

  // Two threads on each path, all started together, so that every opening and closing
  // meets every other.
  constexpr int kRounds = 60;
  constexpr int kThreadsPerPath = 2;
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  for (const Path& path : paths) {
    for (int i = 0; i < kThreadsPerPath; ++i) {
      threads.emplace_back([&] {
        ++waiting;
        while (waiting.load() < static_cast<int>(std::size(paths)) * kThreadsPerPath) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) path.round();
      });
    }
  }
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed rounds, the first: " << failures.front();
}

}  // namespace
