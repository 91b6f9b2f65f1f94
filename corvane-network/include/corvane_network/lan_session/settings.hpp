// The time limits of the session protocol in one place. Production code uses the defaults;
// tests shorten the long timers by passing their own copy. Coroutines take the settings by
// value: an awaitable may start after the caller's temporaries are gone.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "corvane_runtime/time.hpp"

namespace corvane_network::lan_session {

using corvane_runtime::Clock;
using namespace std::chrono_literals;

// The longest a host of ours refuses a peer for now, whatever its counts: no cap below is
// longer by default, and a viewer, which cannot know the host's settings, shows no longer
// wait than this.
inline constexpr std::chrono::seconds kLongestHoldOff = 900s;

struct LanSessionSettings {
  // Whole handshake, from the first hello written to the peer's tag checked.
  Clock::duration handshake_timeout = 10s;
  // A connection the listener accepted must send its hello within this: an honest viewer
  // sends it as soon as it is connected, and a silent one gives its handshake slot back.
  Clock::duration accepted_hello_timeout = 2s;
  // Once a record's header has arrived, its body must follow within this.
  Clock::duration record_body_timeout = 30s;
  // One sealed record, from the start of its write to the last byte accepted by the stream.
  Clock::duration record_write_timeout = 30s;
  // A peer admitted without the session key is closed when nobody approved it by then.
  Clock::duration unapproved_peer_timeout = 130s;
  // The accept loop's pause after a failed accept (out of descriptors, say).
  Clock::duration accept_error_pause = 200ms;
  // A rejected peer keeps its connection this long, so the decision reaches it.
  Clock::duration rejection_reset_delay = 500ms;
  // A peer gone without closing its stream (power cut, network lost, sleep) fails the
  // stream, so both sides end the session as when it closes: probes begin after
  // keepalive_idle without traffic, one per keepalive_interval (whole seconds), and the stream
  // fails once a probe or sent data has gone unanswered for dead_peer_timeout (after
  // keepalive_probes unanswered probes where the system has no such time-out).
  // Chosen with silent_host_timeout so that a 15 s outage is ridden out and a peer that
  // stays away is let go of within 30 s. Unanswered data is sent again after waits that
  // double from about 0.2 s, up to longest_resend_wait. Uncapped, the first send after an
  // outage of T leaves before 2T plus the first wait after the first unanswered one (at most a
  // second into the outage: a frame goes once a second), which holds 13 s within
  // dead_peer_timeout. A probed stream fails at the first probe past it, 28 s after the last answer.
  std::chrono::seconds keepalive_idle = 12s;
  std::chrono::seconds keepalive_interval = 4s;
  std::uint32_t keepalive_probes = 4;
  Clock::duration dead_peer_timeout = 27500ms;
  // The longest of those waits where the system lets it be capped (Linux 6.15 and later): a
  // path back after an outage carries the stream again within this. Zero keeps the
  // system's own.
  Clock::duration longest_resend_wait = 5s;
  // A viewed host sends a frame at least once a second, even of a still screen: a viewing
  // session that has read no record for this long has lost its host, whatever its stream
  // says. Behind a relay the stream reaches only the relay, which may keep it open.
  Clock::duration silent_host_timeout = 29s;
  // Direct connect: one address, and all addresses together.
  Clock::duration connect_attempt_timeout = 1800ms;
  Clock::duration connect_total_timeout = 3s;
  // Failed-handshake throttle: the fourth failure blocks an address for two units, each
  // further failure doubles that, up to the cap.
  Clock::duration throttle_unit = 1s;
  Clock::duration throttle_cap = kLongestHoldOff;
  // The same doubling for the failed proofs of all relayed streams together, capped far
  // lower: requesters name themselves, so this bound keeps a stranger who names a new one
  // each time slow, and no relayed viewer waits longer than this for a stranger's guesses.
  Clock::duration relayed_overall_cap = 60s;
  // Requesters admitted through the relay that are kept as admitted (AdmittedRecord): each
  // is judged by its own count alone, so that strangers' guesses under new names do not
  // keep it out. Only a success makes a place, so failing strangers cannot evict one.
  std::size_t admitted_requesters = 8;
  // The sources each throttle tells apart, LAN addresses and relay requesters each. Past
  // that, newcomer addresses count together per network prefix (IPv4 /24, IPv6 /64), in
  // throttle_prefixes places, and past those all together, as newcomer requesters do; the
  // blocks of these shared counts stop at overflow_cap.
  std::size_t throttle_sources = 4096;
  std::size_t throttle_prefixes = 1024;
  Clock::duration overflow_cap = 60s;
  // The addresses admitted last that keep a count of their own, whatever strangers fill
  // (AdmittedRecord).
  std::size_t admitted_sources = 64;
  // Handshakes of accepted connections that run at once; one at a time per address. Of
  // those, addresses not admitted before hold all but admitted_handshakes at most, and the
  // addresses of one network prefix prefix_handshakes at most.
  std::size_t max_concurrent_handshakes = 8;
  std::size_t admitted_handshakes = 2;
  std::size_t prefix_handshakes = 3;
  // One-time codes offered at once in place of the password, and the failed password
  // handshakes after which an offered code is withdrawn.
  std::size_t max_one_time_codes = 8;
  std::uint32_t one_time_code_attempts = 3;
};

static_assert(std::max({LanSessionSettings{}.throttle_cap, LanSessionSettings{}.relayed_overall_cap,
                        LanSessionSettings{}.overflow_cap}) <= kLongestHoldOff);

}  // namespace corvane_network::lan_session
