// Benchmarks of the session's record cipher against plain OpenSSL calls, and of the
// viewer's password-key derivation at the stored default cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_test/benchmark_main.hpp"

namespace corvane_crypto {
namespace {

constexpr std::size_t kRecordSize = 200 * 1024;
constexpr std::uint8_t kFrame = 1;
constexpr int kTagSize = static_cast<int>(ChaCha20Poly1305::kTagSize);

// The two ends' keys of one session, derived as a real handshake derives them.
struct Session {
  std::optional<SessionKeys> host;
  std::optional<SessionKeys> viewer;
};

Session make_session() {
  auto host_pair = x25519_keypair();
  auto viewer_pair = x25519_keypair();
  if (!host_pair || !viewer_pair) throw std::runtime_error("key pair generation failed");
  const std::vector<std::uint8_t> transcript(72, 0x5a);
  Session session;
  session.host.emplace(SessionKeys::derive(
      Role::Host, x25519_shared_secret(*host_pair, viewer_pair->public_key()).value(),
      std::nullopt, transcript));
  session.viewer.emplace(SessionKeys::derive(
      Role::Viewer, x25519_shared_secret(*viewer_pair, host_pair->public_key()).value(),
      std::nullopt, transcript));
  return session;
}

// One frame record and its tag, allocated and written once before timing starts: every
// iteration seals and opens them in place, so the loop measures the cipher rather than
// the page faults of fresh 200 KB buffers.
struct RecordBuffers {
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kRecordSize, 0xa5);
  std::array<std::uint8_t, ChaCha20Poly1305::kTagSize> tag{};
};

// Host seals with its send key, the viewer opens with its receive key: the same keys and
// nonces the record cipher uses for a frame.
void BM_RecordSealOpen(benchmark::State& state) {
  const Session session = make_session();
  const ChaCha20Poly1305 sealer(session.host->send_key().span());
  const ChaCha20Poly1305 opener(session.viewer->receive_key().span());
  RecordBuffers record;
  const std::uint8_t kind = kFrame;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = P2pCipher::nonce_for(counter++);
    if (!sealer.seal_in_place(nonce, std::span(&kind, 1), record.payload, record.tag) ||
        !opener.open_in_place(nonce, std::span(&kind, 1), record.payload, record.tag)) {
      state.SkipWithError("seal or open failed");
      break;
    }
    benchmark::DoNotOptimize(record.payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordSize));
}
BENCHMARK(BM_RecordSealOpen);

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext keyed_context(std::span<const std::uint8_t> key, int encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context || EVP_CipherInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr,
                                    key.data(), nullptr, encrypt) != 1) {
    throw std::runtime_error("EVP ChaCha20-Poly1305 set-up failed");
  }
  return context;
}

// The same work as BM_RecordSealOpen in bare EVP calls on the same kind of buffers: one
// keyed context per direction, only the nonce set per message.
void BM_RawEvpSealOpen(benchmark::State& state) {
  const Session session = make_session();
  const CipherContext sealer = keyed_context(session.host->send_key().span(), 1);
  const CipherContext opener = keyed_context(session.viewer->receive_key().span(), 0);
  RecordBuffers record;
  const std::uint8_t kind = kFrame;
  const int size = static_cast<int>(kRecordSize);
  std::uint8_t final_block[ChaCha20Poly1305::kTagSize];
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = P2pCipher::nonce_for(counter++);
    int written = 0;
    const bool ok =
        EVP_CipherInit_ex(sealer.get(), nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
        EVP_CipherUpdate(sealer.get(), nullptr, &written, &kind, 1) == 1 &&
        EVP_CipherUpdate(sealer.get(), record.payload.data(), &written, record.payload.data(), size) == 1 &&
        EVP_CipherFinal_ex(sealer.get(), final_block, &written) == 1 &&
        EVP_CIPHER_CTX_ctrl(sealer.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, record.tag.data()) == 1 &&
        EVP_CipherInit_ex(opener.get(), nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
        EVP_CIPHER_CTX_ctrl(opener.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, record.tag.data()) == 1 &&
        EVP_CipherUpdate(opener.get(), nullptr, &written, &kind, 1) == 1 &&
        EVP_CipherUpdate(opener.get(), record.payload.data(), &written, record.payload.data(), size) == 1 &&
        EVP_CipherFinal_ex(opener.get(), final_block, &written) == 1;
    if (!ok) {
      state.SkipWithError("EVP seal or open failed");
      break;
    }
    benchmark::DoNotOptimize(record.payload.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordSize));
}
BENCHMARK(BM_RawEvpSealOpen);

// What a viewer spends on a host with a stored password: Argon2id, 19456 KiB, 2 passes.
void BM_DerivePasswordKeyDefaultCost(benchmark::State& state) {
  const std::string params = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA";
  for (auto _ : state) {
    auto key = derive_password_key("correct horse battery staple", params);
    if (!key) {
      state.SkipWithError("derivation failed");
      break;
    }
    benchmark::DoNotOptimize(key.value().data());
  }
}
BENCHMARK(BM_DerivePasswordKeyDefaultCost)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane_crypto

CORVANE_BENCHMARK_MAIN();
