/*
 * Checks set_dead_peer_limits on both ends of a real loopback TCP connection, reading every option
 * back with getsockopt to see the value the system actually holds. Keepalive idle time, interval
 * and probe count read back in whole seconds or counts, and the unanswered-data timeout in
 * milliseconds. The optional longest resend wait is only compared where the system knows that
 * option. A pipe descriptor must be refused with an operating system error.
 */
#include "corvane_platform/dead_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "corvane_platform/unique_fd.hpp"

namespace corvane_platform {
namespace {

using namespace std::chrono_literals;

// Reads an int socket option; a failed read is recorded as a test failure and the -1 start value
// comes back.
int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

// A TCP connection on loopback: its client end.
UniqueFd loopback_client(UniqueFd& listener, UniqueFd& accepted) {
  // The address is zeroed, so port 0 lets the kernel pick a free port; getsockname below writes
  // the chosen port back into address for connect.
  listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
  // connect completes before accept is called, because the loopback handshake finishes into the
  // listen backlog of 1.
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  // The listener and the accepted end are handed out through the references so they stay open as
  // long as the caller keeps them; closing them would end the connection.
  accepted = UniqueFd(::accept(listener.get(), nullptr, nullptr));
  return client;
}

// The longest wait between resends, where the system has it (Linux 6.15 and later; older
// headers do not name it); nothing elsewhere.
constexpr int kTcpRtoMaxMs = 44;
std::optional<int> longest_resend_wait(int fd) {
  int value = -1;
  socklen_t size = sizeof value;
  // A failed read, as on a system that does not know this option, gives nullopt rather than a test
  // failure.
  if (::getsockopt(fd, IPPROTO_TCP, kTcpRtoMaxMs, &value, &size) != 0) return std::nullopt;
  return value;
}

TEST(DeadPeerTest, TheLimitsAreInForceOnTheSocketInTheSystemsUnits) {
  UniqueFd listener;
  UniqueFd accepted;
  const UniqueFd client = loopback_client(listener, accepted);
  ASSERT_TRUE(accepted.valid());
  for (const int fd : {client.get(), accepted.get()}) {
    // Keepalive is checked off first, so the 1 read afterwards proves set_dead_peer_limits turned
    // it on.
    ASSERT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 0) << "off until asked for";
    const auto systems = longest_resend_wait(fd);
    ASSERT_TRUE(set_dead_peer_limits(fd, {.idle = 7s, .interval = 3s, .probes = 4, .unanswered = 2500ms}).ok());
    EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // 7s reads back as 7 because the keepalive times are held in seconds, while 2500ms reads back
    // as 2500 from the millisecond timeout.
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 7);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 3);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 2500);
    EXPECT_EQ(longest_resend_wait(fd), systems) << "none asked for: the system's own";
    // Where the system has none, asking for one is no error: its own waits stay.
    ASSERT_TRUE(set_dead_peer_limits(fd, {.idle = 7s, .interval = 3s, .probes = 4, .unanswered = 2500ms,
                                          .longest_resend_wait = 4500ms}).ok());
    // With the option supported, 4500ms reads back as 4500; without it, the read still fails and
    // the value stays nullopt.
    EXPECT_EQ(longest_resend_wait(fd), systems ? std::optional(4500) : std::nullopt);
  }
}

TEST(DeadPeerTest, ANonSocketFailsWithTheSystemsError) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Setting TCP options on a pipe fails in the kernel, and that failure must arrive as an io_error
  // rather than another error kind.
  const auto set = set_dead_peer_limits(read_end.get(), {.idle = 1s, .interval = 1s, .probes = 1, .unanswered = 1s});
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().io_error(), nullptr);
}

}  // namespace
}  // namespace corvane_platform
