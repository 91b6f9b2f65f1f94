// Benchmarks of the session's record cipher against plain OpenSSL calls, and of the
// viewer's password-key derivation at the stored default cost.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_crypto/password_key.hpp"
#include "reference_aead.hpp"

namespace corvane_crypto {
namespace {

constexpr std::size_t kRecordSize = 200 * 1024;
constexpr std::uint8_t kFrame = 1;

struct Session {
  std::optional<SessionKeys> host_keys;
  std::shared_ptr<P2pCipher> host;
  std::shared_ptr<P2pCipher> viewer;
};

Session make_session() {
  auto host_pair = x25519_keypair();
  auto viewer_pair = x25519_keypair();
  if (!host_pair || !viewer_pair) throw std::runtime_error("key pair generation failed");
  const std::vector<std::uint8_t> transcript(72, 0x5a);
  Session session;
  session.host_keys.emplace(SessionKeys::derive(
      Role::Host, x25519_shared_secret(*host_pair, viewer_pair->public_key()).value(), std::nullopt, transcript));
  session.host = P2pCipher::from_keys(*session.host_keys);
  session.viewer = P2pCipher::from_keys(SessionKeys::derive(
      Role::Viewer, x25519_shared_secret(*viewer_pair, host_pair->public_key()).value(), std::nullopt, transcript));
  return session;
}

void BM_P2pCipherSealOpen(benchmark::State& state) {
  const Session session = make_session();
  const std::vector<std::uint8_t> payload(kRecordSize, 0xa5);
  for (auto _ : state) {
    auto body = session.host->seal(kFrame, payload);
    auto opened = session.viewer->open(kFrame, body.value());
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened.value().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordSize));
}
BENCHMARK(BM_P2pCipherSealOpen);

// The same work through one-shot EVP calls with a fresh context per message.
void BM_RawEvpSealOpen(benchmark::State& state) {
  const Session session = make_session();
  const std::vector<std::uint8_t> payload(kRecordSize, 0xa5);
  const std::uint8_t kind = kFrame;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = P2pCipher::nonce_for(counter++);
    const auto key = session.host_keys->send_key().span();
    auto body = corvane_crypto_test::reference_seal(key, nonce, std::span(&kind, 1), payload);
    auto opened = corvane_crypto_test::reference_open(key, nonce, std::span(&kind, 1), body);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordSize));
}
BENCHMARK(BM_RawEvpSealOpen);

// What a viewer spends on a host with a stored password: Argon2id, 19456 KiB, 2 passes.
void BM_DerivePasswordKeyDefaultCost(benchmark::State& state) {
  const std::string params = "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA";
  for (auto _ : state) {
    auto key = derive_password_key("correct horse battery staple", params);
    if (!key) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key.value().data());
  }
}
BENCHMARK(BM_DerivePasswordKeyDefaultCost)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane_crypto

BENCHMARK_MAIN();
