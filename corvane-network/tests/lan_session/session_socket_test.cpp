// Every stream a session runs on carries the settings' dead-peer limits, read back from the
// system: the viewer's direct connect, the host's accepted connection and both sides'
// connections to the relay.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corvane_network/lan_session/connect.hpp"
#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

// Values no system uses by default, so that only setting them can show them.
LanSessionSettings watched_settings() {
  auto settings = fast_settings();
  settings.keepalive_idle = 7s;
  settings.keepalive_interval = 3s;
  settings.keepalive_probes = 4;
  settings.dead_peer_timeout = 2500ms;
  settings.longest_resend_wait = 7500ms;
  return settings;
}

// Linux 6.15 and later; older headers do not name it.
constexpr int kTcpRtoMaxMs = 44;

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

// SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT, TCP_USER_TIMEOUT and, where the
// system has it, the longest wait between resends, as the system holds them for `fd`.
std::string limits_of(int fd) {
  return std::to_string(option(fd, SOL_SOCKET, SO_KEEPALIVE)) + " " +
         std::to_string(option(fd, IPPROTO_TCP, TCP_KEEPIDLE)) + "s " +
         std::to_string(option(fd, IPPROTO_TCP, TCP_KEEPINTVL)) + "s " +
         std::to_string(option(fd, IPPROTO_TCP, TCP_KEEPCNT)) + " " +
         std::to_string(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)) + "ms " +
         std::to_string(option(fd, IPPROTO_TCP, kTcpRtoMaxMs)) + "ms";
}

// What limits_of reads for the watched settings here.
std::string watched() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  const bool capped = option(probe, IPPROTO_TCP, kTcpRtoMaxMs) != -1;
  ::close(probe);
  return std::string("1 7s 3s 4 2500ms ") + (capped ? "7500ms" : "-1ms");
}

std::optional<tcp::endpoint> endpoint_of(int fd, int (*get)(int, sockaddr*, socklen_t*)) {
  tcp::endpoint endpoint;
  socklen_t size = static_cast<socklen_t>(endpoint.capacity());
  if (get(fd, endpoint.data(), &size) != 0) return std::nullopt;
  endpoint.resize(size);
  return endpoint;
}

// A descriptor of this process on the TCP connection from `local` to `remote`; -1 when none.
int connection_fd(const tcp::endpoint& local, const tcp::endpoint& remote) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (endpoint_of(fd, ::getsockname) == local && endpoint_of(fd, ::getpeername) == remote) return fd;
  }
  return -1;
}

class SessionSocketTest : public ListeningHostTest {
protected:
  SessionSocketTest() : ListeningHostTest(watched_settings()) {}
};

TEST_F(SessionSocketTest, EverySessionStreamCarriesTheDeadPeerLimits) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    // The viewer's direct connect, on the LAN as over the internet.
    auto connecting = connect_any({"127.0.0.1"}, port, watched_settings());
    auto viewer = co_await std::move(connecting);
    if (!viewer) co_return ADD_FAILURE() << outcome_text(viewer);
    EXPECT_EQ(limits_of(viewer->native_handle()), watched()) << "the viewer's direct connect";

    // The host's side of it, accepted by its listener and taken into the session.
    const auto local = viewer->local_endpoint();
    const auto remote = viewer->remote_endpoint();
    auto handshaking = handshake(std::move(*viewer), viewer_role(), fast_settings());
    auto session = co_await std::move(handshaking);
    if (!session) co_return ADD_FAILURE() << outcome_text(session);
    const bool attached = co_await eventually([&] { return host->has_peer(); });
    EXPECT_TRUE(attached);
    const int accepted = connection_fd(remote, local);
    if (accepted == -1) co_return ADD_FAILURE() << "the host's connection is not in this process";
    EXPECT_EQ(limits_of(accepted), watched()) << "the host's accepted connection";
  }(host_, port_));
}

TEST_F(SessionSocketTest, BothSidesConnectionsToTheRelayCarryTheDeadPeerLimits) {
  for (const char* role : {"host", "viewer"}) {
    SCOPED_TRACE(role);
    const auto limits = run([](std::string role) -> awaitable<std::string> {
      auto relay = co_await loopback_listener();
      auto opening = open_relay({"127.0.0.1", port_of(relay), "SES-x", "t", true}, role, 2s, watched_settings());
      auto opened = co_await std::move(opening);
      if (!opened) co_return outcome_text(opened);
      co_return limits_of(opened->native_handle());
    }(role));
    EXPECT_EQ(limits, watched());
  }
}

}  // namespace
}  // namespace corvane_network::lan_session
