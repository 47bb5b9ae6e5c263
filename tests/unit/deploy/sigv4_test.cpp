/*
 * Checks the request signer against vectors stored on disk. A request file is parsed, signed with
 * the credentials, scope, time and options of its folder, and the results are compared with the
 * stored texts. The canonical request is compared first, then the string to sign, then the final
 * value, so the first mismatch shows the stage at which signing went astray. The cases share only
 * the read-only vector folder and the helpers below.
 */
#include "parts/deploy/registry/sigv4.hpp"

#include "support/test_data.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>

namespace sigv4 = corvane::parts::deploy::registry::sigv4;
namespace fs = std::filesystem;

namespace {

const fs::path vectors = test_support::test_vectors_dir() / "sigv4";

// Throws when the fixture cannot be read. GoogleTest turns that into a test failure, so a missing
// expectation is never compared as empty text.
std::string slurp(const fs::path& p) {
  auto text = test_support::read_fixture(p);
  if (!text) throw std::runtime_error(text.error());
  return *text;
}

// A request file: request line, "Name:value" lines, an empty line, the body.
sigv4::Request parse_request(const std::string& text) {
  sigv4::Request r;
  std::size_t pos = text.find('\n');
  const std::string line = text.substr(0, pos);
  r.method = line.substr(0, line.find(' '));
  // The path runs from the first blank to the last " HTTP/", so blanks inside it survive: "GET /a
  // b HTTP/1.1" gives "GET" and "/a b".
  r.path = line.substr(r.method.size() + 1, line.rfind(" HTTP/") - r.method.size() - 1);
  // pos rests on the newline that ended the previous line. A text that stops after its headers
  // leaves the body empty.
  while (pos != std::string::npos && pos + 1 <= text.size()) {
    const std::size_t start = pos + 1;
    pos = text.find('\n', start);
    const std::string header = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (header.empty()) {
      if (pos != std::string::npos) r.body = text.substr(pos + 1);
      break;
    }
    // Only the first colon splits, so "Host:example.com:80" keeps its port. Blanks around the
    // value stay, leaving any trimming to the signer.
    const auto colon = header.find(':');
    r.headers.emplace_back(header.substr(0, colon), header.substr(colon + 1));
  }
  return r;
}

std::chrono::system_clock::time_point parse_time(const std::string& iso) {
  std::tm tm{};
  std::istringstream(iso) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  // timegm reads the fields as UTC. mktime would apply the local time zone and change the signed
  // time on machines outside UTC.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The inputs for a vector folder that has no context.json. The empty third credential means that
// there is no session token.
struct Context {
  sigv4::Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", {}};
  std::string region = "us-east-1";
  std::string service = "service";
  std::chrono::system_clock::time_point when = parse_time("2015-08-30T12:36:00Z");
  sigv4::Options options;
};

Context read_context(const fs::path& file) {
  Context c;
  if (!fs::exists(file)) return c;
  // at() throws on a missing member, so an incomplete context fails the test instead of being
  // signed with leftover defaults. Only token and omit_session_token may be absent.
  const auto j = boost::json::parse(slurp(file)).as_object();
  const auto& creds = j.at("credentials").as_object();
  c.credentials.access_key_id = creds.at("access_key_id").as_string();
  c.credentials.secret_access_key = creds.at("secret_access_key").as_string();
  if (auto* t = creds.if_contains("token")) c.credentials.session_token = std::string(t->as_string());
  c.region = j.at("region").as_string();
  c.service = j.at("service").as_string();
  c.when = parse_time(std::string(j.at("timestamp").as_string()));
  c.options.normalize_path = j.at("normalize").as_bool();
  c.options.sign_body = j.at("sign_body").as_bool();
  // The file says what to omit and the option says what to sign, hence the negation. Without the
  // member the option keeps its default.
  if (auto* o = j.if_contains("omit_session_token")) c.options.sign_session_token = !o->as_bool();
  return c;
}

// The value of the Authorization line of a signed request (with or without a blank after the colon).
std::string authorization_of(const std::string& signed_request) {
  // The newline in the pattern ties the match to the start of a line, so the same word inside
  // another header's value is not taken.
  const auto at = signed_request.find("\nAuthorization:");
  if (at == std::string::npos) return {};
  auto start = at + std::strlen("\nAuthorization:");
  if (signed_request[start] == ' ') ++start;
  return signed_request.substr(start, signed_request.find('\n', start) - start);
}

}  // namespace

// The classic suite and the worked ECR example: name.req -> .creq, .sts, .authz.
TEST(SignatureV4, ClassicSuiteAndEcrExample) {
  const std::string sts_token = [] {
    const std::string readme = slurp(vectors / "classic/post-sts-token/readme.txt");
    // The token is cut out of the readme, from its known beginning to the next blank or line end.
    // If the beginning is not found, substr throws.
    const auto at = readme.find("AQoDYXdzEPT");
    return readme.substr(at, readme.find_first_of(" \n\r", at) - at);
  }();
  int cases = 0;
  for (const auto* root : {"classic", "ecr"}) {
    for (const auto& entry : fs::recursive_directory_iterator(vectors / root)) {
      if (entry.path().extension() != ".req") continue;
      const fs::path dir = entry.path().parent_path();
      const std::string name = entry.path().stem().string();
      SCOPED_TRACE(name);
      ++cases;
      Context c = read_context(dir / "context.json");
      if (name == "post-sts-header-after") {
        c.credentials.session_token = sts_token;
        // The token is handed over but kept out of the signature; the header check below still
        // requires it among the resulting headers.
        c.options.sign_session_token = false;
      }
      const auto s = sigv4::sign(parse_request(slurp(entry.path())), c.credentials, c.region, c.service, c.when,
                                 c.options);
      const auto base = dir / name;
      EXPECT_EQ(s.canonical_request, slurp(base.string() + ".creq"));
      EXPECT_EQ(s.string_to_sign, slurp(base.string() + ".sts"));
      EXPECT_EQ(s.authorization, slurp(base.string() + ".authz"));
      EXPECT_EQ(s.authorization, authorization_of(slurp(base.string() + ".sreq")));
      if (c.credentials.session_token) {
        // Signed or added afterwards, the token travels in its header.
        EXPECT_TRUE(std::ranges::any_of(s.headers, [&](const auto& h) {
          return h.first == "X-Amz-Security-Token" && h.second == *c.credentials.session_token;
        }));
      }
    }
  }
  EXPECT_EQ(cases, 16);  // a vector folder that went missing must not pass unnoticed
}

// The newer suite: request.txt and context.json -> header-canonical-request, -string-to-sign, -signature.
TEST(SignatureV4, JsonSuite) {
  int cases = 0;
  // Every entry counts as a case, whether or not it is a folder, so a stray file fails when its
  // request.txt cannot be read.
  for (const auto& entry : fs::directory_iterator(vectors / "v4-json")) {
    const fs::path dir = entry.path();
    SCOPED_TRACE(dir.filename().string());
    ++cases;
    const Context c = read_context(dir / "context.json");
    const auto s = sigv4::sign(parse_request(slurp(dir / "request.txt")), c.credentials, c.region, c.service, c.when,
                               c.options);
    EXPECT_EQ(s.canonical_request, slurp(dir / "header-canonical-request.txt"));
    EXPECT_EQ(s.string_to_sign, slurp(dir / "header-string-to-sign.txt"));
    EXPECT_EQ(s.signature, slurp(dir / "header-signature.txt"));
    EXPECT_EQ(s.authorization, authorization_of(slurp(dir / "header-signed-request.txt")));
  }
  // Without this count, a folder with fewer vectors would simply run fewer comparisons and pass.
  EXPECT_EQ(cases, 22);
}

TEST(SignatureV4, AmzDate) {
  EXPECT_EQ(sigv4::amz_date(parse_time("2015-08-30T12:36:00Z")), "20150830T123600Z");
  // The last second of a leap day: an offset of one second or a wrong time zone would show up in
  // the date.
  EXPECT_EQ(sigv4::amz_date(parse_time("2024-02-29T23:59:59Z")), "20240229T235959Z");
}
