// The pinned and the default TLS client configurations on OpenSSL.
#include "corvane_crypto/tls_config.hpp"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <string>

#include "openssl_handles.hpp"

namespace corvane_crypto::tls {
namespace {

// TLS 1.3 suites, then the TLS 1.2 ECDHE suites for ECDSA and RSA certificates.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// Set through set_cipher_list, which governs TLS 1.2 only; the TLS 1.3 suites go through
// set_ciphersuites instead.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Key-exchange groups offered in this order, for both protocol versions.
constexpr const char* kGroups = "X25519:P-256:P-384";

// certificate_failure reports this when verification ended with the application error and the
// context holds no pin, which is the case require_host_name produces.
constexpr std::string_view kHostNameNotSetText =
    "Server host name was not set for certificate verification";

corvane_core::CoreError config_error(std::string_view reason) {
  return corvane_core::CoreError::crypto("TLS config error: " + std::string(reason));
}

corvane_core::CoreError invalid_pin() {
  return corvane_core::CoreError::crypto("Invalid certificate pin");
}

// Length of the Unicode White_Space character encoded in UTF-8 at the start of `text`,
// or 0 when none starts there.
std::size_t white_space_length(std::string_view text) {
  // text must be non-empty, since the first byte is read unchecked; the one caller loops only
  // while text has characters. The longer forms check the size before reading further bytes.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  // Tab, line feed, vertical tab, form feed, carriage return and space; the two-byte forms are
  // U+0085 and U+00A0.
  if ((first >= 0x09 && first <= 0x0D) || first == 0x20) return 1;
  if (text.size() >= 2 && first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned char second = byte(1);
  const unsigned char third = byte(2);
  const bool space = (first == 0xE1 && second == 0x9A && third == 0x80) ||  // U+1680
                     (first == 0xE2 && second == 0x80 &&
                      ((third >= 0x80 && third <= 0x8A) ||                   // U+2000..200A
                       third == 0xA8 || third == 0xA9 || third == 0xAF)) ||  // U+2028, 2029, 202F
                     (first == 0xE2 && second == 0x81 && third == 0x9F) ||   // U+205F
                     (first == 0xE3 && second == 0x80 && third == 0x80);     // U+3000
  return space ? 3 : 0;
}

// The context's pin lives in its ex_data slot, freed with the context, so the context
// never depends on the configuration object outliving it.
void free_pin(void*, void* pin, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL calls this when the context is freed; deleting null is harmless, which covers contexts
  // whose slot was never set.
  delete static_cast<CertificatePin*>(pin);
}

int pin_index() {
  // The slot index is allocated once per process, thread-safely through the static's
  // initialisation. A negative index means allocation failed, and each user then fails or treats
  // the pin as absent.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin);
  return index;
}

// Returns null when the slot could not be allocated or holds no pin.
const CertificatePin* context_pin(const SSL_CTX* context) {
  const int index = pin_index();
  if (index < 0) return nullptr;
  return static_cast<const CertificatePin*>(SSL_CTX_get_ex_data(context, index));
}

// Replaces OpenSSL's whole chain verification: the leaf's digest is the only check.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
  // arg is the pin stored in the context's slot, handed over when the callback was installed. The
  // SHA-256 digest covers the leaf's DER encoding, and lengths must match before the constant-time
  // compare, so a pin of another size never matches. Issuers, expiry and host name are not looked
  // at.
  const auto* pin = static_cast<const CertificatePin*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool match = pin != nullptr && leaf != nullptr &&
                     X509_digest(leaf, EVP_sha256(), digest, &length) == 1 &&
                     length == pin->size() && CRYPTO_memcmp(digest, pin->data(), length) == 0;
  // The application error code is what certificate_failure maps to the pin-mismatch text.
  X509_STORE_CTX_set_error(store, match ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return match ? 1 : 0;
}

// Without a name to check, a valid certificate for any host would pass: fail closed.
int require_host_name(int preverify_ok, X509_STORE_CTX* store) {
  // Errors from OpenSSL's own chain checks pass through unchanged; only the leaf, at depth 0,
  // needs a name.
  if (preverify_ok != 1) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  // An IP address set with set1_ip_asc counts as a name too; get1_ip_asc returns an allocated
  // copy, which is freed at once.
  bool named = X509_VERIFY_PARAM_get0_host(param, 0) != nullptr;
  if (!named) {
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    named = ip != nullptr;
    OPENSSL_free(ip);
  }
  if (!named) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return named ? 1 : 0;
}

corvane_core::Result<void> install_pin(SSL_CTX* context, const CertificatePin& pin) {
  const int index = pin_index();
  if (index < 0) return config_error(detail::take_openssl_error());
  // The new pin is stored before the old one is deleted. If storing fails, the context keeps its
  // previous pin and only the new copy is freed.
  auto* owned = new CertificatePin(pin);
  auto* previous = static_cast<CertificatePin*>(SSL_CTX_get_ex_data(context, index));
  if (SSL_CTX_set_ex_data(context, index, owned) != 1) {
    delete owned;
    return config_error(detail::take_openssl_error());
  }
  delete previous;
  // The owned copy is the callback argument; it lives as long as the slot holds it, until the
  // context is freed or another install replaces it.
  SSL_CTX_set_cert_verify_callback(context, verify_pinned, owned);
  // No verify callback is needed here: verify_pinned's result alone decides.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return corvane_core::success();
}

corvane_core::Result<void> install_web_pki(SSL_CTX* context) {
  const int index = pin_index();
  if (index >= 0) {
    // A context pinned earlier loses its pin, so certificate_failure no longer reports pin
    // mismatches for it, and the custom chain callback is cleared next.
    delete static_cast<CertificatePin*>(SSL_CTX_get_ex_data(context, index));
    SSL_CTX_set_ex_data(context, index, nullptr);
  }
  SSL_CTX_set_cert_verify_callback(context, nullptr, nullptr);
  // Loads OpenSSL's default trust locations into the context's store.
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return config_error(detail::take_openssl_error());
  }
  // Each connection then needs its host set through prepare_connection, or the leaf check fails.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, require_host_name);
  return corvane_core::success();
}

// Builds the configuration once against a scratch context, so that a refusal surfaces
// when the configuration is made rather than at the first connection.
corvane_core::Result<SharedClientConfig> checked(std::optional<CertificatePin> pin) {
  // The config is built const and shared; the scratch context is freed when this returns, so only
  // the checked config survives.
  auto config = std::make_shared<const ClientConfig>(pin);
  const detail::SslCtxPtr scratch(SSL_CTX_new(TLS_client_method()));
  if (!scratch) return config_error(detail::take_openssl_error());
  CORVANE_TRY(config->apply(scratch.get()));
  return SharedClientConfig(std::move(config));
}

}  // namespace

// Accepts hex digits in either case, with ':' and Unicode white space ignored anywhere, so
// "AB:cd…" and "abcd…" give the same bytes. Digits fill bytes high nibble first: "AB" gives 0xA0,
// then 0xAB. Too many digits fail at the first extra one, too few fail at the end, and any other
// character fails at once.
corvane_core::Result<CertificatePin> parse_certificate_pin(std::string_view text) {
  CertificatePin pin{};
  std::size_t digits = 0;
  while (!text.empty()) {
    if (text.front() == ':') {
      text.remove_prefix(1);
      continue;
    }
    if (const std::size_t space = white_space_length(text); space > 0) {
      text.remove_prefix(space);
      continue;
    }
    const int value = OPENSSL_hexchar2int(static_cast<unsigned char>(text.front()));
    if (value < 0 || digits == 2 * pin.size()) return invalid_pin();
    pin[digits / 2] =
        static_cast<std::uint8_t>(digits % 2 == 0 ? value << 4 : pin[digits / 2] | value);
    ++digits;
    text.remove_prefix(1);
  }
  if (digits != 2 * pin.size()) return invalid_pin();
  return pin;
}

// Sets the version range, suites and groups first, then verification. Each installer overwrites
// the callbacks the other sets, so one context can be re-applied with another config.
corvane_core::Result<void> ClientConfig::apply(ssl_ctx_st* context) const {
  if (context == nullptr) return config_error("no TLS context");
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(context, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(context, kGroups) != 1) {
    return config_error(detail::take_openssl_error());
  }
  return pin_ ? install_pin(context, *pin_) : install_web_pki(context);
}

corvane_core::Result<void> ClientConfig::prepare_connection(ssl_st* connection,
                                                            std::string_view host) const {
  if (connection == nullptr) return config_error("no TLS connection");
  std::string name(host);
  // Brackets around an IPv6 literal, as in "[::1]", are removed. The name must then be non-empty
  // and free of NUL, since it is passed on as a C string that would end at the first NUL.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty() || name.find('\0') != std::string::npos) {
    return config_error("invalid server name");
  }

  // The name is parsed as an IPv4 or IPv6 literal only to classify it. The parsed value is
  // discarded, and the error a failed parse queues is cleared so it is not reported later.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  const bool is_ip = ip != nullptr;
  ASN1_OCTET_STRING_free(ip);
  ERR_clear_error();

  // Server names in SNI are host names only (RFC 6066).
  if (!is_ip && SSL_set_tlsext_host_name(connection, name.c_str()) != 1) {
    return config_error(detail::take_openssl_error());
  }
  // Pinned configs skip host checks, since verify_pinned looks only at the digest. Otherwise the
  // host name or IP is set for OpenSSL's check, which require_host_name demands, and partial
  // wildcards such as "f*.example.com" are refused.
  if (!pin_) {
    SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = is_ip
                          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(connection), name.c_str())
                          : SSL_set1_host(connection, name.c_str());
    if (named != 1) return config_error(detail::take_openssl_error());
  }
  return corvane_core::success();
}

corvane_core::Result<SharedClientConfig> pinned_client_config(std::string_view pin_text) {
  CORVANE_TRY_ASSIGN(const auto pin, parse_certificate_pin(pin_text));
  return checked(pin);
}

corvane_core::Result<SharedClientConfig> default_client_config() { return checked(std::nullopt); }

// Returns nullopt for a null connection or a passed verification. The application error is told
// apart by whether the connection's context holds a pin; other codes use OpenSSL's own text.
std::optional<std::string> certificate_failure(const ssl_st* connection) {
  if (connection == nullptr) return std::nullopt;
  const long result = SSL_get_verify_result(connection);
  if (result == X509_V_OK) return std::nullopt;
  if (result == X509_V_ERR_APPLICATION_VERIFICATION) {
    const bool pinned = context_pin(SSL_get_SSL_CTX(connection)) != nullptr;
    return std::string(pinned ? kPinMismatchText : kHostNameNotSetText);
  }
  return std::string(X509_verify_cert_error_string(result));
}

}  // namespace corvane_crypto::tls
