// The one rule for JSON numbers from outside: a number the JSON parser reads as no finite
// double (too large for one, or a zero whose exponent passes a double's range, which the
// parser makes NaN) is refused wherever untrusted JSON is read, so that nothing holds a
// value that no JSON text can write back.
#pragma once

#include <string_view>

namespace corvane_common {

// The failure's message, in every reader that refuses such a number.
inline constexpr std::string_view kNumberOutOfRange = "number out of range";

// `number` is the text of one JSON number, as the grammar allows it: true when the parser
// reads it, and reads it as an integer or a finite double.
bool json_number_holds(std::string_view number);

}  // namespace corvane_common
