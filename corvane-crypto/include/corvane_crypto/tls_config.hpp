// TLS client configurations for the signalling connection: either the server's
// certificate is pinned by its SHA-256 digest, or it is validated against the trusted
// roots with a host-name check. A configuration is applied to an OpenSSL client context,
// such as the native handle of a boost::asio::ssl::context:
//
//   boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
//   CORVANE_TRY(config->apply(context.native_handle()));
//   boost::asio::ssl::stream<tcp::socket> stream(executor, context);
//   CORVANE_TRY(config->prepare_connection(stream.native_handle(), host));
//   ... async_handshake; on failure, tls::certificate_failure(stream.native_handle())
//   names a refused certificate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/result.hpp"

// OpenSSL's context and connection types, as Boost.Asio's native handles expose them.
struct ssl_ctx_st;
struct ssl_st;

namespace corvane_crypto::tls {

inline constexpr std::size_t kCertificatePinSize = 32;
// SHA-256 of the DER encoding of the server's end-entity certificate.
using CertificatePin = std::array<std::uint8_t, kCertificatePinSize>;

inline constexpr std::string_view kPinMismatchText =
    "Signaling server certificate does not match the pinned certificate";

// Reads 64 hexadecimal digits in either case; colons and white space (Unicode
// White_Space, UTF-8) anywhere are ignored. Fails with the Crypto error
// "Invalid certificate pin".
corvane_core::Result<CertificatePin> parse_certificate_pin(std::string_view text);

// Immutable; may be shared and applied from any thread.
class ClientConfig {
 public:
  // Configures a client context that no connection uses yet: TLS 1.2 and 1.3, AEAD
  // suites with ECDHE, X25519/P-256/P-384, no client certificate, and the server check.
  // A context keeps what it needs of the configuration for its own lifetime. Fails with
  // the Crypto error "TLS config error: " and OpenSSL's text.
  corvane_core::Result<void> apply(ssl_ctx_st* context) const;

  // Per connection, before the handshake: sends `host` as the server name (SNI; not for
  // an IP address) and, without a pin, makes it the name the certificate must carry.
  // A connection of an unpinned context that skipped this is refused at the handshake.
  corvane_core::Result<void> prepare_connection(ssl_st* connection, std::string_view host) const;

  const std::optional<CertificatePin>& pin() const { return pin_; }

  explicit ClientConfig(std::optional<CertificatePin> pin) : pin_(pin) {}

 private:
  std::optional<CertificatePin> pin_;
};

using SharedClientConfig = std::shared_ptr<const ClientConfig>;

// Accepts the server exactly when its end-entity certificate's digest equals the pin,
// with no authority, validity or name check; the server must still prove it holds the
// certificate's key. Errors: "Invalid certificate pin", "TLS config error: ...".
corvane_core::Result<SharedClientConfig> pinned_client_config(std::string_view pin_text);

// Standard validation against the system's trusted root certificates: a path to a
// trusted root, validity now, and the host name given to prepare_connection.
// Error: "TLS config error: ...".
corvane_core::Result<SharedClientConfig> default_client_config();

// After a failed handshake: why the server's certificate was refused (kPinMismatchText
// for a pin mismatch, OpenSSL's verification text otherwise), or none when the
// certificate was not the reason.
std::optional<std::string> certificate_failure(const ssl_st* connection);

}  // namespace corvane_crypto::tls
