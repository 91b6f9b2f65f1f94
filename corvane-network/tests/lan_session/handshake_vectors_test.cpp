// Whole handshakes pinned byte for byte. Two ends of this code always agree with each
// other, so a fault both share (a hello left out of the transcript, a label swapped) goes
// unseen between them; here each end meets a peer that plays back bytes computed without
// this code base. handshake_vectors.py beside this file computed every constant below from
// the byte layout alone (X25519 and ChaCha20-Poly1305 from Python's `cryptography`
// package, HKDF and HMAC-SHA256 written out on hashlib/hmac).
#include <gtest/gtest.h>

#include "corvane_network/lan_session/handshake.hpp"
#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

// RFC 7748, section 6.1: the host is Alice, the viewer Bob.
constexpr std::string_view kHostSecret = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kHostPublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kViewerSecret = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr std::string_view kViewerPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

constexpr std::uint8_t kSessionKeyFill = 0x5a;
// The Argon2 reference implementation's own vector: password "password", salt "somesalt".
constexpr std::string_view kPassword = "password";
constexpr std::string_view kStoredHash =
    "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA";
constexpr std::string_view kPasswordParams = "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ";

// The first record each end sends: a frame from the host, a pointer move from the viewer.
const std::string kHostPayload = "first frame";

struct Vector {
  const char* name;
  bool session_key;
  bool password;
  std::string_view host_tag;
  std::string_view viewer_tag;
  std::string_view host_record;  // header and sealed body
  std::string_view viewer_record;
};

constexpr Vector kVectors[] = {
    {"no secret", false, false, "3df4cd3e19c198d9e397edf889200e2dd080c1d55f518de5125981151b9210bd",
     "92963d79a39a7a348761ca212f6fdb6d3eb5237b35719128e2ebd0a192082409",
     "010000001b49a7e51dc2e25ff0d698f0706ef81d46e425374a11d35350d3197d",
     "02000000188bdd3979a5b1790bc5f05e0dcab3673b1118b3bb6e5c85fa"},
    {"session key", true, false, "d5408596c34d43fc4ba5e0202fa5bd3637c2f8a5d5bf7617d5338e83255d0de4",
     "2c1cccd5003c2ba818c656c46280081d85b98d9104775733887f6dc60bc4867c",
     "010000001ba6ba6fa54b9eeb11c7a611c790b0491078c5216b2110a6f95815ce",
     "0200000018fd93fb50c34929bc724d7ca1e650b9b3f3b616c8c7e820e2"},
    {"password", false, true, "23e1ce32a196bb522242048ffbc95f01b38de3d0aa9a9e4f18bfbba664f6afb7",
     "446872d5a34b150b34ebeb7b76ed0f19d77738fb7a83a0c460a8a0867eb04c44",
     "010000001bc56331ddc7cf76159426b37568da0316c32a11f003ca211656fe48",
     "02000000184ff06c508c2ef9e3ffc69cc1d63ee926dfa231486df515d1"},
    {"session key and password", true, true, "816e6f1cf02b5b577109741afeafeca93faa1ed5f6b7c5c158e38f3ec26d1012",
     "ba921a19efb0ef747f83ede8126992c27f1a1757c7ab53aa5d5d32c2f69633cb",
     "010000001b556cdead25f541b73c7d8f197e8b8573c4cb1a7a37bf78240b66cf",
     "02000000180039ab9af8614a3ec0115a3de8e4e0330ced3565bcbc9077"},
};

Bytes hello_frame_of(std::string_view public_key, std::uint8_t flags, std::string_view text) {
  const Bytes key = from_hex(public_key);
  const Bytes hello = HandshakeHello::encode(flags, std::span<const std::uint8_t, 32>(key.data(), 32), text);
  return frame_bytes(kind_byte(LanRecordKind::Hello), static_cast<std::uint32_t>(hello.size()), hello);
}

Bytes tag_frame_of(std::string_view tag) {
  return frame_bytes(kind_byte(LanRecordKind::KeyConfirm), kKeyConfirmLength, from_hex(tag));
}

corvane_crypto::X25519KeyPair pair_of(std::string_view secret) {
  const Bytes bytes = from_hex(secret);
  return corvane_crypto::X25519KeyPair::from_secret(std::span<const std::uint8_t, 32>(bytes.data(), 32)).value();
}

// What one end put on the wire, split where the handshake's frames end.
struct Sent {
  std::string error;  // the end's failure, if it failed
  std::string hello, tag, record;
};

// Runs one end with its fixed pair against a peer that has already sent `peer_bytes`;
// once through, the end seals `payload` as its first record and closes.
awaitable<Sent> run_end(HandshakeRole role, std::string_view secret, Bytes peer_bytes, std::uint8_t kind,
                        Bytes payload, std::size_t hello_size) {
  LanSessionSettings settings;
  settings.handshake_timeout = 15s;  // the viewer runs Argon2 over 64 MiB, slow under sanitizers
  auto pair = co_await loopback_pair();
  co_await write_raw(pair.client, peer_bytes);
  auto own = handshake_with_key_pair(std::move(pair.server), std::move(role), pair_of(secret), settings);
  auto outcome = co_await std::move(own);
  Sent sent;
  if (outcome) {
    auto written = co_await write_record(outcome->write_half, *outcome->cipher, kind, payload);
    if (!written) sent.error = written.error().to_string();
    outcome->write_half.shutdown_send();
  } else {
    sent.error = outcome.error().to_string();
  }
  const auto [bytes, clean] = co_await read_to_end(pair.client);
  const std::string all = to_hex(bytes);
  const std::size_t tag_start = 2 * hello_size, record_start = tag_start + 2 * (kFrameHeaderSize + kKeyConfirmLength);
  sent.hello = all.substr(0, tag_start);
  sent.tag = all.substr(std::min(tag_start, all.size()), record_start - tag_start);
  sent.record = all.substr(std::min(record_start, all.size()));
  co_return sent;
}

class HandshakeVectorsTest : public RuntimeTest {};

TEST_F(HandshakeVectorsTest, EachEndSendsThePinnedTagAndFirstRecord) {
  const Bytes viewer_payload = encode_mouse_move(3, 4);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const std::optional<SessionKey> session_key =
        v.session_key ? std::optional(key_of(kSessionKeyFill)) : std::nullopt;
    const std::string_view params = v.password ? kPasswordParams : std::string_view{};
    const Bytes host_hello = hello_frame_of(kHostPublic, v.password ? hello_flags::kPasswordRequired : 0, params);
    const Bytes viewer_hello = hello_frame_of(kViewerPublic, v.session_key ? hello_flags::kSessionKey : 0, {});

    // The host meets a viewer that sends its hello and its tag at once.
    auto verifier = v.password ? std::optional(HostPasswordVerifier::from_stored_hash(kStoredHash).value())
                               : std::nullopt;
    const Sent host = run_bounded(
        runtime_, run_end(host_role(std::move(verifier), session_key), kHostSecret,
                          join_bytes(viewer_hello, tag_frame_of(v.viewer_tag)), kind_byte(LanRecordKind::Frame),
                          Bytes(kHostPayload.begin(), kHostPayload.end()), host_hello.size()));
    EXPECT_EQ(host.error, "");
    EXPECT_EQ(host.hello, to_hex(host_hello));
    EXPECT_EQ(host.tag, to_hex(tag_frame_of(v.host_tag)));
    EXPECT_EQ(host.record, v.host_record);

    // The viewer meets a host that does the same.
    const auto password = v.password ? std::optional<std::string>(kPassword) : std::nullopt;
    const Sent viewer = run_bounded(
        runtime_, run_end(viewer_role(password, session_key), kViewerSecret,
                          join_bytes(host_hello, tag_frame_of(v.host_tag)), kind_byte(LanRecordKind::MouseMove),
                          viewer_payload, viewer_hello.size()));
    EXPECT_EQ(viewer.error, "");
    EXPECT_EQ(viewer.hello, to_hex(viewer_hello));
    EXPECT_EQ(viewer.tag, to_hex(tag_frame_of(v.viewer_tag)));
    EXPECT_EQ(viewer.record, v.viewer_record);
  }
}

}  // namespace
}  // namespace corvane_network::lan_session
