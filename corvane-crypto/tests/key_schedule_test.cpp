/*
 * Tests the handshake key schedule: X25519 against the RFC 7748 vectors and low-order peer keys,
 * the strict base64 reader for peer public keys, the pre-shared key built from two optional
 * secrets, and SessionKeys. SessionKeysTest builds one transcript from a host hello followed by a
 * viewer hello, and a shared secret for each side from fresh key pairs. Host and viewer then
 * derive keys from that same transcript and PSK. The tests check that their keys cross over and
 * that their confirmation tags verify each other. Changing any transcript byte, the PSK or the
 * claimed role must make confirmation fail.
 */
#include "corvane_crypto/key_schedule.hpp"

#include <gtest/gtest.h>

#include "byte_patterns.hpp"
#include "test_bytes.hpp"

namespace corvane_crypto {
namespace {

using corvane_crypto_test::from_hex;
using corvane_crypto_test::to_hex;

// Copies the decoded bytes into a zero-filled array. Every input here is 64 hex digits, so all 32
// bytes are filled.
std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  const auto bytes = from_hex(hex);
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// X25519(scalar, u) through the same calls a handshake makes.
std::string x25519(std::string_view scalar, std::string_view u) {
  // Goes through from_secret and x25519_shared_secret, so the vectors exercise the calls a
  // handshake makes. value() is taken directly because these inputs must succeed.
  auto pair = X25519KeyPair::from_secret(bytes32(scalar));
  auto shared = x25519_shared_secret(pair.value(), bytes32(u));
  return to_hex(shared.value().span());
}

TEST(X25519, Rfc7748ScalarMultiplicationVectors) {
  EXPECT_EQ(x25519("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                   "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // The u-coordinate's top bit is set and must be ignored.
  EXPECT_EQ(x25519("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                   "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// Starts with k and u both equal to the little-endian value 9. Each round computes X25519(k, u),
// then the old k becomes u and the result becomes k. The results after 1 and 1000 rounds are
// checked.
TEST(X25519, Rfc7748IteratedVector) {
  std::string k = "0900000000000000000000000000000000000000000000000000000000000000";
  std::string u = k;
  for (int i = 1; i <= 1000; ++i) {
    std::string next = x25519(k, u);
    // u must take the old k before k is overwritten by the new result.
    u = std::move(k);
    k = std::move(next);
    if (i == 1) {
      EXPECT_EQ(k, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(k, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Each side's public key from its secret, and the shared secret computed from either side, must
// match the published values.
TEST(X25519, Rfc7748DiffieHellmanBothWays) {
  auto alice = X25519KeyPair::from_secret(
      bytes32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519KeyPair::from_secret(
      bytes32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice.ok() && bob.ok());
  EXPECT_EQ(to_hex(alice->public_key()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob->public_key()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(x25519_shared_secret(*alice, bob->public_key()).value().span()), shared);
  EXPECT_EQ(to_hex(x25519_shared_secret(*bob, alice->public_key()).value().span()), shared);
}

// Fresh pairs must differ, and each side computed with the other's public key must give the same
// shared secret.
TEST(X25519, FreshPairsAreDistinctAndAgree) {
  auto a = x25519_keypair();
  auto b = x25519_keypair();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_EQ(to_hex(x25519_shared_secret(*a, b->public_key()).value().span()),
            to_hex(x25519_shared_secret(*b, a->public_key()).value().span()));
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  auto own = x25519_keypair();
  ASSERT_TRUE(own.ok());
  // Points whose multiples are all the identity: every scalar gives the zero result.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, that is 0
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1, that is 1
  };
  // Each low-order point must be refused with the Crypto error, rather than returning the all-zero
  // shared secret.
  for (const char* point : low_order) {
    SCOPED_TRACE(point);
    auto shared = x25519_shared_secret(*own, bytes32(point));
    ASSERT_FALSE(shared.ok());
    EXPECT_EQ(shared.error().kind(), corvane_core::CoreError::Kind::Crypto);
    EXPECT_EQ(shared.error().text(), "Invalid P2P handshake key");
  }
}

// 32 bytes in padded base64 take 44 characters: 43 symbols carrying 258 bits, then one '='. The 2
// spare bits must be zero.
TEST(DecodePublicKey, ReadsPaddedBase64OfExactly32Bytes) {
  const auto key = bytes32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto decoded = decode_public_key("hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, key);

  struct Case {
    const char* text;
    const char* error;
  };
  // Size errors come after a clean decode: 31 bytes ending "Tg==", 33 bytes with no padding, and
  // the empty string as zero bytes. Encoding errors carry the decoder's reason and offset. The
  // cases are a missing '=', '_' at 23 outside the standard alphabet, a final symbol at 42 with
  // nonzero spare bits, '=' mid-string, and a leading space making 45 characters.
  const Case cases[] = {
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTg==", "Public key must be 32 bytes"},     // 31
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmoA", "Public key must be 32 bytes"},     // 33
      {"", "Public key must be 32 bytes"},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo", "Invalid public key encoding: invalid length"},
      {"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=",
       "Invalid public key encoding: invalid symbol at offset 23"},
      {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=",
       "Invalid public key encoding: invalid last symbol at offset 42"},
      {"hSDwCYkwp1R0i33ctD73=g2/Og0mOBr066SpjqqbTmo=", "Invalid public key encoding: invalid padding"},
      {" hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", "Invalid public key encoding: invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = decode_public_key(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), corvane_core::CoreError::Kind::Crypto);
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// Wraps 32 copies of the byte through a fixed-extent span, the form the SecretBytes constructor
// takes here.
SecretBytes<32> secret_filled(std::uint8_t byte) {
  const auto bytes = corvane_crypto_test::repeated(byte, 32);
  return SecretBytes<32>(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// Which secret is present is part of the key. The same secret as session only, password only, or
// both gives three different keys. A zero secret differs from an absent one, and two absent
// secrets give no key at all.
TEST(PskFromSecrets, PresenceOfEachSecretIsPartOfTheKey) {
  const SecretBytes<32> same = secret_filled(0x42);
  EXPECT_FALSE(psk_from_secrets(std::nullopt, std::nullopt).has_value());
  const auto session_only = psk_from_secrets(same, std::nullopt);
  const auto password_only = psk_from_secrets(std::nullopt, same);
  const auto both = psk_from_secrets(same, same);
  ASSERT_TRUE(session_only && password_only && both);
  const auto zero = psk_from_secrets(secret_filled(0), std::nullopt);
  const std::string keys[] = {to_hex(session_only->span()), to_hex(password_only->span()),
                              to_hex(both->span()), to_hex(zero->span())};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    for (std::size_t j = i + 1; j < std::size(keys); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  }
  // Repeating the same inputs gives the same key, so the derivation is deterministic.
  EXPECT_EQ(to_hex(psk_from_secrets(same, std::nullopt)->span()), keys[0]);
}

// A hello as the handshake writes it: version, flags, public key, text length, text.
std::vector<std::uint8_t> hello(std::uint8_t flags, const PublicKey& key, std::string_view text) {
  // 36 fixed bytes: version 2 at offset 0, flags at 1, key at 2 to 33, and the text length as a
  // big-endian 16-bit value at 34 and 35, followed by the text. A 300-byte text gives 0x01 then
  // 0x2C.
  std::vector<std::uint8_t> bytes(36 + text.size());
  bytes[0] = 2;
  bytes[1] = flags;
  std::copy(key.begin(), key.end(), bytes.begin() + 2);
  bytes[34] = static_cast<std::uint8_t>(text.size() >> 8);
  bytes[35] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), bytes.begin() + 36);
  return bytes;
}

class SessionKeysTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto host = x25519_keypair();
    auto viewer = x25519_keypair();
    ASSERT_TRUE(host.ok() && viewer.ok());
    // Both sides use this one transcript: the host hello first, then the viewer hello.
    transcript = hello(2, host->public_key(), "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA");
    const auto viewer_hello = hello(1, viewer->public_key(), "");
    transcript.insert(transcript.end(), viewer_hello.begin(), viewer_hello.end());
    // Each side computes its own shared secret from its pair and the other's public key. The two
    // are equal, which the crossed-keys test relies on.
    host_shared = x25519_shared_secret(*host, viewer->public_key()).value();
    viewer_shared = x25519_shared_secret(*viewer, host->public_key()).value();
    psk = psk_from_secrets(secret_filled(7), secret_filled(9));
  }

  // derive takes the role, that side's shared secret, the optional PSK and the transcript. The two
  // helpers differ only in role and secret.
  SessionKeys host_keys() const { return SessionKeys::derive(Role::Host, host_shared, psk, transcript); }
  SessionKeys viewer_keys() const {
    return SessionKeys::derive(Role::Viewer, viewer_shared, psk, transcript);
  }

  std::vector<std::uint8_t> transcript;
  SharedSecret host_shared;
  SharedSecret viewer_shared;
  std::optional<PreSharedKey> psk;
};

std::string hex_of(const SymmetricKey& key) { return to_hex(key.span()); }

TEST_F(SessionKeysTest, HostAndViewerGetCrossedKeysAndAcceptEachOthersTags) {
  const SessionKeys host = host_keys();
  const SessionKeys viewer = viewer_keys();
  // Host send pairs with viewer receive, and host own confirmation with viewer peer confirmation,
  // in both directions.
  EXPECT_EQ(hex_of(host.send_key()), hex_of(viewer.receive_key()));
  EXPECT_EQ(hex_of(host.receive_key()), hex_of(viewer.send_key()));
  EXPECT_EQ(hex_of(host.own_confirmation_key()), hex_of(viewer.peer_confirmation_key()));
  EXPECT_EQ(hex_of(host.peer_confirmation_key()), hex_of(viewer.own_confirmation_key()));
  // The four keys of one side are all different.
  const std::string own[] = {hex_of(host.send_key()), hex_of(host.receive_key()),
                             hex_of(host.own_confirmation_key()), hex_of(host.peer_confirmation_key())};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(own[i], own[j]);
  }
  // The two tags differ, so each tag depends on the role that made it, yet each verifies on the
  // other side.
  EXPECT_NE(host.confirmation_tag(), viewer.confirmation_tag());
  EXPECT_TRUE(viewer.verify_peer_confirmation(host.confirmation_tag()).ok());
  EXPECT_TRUE(host.verify_peer_confirmation(viewer.confirmation_tag()).ok());
  // transcript() returns the same bytes given to derive.
  EXPECT_TRUE(std::equal(host.transcript().begin(), host.transcript().end(), transcript.begin(),
                         transcript.end()));
}

// One error text covers every failed confirmation, whatever the cause.
void expect_confirmation_failure(const corvane_core::Result<void>& result) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), corvane_core::CoreError::Kind::Crypto);
  EXPECT_EQ(result.error().text(), "P2P key confirmation failed (wrong session key)");
}

// Flipping one bit of any single transcript byte on the viewer side must change all four keys and
// fail both tag checks. No byte of either hello may be left out of the derivation.
TEST_F(SessionKeysTest, EveryTranscriptByteIsBoundIntoKeysAndTags) {
  const SessionKeys host = host_keys();
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    SCOPED_TRACE(i);
    auto altered = transcript;
    altered[i] ^= 0x01;
    const SessionKeys viewer = SessionKeys::derive(Role::Viewer, viewer_shared, psk, altered);
    EXPECT_NE(hex_of(viewer.receive_key()), hex_of(host.send_key()));
    EXPECT_NE(hex_of(viewer.send_key()), hex_of(host.receive_key()));
    EXPECT_NE(hex_of(viewer.peer_confirmation_key()), hex_of(host.own_confirmation_key()));
    EXPECT_NE(hex_of(viewer.own_confirmation_key()), hex_of(host.peer_confirmation_key()));
    expect_confirmation_failure(viewer.verify_peer_confirmation(host.confirmation_tag()));
    expect_confirmation_failure(host.verify_peer_confirmation(viewer.confirmation_tag()));
  }
}

TEST_F(SessionKeysTest, ADifferentPreSharedKeyFailsConfirmation) {
  const SessionKeys host = host_keys();
  // No PSK at all, each secret missing in turn, and each secret wrong by one value must all fail
  // confirmation in both directions.
  const std::optional<PreSharedKey> others[] = {
      std::nullopt,
      psk_from_secrets(secret_filled(7), std::nullopt),   // password key missing
      psk_from_secrets(std::nullopt, secret_filled(9)),   // session key missing
      psk_from_secrets(secret_filled(7), secret_filled(8)),  // wrong password key
      psk_from_secrets(secret_filled(6), secret_filled(9)),  // wrong session key
  };
  for (std::size_t i = 0; i < std::size(others); ++i) {
    SCOPED_TRACE(i);
    const SessionKeys viewer = SessionKeys::derive(Role::Viewer, viewer_shared, others[i], transcript);
    expect_confirmation_failure(viewer.verify_peer_confirmation(host.confirmation_tag()));
    expect_confirmation_failure(host.verify_peer_confirmation(viewer.confirmation_tag()));
  }
}

TEST_F(SessionKeysTest, SidesClaimingTheSameRoleFailConfirmation) {
  for (Role role : {Role::Host, Role::Viewer}) {
    // With the same role, both sides pick the same own and peer keys instead of crossed ones, so
    // neither side's tag verifies as the other's.
    const SessionKeys a = SessionKeys::derive(role, host_shared, psk, transcript);
    const SessionKeys b = SessionKeys::derive(role, viewer_shared, psk, transcript);
    expect_confirmation_failure(a.verify_peer_confirmation(b.confirmation_tag()));
  }
}

TEST_F(SessionKeysTest, TagsOfTheWrongLengthOrLastByteFail) {
  const SessionKeys host = host_keys();
  const SessionKeys viewer = viewer_keys();
  const ConfirmationTag tag = host.confirmation_tag();
  std::vector<std::uint8_t> longer(tag.begin(), tag.end());
  longer.push_back(0);
  // Lengths 31, 33 and 0, and a flipped top bit in the last byte, must all fail. The check covers
  // the full length and every byte through the last.
  expect_confirmation_failure(viewer.verify_peer_confirmation(std::span(tag).first(31)));
  expect_confirmation_failure(viewer.verify_peer_confirmation(longer));
  expect_confirmation_failure(viewer.verify_peer_confirmation({}));
  ConfirmationTag last = tag;
  last[31] ^= 0x80;
  expect_confirmation_failure(viewer.verify_peer_confirmation(last));
}

TEST_F(SessionKeysTest, NoPreSharedKeyStillAgreesAndDiffersFromAnyPreSharedKey) {
  const SessionKeys host = SessionKeys::derive(Role::Host, host_shared, std::nullopt, transcript);
  const SessionKeys viewer = SessionKeys::derive(Role::Viewer, viewer_shared, std::nullopt, transcript);
  // Without any PSK the two sides still agree. Their keys still differ from those derived with a
  // PSK, so the PSK is mixed into the keys.
  EXPECT_TRUE(viewer.verify_peer_confirmation(host.confirmation_tag()).ok());
  EXPECT_NE(hex_of(host.send_key()), hex_of(host_keys().send_key()));
}

TEST(RandomKey, GivesFreshKeys) {
  auto a = random_key();
  auto b = random_key();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two calls must give different keys.
  EXPECT_NE(to_hex(a->span()), to_hex(b->span()));
}

}  // namespace
}  // namespace corvane_crypto
