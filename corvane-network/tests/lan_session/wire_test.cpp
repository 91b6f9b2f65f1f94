// The session's byte format: hello, record payloads, the host's decoding, texts, and the
// addresses worth connecting to.
#include "corvane_network/lan_session/wire.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/host_event.hpp"

namespace corvane_network::lan_session {
namespace {

// The one error text every malformed hello below must produce, whatever check it failed.
constexpr std::string_view kIncompatible = "Peer uses an incompatible Corvane version (update both PCs)";

// Narrows each int to a byte, so character literals and values such as 0xff can be mixed in one
// list; a value above 255 would wrap modulo 256.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Encodes a valid hello with flags 3, a key of 7s and `text_length` 'p' characters, then
// overwrites byte 0 so a test can forge an unsupported version. The default of 2 is the version
// the decoder accepts.
Bytes hello_with(std::size_t text_length, std::uint8_t version = 2) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  Bytes body = HandshakeHello::encode(3, key, std::string(text_length, 'p'));
  body[0] = version;
  return body;
}

// Layout traced from the assertions: byte 0 is the version (2), byte 1 the flags, bytes 2..33 the
// 32-byte key (key[31] = 31 lands at 33), bytes 34..35 the big-endian text length (0, 14), then
// the text. That gives 36 + 14 = 50 bytes.
TEST(HandshakeHelloTest, EncodesTheLayoutAndDecodesItBack) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const Bytes body = HandshakeHello::encode(2, key, "$argon2id$v=19");
  ASSERT_EQ(body.size(), 36u + 14u);
  EXPECT_EQ(body[0], 2);
  EXPECT_EQ(body[1], 2);
  EXPECT_EQ(body[2], 0);
  EXPECT_EQ(body[33], 31);
  EXPECT_EQ(body[34], 0);
  EXPECT_EQ(body[35], 14);

  auto hello = HandshakeHello::decode(body);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->flags, 2);
  EXPECT_EQ(hello->public_key, key);
  EXPECT_EQ(hello->text, "$argon2id$v=19");

  // A 256-byte text makes a 36 + 256 = 292-byte body, the largest hello length the frame header
  // check below accepts.
  auto longest = HandshakeHello::decode(hello_with(256));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->text.size(), 256u);
  EXPECT_EQ(longest->flags, 3) << "flags are kept exactly as received";
}

TEST(HandshakeHelloTest, RefusesEveryMalformedHello) {
  // 35 bytes: one short of the fixed 36-byte part, so even an empty text cannot be read.
  Bytes short_body = hello_with(0);
  short_body.pop_back();
  Bytes too_long_text = hello_with(3);
  too_long_text.push_back('x');  // 40 bytes whose text length says 3
  // The length field says 4, but only 3 text bytes follow.
  Bytes too_short_text = hello_with(4);
  too_short_text.pop_back();
  // Bytes 36..37 are the two text bytes. 0xc3 opens a two-byte sequence, but 0x28 is not a
  // continuation byte, so the lengths agree while the text is invalid.
  Bytes not_utf8 = hello_with(2);
  not_utf8[36] = 0xc3;
  not_utf8[37] = 0x28;
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"35 bytes", short_body},          {"empty", {}},
      {"version 1", hello_with(0, 1)},   {"version 3", hello_with(0, 3)},
      {"length above text", too_long_text}, {"length below text", too_short_text},
      {"text not UTF-8", not_utf8},
  };
  for (const auto& [name, body] : cases) {
    auto hello = HandshakeHello::decode(body);
    ASSERT_FALSE(hello) << name;
    EXPECT_EQ(hello.error().kind(), corvane_core::CoreError::Kind::Network) << name;
    EXPECT_EQ(hello.error().text(), kIncompatible) << name;
  }
}

// A header is the kind byte followed by a 32-bit big-endian length, so 0x01020304 becomes 1, 2, 3,
// 4.
TEST(FrameHeaderTest, LimitsOfHandshakeFramesAndRecords) {
  const auto header = encode_frame_header(16, 0x01020304);
  EXPECT_EQ(header, (FrameHeaderBytes{16, 1, 2, 3, 4}));
  const FrameHeader decoded = decode_frame_header(header);
  EXPECT_EQ(decoded.kind, 16);
  EXPECT_EQ(decoded.length, 0x01020304u);

  struct Case {
    std::uint8_t kind;
    std::uint32_t length;
    bool hello_ok;
    bool confirm_ok;
  };
  // The cases pin the windows. A hello (kind 16) is accepted from 36 to 292 bytes inclusive. A key
  // confirmation (kind 19) must be exactly 32 bytes. A kind that does not match the expected one,
  // such as 17, fails both checks whatever its length.
  const Case cases[] = {{16, 35, false, false}, {16, 36, true, false}, {16, 292, true, false},
                        {16, 293, false, false}, {19, 31, false, false}, {19, 32, false, true},
                        {19, 33, false, false}, {17, 40, false, false}};
  for (const auto& c : cases) {
    const FrameHeader h{c.kind, c.length};
    EXPECT_EQ(handshake_header_acceptable(h, 16, kHelloMinLength, kHelloMaxLength), c.hello_ok)
        << int(c.kind) << "/" << c.length;
    EXPECT_EQ(handshake_header_acceptable(h, 19, kKeyConfirmLength, kKeyConfirmLength), c.confirm_ok)
        << int(c.kind) << "/" << c.length;
  }
  // The record bound is inclusive at 16,777,232 bytes. One more byte is refused, and so is the
  // largest 32-bit length.
  EXPECT_TRUE(record_length_acceptable(16'777'232));
  EXPECT_FALSE(record_length_acceptable(16'777'233));
  EXPECT_FALSE(record_length_acceptable(0xffffffff));
}

// A text is a two-byte big-endian length followed by its bytes. On success `position` moves past
// both: {0, 2, 'h', 'i'} gives "hi" and leaves position at 4. Invalid bytes inside a complete text
// become U+FFFD instead of failing.
TEST(ReadTextTest, ReadsLengthPrefixedTextsLeniently) {
  const Bytes payload = bytes({0, 2, 'h', 'i', 0, 3, 0xe2, 0x82, 0xac, 0, 2, 0xff, 'a', 0, 5, 'x'});
  std::size_t position = 0;
  EXPECT_EQ(read_text(payload, position), "hi");
  EXPECT_EQ(position, 4u);
  EXPECT_EQ(read_text(payload, position), "\u20ac");
  EXPECT_EQ(read_text(payload, position), "\ufffd" "a");
  // When a text is incomplete, the read fails and leaves the position where it was, so the caller
  // can report the failure at the right offset.
  const std::size_t before = position;
  EXPECT_EQ(read_text(payload, position), std::nullopt) << "announces 5 bytes, has 1";
  EXPECT_EQ(position, before);
  std::size_t at_end = payload.size() - 1;
  EXPECT_EQ(read_text(payload, at_end), std::nullopt) << "one byte left for the length";
  // A position already beyond the payload yields nullopt as well, rather than reading past the
  // end.
  std::size_t past_end = payload.size() + 5;
  EXPECT_EQ(read_text(payload, past_end), std::nullopt);
}

// A truncated but otherwise valid prefix (e2 82) becomes one replacement. A lead byte whose next
// byte is out of range stands alone, and each stray continuation byte after it gets its own
// replacement. That gives three replacements for the overlong form, the surrogate and the third
// case, and four for the value above U+10FFFF.
TEST(Utf8Test, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {bytes({'a', 0x80, 'b'}), "a\ufffd" "b"},
      {bytes({0xe2, 0x82}), "\ufffd"},                       // truncated sequence: one replacement
      {bytes({0xf0, 0x80, 0x80}), "\ufffd\ufffd\ufffd"},    // overlong lead: each byte apart
      {bytes({0xed, 0xa0, 0x80}), "\ufffd\ufffd\ufffd"},    // surrogate
      {bytes({0xf4, 0x90, 0x80, 0x80}), "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {bytes({0xf0, 0x9f, 0x98, 0x80}), "\U0001f600"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(decode_utf8_lossy(input), expected);
    // The validity check must agree with lossy decoding: an input is valid exactly when decoding
    // returns it unchanged.
    EXPECT_EQ(is_valid_utf8(std::string(input.begin(), input.end())), std::string(input.begin(), input.end()) == expected);
  }
  // Truncation cuts to at most n bytes without splitting a character. "a€b" is 1 + 3 + 1 bytes, so
  // 3 bytes keeps only "a", 4 bytes keeps "a€", and a limit above the size keeps everything.
  EXPECT_EQ(truncate_utf8("a\u20acb", 3), "a");
  EXPECT_EQ(truncate_utf8("a\u20acb", 4), "a\u20ac");
  EXPECT_EQ(truncate_utf8("abc", 10), "abc");
}

TEST(HostEventTest, DecodesEveryKindTheHostTakes) {
  struct Case {
    std::string name;
    std::uint8_t kind;
    Bytes payload;
    std::optional<HostEvent::Value> expected;
  };
  // Traced layouts. Move and scroll are two big-endian int32 values; extra bytes are ignored and
  // fewer than 8 are refused. A button is a number byte then a pressed byte. A key is a 4-byte
  // code and a pressed byte. With 8 bytes it adds a 2-byte scan code and an extended flag; with
  // fewer it decodes as the short form. A request is three texts.
  const std::vector<Case> cases = {
      {"move", 2, bytes({0, 0, 0, 100, 0xff, 0xff, 0xff, 0xff}), HostEvent::MouseMove{100, -1}},
      {"move of 12 bytes uses 8", 2, bytes({0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 9, 9}), HostEvent::MouseMove{1, 2}},
      {"move of 7 bytes", 2, bytes({0, 0, 0, 1, 0, 0, 0}), std::nullopt},
      {"button pressed by any non-zero byte", 3, bytes({1, 2}), HostEvent::MouseButton{1, true}},
      {"button released", 3, bytes({7, 0}), HostEvent::MouseButton{7, false}},
      {"button of 1 byte", 3, bytes({1}), std::nullopt},
      {"key long form", 4, bytes({0, 0, 0, 0x41, 1, 0x00, 0x1e, 1}), HostEvent::Key{0x41, true, 0x1e, true}},
      {"key short form", 4, bytes({0, 0, 0, 0x41, 0}), HostEvent::Key{0x41, false, 0, false}},
      {"key of 7 bytes", 4, bytes({0, 0, 0, 0x41, 1, 0, 0x1e}), HostEvent::Key{0x41, true, 0, false}},
      {"key of 4 bytes", 4, bytes({0, 0, 0, 0x41}), std::nullopt},
      {"scroll", 5, bytes({0xff, 0xff, 0xff, 0xfd, 0, 0, 0, 4}), HostEvent::Scroll{-3, 4}},
      {"scroll of 7 bytes", 5, bytes({0, 0, 0, 1, 0, 0, 0}), std::nullopt},
      {"request", 17, bytes({0, 2, 'p', 'c', 0, 3, '1', '2', '3', 0, 0}),
       HostEvent::ConnectionRequest{{"pc", "123", ""}}},
      {"request with two texts", 17, bytes({0, 2, 'p', 'c', 0, 3, '1', '2', '3'}), std::nullopt},
      {"request whose second text runs past the end", 17, bytes({0, 1, 'a', 0, 9, 'b', 0, 0}), std::nullopt},
      {"request with invalid UTF-8", 17, bytes({0, 1, 0xff, 0, 0, 0, 0}),
       HostEvent::ConnectionRequest{{"\ufffd", "", ""}}},
      {"frame", 1, bytes({1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt},
      {"hello", 16, hello_with(0), std::nullopt},
      {"decision", 18, bytes({1}), std::nullopt},
      {"unassigned", 7, bytes({0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
  };
  // Kinds the host does not take as events (frame, hello, decision, unassigned), and payloads too
  // short for their kind, must decode to nothing.
  for (const auto& c : cases) {
    const auto event = HostEvent::decode(c.kind, c.payload);
    if (!c.expected) {
      EXPECT_FALSE(event) << c.name;
      continue;
    }
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->value, *c.expected) << c.name;
    // Every decoded kind counts as input except the connection request (17).
    EXPECT_EQ(event->is_input(), c.kind != 17) << c.name;
  }
}

TEST(HostEventTest, KeepsNoMoreOfARequestTextThanAViewerSends) {
  std::string long_name(600, 'n');
  long_name.replace(511, 2, "\u00e9");  // a two-byte character across the 512-byte mark
  // 0x02 0x58 announces all 600 bytes, and the four zero bytes after the name are two empty texts.
  // The decoder keeps at most 512 bytes, cut on a character boundary. The two-byte é at bytes
  // 511..512 would straddle that limit, so only 511 'n's remain.
  Bytes payload = bytes({0x02, 0x58});
  payload.insert(payload.end(), long_name.begin(), long_name.end());
  payload.insert(payload.end(), {0, 0, 0, 0});
  const auto event = HostEvent::decode(17, payload);
  ASSERT_TRUE(event);
  const auto& request = std::get<HostEvent::ConnectionRequest>(event->value);
  EXPECT_EQ(request.texts[0], std::string(511, 'n'));
}

// Each encoder must produce the layout the decoder reads: -1 becomes four 0xff bytes, and the
// int32 extremes and a large scan code survive the round trip.
TEST(PayloadTest, InputEncodersMatchTheDecoder) {
  EXPECT_EQ(encode_mouse_move(-1, 2), bytes({0xff, 0xff, 0xff, 0xff, 0, 0, 0, 2}));
  EXPECT_EQ(HostEvent::decode(2, encode_mouse_move(-7, 1 << 30))->value, HostEvent::Value(HostEvent::MouseMove{-7, 1 << 30}));
  EXPECT_EQ(HostEvent::decode(3, encode_mouse_button(4, true))->value, HostEvent::Value(HostEvent::MouseButton{4, true}));
  EXPECT_EQ(HostEvent::decode(4, encode_key(0x5b, true, 0xe05b, true))->value,
            HostEvent::Value(HostEvent::Key{0x5b, true, 0xe05b, true}));
  EXPECT_EQ(HostEvent::decode(5, encode_scroll(INT32_MIN, INT32_MAX))->value,
            HostEvent::Value(HostEvent::Scroll{INT32_MIN, INT32_MAX}));
}

// An empty request is three zero length prefixes, 6 bytes. A 600-byte name is cut to 512 bytes, so
// its prefix is 0x0200 and the payload is 6 + 512 + 9 bytes. The third text is always sent empty.
TEST(PayloadTest, ConnectionRequestCutsEachTextTo512Bytes) {
  EXPECT_EQ(encode_connection_request("", ""), Bytes(6, 0));
  const Bytes payload = encode_connection_request(std::string(600, 'a'), "123456789");
  ASSERT_EQ(payload.size(), 6u + 512u + 9u);
  EXPECT_EQ(payload[0], 0x02);
  EXPECT_EQ(payload[1], 0x00);
  const auto event = HostEvent::decode(17, payload);
  ASSERT_TRUE(event);
  const auto& request = std::get<HostEvent::ConnectionRequest>(event->value);
  EXPECT_EQ(request.texts[0], std::string(512, 'a'));
  EXPECT_EQ(request.texts[1], "123456789");
  EXPECT_EQ(request.texts[2], "");
}

// Only a first byte of exactly 1 means accepted; an empty payload, 0 and 2 all mean refused. The
// bytes after the first become the reason, which is trimmed and has invalid bytes replaced.
TEST(PayloadTest, ApprovalDecisionReadsAcceptanceOnlyFromAFirstByteOfOne) {
  EXPECT_EQ(encode_approval_decision(false, "busy"), bytes({0, 'b', 'u', 's', 'y'}));
  struct Case {
    Bytes payload;
    bool accepted;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {bytes({1}), true, ""},
      {bytes({1, 'o', 'k'}), true, "ok"},
      {{}, false, ""},
      {bytes({0}), false, ""},
      {bytes({2}), false, ""},
      {bytes({0, ' ', '\t', ' '}), false, ""},
      {bytes({0, ' ', 'n', 'o', ' ', '\n'}), false, "no"},
      {bytes({0, 0xc2, 0xa0, 'x', 0xff}), false, "x\ufffd"},
      // The reason becomes the viewer's error text: cleaned like every peer text, a C1
      // control (U+009B) replaced once as the one character it is.
      {bytes({0, 0x1b, '[', '2', 'J', 0xe2, 0x80, 0xae, 'o', 'k', '\n', 0xc2, 0x9b, 'x'}), false,
       "\ufffd[2Jok\ufffd\ufffdx"},
      {bytes({0, ' ', 0xe2, 0x80, 0xae, ' ', 'n', 'o', ' ', 0xe2, 0x81, 0xa9, ' '}), false, "no"},
      {bytes({0, 0xe2, 0x80, 0x8b, 0xe2, 0xa0, 0x80, 0xcc, 0x81}), false, ""},  // nothing visible: none
  };
  // In the cleaning cases, ESC and the newline each become one replacement, while the formatting
  // characters around "ok" and "no" are dropped. A reason with no visible character becomes empty.
  for (const auto& c : cases) {
    const auto decision = decode_approval_decision(c.payload);
    EXPECT_EQ(decision.accepted, c.accepted);
    EXPECT_EQ(decision.reason, c.reason);
  }
  // A 2000-byte reason is cut to kMaxDecisionReason bytes.
  Bytes long_reason(2000, 'r');
  long_reason.insert(long_reason.begin(), 0);
  EXPECT_EQ(decode_approval_decision(long_reason).reason.size(), kMaxDecisionReason);
}

// Only literal unicast addresses survive, LAN address first, with a duplicate public address
// dropped. Loopback, unspecified, link-local, broadcast and multicast addresses are refused,
// including the IPv4-mapped loopback. Texts with spaces, ports, brackets, zone suffixes or host
// names are refused too. IPv6 text keeps the case it was given in.
TEST(CandidateAddressesTest, KeepsOnlyAddressesAPeerMaySendUsTo) {
  using Texts = std::vector<std::string>;
  struct Case {
    std::string lan;
    std::optional<std::string> public_ip;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20", "203.0.113.9", {"192.168.1.20", "203.0.113.9"}},
      {"192.168.1.20", "192.168.1.20", {"192.168.1.20"}},
      {"192.168.1.20", std::nullopt, {"192.168.1.20"}},
      {"127.0.0.1", "203.0.113.9", {"203.0.113.9"}},
      {"127.8.9.10", std::nullopt, {}},
      {"0.0.0.0", "203.0.113.9", {"203.0.113.9"}},
      {"169.254.10.1", "203.0.113.9", {"203.0.113.9"}},
      {"255.255.255.255", "224.0.0.1", {}},
      {"::1", "2001:db8::7", {"2001:db8::7"}},
      {"::", "fe80::1", {}},
      {"ff02::1", "::ffff:127.0.0.1", {}},
      {"::ffff:192.168.1.20", std::nullopt, {"::ffff:192.168.1.20"}},
      {" 192.168.1.20", "192.168.1.20:47900", {}},
      {"[2001:db8::7]", "fe80::1%eth0", {}},
      {"host.example", "", {}},
      {"10.0.0.5", "2001:DB8::7", {"10.0.0.5", "2001:DB8::7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_addresses(c.lan, c.public_ip), c.expected) << c.lan << " / " << c.public_ip.value_or("-");
  }
}

}  // namespace
}  // namespace corvane_network::lan_session
