// One instance's LAN side as a process of its own, for tests that put a host and a viewer
// in separate network namespaces.
//
//   lan_session_driver host ADDRESS PORT SECONDS
//     hosts the screen of $DISPLAY on ADDRESS:PORT, approves every request, and applies
//     the viewer's input to $DISPLAY; prints "listening" once bound; ends after SECONDS.
//   lan_session_driver view ADDRESS PORT FRAME_FILE [X Y [TEXT]]
//     connects and asks for the session; once approved writes the first frame to
//     FRAME_FILE, moves the host's pointer to (X, Y), clicks, types TEXT (letters and
//     digits), and prints "viewed".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/managers/lan_session.hpp"

namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
using namespace corvane_services::managers::lan_session;
using namespace std::chrono_literals;

int host(corvane_runtime::Runtime& runtime, const std::string& address, std::uint16_t port, int seconds) {
  LanSessionManager manager(ls::LanHost::create(), {{asio::ip::make_address(address), port}});
  manager.set_request_handler([&](std::uint64_t conn_id, const std::array<std::string, 3>&) {
    corvane_runtime::spawn(runtime.executor(), [&manager, conn_id]() -> asio::awaitable<void> {
      auto answering = manager.answer_request(conn_id, true, "");
      (void)co_await std::move(answering);
    }).detach();
  });
  CaptureService capture;
  InputService input(corvane_input::injector::InputInjector::create());
  const auto started = corvane_runtime::block_on(runtime, manager.start_host_listener(capture, input));
  if (!started) {
    std::cerr << started.error().to_string() << "\n";
    return 1;
  }
  std::cout << "listening" << std::endl;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  corvane_runtime::block_on(runtime, manager.shutdown());
  return 0;
}

// Windows virtual-key codes of letters and digits are their upper-case ASCII codes.
asio::awaitable<int> view(std::string address, std::uint16_t port, std::string frame_file, int x, int y,
                          std::string text) {
  auto host = ls::LanHost::create();
  ls::LanViewer viewer(host);
  auto connecting = ls::connect_any({address}, port);
  auto stream = co_await std::move(connecting);
  if (!stream) {
    std::cerr << stream.error().to_string() << "\n";
    co_return 1;
  }
  ls::ViewerRequest request;
  request.request = ls::ConnectionRequestTexts{"Driver", "000000000"};
  request.decision_timeout = 20s;
  auto requesting = viewer.request_session(std::move(*stream), std::move(request));
  auto session = co_await std::move(requesting);
  if (!session) {
    std::cerr << session.error().to_string() << "\n";
    co_return 1;
  }
  ls::Bytes frame;
  for (int waited = 0; frame.empty() && waited < 200; ++waited) {
    co_await corvane_runtime::sleep(50ms);
    auto guard = co_await host->remote_frame.read();
    frame = *guard;
  }
  std::ofstream(frame_file, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                                    static_cast<std::streamsize>(frame.size()));
  if (x >= 0) {
    (void)co_await host->send_record(ls::kind_byte(ls::LanRecordKind::MouseMove), ls::encode_mouse_move(x, y));
    (void)co_await host->send_record(ls::kind_byte(ls::LanRecordKind::MouseButton), ls::encode_mouse_button(0, true));
    (void)co_await host->send_record(ls::kind_byte(ls::LanRecordKind::MouseButton), ls::encode_mouse_button(0, false));
    for (const char c : text) {
      const auto code = static_cast<std::uint32_t>(std::toupper(static_cast<unsigned char>(c)));
      (void)co_await host->send_record(ls::kind_byte(ls::LanRecordKind::Key), ls::encode_key(code, true, 0, false));
      (void)co_await host->send_record(ls::kind_byte(ls::LanRecordKind::Key), ls::encode_key(code, false, 0, false));
    }
    co_await corvane_runtime::sleep(500ms);  // the writer sends what is queued before the reset
  }
  co_await viewer.shutdown();
  co_await host->shutdown();
  std::cout << "viewed " << frame.size() << std::endl;
  co_return frame.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  corvane_runtime::Runtime runtime("lan-driver", 2);
  runtime.start();
  if (mode == "host" && argc == 5) return host(runtime, argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), std::atoi(argv[4]));
  if (mode == "view" && argc >= 5) {
    const int x = argc > 6 ? std::atoi(argv[5]) : -1;
    const int y = argc > 6 ? std::atoi(argv[6]) : -1;
    const std::string text = argc > 7 ? argv[7] : "";
    return corvane_runtime::block_on(runtime, view(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4], x, y, text));
  }
  std::cerr << "usage: lan_session_driver host ADDRESS PORT SECONDS | view ADDRESS PORT FRAME_FILE [X Y [TEXT]]\n";
  return 2;
}
