// Feeds arbitrary datagrams to the discovery port's reader. A beacon it accepts keeps its
// texts within their limits and in UTF-8, reads the same through both entry points, and
// comes back unchanged from its own encoder whenever that fits a datagram.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "corvane_core/utf8.hpp"
#include "corvane_network/discovery/lan_beacon.hpp"
#include "fuzz_check.hpp"

namespace discovery = corvane_network::discovery::service;
using corvane_fuzz::require;

namespace {

void check_text(const std::string& text, std::size_t limit) {
  require(text.size() <= limit);
  require(corvane_core::is_valid_utf8(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram = corvane_fuzz::as_text(data, size);
  const auto beacon = discovery::read_beacon(datagram);
  const auto kind = discovery::read_datagram(datagram);
  if (datagram.size() > discovery::kMaxDatagramSize) require(!beacon && std::holds_alternative<discovery::NotDiscovery>(kind));
  if (const auto* read = std::get_if<discovery::LanBeacon>(&kind)) require(beacon && *read == *beacon);
  // A probe is what the listener answers; it is never also taken for a beacon.
  if (std::holds_alternative<discovery::Probe>(kind)) require(!beacon || beacon->magic == discovery::kProbeMagic);
  if (!beacon) return 0;

  check_text(beacon->magic, discovery::kMaxFieldLength);
  check_text(beacon->name, discovery::kMaxNameLength);
  check_text(beacon->address, discovery::kMaxFieldLength);
  check_text(beacon->ip, discovery::kMaxFieldLength);
  check_text(beacon->status, discovery::kMaxFieldLength);

  // The array form is shorter than the object the encoder writes, so a long beacon may no
  // longer fit; anything else it refuses is a fault.
  const auto written = discovery::write_beacon(*beacon);
  if (!written) {
    require(written.error().to_string().find("too large") != std::string::npos);
    return 0;
  }
  require(written->size() <= discovery::kMaxDatagramSize);
  const auto again = discovery::read_beacon(*written);
  require(again && *again == *beacon);
  const auto again_kind = discovery::read_datagram(*written);
  if (beacon->magic != discovery::kProbeMagic) require(std::holds_alternative<discovery::LanBeacon>(again_kind));
  return 0;
}
