/*
 * Sets up OpenSSL in stages: library start, trust store variables, one shared client context, then
 * each connection. The context reads the variables once, when it is built, so both init functions
 * must run before that. It demands a verified chain but knows no host; prepare_connection adds the
 * name check and must run before the handshake.
 */
#include "platform/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace corvane::platform::tls {
namespace {

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

void init_openssl() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
  // The name of the library that TLS errors come from, which libcrypto's texts held.
  static const ERR_STRING_DATA library_names[] = {{ERR_PACK(ERR_LIB_SSL, 0, 0), "SSL routines"}, {0, nullptr}};
  // OpenSSL keeps pointers into this table instead of copying it, so it must be static; the zero
  // entry ends it.
  ERR_load_strings_const(library_names);
}

void init_trust_store_env() {
  static constexpr std::array bundles{"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                      "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"};
  static constexpr std::array dirs{"/etc/ssl/certs", "/etc/pki/tls/certs"};
  std::error_code ec;
  // A variable already set wins, even when empty. A candidate that cannot be examined counts as
  // absent.
  if (!std::getenv("SSL_CERT_FILE"))
    for (const char* f : bundles)
      if (std::filesystem::is_regular_file(f, ec)) {
        ::setenv("SSL_CERT_FILE", f, 0);
        break;
      }
  if (!std::getenv("SSL_CERT_DIR"))
    for (const char* d : dirs)
      if (std::filesystem::is_directory(d, ec)) {
        ::setenv("SSL_CERT_DIR", d, 0);
        break;
      }
}

boost::asio::ssl::context& client_context() {
  static boost::asio::ssl::context* ctx = [] {
    auto* c = new boost::asio::ssl::context(boost::asio::ssl::context::tls_client);
    c->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                   boost::asio::ssl::context::no_sslv3);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    // Governs TLS 1.2; the suites of TLS 1.3 have a setting of their own.
    SSL_CTX_set_cipher_list(c->native_handle(), cipher_list);
    // Honours SSL_CERT_FILE and SSL_CERT_DIR.
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);
    c->set_verify_mode(boost::asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

bool prepare_connection(SSL* ssl, const std::string& host) {
  // SNI carries DNS names only, so an IP literal goes without it.
  if (!is_ip_literal(host) && !SSL_set_tlsext_host_name(ssl, host.c_str())) return false;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill its whole label: `*.b.c` can match, `a*.b.c` cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

}  // namespace corvane::platform::tls
