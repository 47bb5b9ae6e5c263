#pragma once
// TLS client set-up shared by every HTTPS request and secure web socket.
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace corvane::platform::tls {

inline constexpr const char* cipher_list = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Starts OpenSSL without the texts of libcrypto's errors (about 2,000 of them, some 40 KiB
// held for good). libssl's own texts still load with the first TLS context, so a TLS
// failure reads as before, e.g. "certificate verify failed (SSL routines)". Call before any
// other OpenSSL use.
void init_openssl();

// When SSL_CERT_FILE or SSL_CERT_DIR is unset, finds the system CA bundle or
// certificate directory and sets the variable. Call before any thread starts.
void init_trust_store_env();

// The process's client context: peers verified against the trust store that
// SSL_CERT_FILE and SSL_CERT_DIR name, with the cipher list above. Built on first use.
boost::asio::ssl::context& client_context();

// Sets SNI and the host-name check for one connection to `host` (a name or an IP literal).
// Returns false when OpenSSL refuses the host.
bool prepare_connection(SSL* ssl, const std::string& host);

}  // namespace corvane::platform::tls
