/*
 * Tests the parser that turns the body of a channel grant reply into a list of grants or an error
 * text. Accepted input is a JSON array whose elements all carry the needed fields; one bad element
 * loses the whole list, so callers never see part of it. The tests go from valid arrays to an
 * empty one and then to a table of refusals.
 */
#include "channel_manager/api_response.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using corvane::channel_manager::api_response::read_channel_grants;

// One complete grant, used whole as a valid element and cut short for the truncated case.
const std::string one_grant =
    R"({"url":"wss://b/ws/v2/producer/persistent/t/n/program-log-channel-p1?token=x","channelName":"program-log-channel-p1","channelType":{"type":"program-log-channel","programId":"p1"}})";

TEST(ChannelGrantReader, ReadsTheGrantsInOrder) {
  // The second grant swaps the key order and adds unknown keys at both levels, and white space
  // follows the array; none of this may cause a refusal.
  auto grants = read_channel_grants(
      "[" + one_grant +
      R"(,{"channelType":{"programId":"p2","type":"metrics","extra":1},"channelName":"other","url":"ws://x/","more":[1,2]}])" +
      " \n");
  ASSERT_TRUE(grants) << grants.error();
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_EQ((*grants)[0].url, "wss://b/ws/v2/producer/persistent/t/n/program-log-channel-p1?token=x");
  EXPECT_EQ((*grants)[0].channel_name, "program-log-channel-p1");
  EXPECT_EQ((*grants)[0].channel_type.type, "program-log-channel");
  EXPECT_EQ((*grants)[0].channel_type.program_id, "p1");
  // Another type is still returned; refusing it is the manager's decision.
  EXPECT_EQ((*grants)[1].channel_type.type, "metrics");
  EXPECT_EQ((*grants)[1].channel_type.program_id, "p2");
}

TEST(ChannelGrantReader, AnEmptyArrayIsAnEmptyList) {
  // No grants is a success with an empty list, distinct from the error that an empty body gives
  // below.
  auto grants = read_channel_grants(" [] ");
  ASSERT_TRUE(grants);
  EXPECT_TRUE(grants->empty());
}

TEST(ChannelGrantReader, RefusesAnythingButAnArrayOfWholeGrants) {
  struct Case {
    std::string name;
    std::string body;
  };
  // Cutting at 40 characters ends inside the url string. Repeated keys are refused at both levels,
  // not settled by taking the first or last value, and a second value after a complete array is an
  // error as well.
  const std::vector<Case> cases{
      {"an object", "{\"grants\":[]}"},
      {"truncated", "[" + one_grant.substr(0, 40)},
      {"empty body", ""},
      {"trailing text", "[] x"},
      {"two values", "[] []"},
      {"no channelType", R"([{"url":"u","channelName":"n"}])"},
      {"no programId", R"([{"url":"u","channelName":"n","channelType":{"type":"program-log-channel"}}])"},
      {"no url", R"([{"channelName":"n","channelType":{"type":"t","programId":"p"}}])"},
      {"url not a string", R"([{"url":1,"channelName":"n","channelType":{"type":"t","programId":"p"}}])"},
      {"channelType not an object", R"([{"url":"u","channelName":"n","channelType":"t"}])"},
      {"element not an object", "[" + one_grant + ",1]"},
      {"one bad element spoils all", "[" + one_grant + R"(,{"url":"u","channelName":"n","channelType":{}}])"},
      {"url given twice", R"([{"url":"u","url":"v","channelName":"n","channelType":{"type":"t","programId":"p"}}])"},
      {"programId given twice",
       R"([{"url":"u","channelName":"n","channelType":{"type":"t","programId":"p","programId":"q"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grants = read_channel_grants(c.body);
    ASSERT_FALSE(grants);
    // Some message must be present, but its wording is left open.
    EXPECT_FALSE(grants.error().empty());
  }
}

}  // namespace
