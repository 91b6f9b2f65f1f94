// The shares of the handshake slots, claimed and given back step by step.
#include "corvane_network/lan_session/handshake_slots.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane_network::lan_session {
namespace {

using boost::asio::ip::make_address;
using Refusal = HandshakeSlots::Refusal;

// With the default shares: 8 slots, 2 of them kept for addresses admitted before, 3 per
// network prefix of strangers. A step claims a slot for `address`, or with `release` gives
// back the slot that step `release` took; `refused` is the expected refusal, none when a
// slot is given.
struct Step {
  std::string address;
  bool admitted_before = false;
  std::optional<Refusal> refused;
  std::optional<std::size_t> release;
};

TEST(HandshakeSlotsTest, StrangersHoldTheirSharesAndGiveThemBack) {
  const std::vector<Step> steps = {
      /*0*/ {"192.0.2.1"},
      /*1*/ {"192.0.2.2"},
      /*2*/ {"192.0.2.3"},
      /*3*/ {"192.0.2.4", false, Refusal::NetworkTaken},
      /*4*/ {"::ffff:192.0.2.5", false, Refusal::NetworkTaken},  // mapped: the same /24
      /*5*/ {"192.0.2.6", true},                                  // admitted before: no share
      /*6*/ {"", false, std::nullopt, 0},
      /*7*/ {"2001:db8:0:1::1"},
      /*8*/ {"2001:db8:0:1:ffff::2"},
      /*9*/ {"2001:db8:0:1::3"},
      /*10*/ {"2001:db8:0:1::4", false, Refusal::NetworkTaken},  // the same /64
      /*11*/ {"192.0.2.7"},                                       // its network's share freed by 6
      /*12*/ {"198.51.100.1", false, Refusal::StrangersTaken},    // 6 strangers
      /*13*/ {"198.51.100.2", true},
      /*14*/ {"198.51.100.3", true, Refusal::AllTaken},
      /*15*/ {"", false, std::nullopt, 5},
      /*16*/ {"198.51.100.4", false, Refusal::StrangersTaken},  // the free slot is kept
      /*17*/ {"", false, std::nullopt, 7},
      /*18*/ {"198.51.100.5"},
      /*19*/ {"198.51.100.6", true},
      /*20*/ {"198.51.100.7", true, Refusal::AllTaken},
  };
  const auto outcome = [](std::optional<Refusal> refused) {
    return refused ? std::string(HandshakeSlots::text(*refused)) : std::string("a slot");
  };
  HandshakeSlots slots;
  std::vector<std::optional<HandshakeSlots::Slot>> held(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (step.release) {
      ASSERT_TRUE(held[*step.release]) << "step " << i;
      slots.release(*held[*step.release]);
      held[*step.release].reset();
      continue;
    }
    auto claimed = slots.claim(make_address(step.address), step.admitted_before);
    std::optional<Refusal> refused;
    if (const auto* refusal = std::get_if<Refusal>(&claimed)) {
      refused = *refusal;
    } else {
      held[i] = std::get<HandshakeSlots::Slot>(claimed);
    }
    EXPECT_EQ(outcome(refused), outcome(step.refused)) << "step " << i << ", " << step.address;
  }
}

}  // namespace
}  // namespace corvane_network::lan_session
