/*
 * Checks the typed identifiers built over Uuid. Compile-time asserts show the kinds never convert
 * into one another and which kinds can be parsed. Runtime tests cover the prefixed display form,
 * parsing with or without the kind's own prefix, the error each bad text yields, use as hash-map
 * keys, and the JSON form. The error values expected are those produced by Uuid::parse's
 * diagnosis, so a change in that diagnosis shows up here too.
 */
#include "corvane_common/ids.hpp"

#include <string>
#include <type_traits>
#include <unordered_map>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

namespace corvane_common::ids {
namespace {

using corvane_core::UuidParseError;

const std::string kText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Parsed once at static initialisation. value() throws if the text is ever made invalid.
const Uuid kUuid = Uuid::parse(kText).value();

// True only for identifier types that declare a static from_str taking text.
template <class IdT>
concept Parsable = requires(std::string_view text) { IdT::from_str(text); };

static_assert(!std::is_convertible_v<UserId, DeviceId>);
static_assert(!std::is_constructible_v<DeviceId, SessionId>);
static_assert(!std::is_constructible_v<SessionId, InvitationId>);
// A Uuid becomes an identifier only through an explicit constructor call.
static_assert(!std::is_convertible_v<Uuid, DeviceId>, "making an id from a UUID is explicit");
static_assert(Parsable<UserId> && Parsable<DeviceId> && Parsable<SessionId>);
// Invitation identifiers can be printed but not read back from text.
static_assert(!Parsable<InvitationId>);

TEST(Ids, DisplayFormIsPrefixAndUuid) {
  EXPECT_EQ(UserId(kUuid).to_string(), "USR-" + kText);
  EXPECT_EQ(DeviceId(kUuid).to_string(), "DEV-" + kText);
  EXPECT_EQ(SessionId(kUuid).to_string(), "SES-" + kText);
  EXPECT_EQ(InvitationId(kUuid).to_string(), "INV-" + kText);
  EXPECT_EQ(fmt::format("Session created: {}", SessionId(kUuid)), "Session created: SES-" + kText);

  const std::string nil = DeviceId(Uuid::nil()).to_string();
  EXPECT_EQ(nil, "DEV-00000000-0000-0000-0000-000000000000");
  // Four prefix bytes plus the 36-byte hyphenated UUID.
  EXPECT_EQ(nil.size(), 40u);
  // A default-constructed identifier holds the nil UUID.
  EXPECT_EQ(DeviceId(), DeviceId(Uuid::nil()));
}

struct ParseCase {
  std::string text;
  bool ok;
};

TEST(Ids, DeviceIdReadsWithOrWithoutItsPrefix) {
  const std::string upper = "67E55044-10B1-426F-9247-BB680E5FE0C8";
  const std::string simple = "67e5504410b1426f9247bb680e5fe0c8";
  // Every form Uuid::parse takes is accepted with or without an exact "DEV-" in front. The prefix
  // and the URN prefix are case-sensitive, surrounding whitespace is refused, and "DEV" alone is
  // too short to be a prefix.
  const ParseCase cases[] = {
      {"DEV-" + kText, true},
      {kText, true},
      {"DEV-" + upper, true},
      {upper, true},
      {simple, true},
      {"DEV-" + simple, true},
      {"{" + kText + "}", true},
      {"DEV-{" + kText + "}", true},
      {"urn:uuid:" + kText, true},
      {"DEV-urn:uuid:" + kText, true},
      {"DEV-URN:UUID:" + kText, false},
      {"dev-" + kText, false},   // a lowercase prefix is no prefix: 40 bytes remain
      {"USR-" + kText, false},   // another kind's prefix stays
      {"SES-" + kText, false},
      {"DEV-DEV-" + kText, false},
      {"DEV", false},
      {"DEV-", false},
      {"", false},
      {" DEV-" + kText, false},
      {"DEV- " + kText, false},
      {"DEV-" + kText + " ", false},
      {"DEV-" + kText + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = DeviceId::from_str(c.text);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed.value(), DeviceId(kUuid));
    }
  }
}

TEST(Ids, EachParserRemovesOnlyItsOwnPrefixOnce) {
  EXPECT_EQ(UserId::from_str("USR-" + kText).value(), UserId(kUuid));
  EXPECT_EQ(SessionId::from_str("SES-" + kText).value(), SessionId(kUuid));
  EXPECT_FALSE(DeviceId::from_str("USR-" + kText).ok());
  EXPECT_FALSE(UserId::from_str("DEV-" + kText).ok());
  EXPECT_FALSE(SessionId::from_str("INV-" + kText).ok());

  // The second prefix is read as part of the UUID: 40 bytes remain and 'S' is no digit.
  const auto twice = SessionId::from_str("SES-SES-" + kText);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), UuidParseError::invalid_character('S', 0));
}

TEST(Ids, ShortTextsAreNeverPrefixed) {
  // Three bytes or fewer: read as a UUID, which fails on its length or a bad letter.
  EXPECT_EQ(SessionId::from_str("SES").error(), UuidParseError::invalid_character('S', 0));
  EXPECT_EQ(SessionId::from_str("abc").error(), UuidParseError::wrong_length(3));
  // The prefix is removed, leaving an empty text, which is reported as length 0.
  EXPECT_EQ(SessionId::from_str("SES-").error(), UuidParseError::wrong_length(0));
}

TEST(Ids, UppercaseInputDisplaysLowercase) {
  const auto id = UserId::from_str("USR-67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value().to_string(), "USR-" + kText);
  // Letter case affects only the input text, not the stored bytes.
  EXPECT_EQ(id.value().uuid(), kUuid);
}

TEST(Ids, NilIsAValidIdentifierOfEveryKind) {
  const std::string zeros = "00000000-0000-0000-0000-000000000000";
  EXPECT_TRUE(UserId::from_str("USR-" + zeros).value().uuid().is_nil());
  EXPECT_TRUE(DeviceId::from_str(zeros).value().uuid().is_nil());
  EXPECT_TRUE(SessionId::from_str("SES-" + zeros).value().uuid().is_nil());
  EXPECT_EQ(InvitationId(Uuid::nil()).to_string(), "INV-" + zeros);
}

TEST(Ids, ShortFormIsTheFirstEightDigits) {
  EXPECT_EQ(short_form(Uuid::parse("1a2b3c4d-5e6f-4a0b-8c1d-2e3f4a5b6c7d").value()), "1a2b3c4d");
  EXPECT_EQ(short_form(Uuid::nil()), "00000000");
  EXPECT_EQ(short_form(Uuid::parse("ABCDEF01-0000-0000-0000-000000000000").value()), "abcdef01");
}

TEST(Ids, IdentifiersServeAsMapKeys) {
  // Identifiers a peer makes up may differ in one byte only.
  std::unordered_map<SessionId, int> by_id;
  for (int i = 0; i < 100; ++i) {
    Uuid::Bytes bytes = kUuid.bytes();
    // i % 16 picks the byte and 1 + i / 16 the mask (1 to 7 for i below 100). Each (byte, mask)
    // pair is different, so all 100 keys differ from kUuid and from each other.
    bytes[static_cast<std::size_t>(i % 16)] ^= static_cast<std::uint8_t>(1 + i / 16);
    by_id.emplace(SessionId(Uuid(bytes)), i);
  }
  // No key replaced another, so hashing and equality keep near-identical identifiers apart.
  EXPECT_EQ(by_id.size(), 100u);

  const SessionId id(kUuid);
  by_id[id] = -1;
  // Display text read back through from_str finds the same key.
  EXPECT_EQ(by_id.at(SessionId::from_str(id.to_string()).value()), -1);
}

TEST(Ids, JsonFormIsTheBareUuid) {
  // The JSON value carries no kind prefix.
  EXPECT_EQ(boost::json::value_from(DeviceId(kUuid)), boost::json::value(kText));
  EXPECT_EQ(boost::json::value_from(InvitationId(kUuid)), boost::json::value(kText));

  // JSON reading accepts the other UUID forms, such as braces.
  const auto read = SessionId::from_json(boost::json::value("{" + kText + "}"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, SessionId(kUuid));

  // JSON takes no prefix, not even the kind's own.
  const auto prefixed = DeviceId::from_json(boost::json::value("DEV-" + kText));
  ASSERT_FALSE(prefixed.ok());
  // rfind(..., 0) == 0 means the message starts with the text Uuid::from_json_string puts first.
  EXPECT_EQ(prefixed.error().json_error()->message.rfind("UUID parsing failed: ", 0), 0u);
}

}  // namespace
}  // namespace corvane_common::ids
