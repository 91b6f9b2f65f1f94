// Big-endian integers, as the session wire and STUN write them.
#pragma once

#include <cstdint>

namespace corvane_network {

// Writes the high byte first, so 0x1234 becomes the bytes 12 34; `out` must have room for two
// bytes, which is not checked.
inline void put_u16(std::uint8_t* out, std::uint16_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
inline void put_u32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t get_u16(const std::uint8_t* in) {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

// Each byte is widened to 32 bits before its shift, so a first byte of 0x80 or more cannot land in
// the sign bit of an int.
inline std::uint32_t get_u32(const std::uint8_t* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

}  // namespace corvane_network
