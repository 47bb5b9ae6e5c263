#include "parts/palisar.hpp"

#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/run.hpp"
#include "support/test_server.hpp"
#include "support/ws_server.hpp"
#include "support/sanitizer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace pal = corvane::parts::palisar;
namespace b64 = corvane::platform::base64;
namespace vlog = corvane::platform::log;
using test_support::run_async;
using test_support::TestServer;

namespace {

// Throws on a read error, so the test fails with the reader's own message; a response in place of
// a request throws from std::get.
pal::TunnelRequest request_of(const std::expected<pal::TunnelMessage, std::string>& m) {
  if (!m) throw std::runtime_error(m.error());
  return std::get<pal::TunnelRequest>(*m);
}

// A consumer frame carrying `json` as its payload.
std::string frame(std::string_view json, std::string_view id = "bWlk") {
  // Only the payload is encoded. The id goes into the JSON as it stands, so callers must pass one
  // that needs no escaping.
  return fmt::format(R"({{"messageId":"{}","payload":"{}"}})", id, b64::encode(json));
}

// The TunnelMessage inside a producer message, checked to hold exactly payload and context.
std::pair<std::string, std::string> unwrap_producer(std::string_view text) {
  const auto v = boost::json::parse(text).as_object();
  // The size check catches extra keys, and at() throws when one of the two expected keys is
  // absent.
  EXPECT_EQ(v.size(), 2u);
  auto payload = b64::decode(v.at("payload").as_string());
  if (!payload) throw std::runtime_error(payload.error());
  return {*payload, std::string(v.at("context").as_string())};
}

// The lines holding "Palisar tunnel", without their time stamp and line feed.
std::vector<std::string> palisar_lines(const test_support::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines()) {
    // Lines logged by other code during the capture are skipped, so tests can compare the
    // remaining lines exactly.
    if (l.find("Palisar tunnel") == std::string::npos) continue;
    std::string rest = test_support::LogCapture::message_of(l);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    out.push_back(rest);
  }
  return out;
}

}  // namespace

TEST(PalisarMessages, ReadsRequests) {
  struct Case {
    const char* name;
    std::string json;
    pal::TunnelRequest expected;
  };
  // The expected value for several rows. Its method stays lower-case and its body is none, because
  // reading a message changes neither; upper-casing happens later, when the request is forwarded.
  const pal::TunnelRequest plain{"r1", "g1", "http://127.0.0.1:8080", "get", "/a?b=1", {}, std::nullopt};
  auto with_headers = plain;
  with_headers.headers = {{"Accept", "text/html"}, {"X-Two", "2"}};
  auto with_body = plain;
  with_body.body = "aGk=";
  // In the last row "status" is a response key, so for a request it counts as unknown and may be
  // repeated, even with values of different types.
  const Case cases[] = {
      {"type last, empty headers, no body",
       R"({"request_id":"r1","guid":"g1","forward_url":"http://127.0.0.1:8080","method":"get","path":"/a?b=1","headers":{},"type":"request"})",
       plain},
      {"null body reads as none",
       R"({"type":"request","request_id":"r1","guid":"g1","forward_url":"http://127.0.0.1:8080","method":"get","path":"/a?b=1","headers":{},"body":null})",
       plain},
      {"body and headers in their order",
       R"({"type":"request","request_id":"r1","guid":"g1","forward_url":"http://127.0.0.1:8080","method":"get","path":"/a?b=1","headers":{"Accept":"text/html","X-Two":"2"}})",
       with_headers},
      {"body kept as Base64",
       R"({"type":"request","request_id":"r1","guid":"g1","forward_url":"http://127.0.0.1:8080","method":"get","path":"/a?b=1","headers":{},"body":"aGk="})",
       with_body},
      {"unknown keys ignored, a repeated one too, trailing white space",
       "{\"type\":\"request\",\"x\":1,\"status\":[],\"status\":2,\"request_id\":\"r1\",\"guid\":\"g1\","
       "\"forward_url\":\"http://127.0.0.1:8080\",\"method\":\"get\",\"path\":\"/a?b=1\",\"headers\":{}} \t\r\n",
       plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_of(pal::read_tunnel_message(c.json)), c.expected);
  }
}

TEST(PalisarMessages, ReadsResponses) {
  // The type comes second here, so the reader has to pick the variant without relying on key
  // order.
  const auto m = pal::read_tunnel_message(
      R"({"status":302,"type":"response","request_id":"r9","headers":{"location":"/b"},"header_pairs":[["location","/b"],["set-cookie","a=1"]],"body":null})");
  ASSERT_TRUE(m) << m.error();
  const auto& r = std::get<pal::TunnelResponse>(*m);
  EXPECT_EQ(r.request_id, "r9");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers, (pal::HeaderMap{{"location", "/b"}}));
  // The map holds one value for a name, while the pairs keep repeated names and their order. The
  // two are read independently, so set-cookie may appear in the pairs alone.
  EXPECT_EQ(r.header_pairs, (pal::HeaderPairs{{"location", "/b"}, {"set-cookie", "a=1"}}));
  EXPECT_EQ(r.body, std::nullopt);

  // 65535 is the largest status that fits 16 bits. An absent header_pairs reads as none, which is
  // distinct from an empty list.
  const auto bare = pal::read_tunnel_message(R"({"type":"response","request_id":"r","status":65535,"headers":{}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(std::get<pal::TunnelResponse>(*bare).header_pairs, std::nullopt);
  EXPECT_EQ(std::get<pal::TunnelResponse>(*bare).status, 65535);
}

TEST(PalisarMessages, RefusesBadMessages) {
  // The fields of a valid request without braces or type. Each row puts its own start in front; a
  // row that adds "path" there makes the tail's "path" the duplicate.
  const std::string req_tail =
      R"("request_id":"r1","guid":"g1","forward_url":"http://h","method":"GET","path":"/","headers":{})";
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  };
  // The error texts are compared in full, so a change of wording in the reader breaks these rows.
  // In the last one the object fills offsets 0 to 61, a space stands at 62, and the stray x is
  // reported at 63.
  const Case cases[] = {
      {"capitalised variant", R"({"type":"Request",)" + req_tail + "}",
       "unknown variant `Request`, expected `request` or `response`"},
      {"no type", "{" + req_tail + "}", "missing field `type`"},
      {"type not a string", R"({"type":1,)" + req_tail + "}", "invalid type: integer, expected variant identifier"},
      {"not an object", R"("request")", "invalid type: string, expected internally tagged enum TunnelMessage"},
      {"missing field named", R"({"type":"request","request_id":"r1","guid":"g1","method":"GET","path":"/","headers":{}})",
       "missing field `forward_url`"},
      {"repeated known key", R"({"type":"request","path":"/x",)" + req_tail + "}", "duplicate field `path`"},
      {"repeated type", R"({"type":"request","type":"request",)" + req_tail + "}", "duplicate field `type`"},
      {"header value not a string",
       R"({"type":"request","request_id":"r1","guid":"g1","forward_url":"http://h","method":"GET","path":"/","headers":{"a":1}})",
       "invalid type: integer, expected a string for field `headers`"},
      {"body not a string", R"({"type":"request","body":5,)" + req_tail + "}",
       "invalid type: integer, expected a string for field `body`"},
      {"status over 16 bits", R"({"type":"response","request_id":"r","status":70000,"headers":{}})",
       "invalid value: integer `70000`, expected u16 for field `status`"},
      {"negative status", R"({"type":"response","request_id":"r","status":-1,"headers":{}})",
       "invalid value: integer `-1`, expected u16 for field `status`"},
      {"status as text", R"({"type":"response","request_id":"r","status":"200","headers":{}})",
       "invalid type: string, expected u16 for field `status`"},
      {"pair of three", R"({"type":"response","request_id":"r","status":200,"headers":{},"header_pairs":[["a","b","c"]]})",
       "invalid length 3, expected a tuple of size 2 for field `header_pairs`"},
      {"trailing data", R"({"type":"response","request_id":"r","status":200,"headers":{}} x)", "trailing characters at offset 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = pal::read_tunnel_message(c.json);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(PalisarMessages, WritesInTheFixedKeyOrder) {
  struct Case {
    const char* name;
    pal::TunnelMessage message;
    std::string json;
  };
  // The JSON is compared as text, so key order and the written "body":null count. Only
  // header_pairs is left out when it is none; an empty list is still written as [].
  const Case cases[] = {
      {"request always writes its body",
       pal::TunnelRequest{"r1", "g", "http://h", "GET", "/p", {{"A", "1"}}, std::nullopt},
       R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://h","method":"GET","path":"/p","headers":{"A":"1"},"body":null})"},
      {"response without pairs has no header_pairs key",
       pal::TunnelResponse{"r2", 502, {}, std::nullopt, std::nullopt},
       R"({"type":"response","request_id":"r2","status":502,"headers":{},"body":null})"},
      {"pairs stand between headers and body",
       pal::TunnelResponse{"r3", 200, {{"set-cookie", "b=2"}}, pal::HeaderPairs{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}, "aGk="},
       R"({"type":"response","request_id":"r3","status":200,"headers":{"set-cookie":"b=2"},"header_pairs":[["set-cookie","a=1"],["set-cookie","b=2"]],"body":"aGk="})"},
      {"empty pairs are still written", pal::TunnelResponse{"r4", 204, {}, pal::HeaderPairs{}, std::nullopt},
       R"({"type":"response","request_id":"r4","status":204,"headers":{},"header_pairs":[],"body":null})"},
      {"escapes and UTF-8", pal::TunnelResponse{"q\"\n\xc3\xa9", 200, {}, std::nullopt, std::nullopt},
       "{\"type\":\"response\",\"request_id\":\"q\\\"\\n\xc3\xa9\",\"status\":200,\"headers\":{},\"body\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto json = pal::write_tunnel_message(c.message);
    EXPECT_EQ(json, c.json);
    // Reading the text back must give an equal message, which ties the writer to the reader,
    // including the difference between no pairs and empty pairs.
    const auto back = pal::read_tunnel_message(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(PalisarMessages, WrapsAndUnwraps) {
  // The quote in the id shows that it is escaped in the context as well as in the message inside
  // the payload.
  const pal::TunnelMessage response = pal::TunnelResponse{"id\"1", 200, {}, pal::HeaderPairs{}, std::nullopt};
  const auto wrapped = pal::wrap_for_pulsar(response, "id\"1");
  EXPECT_TRUE(wrapped.starts_with(R"({"payload":")"));
  EXPECT_TRUE(wrapped.ends_with(R"(","context":"id\"1"})"));
  const auto [json, context] = unwrap_producer(wrapped);
  EXPECT_EQ(context, "id\"1");
  EXPECT_EQ(json, pal::write_tunnel_message(response));

  const std::string request_json =
      R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://h","method":"GET","path":"/","headers":{}})";
  // The extra keys publishTime and properties are ignored, and the space after the closing brace
  // is accepted.
  const auto unwrapped = pal::unwrap_from_pulsar(
      fmt::format(R"({{"publishTime":"t","messageId":"CAAQAw==","properties":{{}},"payload":"{}"}} )",
                  b64::encode(request_json)));
  ASSERT_TRUE(unwrapped) << unwrapped.error();
  EXPECT_EQ(unwrapped->first, "CAAQAw==");
  EXPECT_EQ(request_of(unwrapped->second).request_id, "r1");

  // The message id is escaped again when it is sent back, so an id containing a quote still makes
  // valid JSON.
  EXPECT_EQ(pal::acknowledgement("CAAQ\"Aw=="), R"({"messageId":"CAAQ\"Aw=="})");
}

TEST(PalisarMessages, UnwrapNamesTheFailingStep) {
  const std::string good =
      R"({"type":"request","request_id":"r1","guid":"g","forward_url":"http://h","method":"GET","path":"/","headers":{}})";
  // The added space keeps the JSON valid while giving the length that needs two padding
  // characters, so that taking them off below leaves the padding as the only fault.
  std::string padded = b64::encode(good + " ");  // one byte more than a multiple of three
  ASSERT_TRUE(padded.ends_with("=="));
  const std::string unpadded = padded.substr(0, padded.size() - 2);
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // The rows move inward step by step: the frame's JSON, its fields, the Base64 and then the
  // message inside. In "a*==" the star is character 42 at offset 1, which is what the error names.
  const Case cases[] = {
      {"frame not JSON", "not json", "syntax error at offset 0"},
      {"frame not an object", "[1]", "invalid type: array, expected struct PulsarConsumerMessage"},
      {"frame without payload", R"({"messageId":"m"})", "missing field `payload`"},
      {"repeated messageId", R"({"messageId":"m","messageId":"n","payload":""})", "duplicate field `messageId`"},
      {"payload without padding", fmt::format(R"({{"messageId":"m","payload":"{}"}})", unpadded),
       fmt::format("Invalid input length {}.", unpadded.size())},
      {"payload not Base64", R"({"messageId":"m","payload":"a*=="})", "Invalid symbol 42, offset 1."},
      {"payload not JSON", frame("hello"), "syntax error at offset 0"},
      {"payload the wrong shape", frame("[]"), "invalid type: array, expected internally tagged enum TunnelMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = pal::unwrap_from_pulsar(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(PalisarForwarder, JoinsTheTargetUrl) {
  struct Case {
    const char* forward_url;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"http://h:1/", "/a", "http://h:1/a"},
      {"http://h:1///", "/a?x=/", "http://h:1/a?x=/"},
      {"http://h:1/app", "x", "http://h:1/appx"},
      {"http://h:1", "", "http://h:1"},
      {"http://h:1/", "a%20b", "http://h:1a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.forward_url) + " + " + c.path);
    EXPECT_EQ(pal::target_url(c.forward_url, c.path), c.url);
  }
}

TEST(PalisarForwarder, MethodRule) {
  struct Case {
    const char* method;
    std::optional<std::string> sent;
  };
  // Unknown methods are upper-cased and let through as long as they are valid HTTP tokens. An
  // empty text, a space, a line break, a parenthesis or a non-ASCII byte yields none, so a method
  // cannot add text to the request line.
  const Case cases[] = {
      {"get", "GET"}, {"Delete", "DELETE"}, {"options", "OPTIONS"}, {"purge", "PURGE"},
      {"m-search", "M-SEARCH"}, {"", std::nullopt}, {"GE T", std::nullopt}, {"GET\r\n", std::nullopt},
      {"G(T", std::nullopt}, {"g\xc3\xa9t", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(pal::request_method(c.method), c.sent);
  }
}

// Names are compared without regard to letter case: those the client writes itself
// (Host, and Content-Length from the body it sends) are dropped in any spelling, and a
// name given in several spellings reaches the application once (the last spelling and
// value, where the first stood).
TEST(PalisarForwarder, FiltersRequestHeaders) {
  using Headers = corvane::platform::http_client::Headers;
  struct Case {
    const char* name;
    pal::HeaderMap in;
    Headers out;
  };
  const Case cases[] = {
      {"the client's own names dropped, the rest kept",
       {{"HOST", "x"}, {"Connection", "close"}, {"keep-alive", "5"}, {"Transfer-Encoding", "chunked"},
        {"Content-Length", "3"}, {"X-Hostname", "y"}, {"Accept", "*/*"}},
       {{"X-Hostname", "y"}, {"Accept", "*/*"}}},
      {"two spellings of Content-Length", {{"Content-Length", "5"}, {"Accept", "*/*"}, {"content-length", "100"}},
       {{"Accept", "*/*"}}},
      {"three spellings of one name", {{"X-A", "1"}, {"Accept", "*/*"}, {"x-a", "2"}, {"X-a", "3"}},
       {{"X-a", "3"}, {"Accept", "*/*"}}},
      {"Host and Transfer-Encoding in two spellings each",
       {{"Host", "a"}, {"host", "b"}, {"transfer-encoding", "chunked"}, {"TRANSFER-ENCODING", "gzip"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pal::forwarded_request_headers(c.in), c.out);
  }
}

TEST(PalisarForwarder, CollectsResponseHeaders) {
  struct Case {
    const char* name;
    corvane::platform::http_client::Headers raw;
    pal::HeaderMap headers;
    pal::HeaderPairs pairs;
  };
  // Names are lower-cased, and values of one name are grouped at its first place. The second
  // Set-Cookie therefore moves ahead of Content-Type in the pairs, while the map keeps only "b=2".
  // A tab is allowed in a value; other control bytes and bytes above 127 drop that value alone.
  const Case cases[] = {
      {"two Set-Cookie: the last kept, both paired",
       {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain"}, {"set-cookie", "b=2"}},
       {{"set-cookie", "b=2"}, {"content-type", "text/plain"}},
       {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"content-type", "text/plain"}}},
      {"a value with a byte above 127 is left out",
       {{"X-A", "caf\xc3\xa9"}, {"X-B", "ok\tfine"}},
       {{"x-b", "ok\tfine"}},
       {{"x-b", "ok\tfine"}}},
      {"a name whose every value is left out has no entry", {{"X-A", "\x01"}, {"X-A", "\x7f"}}, {}, {}},
      {"none", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = pal::collect_response_headers(c.raw);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.pairs, c.pairs);
  }
}

TEST(PalisarForwarder, ReplacesAnAnswerOverTheLimit) {
  pal::TunnelResponse small{"r1", 200, {}, pal::HeaderPairs{}, b64::encode(std::string(1000, 'x'))};
  const auto kept = pal::prepare_publication(small);
  EXPECT_FALSE(kept.replaced);
  EXPECT_EQ(unwrap_producer(kept.text).first, pal::write_tunnel_message(small));
  // The body given raw is encoded into the same text.
  pal::TunnelResponse head = small;
  head.body.reset();
  EXPECT_EQ(pal::prepare_publication(head, std::string(1000, 'x')).text, kept.text);
  EXPECT_EQ(unwrap_producer(pal::prepare_publication(head, "").text).first,
            R"({"type":"response","request_id":"r1","status":200,"headers":{},"header_pairs":[],"body":null})");

  // A body of the largest readable size still fits with a few headers.
  pal::TunnelResponse largest{"r2", 200, {{"content-type", "application/octet-stream"}},
                              pal::HeaderPairs{{"content-type", "application/octet-stream"}},
                              b64::encode(std::string(pal::max_response_body - 200, 'y'))};
  EXPECT_FALSE(pal::prepare_publication(largest).replaced);

  pal::TunnelResponse big{"r3", 200, {}, pal::HeaderPairs{}, b64::encode(std::string(pal::max_response_body + 3, 'z'))};
  const auto replaced = pal::prepare_publication(big);
  ASSERT_TRUE(replaced.replaced);
  big.body.reset();
  EXPECT_EQ(pal::prepare_publication(big, std::string(pal::max_response_body + 3, 'z')).replaced, replaced.replaced);
  EXPECT_GT(*replaced.replaced, pal::max_producer_message);
  EXPECT_EQ(unwrap_producer(replaced.text).first,
            R"({"type":"response","request_id":"r3","status":502,"headers":{},"body":null})");
}

TEST(PalisarTunnel, UrlsAndReceiptPreview) {
  // The agent id appears twice in the consumer URL, in the topic and in the subscription. The
  // producer topic is the same for all agents, and each URL carries its own token.
  const auto urls = pal::tunnel_urls("wss://b/ws/v2/consumer/persistent/t/n", "wss://b/ws/v2/producer/persistent/t/n",
                                     "A1", "ctok", "ptok");
  EXPECT_EQ(urls.consumer_topic, "palisar-requests-A1");
  EXPECT_EQ(urls.consumer,
            "wss://b/ws/v2/consumer/persistent/t/n/palisar-requests-A1/agent-A1?token=ctok&subscriptionType=Failover");
  EXPECT_EQ(urls.producer, "wss://b/ws/v2/producer/persistent/t/n/palisar-upstream?token=ptok");

  // The two-byte character covers offsets 119 and 120, so a cut at 120 would split it. The preview
  // backs up to 119 bytes and stays valid UTF-8.
  std::string receipt(119, 'a');
  receipt += "\xc3\xa9";
  receipt += std::string(79, 'b');
  ASSERT_EQ(receipt.size(), 200u);
  EXPECT_EQ(pal::receipt_preview(receipt), std::string(119, 'a'));
  EXPECT_EQ(pal::receipt_preview(std::string(120, 'c') + "d"), std::string(120, 'c'));
  EXPECT_EQ(pal::receipt_preview("short"), "short");
}

// A consumer frame may be 64 MiB: its debug line shows the start and the length.
TEST(PalisarTunnel, RawFramePreviewIsCut) {
  // A frame of exactly the limit is shown whole, with no length added.
  const std::string small(pal::raw_frame_logged, 's');
  EXPECT_EQ(pal::raw_frame_preview(small), small);

  // The two-byte character straddles the limit, so the cut falls one byte earlier. The length
  // shown is still that of the whole frame.
  std::string big(pal::raw_frame_logged - 1, 'b');
  big += "\xc3\xa9";
  big += std::string(std::size_t{4} << 20, 'x');
  EXPECT_EQ(pal::raw_frame_preview(big),
            fmt::format("{}... ({} bytes)", std::string(pal::raw_frame_logged - 1, 'b'), big.size()));
}

namespace {

// Runs one forwarder against `url`+path and returns the published TunnelMessage JSON.
struct Forwarded {
  std::optional<std::string> json;  // none when nothing was published
  // None as well when the published JSON cannot be read back; the tests then print json to show
  // why.
  std::optional<pal::TunnelResponse> response;
  std::vector<std::string> log;
};

// Drives one request from start to finish. The capture is set up first so that it sees the
// forwarder's lines, and the queue is read only after the forwarder has finished.
Forwarded forward(pal::TunnelRequest request, pal::ForwardingClient client = {}, bool close_queue = false) {
  test_support::LogCapture lines;
  auto queue = std::make_shared<corvane::platform::async::Queue<std::string>>(corvane::platform::new_strand(), 64);
  if (close_queue) queue->close();
  {
    // The inner scope destroys this sender before the queue is examined. The check below that the
    // queue is closed would fail while a sender was still alive.
    pal::ResponseSender sender(queue);
    run_async(pal::handle_forwarded_request(std::move(request), sender, std::make_shared<const pal::ForwardingClient>(client)));
  }
  Forwarded out;
  if (auto text = queue->try_pop()) {
    out.json = unwrap_producer(*text).first;
    auto m = pal::read_tunnel_message(*out.json);
    if (m) out.response = std::get<pal::TunnelResponse>(*m);
  }
  EXPECT_TRUE(queue->is_closed()) << "the last sender closes the queue";
  out.log = palisar_lines(lines);
  return out;
}

// The method is lower-case on purpose, as the tunnel may deliver it that way.
pal::TunnelRequest get(std::string base, std::string path, std::string id = "rq") {
  return pal::TunnelRequest{std::move(id), "g", std::move(base), "get", std::move(path), {}, std::nullopt};
}

}  // namespace

TEST(PalisarForwarder, RelaysTheLocalAnswer) {
  TestServer server(TestServer::Tls::Off, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/moved") return TestServer::reply(302, "", "Location: /elsewhere\r\n");
    if (r.target == "/empty") return TestServer::reply(204, "");
    return TestServer::reply(200, std::string("\x00\xff", 2) + r.method + r.body,
                             "Set-Cookie: a=1\r\nX-Bad: caf\xc3\xa9\r\nSet-Cookie: b=2\r\n");
  });

  auto request = get(server.base_url() + "/", "/echo?q=1");
  request.method = "post";
  request.headers = {{"Host", "evil"}, {"X-Test", "yes"}, {"Content-Length", "999"}, {"content-length", "1"}};
  request.body = b64::encode("hello");
  const auto posted = forward(request);
  ASSERT_TRUE(posted.response) << posted.json.value_or("nothing published");
  EXPECT_EQ(posted.response->status, 200);
  EXPECT_EQ(posted.response->body, b64::encode(std::string("\x00\xff", 2) + "POSThello"));
  ASSERT_TRUE(posted.response->header_pairs);
  std::vector<std::string> cookies;
  for (const auto& [n, v] : *posted.response->header_pairs)
    if (n == "set-cookie") cookies.push_back(v);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  for (const auto& [n, v] : posted.response->headers) EXPECT_NE(n, "x-bad");
  const auto seen = server.requests().back();
  EXPECT_EQ(seen.target, "/echo?q=1");
  EXPECT_EQ(seen.header("X-Test"), "yes");
  EXPECT_NE(seen.header("Host"), "evil");
  // One Content-Length, the body's own, whatever the relayed spellings said.
  std::vector<std::string> lengths;
  for (const auto& [n, v] : seen.headers)
    if (n.size() == 14 && strncasecmp(n.c_str(), "content-length", 14) == 0) lengths.push_back(v);
  EXPECT_EQ(lengths, std::vector<std::string>{"5"});
  EXPECT_EQ(seen.body, "hello");
  const auto sent_line = std::find_if(posted.log.begin(), posted.log.end(),
                                      [](const auto& l) { return l.starts_with("INFO: Palisar tunnel: response sent for rq ("); });
  EXPECT_NE(sent_line, posted.log.end());

  const auto moved = forward(get(server.base_url(), "/moved"));
  ASSERT_TRUE(moved.response);
  EXPECT_EQ(moved.response->status, 302);
  EXPECT_EQ(moved.response->headers,
            (pal::HeaderMap{{"content-length", "0"}, {"connection", "close"}, {"location", "/elsewhere"}}));
  EXPECT_EQ(server.requests().size(), 2u) << "the redirect is not followed";

  const auto empty = forward(get(server.base_url(), "/empty"));
  ASSERT_TRUE(empty.response);
  EXPECT_EQ(empty.response->status, 204);
  EXPECT_EQ(empty.response->body, std::nullopt);
  EXPECT_TRUE(empty.response->header_pairs);
}

// Browsers send some characters raw that a strict URL reader refuses ("[]" and "{|}" in
// a query, non-ASCII, a lone "%"): the request still reaches the application, with those
// bytes percent-encoded and everything else as received.
TEST(PalisarForwarder, PathsAsBrowsersSendThemReachTheApplication) {
  TestServer server(TestServer::Tls::Off, [](const auto&) { return TestServer::reply(200, "ok"); });
  struct Case {
    std::string path;
    std::string target;  // as the application sees it
  };
  // A percent sign is encoded only when two hex digits do not follow it: "%zz" becomes "%25zz",
  // while "%2F" and "%7e" pass unchanged, without being encoded twice or changed in case.
  const Case cases[] = {
      {"/list?ids[]=1&ids[]=2", "/list?ids%5B%5D=1&ids%5B%5D=2"},
      {"/search?q={x}|y^`\\", "/search?q=%7Bx%7D%7Cy%5E%60%5C"},
      {"/caf\xc3\xa9 menu\"<>", "/caf%C3%A9%20menu%22%3C%3E"},
      {"/100%?p=%zz&e=%", "/100%25?p=%25zz&e=%25"},
      {"/a%2Fb?c=%7e", "/a%2Fb?c=%7e"},
      {"/kept-._~!$&'()*+,;=:@/?q=/?:@", "/kept-._~!$&'()*+,;=:@/?q=/?:@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = forward(get(server.base_url(), c.path));
    ASSERT_TRUE(got.response) << got.json.value_or("nothing published");
    EXPECT_EQ(got.response->status, 200);
    // Compares the target as the server received it, so changes made by the HTTP client would show
    // here as well.
    EXPECT_EQ(server.requests().back().target, c.target);
  }
}

TEST(PalisarForwarder, FailureAnswers) {
  TestServer silent(TestServer::Tls::Off, [](const auto& r) -> std::optional<std::string> {
    if (r.target == "/big") return TestServer::reply(200, std::string(5000, 'b'));
    if (r.target == "/stream")
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + "FA0\r\n" + std::string(4000, 's') +
             "\r\nFA0\r\n" + std::string(4000, 's') + "\r\n0\r\n\r\n";
    return std::nullopt;
  });
  pal::ForwardingClient tight;
  tight.timeout = std::chrono::milliseconds(300);
  tight.body_limit = 4096;

  auto bad_method = get(silent.base_url(), "/x");
  bad_method.method = "GE T";
  auto bad_body = get(silent.base_url(), "/x");
  bad_body.body = "aGk";
  // The HTTP client cannot send a TRACE with a body.
  auto trace_with_body = get(silent.base_url(), "/x");
  trace_with_body.method = "trace";
  trace_with_body.body = b64::encode("hi");
  struct Case {
    const char* name;
    pal::TunnelRequest request;
    std::uint16_t status;
    std::string log_start;  // the one line besides the debug lines; empty: none
  };
  const Case cases[] = {
      {"method with a space", bad_method, 400, ""},
      {"body without padding", bad_body, 400, "WARN: Palisar tunnel: bad body encoding for rq: Invalid input length 3."},
      {"connection refused", get("http://127.0.0.1:1", "/"), 502, "ERROR: Palisar tunnel: forward failed for rq: "},
      {"invalid URL", get("not a url", "/"), 502, "ERROR: Palisar tunnel: forward failed for rq: "},
      {"TRACE with a body", trace_with_body, 502, "ERROR: Palisar tunnel: forward failed for rq: "},
      {"silent application", get(silent.base_url(), "/silent"), 502, "ERROR: Palisar tunnel: forward failed for rq: "},
      {"declared body over the limit", get(silent.base_url(), "/big"), 502,
       "ERROR: Palisar tunnel: failed to read response body for rq: response body larger than 4096 bytes"},
      {"streamed body over the limit", get(silent.base_url(), "/stream"), 502,
       "ERROR: Palisar tunnel: failed to read response body for rq: response body larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = forward(c.request, tight);
    ASSERT_TRUE(got.json);
    EXPECT_EQ(*got.json, fmt::format(R"({{"type":"response","request_id":"rq","status":{},"headers":{{}},"body":null}})", c.status));
    std::vector<std::string> others;
    for (const auto& l : got.log)
      if (!l.starts_with("DEBUG: ") && !l.starts_with("INFO: Palisar tunnel: sending response") &&
          !l.starts_with("INFO: Palisar tunnel: response sent"))
        others.push_back(l);
    if (c.log_start.empty()) {
      EXPECT_TRUE(others.empty()) << others.front();
    } else {
      ASSERT_EQ(others.size(), 1u);
      EXPECT_TRUE(others[0].starts_with(c.log_start)) << others[0];
    }
  }
}

// An answer larger than small_answer takes room in the answers' budget before its body
// is read: with none free it waits, and gets a 502 once its time is up; a small one
// needs none; every forwarder gives back what it took.
TEST(PalisarForwarder, AnswersTakeRoomBeforeTheirBodyIsRead) {
  TestServer server(TestServer::Tls::Off, [](const test_support::RecordedRequest& r) -> std::optional<std::string> {
    if (r.target == "/small") return TestServer::reply(200, std::string(1000, 's'));
    if (r.target == "/chunked")
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + "30000\r\n" +
             std::string(0x30000, 'c') + "\r\n0\r\n\r\n";
    return TestServer::reply(200, std::string(200 * 1024, 'b'));
  });
  pal::ForwardingClient client;
  client.timeout = std::chrono::milliseconds(500);
  client.answers = corvane::platform::async::Budget::make(corvane::platform::new_strand(), 1 << 20);
  auto taken = client.answers->try_take(1 << 20);
  ASSERT_TRUE(taken);
  struct Case {
    const char* path;
    bool room_free;
    std::uint16_t status;
    std::size_t body;
  };
  const Case cases[] = {
      {"/small", false, 200, 1000},
      {"/big", false, 502, 0},
      {"/chunked", false, 502, 0},
      {"/big", true, 200, 200 * 1024},
      {"/chunked", true, 200, 0x30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.room_free ? " with room" : " without room"));
    if (c.room_free) taken.reset();
    const auto got = forward(get(server.base_url(), c.path), client);
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->status, c.status);
    EXPECT_EQ(got.response->body ? b64::decode(*got.response->body)->size() : 0u, c.body);
    if (c.status == 502) {
      const auto line = std::find_if(got.log.begin(), got.log.end(), [](const auto& l) { return l.starts_with("ERROR"); });
      ASSERT_NE(line, got.log.end());
      EXPECT_EQ(*line, "ERROR: Palisar tunnel: failed to read response body for rq: no room to hold the response body");
    }
    EXPECT_EQ(client.answers->held(), c.room_free ? 0u : std::size_t{1} << 20);
  }
}

// A relayed method or path cannot forge a log line: its line breaks are written as escapes.
TEST(PalisarForwarder, RelayedMethodAndPathAreLoggedOnOneLine) {
  TestServer app(TestServer::Tls::Off, [](const auto&) { return TestServer::reply(200, "ok"); });
  const std::string forged = "\r\n2026-01-01T00:00:00Z [Vornalt Agent] ERROR: forged";
  const std::string escaped = "\\r\\n2026-01-01T00:00:00Z [Vornalt Agent] ERROR: forged";
  struct Case {
    std::string method, path;
    std::uint16_t status;
    std::string line;
  };
  const Case cases[] = {
      {"get", "/x" + forged, 200, fmt::format("DEBUG: Palisar tunnel: forwarding get {}/x{} (request_id=rq)", app.base_url(), escaped)},
      {"get" + forged, "/y", 400, fmt::format("DEBUG: Palisar tunnel: forwarding get{} {}/y (request_id=rq)", escaped, app.base_url())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto request = get(app.base_url(), c.path);
    request.method = c.method;
    const auto got = forward(request);
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->status, c.status);
    ASSERT_FALSE(got.log.empty());
    EXPECT_EQ(got.log.front(), c.line);
    for (const auto& l : got.log) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
  }
  EXPECT_EQ(app.requests().back().target, "/x%0D%0A2026-01-01T00:00:00Z%20%5BVornalt%20Agent%5D%20ERROR:%20forged");
}

TEST(PalisarForwarder, ClosedQueueIsLogged) {
  // The request still runs and ends in a failure answer, but the queue no longer accepts it. The
  // loss is reported in the log instead of stopping the forwarder.
  const auto got = forward(get("http://127.0.0.1:1", "/"), {}, /*close_queue=*/true);
  EXPECT_FALSE(got.json);
  ASSERT_FALSE(got.log.empty());
  EXPECT_EQ(got.log.back(), "ERROR: Palisar tunnel: failed to send response for rq: channel closed");
}

namespace {

// A local application that takes connections and answers none of them until released;
// then it answers each held and later request with 200 "ok".
class HoldingApp {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // thread starts last because its loop uses the listening socket at once.
  HoldingApp() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The loop must have ended before the sockets are closed, since held_ is used by its thread
  // without a lock.
  ~HoldingApp() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::size_t accepted() const { return accepted_; }
  // Only sets a flag; the loop's thread does the answering on its next round.
  void release() { released_ = true; }

 private:
  static void answer(int fd) {
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the request headers. With 100 rounds of at most 50
    // milliseconds, a client that sends nothing delays the loop by about five seconds at most.
    for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The reply announces a body of 2 bytes and a close, so the client knows the answer is
    // complete. MSG_NOSIGNAL keeps a client that has already gone from ending the test process
    // with SIGPIPE.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  void loop() {
    while (!stop_) {
      // Checked on each round and not just once, because a connection accepted after the release
      // is also put in held_ first and answered on the next round.
      if (released_) {
        for (int fd : held_) answer(fd);
        held_.clear();
      }
      pollfd p{listen_fd_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ and released_ again even when nobody
      // connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      held_.push_back(fd);
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // The flags and the counter are atomic because the test's thread and the loop's thread both use
  // them.
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> held_;  // the loop's own
  std::thread thread_;
};

}  // namespace

// A broker that sends requests to an application that does not answer: small ones are
// all forwarded beside each other, more than any fixed count of forwarders would allow;
// one whose body would pass the bytes the forwarders may hold is not acknowledged (it
// stays with the broker) and does not reach the application until answers give room
// back. Once the application answers, every request is acknowledged and answered once.
TEST(PalisarRelay, ForwardersHoldABoundedNumberOfBytes) {
  constexpr std::size_t small_requests = 12;
  HoldingApp app;
  test_support::WsServer broker;
  auto requests = corvane::platform::async::Budget::make(corvane::platform::new_strand(), 16 * pal::forwarder_floor);
  auto client = std::make_shared<const pal::ForwardingClient>(pal::ForwardingClient{.timeout = std::chrono::seconds(30)});
  namespace ws = corvane::platform::ws_client;
  // Named, so that the lambda whose captures the coroutine reads outlives the coroutine.
  auto session = [&]() -> boost::asio::awaitable<void> {
    auto consumer = co_await ws::Connection::connect(broker.url("/consumer"), std::size_t{64} << 20);
    if (!consumer) throw std::runtime_error(consumer.error());
    auto producer = co_await ws::Connection::connect(broker.url("/producer"), std::size_t{64} << 20);
    if (!producer) throw std::runtime_error(producer.error());
    co_await pal::relay_session(std::move(*consumer), std::move(*producer), client, requests, std::chrono::seconds(0));
  };
  auto ended = boost::asio::co_spawn(corvane::platform::new_strand(), session(), boost::asio::use_future);
  auto consumer = broker.accept();
  ASSERT_TRUE(consumer);
  auto producer = broker.accept();
  ASSERT_TRUE(producer);

  auto request = [&](std::size_t i, std::optional<std::string> body) {
    return frame(pal::write_tunnel_message(pal::TunnelMessage(pal::TunnelRequest{
                     fmt::format("r{}", i), "g", app.base_url(), body ? "POST" : "GET", "/", {}, std::move(body)})),
                 fmt::format("m{}", i));
  };
  for (std::size_t i = 0; i < small_requests; ++i) ASSERT_TRUE(consumer->write(request(i, std::nullopt)));
  // What is left after the small ones is less than this body alone.
  const std::string big_body(4 * pal::forwarder_floor, 'b');
  ASSERT_TRUE(consumer->write(request(small_requests, b64::encode(big_body))));
  auto read_ack = [&](std::size_t i) {
    const auto ack = consumer->read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->data, fmt::format(R"({{"messageId":"m{}"}})", i));
  };
  for (std::size_t i = 0; i < small_requests; ++i) read_ack(i);
  // Hang guards: the forwarders connect at once; then nothing more may come.
  for (int i = 0; i < 400 && app.accepted() < small_requests; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(app.accepted(), small_requests);
  EXPECT_LE(requests->held(), requests->bound());

  app.release();
  read_ack(small_requests);
  std::set<std::string> answered;
  for (std::size_t i = 0; i <= small_requests; ++i) {
    const auto published = producer->read();
    ASSERT_TRUE(published);
    const auto [json, context] = unwrap_producer(published->data);
    if (context != fmt::format("r{}", small_requests)) {
      EXPECT_NE(json.find(R"("status":200)"), std::string::npos) << json;
    }
    answered.insert(context);
  }
  EXPECT_EQ(answered.size(), small_requests + 1);
  EXPECT_EQ(app.accepted(), small_requests + 1);

  consumer->send_close();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ended.get();
  // A forwarder gives its room back just after its answer is queued.
  for (int i = 0; i < 400 && requests->held() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(requests->held(), 0u) << "every forwarder gave its room back";
}

TEST(PalisarTunnel, CloseFrameDebugShowsCodeAndReason) {
  namespace ws = corvane::platform::ws_client;
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string shown;
  } cases[] = {
      {1011, "", R"(Some(CloseFrame { code: 1011, reason: "" }))"},
      {1000, "going \"away\"", R"(Some(CloseFrame { code: 1000, reason: "going \"away\"" }))"},
      {0, "", "None"},
  };
  for (const auto& c : cases) {
    ws::Message m{.kind = ws::FrameKind::Close, .data = c.reason, .close_code = c.code};
    EXPECT_EQ(pal::close_frame_debug(m), c.shown);
  }
}

// The writer's ends that the producer socket brings: a close frame is logged with its
// code and reason; a pong that cannot be written (the broker reads nothing, then drops
// the connection under the stuck answer) is logged as such.
TEST(PalisarRelay, WriterLogsTheProducersCloseFrameAndAFailedPong) {
  enum class End { Close, PongFails };
  struct Case {
    const char* name;
    End end;
    std::string logged;
  } cases[] = {
      {"close frame", End::Close,
       R"(WARN: Palisar tunnel: producer received Close frame: Some(CloseFrame { code: 1001, reason: "restart" }))"},
      {"pong fails", End::PongFails, "ERROR: Palisar tunnel: Pong send failed"},
  };
  namespace ws = corvane::platform::ws_client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The instrumented reader falls behind the pings without being held in a pong.
    if (c.end == End::PongFails && test_support::address_sanitizer) continue;
    test_support::LogCapture logs;
    test_support::WsServer broker;
    auto requests = corvane::platform::async::Budget::make(corvane::platform::new_strand(), 16 * pal::forwarder_floor);
    auto client = std::make_shared<const pal::ForwardingClient>();
    auto session = [&]() -> boost::asio::awaitable<void> {
      auto consumer = co_await ws::Connection::connect(broker.url("/consumer"), std::size_t{64} << 20);
      if (!consumer) throw std::runtime_error(consumer.error());
      auto producer = co_await ws::Connection::connect(broker.url("/producer"), std::size_t{64} << 20);
      if (!producer) throw std::runtime_error(producer.error());
      co_await pal::relay_session(std::move(*consumer), std::move(*producer), client, requests, std::chrono::seconds(0));
    };
    auto ended = boost::asio::co_spawn(corvane::platform::new_strand(), session(), boost::asio::use_future);
    auto consumer = broker.accept();
    ASSERT_TRUE(consumer);
    auto producer = broker.accept();
    ASSERT_TRUE(producer);
    switch (c.end) {
      case End::Close: ASSERT_TRUE(producer->send_close("restart", 1001)); break;
      case End::PongFails: {
        // Each ping is answered at once until the answers fill the unread stream; then
        // the agent's reader is held in a pong's write and our pings back up too, until
        // our socket takes no more for a second.
        // Paced, so that the writer keeps up with the pings (the client keeps at most
        // 1,024 of them queued and drops the rest unseen).
        const int fd = producer->stream().next_layer().native_handle();
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        pollfd out{fd, POLLOUT, 0};
        for (int i = 0; i < 2'000'000 && ::poll(&out, 1, 1000) == 1; ++i) {
          ASSERT_TRUE(producer->ping(std::string(125, 'p')));
          if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        producer->abort();  // unread data: the connection is reset under the stuck write
        break;
      }
    }
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ended.get();
    EXPECT_TRUE(logs.contains(c.logged)) << testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.contains("ERROR: Palisar tunnel: producer connection lost, reconnecting"));
  }
}
