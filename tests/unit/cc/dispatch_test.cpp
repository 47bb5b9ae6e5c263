#include "parts/cc/dispatch.hpp"

#include "parts/cc/cc_handler.hpp"
#include "parts/manifest.hpp"
#include "platform/json_reader.hpp"

#include "platform/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cc = corvane::parts::cc;
namespace vlog = corvane::platform::log;
namespace asio = boost::asio;

namespace {

struct Call {
  std::string handler;
  std::string data;  // serialised
  std::string message;
};

class Dispatch : public testing::Test {
 protected:
  void SetUp() override {
    vlog::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, so it has to go before the fixture does.
  void TearDown() override { vlog::set_sink({}); }

  cc::CommandHandler recorder(std::string name) {
    return [this, name](cc::CommandData d) -> asio::awaitable<void> {
      calls.push_back({name, boost::json::serialize(d.value), d.message});
      co_return;
    };
  }

  void dispatch(const std::string& payload) {
    // The fields are filled by position, so the order of these names ties each label to the
    // message type it is expected for.
    const cc::CommandHandlers handlers{recorder("deploy"),   recorder("self-update"), recorder("stop"),
                                       recorder("start"),    recorder("remove"),      recorder("overview")};
    asio::io_context ioc;
    // The detached token drops the coroutine's result, leaving calls and log lines as the
    // evidence. The handlers are declared before the loop and outlive the run.
    asio::co_spawn(ioc, cc::dispatch_command(payload, handlers), asio::detached);
    ioc.run();
  }

  std::vector<std::string> lines;
  std::vector<Call> calls;
};

}  // namespace

TEST_F(Dispatch, TableOfTypes) {
  struct Case {
    std::string payload;
    std::string handler;  // empty: none called
    std::string data;
    std::string log;  // expected single line ending, empty: no line
  };
  // Types match exactly: another case or a trailing space is unsupported and logged. A type that
  // is absent or not a string is ignored silently, and absent data reaches the handler as null.
  const std::vector<Case> cases{
      {R"({"type":"deploy:advise","data":{"a":1}})", "deploy", R"({"a":1})", ""},
      {R"({"type":"request:self-update"})", "self-update", "null", ""},
      {R"({"type":"request:stop-program","data":{"programId":"p1"}})", "stop", R"({"programId":"p1"})", ""},
      {R"({"type":"request:start-program","data":{"programId":"p1","extra":1}})", "start",
       R"({"programId":"p1","extra":1})", ""},
      {R"({"type":"request:start-program"})", "start", "null", ""},
      {R"({"data":"x","type":"request:remove-program"})", "remove", R"("x")", ""},
      {R"({"type":"request:program-overview","data":[1]})", "overview", "[1]", ""},
      {R"({"type":"request:Start-program"})", "", "", "ERROR: A message with an unsupported type arrived.\n"},
      {R"({"type":"request:start-program "})", "", "", "ERROR: A message with an unsupported type arrived.\n"},
      {R"({"type":""})", "", "", "ERROR: A message with an unsupported type arrived.\n"},
      {R"({"type":7})", "", "", ""},
      {R"({"data":{}})", "", "", ""},
      {R"({})", "", "", ""},
      {R"([1,2])", "", "", ""},
      {R"("request:start-program")", "", "", ""},
      {"not json", "", "", "ERROR: A malformed message arrived.\n"},
      {R"({"type":"request:start-program")", "", "", "ERROR: A malformed message arrived.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    calls.clear();
    lines.clear();
    dispatch(c.payload);
    if (c.handler.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].handler, c.handler);
      EXPECT_EQ(calls[0].data, c.data);
    }
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(c.log)) << lines[0];
    }
  }
}

// A parsed object holds one value per key, so the repeated programId can be seen only in the raw
// text.
TEST_F(Dispatch, MessageTextIsHandedOnForRepeatChecks) {
  const std::string message = R"({"type":"request:stop-program","data":{"programId":"a","programId":"b"}})";
  dispatch(message);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, message);
}

// Extra keys may sit at any depth the reader holds: a deep one in a manifest is
// ignored, the manifest is read and the message acknowledged. Past the bound the
// message is malformed, and reading it neither crashes nor recurses deeply.
TEST_F(Dispatch, DeepExtraKeysInAManifestAreIgnoredUpToTheBound) {
  const auto advise = [](std::size_t levels) {
    std::string extra;
    for (std::size_t i = 0; i < levels; ++i) extra += R"({"k":)";
    extra += "null";
    extra += std::string(levels, '}');
    return R"({"type":"deploy:advise","data":{"deviceName":"dev","buildId":"b1","extra":)" + extra +
           R"(,"program":{"id":"p1","name":"n","imageName":"i","more":)" + extra +
           R"(},"accessibility":{"isVisibleOnDeviceAppScreen":true}}})";
  };
  struct Case {
    std::size_t levels;  // of the extra value, below the program record (message, data, program)
    bool read;
  };
  for (const auto& c : std::vector<Case>{{33, true},
                                         {corvane::platform::json::max_depth - 3, true},
                                         {corvane::platform::json::max_depth - 2, false},
                                         {100'000, false}}) {
    SCOPED_TRACE(c.levels);
    calls.clear();
    lines.clear();
    const std::string payload = advise(c.levels);
    dispatch(payload);
    EXPECT_EQ(corvane::parts::cc::cc_handler::must_acknowledge(payload), c.read);
    if (!c.read) {
      EXPECT_TRUE(calls.empty());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with("ERROR: A malformed message arrived.\n")) << lines[0];
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handler, "deploy");
    const auto data = corvane::platform::json::parse_strict(calls[0].data);
    ASSERT_TRUE(data);
    const auto manifest = corvane::parts::manifest::read_deployment_manifest(*data);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->program.id, "p1");
    EXPECT_EQ(manifest->device_name, "dev");
  }
}
