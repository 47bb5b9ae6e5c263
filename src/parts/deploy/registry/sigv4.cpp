#include "parts/deploy/registry/sigv4.hpp"

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "platform/time_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace corvane::parts::deploy::registry::sigv4 {
namespace {

namespace crypto = platform::crypto;
using platform::text::ascii_lower;
using platform::text::to_hex;

// A header value as signed: trimmed, inner runs of blanks reduced to one space.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A run of blanks is written only once a later character follows it, and not at the start, so
    // " a \t b " becomes "a b" without a separate trim.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Removes empty and "." segments and resolves "..", keeping a trailing slash.
std::string normalized_path(std::string_view path) {
  // Example: "/a/./b/../c/" keeps "a" and "c" and returns "/a/c/".
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto end = std::min(path.find('/', i), path.size());
    const auto seg = path.substr(i, end - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = end + 1;
  }
  std::string out;
  for (auto seg : kept) out += fmt::format("/{}", seg);
  const auto last = path.substr(path.find_last_of('/') + 1);
  const bool trailing = path.ends_with('/') || last == "." || last == "..";
  // Covers the empty path as well, which becomes "/".
  if (out.empty() || trailing) out += '/';
  return out;
}

// Each segment percent-encoded, the "/" between them kept.
std::string encode_path(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i <= path.size();) {
    const auto end = std::min(path.find('/', i), path.size());
    out += platform::text::percent_encode_segment(path.substr(i, end - i));
    if (end < path.size()) out += '/';
    i = end + 1;
  }
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return ascii_lower(h.first) == name; });
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point when) {
  return platform::time_format::utc_date_time(std::chrono::system_clock::to_time_t(when), true) + "Z";
}

Signed sign(const Request& request, const Credentials& credentials, const std::string& region,
            const std::string& service, std::chrono::system_clock::time_point when, Options options) {
  Signed out;
  out.headers = request.headers;
  const std::string date_time = amz_date(when);
  const std::string date = date_time.substr(0, 8);
  const std::string payload_hash = to_hex(crypto::sha256(request.body));

  if (!has_header(out.headers, "x-amz-date")) out.headers.emplace_back("X-Amz-Date", date_time);
  const bool token_signed = credentials.session_token && options.sign_session_token;
  if (token_signed && !has_header(out.headers, "x-amz-security-token"))
    out.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  if (options.sign_body) out.headers.emplace_back("x-amz-content-sha256", payload_hash);

  // Canonical headers: lower-case names in order, repeated names joined by ",".
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : out.headers) {
    auto [it, fresh] = canonical.try_emplace(ascii_lower(name), canonical_value(value));
    if (!fresh) it->second += "," + canonical_value(value);
  }
  std::string header_block, signed_headers;
  for (const auto& [name, value] : canonical) {
    header_block += fmt::format("{}:{}\n", name, value);
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  const std::string path = options.normalize_path ? normalized_path(request.path) : request.path;
  out.canonical_request = fmt::format("{}\n{}\n\n{}\n{}\n{}", request.method, encode_path(path), header_block,
                                      signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope,
                                   to_hex(crypto::sha256(out.canonical_request)));

  auto key = crypto::hmac_sha256("AWS4" + credentials.secret_access_key, date);
  key = crypto::hmac_sha256(crypto::as_bytes(key), region);
  key = crypto::hmac_sha256(crypto::as_bytes(key), service);
  key = crypto::hmac_sha256(crypto::as_bytes(key), "aws4_request");
  out.signature = to_hex(crypto::hmac_sha256(crypto::as_bytes(key), out.string_to_sign));
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  credentials.access_key_id, scope, signed_headers, out.signature);

  if (credentials.session_token && !token_signed) out.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  out.headers.emplace_back("Authorization", out.authorization);
  return out;
}

}  // namespace corvane::parts::deploy::registry::sigv4
