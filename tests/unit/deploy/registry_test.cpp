/*
 * Checks how an image source from the manifest becomes registry credentials, with the provider
 * string choosing the path. Custom, Docker Hub and Azure are answered from the manifest alone,
 * while Amazon ECR needs a signed request whose answer carries a Base64 user and password. The
 * signing is checked twice: against a fixed signature at a fixed time, and by a local TLS server
 * that recomputes the signature from the headers it received. The client and that server share the
 * key constants below, so a row breaks authentication by giving the server another secret. Error
 * texts are compared in full where they are predictable, and the secret must not occur in them.
 */
#include "parts/deploy/registry.hpp"
#include "parts/deploy/registry/azure.hpp"
#include "parts/deploy/registry/docker_compatible.hpp"
#include "parts/deploy/registry/ecr.hpp"

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "settings.hpp"
#include "support/run.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

namespace reg = corvane::parts::deploy::registry;
namespace ecr = reg::ecr;
namespace mf = corvane::parts::manifest;
namespace crypto = corvane::platform::crypto;
using corvane::platform::text::to_hex;
namespace b64 = corvane::platform::base64;
using test_support::RecordedRequest;
using test_support::run_async;
using test_support::TestServer;

namespace {

// Used on both sides: ecr_keys hands it to the client and refusal expects it in the Authorization
// header.
constexpr std::string_view key_id = "AKIDEXAMPLE";
constexpr std::string_view secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Only the provider and the credentials vary. The registry host, port included, is what most
// successful rows expect back as serveraddress.
mf::ExternalContainerImageSource source(std::string provider, std::optional<mf::ExternalContainerImageCredentials> c) {
  return {std::move(provider), "registry.example:5000", "team/app", "v1", "registry.example:5000/team/app:v1",
          std::move(c)};
}

// A complete set for ECR, with the members of the other providers left unset. Tests copy it and
// spoil one field to reach one particular error.
mf::ExternalContainerImageCredentials ecr_keys(std::string region = "eu-west-1") {
  mf::ExternalContainerImageCredentials c;
  c.aws_account_id = "123456789012";
  c.region = std::move(region);
  c.aws_access_key_id = std::string(key_id);
  c.aws_secret_access_key = std::string(secret);
  return c;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Removes spaces at both ends and keeps inner ones. For "  a b " the first kept index is 2 and the
// last is 4, so 4 - 2 + 1 = 3 characters remain. A value of spaces alone has no first index and
// gives "".
std::string trimmed(std::string_view v) {
  const auto b = v.find_first_not_of(' ');
  return b == std::string_view::npos ? "" : std::string(v.substr(b, v.find_last_not_of(' ') - b + 1));
}

// Checks a request the way the service does: the keys it knows, the operation, and a
// signature recomputed from the headers as they arrived. nullopt: the request is good.
std::optional<std::string> refusal(const RecordedRequest& r, std::string_view known_secret) {
  // Builds the service's error form. The client is expected to join the two members as "type:
  // message" behind its own prefix. Doubled braces are literal braces to fmt.
  const auto bad = [](std::string type, std::string message) {
    return TestServer::reply(400, fmt::format(R"({{"__type":"{}","message":"{}"}})", type, message),
                             "Content-Type: application/x-amz-json-1.1\r\n");
  };
  // A missing header becomes an empty string, which the first check below refuses as an unknown
  // key.
  const auto auth = r.header("Authorization").value_or("");
  // Returns the text after name up to the next comma or space; find_first_of takes ", " as a set
  // of characters, not as a sequence. Signature comes last and has no terminator: the search gives
  // npos, and substr cuts the oversized length at the end of the string.
  const auto field = [&](std::string_view name) {
    const auto at = auth.find(name);
    if (at == std::string::npos) return std::string();
    const auto start = at + name.size();
    return auth.substr(start, auth.find_first_of(", ", start) - start);
  };
  const std::string credential = field("Credential="), signed_headers = field("SignedHeaders="),
                    signature = field("Signature=");
  // The slash is part of the comparison, so a longer key id that merely begins with this one does
  // not match.
  if (!auth.starts_with("AWS4-HMAC-SHA256 ") || !credential.starts_with(std::string(key_id) + "/"))
    return bad("UnrecognizedClientException", "The security token included in the request is invalid.");
  if (r.method != "POST" || r.header("X-Amz-Target") != ecr::target_header ||
      r.header("Content-Type") != ecr::content_type)
    return bad("UnknownOperationException", "no such operation");
  // Credential=key/date/region/service/aws4_request
  std::vector<std::string> scope;
  // Splits at each slash and keeps empty parts. For "a/b", of size 3, i = 0 finds j = 1 and gives
  // "a", i = 2 clamps j to 3 and gives "b", then i = 4 ends the loop. The clamp matters because
  // npos + 1 would wrap to 0 and start again.
  for (std::size_t i = 0, j; i <= credential.size(); i = j + 1) {
    j = std::min(credential.find('/', i), credential.size());
    scope.push_back(credential.substr(i, j - i));
  }
  // The size is tested first, so the indexing after it stays in range. endpoint_of puts the region
  // in the path, which lets the signed region be compared with the one the request was sent to.
  if (scope.size() != 5 || scope[3] != "ecr" || "/" + scope[2] != r.target)
    return bad("InvalidSignatureException", "Credential should be scoped to a valid region.");
  std::string canonical_headers;
  // Takes the names in the order the client listed them, because the signature covers that order.
  // The values come from the received request, so a header changed on the way would alter the
  // result.
  for (std::size_t i = 0, j; i <= signed_headers.size(); i = j + 1) {
    j = std::min(signed_headers.find(';', i), signed_headers.size());
    const std::string name = signed_headers.substr(i, j - i);
    const auto value = r.header(name);
    if (!value) return bad("InvalidSignatureException", "a signed header is missing");
    // Each header ends with a newline, the last one too. The canonical request below relies on it
    // for the blank line after the headers.
    canonical_headers += lower(name) + ":" + trimmed(*value) + "\n";
  }
  const std::string date = r.header("X-Amz-Date").value_or("");
  // The parts are method, path, query, headers, signed names and body hash. The query is empty,
  // which accounts for the two newlines after the path. Hashing the body here ties its content to
  // the signature.
  const std::string creq = fmt::format("POST\n{}\n\n{}\n{}\n{}", r.target, canonical_headers, signed_headers,
                                       to_hex(crypto::sha256(r.body)));
  // The scope is rebuilt from its parts without the key id: for instance
  // 20150830/eu-west-1/ecr/aws4_request.
  const std::string sts = fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", date, scope[1], scope[2],
                                      scope[3], to_hex(crypto::sha256(creq)));
  // The secret enters only here, as the key of the first HMAC over the date. Each result then keys
  // the next step, so the order region, service, aws4_request is fixed; another order gives
  // another signing key.
  auto k = crypto::hmac_sha256("AWS4" + std::string(known_secret), scope[1]);
  // as_bytes reads k while the call runs, and the new value is assigned only after the call has
  // returned.
  for (const auto& part : {scope[2], scope[3], std::string("aws4_request")}) k = crypto::hmac_sha256(crypto::as_bytes(k), part);
  if (to_hex(crypto::hmac_sha256(crypto::as_bytes(k), sts)) != signature)
    return bad("InvalidSignatureException",
               "The request signature we calculated does not match the signature you provided.");
  // Comes after the signature, so a well signed request with the wrong body gets an error of its
  // own. The text is compared exactly, and its account must match the one in ecr_keys.
  if (r.body != R"({"registryIds":["123456789012"]})") return bad("InvalidParameterException", "registryIds");
  return std::nullopt;
}

// Takes "user:password" in plain form and encodes it. The other members of the entry only make the
// answer realistic: the host in proxyEndpoint must not turn up in the credentials.
std::string token_answer(std::string_view user_and_password) {
  return TestServer::reply(200, fmt::format(R"({{"authorizationData":[{{"authorizationToken":"{}","expiresAt":1440981360.5,"proxyEndpoint":"https://123456789012.dkr.ecr.eu-west-1.amazonaws.com"}}]}})",
                                            b64::encode(user_and_password)));
}

// Here {region} is literal text that the client replaces, not a fmt placeholder. It stands in the
// path because the local server's host name cannot vary by region.
ecr::Endpoint endpoint_of(const TestServer& s) { return ecr::Endpoint{s.base_url() + "/{region}"}; }

}  // namespace

// An absent and an empty string give the same message, built from the label. docker_auth_value has
// no such check and encodes a lone colon when both parts are empty.
TEST(RegistryCredentials, RequireStringAndDockerAuthValue) {
  EXPECT_EQ(reg::require_string(std::string("x"), "l"), "x");
  EXPECT_EQ(reg::require_string(std::string(""), "imageSource.credentials.username").error(),
            "imageSource.credentials.username is required.");
  EXPECT_EQ(reg::require_string(std::nullopt, "a.b").error(), "a.b is required.");
  EXPECT_EQ(reg::docker_auth_value("user", "secret"), "dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(reg::docker_auth_value("u", "p"), "dTpw");
  EXPECT_EQ(reg::docker_auth_value("", ""), "Og==");
  // A colon in the password is not escaped. It survives because the decoder splits at the first
  // colon only.
  EXPECT_EQ(reg::docker_auth_value("a b", "c:d+/"), b64::encode("a b:c:d+/"));
  // The bytes are ff fe 3a 3f. The first three fill one group, "//46", and the last one needs two
  // characters and two signs of padding. Input that is not UTF-8 is encoded as it stands.
  EXPECT_EQ(reg::docker_auth_value("\xff\xfe", "?"), "//46Pw==");  // standard alphabet, padded
}

// The order of the checks decides the message: Base64 first, then UTF-8, then the colon, then
// empty parts. An empty token is valid Base64 for no bytes, so it is refused for the missing
// colon.
TEST(RegistryCredentials, DecodeAuthorizationToken) {
  struct Case {
    std::string name;
    std::string token;
    // Holds two things: the expected user when password is filled, otherwise the expected error.
    // The loop tells the cases apart by the empty password.
    std::string user_or_error;
    std::string password;
  };
  // The stray bits row ends in "N=". N is 13, binary 001101, but with one padding sign the last
  // two bits belong to no byte and must be zero; they are 01, so strict decoding refuses it. The
  // URL-safe row has a valid length, which leaves its alphabet as the reason for refusal.
  const std::vector<Case> cases{
      {"user and password", b64::encode("AWS:pass"), "AWS", "pass"},
      {"password keeps later colons", b64::encode("AWS:a:b:c"), "AWS", "a:b:c"},
      {"no colon", b64::encode("AWSpass"), "Amazon ECR authorization token was not in username:password format.", ""},
      {"empty user", b64::encode(":pass"), "Amazon ECR authorization token included an empty username or password.", ""},
      {"empty password", b64::encode("AWS:"), "Amazon ECR authorization token included an empty username or password.", ""},
      {"not UTF-8", b64::encode("AWS:\xff"), "Amazon ECR authorization token was not valid UTF-8.", ""},
      {"missing padding", "QVdTOnBhc3M", "Amazon ECR returned an invalid authorization token.", ""},
      {"stray bits", "QVdTOnBhc3N=", "Amazon ECR returned an invalid authorization token.", ""},
      {"URL-safe alphabet", "-_-_", "Amazon ECR returned an invalid authorization token.", ""},
      {"white space", "QVdT OnBh", "Amazon ECR returned an invalid authorization token.", ""},
      {"empty token", "", "Amazon ECR authorization token was not in username:password format.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ecr::decode_authorization_token(c.token);
    if (c.password.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.user_or_error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->first, c.user_or_error);
      EXPECT_EQ(got->second, c.password);
    }
  }
}

// None of these rows reaches the point of sending a request. The ECR rows all lack a required
// value, and the other providers need nothing beyond the manifest.
TEST(RegistryCredentials, ProviderRowsWithoutTheNetwork) {
  mf::ExternalContainerImageCredentials docker;
  docker.username = "robot";
  docker.access_token = "tok";
  mf::ExternalContainerImageCredentials azure;
  azure.client_id = "app-id";
  azure.client_secret = "app-secret";
  struct Case {
    std::string name;
    mf::ExternalContainerImageSource source;
    std::optional<reg::RegistryCredentials> expected;  // nullopt with empty error: anonymous
    std::string error;
  };
  // Leaves email, identitytoken and registrytoken unset, which the loop requires of each result.
  const auto row = [](std::optional<std::string> u, std::optional<std::string> p, std::optional<std::string> a,
                      std::optional<std::string> server) {
    reg::RegistryCredentials r;
    r.username = std::move(u);
    r.password = std::move(p);
    r.auth = std::move(a);
    r.serveraddress = std::move(server);
    return r;
  };
  // Each copy differs from its complete set in one field, some by an empty string and some by an
  // absent value, as both must be refused.
  auto empty_user = docker;
  empty_user.username = "";
  auto no_secret = azure;
  no_secret.client_secret.reset();
  auto empty_region = ecr_keys("");
  auto no_account = ecr_keys();
  no_account.aws_account_id.reset();
  auto no_key = ecr_keys();
  no_key.aws_access_key_id = "";
  auto no_secret_key = ecr_keys();
  no_secret_key.aws_secret_access_key.reset();
  // Docker Hub is addressed by the index constant from the settings, not by the host in the
  // manifest. Azure gives a username and password but no auth value. Leaving out credentials means
  // anonymous for custom and Docker Hub and is an error for Azure and ECR. Passing the docker
  // credentials to Azure shows that a username does not stand in for clientId. Provider names
  // match by exact letter case.
  const std::vector<Case> cases{
      {"custom anonymous", source("custom", std::nullopt), std::nullopt, ""},
      {"docker-hub anonymous", source("docker-hub", std::nullopt), std::nullopt, ""},
      {"custom", source("custom", docker), row("robot", "tok", "cm9ib3Q6dG9r", "registry.example:5000"), ""},
      {"docker-hub", source("docker-hub", docker),
       row("robot", "tok", "cm9ib3Q6dG9r", std::string(corvane::settings::docker_hub_index)), ""},
      {"custom empty username", source("custom", empty_user), std::nullopt,
       "imageSource.credentials.username is required."},
      {"custom without token", source("custom", mf::ExternalContainerImageCredentials{.username = "u"}), std::nullopt,
       "imageSource.credentials.accessToken is required."},
      {"custom with empty credentials", source("custom", mf::ExternalContainerImageCredentials{}), std::nullopt,
       "imageSource.credentials.username is required."},
      {"azure", source("azure-container-registry", azure), row("app-id", "app-secret", std::nullopt, "registry.example:5000"), ""},
      {"azure without credentials", source("azure-container-registry", std::nullopt), std::nullopt,
       "imageSource.credentials is required for Azure Container Registry."},
      {"azure without client id", source("azure-container-registry", docker), std::nullopt,
       "imageSource.credentials.clientId is required."},
      {"azure without secret", source("azure-container-registry", no_secret), std::nullopt,
       "imageSource.credentials.clientSecret is required."},
      {"ecr without credentials", source("amazon-ecr", std::nullopt), std::nullopt,
       "imageSource.credentials is required for Amazon ECR."},
      {"ecr without account", source("amazon-ecr", no_account), std::nullopt,
       "imageSource.credentials.awsAccountId is required."},
      {"ecr empty region", source("amazon-ecr", empty_region), std::nullopt, "imageSource.credentials.region is required."},
      {"ecr empty key id", source("amazon-ecr", no_key), std::nullopt,
       "imageSource.credentials.awsAccessKeyId is required."},
      {"ecr without secret key", source("amazon-ecr", no_secret_key), std::nullopt,
       "imageSource.credentials.awsSecretAccessKey is required."},
      {"provider in other letter case", source("Docker-Hub", docker), std::nullopt,
       "Unsupported external container image provider 'Docker-Hub'."},
      {"unknown provider", source("quay", std::nullopt), std::nullopt, "Unsupported external container image provider 'quay'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run_async(reg::external_image_credentials(c.source));
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    // The result has two layers: the outer one says whether the lookup succeeded, the inner one
    // whether there is a login. An anonymous row succeeds with the inner layer empty.
    ASSERT_EQ(got->has_value(), c.expected.has_value());
    if (!c.expected) continue;
    // The first star opens the result, the second the optional inside it. Both were checked just
    // above.
    const auto& r = **got;
    EXPECT_EQ(r.username, c.expected->username);
    EXPECT_EQ(r.password, c.expected->password);
    EXPECT_EQ(r.auth, c.expected->auth);
    EXPECT_EQ(r.serveraddress, c.expected->serveraddress);
    EXPECT_FALSE(r.email || r.identitytoken || r.registrytoken);
  }
}

// With the clock, region, account and keys all fixed, the signature is a constant and can be
// compared as text. This catches an error that the client and the checking server might share,
// since both use the same hash functions.
TEST(EcrClient, GetAuthorizationTokenRequestAsSigned) {
  // The clock is part of the endpoint, so the test can set it. The time appears twice in the
  // expected headers, in full in X-Amz-Date and as the bare date in the credential scope.
  const auto at_fixed_time = [] { return std::chrono::system_clock::from_time_t(1440938160); };  // 2015-08-30T12:36:00Z
  const ecr::Endpoint endpoint{"https://api.ecr.{region}.amazonaws.com", at_fixed_time};
  const auto req = ecr::get_authorization_token_request("eu-west-1", "123456789012",
                                                        {std::string(key_id), std::string(secret)}, endpoint);
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "https://api.ecr.eu-west-1.amazonaws.com");
  EXPECT_EQ(req->body, R"({"registryIds":["123456789012"]})");
  // The signature covers the host and path, so the request is meant for this one address. A
  // redirect must come back as an answer, as the row "silent redirect" expects.
  EXPECT_FALSE(req->follow_redirects);
  EXPECT_EQ(req->timeout, ecr::request_timeout);
  // Computed independently (Python hashlib/hmac) from the same canonical request.
  const corvane::platform::http_client::Headers expected{
      {"Content-Type", "application/x-amz-json-1.1"},
      {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"},
      {"X-Amz-Date", "20150830T123600Z"},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/eu-west-1/ecr/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
       "Signature=121343554847900b006d96c3f009c2f1721a3a06dac8bfab40857934315b4897"}};
  // host is among the signed names but not among these headers. The HTTP client has to send it
  // from the URL, and the server test covers that because it reads the received value.
  EXPECT_EQ(req->headers, expected);

  // A region that could move the request to another host is refused before anything is signed.
  for (const std::string region : {"x.evil.example/", "eu-west-1@evil", "EU-WEST-1", "eu west"}) {
    // The region lands inside the host name of the template. A slash would end the host early and
    // push the rest into the path, and an @ would turn the text before it into user information.
    // Upper case and spaces are refused as well.
    SCOPED_TRACE(region);
    EXPECT_FALSE(ecr::get_authorization_token_request(region, "1", {"a", "b"}, endpoint));
  }
}

// The whole exchange runs over TLS with the real clock. The checking side takes the date from the
// request, so no fixed time is needed.
TEST(EcrClient, AgainstAStandInThatChecksTheSignature) {
  struct Case {
    std::string name;
    std::string known_secret;                                    // what the stand-in holds
    std::function<std::string(const RecordedRequest&)> answer;   // after a good signature
    std::string error;                                           // empty: success with AWS / the password
  };
  const std::string ok_password = "eyKiOBmfd4IfMoieCZePERKSEAQ5";
  // In the row "wrong key" the answer is nullptr; it is not called, because the refusal returns
  // first, and calling an empty std::function would throw. Failures of the call carry the prefix
  // "Could not authenticate with Amazon ECR: ". A readable answer that lacks a usable token is
  // reported without it.
  const std::vector<Case> cases{
      {"token", std::string(secret), [&](const auto&) { return token_answer("AWS:" + ok_password); }, ""},
      {"wrong key", "another-secret", nullptr,
       "Could not authenticate with Amazon ECR: InvalidSignatureException: The request signature we calculated does "
       "not match the signature you provided."},
      {"throttled", std::string(secret),
       [](const auto&) {
         // The type carries a namespace, and only the part after the # belongs in the message.
         return TestServer::reply(400, R"({"__type":"com.amazonaws.ecr#ThrottlingException","message":"Rate exceeded"})");
       },
       "Could not authenticate with Amazon ECR: ThrottlingException: Rate exceeded"},
      {"error type in header", std::string(secret),
       [](const auto&) {
         // Without __type in the body the type comes from the header, cut at the colon. The
         // message key is capitalised here, and both spellings must be read.
         return TestServer::reply(400, R"({"Message":"denied"})", "x-amzn-ErrorType: AccessDeniedException:http://x\r\n");
       },
       "Could not authenticate with Amazon ECR: AccessDeniedException: denied"},
      {"server error without body", std::string(secret), [](const auto&) { return TestServer::reply(503, ""); },
       "Could not authenticate with Amazon ECR: the service answered with status 503"},
      {"not JSON", std::string(secret), [](const auto&) { return TestServer::reply(200, "<html>"); },
       "Could not authenticate with Amazon ECR: the answer could not be read: syntax error at offset 0"},
      {"no authorization data", std::string(secret), [](const auto&) { return TestServer::reply(200, "{}"); },
       "Amazon ECR did not return authorization data."},
      {"empty authorization data", std::string(secret),
       [](const auto&) { return TestServer::reply(200, R"({"authorizationData":[]})"); },
       "Amazon ECR did not return authorization data."},
      {"authorization data not a list", std::string(secret),
       [](const auto&) { return TestServer::reply(200, R"({"authorizationData":{"authorizationToken":"x"}})"); },
       "Could not authenticate with Amazon ECR: the answer could not be read: authorizationData is not a list"},
      {"entry without token", std::string(secret),
       [](const auto&) { return TestServer::reply(200, R"({"authorizationData":[{"expiresAt":1}]})"); },
       "Amazon ECR authorization data did not include a token."},
      {"token a number", std::string(secret),
       [](const auto&) { return TestServer::reply(200, R"({"authorizationData":[{"authorizationToken":5}]})"); },
       "Could not authenticate with Amazon ECR: the answer could not be read: authorizationToken is not a string"},
      {"token not Base64", std::string(secret),
       [](const auto&) { return TestServer::reply(200, R"({"authorizationData":[{"authorizationToken":"%%%"}]})"); },
       "Amazon ECR returned an invalid authorization token."},
      {"token without colon", std::string(secret), [](const auto&) { return token_answer("AWSonly"); },
       "Amazon ECR authorization token was not in username:password format."},
      {"service echoes the secret", std::string(secret),
       [](const auto&) {
         // An error message from the service is passed on to the user, so a secret repeated in it
         // has to be replaced before it gets there.
         return TestServer::reply(403, fmt::format(R"({{"__type":"X","message":"bad key {}"}})", secret));
       },
       "Could not authenticate with Amazon ECR: X: bad key [redacted]"},
      {"silent redirect", std::string(secret),
       [](const auto&) { return TestServer::reply(307, "", "Location: https://127.0.0.1:1/\r\n"); },
       "Could not authenticate with Amazon ECR: the service answered with status 307"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written in the server's handler and read in the test body, hence atomic. It is declared
    // before the server so that it is destroyed after it and the handler's reference stays valid.
    std::atomic<int> calls = 0;
    TestServer server(TestServer::Tls::On, [&](const RecordedRequest& r) -> std::optional<std::string> {
      ++calls;
      // The signature is checked in each row before the row's answer is given, so the rows about
      // odd answers also prove that the request was good.
      if (auto refused = refusal(r, c.known_secret)) return refused;
      return c.answer(r);
    });
    const auto got = run_async(ecr::credentials(source("amazon-ecr", ecr_keys()), endpoint_of(server)));
    // One request for each row: throttling and status 503 are not retried. A count of 0 would mean
    // that the error arose before anything reached the server.
    EXPECT_EQ(calls.load(), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->username, "AWS");
      EXPECT_EQ(got->password, ok_password);
      EXPECT_EQ(got->auth, b64::encode("AWS:" + ok_password));
      // The address comes from the image source, not from the proxyEndpoint that token_answer
      // sends along.
      EXPECT_EQ(got->serveraddress, "registry.example:5000");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      // Checked for each failing row, though the one that echoes the secret is the row that puts
      // it in the answer.
      EXPECT_EQ(got.error().find(secret), std::string::npos);
    }
  }
}

TEST(EcrClient, UnreachableEndpointIsACallFailure) {
  std::string base;
  {
    // The server lives only for this block. Its address is copied out before it is destroyed,
    // which leaves a well formed URL with the server behind it gone. The handler is there only to
    // satisfy the constructor.
    TestServer gone(TestServer::Tls::On, [](const auto&) { return std::nullopt; });
    base = gone.base_url();
  }
  const auto got = run_async(ecr::credentials(source("amazon-ecr", ecr_keys()), ecr::Endpoint{base + "/{region}"}));
  ASSERT_FALSE(got);
  // Only the prefix is compared, because the rest is the connection error and its wording can
  // differ between systems.
  EXPECT_TRUE(got.error().starts_with("Could not authenticate with Amazon ECR: ")) << got.error();
  EXPECT_EQ(got.error().find(secret), std::string::npos);
}
