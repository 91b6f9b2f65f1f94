// The shares of the accept loop's handshake slots.
#include "corvane_network/lan_session/handshake_slots.hpp"

#include "corvane_network/lan_session/handshake_throttle.hpp"

namespace corvane_network::lan_session {

// Maps each refusal to its message; a value outside the three cases falls out of the switch and
// gets an empty view.
std::string_view HandshakeSlots::text(Refusal refusal) {
  switch (refusal) {
    case Refusal::AllTaken:
      return "P2P peer refused: too many handshakes under way";
    case Refusal::StrangersTaken:
      return "P2P peer refused: the handshakes open to new addresses are all under way";
    case Refusal::NetworkTaken:
      return "P2P peer refused: its network already has its share of handshakes under way";
  }
  return {};
}

HandshakeSlots::HandshakeSlots(const LanSessionSettings& settings)
    : total_(settings.max_concurrent_handshakes),
      admitted_(settings.admitted_handshakes),
      per_prefix_(settings.prefix_handshakes) {}

std::variant<HandshakeSlots::Slot, HandshakeSlots::Refusal> HandshakeSlots::claim(
    const boost::asio::ip::address& address, bool admitted_before) {
  if (taken_ >= total_) return Refusal::AllTaken;
  Slot slot;
  if (!admitted_before) {
    const auto prefix = network_prefix(address);
    // New addresses may fill at most total_ minus admitted_ slots, keeping the rest for sources
    // admitted before: with total 8 and admitted 3, a sixth concurrent stranger is refused.
    if (strangers_ + admitted_ >= total_) return Refusal::StrangersTaken;
    const auto found = prefixes_.find(prefix);
    if (found != prefixes_.end() && found->second >= per_prefix_) return Refusal::NetworkTaken;
    ++strangers_;
    ++prefixes_[prefix];
    // Remembers the prefix so release can undo both stranger counts.
    slot.stranger = prefix;
  }
  ++taken_;
  return slot;
}

// Expects a slot returned by claim, released once; a prefix's entry is erased when its last
// stranger slot ends.
void HandshakeSlots::release(const Slot& slot) {
  --taken_;
  if (!slot.stranger) return;
  --strangers_;
  const auto prefix = prefixes_.find(*slot.stranger);
  if (--prefix->second == 0) prefixes_.erase(prefix);
}

}  // namespace corvane_network::lan_session
