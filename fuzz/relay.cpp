// Relay messages: a consumer frame or a tunnel message from arbitrary text is refused
// cleanly or read; what is read writes back to text that reads to the same message, and
// the forwarder's views of it (target URL, method, headers, the publication) hold their
// forms. The first byte chooses the reader.
#include "fuzz_support.hpp"
#include "parts/palisar.hpp"
#include "platform/base64.hpp"
#include "platform/text.hpp"

#include <boost/json/parse.hpp>

#include <cctype>

namespace pal = corvane::parts::palisar;
namespace text = corvane::platform::text;

namespace {

void check_request(const pal::TunnelRequest& r) {
  const auto url = pal::target_url(r.forward_url, r.path);
  fuzz::check(url.ends_with(r.path));
  const auto method = pal::request_method(r.method);
  if (method) {
    fuzz::check(method->size() == r.method.size());
    for (const char c : *method) fuzz::check(!std::islower(static_cast<unsigned char>(c)));
  }
  const auto forwarded = pal::forwarded_request_headers(r.headers);
  fuzz::check(forwarded.size() <= r.headers.size());
}

void check_response(const pal::TunnelResponse& r) {
  // Every header value the relay publishes is visible ASCII or tab, under a lower-case name.
  corvane::platform::http_client::Headers raw;
  for (const auto& h : r.headers) raw.emplace_back(h);
  if (r.header_pairs)
    for (const auto& h : *r.header_pairs) raw.emplace_back(h);
  const auto collected = pal::collect_response_headers(raw);
  for (const auto& [name, value] : collected.pairs) {
    for (const char c : name) fuzz::check(!std::isupper(static_cast<unsigned char>(c)));
    for (const char c : value) fuzz::check(c == '\t' || (c >= 0x20 && c <= 0x7E));
  }
  fuzz::check(collected.pairs.size() <= raw.size() && collected.headers.size() <= collected.pairs.size());
  // The publication carries the message itself (small inputs are never replaced).
  const auto publication = pal::prepare_publication(r);
  fuzz::check(!publication.replaced);
  const auto frame = boost::json::parse(publication.text).as_object();
  const auto payload = corvane::platform::base64::decode(std::string_view(frame.at("payload").as_string()));
  fuzz::check(payload.has_value() && *payload == pal::write_tunnel_message(pal::TunnelMessage(r)));
  fuzz::check(frame.at("context").as_string() == r.request_id);
}

void check_message(const pal::TunnelMessage& message) {
  const auto written = pal::write_tunnel_message(message);
  const auto again = pal::read_tunnel_message(written);
  fuzz::check(again.has_value() && *again == message);
  if (const auto* request = std::get_if<pal::TunnelRequest>(&message))
    check_request(*request);
  else
    check_response(std::get<pal::TunnelResponse>(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  if (size == 0) return 0;
  const std::string_view input = fuzz::text_of(data + 1, size - 1);

  // Any broker receipt: the logged start is a prefix of at most 120 bytes, whole characters.
  const auto preview = pal::receipt_preview(input);
  fuzz::check(preview.size() <= 120 && input.starts_with(preview));
  if (text::is_valid_utf8(input)) fuzz::check(text::is_valid_utf8(preview));

  if (data[0] & 1) {
    auto unwrapped = pal::unwrap_from_pulsar(input);
    if (!unwrapped) {
      fuzz::check(!unwrapped.error().empty());
      return 0;
    }
    // The acknowledgement names the message id it was given.
    const auto ack = boost::json::parse(pal::acknowledgement(unwrapped->first)).as_object();
    fuzz::check(ack.size() == 1 && ack.at("messageId").as_string() == unwrapped->first);
    check_message(unwrapped->second);
    return 0;
  }
  auto message = pal::read_tunnel_message(input);
  if (!message) {
    fuzz::check(!message.error().empty());
    return 0;
  }
  check_message(*message);
  return 0;
}
