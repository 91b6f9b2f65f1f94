// The session handshake that both ends run on a fresh TCP stream: hellos with ephemeral
// X25519 keys, the optional session key and password key mixed into a pre-shared key,
// the key schedule over both hellos, and key confirmation, all under one deadline.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/result.hpp"
#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_network/lan_session/one_time_codes.hpp"
#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_network/lan_session/stream.hpp"

namespace corvane_network::lan_session {

using corvane_crypto::PasswordKey;
using corvane_crypto::SessionKey;

// The host's connection password in the form the handshake needs: the parameters it
// sends in its hello, and the password key derived from the stored hash, so that the host
// never runs Argon2 while a peer waits.
struct HostPasswordVerifier {
  std::string params;  // the stored PHC string without its hash field, at most 256 bytes
  PasswordKey password_key;

  // From the stored PHC string of the connection password. Crypto errors: the PHC
  // reader's (prefixed "Invalid password hash: "), "Password hash has no output",
  // "Password hash parameters too long".
  static corvane_core::Result<HostPasswordVerifier> from_stored_hash(std::string_view phc);
  // A check nobody passes: the stored form's parameters with a fresh salt, and a random
  // key no password derives to. A viewer sees an ordinary password host and fails as with
  // a wrong password. No Argon2 runs. Crypto error when no random bytes can be had.
  static corvane_core::Result<HostPasswordVerifier> locked();
};

// A judge's verdict on a viewer's proof: whether it held, or why it was refused unchecked.
struct ProofVerdict {
  bool held = false;
  // Refused unchecked for now: the host answers with why and when to try again in place of
  // its key confirmation, which tells a guesser nothing of the password.
  std::optional<RefusedForNow> unheard;
};
// Judges a viewer's proof: runs `check` (true when the proof held) and returns its verdict,
// or refuses the proof unchecked.
using ProofJudge = std::function<ProofVerdict(const std::function<bool()>& check)>;

struct HandshakeRole {
  struct Host {
    std::optional<HostPasswordVerifier> password_verifier;
    // Approved through signalling; a viewer that presents a key must prove one of them.
    std::vector<SessionKey> session_keys;
    // Asked for the one-time codes to try in place of the password key once a viewer's
    // proof has come and does not hold with it; only with a password verifier, whose
    // parameters they were derived under. A viewer that never sends a proof tries no code.
    std::function<std::vector<OneTimeKey>()> one_time_keys;
    // When set, the viewer's hello must arrive within it.
    std::optional<Clock::duration> hello_timeout;
    // When set, the viewer's proof is checked only through it, once the proof has come, with
    // nothing suspended in between: a caller that counts failures can judge the proofs of
    // handshakes that run side by side one at a time.
    ProofJudge judge;
  };
  struct Viewer {
    std::optional<std::string> password;    // typed by the user for this connection
    std::optional<SessionKey> session_key;  // received with the host's acceptance
    // Carried by the relay: only there does a host refuse a proof unheard, so only there is
    // its refusal for now taken as one.
    bool relayed = false;
  };
  std::variant<Host, Viewer> value;
};

struct HandshakeOutcome {
  ReadHalf read_half;
  WriteHalf write_half;
  std::shared_ptr<corvane_crypto::P2pCipher> cipher;  // shared by the read loop and the writer
  bool used_session_key = false;
  std::optional<SessionKey> session_key;  // the key it proved, when used_session_key
  std::optional<std::uint64_t> one_time_key;  // the one-time code it proved in place of the password
  // Host: the key of the password check the viewer passed (with the password or with a
  // one-time code of that check); none when no check was in force.
  std::optional<PasswordKey> password_key;
};

// Runs the handshake on `stream`, which it takes over: on failure the connection is
// closed. The viewer sends its key confirmation first; the host sends its own only after
// the viewer's has held, and otherwise closes the connection, which the viewer then
// reports as the refusal below; a proof its judge refuses unchecked for now is answered so,
// and both ends return refused_for_now() (a viewer only when relayed; elsewhere it reports
// the answer as the refusal below). Network errors: "P2P handshake timed out" (settings.handshake_timeout
// or the host's hello_timeout passed),
// the frame texts of stream.hpp, "Peer presented a session key but no session was
// approved" (host), "Invalid P2P handshake key", "P2P peer failed authentication",
// "Password key task failed: " + the task's text (viewer). Auth errors: "The remote PC
// requires a password" (viewer), "Wrong password or the connection was not approved".
// The password derivation's own Crypto errors come back unchanged.
asio::awaitable<corvane_core::Result<HandshakeOutcome>> handshake(tcp::socket stream, HandshakeRole role,
                                                                  LanSessionSettings settings = {});

// The same with a given ephemeral key pair in place of a fresh one, so that a test can pin
// every byte of an exchange. Never for a real session: a pair used twice exposes both.
asio::awaitable<corvane_core::Result<HandshakeOutcome>> handshake_with_key_pair(
    tcp::socket stream, HandshakeRole role, corvane_crypto::X25519KeyPair own_pair, LanSessionSettings settings = {});

// Derives the viewer's password key on the runtime's blocking pool. The derivation's
// errors unchanged; a job that failed otherwise gives the Network error "Password key
// task failed: " and its text. Cancelling the caller leaves the job to finish unobserved.
asio::awaitable<corvane_core::Result<PasswordKey>> spawn_password_key(std::string password, std::string params);

}  // namespace corvane_network::lan_session
