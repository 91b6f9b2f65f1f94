// The viewer end of a session as a program of its own, for the tests that run the two ends
// in two processes:
//   corvane-network-session-peer PORT [--password TEXT] [--session-key BYTE]
// It connects to 127.0.0.1:PORT, asks for approval, takes the decision and a frame, sends
// input of every kind (and kinds the host ignores), half-closes, reads to the end, and
// prints what it saw ("kind:payload;" per record, then "end"), or what failed.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"

namespace {

namespace ls = corvane_network::lan_session;
using boost::asio::awaitable;

awaitable<std::string> send(ls::HandshakeOutcome& session, std::uint8_t kind, ls::Bytes payload) {
  auto written = co_await ls::write_record(session.write_half, *session.cipher, kind, payload);
  co_return written ? std::string() : "[send failed: " + written.error().to_string() + "]";
}

awaitable<std::string> viewer_session(std::uint16_t port, ls::HandshakeRole role) {
  ls::tcp::socket socket(co_await boost::asio::this_coro::executor);
  co_await socket.async_connect({boost::asio::ip::address_v4::loopback(), port}, boost::asio::use_awaitable);
  auto handshaking = ls::handshake(std::move(socket), std::move(role));
  auto session = co_await std::move(handshaking);
  if (!session) co_return "handshake: " + session.error().to_string();

  // Awaitables are built before their co_await: GCC 12 mishandles temporaries inside one.
  auto requesting = send(*session, 17, ls::encode_connection_request("Viewer PC", "123456789"));
  std::string seen = co_await std::move(requesting);
  for (;;) {
    auto record = co_await ls::read_record(session->read_half, *session->cipher);
    if (!record || !*record) co_return seen + "[ended early]";
    const ls::Bytes& payload = (*record)->payload;
    seen += std::to_string((*record)->kind) + ":" + std::string(payload.begin(), payload.end()) + ";";
    if ((*record)->kind == 1) break;  // approved, and the first frame is here
  }
  std::vector<std::pair<std::uint8_t, ls::Bytes>> records;
  records.emplace_back(2, ls::encode_mouse_move(640, -20));
  records.emplace_back(3, ls::encode_mouse_button(1, true));
  records.emplace_back(4, ls::encode_key(0x10, true, 0x2a, false));
  records.emplace_back(5, ls::encode_scroll(0, 2));
  records.emplace_back(1, ls::Bytes(3, 'x'));
  records.emplace_back(18, ls::Bytes(1, 1));
  records.emplace_back(9, ls::Bytes(2, 'u'));
  records.emplace_back(3, ls::encode_mouse_button(1, false));
  for (auto& [kind, payload] : records) {
    auto sending = send(*session, kind, std::move(payload));
    const std::string failure = co_await std::move(sending);
    seen += failure;
  }
  session->write_half.shutdown_send();
  auto end = co_await ls::read_record(session->read_half, *session->cipher);
  seen += end && !*end ? "end" : "[no clean end]";
  co_return seen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  ls::HandshakeRole::Viewer viewer;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--password") {
      viewer.password = argv[i + 1];
    } else if (option == "--session-key") {
      std::array<std::uint8_t, 32> key{};
      key.fill(static_cast<std::uint8_t>(std::strtoul(argv[i + 1], nullptr, 0)));
      viewer.session_key = ls::SessionKey(key);
    } else {
      return 2;
    }
  }
  try {
    corvane_runtime::Runtime runtime("session-peer", 1);
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string seen = corvane_runtime::block_on(runtime, viewer_session(port, {std::move(viewer)}));
    std::fputs(seen.c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stdout, "failed: %s", e.what());
    return 1;
  }
}
