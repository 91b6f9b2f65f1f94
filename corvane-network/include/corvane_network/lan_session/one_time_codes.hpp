// The one-time codes a host accepts in place of its connection password: each held as the
// password key derived from it under the host's password parameters, so a handshake can
// try it without running Argon2 while a peer waits. A code serves one handshake and only
// until it expires; every handshake that fails to prove a password counts against all
// codes it was offered, and a code withdraws after `attempts` such failures, so that a
// six-digit code cannot be guessed by trying. Handshakes run side by side, so each one
// that has sent a proof reserves its guess at every code it is offered until it ends: a
// code is not offered once its failures and the guesses still pending could reach
// `attempts`.
// Owned by the LanHost, which uses it under its own lock; it has none of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_crypto/password_key.hpp"
#include "corvane_network/lan_session/settings.hpp"

namespace corvane_network::lan_session {

// A code's key as a handshake tries it; `id` names it back to the store.
struct OneTimeKey {
  std::uint64_t id = 0;
  corvane_crypto::PasswordKey key;
};

class OneTimeCodes {
public:
  OneTimeCodes(std::size_t capacity, std::uint32_t attempts) : capacity_(capacity), attempts_(attempts) {}

  // Offers the key of a code derived under `params` until `expires`; beyond the capacity
  // the oldest code gives way.
  void add(std::string params, corvane_crypto::PasswordKey key, Clock::time_point expires);
  // The codes one handshake may try now against a password asked for with `params`, each
  // reserved for it until `settle`; the expired ones and those of other parameters (a
  // password set since) are dropped.
  std::vector<OneTimeKey> offer(std::string_view params, Clock::time_point now);
  // Ends the reservations of a handshake that was offered `ids`. `guessed_wrong` when it
  // failed to prove a password: that counts against each of them.
  void settle(std::span<const std::uint64_t> ids, bool guessed_wrong);
  // Uses code `id` up. False when it is no longer on offer (used by a handshake that
  // finished first, withdrawn, or expired): the handshake that proved it must not count.
  bool take(std::uint64_t id, Clock::time_point now);
  std::size_t size() const { return codes_.size(); }

private:
  struct Code {
    std::uint64_t id = 0;
    std::string params;
    corvane_crypto::PasswordKey key;
    Clock::time_point expires;
    std::uint32_t failures = 0;
    std::uint32_t pending = 0;  // guesses of handshakes still running
  };

  const std::size_t capacity_;
  const std::uint32_t attempts_;
  std::deque<Code> codes_;
  std::uint64_t next_id_ = 0;
};

}  // namespace corvane_network::lan_session
