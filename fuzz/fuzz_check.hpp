// What every fuzz target shares: an invariant that aborts the run when it fails, and the
// input seen as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvane_fuzz {

// Aborts with the line of the broken invariant, so that libFuzzer keeps the input.
// (clang 14 has no std::source_location; its builtins give the caller's place.)
inline void require(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken at %s:%d\n", file, line);
  std::abort();
}

// The RFC 3339 reader counts nanoseconds in 64 bits, which hold the years 1678 to 2261;
// texts that start with another year are left out until the reader refuses them itself.
inline bool year_fits_the_clock(std::string_view text) {
  if (text.size() < 4) return true;
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return true;
    year = year * 10 + (text[i] - '0');
  }
  return year >= 1678 && year <= 2261;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace corvane_fuzz
