// DeviceKey: RFC 8032 vectors, the PKCS#8 document byte for byte, strict reading, and
// agreement with the openssl command-line tool.
#include "corvane_crypto/device_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "test_bytes.hpp"

namespace corvane_crypto {
namespace {

using corvane_core::CoreError;
using corvane_crypto_test::Bytes;
using corvane_crypto_test::from_hex;
using corvane_crypto_test::to_hex;

// Documents spelled out in hex, independently of the library, from DER pieces.
std::string der_sequence(const std::string& content_hex) {
  // Writes the content length as two hex digits in a single length byte after the SEQUENCE tag 30,
  // which is the DER short form for contents under 128 bytes. For example, the standard 81-byte
  // content gives length 0x51 and the header "3051" that the generated-document test expects.
  const std::size_t length = content_hex.size() / 2;
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("30") + kDigits[length >> 4] + kDigits[length & 0x0F] + content_hex;
}

// Version INTEGER 1 marks the form of the document that carries the public key. The refusal cases
// below reject 0, 2 and a two-byte encoding.
constexpr const char* kVersion1 = "020101";
// An AlgorithmIdentifier SEQUENCE holding only the Ed25519 object identifier with no parameters.
// The same identifier followed by a NULL is refused below.
constexpr const char* kEd25519Algorithm = "300506032b6570";

// Wraps the seed as an OCTET STRING of 32 inside the 34-byte private key OCTET STRING. The lengths
// are fixed, so seed_hex must be exactly 64 hex digits for the document to stay well formed.
std::string private_key_field(const std::string& seed_hex) { return "04220420" + seed_hex; }
std::string public_key_field(const std::string& public_key_hex) {
  // Context tag [1] of 33 bytes: a leading 00 for zero unused bits, then the 32-byte key. The
  // "unused bits" refusal case changes only that 00.
  return "812100" + public_key_hex;
}

// Fields in order are version, algorithm, private key and public key: 3 + 7 + 36 + 35 = 81 content
// bytes, or 83 bytes with the header.
Bytes pkcs8_v2(const std::string& seed_hex, const std::string& public_key_hex) {
  return from_hex(der_sequence(kVersion1 + std::string(kEd25519Algorithm) +
                               private_key_field(seed_hex) + public_key_field(public_key_hex)));
}

// All four fields are hex; an empty message string is the zero-length message of the first vector.
struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Rfc8032Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

// Every refusal must carry the Crypto kind and this one text, whatever part of the document was
// wrong.
void expect_invalid(const corvane_core::Result<DeviceKey>& result) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Crypto);
  EXPECT_EQ(result.error().text(), "Invalid device key");
}

// A key loaded from each vector's document must expose the vector's public key and reproduce its
// signature byte for byte. This holds because Ed25519 signing takes no randomness.
TEST(DeviceKeyTest, Rfc8032VectorsLoadSignAndVerify) {
  for (const auto& vector : kVectors) {
    SCOPED_TRACE(vector.public_key);
    const auto key = DeviceKey::from_pkcs8(pkcs8_v2(vector.seed, vector.public_key));
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(to_hex(key->public_key()), vector.public_key);

    const Bytes message = from_hex(vector.message);
    const auto signature = key->sign(message);
    EXPECT_EQ(to_hex(signature), vector.signature);
    EXPECT_TRUE(verify_ed25519(key->public_key(), message, signature));

    auto forged = signature;
    // One flipped bit in the signature, one extra message byte, and a signature one byte short
    // must each fail verification against the same key.
    forged[10] ^= 0x01;
    EXPECT_FALSE(verify_ed25519(key->public_key(), message, forged));
    Bytes altered = message;
    altered.push_back(0x00);
    EXPECT_FALSE(verify_ed25519(key->public_key(), altered, signature));
    EXPECT_FALSE(verify_ed25519(key->public_key(), message,
                                std::span(signature).first(kEd25519SignatureSize - 1)));
  }
}

// A fresh key's document has 16 fixed header bytes, the seed at offsets 16 to 47, the public key
// field header at 48 to 50, and the public key in the last 32 bytes from offset 51.
TEST(DeviceKeyTest, GeneratedDocumentHasTheFixedLayoutAndLoadsBack) {
  const auto key = DeviceKey::generate();
  ASSERT_TRUE(key.ok()) << key.error();
  const Bytes document(key->document().begin(), key->document().end());
  ASSERT_EQ(document.size(), 83u);
  EXPECT_EQ(to_hex(std::span(document).first(16)), "3051020101300506032b657004220420");
  EXPECT_EQ(to_hex(std::span(document).subspan(48, 3)), "812100");
  EXPECT_EQ(to_hex(std::span(document).subspan(51)), to_hex(key->public_key()));

  // Reloading the document must give the same public key and the same signature on the same
  // message, so the document alone holds everything the key needs.
  const auto loaded = DeviceKey::from_pkcs8(document);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->public_key(), key->public_key());
  const Bytes message = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
  EXPECT_EQ(loaded->sign(message), key->sign(message));

  // A second generated key must differ, which would catch a fixed or reused seed.
  const auto other = DeviceKey::generate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->public_key(), key->public_key());
}

TEST(DeviceKeyTest, AcceptedVariantsOfTheDocument) {
  const std::string seed = kVectors[0].seed;
  const std::string public_key = kVectors[0].public_key;
  const std::string head = kVersion1 + std::string(kEd25519Algorithm) + private_key_field(seed);
  const std::string variants[] = {
      // The older form wraps the BIT STRING in a constructed [1].
      der_sequence(head + "a123032100" + public_key),
      // Attributes are skipped unread.
      der_sequence(head + "a0020500" + public_key_field(public_key)),
  };
  // Both variants must load to the first vector's key. The document is 83 bytes for the wrapped
  // form and 85 with the attributes.
  for (const auto& hex : variants) {
    SCOPED_TRACE(hex);
    const Bytes document = from_hex(hex);
    const auto key = DeviceKey::from_pkcs8(document);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(to_hex(key->public_key()), public_key);
    // document() returns the bytes exactly as given, not re-encoded into the fixed 83-byte layout.
    EXPECT_EQ(Bytes(key->document().begin(), key->document().end()), document);
  }
}

TEST(DeviceKeyTest, MalformedDocumentsAreRefused) {
  const std::string seed = kVectors[0].seed;
  const std::string public_key = kVectors[0].public_key;
  const std::string version = kVersion1;
  const std::string algorithm = kEd25519Algorithm;
  const std::string private_key = private_key_field(seed);
  const std::string good_content = version + algorithm + private_key + public_key_field(public_key);
  // Changes the last hex digit to '1' if it was '0', and to '0' otherwise. For the first vector,
  // the seed ending "60" becomes "61" and the public key ending "1a" becomes "10", so the seed no
  // longer yields the stored key.
  const auto flip_last = [](std::string hex) {
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
  };

  // Each case differs from the valid document in one place: the version, trailing or extra
  // elements, a mismatched seed and key, another or parameterized algorithm, field lengths and
  // tags, or the outer DER length encoding.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"version 0 without public key", der_sequence("020100" + algorithm + private_key)},
      {"version 0 with public key",
       der_sequence("020100" + algorithm + private_key + public_key_field(public_key))},
      {"version 2",
       der_sequence("020102" + algorithm + private_key + public_key_field(public_key))},
      {"version in two bytes",
       der_sequence("02020001" + algorithm + private_key + public_key_field(public_key))},
      {"trailing byte", der_sequence(good_content) + "00"},
      {"element after the public key", der_sequence(good_content + "0500")},
      {"public key changed",
       der_sequence(version + algorithm + private_key + public_key_field(flip_last(public_key)))},
      {"seed changed", der_sequence(version + algorithm + private_key_field(flip_last(seed)) +
                                    public_key_field(public_key))},
      {"X25519 algorithm",
       der_sequence(version + "300506032b656e" + private_key + public_key_field(public_key))},
      {"algorithm with NULL parameters",
       der_sequence(version + "300706032b65700500" + private_key + public_key_field(public_key))},
      {"seed of 31 bytes", der_sequence(version + algorithm + "0421041f" + seed.substr(2) +
                                        public_key_field(public_key))},
      {"seed of 33 bytes",
       der_sequence(version + algorithm + "04230421" + seed + "00" + public_key_field(public_key))},
      {"public key missing", der_sequence(version + algorithm + private_key)},
      {"public key with unused bits",
       der_sequence(version + algorithm + private_key + "812101" + public_key)},
      {"public key of 31 bytes",
       der_sequence(version + algorithm + private_key + "812000" + public_key.substr(2))},
      {"public key as OCTET STRING",
       der_sequence(version + algorithm + private_key + "042100" + public_key)},
      {"wrapped public key with extra content",
       der_sequence(version + algorithm + private_key + "a125032100" + public_key + "0500")},
      {"long length form for a short length", "308151" + good_content},
      {"indefinite length", "3080" + good_content + "0000"},
      {"outer length past the end", "3052" + good_content},
      {"outer length short of the end", "3050" + good_content},
      {"not a SEQUENCE", "3151" + good_content},
  };
  // The untouched document must load, so each refusal below comes from its own change and not from
  // the helpers.
  ASSERT_TRUE(DeviceKey::from_pkcs8(from_hex(der_sequence(good_content))).ok());
  for (const auto& [name, hex] : cases) {
    SCOPED_TRACE(name);
    expect_invalid(DeviceKey::from_pkcs8(from_hex(hex)));
  }
  const Bytes good = from_hex(der_sequence(good_content));
  // Every proper prefix of the valid document, from empty up to one byte short, must be refused.
  // No truncation may be read as a complete key.
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    expect_invalid(DeviceKey::from_pkcs8(std::span(good).first(length)));
  }
}

// Four threads each sign the same message 200 times, each with its own copy of the key captured by
// value. Every signature must match the one made before the threads started. The atomic counter
// lets the threads count mismatches without a data race.
TEST(DeviceKeyTest, SigningFromManyThreadsAgrees) {
  const auto key = DeviceKey::generate();
  ASSERT_TRUE(key.ok());
  const Bytes message(1000, 0x5A);
  const auto expected = key->sign(message);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, copy = *key] {
      for (int i = 0; i < 200; ++i) {
        if (copy.sign(message) != expected) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

// The public key that `openssl pkey -text` prints for a DER private key file.
std::string openssl_public_key(const std::filesystem::path& file) {
  const auto outcome = corvane_test::run_program(
      {"openssl", "pkey", "-inform", "DER", "-in", file.string(), "-noout", "-text"});
  // EXPECT rather than ASSERT, so a failing run still returns its output to the caller's
  // comparison.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.error_output;
  const std::string& output = outcome.output;
  std::smatch match;
  // Without a "pub:" block the whole output is returned. The caller's comparison then fails and
  // shows what the tool printed.
  if (!std::regex_search(output, match, std::regex("pub:\\s*([0-9a-f:\\s]+)"))) return output;
  // The tool prints the key as colon-separated hex over several lines. Removing colons and
  // whitespace leaves the plain lowercase hex that to_hex produces.
  return std::regex_replace(match[1].str(), std::regex("[:\\s]"), "");
}

// OpenSSL 3.0 reads only the first version of the format (no public key field), so the
// tool checks our document in two steps: its DER structure, and that the public key we
// store is the one the tool derives from the seed we store.
TEST(DeviceKeyTest, OpensslAgreesWithOurDocument) {
  const corvane_test::TempDir dir;
  const auto key = DeviceKey::generate();
  ASSERT_TRUE(key.ok());
  const Bytes document(key->document().begin(), key->document().end());
  const auto ours = dir / "device_identity.pk8";
  corvane_crypto_test::write_file(ours, document);

  const auto parsed =
      corvane_test::run_program({"openssl", "asn1parse", "-inform", "DER", "-in", ours.string()});
  ASSERT_EQ(parsed.exit_code, 0) << parsed.error_output;
  const std::string& structure = parsed.output;
  // Each pattern pins one field at the offset the fixed layout predicts: the 81-byte SEQUENCE at
  // 0, version 1 at 2, the Ed25519 identifier at 7, the 34-byte private key at 12, and the 33-byte
  // [1] public key at 48.
  EXPECT_THAT(structure, testing::ContainsRegex("0:d=0 +hl=2 l= +81 cons: SEQUENCE"));
  EXPECT_THAT(structure, testing::ContainsRegex("2:d=1 +hl=2 l= +1 prim: INTEGER +:01"));
  EXPECT_THAT(structure, testing::ContainsRegex("7:d=2 +hl=2 l= +3 prim: OBJECT +:ED25519"));
  EXPECT_THAT(structure, testing::ContainsRegex("12:d=1 +hl=2 l= +34 prim: OCTET STRING"));
  EXPECT_THAT(structure, testing::ContainsRegex("48:d=1 +hl=2 l= +33 prim: cont \\[ 1 \\]"));

  // Keeps the first 48 bytes, which end with the seed. It sets the outer length to 0x2E (46, the
  // 81 content bytes less the 35-byte public key field) and the version value byte at offset 4 to
  // 0. The tool's derived key must then equal our stored last 32 bytes.
  Bytes first_version(document.begin(), document.begin() + 48);
  first_version[1] = 0x2E;
  first_version[4] = 0x00;
  const auto seed_only = dir / "seed_only.der";
  corvane_crypto_test::write_file(seed_only, first_version);
  EXPECT_EQ(openssl_public_key(seed_only), to_hex(std::span(document).subspan(51)));
}

// The tool writes the 48-byte version-0 form with no public key. This reader refuses it just like
// the "version 0 without public key" case.
TEST(DeviceKeyTest, DocumentWrittenByOpensslIsRefused) {
  const corvane_test::TempDir dir;
  const auto theirs = dir / "openssl.der";
  const auto made = corvane_test::run_program(
      {"openssl", "genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", theirs.string()});
  ASSERT_EQ(made.exit_code, 0) << made.error_output;
  const Bytes document = corvane_crypto_test::read_file(theirs);
  ASSERT_EQ(document.size(), 48u);
  expect_invalid(DeviceKey::from_pkcs8(document));
}

}  // namespace
}  // namespace corvane_crypto
