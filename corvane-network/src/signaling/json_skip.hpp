// Passes over one JSON value in a text without building anything and without recursion, so
// that a value nobody reads costs no stack however deep it nests. The value must still be
// well formed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane_network::signaling::detail {

struct SkipFault {
  std::string_view message;
  // Bytes of the text read when the fault was found, the offending one included.
  std::size_t read = 0;
};

struct SkipResult {
  // Just past the value; meaningful without a fault.
  std::size_t end = 0;
  std::optional<SkipFault> fault;
};

// From `pos`, which stands just after an object key: white space, the colon, and the value.
SkipResult skip_member_value(std::string_view text, std::size_t pos);

}  // namespace corvane_network::signaling::detail
