// The accept loop's memory of who failed an admission too often: from the fourth count on,
// a key is refused for a time that doubles with every further count.
// Owned by the LanHost, which uses it under its own lock; it has none of its own.
#pragma once

#include <array>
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
// Whom a count counts against: a direct peer's address, or one of the above.
using ThrottleKey = std::variant<boost::asio::ip::address, RelayRequester, AllRelayed>;

// The network prefix `address` belongs to, as the throttle and the handshake slots tell
// networks apart: its IPv4 /24 or IPv6 /64, the host bits zero; an IPv4 address mapped into
// IPv6 counts as IPv4.
boost::asio::ip::address network_prefix(const boost::asio::ip::address& address);

struct ThrottleEntry {
  std::uint32_t failures = 0;  // what counts now; stops a little past the largest doubling
  Clock::time_point blocked_until{};
};

// The sources admitted last, addresses and requesters each in places of their own, with
// the count each keeps: one admitted before is judged by that count alone, whatever the
// tables of strangers hold. A new admission makes room by dropping the one of its kind
// admitted longest ago whose count has faded, and is not kept when none has: failing
// sources never take an admitted one's place, and no count that still holds is dropped.
class AdmittedRecord {
public:
  // Addresses and requesters; the keys newcomers share are never admitted.
  static constexpr std::size_t kKinds = 2;
  static std::optional<std::size_t> kind_of(const ThrottleKey& key);

  explicit AdmittedRecord(std::array<std::size_t, kKinds> places) : places_(places) {}

  // `key` was admitted: kept with no failure when its kind has a place or makes one, a
  // count fading by one for every `cap` past its block.
  void record_admission(const ThrottleKey& key, Clock::time_point now, Clock::duration cap);
  bool contains(const ThrottleKey& key) const { return admitted_.contains(key); }
  // Its count, while it is kept.
  ThrottleEntry* find(const ThrottleKey& key);
  const ThrottleEntry* find(const ThrottleKey& key) const;

private:
  struct Admitted {
    ThrottleEntry entry;
    std::uint64_t order = 0;  // of its latest admission
  };
  std::array<std::size_t, kKinds> places_;
  std::array<std::size_t, kKinds> used_{};
  std::map<ThrottleKey, Admitted> admitted_;
  std::uint64_t admissions_ = 0;
};

class HandshakeThrottle {
public:
  // Counts a key may hold before the next one blocks it.
  static constexpr std::uint32_t kFreeCounts = 3;

  explicit HandshakeThrottle(const LanSessionSettings& settings = {});

  // True while the key's block lasts. A source the table has no place for is judged by
  // the count it shares with other newcomers (see record_failure).
  bool is_blocked(const ThrottleKey& key, Clock::time_point now) const { return blocked_until(key, now).has_value(); }
  // When the key's block ends, while it lasts.
  std::optional<Clock::time_point> blocked_until(const ThrottleKey& key, Clock::time_point now) const;
  // Counts one failed admission. Counts 1 to 3 block nothing; count f >= 4 blocks for
  // min(2^min(f - 3, 10) units, cap), the cap of AllRelayed being the shared one. A count
  // loses one for every cap that passes after its block has ended, so a source that keeps
  // trying stays at one try a cap, and one that stops is forgotten.
  // Addresses and requesters each have settings.throttle_sources places, never made by
  // dropping a count that has not faded. Past them, a newcomer address counts with the
  // others of its network prefix, in settings.throttle_prefixes places made the same way,
  // and past those with every newcomer; newcomer requesters count together. The blocks of
  // these shared counts stop at settings.overflow_cap.
  void record_failure(const ThrottleKey& key, Clock::time_point now);
  // A peer that held the only session slot until its time ran out, never approved: it
  // counts as the fourth failure at least, so its key is refused at once, and for
  // twice as long each time it does it again.
  void record_squatting(const ThrottleKey& key, Clock::time_point now);
  // A successful admission: the key starts again from no failure, and is kept in the
  // AdmittedRecord, among the last settings.admitted_sources addresses or
  // settings.admitted_requesters requesters, where it counts on its own. The counts
  // newcomers share are left as they are: one of them succeeding says nothing of the others.
  void record_admission(const ThrottleKey& key, Clock::time_point now = Clock::now());
  // Whether `key` is kept as admitted (see record_admission).
  bool was_admitted(const ThrottleKey& key) const { return admitted_.contains(key); }

  // The key's own entry, as last counted.
  std::optional<ThrottleEntry> entry(const ThrottleKey& key) const;

private:
  // Addresses and requesters; the shared keys are one entry each and need no bound.
  static constexpr std::size_t kKinds = AdmittedRecord::kKinds;
  static std::optional<std::size_t> bounded_kind(const ThrottleKey& key) { return AdmittedRecord::kind_of(key); }
  struct Counter {
    ThrottleEntry& entry;
    Clock::duration cap;
    Clock::time_point* next_fade;  // of the table it is in, when that drops faded entries
  };
  // The entry that counts for `key`: its own, a new one when its kind has a place, or one
  // that newcomers share.
  Counter counter_of(const ThrottleKey& key, Clock::time_point now);
  // The shared entry that counts for a newcomer address (of `kind`) past the full table.
  Counter newcomer_counter(std::size_t kind, const boost::asio::ip::address& address, Clock::time_point now);
  void count(const ThrottleKey& key, Clock::time_point now, std::uint32_t at_least);
  // Drops the entries of `kind` that have faded, when one may have.
  void drop_faded(std::size_t kind, Clock::time_point now);

  Clock::duration unit_;
  Clock::duration cap_;
  Clock::duration shared_cap_;
  Clock::duration overflow_cap_;
  std::size_t places_;
  std::size_t prefix_places_;
  // Ordered, so that a peer choosing many addresses cannot degrade the lookups.
  std::map<ThrottleKey, ThrottleEntry> entries_;
  std::array<std::size_t, kKinds> used_{};
  std::array<ThrottleEntry, kKinds> overflow_{};
  // No entry of the kind fades before this.
  std::array<Clock::time_point, kKinds> next_fade_{};
  // Newcomer addresses past the full table, by network prefix.
  std::map<boost::asio::ip::address, ThrottleEntry> prefixes_;
  Clock::time_point next_prefix_fade_{};
  AdmittedRecord admitted_;
};

}  // namespace corvane_network::lan_session
