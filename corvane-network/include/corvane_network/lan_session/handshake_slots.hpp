// The accept loop's handshake slots and their shares: settings.max_concurrent_handshakes
// handshakes at once, of which addresses not admitted before (strangers) hold all but
// settings.admitted_handshakes, and the strangers of one network prefix
// settings.prefix_handshakes at most. Strangers so keep neither a viewer admitted before nor
// one of another network out.
// Owned by the LanHost, which uses it under its own lock; it has none of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>

#include "corvane_network/lan_session/settings.hpp"

namespace corvane_network::lan_session {

class HandshakeSlots {
public:
  // Why a handshake gets no slot.
  enum class Refusal : std::uint8_t {
    AllTaken,        // every slot is taken
    StrangersTaken,  // a stranger, and the strangers' slots are taken
    NetworkTaken,    // a stranger, and its network prefix holds its share
  };
  // The refusal as the accept loop logs it.
  static std::string_view text(Refusal refusal);

  // One handshake's slot, given back with release. `stranger`: the network prefix of a
  // stranger, whose shares it holds; none for an address admitted before.
  struct Slot {
    std::optional<boost::asio::ip::address> stranger;
  };

  explicit HandshakeSlots(const LanSessionSettings& settings = {});

  // A slot for a handshake of `address`, or why there is none; `admitted_before` says
  // whether the address is a stranger.
  std::variant<Slot, Refusal> claim(const boost::asio::ip::address& address, bool admitted_before);
  // Gives `slot` back, with the shares it held when it was claimed.
  void release(const Slot& slot);

private:
  std::size_t total_;
  std::size_t admitted_;
  std::size_t per_prefix_;
  std::size_t taken_ = 0;
  std::size_t strangers_ = 0;
  std::map<boost::asio::ip::address, std::size_t> prefixes_;  // strangers' slots per prefix
};

}  // namespace corvane_network::lan_session
