// The handshake between two real ends over loopback: every combination of session key and
// password, and peers that misbehave in the middle of it.
#include "corvane_network/lan_session/handshake.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

// Each end's outcome as text, plus whether each end used the session key; the two flags stay false
// unless both ends succeed, which is what the failing cases in the table expect.
struct Ends {
  std::string host;
  std::string viewer;
  bool host_used_key = false;
  bool viewer_used_key = false;
};

// Runs both ends of a handshake over loopback; each end's outcome as text.
awaitable<Ends> handshake_ends(HandshakeRole host_role, HandshakeRole viewer_role, LanSessionSettings config) {
    // The server socket becomes the host's end and the client socket the viewer's.
    auto pair = co_await loopback_pair();
    // Awaitables are built before their co_await: GCC 12 destroys aggregate and lambda
    // temporaries inside a co_await expression twice.
    const auto executor = co_await boost::asio::this_coro::executor;
    // The host runs as its own task so both ends progress at once: awaiting one end before
    // starting the other would leave it waiting for messages that never come, as the lone-end
    // timeout cases show.
    auto host_task = corvane_runtime::spawn(executor, handshake(std::move(pair.server), std::move(host_role), config));
    auto viewer_side = handshake(std::move(pair.client), std::move(viewer_role), config);
    auto viewer_outcome = co_await std::move(viewer_side);
    // A failed viewer closes its stream, which ends the host's wait as well.
    auto joined = co_await host_task.join();
    // The joined task's result is unwrapped to the host's handshake outcome before both outcomes
    // are turned into text.
    auto host_outcome = std::move(joined).value();
    Ends ends{outcome_text(host_outcome), outcome_text(viewer_outcome)};
    // Records are exchanged only when both ends succeeded, so a failing case is judged by its
    // outcome texts alone.
    if (host_outcome && viewer_outcome) {
      ends.host_used_key = host_outcome->used_session_key;
      ends.viewer_used_key = viewer_outcome->used_session_key;
      // The first record each end seals uses counter 0, and the keys match both ways.
      EXPECT_EQ(host_outcome->cipher->counters().send, 0u);
      // The two directions carry different payloads, so crossed keys or crossed streams would
      // deliver the wrong bytes instead of passing unnoticed.
      const Bytes frame(2, 0x11);
      const Bytes move = encode_mouse_move(3, 4);
      // Both records are written before either is read, so neither write waits for the other end
      // to read.
      auto to_viewer = co_await write_record(host_outcome->write_half, *host_outcome->cipher, 1, frame);
      auto to_host = co_await write_record(viewer_outcome->write_half, *viewer_outcome->cipher, 2, move);
      EXPECT_TRUE(to_viewer && to_host);
      // A read has two levels: the outer one fails on a stream error, the inner one is empty when
      // no record came; both must hold before the payload is compared.
      auto at_viewer = co_await read_record(viewer_outcome->read_half, *viewer_outcome->cipher);
      auto at_host = co_await read_record(host_outcome->read_half, *host_outcome->cipher);
      EXPECT_TRUE(at_viewer && *at_viewer && (*at_viewer)->payload == frame) << outcome_text(at_viewer);
      EXPECT_TRUE(at_host && *at_host && (*at_host)->payload == move) << outcome_text(at_host);
    }
    co_return ends;
}

// Drives the two-ended handshake to completion on `runtime` through `run_bounded`; settings
// default to a plain `LanSessionSettings`.
Ends run_handshake(corvane_runtime::Runtime& runtime, HandshakeRole host, HandshakeRole viewer,
                   LanSessionSettings settings = {}) {
  return run_bounded(runtime, handshake_ends(std::move(host), std::move(viewer), settings));
}

class HandshakeTest : public RuntimeTest {
protected:
  // Built once, on first use, and shared by every case and test that asks a password of "open
  // sesame".
  static const HostPasswordVerifier& verifier() {
    static const HostPasswordVerifier verifier = verifier_for("open sesame");
    return verifier;
  }
};

// Both ends report this same text when the password or the key behind it is wrong.
constexpr std::string_view kWrongPassword = "Authentication error: Wrong password or the connection was not approved";
constexpr std::string_view kPeerFailed = "Network error: P2P peer failed authentication";
// A prefix only: the host sees its read fail once the viewer gives up, and the cause after it is
// not pinned.
constexpr std::string_view kHostClosed = "Network error: P2P handshake read failed: ";

// Each case pairs a host role with a viewer role and checks both outcomes, and that both ends
// agree on whether the session key was used.
TEST_F(HandshakeTest, SessionKeysAndPasswordsDecideWhoGetsIn) {
  const SessionKey approved = key_of(0xa1);
  const SessionKey other = key_of(0xb2);
  struct Case {
    std::string name;
    HandshakeRole host;
    HandshakeRole viewer;
    std::string host_outcome;  // a trailing '*' means "starts with"
    std::string viewer_outcome;
    bool used_key = false;
  };
  const std::vector<Case> cases = {
      {"no secrets", host_role(), viewer_role(), "ok", "ok"},
      {"approved session key", host_role(std::nullopt, approved), viewer_role(std::nullopt, approved), "ok", "ok", true},
      {"host holds a key the viewer does not present", host_role(std::nullopt, approved), viewer_role(), "ok", "ok"},
      {"viewer presents a key the host never approved", host_role(), viewer_role(std::nullopt, approved),
       "Network error: Peer presented a session key but no session was approved", std::string(kPeerFailed)},
      {"different session key", host_role(std::nullopt, approved), viewer_role(std::nullopt, other),
       std::string(kPeerFailed), std::string(kPeerFailed)},
      {"right password", host_role(verifier()), viewer_role("open sesame"), "ok", "ok"},
      {"wrong password", host_role(verifier()), viewer_role("open sesam"), std::string(kWrongPassword),
       std::string(kWrongPassword)},
      {"no password", host_role(verifier()), viewer_role(), std::string(kHostClosed) + "*",
       "Authentication error: The remote PC requires a password"},
      {"empty password", host_role(verifier(), approved), viewer_role("", approved), std::string(kHostClosed) + "*",
       "Authentication error: The remote PC requires a password"},
      {"password the host does not ask for", host_role(), viewer_role("open sesame"), "ok", "ok"},
      {"right key, wrong password", host_role(verifier(), approved), viewer_role("nope", approved),
       std::string(kWrongPassword), std::string(kWrongPassword)},
      {"wrong key, right password", host_role(verifier(), approved), viewer_role("open sesame", other),
       std::string(kWrongPassword), std::string(kWrongPassword)},
      {"right key and password", host_role(verifier(), approved), viewer_role("open sesame", approved), "ok", "ok",
       true},
  };
  // Example: an expected "abc*" matches "abcdef" by prefix; without the star the texts must be
  // equal.
  const auto matches = [](const std::string& actual, const std::string& expected) {
    if (expected.ends_with('*')) return actual.starts_with(expected.substr(0, expected.size() - 1));
    return actual == expected;
  };
  // Each case gets a fresh loopback pair, so one case's failure cannot leave bytes on another's
  // stream.
  for (const auto& c : cases) {
    const Ends ends = run_handshake(runtime_, c.host, c.viewer);
    EXPECT_TRUE(matches(ends.host, c.host_outcome)) << c.name << ": host " << ends.host;
    EXPECT_TRUE(matches(ends.viewer, c.viewer_outcome)) << c.name << ": viewer " << ends.viewer;
    EXPECT_EQ(ends.host_used_key, c.used_key) << c.name;
    EXPECT_EQ(ends.viewer_used_key, c.used_key) << c.name;
  }
}

// A peer written by hand: it sends `frames` and then holds the connection open.
std::string handshake_against(corvane_runtime::Runtime& runtime, HandshakeRole role, Bytes frames,
                              LanSessionSettings settings = {}) {
  // The lambda takes its inputs as parameters, not captures: parameters are moved into the
  // coroutine frame, while captures would live in the temporary lambda, which is gone before the
  // coroutine finishes.
  return run_bounded(runtime, [](HandshakeRole own, Bytes sent, LanSessionSettings config) -> awaitable<std::string> {
    auto pair = co_await loopback_pair();
    // Everything in `sent` is written before the own end starts; the client side then stays open,
    // so an end still waiting for more ends in a timeout rather than end of file.
    co_await write_raw(pair.client, sent);
    auto own_side = handshake(std::move(pair.server), std::move(own), config);
    auto outcome = co_await std::move(own_side);
    co_return outcome_text(outcome);
  }(std::move(role), std::move(frames), settings));
}

// Wraps an encoded hello in a frame of kind 16, the first byte `probe_for_host_tag` expects from a
// host, with the hello's length in the header.
Bytes hello_frame(std::uint8_t flags, std::array<std::uint8_t, 32> key, std::string_view text = {}) {
  const Bytes hello = HandshakeHello::encode(flags, key, text);
  return frame_bytes(16, static_cast<std::uint32_t>(hello.size()), hello);
}

// A 300 ms handshake limit keeps the timeout cases short.
TEST_F(HandshakeTest, MisbehavingPeersAreRefused) {
  LanSessionSettings settings;
  settings.handshake_timeout = 300ms;
  std::array<std::uint8_t, 32> some_key{};
  some_key.fill(9);

  const auto started = Clock::now();
  // Nothing is sent at all, so the host waits out its whole limit, hence the lower bound on the
  // time taken.
  EXPECT_EQ(handshake_against(runtime_, host_role(), {}, settings), "Network error: P2P handshake timed out");
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(handshake_against(runtime_, host_role(), hello_frame(0, some_key), settings),
            "Network error: P2P handshake timed out")
      << "a hello and then silence";
  EXPECT_EQ(handshake_against(runtime_, viewer_role(), hello_frame(0, {}), settings),
            "Network error: Invalid P2P handshake key")
      << "the all-zero public key";
  // A frame of another kind where a hello belongs is reported as a version mismatch.
  EXPECT_EQ(handshake_against(runtime_, host_role(), frame_bytes(17, 6, Bytes(6, 0)), settings),
            "Network error: Peer uses an incompatible Corvane version (update both PCs)");
  Bytes old_version = hello_frame(0, some_key);
  // Overwrites the first byte after the 5-byte frame header; the expected outcome shows the viewer
  // reads it as the protocol version.
  old_version[5] = 1;
  EXPECT_EQ(handshake_against(runtime_, viewer_role(), old_version, settings),
            "Network error: Peer uses an incompatible Corvane version (update both PCs)");
  // The hello is well formed, so the viewer goes on to check the tag frame that follows it.
  EXPECT_EQ(handshake_against(runtime_, viewer_role(), join_bytes(hello_frame(0, some_key), frame_bytes(19, 32, Bytes(32, 0))), settings),
            std::string(kPeerFailed))
      << "a tag that proves nothing";
}

// What a hand-written caller saw of a host that answered its hello and tag.
struct TagProbe {
  std::string host;     // the host's outcome
  Bytes after_hello;    // what the caller received after the host's hello
  bool ended = false;   // the host closed the stream cleanly
};

// A caller that sends a hello and then `tag` (or none, with its stream half-closed when
// `hang_up`), and reads whatever the host sends until it closes.
awaitable<TagProbe> probe_for_host_tag(HandshakeRole host, std::optional<Bytes> tag, bool hang_up,
                                      LanSessionSettings settings) {
  auto pair = co_await loopback_pair();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto host_task = corvane_runtime::spawn(executor, handshake(std::move(pair.server), std::move(host), settings));
  std::array<std::uint8_t, 32> some_key{};
  some_key.fill(9);
  co_await write_raw(pair.client, hello_frame(0, some_key));
  if (tag) co_await write_raw(pair.client, frame_bytes(19, static_cast<std::uint32_t>(tag->size()), *tag));
  // Half-closing lets the host see end of file instead of waiting out its limit.
  if (hang_up) pair.client.shutdown(tcp::socket::shutdown_send);
  // Reads until the host closes; `ended` is true only for a clean close.
  auto [received, ended] = co_await read_to_end(pair.client);
  auto joined = co_await host_task.join();
  TagProbe probe{outcome_text(std::move(joined).value()), {}, ended};
  // Skips the host's hello: with fewer bytes than a frame header nothing is skipped; otherwise the
  // header plus its declared length, e.g. 5 + 40 = 45 bytes for a 40-byte hello.
  const std::size_t hello_size = received.size() < kFrameHeaderSize
                                     ? 0
                                     : kFrameHeaderSize + decode_frame_header(std::span<const std::uint8_t, 5>(
                                                              received.data(), kFrameHeaderSize))
                                                              .length;
  EXPECT_EQ(received.empty() ? 0 : received[0], 16) << "the host's hello comes first";
  // A hello cut short leaves `after_hello` empty rather than reading past the received bytes.
  if (hello_size <= received.size()) probe.after_hello.assign(received.begin() + hello_size, received.end());
  co_return probe;
}

// In every case the host closes cleanly without sending anything after its hello, so a caller
// whose tag fails learns nothing from the host's tag.
TEST_F(HandshakeTest, TheHostShowsItsTagOnlyToAViewerWhoseTagHolds) {
  LanSessionSettings settings;
  settings.handshake_timeout = 300ms;
  struct Case {
    std::string name;
    HandshakeRole host;
    std::optional<Bytes> tag;
    bool hang_up;
    std::string host_outcome;
  };
  // Without a password the same zero tag is a plain failed peer, not a wrong password.
  const std::vector<Case> cases = {
      {"no tag, then the end of its stream", host_role(verifier()), std::nullopt, true,
       "Network error: P2P handshake read failed: unexpected end of file"},
      {"no tag and silence", host_role(verifier()), std::nullopt, false, "Network error: P2P handshake timed out"},
      {"a tag of zeros", host_role(verifier()), Bytes(32, 0), false, std::string(kWrongPassword)},
      {"a tag of zeros to a host holding a session key too", host_role(verifier(), key_of(0x5a)), Bytes(32, 0), false,
       std::string(kWrongPassword)},
      {"a tag of zeros to a host without a password", host_role(), Bytes(32, 0), false, std::string(kPeerFailed)},
  };
  for (const auto& c : cases) {
    const TagProbe probe = run_bounded(runtime_, probe_for_host_tag(c.host, c.tag, c.hang_up, settings));
    EXPECT_EQ(probe.host, c.host_outcome) << c.name;
    EXPECT_TRUE(probe.after_hello.empty()) << c.name << ": " << probe.after_hello.size() << " bytes after the hello";
    EXPECT_TRUE(probe.ended) << c.name;
  }
}

// Each hello sets a flag meant for the opposite role as well; the outcomes show which bit each end
// acts on.
TEST_F(HandshakeTest, EachSideReadsOnlyTheFlagOfTheOtherRole) {
  std::array<std::uint8_t, 32> some_key{};
  some_key.fill(9);
  LanSessionSettings settings;
  settings.handshake_timeout = 300ms;
  // A host hello with flags 3 asks for a password; the viewer acts on that bit alone.
  EXPECT_EQ(handshake_against(runtime_, viewer_role(), hello_frame(3, some_key, verifier().params), settings),
            "Authentication error: The remote PC requires a password");
  // A viewer hello with flags 2 presents no session key: the host, holding none, goes on
  // to wait for the tag instead of refusing.
  EXPECT_EQ(handshake_against(runtime_, host_role(), hello_frame(2, some_key), settings),
            "Network error: P2P handshake timed out");
}

TEST_F(HandshakeTest, UnreasonablePasswordParametersAreRefusedUnchanged) {
  std::array<std::uint8_t, 32> some_key{};
  some_key.fill(9);
  // The viewer refuses these parameters before using them, and the outcome is that refusal's text.
  const std::string greedy = "$argon2id$v=19$m=9999999,t=2,p=1$c29tZXNhbHRzb21lc2FsdA";
  EXPECT_EQ(handshake_against(runtime_, viewer_role("pw"), hello_frame(2, some_key, greedy)),
            "Cryptography error: Remote PC asked for unreasonable password parameters");
}

// The answer a host gives in place of its tag when it refuses a proof unheard, byte by byte:
// the mark, the cause, the reserved byte and the wait in seconds, big-endian.
Bytes refusal_answer(std::uint8_t cause, std::uint8_t reserved, std::uint32_t seconds) {
  // 26 mark bytes, the cause, the reserved byte and 4 bytes of wait make 32, the size of the tag
  // frame this answer stands in for.
  const std::string_view mark = "corvane:refused-for-now:v1";
  Bytes answer(mark.begin(), mark.end());
  answer.push_back(cause);
  answer.push_back(reserved);
  // Most significant byte first: 900 seconds gives 00 00 03 84.
  for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<std::uint8_t>(seconds >> shift));
  return answer;
}

// A host refuses a proof unheard only on a relayed stream, with or without a password
// check in force (an attended host may ask for none). A viewer honours the mark there alone,
// and only in the form a host writes, its wait capped at the longest block a host sets;
// anything else answered in place of the tag is the tag that failed.
TEST_F(HandshakeTest, TheRefusalMarkIsHonouredOnlyWhereAndAsAHostSendsIt) {
  // Cause 1 yields this text and cause 2 the text in `kOthers`, each followed by the wait.
  constexpr std::string_view kOwn =
      "Network error: Connection rejected: the remote PC refuses new sessions from this PC for now, after failed "
      "password attempts; try again in ";
  constexpr std::string_view kOthers =
      "Network error: Connection rejected: the remote PC refuses new sessions from PCs it has not admitted before for "
      "now, after failed password attempts from other PCs; try again in ";
  const SessionKey key = key_of(0x3c);
  // Builds a viewer with an optional password, the shared key when `with_key` is set, and whether
  // its stream is relayed.
  const auto viewer = [&](std::optional<std::string> password, bool with_key, bool relayed) {
    return HandshakeRole{HandshakeRole::Viewer{std::move(password), with_key ? std::optional(key) : std::nullopt, relayed}};
  };
  const auto relayed_key = viewer(std::nullopt, true, true);
  const auto relayed_password = viewer("open sesame", true, true);
  std::array<std::uint8_t, 32> host_key{};
  host_key.fill(9);
  const Bytes open_hello = hello_frame(0, host_key);
  // Asks for a password and carries the verifier's parameters, so a viewer with one goes on to
  // answer.
  const Bytes password_hello = hello_frame(hello_flags::kPasswordRequired, host_key, verifier().params);
  struct Case {
    std::string name;
    HandshakeRole viewer;
    Bytes hello;
    Bytes answer;
    std::string outcome;
  };
  // A wait of 0 reads as 1 s and any wait above 900 s as 900 s; a nonzero reserved byte, a cause
  // other than 1 or 2, or a direct stream makes the answer count as a failed tag, reported as a
  // wrong password when the hello asked for one.
  const std::vector<Case> cases = {
      {"relayed, session key alone", relayed_key, open_hello, refusal_answer(1, 0, 30), std::string(kOwn) + "30 s"},
      {"relayed, password and key", relayed_password, password_hello, refusal_answer(2, 0, 60),
       std::string(kOthers) + "60 s"},
      {"no wait", relayed_key, open_hello, refusal_answer(1, 0, 0), std::string(kOwn) + "1 s"},
      {"the longest block", relayed_key, open_hello, refusal_answer(2, 0, 900), std::string(kOthers) + "900 s"},
      {"a second past it", relayed_key, open_hello, refusal_answer(2, 0, 901), std::string(kOthers) + "900 s"},
      {"the widest wait", relayed_key, open_hello, refusal_answer(1, 0, 0xFFFFFFFF), std::string(kOwn) + "900 s"},
      {"reserved byte set", relayed_key, open_hello, refusal_answer(1, 1, 30), std::string(kPeerFailed)},
      {"reserved byte full", relayed_password, password_hello, refusal_answer(2, 0xFF, 30),
       std::string(kWrongPassword)},
      {"no cause", relayed_key, open_hello, refusal_answer(0, 0, 30), std::string(kPeerFailed)},
      {"an unknown cause", relayed_key, open_hello, refusal_answer(3, 0, 30), std::string(kPeerFailed)},
      {"direct, session key", viewer(std::nullopt, true, false), open_hello, refusal_answer(1, 0, 30),
       std::string(kPeerFailed)},
      {"direct, password and key", viewer("open sesame", true, false), password_hello, refusal_answer(1, 0, 30),
       std::string(kWrongPassword)},
      {"LAN, password", viewer("open sesame", false, false), password_hello, refusal_answer(2, 0, 30),
       std::string(kWrongPassword)},
      {"LAN, no secrets", viewer(std::nullopt, false, false), open_hello, refusal_answer(1, 0, 30),
       std::string(kPeerFailed)},
  };
  for (const auto& c : cases) {
    // Each answer is sent as the key-confirm frame following the hello, exactly where the host's
    // tag would be.
    const Bytes frames = join_bytes(c.hello, frame_bytes(kind_byte(LanRecordKind::KeyConfirm), 32, c.answer));
    EXPECT_EQ(handshake_against(runtime_, c.viewer, frames), c.outcome) << c.name;
  }
}

TEST(HostPasswordVerifierTest, IsMadeFromTheStoredHash) {
  // A fresh hash of "pw" from the crypto library, so the verifier is tested against the stored
  // form the library itself writes.
  const auto stored = corvane_crypto::hash_password("pw").value();
  const auto verifier = HostPasswordVerifier::from_stored_hash(stored);
  ASSERT_TRUE(verifier) << verifier.error();
  // The parameters are the stored hash up to its last '$', and the key is derived again from "pw"
  // and those parameters.
  EXPECT_EQ(verifier->params, stored.substr(0, stored.rfind('$')));
  EXPECT_EQ(verifier->password_key, corvane_crypto::derive_password_key("pw", verifier->params).value());

  // The parameters alone lack the hash part after the last '$' and are refused with their own
  // error; text without the hash form is refused as well.
  const auto without_hash = HostPasswordVerifier::from_stored_hash(verifier->params);
  ASSERT_FALSE(without_hash);
  EXPECT_EQ(without_hash.error().to_string(), "Cryptography error: Password hash has no output");
  EXPECT_FALSE(HostPasswordVerifier::from_stored_hash("plain text"));
}

}  // namespace
}  // namespace corvane_network::lan_session
