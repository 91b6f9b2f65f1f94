/*
 * Creates a self-signed TLS certificate and its private key with OpenSSL for the test servers.
 * make_test_certificate generates a P-256 key, fills in and signs an X509 certificate, then writes
 * both to PEM through memory BIOs and records the certificate's SHA-256 pin. The unique_ptr
 * aliases free each OpenSSL object on every exit, and check turns each failed step into a
 * std::runtime_error.
 */
#include "test_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace corvane_test {
namespace {

// Turns an OpenSSL free function into a stateless deleter, so each alias frees its object with the
// matching call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// BIO_get_mem_data returns a pointer into the BIO and its length, so the text is copied out before
// the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate, as for a self-signed one.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension.get(), -1) == 1, "adding an extension");
}

}  // namespace

TestCertificate make_test_certificate(const std::string& host, bool valid) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");

  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  constexpr long kHour = 3600;
  constexpr long kDay = 24 * kHour;
  // Offsets are seconds from now. A valid certificate runs from an hour ago to a day ahead; an
  // invalid one ran from two days ago until a day ago, so it has already expired.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), valid ? -kHour : -2 * kDay);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), valid ? kDay : -kDay);
  check(X509_set_pubkey(certificate.get(), key.get()) == 1, "setting the key");

  const std::string name = valid ? host : std::string("untrusted.invalid");
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), subject);

  boost::system::error_code not_ip;
  boost::asio::ip::make_address(name, not_ip);
  add_extension(certificate.get(), NID_subject_alt_name, (not_ip ? "DNS:" : "IP:") + name);
  // CA:TRUE and keyCertSign let the certificate act as its own trusted root when it is verified.
  add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  add_extension(certificate.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate made;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // X509_digest hashes the DER encoding. Its 32 bytes become 64 lowercase hex digits, each
  // snprintf writing two digits plus a terminator into hex.
  check(X509_digest(certificate.get(), EVP_sha256(), digest, &digest_length) == 1, "digest");
  for (unsigned int i = 0; i < digest_length; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    made.pin += hex;
  }

  Bio certificate_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certificate_bio.get(), certificate.get()) == 1, "certificate PEM");
  made.certificate_pem = bio_text(certificate_bio.get());
  Bio key_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  made.private_key_pem = bio_text(key_bio.get());
  return made;
}

}  // namespace corvane_test
