#include "support/test_tls.hpp"

#include "support/leftovers.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace test_support {

const TestCa& test_ca() {
  static const TestCa ca = [] {
    char tmpl[] = "/tmp/vornalt-test-ca.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    TestCa c;
    c.dir = tmpl;
    const std::string d = c.dir;
    const std::string script =
        "set -e; cd '" + d + "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
        "-subj /CN=vornalt-test-ca -days 30 2>/dev/null; "
        "for n in server wrong; do "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.csr "
        "-subj /CN=$n 2>/dev/null; done; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext; "
        "printf 'subjectAltName=DNS:wrong.invalid\\n' > wrong.ext; "
        "for n in server wrong; do "
        "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 30 "
        "-extfile $n.ext 2>/dev/null; done; mkdir -p certdir";
    remove_at_end(c.dir);
    if (std::system(script.c_str()) != 0) throw std::runtime_error("making the test CA failed");
    c.ca_cert = d + "/ca.crt";
    c.server_cert = d + "/server.crt";
    c.server_key = d + "/server.key";
    c.wrong_host_cert = d + "/wrong.crt";
    c.wrong_host_key = d + "/wrong.key";
    ::setenv("SSL_CERT_FILE", c.ca_cert.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (d + "/certdir").c_str(), 1);
    return c;
  }();
  return ca;
}

}  // namespace test_support
