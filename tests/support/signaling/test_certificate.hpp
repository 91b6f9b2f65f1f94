// A TLS server certificate made on the spot for the test servers, with its key.
#pragma once

#include <string>

namespace corvane_test {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
  std::string pin;  // SHA-256 of the DER certificate, 64 lowercase hex digits
};

// A self-signed P-256 certificate naming `host` (an IP address or a DNS name). A valid
// one is valid from an hour ago for a day; otherwise it expired yesterday and names
// "untrusted.invalid" instead. Throws std::runtime_error when OpenSSL fails.
TestCertificate make_test_certificate(const std::string& host, bool valid);

}  // namespace corvane_test
