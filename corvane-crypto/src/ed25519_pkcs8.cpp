// Strict DER reading and writing of the Ed25519 PKCS#8 version 2 document.
#include "ed25519_pkcs8.hpp"

#include <algorithm>
#include <array>

namespace corvane_crypto::detail {
namespace {

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagAttributes = 0xA0;        // [0] constructed
constexpr std::uint8_t kTagPublicKey = 0x81;         // [1] primitive (IMPLICIT BIT STRING)
constexpr std::uint8_t kTagPublicKeyWrapped = 0xA1;  // [1] constructed (EXPLICIT, older form)

constexpr std::array<std::uint8_t, 5> kEd25519AlgorithmId = {0x06, 0x03, 0x2B, 0x65, 0x70};

// Single-byte tags and definite lengths in their shortest form, at most two length bytes:
// everything this document needs, and nothing that lets two encodings mean the same.
class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_.front();
  }

  // The content of the next element when its tag is `tag`.
  std::optional<std::span<const std::uint8_t>> read(std::uint8_t tag) {
    // The tag byte plus at least one length byte must be present; on any rejection `rest_` is left
    // unchanged.
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t length = rest_[1];
    std::size_t header = 2;
    // Long form with one length byte: values below 0x80 must use the short form, so 0x81 0x64 is
    // refused while 0x81 0xC8 (200) is accepted.
    if (length == 0x81) {
      if (rest_.size() < 3 || rest_[2] < 0x80) return std::nullopt;
      length = rest_[2];
      header = 3;
    } else if (length == 0x82) {
      // Long form with two length bytes: a zero high byte means a value up to 255 that the
      // one-byte form must carry, so only 0x82 0x01 0x00 (256) and above pass.
      if (rest_.size() < 4 || rest_[2] == 0) return std::nullopt;
      length = (std::size_t{rest_[2]} << 8) | rest_[3];
      header = 4;
    } else if (length > 0x7F) {
      return std::nullopt;
    }
    // The checks above guarantee `rest_.size() >= header`, so this subtraction cannot wrap.
    if (rest_.size() - header < length) return std::nullopt;
    const auto content = rest_.subspan(header, length);
    // Consumes header and content, so the next read starts at the following element.
    rest_ = rest_.subspan(header + length);
    return content;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// Differing sizes compare unequal, so a longer or shorter encoding never matches.
bool equals(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> expected) {
  return std::ranges::equal(bytes, expected);
}

// A BIT STRING's content holding exactly a public key with no unused bits.
std::optional<std::span<const std::uint8_t, kEd25519PublicKeySize>> public_key_bits(
    std::span<const std::uint8_t> bits) {
  // A BIT STRING's first content byte counts the unused bits; it must be 0, and 1 + 32 = 33 bytes
  // in all.
  if (bits.size() != 1 + kEd25519PublicKeySize || bits[0] != 0) return std::nullopt;
  return bits.subspan<1, kEd25519PublicKeySize>();
}

}  // namespace

std::optional<Ed25519Pkcs8Fields> read_ed25519_pkcs8(std::span<const std::uint8_t> document) {
  DerReader outer(document);
  // The outer SEQUENCE must span the whole input; any trailing byte rejects the document.
  const auto sequence = outer.read(kTagSequence);
  if (!sequence || !outer.empty()) return std::nullopt;

  DerReader fields(*sequence);
  const auto version = fields.read(kTagInteger);
  // The INTEGER's content must be exactly one byte equal to 1, so a padded form such as 00 01 is
  // refused.
  if (!version || !equals(*version, std::array<std::uint8_t, 1>{0x01})) return std::nullopt;

  const auto algorithm = fields.read(kTagSequence);
  // The algorithm SEQUENCE's content is compared whole, so parameters after the identifier make
  // the document fail.
  if (!algorithm || !equals(*algorithm, kEd25519AlgorithmId)) return std::nullopt;

  const auto private_key = fields.read(kTagOctetString);
  if (!private_key) return std::nullopt;
  // The private key OCTET STRING wraps a second OCTET STRING that must hold exactly the 32-byte
  // seed and nothing else.
  DerReader private_key_reader(*private_key);
  const auto seed = private_key_reader.read(kTagOctetString);
  if (!seed || seed->size() != kEd25519SeedSize || !private_key_reader.empty()) {
    return std::nullopt;
  }

  // Attributes are skipped unread when present; a malformed attributes element still fails the
  // document.
  if (fields.peek_tag() == kTagAttributes && !fields.read(kTagAttributes)) return std::nullopt;

  std::optional<std::span<const std::uint8_t, kEd25519PublicKeySize>> public_key;
  // An absent tag (end of input) matches neither branch and leaves `public_key` empty.
  if (fields.peek_tag() == kTagPublicKey) {
    const auto bits = fields.read(kTagPublicKey);
    if (bits) public_key = public_key_bits(*bits);
  } else if (fields.peek_tag() == kTagPublicKeyWrapped) {
    const auto wrapped = fields.read(kTagPublicKeyWrapped);
    if (wrapped) {
      DerReader inner(*wrapped);
      const auto bits = inner.read(kTagBitString);
      if (bits && inner.empty()) public_key = public_key_bits(*bits);
    }
  }
  // A missing or malformed public key, or any element after it, rejects the document.
  if (!public_key || !fields.empty()) return std::nullopt;

  // Both fields point into `document`, which must outlive the returned value.
  return Ed25519Pkcs8Fields{seed->subspan<0, kEd25519SeedSize>(), *public_key};
}

SecretBytes<kEd25519Pkcs8Size> write_ed25519_pkcs8(
    std::span<const std::uint8_t, kEd25519SeedSize> seed,
    std::span<const std::uint8_t, kEd25519PublicKeySize> public_key) {
  // SEQUENCE(81) { INTEGER 1, SEQUENCE { OID 1.3.101.112 },
  //   OCTET STRING { OCTET STRING(32) seed }, [1] BIT STRING(0 unused) public key }
  constexpr std::array<std::uint8_t, 16> kHeader = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                    0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // Tag, content length 33 (one unused-bits byte plus the 32-byte key), and zero unused bits.
  constexpr std::array<std::uint8_t, 3> kPublicKeyHeader = {kTagPublicKey, 0x21, 0x00};

  SecretBytes<kEd25519Pkcs8Size> document;
  // Each copy returns the position after what it wrote; 16 + 32 + 3 + 32 = 83 bytes fill the
  // document exactly.
  auto out = std::ranges::copy(kHeader, document.span().begin()).out;
  out = std::ranges::copy(seed, out).out;
  out = std::ranges::copy(kPublicKeyHeader, out).out;
  std::ranges::copy(public_key, out);
  return document;
}

}  // namespace corvane_crypto::detail
