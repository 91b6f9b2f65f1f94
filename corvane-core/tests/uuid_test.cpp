/*
 * Tests Uuid's display as lowercase hyphenated text, parsing of the hyphenated, simple, braced and
 * URN forms in either letter case, and the structured errors that name why a text was refused. A
 * randomized test compares parse results against a regular expression of the accepted forms.
 * Further tests cover version and variant bits set from random bytes, byte ordering, hashing, and
 * conversion to and from JSON strings.
 */
#include "corvane_core/uuid.hpp"

#include <random>
#include <regex>
#include <string>
#include <unordered_set>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

namespace corvane_core {
namespace {

constexpr Uuid::Bytes kSampleBytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                      0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
constexpr const char* kSample = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Output is always lowercase with hyphens at 8-4-4-4-12; the fmt formatter prints the same text as
// to_string.
TEST(Uuid, DisplaysLowercaseHyphenatedText) {
  EXPECT_EQ(Uuid(kSampleBytes).to_string(), kSample);
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_FALSE(Uuid(kSampleBytes).is_nil());
  EXPECT_EQ(fmt::format("<{}>", Uuid(kSampleBytes)), std::string("<") + kSample + ">");
  const Uuid::Bytes all_ff = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                              0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(Uuid(all_ff).to_string(), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

// Each of the four forms is accepted in upper, lower or mixed case, and every form yields the same
// value and the canonical lowercase text.
TEST(Uuid, ParsesTheFourForms) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410b1426F9247bb680e5fe0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    const auto parsed = Uuid::parse(text);
    // ASSERT ends the test before value() is read from a failed result.
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    EXPECT_EQ(parsed.value(), Uuid(kSampleBytes));
    EXPECT_EQ(parsed.value().to_string(), kSample);
  }
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000").value().is_nil());
}

struct BadCase {
  std::string text;
  UuidParseError expected;
};

// Invalid characters are reported first, at the first offending byte. A text without hyphens or a
// frame is then judged by its digit count, and any other text by its hyphen-separated groups. A
// group error carries the group index, the length found and the group's start offset, counted from
// the start of the whole text.
TEST(Uuid, RefusesBadTextsAndSaysWhy) {
  using E = UuidParseError;
  const std::string good = kSample;
  const std::string simple = "67e5504410b1426f9247bb680e5fe0c8";
  const BadCase cases[] = {
      {"", E::wrong_length(0)},
      {"abc", E::wrong_length(3)},
      {simple.substr(1), E::wrong_length(31)},
      {simple + "0", E::wrong_length(33)},
      {simple + "0123", E::wrong_length(36)},
      // Nothing is trimmed.
      {" " + good, E::invalid_character(' ', 0)},
      {good + " ", E::invalid_character(' ', 36)},
      {good + "\n", E::invalid_character('\n', 36)},
      {"\t" + simple, E::invalid_character('\t', 0)},
      // A non-hexadecimal letter, and a non-ASCII byte.
      {"67e55044-10b1-426g-9247-bb680e5fe0c8", E::invalid_character('g', 17)},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", E::invalid_character('\xc3', 34)},
      // The URN prefix counts only in lowercase; an unclosed brace is just a bad character.
      {"URN:UUID:" + good, E::invalid_character('U', 0)},
      {"{" + good, E::invalid_character('{', 0)},
      {good + "}", E::invalid_character('}', 36)},
      {"{urn:uuid:" + good + "}", E::invalid_character('u', 1)},
      // An identifier prefix is no part of a UUID.
      {"DEV-" + good, E::invalid_character('V', 2)},
      // Framed forms need the hyphens.
      {"{" + simple + "}", E::wrong_group_count(1)},
      {"urn:uuid:" + simple, E::wrong_group_count(1)},
      {"67e55044-10b1426f-9247-bb680e5fe0c8", E::wrong_group_count(4)},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", E::wrong_group_count(6)},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", E::wrong_group_length(0, 7, 0)},
      {"67e55044-10b14-26f-9247-bb680e5fe0c8", E::wrong_group_length(1, 5, 9)},
      {"67e55044-10b1-426f9-247-bb680e5fe0c8", E::wrong_group_length(2, 5, 14)},
      {"67e55044-10b1-426f-924-7bb680e5fe0c8", E::wrong_group_length(3, 3, 19)},
      {good + "0", E::wrong_group_length(4, 13, 24)},
      {good.substr(0, 35), E::wrong_group_length(4, 11, 24)},
      {"{67e55044-10b14-26f-9247-bb680e5fe0c8}", E::wrong_group_length(1, 5, 10)},
      {"urn:uuid:" + good + "0", E::wrong_group_length(4, 13, 33)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.expected) << parsed.error().to_string();
  }
}

// Edits of well-formed texts, checked against an independent description of the four forms.
TEST(Uuid, AcceptsExactlyTheFourFormsUnderRandomEdits) {
  // Matches 32 bare digits, or 8-4-4-4-12 with an optional "{" or "urn:uuid:" before it and an
  // optional "}" after it. The regex alone would accept an unbalanced brace or "urn:uuid:...}", so
  // framed_right adds the rule that a closing brace appears only with an opening one.
  const std::regex well_formed(
      "[0-9a-fA-F]{32}|(\\{|urn:uuid:)?[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\}?");
  const auto framed_right = [](const std::string& t) {
    return (t.front() == '{') == (t.back() == '}');
  };
  // One seed per accepted form, so edits start from every form.
  const std::string seeds[] = {kSample, "67e5504410b1426f9247bb680e5fe0c8",
                               std::string("{") + kSample + "}",
                               std::string("urn:uuid:") + kSample};
  // The alphabet holds digits in both cases, separators, a non-hexadecimal letter, URN prefix
  // letters and whitespace, so edits can produce each error kind.
  const std::string alphabet = "0aF-{}gu: \n";
  // A fixed seed makes a failing text repeat on every run.
  std::mt19937 rng(20250131);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = seeds[rng() % 4];
    // One or two edits; the loop stops on an empty text, because rng() % text.size() would then
    // divide by zero.
    for (int edits = 1 + rng() % 2; edits > 0 && !text.empty(); --edits) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(text);
    // The emptiness check comes first because framed_right reads front() and back().
    const bool expected = !text.empty() && std::regex_match(text, well_formed) && framed_right(text);
    const auto parsed = Uuid::parse(text);
    ASSERT_EQ(parsed.ok(), expected) << (parsed.ok() ? "" : parsed.error().to_string());
    if (parsed.ok()) {
      ++accepted;
      continue;
    }
    // For a refused text, the error's details must agree with the text itself: the reported
    // character sits at the reported position, and a reported group length really differs from
    // that group's required length.
    const auto& e = parsed.error();
    if (e.kind == UuidParseError::Kind::InvalidCharacter) {
      ASSERT_LT(e.position, text.size());
      EXPECT_EQ(text[e.position], e.character);
    }
    if (e.kind == UuidParseError::Kind::WrongGroupLength) {
      static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
      ASSERT_LT(e.group, 5u);
      EXPECT_NE(e.length, kLengths[e.group]);
    }
  }
  // Some edits, such as one digit replaced by another, leave a valid text, so the acceptance path
  // is exercised too.
  EXPECT_GT(accepted, 0);
}

TEST(Uuid, ParseErrorTextsNameTheFailure) {
  using E = UuidParseError;
  EXPECT_EQ(E::wrong_length(31).to_string(),
            "invalid length: expected 32 hexadecimal digits, found 31");
  EXPECT_EQ(E::invalid_character('g', 17).to_string(),
            "invalid character: expected a hexadecimal digit or a hyphen, found 'g' at 17");
  // A non-printable byte is shown as a two-digit hex escape, here '\x0a' for the newline.
  EXPECT_EQ(E::invalid_character('\n', 36).to_string(),
            "invalid character: expected a hexadecimal digit or a hyphen, found '\\x0a' at 36");
  EXPECT_EQ(E::wrong_group_count(4).to_string(), "invalid group count: expected 5, found 4");
  EXPECT_EQ(E::wrong_group_length(4, 13, 24).to_string(),
            "invalid length of group 4 at 24: expected 12, found 13");
  EXPECT_EQ(E::wrong_group_length(0, 7, 0).to_string(),
            "invalid length of group 0 at 0: expected 8, found 7");
}

// Every bit is kept except the version and variant bits. For example, zero bytes gain the 4 in
// "4000" and the 8 in "8000", while byte 8 at 0xff becomes 0xbf. The sample already carries these
// bits, so its text is unchanged.
TEST(Uuid, RandomBytesKeepAllButTheVersionAndVariantBits) {
  struct Case {
    Uuid::Bytes random;
    const char* text;
  };
  const Case cases[] = {
      {Uuid::Bytes{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {kSampleBytes, kSample},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Uuid::from_random_bytes(c.random).to_string(), c.text);
  }
}

TEST(Uuid, OrdersByBytesAndHashesEveryByte) {
  Uuid::Bytes low{};
  Uuid::Bytes high{};
  low[15] = 0xff;
  high[0] = 0x01;
  // Comparison runs from byte 0, so 0x01 in the first byte outweighs 0xff in the last.
  EXPECT_LT(Uuid(low), Uuid(high));
  EXPECT_LT(Uuid::nil(), Uuid(low));
  EXPECT_EQ(Uuid(kSampleBytes), Uuid(kSampleBytes));
  EXPECT_NE(Uuid(low), Uuid(high));

  // Values that differ in a single byte at any position land in different buckets.
  std::unordered_set<std::size_t> hashes;
  int values = 0;
  // 16 positions times 63 values gives 1008 distinct UUIDs, and each must hash differently.
  for (std::size_t pos = 0; pos < 16; ++pos) {
    for (int v = 1; v < 64; ++v) {
      Uuid::Bytes bytes{};
      bytes[pos] = static_cast<std::uint8_t>(v);
      hashes.insert(std::hash<Uuid>{}(Uuid(bytes)));
      ++values;
    }
  }
  EXPECT_EQ(hashes.size(), static_cast<std::size_t>(values));
  // A parsed value hashes the same as the value built from the bytes.
  EXPECT_EQ(std::hash<Uuid>{}(Uuid(kSampleBytes)), std::hash<Uuid>{}(Uuid::parse(kSample).value()));
}

// Writing gives the canonical lowercase string, while reading accepts any form that parse accepts.
TEST(Uuid, JsonFormIsTheBareText) {
  EXPECT_EQ(boost::json::value_from(Uuid(kSampleBytes)), boost::json::value(kSample));

  for (const char* text : {"67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67e5504410b1426f9247bb680e5fe0c8"}) {
    const auto read = Uuid::from_json(boost::json::value(text));
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, Uuid(kSampleBytes));
  }
}

// A parse failure is wrapped as a Serialization error whose message is "UUID parsing failed: "
// followed by the parse error text. A non-string value gets a type message, and null is also a
// Serialization error.
TEST(Uuid, JsonReadFailuresAreSerializationErrors) {
  const auto bad = Uuid::from_json(boost::json::value(std::string("DEV-") + kSample));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Serialization);
  EXPECT_EQ(bad.error().json_error()->message,
            "UUID parsing failed: invalid character: expected a hexadecimal digit or a hyphen, "
            "found 'V' at 2");
  // rfind with position 0 checks that the text starts with the prefix.
  EXPECT_EQ(bad.error().to_string().rfind("Serialization error: UUID parsing failed: ", 0), 0u);

  const auto number = Uuid::from_json(boost::json::value(42));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().json_error()->message,
            "invalid type: int64, expected a formatted UUID string");
  const auto null = Uuid::from_json(boost::json::value(nullptr));
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().kind(), CoreError::Kind::Serialization);
}

}  // namespace
}  // namespace corvane_core
