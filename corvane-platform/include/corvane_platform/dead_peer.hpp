// How a TCP connection learns that its peer has gone without closing it (power cut, cable
// or Wi-Fi lost, sleep): the system probes a quiet connection and fails it when no answer
// comes, and fails one whose sent data stays unacknowledged. Reads and writes on it then
// fail with a time-out.
#pragma once

#include <chrono>
#include <cstdint>

#include "corvane_core/result.hpp"

namespace corvane_platform {

struct DeadPeerLimits {
  // Probing begins after `idle` without traffic, one probe per `interval`; whole seconds, at
  // least one.
  std::chrono::seconds idle{};
  std::chrono::seconds interval{};
  // Unanswered probes after which the connection fails, where `unanswered` is not in force.
  std::uint32_t probes = 0;
  // Data sent, or a probe, that stays unanswered this long fails the connection.
  std::chrono::milliseconds unanswered{};
  // The longest wait between two sends of unanswered data, so that a path that comes back
  // carries the connection again within this rather than after the doubled wait; zero
  // keeps the system's own. In force where the system lets it be set; elsewhere the
  // system's own waits stay.
  std::chrono::milliseconds longest_resend_wait{};
};

// Puts `limits` in force on the TCP socket `fd`. Fails with the system's Io error.
corvane_core::Result<void> set_dead_peer_limits(int fd, const DeadPeerLimits& limits);

}  // namespace corvane_platform
