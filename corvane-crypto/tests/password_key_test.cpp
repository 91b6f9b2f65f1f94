/*
 * Tests password-based key derivation with Argon2. A host stores a PHC string from hash_password
 * and turns its hash bytes into a PasswordKey with password_key_from_hash. A viewer gets the same
 * string without the hash and rebuilds the key with derive_password_key. The tests cover
 * argon2_hash on fixed vectors, PhcString parsing, which inputs change the key, and the exact
 * error text for each refused parameter string, which also fixes the order in which the checks
 * run.
 */
#include "corvane_crypto/password_key.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "byte_patterns.hpp"
#include "corvane_crypto/phc_string.hpp"
#include "test_bytes.hpp"

namespace corvane_crypto {
namespace {

using corvane_crypto_test::from_hex;
using corvane_crypto_test::repeated;
using corvane_crypto_test::to_hex;

std::string key_hex(const PasswordKey& key) { return to_hex(key); }

// Expected keys are raw Argon2 output passed through the same mapping the host applies, so a
// mismatch points at derivation and not the mapping.
std::string expected_key_hex(std::string_view argon2_output_hex) {
  return key_hex(password_key_from_hash(from_hex(argon2_output_hex)));
}

// RFC 9106, sections 5.1 to 5.3: every input of Argon2 in use, secret and associated
// data included. Derivation has no secret input, so these run the call it makes.
TEST(Argon2Hash, Rfc9106Vectors) {
  struct Case {
    Argon2Algorithm algorithm;
    const char* tag;
  };
  const Case cases[] = {
      {Argon2Algorithm::Argon2d, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
      {Argon2Algorithm::Argon2i, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
      {Argon2Algorithm::Argon2id, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
  };
  // Only the algorithm changes between cases, with 32 KiB of memory, three passes and four lanes.
  const auto password = repeated(0x01, 32);
  const auto salt = repeated(0x02, 16);
  const auto secret = repeated(0x03, 8);
  const auto associated_data = repeated(0x04, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const Argon2Params params{.algorithm = c.algorithm, .version = kArgon2Version13, .memory_cost = 32,
                              .time_cost = 3, .parallelism = 4, .output_length = 32};
    auto output = argon2_hash(params, {password, salt, secret, associated_data});
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(to_hex(output->span()), c.tag);
  }
}

// The reference implementation's own vectors, run from PHC parameters as a viewer would.
TEST(DerivePasswordKey, ReferenceVectorsForBothVersions) {
  struct Case {
    const char* params;
    const char* output;
  };
  // Versions 16 and 19 give different outputs from the same inputs, so the version field really
  // takes effect.
  const Case cases[] = {
      {"$argon2i$v=16$m=65536,t=2,p=1$c29tZXNhbHQ",
       "f6c4db4a54e2a370627aff3db6176b94a2a209a62c8e36152711802f7b30c694"},
      {"$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ",
       "c1628832147d9720c5bd1cfd61367078729f6dfb6f8fea9ff98158e0d7816ed0"},
      // Without a version field the current version applies.
      {"$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ",
       "c1628832147d9720c5bd1cfd61367078729f6dfb6f8fea9ff98158e0d7816ed0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto key = derive_password_key("password", c.params);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(key_hex(*key), expected_key_hex(c.output));
  }
}

TEST(PhcString, ReadsEveryFieldOfAStoredHash) {
  // The hash field is decoded into bytes, 32 here, while the salt is kept as text.
  auto phc = PhcString::parse(
      "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA");
  ASSERT_TRUE(phc.ok()) << phc.error();
  EXPECT_EQ(phc->algorithm(), "argon2i");
  EXPECT_EQ(phc->version(), 19u);
  ASSERT_EQ(phc->params().size(), 3u);
  EXPECT_EQ(phc->params()[0].name, "m");
  EXPECT_EQ(phc->params()[0].value, "65536");
  EXPECT_EQ(phc->params()[2].name, "p");
  EXPECT_EQ(phc->salt(), "c29tZXNhbHQ");
  ASSERT_TRUE(phc->hash().has_value());
  EXPECT_EQ(to_hex(phc->hash()->span()), "c1628832147d9720c5bd1cfd61367078729f6dfb6f8fea9ff98158e0d7816ed0");

  auto bare = PhcString::parse("$argon2id");
  ASSERT_TRUE(bare.ok()) << bare.error();
  // Version, salt and hash are each optional, and all three are empty.
  EXPECT_FALSE(bare->version() || bare->salt() || bare->hash());
  EXPECT_TRUE(bare->params().empty());
}

// What the host stores, what it sends and what it keeps: the viewer must arrive at the
// key the host computed from its stored hash.
TEST(DerivePasswordKey, ViewerMatchesTheHostsStoredHash) {
  // The empty password and a non-ASCII UTF-8 one must round-trip as well.
  for (const std::string password : {"correct horse battery staple", "", "pässwörd ✓"}) {
    SCOPED_TRACE(password);
    auto stored = hash_password(password);
    ASSERT_TRUE(stored.ok()) << stored.error();
    // Without padding, 22 Base64 characters carry a 16-byte salt and 43 carry the 32-byte hash;
    // the costs are fixed at m=19456, t=2, p=1.
    EXPECT_TRUE(std::regex_match(
        *stored, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
        << *stored;

    auto phc = PhcString::parse(*stored);
    ASSERT_TRUE(phc.ok()) << phc.error();
    ASSERT_TRUE(phc->hash().has_value());
    ASSERT_EQ(phc->hash()->size(), 32u);
    const PasswordKey host_key = password_key_from_hash(*phc->hash());
    // Cutting at the last '$' drops the hash field, leaving only the algorithm, version, costs and
    // salt.
    const std::string params = stored->substr(0, stored->rfind('$'));

    auto viewer_key = derive_password_key(password, params);
    ASSERT_TRUE(viewer_key.ok()) << viewer_key.error();
    EXPECT_EQ(*viewer_key, host_key);
    // The hash field, when sent along, only fixes the output length.
    EXPECT_EQ(derive_password_key(password, *stored).value(), host_key);
    // One extra character in the password gives a different key.
    EXPECT_FALSE(derive_password_key(password + "x", params).value() == host_key);
  }
  // Fresh salts: the same password never gives the same stored hash.
  EXPECT_NE(hash_password("same").value(), hash_password("same").value());
}

TEST(DerivePasswordKey, InputsThatChangeTheKey) {
  // The reference key; each case below changes one input and says whether the key must stay the
  // same.
  const std::string base = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzYWx0";
  const PasswordKey reference = derive_password_key("pw", base).value();
  struct Case {
    const char* name;
    std::string password;
    std::string params;
    bool same;
  };
  // Leaving out m, t and p matches 19456, 2 and 1, so those are the defaults; keyid leaves the key
  // unchanged, while data changes it.
  const Case cases[] = {
      {"key id takes part in nothing", "pw", "$argon2id$v=19$m=19456,t=2,p=1,keyid=AAAAAAAAAAA$c29tZXNhbHRzYWx0",
       true},
      {"absent version means 19", "pw", "$argon2id$m=19456,t=2,p=1$c29tZXNhbHRzYWx0", true},
      {"defaults fill absent costs", "pw", "$argon2id$v=19$c29tZXNhbHRzYWx0", true},
      {"version 16", "pw", "$argon2id$v=16$m=19456,t=2,p=1$c29tZXNhbHRzYWx0", false},
      {"argon2i", "pw", "$argon2i$v=19$m=19456,t=2,p=1$c29tZXNhbHRzYWx0", false},
      {"argon2d", "pw", "$argon2d$v=19$m=19456,t=2,p=1$c29tZXNhbHRzYWx0", false},
      {"associated data", "pw", "$argon2id$v=19$m=19456,t=2,p=1,data=BAQEBAQEBAQEBAQE$c29tZXNhbHRzYWx0", false},
      {"salt", "pw", "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzYWx1", false},
      {"memory", "pw", "$argon2id$v=19$m=19460,t=2,p=1$c29tZXNhbHRzYWx0", false},
      {"empty password", "", base, false},
      // A 64-byte hash field makes a 64-byte output, unlike the host's stored 32 bytes.
      {"output length", "pw", base + "$" + std::string(86, 'A'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = derive_password_key(c.password, c.params);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(*key == reference, c.same);
  }
}

TEST(DerivePasswordKey, AssociatedDataEntersArgon2) {
  // t=3 and p=4 are inside the limits, so derive_password_key accepts them; the keys match only if
  // the PHC string below describes the same password, salt and data as this call.
  const Argon2Params params{.algorithm = Argon2Algorithm::Argon2id, .version = kArgon2Version13,
                            .memory_cost = 19456, .time_cost = 3, .parallelism = 4, .output_length = 32};
  const auto password = repeated(0x01, 32);
  auto output = argon2_hash(params, {.password = password, .salt = repeated(0x02, 16),
                                     .associated_data = repeated(0x04, 12)});
  ASSERT_TRUE(output.ok());
  auto key = derive_password_key(std::string(password.begin(), password.end()),
                                 "$argon2id$v=19$m=19456,t=3,p=4,data=BAQEBAQEBAQEBAQE$AgICAgICAgICAgICAgICAg");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, password_key_from_hash(*output));
}

TEST(DerivePasswordKey, CostsAtTheLimitsAreAccepted) {
  // Only the checks run here: the cost is refused or let through before any hashing, so
  // an invalid salt stops each case right after the limits.
  for (const char* params : {"$argon2id$v=19$m=262144,t=2,p=1$c29tZXNh", "$argon2id$v=19$m=19456,t=10,p=1$c29tZXNh",
                             "$argon2id$v=19$m=19456,t=2,p=8$c29tZXNh", "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNh"}) {
    SCOPED_TRACE(params);
    // The salt is eight characters, six bytes, below the eight-byte minimum that argon2_hash
    // refuses in the last test here. The costs are m=262144, t=10, p=8 and the plain 19456, 2, 1.
    auto key = derive_password_key("pw", params);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().text(), "Password key derivation failed: salt invalid: value to short");
  }
}

struct FailureCase {
  std::string params;
  std::string text;
};

// Only v=16 and v=19 are accepted. Numbers with a leading zero or too large for 32 bits fail the
// format check. Nine parameters exceed what the parser holds.
TEST(DerivePasswordKey, RefusedParametersAndTheirTexts) {
  // Given for m over 262144, t over 10 or p over 8.
  const std::string unreasonable = "Remote PC asked for unreasonable password parameters";
  // Every weak case below has m under 19456 or t under 2, the costs hash_password itself uses.
  const std::string weak = "Remote PC asked for weak password parameters";
  const std::string missing = "Invalid password parameters: password hash string missing field";
  // Argon2's own bounds: at least 8 KiB per lane, one pass and one lane, so m=16 with p=4 falls
  // short of 32.
  const std::string too_short = "Invalid Argon2 parameters: invalid parameter value: value to short";
  // A keyid of 12 characters decodes to 9 bytes and data of 44 to 33 bytes, both refused by
  // length. 5 characters, as in "AAAAB", is no valid unpadded Base64 length. An 8-character salt
  // passes the parser and fails only in hashing, while "c2F" already fails the parser. A hash
  // field of 12 characters is 9 bytes and one of 87 is 65 bytes, just outside 10 to 64.
  const FailureCase cases[] = {
      {std::string(257, 'x'), "Password parameters too long"},
      // 256 bytes pass the length check and reach the parser.
      {std::string(256, 'x'), missing},
      {"", missing},
      {"argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ", missing},
      {"$", missing},
      {"$$v=19", missing},
      {"$Argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ", "Invalid password parameters: unsupported algorithm"},
      {"$" + std::string(33, 'a') + "$c29tZXNhbHQ", "Invalid password parameters: unsupported algorithm"},
      {"$scrypt$ln=15,r=8,p=1$c29tZXNhbHQ", "Unsupported password algorithm: unsupported algorithm"},
      {"$argon2$v=19$m=8,t=1,p=1$c29tZXNhbHQ", "Unsupported password algorithm: unsupported algorithm"},
      {"$argon2id$v=18$m=19456,t=2,p=1$c29tZXNhbHQ", "Unsupported Argon2 version: invalid version"},
      {"$argon2id$v=0$m=19456,t=2,p=1$c29tZXNhbHQ", "Unsupported Argon2 version: invalid version"},
      {"$argon2id$v=019$m=19456$c29tZXNhbHQ",
       "Invalid password parameters: invalid parameter value: value format is invalid"},
      {"$argon2id$v=$m=19456$c29tZXNhbHQ", "Invalid password parameters: invalid parameter value: value malformed"},
      {"$argon2id$v=1x$m=19456$c29tZXNhbHQ",
       "Invalid password parameters: invalid parameter value: contains invalid character: 'x'"},
      {"$argon2id$v=19$m=7,t=1,p=1$c29tZXNhbHQ", too_short},
      {"$argon2id$v=19$m=16,t=1,p=4$c29tZXNhbHQ", too_short},
      {"$argon2id$v=19$m=19456,t=0,p=1$c29tZXNhbHQ", too_short},
      {"$argon2id$v=19$m=19456,t=2,p=0$c29tZXNhbHQ", too_short},
      {"$argon2id$v=19$m=134217728,t=2,p=16777216$c29tZXNhbHQ",
       "Invalid Argon2 parameters: invalid parameter value: value to long"},
      {"$argon2id$v=19$m=019456,t=2,p=1$c29tZXNhbHQ",
       "Invalid Argon2 parameters: invalid parameter value: value format is invalid"},
      {"$argon2id$v=19$m=4294967296$c29tZXNhbHQ",
       "Invalid Argon2 parameters: invalid parameter value: value format is invalid"},
      {"$argon2id$v=19$m=19a56,t=2,p=1$c29tZXNhbHQ",
       "Invalid Argon2 parameters: invalid parameter value: contains invalid character: 'a'"},
      {"$argon2id$v=19$m=,t=2$c29tZXNhbHQ", "Invalid Argon2 parameters: invalid parameter value: value malformed"},
      {"$argon2id$v=19$m=1!$c29tZXNhbHQ",
       "Invalid password parameters: invalid parameter value: contains invalid character: '!'"},
      {"$argon2id$v=19$m=1\xc3\xa9$c29tZXNhbHQ",
       "Invalid password parameters: invalid parameter value: contains invalid character: '\xc3\xa9'"},
      {"$argon2id$v=19$m=8,t$c29tZXNhbHQ", "Invalid password parameters: invalid parameter value: value malformed"},
      {"$argon2id$v=19$m=8,m=16$c29tZXNhbHQ", "Invalid password parameters: duplicate parameter"},
      {"$argon2id$v=19$M=8$c29tZXNhbHQ", "Invalid password parameters: invalid parameter name"},
      {"$argon2id$v=19$m=8,=1$c29tZXNhbHQ", "Invalid password parameters: invalid parameter name"},
      {"$argon2id$v=19$a=1,b=1,c=1,d=1,e=1,f=1,g=1,h=1,i=1$c29tZXNhbHQ",
       "Invalid password parameters: maximum number of parameters reached"},
      {"$argon2id$v=19$m=8,x=1$c29tZXNhbHQ", "Invalid Argon2 parameters: invalid parameter name"},
      {"$argon2id$v=19$m=8,keyid=AAAAAAAAAAAA$c29tZXNhbHQ", "Invalid Argon2 parameters: invalid Base64 length"},
      {"$argon2id$v=19$m=8,data=" + std::string(44, 'B') + "$c29tZXNhbHQ",
       "Invalid Argon2 parameters: invalid Base64 length"},
      {"$argon2id$v=19$m=8,data=A.AA$c29tZXNhbHQ", "Invalid Argon2 parameters: invalid Base64 encoding"},
      {"$argon2id$v=19$m=8,keyid=AAAAB$c29tZXNhbHQ", "Invalid Argon2 parameters: invalid Base64 encoding"},
      {"$argon2id$v=19$m=262145,t=2,p=1$c29tZXNhbHQ", unreasonable},
      {"$argon2id$v=19$m=19456,t=11,p=1$c29tZXNhbHQ", unreasonable},
      {"$argon2id$v=19$m=19456,t=2,p=9$c29tZXNhbHQ", unreasonable},
      // Less than this program's own costs: a key confirmation made with them could be
      // tested against guesses cheaply.
      {"$argon2id$v=19$m=19455,t=2,p=1$c29tZXNhbHQ", weak},
      {"$argon2id$v=19$m=19456,t=1,p=1$c29tZXNhbHQ", weak},
      {"$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ", weak},
      {"$argon2i$v=16$m=4096,t=10,p=1$c29tZXNhbHQ", weak},
      {"$argon2d$v=19$m=262144,t=1,p=8$c29tZXNhbHQ", weak},
      {"$argon2id$v=19$m=64,t=1,p=8$c29tZXNhbHQ", weak},
      // The upper limit is told first.
      {"$argon2id$v=19$m=300000,t=1,p=1$c29tZXNhbHQ", unreasonable},
      // The limits come before the salt check.
      {"$argon2id$v=19$m=300000,t=2,p=1", unreasonable},
      {"$argon2id$v=19$m=8,t=1,p=1", weak},
      {"$argon2id$v=19$m=19456,t=2,p=1", "Password parameters have no salt"},
      {"$argon2id$v=19$m=8,t=1,p=1$c2F", "Invalid password parameters: salt invalid: value to short"},
      {"$argon2id$v=19$m=8,t=1,p=1$" + std::string(65, 'A'),
       "Invalid password parameters: salt invalid: value to long"},
      {"$argon2id$v=19$m=8,t=1,p=1$c29tZXNh=HQ",
       "Invalid password parameters: salt invalid: contains invalid character: '='"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c29tZXNh", "Password key derivation failed: salt invalid: value to short"},
      {"$argon2id$v=19$m=19456,t=2,p=1$c29tZX.hbHQ", "Password key derivation failed: invalid Base64 encoding"},
      {"$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$AAAAAAAAAAAA",
       "Invalid password parameters: output size too short, expected at least 10 bytes"},
      {"$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$" + std::string(87, 'A'),
       "Invalid password parameters: output size too long, expected at most 64 bytes"},
      {"$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$AAAAAAAA*AAAAAAA",
       "Invalid password parameters: invalid Base64 encoding"},
      {"$argon2id$v=19$m=8,t=1,p=1$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAA$x",
       "Invalid password parameters: password hash string contains trailing characters"},
  };
  // Every refusal is a Crypto error, whichever check produced its text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto key = derive_password_key("password", c.params);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().kind(), corvane_core::CoreError::Kind::Crypto);
    EXPECT_EQ(key.error().text(), c.text);
  }
}

TEST(Argon2Hash, RefusesInputsOutsideArgon2sRanges) {
  const auto password = corvane_crypto_test::bytes_of("pw");
  const auto salt = repeated(0x02, 16);
  struct Case {
    Argon2Params params;
    std::size_t salt_size;
    const char* text;
  };
  // Each case moves one input just past the ranges this code accepts. The version is 0x12, neither
  // 0x10 nor 0x13. The salt has 7 or 65 bytes, against 8 to 64. The output has 9 or 65 bytes,
  // against 10 to 64. Memory is 7 KiB. Every other field keeps its default, so the error names the
  // changed input.
  const Case cases[] = {
      {{.version = 0x12}, 16, "invalid version"},
      {{}, 7, "salt invalid: value to short"},
      {{}, 65, "salt invalid: value to long"},
      {{.output_length = 9}, 16, "output size too short, expected at least 10 bytes"},
      {{.output_length = 65}, 16, "output size too long, expected at most 64 bytes"},
      {{.memory_cost = 7}, 16, "invalid parameter value: value to short"},
  };
  const auto long_salt = repeated(0x02, 65);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One 65-byte buffer serves every case; first() cuts the salt to the case's length, which must
    // not exceed 65.
    auto output = argon2_hash(c.params, {password, ByteSpan(long_salt).first(c.salt_size)});
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().text(), c.text);
  }
}

}  // namespace
}  // namespace corvane_crypto
