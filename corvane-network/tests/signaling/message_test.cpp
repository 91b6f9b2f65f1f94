// The JSON form of the signalling messages: every variant written and read back, the other
// arrangements the reader accepts, and the reader's exact error texts with their positions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_network/signaling/message.hpp"

namespace corvane_network::signaling {
namespace {

namespace m = message;

// Three fixed identifiers. Each macro below must spell the same value as its constant, because the
// tables compare structs built from these constants against text built from the macros.
const Uuid kA = Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").value();
const Uuid kB = Uuid::parse("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9").value();
const Uuid kC = Uuid::parse("ffffffff-0000-4000-8000-000000000001").value();
// The same identifiers as literals, to be spliced into the raw strings of the tables.
#define ID_A "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"
#define ID_B "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"
#define ID_C "ffffffff-0000-4000-8000-000000000001"

// Every device in the tables shares these fields and differs only in its name, so device("one")
// and device("two") are equal everywhere else.
DiscoveredDevice device(std::string name) {
  return {kB, "CRV-123-456", std::move(name), "cHVia2V5", true, 1700000000, "1.2.0", "3"};
}

// Turns a read into one comparable string. A success gives "(read " plus the message written back,
// so a row that should fail but parses shows what it became. A failure gives the JSON error text
// with its line and column when there is one, and the generic error text otherwise.
std::string read_error(std::string_view text) {
  auto read = SignalingMessage::from_json(text);
  if (read) return "(read " + read.value().to_json() + ")";
  const auto* json = read.error().json_error();
  return json ? json->to_string() : read.error().to_string();
}

// One row of the round-trip table: a message and the exact text that writing it must produce.
struct WireCase {
  SignalingMessage message;
  std::string json;
};

// Every variant, with optional fields present and absent, in the exact text written.
const std::vector<WireCase>& wire_cases() {
  // Built once, on the first call. The rows include each integer width at its bound: the u32
  // maximum 4294967295, the u16 maximum 65535, and the i64 minimum. That minimum is written as
  // -9223372036854775807 - 1 because the literal 9223372036854775808 does not fit a signed 64-bit
  // type. Absent optionals appear as null in these rows, apart from the session key noted below.
  static const std::vector<WireCase> cases = {
      {m::Authenticate{kA, "tok"}, R"({"type":"Authenticate","payload":{"device_id":")" ID_A R"(","token":"tok"}})"},
      {m::AuthenticateAck{true, "s1", "ok"},
       R"({"type":"AuthenticateAck","payload":{"success":true,"session_token":"s1","message":"ok"}})"},
      {m::AuthenticateAck{false, std::nullopt, "no"},
       R"({"type":"AuthenticateAck","payload":{"success":false,"session_token":null,"message":"no"}})"},
      {m::Register{kA, "CRV-1", "desk", "pk", "1.0", "2"},
       R"({"type":"Register","payload":{"device_id":")" ID_A
       R"(","address":"CRV-1","name":"desk","public_key":"pk","app_version":"1.0","protocol_version":"2"}})"},
      {m::RegisterChallenge{"n0nce"}, R"({"type":"RegisterChallenge","payload":{"nonce":"n0nce"}})"},
      {m::RegisterProof{"c2ln"}, R"({"type":"RegisterProof","payload":{"signature":"c2ln"}})"},
      {m::RegisterAck{true, "welcome", "2", "3"},
       R"({"type":"RegisterAck","payload":{"success":true,"message":"welcome","protocol_version":"2","server_protocol_version":"3"}})"},
      {m::SessionCreate{kA, kB, kC, 4294967295u},
       R"({"type":"SessionCreate","payload":{"session_id":")" ID_A R"(","host_id":")" ID_B R"(","client_id":")" ID_C
       R"(","permissions":4294967295}})"},
      {m::SessionTerminate{kA, "bye"},
       R"({"type":"SessionTerminate","payload":{"session_id":")" ID_A R"(","reason":"bye"}})"},
      {m::DiscoverDevices{"desk"}, R"({"type":"DiscoverDevices","payload":{"query":"desk"}})"},
      {m::DiscoverResponse{}, R"({"type":"DiscoverResponse","payload":{"devices":[]}})"},
      {m::DiscoverResponse{{device("one"), device("two")}},
       R"({"type":"DiscoverResponse","payload":{"devices":[{"device_id":")" ID_B
       R"(","address":"CRV-123-456","name":"one","public_key":"cHVia2V5","online":true,"last_seen":1700000000,"app_version":"1.2.0","protocol_version":"3"},{"device_id":")" ID_B
       R"(","address":"CRV-123-456","name":"two","public_key":"cHVia2V5","online":true,"last_seen":1700000000,"app_version":"1.2.0","protocol_version":"3"}]}})"},
      {m::ConnectRequest{kA, "CRV-2", kB, 7, "pw", "laptop", "CRV-3"},
       R"({"type":"ConnectRequest","payload":{"session_id":")" ID_A R"(","target_address":"CRV-2","initiator_id":")" ID_B
       R"(","permissions":7,"password":"pw","initiator_name":"laptop","initiator_address":"CRV-3"}})"},
      {m::ConnectRequest{kA, "CRV-2", kB, 0, std::nullopt, "", ""},
       R"({"type":"ConnectRequest","payload":{"session_id":")" ID_A R"(","target_address":"CRV-2","initiator_id":")" ID_B
       R"(","permissions":0,"password":null,"initiator_name":"","initiator_address":""}})"},
      {m::ConnectResponse{kA, true, std::nullopt, std::string(64, 'a')},
       R"({"type":"ConnectResponse","payload":{"session_id":")" ID_A R"(","accepted":true,"reason":null,"session_key":")" +
           std::string(64, 'a') + R"("}})"},
      // No session key: the key is left out, while an absent reason is written as null.
      {m::ConnectResponse{kA, false, "busy", std::nullopt},
       R"({"type":"ConnectResponse","payload":{"session_id":")" ID_A R"(","accepted":false,"reason":"busy"}})"},
      {m::ConnectResponse{kA, false, std::nullopt, std::nullopt},
       R"({"type":"ConnectResponse","payload":{"session_id":")" ID_A R"(","accepted":false,"reason":null}})"},
      {m::IceCandidate{kA, R"({"lan":"10.0.0.2"})", "p2p-endpoint", std::nullopt},
       R"({"type":"IceCandidate","payload":{"session_id":")" ID_A
       R"(","candidate":"{\"lan\":\"10.0.0.2\"}","sdp_mid":"p2p-endpoint","sdp_mline_index":null}})"},
      {m::IceCandidate{kA, "candidate:1", std::nullopt, 4294967295u},
       R"({"type":"IceCandidate","payload":{"session_id":")" ID_A
       R"(","candidate":"candidate:1","sdp_mid":null,"sdp_mline_index":4294967295}})"},
      {m::SessionDescription{kA, "v=0\r\n", "offer"},
       R"({"type":"SessionDescription","payload":{"session_id":")" ID_A R"(","sdp":"v=0\r\n","sdp_type":"offer"}})"},
      {m::Ping{1700000000}, R"({"type":"Ping","payload":{"timestamp":1700000000}})"},
      {m::Pong{-9223372036854775807 - 1}, R"({"type":"Pong","payload":{"timestamp":-9223372036854775808}})"},
      {m::DeviceOffline{kC}, R"({"type":"DeviceOffline","payload":{"device_id":")" ID_C R"("}})"},
      {m::Error{4294967295u, "boom"}, R"({"type":"Error","payload":{"code":4294967295,"message":"boom"}})"},
      {m::SessionRelayReady{kA, "relay.example", 65535, "t0k", "host"},
       R"({"type":"SessionRelayReady","payload":{"session_id":")" ID_A
       R"(","relay_host":"relay.example","relay_port":65535,"token":"t0k","role":"host"}})"},
  };
  return cases;
}

TEST(SignalingMessageTest, EveryVariantIsWrittenExactlyAndReadsBackEqual) {
  // One flag per alternative of the message variant, indexed the same way as value.index(), so a
  // variant added without a table row is caught after the loop.
  std::vector<bool> variant_seen(std::variant_size_v<SignalingMessageVariant>, false);
  for (const WireCase& c : wire_cases()) {
    SCOPED_TRACE(c.json);
    // Marks the alternative this row exercises.
    variant_seen[c.message.value.index()] = true;
    // The strings are compared whole, so the table fixes the key order, the escaping and the
    // absence of any white space.
    EXPECT_EQ(c.message.to_json(), c.json);
    auto read = SignalingMessage::from_json(c.json);
    // A failed read stops the test at this row, since the checks after it need a value.
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read.value(), c.message);
    // Every row starts with the nine characters {"type":" so the text from index 9 up to the next
    // quote is the type name. For the Ping row that gives "Ping".
    EXPECT_EQ(read.value().type_name(), c.json.substr(9, c.json.find('"', 9) - 9));
  }
  // Reports by index any alternative that no row covered.
  for (std::size_t i = 0; i < variant_seen.size(); ++i) EXPECT_TRUE(variant_seen[i]) << "variant " << i;
}

TEST(SignalingMessageTest, TextIsEscapedOnlyWhereJsonNeedsIt) {
  // Covers each class of character: a quote and a backslash, the five controls that have short
  // escapes, two other control bytes, a slash, the byte 0x7f and multi-byte UTF-8.
  const std::string text = std::string("q\" b\\ t\t n\n r\r f\f b\b x") + '\x01' + '\x1f' + " / \x7f \xc3\xa9\xe2\x82\xac";
  const SignalingMessage message = m::RegisterChallenge{text};
  EXPECT_EQ(message.to_json(),
            "{\"type\":\"RegisterChallenge\",\"payload\":{\"nonce\":\"q\\\" b\\\\ t\\t n\\n r\\r f\\f b\\b "
            "x\\u0001\\u001f / \x7f \xc3\xa9\xe2\x82\xac\"}}");
  // Reading the written text back must give back the original bytes unchanged.
  auto read = SignalingMessage::from_json(message.to_json());
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), message);
}

// An input the reader must accept, with a name for the trace and the message it must produce.
struct ReadCase {
  std::string name;
  std::string text;
  SignalingMessage expected;
};

TEST(SignalingMessageTest, ReaderAcceptsEveryArrangement) {
  // kA was parsed from lower-case text, so the upper-case row below shows that letter case does
  // not change the value.
  const Uuid upper = kA;
  // The arrangements covered are: a payload before the type, held until the type is known; a
  // two-element array of name and payload; the name as a one-member object whose value is null;
  // white space wherever JSON allows it; unknown keys in the envelope and payload, skipped at any
  // depth even when repeated; escapes in keys, decoded before matching; missing default-empty
  // texts, read as empty; missing or null optionals, read as absent; integers at their bounds;
  // four UUID spellings; and devices as objects or as arrays of six or eight elements.
  const std::vector<ReadCase> cases = {
      {"payload before type", R"({"payload": {"timestamp": 5}, "type": "Ping"})", m::Ping{5}},
      {"array form", R"(["Ping", {"timestamp": 5}])", m::Ping{5}},
      {"type as a one-member object", R"({"type": {"Ping": null}, "payload": {"timestamp": 5}})", m::Ping{5}},
      {"type object after the payload", R"({"payload": {"timestamp": 5}, "type": {"Ping": null}})", m::Ping{5}},
      {"white space around and between", " \t\r\n{ \"type\" : \"Ping\" ,\n \"payload\" : { \"timestamp\" : -1 } } \n",
       m::Ping{-1}},
      {"unknown envelope keys anywhere",
       R"({"a": [1, {"b": null}], "type": "Ping", "c": {"d": [[], {}]}, "payload": {"timestamp": 5}, "e": "x", "f": -1.5e3})",
       m::Ping{5}},
      {"unknown envelope keys around a held payload",
       R"({"a": true, "payload": {"x": [1], "timestamp": 5, "x": {}}, "b": false, "type": "Ping", "c": null})", m::Ping{5}},
      {"unknown payload keys, repeated", R"({"type": "Ping", "payload": {"x": 1, "x": [2], "timestamp": 5, "x": {"y": 3}}})",
       m::Ping{5}},
      {"escaped keys", R"({"\u0074ype": "Ping", "pay\u006coad": {"time\u0073tamp": 5}})", m::Ping{5}},
      {"unicode escapes and surrogate pairs", R"({"type": "RegisterChallenge", "payload": {"nonce": "\u00e9\ud83d\ude00\/"}})",
       m::RegisterChallenge{"\xc3\xa9\xf0\x9f\x98\x80/"}},
      {"default-empty texts missing", R"({"type": "Register", "payload": {"device_id": ")" ID_A R"(", "address": "a", "name": "n", "public_key": "k"}})",
       m::Register{kA, "a", "n", "k", "", ""}},
      {"RegisterAck without versions", R"({"type": "RegisterAck", "payload": {"success": false, "message": "m"}})",
       m::RegisterAck{false, "m", "", ""}},
      {"optional fields missing", R"({"type": "ConnectResponse", "payload": {"session_id": ")" ID_A R"(", "accepted": false}})",
       m::ConnectResponse{kA, false, std::nullopt, std::nullopt}},
      {"optional fields null",
       R"({"type": "ConnectResponse", "payload": {"session_id": ")" ID_A R"(", "accepted": true, "reason": null, "session_key": null}})",
       m::ConnectResponse{kA, true, std::nullopt, std::nullopt}},
      {"u32 at its bounds", R"({"type": "IceCandidate", "payload": {"session_id": ")" ID_A R"(", "candidate": "c", "sdp_mline_index": 0}})",
       m::IceCandidate{kA, "c", std::nullopt, 0u}},
      {"u16 at its bound",
       R"({"type": "SessionRelayReady", "payload": {"session_id": ")" ID_A R"(", "relay_host": "h", "relay_port": 65535, "token": "t", "role": "r"}})",
       m::SessionRelayReady{kA, "h", 65535, "t", "r"}},
      {"i64 at its bound", R"({"type": "Pong", "payload": {"timestamp": 9223372036854775807}})",
       m::Pong{9223372036854775807}},
      {"UUID in upper case", R"({"type": "DeviceOffline", "payload": {"device_id": "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"}})",
       m::DeviceOffline{upper}},
      {"UUID in braces", R"({"type": "DeviceOffline", "payload": {"device_id": "{)" ID_A R"(}"}})", m::DeviceOffline{kA}},
      {"UUID as a URN", R"({"type": "DeviceOffline", "payload": {"device_id": "urn:uuid:)" ID_A R"("}})", m::DeviceOffline{kA}},
      {"UUID as 32 digits", R"({"type": "DeviceOffline", "payload": {"device_id": "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"}})",
       m::DeviceOffline{kA}},
      {"device as an array of six",
       R"({"type": "DiscoverResponse", "payload": {"devices": [[")" ID_B R"(", "CRV-123-456", "one", "cHVia2V5", true, 1700000000]]}})",
       m::DiscoverResponse{{DiscoveredDevice{kB, "CRV-123-456", "one", "cHVia2V5", true, 1700000000, "", ""}}}},
      {"device as an array of eight, after an object",
       R"({"payload": {"devices": [{"device_id": ")" ID_B R"(", "address": "CRV-123-456", "name": "one", "public_key": "cHVia2V5", "online": true, "last_seen": 1700000000, "app_version": "1.2.0", "protocol_version": "3", "extra": [1]}, [")" ID_B R"(", "CRV-123-456", "two", "cHVia2V5", true, 1700000000, "1.2.0", "3"]]}, "type": "DiscoverResponse"})",
       m::DiscoverResponse{{device("one"), device("two")}}},
  };
  // Stops at the first row that fails to read, naming it through the trace.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = SignalingMessage::from_json(c.text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read.value(), c.expected);
  }
}

// depth opening brackets followed by as many closing ones, so nested_arrays(2) is "[[]]" and
// nested_arrays(0) is empty.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SignalingMessageTest, DepthIsLimitedWhereTheReaderDescendsButNotInSkippedValues) {
  // 300 levels under a key nobody reads: skipped without a limit, and without recursion.
  EXPECT_EQ(read_error(R"({"x": )" + nested_arrays(300) + R"(, "type": "Ping", "payload": {"timestamp": 1, "y": )" +
                       nested_arrays(100000) + "}}"),
            R"((read {"type":"Ping","payload":{"timestamp":1}}))");
  // A held payload counts in full: the envelope and 128 levels under it is one too many.
  const auto held = [](std::size_t levels) {
    // The payload object is itself one level, so levels - 1 arrays inside it make the payload
    // exactly levels deep.
    std::string payload = "{\"timestamp\": 1, \"x\": " + nested_arrays(levels - 1) + "}";
    return R"({"payload": )" + payload + R"(, "type": "Ping"})";
  };
  // At 127 levels the message reads normally, and the unknown x is dropped from what is written
  // back.
  EXPECT_EQ(read_error(held(127)), R"((read {"type":"Ping","payload":{"timestamp":1}}))");
  // Counting the text: 12 characters of envelope come before the payload and 22 of payload before
  // the arrays, then 127 opening brackets follow. So the error points at the last bracket, column
  // 161.
  EXPECT_EQ(read_error(held(128)), "recursion limit exceeded at line 1 column 161");
  // So does a container where a value of ours is expected.
  EXPECT_EQ(read_error(R"({"type": "Ping", "payload": {"timestamp": )" + nested_arrays(200) + "}}"),
            "invalid type: sequence, expected i64 at line 1 column 43");
  // At the top level the array form is tried, and its first element, the second bracket at column
  // 2, is not a variant name.
  EXPECT_EQ(read_error(nested_arrays(200)), "invalid type: sequence, expected variant identifier at line 1 column 2");
}

// An input the reader must refuse, with a name for the trace and the full error text expected.
struct ErrorCase {
  std::string name;
  std::string text;
  std::string error;
};

// The list that the unknown-variant error names, in the order the reader gives them; renaming or
// adding a variant changes every text built on it.
const std::string kVariantList =
    "one of `Authenticate`, `AuthenticateAck`, `Register`, `RegisterChallenge`, `RegisterProof`, `RegisterAck`, "
    "`SessionCreate`, `SessionTerminate`, `DiscoverDevices`, `DiscoverResponse`, `ConnectRequest`, "
    "`ConnectResponse`, `IceCandidate`, `SessionDescription`, `Ping`, `Pong`, `DeviceOffline`, `Error`, "
    "`SessionRelayReady`";

// Values under unknown keys are discarded but still checked in full. Bad escapes, lone surrogates,
// control bytes, invalid UTF-8, malformed or out-of-range numbers, bad literals and non-string
// keys all fail there. An integer beyond 64 bits or one with an exponent is read as floating
// point, so its error names a float, such as 1000.0 for 1e3.
TEST(SignalingMessageTest, ReaderErrorTexts) {
  const std::vector<ErrorCase> cases = {
      // The envelope.
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"top-level string", R"("Ping")", "invalid type: string \"Ping\", expected adjacently tagged enum SignalingMessage at line 1 column 6"},
      {"top-level null", "\n  null", "invalid type: null, expected adjacently tagged enum SignalingMessage at line 2 column 6"},
      {"empty object", "{}", "missing field `type` at line 1 column 2"},
      {"only payload", R"({"payload": {}})", "missing field `type` at line 1 column 15"},
      {"only type", R"({"type": "Ping"})", "missing field `payload` at line 1 column 16"},
      {"type repeated, same value", R"({"type": "Ping", "type": "Ping", "payload": {"timestamp": 1}})",
       "duplicate field `type` at line 1 column 23"},
      {"type repeated after the payload", R"({"type": "Ping", "payload": {"timestamp": 1}, "type": "Ping"})",
       "duplicate field `type` at line 1 column 52"},
      {"payload repeated before type", R"({"payload": {}, "payload": {}, "type": "Ping"})",
       "duplicate field `payload` at line 1 column 25"},
      {"payload repeated after", R"({"type": "Ping", "payload": {"timestamp": 1}, "payload": 1})",
       "duplicate field `payload` at line 1 column 55"},
      {"error in the payload before a repeated key", R"({"type": "Ping", "payload": {"timestamp": "1"}, "type": "Ping"})",
       "invalid type: string \"1\", expected i64 at line 1 column 45"},
      {"variant name in lower case", R"({"type": "ping", "payload": {}})",
       "unknown variant `ping`, expected " + kVariantList + " at line 1 column 15"},
      {"variant name in upper case, array form", R"(["PING", {}])",
       "unknown variant `PING`, expected " + kVariantList + " at line 1 column 7"},
      {"variant name not a string", R"({"type": 14, "payload": {}})",
       "invalid type: integer `14`, expected variant identifier at line 1 column 11"},
      {"variant object with a value", R"({"type": {"Ping": 1}, "payload": {"timestamp": 5}})",
       "invalid type: integer `1`, expected unit at line 1 column 19"},
      {"variant object empty", R"({"type": {}, "payload": {"timestamp": 5}})", "expected value at line 1 column 11"},
      {"variant object with two members", R"({"type": {"Ping": null, "Pong": null}})", "expected value at line 1 column 30"},
      {"array form empty", "[]", "invalid length 0, expected adjacently tagged enum SignalingMessage at line 1 column 2"},
      {"array form of one", R"(["Ping"])", "invalid length 1, expected adjacently tagged enum SignalingMessage at line 1 column 8"},
      {"array form of three", R"(["Ping", {"timestamp": 1}, 3])", "trailing characters at line 1 column 28"},
      {"array form with a trailing comma", R"(["Ping", {"timestamp": 1},])", "trailing comma at line 1 column 27"},
      {"array form with a name that is no string", R"([1, {}])",
       "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"payload null", R"({"type": "Ping", "payload": null})",
       "invalid type: null, expected struct variant SignalingMessage::Ping at line 1 column 32"},
      {"payload an array", R"({"type": "Ping", "payload": [5]})",
       "invalid type: sequence, expected struct variant SignalingMessage::Ping at line 1 column 29"},
      {"payload a string, array form", R"(["Pong", "5"])",
       "invalid type: string \"5\", expected struct variant SignalingMessage::Pong at line 1 column 12"},
      {"held payload an array: reported after the type", R"({"payload": [5], "type": "Ping"})",
       "invalid type: sequence, expected struct variant SignalingMessage::Ping at line 1 column 31"},
      {"trailing characters", R"({"type": "Ping", "payload": {"timestamp": 1}} x)", "trailing characters at line 1 column 47"},
      {"second message in the text", R"({"type": "Ping", "payload": {"timestamp": 1}}{})", "trailing characters at line 1 column 46"},
      {"trailing comma in the envelope", R"({"type": "Ping", "payload": {"timestamp": 1},})", "trailing comma at line 1 column 46"},
      {"ends inside the payload", R"({"type": "Ping", "payload": {"timestamp": 1)", "EOF while parsing an object at line 1 column 43"},
      {"ends inside a skipped value", R"({"x": [[1, )", "EOF while skipping a value at line 1 column 11"},
      {"malformed skipped value", R"({"x": [1 2], "type": "Ping", "payload": {"timestamp": 1}})", "expected `,` or `]` at line 1 column 10"},
      {"trailing comma in a skipped value", R"({"x": {"a": 1,}, "type": "Ping"})", "trailing comma at line 1 column 15"},
      {"bad escape in a skipped value", R"({"x": "\q"})", "invalid escape at line 1 column 9"},
      {"lone surrogate in a skipped value", R"({"x": "\udc00"})", "lone trailing surrogate in hex escape at line 1 column 13"},
      {"bad number in a skipped value", R"({"x": -a})", "invalid number at line 1 column 8"},
      // What the parser cannot hold is refused unread too: an exponent past its range, a
      // number too large for a double, a zero it would make NaN.
      {"exponent past the parser's range in a skipped value",
       R"({"type": "Ping", "payload": {"timestamp": 1}, "x": 470e-54222222222222})",
       "number out of range at line 1 column 70"},
      {"infinite number in a skipped value", R"({"x": 1e400})", "number out of range at line 1 column 11"},
      {"zero with an exponent past a double's in a skipped value", R"({"x": [0e400]})",
       "number out of range at line 1 column 12"},
      {"number without fraction digits in a skipped value", R"({"x": 1.})", "invalid number at line 1 column 9"},
      {"bad literal in a skipped value", R"({"x": nul})", "expected ident at line 1 column 10"},
      {"control byte in a skipped string", "{\"x\": \"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"invalid UTF-8 in a skipped string", "{\"x\": \"\xff\"}", "invalid UTF-8 in string at line 1 column 8"},
      {"key that is no string in a skipped value", R"({"x": {1: 2}})", "key must be a string at line 1 column 8"},
      // Payload fields.
      {"first missing required field", R"({"type": "SessionCreate", "payload": {}})",
       "missing field `session_id` at line 1 column 39"},
      {"missing later field", R"({"type": "SessionCreate", "payload": {"session_id": ")" ID_A R"(", "host_id": ")" ID_B R"(", "permissions": 1}})",
       "missing field `client_id` at line 1 column 160"},
      {"payload field repeated", R"({"type": "Ping", "payload": {"timestamp": 1, "timestamp": 1}})",
       "duplicate field `timestamp` at line 1 column 56"},
      {"optional field repeated", R"({"type": "ConnectResponse", "payload": {"reason": null, "reason": null}})",
       "duplicate field `reason` at line 1 column 64"},
      {"repeated field in a held payload", R"({"payload": {"timestamp": 1, "timestamp": 2}, "type": "Ping"})",
       "duplicate field `timestamp` at line 1 column 60"},
      {"default-empty text null", R"({"type": "RegisterAck", "payload": {"success": true, "message": "m", "protocol_version": null}})",
       "invalid type: null, expected a string at line 1 column 93"},
      {"text given a number", R"({"type": "RegisterChallenge", "payload": {"nonce": 5}})",
       "invalid type: integer `5`, expected a string at line 1 column 52"},
      {"flag given a string", R"({"type": "RegisterAck", "payload": {"success": "true"}})",
       "invalid type: string \"true\", expected a boolean at line 1 column 53"},
      {"u32 too large", R"({"type": "Error", "payload": {"code": 4294967296, "message": ""}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
      {"u32 negative", R"({"type": "Error", "payload": {"code": -1}})", "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {"u32 with a fraction", R"({"type": "Error", "payload": {"code": 1.0}})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 41"},
      {"optional u32 negative", R"({"type": "IceCandidate", "payload": {"sdp_mline_index": -1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 58"},
      {"optional u32 too large", R"({"type": "IceCandidate", "payload": {"sdp_mline_index": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 66"},
      {"u16 too large", R"({"type": "SessionRelayReady", "payload": {"relay_port": 65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 61"},
      {"i64 too large", R"({"type": "Ping", "payload": {"timestamp": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 61"},
      {"i64 with an exponent", R"({"type": "Ping", "payload": {"timestamp": 1e3}})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 45"},
      {"integer beyond 64 bits", R"({"type": "Ping", "payload": {"timestamp": 18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e+19`, expected i64 at line 1 column 62"},
      {"i64 given a map", R"({"type": "Ping", "payload": {"timestamp": {}}})", "invalid type: map, expected i64 at line 1 column 43"},
      // UUIDs.
      {"UUID not a string", R"({"type": "DeviceOffline", "payload": {"device_id": 1}})",
       "invalid type: integer `1`, expected a formatted UUID string at line 1 column 52"},
      {"UUID with a DEV- prefix", R"({"type": "DeviceOffline", "payload": {"device_id": "DEV-)" ID_A R"("}})",
       "UUID parsing failed: invalid character: expected a hexadecimal digit or a hyphen, found 'V' at 2 at line 1 column 93"},
      {"UUID with a SES- prefix, held", R"({"payload": {"device_id": "SES-)" ID_A R"("}, "type": "DeviceOffline"})",
       "UUID parsing failed: invalid character: expected a hexadecimal digit or a hyphen, found 'S' at 0 at line 1 column 94"},
      {"UUID too short", R"({"type": "DeviceOffline", "payload": {"device_id": "6f1c2a3b"}})",
       "UUID parsing failed: invalid length: expected 32 hexadecimal digits, found 8 at line 1 column 61"},
      {"UUID with a short group", R"({"type": "DeviceOffline", "payload": {"device_id": "6f1c2a3b-4d5e-4f60-8a7-9c0d1e2f3a4bb"}})",
       "UUID parsing failed: invalid length of group 3 at 19: expected 4, found 3 at line 1 column 89"},
      {"UUID with four groups", R"({"type": "DeviceOffline", "payload": {"device_id": "6f1c2a3b-4d5e-4f60-8a7b9c0d1e2f3a4b"}})",
       "UUID parsing failed: invalid group count: expected 5, found 4 at line 1 column 88"},
      // Devices.
      {"devices not an array", R"({"type": "DiscoverResponse", "payload": {"devices": {}}})",
       "invalid type: map, expected a sequence at line 1 column 53"},
      {"devices null", R"({"type": "DiscoverResponse", "payload": {"devices": null}})",
       "invalid type: null, expected a sequence at line 1 column 56"},
      {"device a string", R"({"type": "DiscoverResponse", "payload": {"devices": ["d"]}})",
       "invalid type: string \"d\", expected struct DiscoveredDevice at line 1 column 56"},
      {"device array of five", R"({"type": "DiscoverResponse", "payload": {"devices": [[")" ID_B R"(", "a", "n", "k", true]]}})",
       "invalid length 5, expected struct DiscoveredDevice with 8 elements at line 1 column 114"},
      {"device array of nine", R"({"type": "DiscoverResponse", "payload": {"devices": [[")" ID_B R"(", "a", "n", "k", true, 1, "v", "p", 9]]}})",
       "trailing characters at line 1 column 129"},
      {"device object missing a field", R"({"payload": {"devices": [{"device_id": ")" ID_B R"("}]}, "type": "DiscoverResponse"})",
       "missing field `address` at line 1 column 108"},
  };
  // Each row is checked for the Serialization kind and for its exact text. A row that unexpectedly
  // parses would show its parsed form through read_error, but the assertion below stops it first.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = SignalingMessage::from_json(c.text);
    // A row that parses stops the test here, with its input shown.
    ASSERT_FALSE(read) << c.text;
    // Every refusal, from bad syntax to a bad UUID, must carry the same kind.
    EXPECT_EQ(read.error().kind(), corvane_core::CoreError::Kind::Serialization);
    // The whole text is compared, so both the wording and the position are fixed for each row.
    EXPECT_EQ(read_error(c.text), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvane_network::signaling
