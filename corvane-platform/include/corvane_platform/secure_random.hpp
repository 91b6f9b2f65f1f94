// Random bytes from the operating system's cryptographically secure generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane_core/result.hpp"

namespace corvane_platform {

// Fills all of `out`, or fails with an Io error and leaves its content unspecified.
// Blocks only while the system generator is not yet seeded (early boot).
corvane_core::Result<void> fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
corvane_core::Result<std::array<std::uint8_t, N>> random_array() {
  std::array<std::uint8_t, N> bytes{};
  CORVANE_TRY(fill_random(bytes));
  return bytes;
}

}  // namespace corvane_platform
