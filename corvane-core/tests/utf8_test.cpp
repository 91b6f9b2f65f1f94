// UTF-8 well-formedness at the edges of each sequence length.
#include "corvane_core/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane_core {
namespace {

TEST(Utf8, WellFormedAndIllFormedSequences) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC2\x80 \xDF\xBF", true},                      // two-byte range
      {"\xE0\xA0\x80 \xED\x9F\xBF \xEF\xBF\xBF", true},  // three-byte range around surrogates
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", true},      // four-byte range to U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xC0\xAF", false},          // overlong
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},              // lone continuation
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\xC3\x28", false},          // bad continuation
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace corvane_core
