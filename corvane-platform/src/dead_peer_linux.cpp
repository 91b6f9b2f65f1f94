// TCP keep-alive and the user time-out.
#include "corvane_platform/dead_peer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "os_error.hpp"

// Linux 6.15 and later; older headers do not name it, and older kernels refuse it.
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif

namespace corvane_platform {

namespace {

corvane_core::Result<void> set_int(int fd, int level, int name, long long value) {
  const int option = static_cast<int>(value);
  if (::setsockopt(fd, level, name, &option, sizeof option) != 0) return last_os_error();
  return corvane_core::success();
}

}  // namespace

corvane_core::Result<void> set_dead_peer_limits(int fd, const DeadPeerLimits& limits) {
  CORVANE_TRY(set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1));
  CORVANE_TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, std::max<long long>(1, limits.idle.count())));
  CORVANE_TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, std::max<long long>(1, limits.interval.count())));
  CORVANE_TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, std::max<long long>(1, limits.probes)));
  // With it in force, Linux also ends a probed connection once this long has passed without
  // an answer, whatever the count of probes.
  CORVANE_TRY(set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, limits.unanswered.count()));
  if (limits.longest_resend_wait.count() == 0) return corvane_core::success();
  // The kernel takes 1 to 120 s; one without the option keeps its own waits.
  const int wait = static_cast<int>(std::clamp<long long>(limits.longest_resend_wait.count(), 1000, 120000));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &wait, sizeof wait) != 0 && errno != ENOPROTOOPT) {
    return last_os_error();
  }
  return corvane_core::success();
}

}  // namespace corvane_platform
