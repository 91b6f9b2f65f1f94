/*
 * Checks the hashing, keyed hashing, key derivation, authenticated encryption and constant-time
 * comparison primitives against fixed hex vectors, always comparing lower-case hex from to_hex.
 * Most inputs are tried once whole and once split by halves, sometimes with an empty span between
 * the pieces, so a multi-span call must match the single-span result byte for byte. The HKDF tests
 * feed the extract result straight into expand and then probe the two length limits. The
 * ChaCha20-Poly1305 tests seal and open in place on one const object, alter one input at a time,
 * and expect a failed open to zero the buffer.
 */
#include "corvane_crypto/primitives.hpp"

#include <gtest/gtest.h>

#include "byte_patterns.hpp"
#include "test_bytes.hpp"

namespace corvane_crypto {
namespace {

using corvane_crypto_test::bytes_of;
using corvane_crypto_test::counting;
using corvane_crypto_test::from_hex;
using corvane_crypto_test::repeated;
using corvane_crypto_test::to_hex;

// Halves of `bytes`, so every piecewise call is checked against the whole.
std::pair<ByteSpan, ByteSpan> halves(const std::vector<std::uint8_t>& bytes) {
  // The split point is size / 2 rounded down, so an odd length gives the extra byte to the second
  // half: "abc" becomes "a" and "bc". An empty vector gives two empty spans.
  const ByteSpan all(bytes);
  return {all.first(bytes.size() / 2), all.subspan(bytes.size() / 2)};
}

TEST(Sha256, KnownDigestWholeAndInPieces) {
  const auto abc = bytes_of("abc");
  const std::string expected = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The braces build a list of spans, and one span holding all three bytes is the baseline.
  EXPECT_EQ(to_hex(sha256({abc})), expected);
  const auto [a, bc] = halves(abc);
  // The empty span in the middle must contribute nothing, so "a", "" and "bc" must hash the same
  // as "abc".
  EXPECT_EQ(to_hex(sha256({a, {}, bc})), expected);
  // An empty list of spans must still be accepted and give a fixed digest.
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// One keyed-hash vector: the name labels failures through SCOPED_TRACE, and the tag is the
// expected output as lower-case hex.
struct HmacCase {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  const char* tag;
};

TEST(HmacSha256, Rfc4231Cases) {
  // The last two cases use a 131-byte key, which is longer than SHA-256's 64-byte block, so they
  // reach the step that hashes an over-long key before use.
  const HmacCase cases[] = {
      {"1", repeated(0x0b, 20), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", counting(0x01, 25), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", repeated(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeated(0xaa, 131),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is passed as a single span.
    EXPECT_EQ(to_hex(hmac_sha256(c.key, {c.data})), c.tag);
    const auto [first, second] = halves(c.data);
    // The same message is passed in two pieces. With "Hi There" this is "Hi T" and "here", and the
    // tag must not change.
    EXPECT_EQ(to_hex(hmac_sha256(c.key, {first, second})), c.tag);
  }
}

// Length is the number of output bytes requested from expand; prk and okm are the expected extract
// and expand results in hex.
struct HkdfCase {
  const char* name;
  std::vector<std::uint8_t> ikm;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> info;
  std::size_t length;
  const char* prk;
  const char* okm;
};

TEST(HkdfSha256, Rfc5869Cases) {
  // The output lengths span several 32-byte HMAC blocks: 42 bytes needs 2 blocks, and 82 bytes
  // needs 3 blocks, the last one cut to 18 bytes. The third case passes an empty salt and an empty
  // info.
  const HkdfCase cases[] = {
      {"1", repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e"
       "09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3", repeated(0x0b, 22), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Salt comes first and input keying material second.
    const auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk.span()), c.prk);
    // Expand takes its output length from the size of the buffer it is given, so the buffer is
    // sized to the case's length up front.
    std::vector<std::uint8_t> okm(c.length);
    hkdf_sha256_expand(prk, {c.info}, okm);
    EXPECT_EQ(to_hex(okm), c.okm);
    // Info given in pieces must be read as their concatenation.
    const auto [first, second] = halves(c.info);
    std::vector<std::uint8_t> pieced(c.length);
    hkdf_sha256_expand(prk, {first, {}, second}, pieced);
    EXPECT_EQ(to_hex(pieced), c.okm);
  }
}

// Both limits must be enforced by throwing std::length_error.
TEST(HkdfSha256, RefusesOutputAndInfoBeyondItsLimits) {
  // The key comes from an extract with an empty salt.
  const auto prk = hkdf_sha256_extract({}, repeated(1, 32));
  std::vector<std::uint8_t> too_long(kHkdfSha256MaxOutput + 1);
  // The output is one byte over kHkdfSha256MaxOutput, with no info at all.
  EXPECT_THROW(hkdf_sha256_expand(prk, {}, too_long), std::length_error);
  const auto info = repeated(2, kHkdfMaxInfo + 1);
  std::vector<std::uint8_t> out(32);
  // The 32-byte output is within range, so only the info one byte over kHkdfMaxInfo can be the
  // cause of the throw.
  EXPECT_THROW(hkdf_sha256_expand(prk, {info}, out), std::length_error);
}

// RFC 8439, section 2.8.2.
struct SealVector {
  std::vector<std::uint8_t> key = counting(0x80, 32);
  // A 12-byte nonce is written out byte by byte.
  ChaCha20Poly1305::Nonce nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  std::vector<std::uint8_t> aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  // The expected ciphertext is as long as the plaintext, followed by a separate 16-byte tag
  // written as 32 hex characters.
  std::string ciphertext =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116";
  std::string tag = "1ae10b594f09e26a7e902ecbd0600691";
};

// RFC 8439, appendix A.5.
struct OpenVector {
  std::vector<std::uint8_t> key =
      from_hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
  ChaCha20Poly1305::Nonce nonce{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> aad = from_hex("f33388860000000000004e91");
  std::vector<std::uint8_t> ciphertext = from_hex(
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
      "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
      "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
      "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
      "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
      "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b");
  // The tag is a 16-byte array, the type open_in_place is given, while the plaintext is kept as
  // text and compared as a string in the decryption test.
  std::array<std::uint8_t, 16> tag{0xee, 0xad, 0x9d, 0x67, 0x89, 0x0c, 0xbb, 0x22,
                                   0x39, 0x23, 0x36, 0xfe, 0xa1, 0x85, 0x1f, 0x38};
  std::string plaintext =
      "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, "
      "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
      "Internet-Drafts as reference material or to cite them other than as /\xe2\x80\x9cwork in "
      "progress./\xe2\x80\x9d";
};

// This builds a fixed-extent view of the first 32 bytes. The caller must supply at least 32 bytes;
// both vectors' keys are exactly 32 bytes long.
std::span<const std::uint8_t, 32> key32(const std::vector<std::uint8_t>& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

TEST(ChaCha20Poly1305, SealsTheRfc8439VectorRepeatedlyUnderOneKey) {
  const SealVector v;
  // One const object serves every call, so seal_in_place and open_in_place must both be callable
  // on a const instance.
  const ChaCha20Poly1305 aead(key32(v.key));
  // The second round shows that nothing of the first message leaks into the next one.
  for (int round = 0; round < 2; ++round) {
    // Sealing works in place, so each round starts from a fresh copy of the plaintext.
    auto data = v.plaintext;
    std::array<std::uint8_t, 16> tag{};
    // Seal reports success through ok() and writes the tag through its last argument.
    ASSERT_TRUE(aead.seal_in_place(v.nonce, v.aad, data, tag).ok());
    EXPECT_EQ(to_hex(data), v.ciphertext);
    EXPECT_EQ(to_hex(tag), v.tag);
    // Opening the buffer that was just sealed must turn it back into the plaintext exactly.
    ASSERT_TRUE(aead.open_in_place(v.nonce, v.aad, data, tag));
    EXPECT_EQ(data, v.plaintext);
  }
}

TEST(ChaCha20Poly1305, OpensTheRfc8439DecryptionVector) {
  const OpenVector v;
  const ChaCha20Poly1305 aead(key32(v.key));
  auto data = v.ciphertext;
  // Open returns a value testable as a bool: true when the tag verifies.
  ASSERT_TRUE(aead.open_in_place(v.nonce, v.aad, data, v.tag));
  EXPECT_EQ(std::string(data.begin(), data.end()), v.plaintext);
}

TEST(ChaCha20Poly1305, AnyAlterationFailsAndWipesTheBuffer) {
  const OpenVector v;
  const ChaCha20Poly1305 aead(key32(v.key));
  struct Alteration {
    const char* name;
    // SIZE_MAX means "leave this input unchanged". Aggregate initialization fills the fields in
    // order, so {"ciphertext", SIZE_MAX, 100} flips data byte 100 only.
    std::size_t tag_byte = SIZE_MAX, data_byte = SIZE_MAX, aad_byte = SIZE_MAX, nonce_byte = SIZE_MAX;
  };
  const Alteration alterations[] = {
      {"tag first byte", 0}, {"tag last byte", 15}, {"ciphertext", SIZE_MAX, 100},
      {"aad", SIZE_MAX, SIZE_MAX, 11}, {"nonce", SIZE_MAX, SIZE_MAX, SIZE_MAX, 11},
  };
  for (const auto& a : alterations) {
    SCOPED_TRACE(a.name);
    // Every alteration starts from fresh copies of all four inputs, so exactly one of them differs
    // from the vector.
    auto data = v.ciphertext;
    auto tag = v.tag;
    auto aad = v.aad;
    auto nonce = v.nonce;
    if (a.tag_byte != SIZE_MAX) tag[a.tag_byte] ^= 0x01;
    // Flipping the top bit of one ciphertext byte must be caught by the tag, not just yield
    // changed plaintext.
    if (a.data_byte != SIZE_MAX) data[a.data_byte] ^= 0x80;
    if (a.aad_byte != SIZE_MAX) aad[a.aad_byte] ^= 0x01;
    if (a.nonce_byte != SIZE_MAX) nonce[a.nonce_byte] ^= 0x01;
    EXPECT_FALSE(aead.open_in_place(nonce, aad, data, tag));
    // After a failed open, every byte of the buffer must be zero, so no unverified plaintext is
    // left for the caller.
    EXPECT_EQ(data, std::vector<std::uint8_t>(data.size(), 0));
  }
  // A failure leaves the object usable.
  auto data = v.ciphertext;
  // The same object then opens the unaltered vector, so a failure must not leave any state behind.
  EXPECT_TRUE(aead.open_in_place(v.nonce, v.aad, data, v.tag));
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  const auto a = from_hex("00112233");
  EXPECT_TRUE(constant_time_equal(a, from_hex("00112233")));
  EXPECT_FALSE(constant_time_equal(a, from_hex("00112234")));
  EXPECT_FALSE(constant_time_equal(a, from_hex("10112233")));
  // An input that matches for its whole shorter length must still compare unequal, so length
  // counts.
  EXPECT_FALSE(constant_time_equal(a, from_hex("001122")));
  // Two empty inputs compare equal.
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace corvane_crypto
