// Building the Binding request and reading the mapped address out of its response.
#include "corvane_network/stun/message.hpp"

#include <algorithm>

#include "byte_order.hpp"

namespace corvane_network::stun {

using corvane_core::CoreError;
using corvane_core::Result;

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIpv4 = 0x01;
constexpr std::size_t kAttributeHeaderSize = 4;
// Reserved byte, family, port, four address bytes.
constexpr std::size_t kIpv4ValueSize = 8;

std::string dotted(const std::array<std::uint8_t, 4>& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& transaction_id) {
  std::array<std::uint8_t, kHeaderSize> request{};
  // The header holds the type in bytes 0 and 1, the length in bytes 2 and 3, the magic cookie from
  // byte 4 and the transaction id from byte 8.
  put_u16(request.data(), kBindingRequest);
  // request[2..3]: message length 0
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), request.begin() + 4);
  std::copy(transaction_id.begin(), transaction_id.end(), request.begin() + 8);
  return request;
}

Result<std::string> parse_binding_response(std::span<const std::uint8_t> bytes, const TransactionId& transaction_id) {
  if (bytes.size() < kHeaderSize) return CoreError::network("STUN response too short");
  // Only a Binding success response is accepted; any other message type, including an error
  // response, fails here.
  if (get_u16(bytes.data()) != kBindingSuccess) return CoreError::network("STUN binding failed");
  if (!std::equal(transaction_id.begin(), transaction_id.end(), bytes.begin() + 8)) {
    return CoreError::network("STUN transaction mismatch");
  }
  // The header's length may claim more than arrived; the bytes received bound the walk.
  const std::size_t limit = std::min(bytes.size(), kHeaderSize + get_u16(bytes.data() + 2));
  std::size_t at = kHeaderSize;
  // An attribute is read only when its whole four-byte header fits inside limit.
  while (at + kAttributeHeaderSize <= limit) {
    const std::uint16_t type = get_u16(bytes.data() + at);
    const std::size_t length = get_u16(bytes.data() + at + 2);
    const std::size_t value = at + kAttributeHeaderSize;
    // A value that runs past limit ends the walk, so the result becomes "mapped address missing".
    if (value + length > limit) break;
    // Whichever of XOR-MAPPED-ADDRESS or MAPPED-ADDRESS comes first wins. Entries with a family
    // other than IPv4, or too short to hold one, are stepped over.
    if ((type == kXorMappedAddress || type == kMappedAddress) && length >= kIpv4ValueSize &&
        bytes[value + 1] == kFamilyIpv4) {
      std::array<std::uint8_t, 4> address{};
      for (std::size_t i = 0; i < address.size(); ++i) {
        address[i] = bytes[value + 4 + i];
        // Each of the four address bytes at value+4 to value+7 is XORed with the matching byte of
        // the magic cookie.
        if (type == kXorMappedAddress) address[i] ^= kMagicCookie[i];
      }
      return dotted(address);
    }
    // Values are padded to a multiple of four.
    at = value + (length + 3) / 4 * 4;
  }
  return CoreError::network("STUN mapped address missing");
}

}  // namespace corvane_network::stun
