#pragma once
// AWS Signature Version 4 for requests signed in the Authorization header, as the
// one Amazon ECR call needs: canonical request, string to sign, derived key and
// signature over a request given by method, path, headers and body.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::parts::deploy::registry::sigv4 {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// A request without a query; `headers` hold Host and any others, in sending order.
struct Request {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
};

struct Options {
  bool normalize_path = true;       // every service but S3
  bool sign_body = false;           // add and sign x-amz-content-sha256
  bool sign_session_token = true;   // false: the token header is added after signing
};

struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hexadecimal
  std::string authorization;  // the Authorization header's value
  Headers headers;            // the request's headers plus the added ones and Authorization, in sending order
};

// "20150830T123600Z" for a time.
std::string amz_date(std::chrono::system_clock::time_point when);

Signed sign(const Request& request, const Credentials& credentials, const std::string& region,
            const std::string& service, std::chrono::system_clock::time_point when, Options options = {});

}  // namespace corvane::parts::deploy::registry::sigv4
