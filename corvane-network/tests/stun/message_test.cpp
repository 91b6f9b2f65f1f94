// The Binding request's bytes, and what is read out of every shape of response: the
// failures in the order they are checked, the attribute walk's bounds and padding, and
// which address attribute wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane_network/stun/message.hpp"

namespace corvane_network::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Twelve distinct bytes, so flipping one bit (as `other` does) gives a transaction that differs in
// exactly one place; they follow the four cookie bytes in every message built here.
const TransactionId kId = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

// The length field holds only the value's size, and only in its low byte (out[2] stays 0), while
// `padding` zero bytes follow the value uncounted: attribute(0x8022, five bytes, 3) is 12 bytes
// long with a length of 5.
Bytes attribute(std::uint16_t type, const Bytes& value, std::size_t padding = 0) {
  // Sized at once and filled in place: growing a four-byte list by insertion is what GCC 12
  // misreads as a write out of bounds at -O3.
  Bytes out(4 + value.size() + padding, 0);
  out[0] = static_cast<std::uint8_t>(type >> 8);
  out[1] = static_cast<std::uint8_t>(type);
  out[3] = static_cast<std::uint8_t>(value.size());
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

// Address values: reserved, family, port, four address bytes.
Bytes mapped(Bytes address, std::uint8_t family = 0x01) {
  // Value layout: a zero reserved byte, the family, two fixed port bytes, then the address bytes
  // as given; wrapped in a type 0x0001 attribute.
  Bytes value(4 + address.size());
  value[1] = family;
  value[2] = 0x0d;
  value[3] = 0x96;
  std::copy(address.begin(), address.end(), value.begin() + 4);
  return attribute(0x0001, value);
}
Bytes xor_mapped(Bytes address, std::uint8_t family = 0x01) {
  Bytes value = {0x00, family, 0x2c, 0x84};
  // Each address byte is XORed with the cookie byte at i % 4, cycling for 16-byte addresses; the
  // port bytes are written as they are, not XORed.
  for (std::size_t i = 0; i < address.size(); ++i) value.push_back(address[i] ^ kMagicCookie[i % 4]);
  return attribute(0x0020, value);
}

// The defaults give a well-formed success response for kId with no attributes; each case overrides
// fields by designated initializer, which must follow this declaration order.
struct Response {
  std::uint16_t type = 0x0101;
  std::vector<Bytes> attributes;
  // The header's message length; by default the attributes' size.
  std::optional<std::uint16_t> length;
  TransactionId id = kId;
  std::array<std::uint8_t, 4> cookie = kMagicCookie;

  Bytes bytes() const {
    Bytes body;
    for (const Bytes& a : attributes) body.insert(body.end(), a.begin(), a.end());
    // An explicit `length` lets the header disagree with the body, which is still written out
    // whole.
    const std::uint16_t size = length.value_or(static_cast<std::uint16_t>(body.size()));
    // Sized at once, as attribute() is.
    Bytes out(4 + cookie.size() + id.size() + body.size());
    out[0] = static_cast<std::uint8_t>(type >> 8);
    out[1] = static_cast<std::uint8_t>(type);
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    auto at = std::copy(cookie.begin(), cookie.end(), out.begin() + 4);
    at = std::copy(id.begin(), id.end(), at);
    std::copy(body.begin(), body.end(), at);
    return out;
  }
};

// Used only to shorten a message; a larger size would pad it with zero bytes.
Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

TEST(StunMessageTest, BindingRequestIsAHeaderWithTheTransactionId) {
  const auto request = binding_request(kId);
  const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0xa0, 0xa1,
                          0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
  // The request's type 0x0001 is not a success response, so it is rejected before the transaction
  // id is compared.
  EXPECT_EQ(parse_binding_response(request, kId).error().text(), "STUN binding failed") << "our own request is no answer";
}

TEST(StunMessageTest, ReadsTheFirstUsableAddressOrSaysWhyNot) {
  TransactionId other = kId;
  other[11] ^= 0x01;
  const Bytes good = Response{.attributes = {xor_mapped({203, 0, 113, 77})}}.bytes();
  // An attribute the parser has no use for, with a 5-byte value and 3 bytes of padding, so the
  // address starts at 20 + 4 + 8 = 32.
  const Bytes other_first = Response{.attributes = {attribute(0x8022, {'c', 'o', 't', 'u', 'r'}, 3),
                                                   xor_mapped({198, 51, 100, 9})}}.bytes();

  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;  // the address, or the error's text
  };
  // The expected results fix the order of checks: size under 20 bytes, then message type, then
  // transaction, then the attribute walk. A wrong cookie still yields MAPPED-ADDRESS. The two
  // cookie-byte cases show that only XOR-MAPPED-ADDRESS is XORed (0x21 ^ 0x21 = 0). With length 11
  // the 12-byte address attribute ends one byte past the limit. With length 36, the first
  // attribute needs 44 bytes, so the walk stops before reaching the address that follows in the
  // datagram.
  const Case cases[] = {
      {"nothing", {}, "STUN response too short"},
      {"19 bytes", cut(good, 19), "STUN response too short"},
      {"an error response", Response{.type = 0x0111, .attributes = {xor_mapped({203, 0, 113, 77})}}.bytes(),
       "STUN binding failed"},
      {"a request", Response{.type = 0x0001}.bytes(), "STUN binding failed"},
      {"another transaction", Response{.attributes = {xor_mapped({203, 0, 113, 77})}, .id = other}.bytes(),
       "STUN transaction mismatch"},
      // Type before transaction: an error response to another request is a binding failure.
      {"an error response to another request", Response{.type = 0x0111, .id = other}.bytes(), "STUN binding failed"},
      {"a bare success header", Response{}.bytes(), "STUN mapped address missing"},
      {"XOR-MAPPED-ADDRESS", good, "203.0.113.77"},
      {"MAPPED-ADDRESS", Response{.attributes = {mapped({10, 0, 0, 1})}}.bytes(), "10.0.0.1"},
      {"XOR-MAPPED-ADDRESS of the cookie's bytes",
       Response{.attributes = {attribute(0x0020, {0x00, 0x01, 0x2c, 0x84, 0x21, 0x12, 0xA4, 0x42})}}.bytes(), "0.0.0.0"},
      {"MAPPED-ADDRESS of the cookie's bytes", Response{.attributes = {mapped({0x21, 0x12, 0xA4, 0x42})}}.bytes(),
       "33.18.164.66"},
      {"MAPPED-ADDRESS first", Response{.attributes = {mapped({192, 0, 2, 1}), xor_mapped({203, 0, 113, 77})}}.bytes(),
       "192.0.2.1"},
      {"XOR-MAPPED-ADDRESS first", Response{.attributes = {xor_mapped({203, 0, 113, 77}), mapped({192, 0, 2, 1})}}.bytes(),
       "203.0.113.77"},
      {"IPv6 passed over", Response{.attributes = {xor_mapped(Bytes(16, 0x20), 0x02), mapped({192, 0, 2, 1})}}.bytes(),
       "192.0.2.1"},
      {"IPv6 only", Response{.attributes = {xor_mapped(Bytes(16, 0x20), 0x02)}}.bytes(), "STUN mapped address missing"},
      {"a value shorter than 8 bytes",
       Response{.attributes = {attribute(0x0020, {0x00, 0x01, 0x2c, 0x84, 0xea, 0x12, 0xd5}, 1)}}.bytes(),
       "STUN mapped address missing"},
      // 5 bytes of value and 3 of padding: the next attribute starts 12 bytes later.
      {"another attribute with padding first", other_first, "198.51.100.9"},
      {"the padding not skipped", Response{.attributes = {attribute(0x8022, {'c', 'o', 't', 'u', 'r'}),
                                                         xor_mapped({198, 51, 100, 9})}}.bytes(),
       "STUN mapped address missing"},
      {"a wrong cookie", Response{.attributes = {mapped({192, 0, 2, 1})}, .cookie = {1, 2, 3, 4}}.bytes(), "192.0.2.1"},
      // The header's length bounds the walk, and the datagram bounds the header's length.
      {"an address past the message length",
       Response{.attributes = {xor_mapped({203, 0, 113, 77})}, .length = 0}.bytes(), "STUN mapped address missing"},
      {"an address cut by the message length", Response{.attributes = {xor_mapped({203, 0, 113, 77})}, .length = 11}.bytes(),
       "STUN mapped address missing"},
      {"a message length beyond the datagram",
       Response{.attributes = {xor_mapped({203, 0, 113, 77})}, .length = 0xffff}.bytes(), "203.0.113.77"},
      {"a value cut by the datagram", cut(good, good.size() - 1), "STUN mapped address missing"},
      {"a value running past the limit ends the walk",
       Response{.attributes = {attribute(0x8022, Bytes(40, 0)), xor_mapped({203, 0, 113, 77})}, .length = 36}.bytes(),
       "STUN mapped address missing"},
      {"half an attribute header", Response{.attributes = {{0x00, 0x20}}}.bytes(), "STUN mapped address missing"},
  };
  for (const Case& c : cases) {
    const auto read = parse_binding_response(c.bytes, kId);
    // A success is compared by its address text and a failure by its error text, so a case fails
    // if it succeeds when an error was expected, or the reverse.
    EXPECT_EQ(read ? *read : std::string(read.error().text()), c.expected) << c.name;
    if (!read) {
      // Every failure, whatever its text, must be of the Network kind.
      EXPECT_EQ(read.error().kind(), corvane_core::CoreError::Kind::Network) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane_network::stun
