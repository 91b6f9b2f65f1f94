// The two STUN messages of a public-address query: the Binding request we send and the
// Binding success response we read. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "corvane_core/result.hpp"

namespace corvane_network::stun {

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kTransactionIdSize = 12;
inline constexpr std::array<std::uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};

using TransactionId = std::array<std::uint8_t, kTransactionIdSize>;

// The 20-byte Binding request: a header without attributes.
std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& transaction_id);

// The mapped IPv4 address of a Binding success response, as dotted decimal text: the first
// MAPPED-ADDRESS or XOR-MAPPED-ADDRESS of the IPv4 family with a value of at least 8 bytes,
// in message order, within both the header's message length and the bytes received. The
// magic cookie is not checked. Network errors:
//   "STUN response too short"      fewer than 20 bytes
//   "STUN binding failed"          not a Binding success response (an error response too)
//   "STUN transaction mismatch"    the answer to another request
//   "STUN mapped address missing"  no usable address attribute
corvane_core::Result<std::string> parse_binding_response(std::span<const std::uint8_t> bytes,
                                                         const TransactionId& transaction_id);

}  // namespace corvane_network::stun
