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

namespace corvane_core {
namespace {

TEST(Utf8Repair, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one subpart, then the next character.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // A surrogate's lead byte cannot start a subpart longer than itself.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x9A", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.expected) << ::testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.input)));
  }
  EXPECT_EQ(utf8_sequence_length("\xE2\x82\xAC!"), 3u);
  EXPECT_EQ(utf8_sequence_length("\xE2\x82"), 0u);
}

}  // namespace
}  // namespace corvane_core
