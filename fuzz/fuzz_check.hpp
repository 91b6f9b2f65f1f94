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

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace corvane_fuzz
