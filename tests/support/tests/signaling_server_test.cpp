// Checks the test signalling server with a plain Beast client of its own, so that the
// product's client tests stand on a server that is known to behave.
#include "corvane_test/signaling_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "bounded_io.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- A device key and its proof, made with OpenSSL directly.

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes: a 32-byte key gives 44 and a 64-byte
  // signature gives 88.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return out;
}

class Ed25519Key {
public:
  // Each instance generates a fresh Ed25519 key, so kHost and kViewer get new keys on every run.
  Ed25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

  std::string public_key_base64() const {
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    return base64(raw);
  }

  std::string sign_base64(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signs in one pass with no separate digest, so the digest argument is null and a
    // signature is 64 bytes.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return base64(signature);
  }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

std::string proof_text(const std::string& address, const std::string& nonce) {
  // The text a proof signs: the registration label, the address and the server's nonce, joined
  // with |.
  return std::string(kRegistrationProofLabel) + "|" + address + "|" + nonce;
}

std::string message(std::string_view type, json::object payload) {
  // Every message is an object with a type and a payload.
  return json::serialize(json::object{{"type", type}, {"payload", std::move(payload)}});
}

// ---- A blocking WebSocket client whose reads give up after a while.

struct Frame {
  boost::system::error_code error;
  std::string text;
  bool binary = false;

  std::string type() const {
    boost::system::error_code ec;
    const json::value parsed = json::parse(text, ec);
    // Frames that are not JSON objects with a type give an empty type, while payload throws on
    // such frames.
    return ec || !parsed.is_object() || !parsed.as_object().contains("type")
               ? std::string()
               : std::string(parsed.at("type").as_string());
  }
  json::object payload() const { return json::parse(text).at("payload").as_object(); }
};

class Client {
public:
  // Over wss it takes any certificate and keeps its pin, for the test to compare. Every
  // handshake and read gives up after `limit`, and the connection is then closed.
  explicit Client(const SignalingServer& server, std::chrono::milliseconds limit = 5s)
      : tls_context_(asio::ssl::context::tls_client), limit_(limit) {
    tcp::socket socket(io_);
    // The TCP connect blocks with no deadline; only the handshakes are bounded.
    socket.connect(tcp::endpoint(asio::ip::make_address(server.address()), server.port()));
    const std::string host = server.address() + ":" + std::to_string(server.port());
    // An empty pin means the server speaks plain ws.
    if (server.certificate_pin().empty()) {
      auto& ws = stream_.emplace<Plain>(std::move(socket));
      throw_on(bounded([&](auto done) { ws.async_handshake(host, "/", done); }));
    } else {
      // With verification off, even an expired certificate naming another host completes the
      // handshake; the test compares the pin instead.
      tls_context_.set_verify_mode(asio::ssl::verify_none);
      auto& ws = stream_.emplace<Secure>(std::move(socket), tls_context_);
      throw_on(bounded([&](auto done) { ws.next_layer().async_handshake(asio::ssl::stream_base::client, done); }));
      // The pin is taken after the TLS handshake and before the WebSocket upgrade.
      presented_pin_ = pin_of(SSL_get0_peer_certificate(ws.next_layer().native_handle()));
      throw_on(bounded([&](auto done) { ws.async_handshake(host, "/", done); }));
    }
    // 64 MiB leaves room for the 2 MiB frame the push test sends.
    visit([](auto& ws) { ws.read_message_max(64 * 1024 * 1024); });
  }

  void send(std::string_view type, json::object payload) { send_text(message(type, std::move(payload))); }
  void send_text(const std::string& text) {
    visit([&](auto& ws) {
      ws.text(true);
      // Writes block without a deadline.
      ws.write(asio::buffer(text));
    });
  }

  Frame read() {
    Frame frame;
    beast::flat_buffer buffer;
    visit([&](auto& ws) {
      // Failures are recorded in the frame instead of thrown. After a timeout the socket is
      // closed, so later reads fail too.
      frame.error = bounded([&](auto done) { ws.async_read(buffer, done); });
      frame.binary = ws.got_binary();
    });
    frame.text = beast::buffers_to_string(buffer.data());
    return frame;
  }

  // The next text frame of this type, skipping others; fails the test without one.
  json::object expect(std::string_view type) {
    // Frames of other types and non-JSON frames are skipped until one matches or a read fails.
    for (;;) {
      const Frame frame = read();
      if (frame.error) {
        ADD_FAILURE() << "no " << type << ": " << frame.error.message();
        return {};
      }
      if (frame.type() == type) return frame.payload();
    }
  }

  void close() {
    visit([](auto& ws) { ws.close(websocket::close_code::normal); });
  }

  const std::string& presented_pin() const { return presented_pin_; }

  // Has the same form as the server's pin: the SHA-256 of the DER certificate, each of its 32
  // bytes as two lowercase hex digits, 64 in all.
  static std::string pin_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 0xf];
    }
    return hex;
  }

private:
  using Plain = websocket::stream<tcp::socket>;
  using Secure = websocket::stream<asio::ssl::stream<tcp::socket>>;

  template <class Start>
  boost::system::error_code bounded(Start start) {
    // The cancel step closes the TCP socket under every layer, which aborts the pending operation
    // so that run_for can finish.
    return run_for(io_, limit_, start, [&] { visit([](auto& ws) { beast::get_lowest_layer(ws).close(); }); });
  }

  static void throw_on(boost::system::error_code ec) {
    if (ec) throw boost::system::system_error(ec);
  }

  template <class F>
  void visit(F f) {
    std::visit([&](auto& ws) {
      // stream_ holds monostate until the constructor emplaces a stream, and f is not called then.
      if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) f(ws);
    }, stream_);
  }

  // io_ and tls_context_ are declared before the streams, so they are destroyed after them, which
  // the sockets and the TLS stream rely on.
  asio::io_context io_;
  asio::ssl::context tls_context_;
  std::variant<std::monostate, Plain, Secure> stream_;
  std::chrono::milliseconds limit_;
  std::string presented_pin_;
};

// A device that registers: its address, and a key for the proof.
struct Device {
  std::string address;
  std::string device_id;
  Ed25519Key key;

  json::object register_payload() const {
    // The name is derived from the address, and the discovery test checks it.
    return {{"device_id", device_id}, {"address", address}, {"name", "Desk " + address},
            {"public_key", key.public_key_base64()}, {"app_version", "0.2.0"}, {"protocol_version", "2.0"}};
  }

  // Registers through `client`, answering a challenge when one comes; the acknowledgement.
  json::object register_with(Client& client) const {
    client.send("Register", register_payload());
    // Answers each challenge with a proof over its nonce and returns the first acknowledgement;
    // other frames are skipped.
    for (;;) {
      const Frame frame = client.read();
      if (frame.error) {
        ADD_FAILURE() << "registration of " << address << " unanswered: " << frame.error.message();
        return {};
      }
      if (frame.type() == "RegisterAck") return frame.payload();
      if (frame.type() == "RegisterChallenge") {
        const std::string nonce(frame.payload().at("nonce").as_string());
        client.send("RegisterProof", {{"signature", key.sign_base64(proof_text(address, nonce))}});
      }
    }
  }
};

// The addresses and ids are fixed; the empty braces give each device a fresh key.
const Device kHost{"123456789", "2f1d35a4-3b0c-4c79-9f3e-4b5a1c2d3e4f", {}};
const Device kViewer{"987654321", "6c1e9d8b-8a57-4f0e-a3d2-0b9c8d7e6f5a", {}};
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// ---- Registration

TEST(SignalingServerRegistration, AcceptsWithAndWithoutTheChallenge) {
  // With the challenge off, the server acknowledges without asking for a proof, so no
  // RegisterProof is recorded.
  for (const bool challenge : {true, false}) {
    SCOPED_TRACE(challenge ? "challenge" : "no challenge");
    SignalingServer server;
    server.set_registration_challenge(challenge);
    Client client(server);
    const json::object ack = kHost.register_with(client);
    EXPECT_EQ(ack.at("success"), true);
    EXPECT_EQ(ack.at("message"), json::value(kRegistrationAcceptedText));
    EXPECT_EQ(ack.at("protocol_version"), "2.0");
    EXPECT_EQ(ack.at("server_protocol_version"), json::value(kServerProtocolVersion));
    EXPECT_EQ(server.count("RegisterProof"), challenge ? 1u : 0u);
    // The registration belongs to the first and only connection.
    EXPECT_EQ(server.wait_registered(kHost.address), server.wait_for_connection(1));
  }
}

TEST(SignalingServerRegistration, RefusesEveryProofThatIsNotTheDevicesSignatureOfItsText) {
  const Ed25519Key stranger;
  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> signature;
  };
  // Each case changes one thing in an otherwise correct proof. The non-Base64 case has the 88
  // characters of a real signature, and the cut-short case keeps 84 of them.
  const Case cases[] = {
      {"signed by another key", [&](const std::string& nonce) { return stranger.sign_base64(proof_text(kHost.address, nonce)); }},
      {"another nonce", [](const std::string& nonce) { return kHost.key.sign_base64(proof_text(kHost.address, nonce + "0")); }},
      {"another address", [](const std::string& nonce) { return kHost.key.sign_base64(proof_text(kViewer.address, nonce)); }},
      {"another label", [](const std::string& nonce) { return kHost.key.sign_base64("corvane-register-v2|" + kHost.address + "|" + nonce); }},
      {"not Base64", [](const std::string&) { return std::string(88, '!'); }},
      {"cut short", [](const std::string& nonce) { return kHost.key.sign_base64(proof_text(kHost.address, nonce)).substr(0, 84); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingServer server;
    Client client(server);
    client.send("Register", kHost.register_payload());
    const std::string nonce(client.expect("RegisterChallenge").at("nonce").as_string());
    // The server's nonces are 32 characters long.
    EXPECT_EQ(nonce.size(), 32u);
    client.send("RegisterProof", {{"signature", c.signature(nonce)}});
    const json::object ack = client.expect("RegisterAck");
    EXPECT_EQ(ack.at("success"), false);
    EXPECT_EQ(ack.at("message"), json::value(kBadProofText));
    // With 0ms the state is checked now, without waiting.
    EXPECT_FALSE(server.wait_registered(kHost.address, 0ms));
  }
}

TEST(SignalingServerRegistration, AGivenNonceIsSignedAsItStands) {
  SignalingServer server;
  // A nonce given to the server is used as it stands, here an empty one.
  server.set_challenge_nonce("");
  Client client(server);
  client.send("Register", kHost.register_payload());
  EXPECT_EQ(client.expect("RegisterChallenge").at("nonce"), "");
  // Signs the address in place of the label, so the proof does not match and is refused.
  client.send("RegisterProof", {{"signature", kHost.key.sign_base64(kHost.address + "|" + kHost.address + "|")}});
  EXPECT_EQ(client.expect("RegisterAck").at("success"), false);
  // A fresh Register starts a new challenge, and the right text over the empty nonce is accepted.
  client.send("Register", kHost.register_payload());
  client.expect("RegisterChallenge");
  client.send("RegisterProof", {{"signature", kHost.key.sign_base64(proof_text(kHost.address, ""))}});
  EXPECT_EQ(client.expect("RegisterAck").at("success"), true);
}

TEST(SignalingServerRegistration, TheRejectionSwitchRefusesWithItsMessage) {
  SignalingServer server;
  // With rejection on, the answer comes at once with the given message and no challenge.
  server.set_registration_rejection("Device banned");
  Client client(server);
  const json::object ack = kHost.register_with(client);
  EXPECT_EQ(ack.at("success"), false);
  EXPECT_EQ(ack.at("message"), "Device banned");
  EXPECT_EQ(server.count("RegisterProof"), 0u);
  EXPECT_FALSE(server.wait_registered(kHost.address, 0ms));
}

// ---- Routing

// Two registered clients, the viewer's first.
struct TwoDevices {
  // Members start in declaration order, so the viewer connects and registers before the host, and
  // the host's connection is the second.
  explicit TwoDevices(SignalingServerOptions options = {}) : server(std::move(options)), viewer(server), host(server) {
    EXPECT_EQ(kViewer.register_with(viewer).at("success"), true);
    EXPECT_EQ(kHost.register_with(host).at("success"), true);
  }

  json::object connect_request() const {
    // A connection request with permissions 15 and no password.
    return {{"session_id", kSession}, {"target_address", kHost.address}, {"initiator_id", kViewer.device_id},
            {"permissions", 15}, {"password", nullptr}, {"initiator_name", "Laptop"},
            {"initiator_address", kViewer.address}};
  }

  SignalingServer server;
  Client viewer;
  Client host;
};

TEST(SignalingServerRouting, ARequestReachesItsTargetAndTheSessionsMessagesTheOtherSide) {
  TwoDevices devices;
  const std::string request = message("ConnectRequest", devices.connect_request());
  devices.viewer.send_text(request);
  EXPECT_EQ(devices.host.read().text, request);  // forwarded as it was sent

  struct Step {
    Client* from;
    Client* to;
    std::string text;
  };
  // Each step sends a message of the session from one side and expects it unchanged on the other.
  // The third step writes the session id in upper case and must still be delivered.
  const Step steps[] = {
      {&devices.host, &devices.viewer,
       message("ConnectResponse", {{"session_id", kSession}, {"accepted", true}, {"reason", nullptr},
                                   {"session_key", std::string(64, 'a')}})},
      {&devices.viewer, &devices.host,
       message("IceCandidate", {{"session_id", kSession}, {"candidate", "{}"}, {"sdp_mid", "p2p-endpoint"},
                                {"sdp_mline_index", nullptr}})},
      {&devices.host, &devices.viewer,
       message("IceCandidate", {{"session_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}, {"candidate", "c"},
                                {"sdp_mid", nullptr}, {"sdp_mline_index", 0}})},
      {&devices.viewer, &devices.host,
       message("SessionDescription", {{"session_id", kSession}, {"sdp", "v=0"}, {"sdp_type", "offer"}})},
  };
  for (const Step& step : steps) {
    step.from->send_text(step.text);
    EXPECT_EQ(step.to->read().text, step.text);
  }
}

TEST(SignalingServerRouting, ARequestForAnAbsentDeviceIsRefusedAndUnknownSessionsGoNowhere) {
  TwoDevices devices;
  json::object request = devices.connect_request();
  // No device is registered at this address.
  request["target_address"] = "555555555";
  devices.viewer.send("ConnectRequest", request);
  const json::object refusal = devices.viewer.expect("ConnectResponse");
  EXPECT_EQ(refusal.at("accepted"), false);
  EXPECT_EQ(refusal.at("reason"), json::value(kTargetOfflineText));
  EXPECT_FALSE(refusal.contains("session_key"));

  // kSession was refused, so this candidate belongs to no session.
  devices.viewer.send("IceCandidate", {{"session_id", kSession}, {"candidate", "c"}, {"sdp_mid", nullptr},
                                       {"sdp_mline_index", nullptr}});
  // The host sees the next routed message and not the candidate of a session that never was.
  devices.viewer.send("ConnectRequest", devices.connect_request());
  // The host's first frame being the request shows that the candidate was not delivered.
  EXPECT_EQ(devices.host.read().type(), "ConnectRequest");
}

TEST(SignalingServerRouting, DiscoveryListsTheOtherDevicesAndWhetherTheyAreOnline) {
  TwoDevices devices;
  // An empty query lists every device except the one asking.
  devices.viewer.send("DiscoverDevices", {{"query", ""}});
  json::array listed = devices.viewer.expect("DiscoverResponse").at("devices").as_array();
  ASSERT_EQ(listed.size(), 1u);
  const json::object& host = listed[0].as_object();
  EXPECT_EQ(host.at("device_id"), json::value(kHost.device_id));
  EXPECT_EQ(host.at("address"), json::value(kHost.address));
  EXPECT_EQ(host.at("name"), json::value("Desk " + kHost.address));
  EXPECT_EQ(host.at("public_key"), json::value(kHost.key.public_key_base64()));
  EXPECT_EQ(host.at("online"), true);
  EXPECT_TRUE(host.at("last_seen").is_int64());
  EXPECT_EQ(host.at("app_version"), "0.2.0");
  EXPECT_EQ(host.at("protocol_version"), "2.0");

  devices.host.close();
  // Waits until the host's connection, the second, has closed, so that the host counts as offline.
  ASSERT_TRUE(devices.server.wait_closed(*devices.server.wait_for_connection(2)));
  devices.viewer.send("DiscoverDevices", {{"query", "no such device"}});
  EXPECT_TRUE(devices.viewer.expect("DiscoverResponse").at("devices").as_array().empty());
  // The first four digits of the host's address still find it, now offline.
  devices.viewer.send("DiscoverDevices", {{"query", kHost.address.substr(0, 4)}});
  listed = devices.viewer.expect("DiscoverResponse").at("devices").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("online"), false);
}

TEST(SignalingServerRouting, RelayOffersGoToBothSidesWithOneToken) {
  for (const bool on_accept : {false, true}) {
    SCOPED_TRACE(on_accept ? "on accept" : "on demand");
    // Runs once with the relay offered by the test through offer_relay, and once with it offered
    // when the host accepts.
    TwoDevices devices({.relay_host = "127.0.0.3", .relay_port = 4433, .relay_on_accept = on_accept});
    // Without a connection request there is no session to offer a relay to.
    EXPECT_FALSE(devices.server.offer_relay(kSession));  // no session yet
    devices.viewer.send("ConnectRequest", devices.connect_request());
    devices.host.expect("ConnectRequest");
    if (on_accept) {
      devices.host.send("ConnectResponse", {{"session_id", kSession}, {"accepted", true}, {"reason", nullptr},
                                            {"session_key", std::string(64, 'b')}});
      devices.viewer.expect("ConnectResponse");
    } else {
      ASSERT_TRUE(devices.server.offer_relay(kSession));
    }
    const json::object to_viewer = devices.viewer.expect("SessionRelayReady");
    const json::object to_host = devices.host.expect("SessionRelayReady");
    EXPECT_EQ(to_viewer.at("session_id"), kSession);
    EXPECT_EQ(to_viewer.at("relay_host"), "127.0.0.3");
    EXPECT_EQ(to_viewer.at("relay_port"), 4433);
    EXPECT_EQ(to_viewer.at("role"), "viewer");
    EXPECT_EQ(to_host.at("role"), "host");
    // Both sides receive the same 32-character token and differ only in role.
    EXPECT_EQ(to_viewer.at("token"), to_host.at("token"));
    EXPECT_EQ(to_viewer.at("token").as_string().size(), 32u);
  }
}

// ---- Switches and transport

TEST(SignalingServerSwitches, PushedFramesArriveAsTheyWereGiven) {
  SignalingServer server;
  Client client(server);
  const ConnectionId id = *server.wait_for_connection(1);
  // 2 MiB, within the client's 64 MiB read limit.
  const std::string oversized(2 * 1024 * 1024, 'x');
  // A pushed frame need not be complete JSON; this one is sent as given.
  ASSERT_TRUE(server.push_text(id, "{\"type\":"));
  ASSERT_TRUE(server.push_binary(id, std::string("\x00\xff", 2)));
  ASSERT_TRUE(server.push_text(id, oversized));
  Frame frame = client.read();
  EXPECT_EQ(frame.text, "{\"type\":");
  EXPECT_FALSE(frame.binary);
  frame = client.read();
  EXPECT_EQ(frame.text, std::string("\x00\xff", 2));
  EXPECT_TRUE(frame.binary);
  EXPECT_EQ(client.read().text, oversized);
  // No connection has the next id.
  EXPECT_FALSE(server.push_text(id + 1, "nobody"));
}

TEST(SignalingServerSwitches, CloseSendsACloseFrameAndDropDoesNot) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "close");
    SignalingServer server;
    Client client(server);
    const ConnectionId id = *server.wait_for_connection(1);
    // close ends with a WebSocket close frame, which the client sees as websocket::error::closed.
    // drop ends the connection without one, so the read fails some other way.
    ASSERT_TRUE(drop ? server.drop(id) : server.close(id));
    const Frame frame = client.read();
    if (drop) {
      EXPECT_TRUE(frame.error);
      EXPECT_NE(frame.error, websocket::error::closed);
    } else {
      EXPECT_EQ(frame.error, websocket::error::closed);
    }
    EXPECT_TRUE(server.wait_closed(id));
    // A closed connection takes no more pushes.
    EXPECT_FALSE(server.push_text(id, "late"));
  }
}

TEST(SignalingServerSwitches, DropOnAMessageTypeRecordsItAndEndsTheConnection) {
  SignalingServer server;
  // The connection is dropped on receiving Register, after the message is recorded.
  server.set_drop_on("Register");
  Client client(server);
  client.send("Register", kHost.register_payload());
  const Frame frame = client.read();
  EXPECT_TRUE(frame.error);
  EXPECT_NE(frame.error, websocket::error::closed);
  EXPECT_TRUE(server.wait_for("Register"));
  EXPECT_FALSE(server.wait_registered(kHost.address, 0ms));
}

TEST(SignalingServerSwitches, StallOnAMessageTypeStopsReadingButKeepsTheConnection) {
  SignalingServer server;
  server.set_stall_on("Ping");
  Client client(server);
  client.send("Ping", {{"timestamp", 1}});
  client.send("DiscoverDevices", {{"query", ""}});
  ASSERT_TRUE(server.wait_for("Ping"));
  // The stalled connection reads nothing more, so DiscoverDevices is not seen within 200 ms.
  EXPECT_FALSE(server.wait_for("DiscoverDevices", 1, 200ms));
  const ConnectionId id = *server.wait_for_connection(1);
  // Writing still works on the stalled connection.
  ASSERT_TRUE(server.push_text(id, "still here"));
  EXPECT_EQ(client.read().text, "still here");
  EXPECT_TRUE(server.drop(id));
  EXPECT_TRUE(server.wait_closed(id));
}

TEST(SignalingServerSwitches, PingsAreAnsweredByTheClient) {
  SignalingServer server;
  // The 300 ms limit makes the read below end soon, and while it waits the client answers the
  // server's ping with a pong.
  Client client(server, 300ms);
  const ConnectionId id = *server.wait_for_connection(1);
  ASSERT_TRUE(server.send_ping(id));
  client.read();  // answers the ping while it waits
  // wait_until polls until the server has counted the pong.
  EXPECT_TRUE(wait_until([&] { return server.pongs(id) == 1; }));
}

TEST(SignalingServerSwitches, ASilentUpgradeHoldsTheConnectionWithoutAnAnswer) {
  SignalingServer server;
  server.set_silent_upgrade(true);
  asio::io_context io;
  tcp::socket raw(io);
  raw.connect(tcp::endpoint(asio::ip::make_address(server.address()), server.port()));
  // The raw TCP connection is accepted but, with the upgrade silent, never becomes a WebSocket
  // connection.
  EXPECT_TRUE(wait_until([&] { return server.accepted() == 1; }));
  // The handshake gets no answer within 300 ms, so the constructor throws.
  EXPECT_THROW(Client(server, 300ms), boost::system::system_error);  // no upgrade answer
  EXPECT_FALSE(server.wait_for_connection(1, 0ms));

  server.set_silent_upgrade(false);
  Client client(server);
  // Once the switch is off, the next client becomes the first connection.
  EXPECT_TRUE(server.wait_for_connection(1));
}

TEST(SignalingServerSwitches, SilentRegistrationRecordsButNeverAnswers) {
  SignalingServer server;
  server.set_silent_registration(true);
  Client client(server, 300ms);
  client.send("Register", kHost.register_payload());
  client.send("RegisterProof", {{"signature", "AAAA"}});
  // No answer to either message arrives within 300 ms.
  EXPECT_TRUE(client.read().error);
  EXPECT_TRUE(server.wait_for("RegisterProof"));
  // The recorded Register keeps its payload.
  EXPECT_EQ(server.wait_for("Register")->payload.at("address"), json::value(kHost.address));
}

TEST(SignalingServerSwitches, ForwardingWaitsForTheDelayAndKeepsTheOrder) {
  TwoDevices devices;
  // Each forward waits 200 ms in turn, so the second arrives at least 400 ms after sending.
  devices.server.set_forward_delay(200ms);
  const auto start = std::chrono::steady_clock::now();
  json::object request = devices.connect_request();
  for (const char* name : {"first", "second"}) {
    request["initiator_name"] = name;
    devices.viewer.send("ConnectRequest", request);
  }
  EXPECT_EQ(devices.host.expect("ConnectRequest").at("initiator_name"), "first");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(devices.host.expect("ConnectRequest").at("initiator_name"), "second");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(SignalingServerObservation, WaitForCountsMessagesOfATypeAcrossConnectionsAndFramesThatAreNone) {
  SignalingServer server;
  Client first(server);
  Client second(server);
  first.send("Ping", {{"timestamp", 1}});
  first.send_text("not json");
  // Two connections keep no order between them: the second speaks once the first was heard.
  ASSERT_TRUE(server.wait_for("", 1));
  second.send("Ping", {{"timestamp", 2}});
  // This is the second Ping overall, the one from the second connection.
  const auto ping = server.wait_for("Ping", 2);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->payload.at("timestamp"), 2);
  EXPECT_EQ(ping->connection, *server.wait_for_connection(2));
  EXPECT_EQ(server.wait_for("", 1)->text, "not json");
  // There is no third Ping, and 50 ms bounds the wait.
  EXPECT_FALSE(server.wait_for("Ping", 3, 50ms));
  EXPECT_EQ(server.count("Ping"), 2u);
}

TEST(SignalingServerTransport, AFrameAboveTheBoundEndsTheConnection) {
  // Bounds each incoming message to 1024 bytes.
  SignalingServer server({.max_message_bytes = 1024});
  Client client(server);
  client.send_text(std::string(1025, 'x'));
  const Frame frame = client.read();
  // A 1025-byte message ends the connection with a close frame and is not recorded.
  EXPECT_EQ(frame.error, websocket::error::closed);
  EXPECT_TRUE(server.wait_closed(*server.wait_for_connection(1)));
  EXPECT_EQ(server.count(""), 0u);
}

TEST(SignalingServerTransport, StopEndsEveryConnectionAndTheListener) {
  SignalingServer server;
  // An hour's forward delay keeps a forward pending while stop runs.
  server.set_forward_delay(1h);
  Client viewer(server);
  Client host(server);
  kHost.register_with(host);
  viewer.send("ConnectRequest", {{"session_id", kSession}, {"target_address", kHost.address},
                                 {"initiator_id", kViewer.device_id}, {"permissions", 1}});
  ASSERT_TRUE(server.wait_for("ConnectRequest"));  // now waiting out the hour
  const auto start = std::chrono::steady_clock::now();
  server.stop();
  // stop must not wait out the pending forward.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(viewer.read().error);
  EXPECT_TRUE(host.read().error);
  // The listener is closed, so a new connection fails.
  EXPECT_THROW(Client{server}, boost::system::system_error);
}

// Verifies a certificate against itself as the only trusted root, and the IP address it
// must name unless empty: nullopt when it passes, else OpenSSL's verification error.
std::optional<int> verify_as_trusted_root(const std::string& pem, const std::string& ip) {
  // Loads the PEM certificate, makes it the only trusted root, and verifies the same certificate
  // as the leaf of the chain.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                           X509_free);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), certificate.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
  X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr);
  // With an address given, verification also requires the certificate to name that IP.
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(context.get()), ip.c_str());
  if (X509_verify_cert(context.get()) == 1) return std::nullopt;
  return X509_STORE_CTX_get_error(context.get());
}

TEST(SignalingServerTransport, SecureModesPresentTheCertificateOfThePin) {
  struct Case {
    ServerTls tls;
    // Standard verification with the certificate as a trusted root, with and without the
    // check of the server's address.
    std::optional<int> with_address;
    std::optional<int> without_address;
  };
  // A pinned certificate passes both ways. The untrusted one names another host and has expired,
  // and the codes are what verification reports with and without the address check.
  const Case cases[] = {{ServerTls::Pinned, std::nullopt, std::nullopt},
                        {ServerTls::Untrusted, X509_V_ERR_IP_ADDRESS_MISMATCH, X509_V_ERR_CERT_HAS_EXPIRED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls == ServerTls::Pinned ? "pinned" : "untrusted");
    SignalingServer server({.tls = c.tls});
    EXPECT_EQ(server.url(), "wss://127.0.0.2:" + std::to_string(server.port()));
    ASSERT_EQ(server.certificate_pin().size(), 64u);
    Client client(server);
    // The certificate seen in the handshake is the one the server's pin describes.
    EXPECT_EQ(client.presented_pin(), server.certificate_pin());
    // Registration works unchanged over TLS.
    EXPECT_EQ(kHost.register_with(client).at("success"), true);
    EXPECT_EQ(verify_as_trusted_root(server.certificate_pem(), server.address()), c.with_address);
    EXPECT_EQ(verify_as_trusted_root(server.certificate_pem(), ""), c.without_address);
  }
  SignalingServer plain;
  EXPECT_EQ(plain.url(), "ws://127.0.0.2:" + std::to_string(plain.port()));
  // Without TLS there is no pin.
  EXPECT_TRUE(plain.certificate_pin().empty());
}

// ---- The server as a program

TEST(SignalingServerProgram, PrintsWhereItListensAndServes) {
  TempDir dir;
  const auto log = (dir / "server.log").string();
  BackgroundProgram program({CORVANE_TEST_SIGNALING_SERVER, "--address", "127.0.0.4", "--tls", "--relay"}, log);
  std::string printed;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(log);
    printed.assign(std::istreambuf_iterator<char>(in), {});
    // Waits until the relay_port line is written and the output ends in a newline, so the last
    // line read is complete.
    return printed.find("relay_port=") != std::string::npos && printed.back() == '\n';
  })) << printed;
  std::istringstream lines(printed);
  std::map<std::string, std::string> values;
  // Each key=value line is split at its first =.
  for (std::string line; std::getline(lines, line);) values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  ASSERT_EQ(values["pin"].size(), 64u);
  ASSERT_FALSE(values["relay_port"].empty());

  // A client of the program: connect over wss and check the pin it printed.
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.4"),
                                            static_cast<std::uint16_t>(std::stoi(values["port"]))));
  stream.handshake(asio::ssl::stream_base::client);
  // The pin of the presented certificate matches the one the program printed.
  EXPECT_EQ(Client::pin_of(SSL_get0_peer_certificate(stream.native_handle())), values["pin"]);
  // The WebSocket runs over a reference to the already connected TLS stream.
  websocket::stream<asio::ssl::stream<tcp::socket>&> ws(stream);
  ws.handshake("127.0.0.4", "/");
  ws.write(asio::buffer(message("Register", kHost.register_payload())));
  beast::flat_buffer buffer;
  ws.read(buffer);
  // The program asks for a proof before registering.
  EXPECT_NE(beast::buffers_to_string(buffer.data()).find("RegisterChallenge"), std::string::npos);

  tcp::socket relay(io);
  // The relay port accepts TCP connections.
  EXPECT_NO_THROW(relay.connect(tcp::endpoint(asio::ip::make_address("127.0.0.4"),
                                              static_cast<std::uint16_t>(std::stoi(values["relay_port"])))));
  program.stop();
  // Once stopped, the program is no longer running.
  EXPECT_FALSE(program.running());
}

}  // namespace
}  // namespace corvane_test
