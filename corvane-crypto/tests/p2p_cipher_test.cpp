/*
 * Tests P2pCipher, which seals and opens records with ChaCha20-Poly1305 under keys derived from an
 * X25519 exchange. The fixture builds a matched host and viewer from one shared secret and one
 * transcript, so each side's send key opens on the other side. Each sealed record takes the next
 * send counter as its nonce, and each open takes the next receive counter even when it fails. The
 * kind byte is authenticated with the record. The tests follow the counters through altered,
 * replayed, reordered and exhausted records and across two threads.
 */
#include "corvane_crypto/p2p_cipher.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "byte_patterns.hpp"
#include "reference_aead.hpp"
#include "test_bytes.hpp"

namespace corvane_crypto {
namespace {

using corvane_crypto_test::bytes_of;
using corvane_crypto_test::to_hex;
using Bytes = std::vector<std::uint8_t>;

// A record's kind byte is authenticated as one byte of associated data, as the reference seal
// below shows.
constexpr std::uint8_t kFrame = 1;
constexpr std::uint8_t kMouseMove = 2;

class P2pCipherTest : public ::testing::Test {
protected:
  // Both sides use the same secret and transcript and differ only in role, which pairs the host's
  // send key with the viewer's receive key.
  void SetUp() override {
    auto host_pair = x25519_keypair();
    auto viewer_pair = x25519_keypair();
    ASSERT_TRUE(host_pair.ok() && viewer_pair.ok());
    const Bytes transcript = bytes_of("host hello, then viewer hello");
    host_keys.emplace(SessionKeys::derive(
        Role::Host, x25519_shared_secret(*host_pair, viewer_pair->public_key()).value(), std::nullopt,
        transcript));
    viewer_keys.emplace(SessionKeys::derive(
        Role::Viewer, x25519_shared_secret(*viewer_pair, host_pair->public_key()).value(), std::nullopt,
        transcript));
    host = P2pCipher::from_keys(*host_keys);
    viewer = P2pCipher::from_keys(*viewer_keys);
  }

  std::optional<SessionKeys> host_keys;
  std::optional<SessionKeys> viewer_keys;
  std::shared_ptr<P2pCipher> host;
  std::shared_ptr<P2pCipher> viewer;
};

// Every cause of an open failure yields this one error, so nothing tells a bad tag from a short
// body or a wrong kind.
template <class Opened>
void expect_open_failure(const corvane_core::Result<Opened>& result) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), corvane_core::CoreError::Kind::Crypto);
  EXPECT_EQ(result.error().text(), "P2P record authentication failed");
}

// The 12-byte nonce is four zero bytes and then the counter as eight big-endian bytes, as
// 0x0102030405060708 shows.
TEST(P2pCipherNonce, FourZeroBytesThenTheCounterBigEndian) {
  EXPECT_EQ(to_hex(P2pCipher::nonce_for(0)), "000000000000000000000000");
  EXPECT_EQ(to_hex(P2pCipher::nonce_for(1)), "000000000000000000000001");
  EXPECT_EQ(to_hex(P2pCipher::nonce_for(0x0102030405060708)), "000000000102030405060708");
  EXPECT_EQ(to_hex(P2pCipher::nonce_for(UINT64_MAX - 1)), "00000000fffffffffffffffe");
}

TEST_F(P2pCipherTest, RecordsAreChaCha20Poly1305UnderTheSendKeyWithCountedNonces) {
  const Bytes payloads[] = {bytes_of("first"), {}, bytes_of("third record")};
  for (std::uint64_t counter = 0; counter < std::size(payloads); ++counter) {
    SCOPED_TRACE(counter);
    auto body = host->seal(kFrame, payloads[counter]);
    ASSERT_TRUE(body.ok()) << body.error();
    const std::uint8_t kind = kFrame;
    const auto nonce = P2pCipher::nonce_for(counter);
    // Record i is sealed under the host's send key with the nonce for counter i, checked against a
    // separate reference implementation.
    EXPECT_EQ(*body, corvane_crypto_test::reference_seal(host_keys->send_key(), nonce,
                                                         std::span(&kind, 1), payloads[counter]));
    auto payload = viewer->open(kFrame, *body);
    ASSERT_TRUE(payload.ok()) << payload.error();
    EXPECT_EQ(*payload, payloads[counter]);
  }
}

TEST_F(P2pCipherTest, DirectionsCountIndependently) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(viewer->open(kFrame, host->seal(kFrame, bytes_of("frame")).value()).ok());
  ASSERT_TRUE(host->open(kMouseMove, viewer->seal(kMouseMove, bytes_of("move")).value()).ok());
  EXPECT_EQ(host->counters().send, 3u);
  EXPECT_EQ(host->counters().receive, 1u);
  EXPECT_EQ(viewer->counters().send, 1u);
  EXPECT_EQ(viewer->counters().receive, 3u);
}

TEST_F(P2pCipherTest, EmptyPayloadSealsToATagAlone) {
  auto body = host->seal(kFrame, {});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->size(), P2pCipher::kTagSize);
  auto payload = viewer->open(kFrame, *body);
  ASSERT_TRUE(payload.ok());
  EXPECT_TRUE(payload->empty());
}

TEST_F(P2pCipherTest, AnAlteredRecordFailsAndStillUsesUpItsCounter) {
  struct Case {
    const char* name;
    std::uint8_t kind = kFrame;
    std::size_t flip = SIZE_MAX;
    std::size_t keep = SIZE_MAX;
  };
  // "payload" seals to 7 ciphertext bytes and a 16-byte tag, so index 0 lies in the ciphertext and
  // index 20 in the tag, and keeping 15 bytes leaves less than a tag.
  const Case cases[] = {
      {"kind byte", kMouseMove},
      {"ciphertext", kFrame, 0},
      {"tag", kFrame, 20},
      {"short body", kFrame, SIZE_MAX, 15},
      {"empty body", kFrame, SIZE_MAX, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh keys and zeroed counters for each case, so the altered record is always the one sealed
    // at counter 0.
    SetUp();
    Bytes body = host->seal(kFrame, bytes_of("payload")).value();
    // SIZE_MAX marks the field as unused.
    if (c.flip != SIZE_MAX) body[c.flip] ^= 0x01;
    if (c.keep != SIZE_MAX) body.resize(c.keep);
    expect_open_failure(viewer->open(c.kind, body));
    // Both ends spent counter 0 on it, so they stay in step.
    EXPECT_EQ(viewer->counters().receive, 1u);
    EXPECT_TRUE(viewer->open(kFrame, host->seal(kFrame, bytes_of("next")).value()).ok());
  }
}

// The receiver's way: the body becomes the payload where it lies, and a body that fails
// keeps none of the plaintext it decrypted to.
TEST_F(P2pCipherTest, OpeningInPlaceLeavesThePayloadOrNoPlaintext) {
  const Bytes payloads[] = {bytes_of("first"), {}, Bytes(300'000, 0x5a)};
  for (const auto& payload : payloads) {
    Bytes body = host->seal(kFrame, payload).value();
    ASSERT_TRUE(viewer->open_in_place(kFrame, body).ok());
    EXPECT_EQ(body, payload);
  }
  const Bytes secret(64, 0x77);
  Bytes altered = host->seal(kFrame, secret).value();
  altered.back() ^= 0x01;  // in the tag
  expect_open_failure(viewer->open_in_place(kFrame, altered));
  EXPECT_EQ(std::search(altered.begin(), altered.end(), secret.begin(), secret.begin() + 8), altered.end());
  // Three good opens and one failed one each spent a receive counter: 3 + 1 = 4.
  EXPECT_EQ(viewer->counters().receive, 4u);
}

// A repeated (or injected, or dropped) record puts the receiver out of step for good.
TEST_F(P2pCipherTest, ReplayedRecordFailsAndSoDoesEverythingAfter) {
  const Bytes first = host->seal(kFrame, bytes_of("one")).value();
  const Bytes second = host->seal(kFrame, bytes_of("two")).value();
  ASSERT_TRUE(viewer->open(kFrame, first).ok());
  // The receiver now expects counter 1 and the copy was sealed at 0, so the open fails and spends
  // counter 1.
  expect_open_failure(viewer->open(kFrame, first));
  // The second record was sealed at 1, but the receiver now expects 2.
  expect_open_failure(viewer->open(kFrame, second));
}

TEST_F(P2pCipherTest, ReorderedRecordsFail) {
  const Bytes first = host->seal(kFrame, bytes_of("one")).value();
  const Bytes second = host->seal(kFrame, bytes_of("two")).value();
  // Sealed at 1 while the receiver expects 0; the failure moves the receiver to 1, so the first
  // record, sealed at 0, fails too.
  expect_open_failure(viewer->open(kFrame, second));
  expect_open_failure(viewer->open(kFrame, first));
}

TEST_F(P2pCipherTest, ARecordOpensOnlyWithThePeersReceiveKey) {
  const Bytes body = host->seal(kFrame, bytes_of("frame")).value();
  // The host's receive key is the viewer's send key.
  expect_open_failure(host->open(kFrame, body));
  EXPECT_TRUE(viewer->open(kFrame, body).ok());
}

TEST_F(P2pCipherTest, SendCounterExhaustsForGood) {
  // from_keys_at starts the counters at given values, here the last usable send and receive
  // values.
  auto sender = P2pCipher::from_keys_at(*host_keys, {.send = P2pCipher::kExhaustedCounter - 1});
  auto receiver = P2pCipher::from_keys_at(*viewer_keys, {.receive = P2pCipher::kExhaustedCounter - 1});
  auto last = sender->seal(kFrame, bytes_of("last"));
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(receiver->open(kFrame, *last).value(), bytes_of("last"));
  for (int i = 0; i < 3; ++i) {
    auto body = sender->seal(kFrame, bytes_of("more"));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().kind(), corvane_core::CoreError::Kind::Crypto);
    EXPECT_EQ(body.error().text(), "P2P send counter exhausted");
    // A refused seal leaves the counter where it is, so each later seal is refused the same way.
    EXPECT_EQ(sender->counters().send, P2pCipher::kExhaustedCounter);
  }
  // No record can carry the last value, so a receiver there opens nothing.
  expect_open_failure(receiver->open(kFrame, *last));
  // The first open moved the receiver to kExhaustedCounter, and the failed reopen leaves it there.
  EXPECT_EQ(receiver->counters().receive, P2pCipher::kExhaustedCounter);
}

// The writer seals one direction while the read loop opens the other, on two threads.
TEST_F(P2pCipherTest, SealingAndOpeningRunConcurrently) {
  constexpr int kRecords = 300;
  std::vector<Bytes> from_viewer;
  for (int i = 0; i < kRecords; ++i) {
    // The viewer's records are sealed before the thread starts, so the two threads share only the
    // host cipher: one seals, one opens.
    from_viewer.push_back(viewer->seal(kMouseMove, bytes_of("input " + std::to_string(i))).value());
  }
  std::vector<Bytes> from_host(kRecords);
  std::thread writer([&] {
    // The cast wraps i modulo 256, and the check below uses the same cast.
    for (int i = 0; i < kRecords; ++i) from_host[i] = host->seal(kFrame, Bytes(1000, static_cast<std::uint8_t>(i))).value();
  });
  int opened = 0;
  // Opening runs on the host's receive counter while the writer advances its send counter.
  for (int i = 0; i < kRecords; ++i) opened += host->open(kMouseMove, from_viewer[i]).ok() ? 1 : 0;
  writer.join();
  EXPECT_EQ(opened, kRecords);
  // After join the viewer opens the host's records in loop order, which succeeds only if the
  // writer's seals took counters 0 to 299 in that order.
  for (int i = 0; i < kRecords; ++i) {
    auto payload = viewer->open(kFrame, from_host[i]);
    ASSERT_TRUE(payload.ok()) << i;
    EXPECT_EQ(*payload, Bytes(1000, static_cast<std::uint8_t>(i)));
  }
}

}  // namespace
}  // namespace corvane_crypto
