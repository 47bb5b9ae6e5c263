#pragma once
// A throw-away certificate authority for TLS tests. The test binary makes it once at
// start-up and points SSL_CERT_FILE at it, so every TLS client in the tests trusts it.
// Its folder goes when the test process has ended, however it ends.
#include <string>

namespace test_support {

struct TestCa {
  std::string dir;
  std::string ca_cert;      // the CA certificate (SSL_CERT_FILE)
  std::string server_cert;  // for IP:127.0.0.1 and DNS:localhost
  std::string server_key;
  std::string wrong_host_cert;  // valid chain, but only for DNS:wrong.invalid
  std::string wrong_host_key;
};

// Creates the CA on first use (with the openssl command) and sets SSL_CERT_FILE and SSL_CERT_DIR.
const TestCa& test_ca();

}  // namespace test_support
