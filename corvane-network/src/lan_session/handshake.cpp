// The session handshake, the same code for both roles.
#include "corvane_network/lan_session/handshake.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "corvane_crypto/key_text.hpp"
#include "corvane_crypto/phc_string.hpp"
#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/time.hpp"

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;
namespace crypto = corvane_crypto;

Result<HostPasswordVerifier> HostPasswordVerifier::from_stored_hash(std::string_view phc) {
  auto parsed = crypto::PhcString::parse(phc);
  if (!parsed) return CoreError::crypto("Invalid password hash: " + std::string(parsed.error().text()));
  if (!parsed->hash()) return CoreError::crypto("Password hash has no output");
  std::string_view params = phc.substr(0, phc.rfind('$'));
  if (params.size() > crypto::kMaxPasswordParamsSize) return CoreError::crypto("Password hash parameters too long");
  return HostPasswordVerifier{std::string(params), crypto::password_key_from_hash(*parsed->hash())};
}

Result<HostPasswordVerifier> HostPasswordVerifier::locked() {
  auto salt = crypto::random_key();
  if (!salt) return std::move(salt).error();
  auto secret = crypto::random_key();
  if (!secret) return std::move(secret).error();
  const crypto::Argon2Params stored;
  // 32 hex digits are 32 base64 characters: a 24-byte salt with no spare bits.
  std::string params = "$argon2id$v=" + std::to_string(stored.version) + "$m=" + std::to_string(stored.memory_cost) +
                       ",t=" + std::to_string(stored.time_cost) + ",p=" + std::to_string(stored.parallelism) + "$" +
                       crypto::hex_encode_key(salt->span()).substr(0, 32);
  return HostPasswordVerifier{std::move(params), crypto::password_key_from_hash(secret->span())};
}

asio::awaitable<Result<PasswordKey>> spawn_password_key(std::string password, std::string params) {
  // Every awaitable below is built before its co_await: GCC 12 destroys a lambda or
  // aggregate temporary that appears inside a co_await expression twice.
  auto derive = [password = std::move(password), params = std::move(params)] {
    return crypto::derive_password_key(password, params);
  };
  auto job = corvane_runtime::spawn_blocking(std::move(derive));
  try {
    co_return co_await std::move(job);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return CoreError::network(std::string("Password key task failed: ") + e.what());
  } catch (const std::exception& e) {
    co_return CoreError::network(std::string("Password key task failed: ") + e.what());
  }
}

namespace {

// In place of its key confirmation, a host that refuses a proof unchecked for now answers
// with this mark, the cause, a reserved zero byte and the seconds to wait, big-endian: a
// tag equals the mark only by a chance of 2^-208, and the answer derives from no key. The
// wait is no longer than kLongestHoldOff on either side.
constexpr std::string_view kRefusalMark = "corvane:refused-for-now:v1";
static_assert(kRefusalMark.size() + 6 == kKeyConfirmLength);

std::uint32_t shown_wait(std::int64_t seconds) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 1, kLongestHoldOff.count()));
}

Bytes encode_refusal(const RefusedForNow& refusal) {
  Bytes answer(kRefusalMark.begin(), kRefusalMark.end());
  answer.push_back(static_cast<std::uint8_t>(refusal.cause));
  answer.push_back(0);
  const std::uint32_t seconds = shown_wait(refusal.retry_in.count());
  for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<std::uint8_t>(seconds >> shift));
  return answer;
}

// Only the answer a host writes; anything else is a tag that failed.
std::optional<RefusedForNow> decode_refusal(const Bytes& answer) {
  if (answer.size() != kKeyConfirmLength || !std::equal(kRefusalMark.begin(), kRefusalMark.end(), answer.begin())) {
    return std::nullopt;
  }
  const std::uint8_t cause = answer[kRefusalMark.size()];
  if (cause != static_cast<std::uint8_t>(HoldCause::OwnFailures) &&
      cause != static_cast<std::uint8_t>(HoldCause::OthersFailures)) {
    return std::nullopt;
  }
  if (answer[kRefusalMark.size() + 1] != 0) return std::nullopt;
  std::uint32_t seconds = 0;
  for (std::size_t i = kRefusalMark.size() + 2; i < answer.size(); ++i) seconds = (seconds << 8) | answer[i];
  return RefusedForNow{static_cast<HoldCause>(cause), std::chrono::seconds(shown_wait(seconds))};
}

struct Secrets {
  std::optional<SessionKey> session_key;
  std::optional<PasswordKey> password_key;
};

// Step 8 of the handshake: which secrets this side mixes in, given the peer's hello.
asio::awaitable<Result<Secrets>> choose_secrets(const HandshakeRole& role, const HandshakeHello& peer) {
  Secrets secrets;
  if (const auto* host = std::get_if<HandshakeRole::Host>(&role.value)) {
    if (peer.flags & hello_flags::kSessionKey) {
      if (host->session_keys.empty()) {
        co_return CoreError::network("Peer presented a session key but no session was approved");
      }
      // The first one; the viewer's proof tells which it holds (match_viewer_proof).
      secrets.session_key = host->session_keys.front();
    }
    if (host->password_verifier) secrets.password_key = host->password_verifier->password_key;
    co_return secrets;
  }
  const auto& viewer = std::get<HandshakeRole::Viewer>(role.value);
  secrets.session_key = viewer.session_key;
  if (peer.flags & hello_flags::kPasswordRequired) {
    if (!viewer.password || viewer.password->empty()) {
      co_return CoreError::auth("The remote PC requires a password");
    }
    auto derivation = spawn_password_key(*viewer.password, peer.text);
    auto key = co_await std::move(derivation);
    if (!key) co_return std::move(key).error();
    secrets.password_key = std::move(*key);
  }
  co_return secrets;
}

// What the viewer's proof holds with on the host: the session key it presented (one of
// those approved), and the password key or one of the one-time codes in its place.
struct ProofMatch {
  crypto::SessionKeys keys;
  std::optional<SessionKey> session_key;
  std::optional<std::uint64_t> one_time_key;
};

std::optional<ProofMatch> match_viewer_proof(const HandshakeRole::Host& host, const Secrets& secrets,
                                             const crypto::SharedSecret& shared,
                                             std::span<const std::uint8_t> transcript,
                                             std::span<const std::uint8_t> peer_tag) {
  std::vector<std::optional<SessionKey>> session_keys;
  if (secrets.session_key) {
    session_keys.assign(host.session_keys.begin(), host.session_keys.end());
  } else {
    session_keys.emplace_back();
  }
  const auto holds = [&](const std::optional<SessionKey>& session_key, const std::optional<PasswordKey>& secret) {
    auto keys = crypto::SessionKeys::derive(crypto::Role::Host, shared, crypto::psk_from_secrets(session_key, secret),
                                            transcript);
    return keys.verify_peer_confirmation(peer_tag) ? std::optional(std::move(keys)) : std::nullopt;
  };
  std::optional<std::vector<OneTimeKey>> codes;
  for (const auto& session_key : session_keys) {
    if (auto keys = holds(session_key, secrets.password_key)) return ProofMatch{std::move(*keys), session_key, {}};
    // The viewer may have typed a one-time code in place of the password.
    if (!secrets.password_key || !host.one_time_keys) continue;
    if (!codes) codes = host.one_time_keys();
    for (const OneTimeKey& code : *codes) {
      if (auto keys = holds(session_key, code.key)) return ProofMatch{std::move(*keys), session_key, code.id};
    }
  }
  return std::nullopt;
}

CoreError timed_out() {
  return CoreError::network("P2P handshake timed out").with_outcome(CoreError::Outcome::TimedOut);
}

asio::awaitable<Result<Bytes>> read_peer_hello(tcp::socket& stream, std::optional<Clock::duration> within) {
  auto reading = read_handshake_frame(stream, kind_byte(LanRecordKind::Hello), kHelloMinLength, kHelloMaxLength);
  if (!within) co_return co_await std::move(reading);
  auto bounded = corvane_runtime::timeout(*within, std::move(reading));
  auto hello = co_await std::move(bounded);
  if (!hello) co_return timed_out();
  co_return std::move(*hello);
}

asio::awaitable<Result<HandshakeOutcome>> run_handshake(tcp::socket& stream, const HandshakeRole& role,
                                                        const crypto::X25519KeyPair& own_pair) {
  const auto* host = std::get_if<HandshakeRole::Host>(&role.value);
  const bool is_host = host != nullptr;

  std::uint8_t flags = 0;
  std::string_view text;
  if (is_host) {
    if (const auto& verifier = host->password_verifier) {
      flags = hello_flags::kPasswordRequired;
      text = verifier->params;
    }
  } else if (std::get<HandshakeRole::Viewer>(role.value).session_key) {
    flags = hello_flags::kSessionKey;
  }
  const Bytes own_hello = HandshakeHello::encode(flags, own_pair.public_key(), text);

  // Both sides write before they read, so neither waits for the other to speak first.
  auto written = co_await write_handshake_frame(stream, kind_byte(LanRecordKind::Hello), own_hello);
  if (!written) co_return std::move(written).error();
  // Named, and built before its co_await (GCC 12, see spawn_password_key).
  const std::optional<Clock::duration> hello_within = is_host ? host->hello_timeout : std::nullopt;
  auto hello_reading = read_peer_hello(stream, hello_within);
  auto peer_hello_bytes = co_await std::move(hello_reading);
  if (!peer_hello_bytes) co_return std::move(peer_hello_bytes).error();
  auto peer_hello = HandshakeHello::decode(*peer_hello_bytes);
  if (!peer_hello) co_return std::move(peer_hello).error();

  auto secrets = co_await choose_secrets(role, *peer_hello);
  if (!secrets) co_return std::move(secrets).error();

  const Bytes& host_hello = is_host ? own_hello : *peer_hello_bytes;
  const Bytes& viewer_hello = is_host ? *peer_hello_bytes : own_hello;
  std::vector<std::uint8_t> transcript(host_hello);
  transcript.insert(transcript.end(), viewer_hello.begin(), viewer_hello.end());

  auto shared = crypto::x25519_shared_secret(own_pair, peer_hello->public_key);
  if (!shared) co_return CoreError::network("Invalid P2P handshake key");

  const auto pre_shared_key = crypto::psk_from_secrets(secrets->session_key, secrets->password_key);
  auto keys = crypto::SessionKeys::derive(is_host ? crypto::Role::Host : crypto::Role::Viewer, *shared,
                                          pre_shared_key, transcript);

  // The host checks the viewer's tag before it shows its own: a host that answered first
  // would hand any caller a tag to test password guesses against offline. A viewer whose
  // tag fails hears nothing more; the host's hang-up is then its refusal.
  auto refused = [&] {
    if (secrets->password_key) return wrong_password();
    return CoreError::network("P2P peer failed authentication");
  };
  std::optional<std::uint64_t> one_time_key;
  if (is_host) {
    auto peer_tag = co_await read_handshake_frame(stream, kind_byte(LanRecordKind::KeyConfirm), kKeyConfirmLength,
                                                  kKeyConfirmLength);
    if (!peer_tag) co_return std::move(peer_tag).error();
    std::optional<ProofMatch> matched;
    const auto check = [&] {
      matched = match_viewer_proof(*host, *secrets, *shared, transcript, *peer_tag);
      return matched.has_value();
    };
    const ProofVerdict verdict = host->judge ? host->judge(check) : ProofVerdict{check(), std::nullopt};
    if (verdict.unheard) {
      // Its failure to arrive changes nothing: the viewer then reads the hang-up.
      (void)co_await write_handshake_frame(stream, kind_byte(LanRecordKind::KeyConfirm), encode_refusal(*verdict.unheard));
      co_return refused_for_now(*verdict.unheard);
    }
    if (!verdict.held || !matched) co_return refused();
    keys = std::move(matched->keys);
    secrets->session_key = std::move(matched->session_key);
    one_time_key = matched->one_time_key;
    const auto own_tag = keys.confirmation_tag();
    written = co_await write_handshake_frame(stream, kind_byte(LanRecordKind::KeyConfirm), own_tag);
    if (!written) co_return std::move(written).error();
  } else {
    const auto own_tag = keys.confirmation_tag();
    written = co_await write_handshake_frame(stream, kind_byte(LanRecordKind::KeyConfirm), own_tag);
    if (!written) co_return std::move(written).error();
    auto answer = co_await read_handshake_answer(stream, kind_byte(LanRecordKind::KeyConfirm), kKeyConfirmLength,
                                                 kKeyConfirmLength);
    if (!answer) co_return std::move(answer).error();
    if (!*answer) co_return refused();
    if (!keys.verify_peer_confirmation(**answer)) {
      // Only a relayed host refuses a proof unheard.
      if (const auto refusal = std::get<HandshakeRole::Viewer>(role.value).relayed ? decode_refusal(**answer)
                                                                                   : std::nullopt) {
        co_return refused_for_now(*refusal);
      }
      co_return refused();
    }
  }

  const bool used_session_key = secrets->session_key.has_value();
  auto cipher = crypto::P2pCipher::from_keys(std::move(keys));
  auto halves = split_stream(std::move(stream));
  if (!halves) co_return std::move(halves).error();
  co_return HandshakeOutcome{std::move(halves->read), std::move(halves->write), std::move(cipher), used_session_key,
                             std::move(secrets->session_key), one_time_key, std::move(secrets->password_key)};
}

}  // namespace

// GCC 12 warns that this frame's delete does not match its new, though both are the
// awaitable frame's own pair: a false warning that appears once the role holds a vector.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<HandshakeOutcome>> handshake(tcp::socket stream, HandshakeRole role,
                                                    LanSessionSettings settings) {
  auto own_pair = crypto::x25519_keypair();
  if (!own_pair) co_return std::move(own_pair).error();
  auto run = handshake_with_key_pair(std::move(stream), std::move(role), std::move(*own_pair), settings);
  co_return co_await std::move(run);
}
#pragma GCC diagnostic pop

asio::awaitable<Result<HandshakeOutcome>> handshake_with_key_pair(tcp::socket stream, HandshakeRole role,
                                                                  crypto::X25519KeyPair own_pair,
                                                                  LanSessionSettings settings) {
  prepare_session_socket(stream, settings);
  auto bounded = corvane_runtime::timeout(settings.handshake_timeout, run_handshake(stream, role, own_pair));
  auto outcome = co_await std::move(bounded);
  // Whatever failed, `stream` closes when this frame ends (it is empty after success).
  if (!outcome) co_return timed_out();
  co_return std::move(*outcome);
}

}  // namespace corvane_network::lan_session
