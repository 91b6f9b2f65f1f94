// TLS client configurations: pin texts, and real handshakes from a Boost.Asio SSL stream
// against `openssl s_server` on 127.0.0.1 with certificates made by the test.
#include "corvane_crypto/tls_config.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "test_bytes.hpp"

namespace corvane_crypto::tls {
namespace {

using corvane_core::CoreError;
using corvane_crypto_test::Bytes;
using corvane_crypto_test::from_hex;
using testing::HasSubstr;

// --- Pin texts ---------------------------------------------------------------------

constexpr const char* kPinHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// All four texts must parse to the same 32 bytes. They are plain lower-case hex; upper-case pairs
// joined by colons; groups separated by ASCII white space and by the escaped multi-byte sequences;
// and colons and spaces placed inside pairs.
TEST(CertificatePinTest, EveryWrittenFormGivesTheSameBytes) {
  const Bytes expected = from_hex(kPinHex);
  const std::string colon_pairs =
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:"
      "E1:F0";
  const std::string spaced =
      "\t00112233 44556677\n8899AABB\r\nccddeeff\v0f1e2d3c\f4b5a6978"
      "\xC2\xA0"
      "8796a5b4"
      "\xE3\x80\x80"
      "c3d2"
      "\xE2\x80\xA8"
      "e1f0"
      "\xC2\x85";
  // Here the separators fall inside a byte pair and at both ends, so separators must be dropped
  // wherever they appear, not only between pairs.
  const std::string odd_places =
      ": 0 0 1 1:22\xE2\x80\x89"
      "33445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0::";
  for (const std::string& text : {std::string(kPinHex), colon_pairs, spaced, odd_places}) {
    SCOPED_TRACE(text);
    const auto pin = parse_certificate_pin(text);
    ASSERT_TRUE(pin.ok()) << pin.error();
    EXPECT_EQ(Bytes(pin->begin(), pin->end()), expected);
  }
}

TEST(CertificatePinTest, MalformedTextsAreRefused) {
  const std::string good(kPinHex);
  // Refused cases: empty text and separators alone; 62 or 63 digits; 66 or 65 digits; a first
  // character that is not an ASCII hex digit; and a hyphen, a NUL or the marked sequence between
  // the halves. Together they require exactly 64 hex digits with only accepted separators.
  const std::string cases[] = {
      "",
      ":: \n",
      good.substr(0, 62),
      good.substr(0, 63),
      good + "00",
      good + "0",
      "g" + good.substr(1),
      "+" + good.substr(1),
      "\xC3\xA9" + good.substr(1),                            // a non-ASCII letter
      "\xEF\xBC\x90" + good.substr(1),                        // a full-width digit
      good.substr(0, 32) + "\xE2\x80\x8B" + good.substr(32),  // zero-width space is no white space
      good.substr(0, 32) + "-" + good.substr(32),
      good.substr(0, 32) + std::string(1, '\0') + good.substr(32),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto pin = parse_certificate_pin(text);
    ASSERT_FALSE(pin.ok());
    // Every refusal must carry the same kind and text, so the message does not differ with the
    // shape of the bad input.
    EXPECT_EQ(pin.error().kind(), CoreError::Kind::Crypto);
    EXPECT_EQ(pin.error().text(), "Invalid certificate pin");
    // Building a pinned configuration from the same text must fail with that same text.
    const auto config = pinned_client_config(text);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text(), "Invalid certificate pin");
  }
}

TEST(TlsConfigTest, ConfigurationsCarryTheirPin) {
  const auto pinned = pinned_client_config(kPinHex);
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  // A pinned configuration exposes the parsed bytes, while the default one exposes no pin.
  ASSERT_TRUE((*pinned)->pin().has_value());
  EXPECT_EQ(Bytes((*pinned)->pin()->begin(), (*pinned)->pin()->end()), from_hex(kPinHex));
  const auto standard = default_client_config();
  ASSERT_TRUE(standard.ok()) << standard.error();
  EXPECT_FALSE((*standard)->pin().has_value());
}

// --- Test certificates -------------------------------------------------------------

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;

// The validity fields are offsets in seconds from now, as X509_gmtime_adj takes them. By default a
// certificate is valid from an hour ago until a day from now; two negative offsets make it already
// expired.
struct CertProfile {
  std::string common_name;
  std::string subject_alt_names;  // as in openssl.cnf, empty for none
  long valid_from_s = -3600;
  long valid_until_s = 86400;
  bool is_ca = false;
};

struct TestCert {
  PkeyPtr key;
  X509Ptr cert;
  // The pin is lower-case hex, the same form the pin texts use.
  std::string pin_hex;  // SHA-256 of the DER certificate
};

// A failed ASSERT returns from this helper only. The test is then marked failed, and make_cert
// goes on without that extension.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so the extension built here is freed.
  X509_EXTENSION_free(ext);
}

// Ed25519 certificates; `issuer` null makes it self-signed.
TestCert make_cert(const CertProfile& profile, const TestCert* issuer) {
  // Every certificate gets a fresh Ed25519 key.
  TestCert made{PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free),
                X509Ptr(X509_new(), X509_free), ""};
  X509* cert = made.cert.get();
  X509_set_version(cert, X509_VERSION_3);
  // The counter is shared across calls, so each certificate made in the process gets a different
  // serial, starting at 1.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), profile.valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert), profile.valid_until_s);
  X509_set_pubkey(cert, made.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.common_name.c_str()), -1,
                             -1, 0);
  // Without an issuer, the certificate names itself as issuer and is signed with its own key,
  // which makes it self-signed.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));

  X509V3_CTX ctx;
  // The context supplies the issuer and subject the extensions refer to.
  X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
  add_extension(cert, &ctx, NID_basic_constraints, profile.is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(cert, &ctx, NID_key_usage,
                profile.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
  if (!profile.subject_alt_names.empty()) {
    add_extension(cert, &ctx, NID_subject_alt_name, profile.subject_alt_names);
  }
  // Ed25519 signs without a separate digest, so the digest argument is null.
  EXPECT_GT(X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), nullptr), 0);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // X509_digest hashes the DER encoding, which is what a pin is compared against.
  X509_digest(cert, EVP_sha256(), digest, &length);
  made.pin_hex = corvane_crypto_test::to_hex(std::span<const unsigned char>(digest, length));
  return made;
}

void write_pem(const TestCert& cert, const std::filesystem::path& cert_file,
               const std::filesystem::path& key_file) {
  const BioPtr cert_out(BIO_new_file(cert_file.c_str(), "w"), BIO_free_all);
  const BioPtr key_out(BIO_new_file(key_file.c_str(), "w"), BIO_free_all);
  ASSERT_TRUE(cert_out && key_out);
  ASSERT_EQ(PEM_write_bio_X509(cert_out.get(), cert.cert.get()), 1);
  // The private key is written unencrypted (null cipher), so s_server can load it without a
  // passphrase.
  ASSERT_EQ(PEM_write_bio_PrivateKey(key_out.get(), cert.key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr),
            1);
}

// --- Server and client -------------------------------------------------------------

constexpr auto kDeadline = std::chrono::seconds(10);

// `openssl s_server` on 127.0.0.1 with a port of the system's choosing, which it names
// in its log once it listens.
class TlsServer {
 public:
  // Protocol is an s_server option such as "-tls1_2". Port 0 lets the system choose the port, and
  // -www makes the server answer each connection.
  TlsServer(const TestCert& cert, const std::string& protocol) {
    write_pem(cert, dir_ / "cert.pem", dir_ / "key.pem");
    const auto log = dir_ / "s_server.log";
    process_ = std::make_unique<corvane_test::BackgroundProgram>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                 (dir_ / "cert.pem").string(), "-key", (dir_ / "key.pem").string(),
                                 "-www", protocol},
        log.string());
    const std::string marker = "ACCEPT 127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Polling stops when the program exits or kDeadline passes, and either way ends in the throw
    // below.
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      std::ifstream in(log);
      const std::string output((std::istreambuf_iterator<char>(in)), {});
      if (const auto at = output.find(marker);
          at != std::string::npos && output.find('\n', at) != std::string::npos) {
        // std::stoi reads the leading digits after the marker and stops at the newline.
        port_ = static_cast<std::uint16_t>(std::stoi(output.substr(at + marker.size())));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("s_server did not start");
  }

  std::uint16_t port() const { return port_; }

 private:
  corvane_test::TempDir dir_;
  // process_ is declared after dir_, so it is destroyed before the directory that holds its
  // certificate, key and log.
  std::unique_ptr<corvane_test::BackgroundProgram> process_;
  std::uint16_t port_ = 0;
};

// Error holds the handshake's message or "timed out". certificate_failure is whatever
// certificate_failure reports for the connection, or nothing when it was never reached.
struct Outcome {
  bool connected = false;
  std::string error;
  std::optional<std::string> certificate_failure;
};

// One TLS handshake with `config` applied; `adjust` may add trust for the test's CA.
Outcome handshake(const ClientConfig& config, std::uint16_t port, const std::string& host,
                  const std::function<void(SSL_CTX*)>& adjust = {}, bool prepare = true) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // Settings go onto the SSL_CTX before the stream exists, because OpenSSL copies context settings
  // into each SSL when it is created. adjust runs here for the same reason.
  if (const auto applied = config.apply(context.native_handle()); !applied) {
    return {false, applied.error().to_string(), std::nullopt};
  }
  if (adjust) adjust(context.native_handle());
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  // With prepare false, the per-connection step, and with it the host name, is skipped.
  if (prepare) {
    if (const auto prepared = config.prepare_connection(stream.native_handle(), host); !prepared) {
      return {false, prepared.error().to_string(), std::nullopt};
    }
  }

  std::optional<boost::system::error_code> result;
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  // Connect and handshake are chained through callbacks. Whichever finishes the chain stores its
  // error code in result.
  stream.next_layer().async_connect(server, [&](boost::system::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    stream.async_handshake(asio::ssl::stream_base::client,
                           [&](boost::system::error_code handshake_ec) { result = handshake_ec; });
  });
  // The run is bounded, so if result is still empty afterwards the attempt counts as timed out.
  io.run_for(kDeadline);
  if (!result) return {false, "timed out", std::nullopt};
  // The certificate failure is read even after a successful handshake, where the tests expect
  // none.
  return {!result->failed(), result->message(), certificate_failure(stream.native_handle())};
}

std::function<void(SSL_CTX*)> trusting(const TestCert& ca) {
  // The CA is captured by reference; the suite's certificates live until TearDownTestSuite.
  return [&ca](SSL_CTX* context) {
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(context), ca.cert.get()), 1);
  };
}

// These helpers unwrap the Result, and a failed configuration throws so the calling test fails.
SharedClientConfig pinned(const std::string& pin_hex) {
  auto config = pinned_client_config(pin_hex);
  if (!config) throw std::runtime_error(config.error().to_string());
  return std::move(config).value();
}

SharedClientConfig standard() {
  auto config = default_client_config();
  if (!config) throw std::runtime_error(config.error().to_string());
  return std::move(config).value();
}

class TlsHandshakeTest : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // The CA is made first because the next two certificates are signed with it.
    ca_ = new TestCert(make_cert({"Corvane Test CA", "", -3600, 86400, true}, nullptr));
    issued_ = new TestCert(
        make_cert({"signal.corvane.test", "DNS:signal.corvane.test,IP:127.0.0.1"}, ca_));
    expired_issued_ = new TestCert(
        make_cert({"signal.corvane.test", "DNS:signal.corvane.test", -2 * 86400, -86400}, ca_));
    // Expired, self-signed and named for another host: only a pin can accept it.
    stray_ = new TestCert(
        make_cert({"other.example", "DNS:other.example", -2 * 86400, -86400}, nullptr));
  }
  static void TearDownTestSuite() {
    for (auto* cert : {ca_, issued_, expired_issued_, stray_}) delete cert;
  }

  static inline TestCert* ca_ = nullptr;
  static inline TestCert* issued_ = nullptr;
  static inline TestCert* expired_issued_ = nullptr;
  static inline TestCert* stray_ = nullptr;
};

TEST_P(TlsHandshakeTest, PinAcceptsExactlyTheLeafItNames) {
  const TlsServer server(*stray_, GetParam());
  // The stray certificate is expired, self-signed and names another host, yet the matching pin
  // alone must accept it.
  const auto matching = handshake(*pinned(stray_->pin_hex), server.port(), "signal.corvane.test");
  EXPECT_TRUE(matching.connected) << matching.error;
  EXPECT_EQ(matching.certificate_failure, std::nullopt);

  // Colon-separated upper-case form of the same pin.
  std::string colons;
  // This builds the "AB:CD:..." form: a colon goes before every pair except the first, and the
  // letters are then upper-cased.
  for (std::size_t i = 0; i < stray_->pin_hex.size(); i += 2) {
    colons += (i ? ":" : "") + stray_->pin_hex.substr(i, 2);
  }
  std::ranges::transform(colons, colons.begin(), ::toupper);
  EXPECT_TRUE(handshake(*pinned(colons), server.port(), "other.example").connected);

  // A well-formed pin for a different certificate must fail with the library's mismatch text.
  const auto other = handshake(*pinned(issued_->pin_hex), server.port(), "other.example");
  EXPECT_FALSE(other.connected);
  EXPECT_EQ(other.certificate_failure, std::string(kPinMismatchText));
}

TEST_P(TlsHandshakeTest, PinRefusesAValidCertificateOfATrustedAuthority) {
  const TlsServer server(*issued_, GetParam());
  // Standard validation would accept this server; a pin of anything else must not.
  ASSERT_TRUE(
      handshake(*standard(), server.port(), "signal.corvane.test", trusting(*ca_)).connected);
  // Even the pin of the CA that signed the leaf is refused, so a pin must name the leaf itself.
  for (const auto* wrong : {stray_, ca_}) {
    const auto outcome =
        handshake(*pinned(wrong->pin_hex), server.port(), "signal.corvane.test", trusting(*ca_));
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.certificate_failure, std::string(kPinMismatchText));
  }
  // No CA trust is added here, so the pin alone must be enough.
  EXPECT_TRUE(handshake(*pinned(issued_->pin_hex), server.port(), "signal.corvane.test").connected);
}

TEST_P(TlsHandshakeTest, DefaultValidatesAuthorityTimeAndName) {
  const TlsServer server(*issued_, GetParam());
  struct Case {
    const char* name;
    std::string host;
    bool trust_ca;
    bool connects;
    // An empty failure marks cases that are expected to connect.
    const char* failure;  // part of OpenSSL's verification text
  };
  const Case cases[] = {
      {"trusted, right name", "signal.corvane.test", true, true, ""},
      {"trusted, IP address in the certificate", "127.0.0.1", true, true, ""},
      {"trusted, wrong name", "wrong.corvane.test", true, false, "hostname mismatch"},
      {"trusted, parent domain", "corvane.test", true, false, "hostname mismatch"},
      {"untrusted authority", "signal.corvane.test", false, false, "local issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = handshake(*standard(), server.port(), c.host,
                                   c.trust_ca ? trusting(*ca_) : std::function<void(SSL_CTX*)>{});
    EXPECT_EQ(outcome.connected, c.connects) << outcome.error;
    if (!c.connects) {
      ASSERT_TRUE(outcome.certificate_failure.has_value()) << outcome.error;
      EXPECT_THAT(*outcome.certificate_failure, HasSubstr(c.failure));
    }
  }
}

TEST_P(TlsHandshakeTest, DefaultRefusesSelfSignedAndExpiredCertificates) {
  {
    const TlsServer server(*stray_, GetParam());
    const auto outcome = handshake(*standard(), server.port(), "other.example");
    EXPECT_FALSE(outcome.connected);
    ASSERT_TRUE(outcome.certificate_failure.has_value());
    EXPECT_THAT(*outcome.certificate_failure, HasSubstr("self-signed"));
  }
  const TlsServer server(*expired_issued_, GetParam());
  const auto outcome = handshake(*standard(), server.port(), "signal.corvane.test", trusting(*ca_));
  EXPECT_FALSE(outcome.connected);
  ASSERT_TRUE(outcome.certificate_failure.has_value());
  EXPECT_THAT(*outcome.certificate_failure, HasSubstr("expired"));
}

TEST_P(TlsHandshakeTest, DefaultWithoutAServerNameFailsClosed) {
  const TlsServer server(*issued_, GetParam());
  // The host is never set, so the default configuration must refuse the connection rather than
  // skip the name check.
  const auto outcome = handshake(*standard(), server.port(), "", trusting(*ca_), /*prepare=*/false);
  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.certificate_failure,
            std::string("Server host name was not set for certificate verification"));
}

// The name generator drops the leading '-', giving "tls1_2" and "tls1_3" as parameter names, so
// every TEST_P runs once per protocol.
INSTANTIATE_TEST_SUITE_P(Protocols, TlsHandshakeTest, testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& info) { return info.param.substr(1); });

}  // namespace
}  // namespace corvane_crypto::tls
