// Writes the starting corpus of every fuzz target into the folder given as the only
// argument, one sub-folder per target: well-formed inputs, made by the encoders wherever
// there is one, so that the fuzzers start from what the readers accept.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_common/audit.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_common/ids.hpp"
#include "corvane_common/logging_filter.hpp"
#include "corvane_core/time.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_network/discovery/lan_beacon.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_network/signaling/message.hpp"
#include "corvane_network/stun/message.hpp"

namespace ls = corvane_network::lan_session;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies the bytes of the text into a byte vector.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Prefixes the body with the header that encode_frame_header builds from the kind and the body's
// size, narrowed to 32 bits.
Bytes frame(std::uint8_t kind, const Bytes& body) {
  const auto header = ls::encode_frame_header(kind, static_cast<std::uint32_t>(body.size()));
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One target's corpus folder below the root given to main; each seed is a file named after it.
class SeedFolder {
public:
  // Creates the folder and any missing parents when the object is built. This is the throwing
  // overload of create_directories, so a failure ends the program with an exception rather than a
  // false result.
  SeedFolder(const fs::path& root, std::string_view target) : folder_(root / target) {
    fs::create_directories(folder_);
  }
  // Returns false when the file cannot be opened, when fewer bytes than given are written, or when
  // closing fails. fclose runs even after a short write, so an opened handle is released.
  bool write(const std::string& name, const Bytes& bytes) const {
    std::FILE* file = std::fopen((folder_ / name).c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
  }
  // A text is written byte for byte, with no terminator added.
  bool write(const std::string& name, std::string_view text) const { return write(name, bytes_of(text)); }

private:
  fs::path folder_;
};

bool lan_wire(const SeedFolder& out) {
  // The key is filled with 0x42, so the hello seed is the same on every run.
  std::array<std::uint8_t, ls::kHelloKeySize> key{};
  key.fill(0x42);
  // Each seed is one whole frame: the kind passed to frame() and a body from the matching encoder,
  // or raw bytes where there is none.
  const std::vector<std::pair<std::string, Bytes>> seeds = {
      {"hello", frame(16, ls::HandshakeHello::encode(2, key, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ"))},
      {"tag", frame(19, Bytes(32, 7))},
      {"move", frame(2, ls::encode_mouse_move(-1, 300))},
      {"button", frame(3, ls::encode_mouse_button(1, true))},
      {"key", frame(4, ls::encode_key(0x41, true, 0x1e, true))},
      {"scroll", frame(5, ls::encode_scroll(0, -2))},
      {"request", frame(17, ls::encode_connection_request("Desk PC \xc3\xa9", "123456789"))},
      {"decision", frame(18, ls::encode_approval_decision(false, " Connection request expired "))},
  };
  // stream holds every frame above back to back, in this order, so one input carries several
  // frames.
  Bytes stream;
  for (const auto& [name, bytes] : seeds) {
    if (!out.write(name, bytes)) return false;
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return out.write("stream", stream);
}

// A start byte, the viewer's public key and a confirmation tag, then operations: 1 seals
// honestly, 0 sends made-up bytes, 3 alters a byte.
bool lan_record(const SeedFolder& out) {
  // A fixed secret makes the viewer's public key, and with it the records seed, the same on every
  // run.
  std::array<std::uint8_t, corvane_crypto::kX25519KeySize> secret{};
  secret.fill(0x22);
  const auto viewer = corvane_crypto::X25519KeyPair::from_secret(secret);
  if (!viewer) return false;
  // An operation is its op byte followed by one whole frame of the given kind and body.
  const auto operation = [](std::uint8_t op, std::uint8_t kind, const Bytes& body) {
    Bytes bytes{op};
    const Bytes framed = frame(kind, body);
    bytes.insert(bytes.end(), framed.begin(), framed.end());
    return bytes;
  };
  // The start byte is 0x00 here; counter_end differs from records only in this byte.
  Bytes records{0x00};
  records.insert(records.end(), viewer->public_key().begin(), viewer->public_key().end());
  records.insert(records.end(), corvane_crypto::kConfirmationTagSize, 0x00);
  // Five operations: two honest seals of input events, one made-up record of 20 bytes, an honest
  // seal with a 64-byte body, and an altered seal of an approval decision.
  for (const Bytes& op : {operation(1, 2, ls::encode_mouse_move(10, 20)), operation(1, 4, ls::encode_key(0x41, true, 0x1e, false)),
                          operation(0, 3, Bytes(20, 0xab)), operation(1, 1, Bytes(64, 0x10)),
                          operation(3, 18, ls::encode_approval_decision(true, ""))}) {
    records.insert(records.end(), op.begin(), op.end());
  }
  Bytes at_end = records;
  at_end[0] = 0x81;  // two records before the send counter is exhausted
  return out.write("records", records) && out.write("counter_end", at_end);
}

bool discovery(const SeedFolder& out) {
  namespace discovery = corvane_network::discovery::service;
  // The name holds a two-byte UTF-8 character, so the seed carries non-ASCII text through the
  // encoder.
  const discovery::LanBeacon beacon{std::string(discovery::kBeaconMagic), "Desk PC \xc3\xa9", "123456789",
                                    "192.168.1.20", "online", 47900, 1760000000};
  // write_beacon can refuse; then nothing is written here and main reports failure.
  const auto written = discovery::write_beacon(beacon);
  // Three seeds: the encoder's own form, the shorter array form written by hand, and the probe
  // datagram.
  return written && out.write("beacon", *written) &&
         out.write("beacon_array", R"(["corvane-beacon-v1","Desk","123456789","10.0.0.2","busy",47900])") &&
         out.write("probe", discovery::probe_datagram());
}

// Binding responses as a server sends them: the header of our own request turned into a
// success response, then the attributes.
bool stun_response(const SeedFolder& out) {
  namespace stun = corvane_network::stun;
  // A fixed transaction id, so every response carries the id of the request built from it.
  const stun::TransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Starts from the binding request for this id, keeping its transaction id, then sets the message
  // type and length before appending the attributes.
  const auto response = [&](const Bytes& attributes) {
    const auto request = stun::binding_request(id);
    Bytes bytes(request.begin(), request.end());
    bytes[0] = 0x01;
    bytes[1] = 0x01;
    // Bytes 2 and 3 hold the attributes' length, high byte first: mixed holds 12 + 12 + 12 = 36
    // bytes, giving 0x00 and 0x24.
    bytes[2] = static_cast<std::uint8_t>(attributes.size() >> 8);
    bytes[3] = static_cast<std::uint8_t>(attributes.size());
    bytes.insert(bytes.end(), attributes.begin(), attributes.end());
    return bytes;
  };
  const Bytes xor_mapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x2c, 0x84, 0xea, 0x12, 0xd5, 0x0f};
  const Bytes mapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x96, 0xc0, 0x00, 0x02, 0x01};
  const Bytes software = {0x80, 0x22, 0x00, 0x05, 'c', 'o', 't', 'u', 'r', 0, 0, 0};
  // mixed puts the three attributes in one response: software first, then mapped, then xor_mapped.
  Bytes mixed = software;
  mixed.insert(mixed.end(), mapped.begin(), mapped.end());
  mixed.insert(mixed.end(), xor_mapped.begin(), xor_mapped.end());
  // error has no attributes, so its length is 0, and only the second type byte differs from the
  // success responses.
  Bytes error = response({});
  error[1] = 0x11;
  return out.write("xor_mapped", response(xor_mapped)) && out.write("mixed", response(mixed)) &&
         out.write("error", error);
}

bool phc(const SeedFolder& out) {
  // stored ends with a hash segment; params stops after the salt with none.
  return out.write("stored", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
                             "xPKXiwpGqp0hFq4oVl/8zu2fUlxr0qwNtrDuRQmKHNM") &&
         out.write("params", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ") &&
         out.write("old_version", "$argon2i$v=16$m=65536,t=3,p=4,keyid=Hj5+dsK0,data=sRlHhRmKUGzdOmXn01XmXygd5Kc$"
                                  "iWh06vD8Fy27wf9npn6FXWiCX4K6pW6Ue1Bnzz07Z8A");
}

bool device_key(const SeedFolder& out) {
  // The seed is the document this key holds, so device_key_fuzz starts from the form the library
  // itself produces.
  const auto key = corvane_crypto::DeviceKey::generate();
  if (!key) return false;
  const auto document = key->document();
  return out.write("pkcs8", Bytes(document.begin(), document.end()));
}

bool key_text(const SeedFolder& out) {
  std::array<std::uint8_t, 32> key{};
  // Key byte i is i * 7 + 1, which stays below 256 for all 32 bytes: the last is 31 * 7 + 1 = 218.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // The hex form is written with a leading space and a trailing newline; the same bytes are also
  // written as base64.
  return out.write("session_key", " " + corvane_crypto::hex_encode_key(key) + "\n") &&
         out.write("public_key", corvane_crypto::base64_encode(key));
}

bool config_json(const SeedFolder& out) {
  // The defaults go through both encoders, giving one compact seed and one pretty seed.
  auto config = corvane_common::config::AppConfig::defaults();
  const auto compact = corvane_common::config::to_compact_json(config);
  const auto pretty = corvane_common::config::to_pretty_json(config);
  // partial gives a single general member and gives network as an array.
  return compact && pretty && out.write("compact", *compact) && out.write("pretty", *pretty) &&
         out.write("partial", R"({"general":{"language":"de"},"network":["wss://signal.example",[]]})") &&
         // Once found by the fuzzer: a number too large for any type.
         out.write("overflowing_number", R"({"geeeral":9999999999999999.999999999999e9999999})");
}

bool audit_line(const SeedFolder& out) {
  namespace audit = corvane_common::audit;
  audit::AuditEvent event;
  // The timestamp is 1760000000 seconds plus 123400000 nanoseconds, so the line carries a fraction
  // of a second.
  event.timestamp = corvane_core::Timestamp(std::chrono::nanoseconds(1'760'000'000'123'400'000));
  event.category = audit::AuditCategory::Session;
  event.action = "Connection request approved";
  event.subject = "Desk PC (123456789)";
  // details mixes a text value and a number value.
  event.details = {{"reason", "user"}, {"count", 2}};
  return out.write("entry", audit::to_json_line(event)) && out.write("time", "2025-01-31T12:34:56.5+01:30");
}

bool log_filter(const SeedFolder& out) {
  // mixed has spaces around parts and around '=', an upper-case level, an off target, a bare level
  // and a target path with '::'.
  return out.write("default", corvane_common::logging::default_filter_text(corvane_common::logging::LogLevel::Info)) &&
         out.write("mixed", " corvane_network=TRACE , corvane=off,warn,corvane_db::records = debug");
}

bool id_text(const SeedFolder& out) {
  const corvane_core::Uuid uuid(corvane_core::Uuid::Bytes{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                                           0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8});
  const std::string text = uuid.to_string();
  // The same UUID in five forms: DeviceId's display form, hyphenated, braced, with the urn:uuid:
  // prefix, and as 32 upper-case hex digits without hyphens.
  return out.write("device", corvane_common::ids::DeviceId(uuid).to_string()) && out.write("hyphenated", text) &&
         out.write("braced", "{" + text + "}") && out.write("urn", "urn:uuid:" + text) &&
         out.write("simple", "67E5504410B1426F9247BB680E5FE0C8");
}

bool signaling_message(const SeedFolder& out) {
  namespace sig = corvane_network::signaling;
  const corvane_core::Uuid id(corvane_core::Uuid::Bytes{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                                         0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8});
  // DiscoverResponse lists this device twice.
  const sig::DiscoveredDevice device{id, "123456789", "Desk", "cHVia2V5", true, 1760000000, "1.0.0", "2"};
  const sig::SignalingMessage written[] = {
      sig::message::Register{id, "123456789", "Desk", "cHVia2V5", "1.0.0", "2"},
      sig::message::ConnectRequest{id, "987654321", id, 3, "pw", "Laptop", "123456789"},
      sig::message::ConnectResponse{id, true, std::nullopt, std::string(64, 'a')},
      sig::message::IceCandidate{id, R"({"lan":"10.0.0.2:5000"})", "p2p-endpoint", std::nullopt},
      sig::message::DiscoverResponse{{device, device}},
      sig::message::SessionRelayReady{id, "relay.example", 443, "tok", "host"},
      sig::message::Ping{1760000000},
  };
  // Each message is written by its own to_json, under the file name its type_name gives.
  for (const auto& message : written) {
    if (!out.write(std::string(message.type_name()), message.to_json())) return false;
  }
  const std::string text = id.to_string();
  // Hand-written variants: payload before type, the array form, type given as an object, and a
  // device given as an array.
  return out.write("payload_first", R"({"payload":{"x":[{}],"timestamp":-5},"y":null,"type":"Pong"})") &&
         out.write("array_form", R"(["DeviceOffline",{"device_id":"{)" + text + R"(}"}])") &&
         out.write("type_object", R"({"type":{"Error":null},"payload":{"code":7,"message":"\u00e9\ud83d\ude00"}})") &&
         out.write("device_array", R"({"type":"DiscoverResponse","payload":{"devices":[["urn:uuid:)" + text +
                                       R"(","a","n","k",false,-1]]}})") &&
         // Once found by the fuzzer: skipped numbers whose exponents overflow.
         out.write("exponent_overflow",
                   R"({"type":"ConnectResponse","payload":{"session_id":"68e55044-10b1-426f-9247-bb680e5fe0c8",)"
                   R"("accepted":true,"stopaken":25.422222222222,"1r10t":470470e-542222222,)"
                   R"("1r10t":470470e-54222222222222,"1Ar10t":470E443,"topayloadken":25.422222222222,)"
                   R"("1r10t":470e-54222,"1r10t":470E443,"topayloadkent":470E443,"topayloadken":25.422222222222,)"
                   R"("ession_key":"aaaWWWWW$$\rro:\\\rronneaaaa"}})");
}

// The row filler takes its choices from the end of the input and its values from the front.
bool db_row(const SeedFolder& out) {
  // Six seeds, one per table, alike but for the last byte.
  for (std::uint8_t table = 0; table < 6; ++table) {
    Bytes row = bytes_of("123456789\x00" "2025-01-31T12:34:56+00:00\x00" "Desk");
    // The last byte is read first, as LLVMFuzzerTestOneInput's table choice, and table t here
    // picks kTables[t]. The numbers before it are read from the end as storage choices; in
    // fill_row's switch, 3 chooses text, 1 an integer and 0 null.
    row.insert(row.end(), {3, 3, 1, 3, 0, 3, 3, 3, 3, 1, 3, 3, table});
    if (!out.write("table" + std::to_string(table), row)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the root folder, is required; otherwise the exit code is 2.
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  // The && chain stops at the first writer that fails, so later targets' folders are not made.
  // Each folder name matches the target whose corpus it holds.
  const bool written = lan_wire(SeedFolder(root, "lan_wire_fuzz")) && lan_record(SeedFolder(root, "lan_record_fuzz")) &&
                       discovery(SeedFolder(root, "discovery_datagram_fuzz")) &&
                       stun_response(SeedFolder(root, "stun_response_fuzz")) && phc(SeedFolder(root, "phc_string_fuzz")) &&
                       device_key(SeedFolder(root, "device_key_fuzz")) && key_text(SeedFolder(root, "key_text_fuzz")) &&
                       config_json(SeedFolder(root, "config_json_fuzz")) && audit_line(SeedFolder(root, "audit_line_fuzz")) &&
                       log_filter(SeedFolder(root, "log_filter_fuzz")) && id_text(SeedFolder(root, "id_text_fuzz")) &&
                       db_row(SeedFolder(root, "db_row_fuzz")) &&
                       signaling_message(SeedFolder(root, "signaling_message_fuzz"));
  // 1 means some seed could not be written.
  return written ? 0 : 1;
}
