/*
 * Tests the text forms of 32-byte keys: the lowercase hex encoding and its parser, which accepts
 * the 64 digits in either case with white space (ASCII or Unicode) at either end and nothing else.
 * It also checks the Base64 public-key text with its hex fingerprint, and Base64 lengths.
 */
#include "corvane_crypto/key_text.hpp"

#include <gtest/gtest.h>

#include "byte_patterns.hpp"
#include "test_bytes.hpp"

namespace corvane_crypto {
namespace {

using corvane_crypto_test::counting;
using corvane_crypto_test::from_hex;
using corvane_crypto_test::to_hex;

// Views the first 32 bytes of a vector as a fixed-extent span; the caller must pass at least 32
// bytes, as every call here does.
std::span<const std::uint8_t, 32> span32(const std::vector<std::uint8_t>& bytes) {
  return std::span<const std::uint8_t, 32>(bytes.data(), 32);
}

TEST(HexEncodeKey, SixtyFourLowercaseDigitsFirstByteFirst) {
  const auto key = counting(0x00, 32);
  EXPECT_EQ(hex_encode_key(span32(key)), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto high = counting(0xe0, 32);
  // Bytes 0xe0 to 0xff put a letter in every pair of digits, so this checks lowercase a to f as
  // well as byte order.
  EXPECT_EQ(hex_encode_key(span32(high)), "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(ParseSessionKey, ReadsBackEncodedKeysInAnyCaseWithinWhiteSpace) {
  for (int round = 0; round < 4; ++round) {
    const SessionKey key = random_key().value();
    const std::string text = hex_encode_key(key);
    std::string upper = text;
    // The cast to unsigned char keeps toupper defined for every char value; only the letters a to
    // f change.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The UTF-8 white space is given as raw bytes, so parsing must treat these multi-byte
    // sequences as white space when trimming.
    const std::string forms[] = {
        text,
        upper,
        "  " + text + " ",
        "\t\r\n" + text + "\n",
        "\xc2\xa0" + text + "\xc2\xa0",             // no-break space
        "\xe3\x80\x80" + upper + "\xe2\x80\xa8",    // ideographic space, line separator
        "\xc2\x85\xe1\x9a\x80" + text + "\x0b\x0c",  // next line, ogham space mark, VT, FF
    };
    for (const auto& form : forms) {
      SCOPED_TRACE(form);
      const auto parsed = parse_session_key(form);
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, key);
    }
  }
}

TEST(ParseSessionKey, AnythingElseGivesNothing) {
  const std::string good(64, 'a');
  // The inner space keeps 64 characters, so only the character check can refuse it. 62 letters
  // plus a two-byte character are 64 bytes, so a byte count alone would pass it. 64 spaces trim to
  // nothing.
  const std::string cases[] = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      good.substr(0, 32) + " " + good.substr(33),    // inner space, 64 characters
      good.substr(0, 62) + "\xc3\xa9",                 // 64 bytes, one character not ASCII
      "+1" + good.substr(2),                           // a sign before a digit
      "g" + good.substr(1),                            // a letter beyond f
      "0x" + good.substr(2),
      good.substr(0, 62) + "\xe2\x80\x8b",             // zero-width space is not white space
      "\xe2\x80\x8b" + good,
      std::string(64, ' '),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_session_key(text).has_value());
  }
}

TEST(KeyFingerprint, Base64TextAndTruncatedDigest) {
  const auto key = from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const KeyFingerprint fingerprint = key_fingerprint(span32(key));
  // Both computed with the openssl command-line tool.
  EXPECT_EQ(fingerprint.public_key_text, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(fingerprint.fingerprint, "300c9c9603b92a4b");
  EXPECT_EQ(to_hex(decode_public_key(fingerprint.public_key_text).value()), to_hex(key));
  auto altered = key;
  altered[31] ^= 0x01;
  const KeyFingerprint other = key_fingerprint(span32(altered));
  // 32 bytes make 11 Base64 groups, the last padded, so 44 characters; the fingerprint's 16 hex
  // digits are 8 bytes.
  EXPECT_EQ(other.public_key_text.size(), 44u);
  EXPECT_EQ(other.fingerprint.size(), 16u);
  EXPECT_NE(other.fingerprint, fingerprint.fingerprint);
}

TEST(Base64Encode, SignatureAndPublicKeyLengths) {
  const std::vector<std::uint8_t> signature(64, 0xff);
  // 64 bytes are 21 full groups, giving 84 slashes, and one 0xff byte left over, which encodes as
  // a slash, 'w' and two pad signs.
  EXPECT_EQ(base64_encode(signature), std::string(85, '/') + "w==");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(32, 0)).size(), 44u);
  EXPECT_EQ(base64_encode({}), "");
}

}  // namespace
}  // namespace corvane_crypto
