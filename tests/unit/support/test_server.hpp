#pragma once
// A loopback HTTP/1.1 server for client tests, with or without TLS. Each connection
// gets one request; the handler's text is written back as the whole answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

class TestServer {
 public:
  enum class Tls { Off, On, WrongHost };
  // The handler returns the raw answer; nullopt leaves the connection open and silent.
  using Handler = std::function<std::optional<std::string>(const RecordedRequest&)>;

  TestServer(Tls tls, Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // scheme://127.0.0.1:port
  std::vector<RecordedRequest> requests() const;

  // A plain answer with Content-Length.
  static std::string reply(int status, const std::string& body, const std::string& extra_headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
