// The accept loop's memory of failed admissions by who failed: from the fourth failure
// on, a key is refused for a time that doubles with every further failure.
// Owned by the LanHost, which uses it under its own lock; it has none of its own.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "corvane_network/lan_session/settings.hpp"

namespace corvane_network::lan_session {

// A stream that the relay carries arrives from the relay, whoever sent it: its failures
// count against the device that requested the session, and against every relayed stream
// together, so that a requester who changes its name is slowed all the same. That common
// count blocks honest relayed viewers too, so its blocks stop doubling at a short cap.
struct RelayRequester {
  std::string device;
  auto operator<=>(const RelayRequester&) const = default;
};
struct AllRelayed {
  auto operator<=>(const AllRelayed&) const = default;
};
// Whom a failed admission counts against: a direct peer's address, or one of the above.
using ThrottleKey = std::variant<boost::asio::ip::address, RelayRequester, AllRelayed>;

struct ThrottleEntry {
  std::uint32_t failures = 0;  // since the key's last successful admission, saturating
  Clock::time_point blocked_until{};
};

class HandshakeThrottle {
public:
  // The table never holds more entries than this.
  static constexpr std::size_t kMaxEntries = 4096;
  // Failures a key may count before the next one blocks it.
  static constexpr std::uint32_t kFreeFailures = 3;

  explicit HandshakeThrottle(const LanSessionSettings& settings = {});

  // True while the key's block lasts.
  bool is_blocked(const ThrottleKey& key, Clock::time_point now) const;
  // Counts one failed admission. Failures 1 to 3 block nothing; failure f >= 4 blocks
  // for min(2^min(f - 3, 10) units, cap), the cap of AllRelayed being the settings'
  // relayed_overall_cap. A full table first drops the entries whose block has ended, and
  // is emptied when that frees nothing.
  void record_failure(const ThrottleKey& key, Clock::time_point now);
  // A peer that held the only session slot until its time ran out, never approved: it
  // counts as the fourth failure at least, so its key is refused at once, and for
  // twice as long each time it does it again.
  void record_squatting(const ThrottleKey& key, Clock::time_point now);
  // A successful admission: the key starts again from no failure.
  void forget(const ThrottleKey& key);

  std::optional<ThrottleEntry> entry(const ThrottleKey& key) const;
  std::size_t size() const { return entries_.size(); }

private:
  void block_if_due(const ThrottleKey& key, ThrottleEntry& entry, Clock::time_point now) const;

  Clock::duration unit_;
  Clock::duration cap_;
  Clock::duration relayed_overall_cap_;
  // Ordered, so that a peer choosing many addresses cannot degrade the lookups.
  std::map<ThrottleKey, ThrottleEntry> entries_;
};

}  // namespace corvane_network::lan_session
