/*
 * Checks the strict JSON reader, mostly by tables of input texts with the expected outcome, run in
 * loops that trace the failing case. Whole-text parsing comes first: what counts as one valid
 * value, and where repeated keys are refused. Then come typed reads from a parsed object, and a
 * reader that keeps only listed members. The last tests compare the nesting bound across the
 * whole-text parser and the piecewise scanner, then feed the scanner the same texts cut at several
 * sizes.
 */
#include "platform/json_reader.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace json = corvane::platform::json;

TEST(JsonReader, AcceptsOneValueWithTrailingWhiteSpaceOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", true},
           {" {\"a\":1} \n\t", true},
           {"[1,2]", true},
           {"\"s\"", true},
           {"{} {}", false},
           {"{}x", false},
           {"", false},
           {"   ", false},
           {"{\"a\":1", false},
           {"{\"a\":\"\xff\"}", false},  // invalid UTF-8
           {"{\"a\":1,}", false},
           {"// c\n{}", false},
       }) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing text, named by
    // this trace.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::parse_strict(c.text).has_value(), c.ok);
  }
}

// With a key list but no path, the repeat check covers nested objects as well as the outer one,
// and counts keys separately in each object.
TEST(JsonReader, RefusesRepeatedListedKeysPerObject) {
  EXPECT_EQ(json::parse_strict(R"({"id":1,"id":2})", {"id"}).error(), "duplicate field `id`");
  // Repeats of unlisted keys, and the same key in different objects, are fine.
  EXPECT_TRUE(json::parse_strict(R"({"x":1,"x":2})", {"id"}));
  EXPECT_TRUE(json::parse_strict(R"([{"id":1},{"id":2}])", {"id"}));
  EXPECT_TRUE(json::parse_strict(R"({"id":1,"inner":{"id":2}})", {"id"}));
  // The outer object has no `id` at all; the two inside `inner` are enough to refuse the text.
  EXPECT_FALSE(json::parse_strict(R"({"inner":{"id":2,"id":3}})", {"id"}));
  // Keys split by escapes are compared whole.
  EXPECT_FALSE(json::parse_strict(R"({"i\u0064":1,"id":2})", {"id"}));
  // The listed key occurs once, so the check must let the text through and leave the nested value
  // whole, with its five elements of mixed kinds.
  auto v = json::parse_strict(R"({"a":{"b":[1,"x",null,true,2.5]}})", {"a"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("a").at("b").as_array().size(), 5u);
}

// A path moves the check to a single object. An explicit empty path means the outermost object
// alone, unlike leaving the argument out, which also checks nested objects.
TEST(JsonReader, RefusesRepeatsOnlyInsideTheNamedMember) {
  struct Case {
    std::string name, text;
    // The views point at string literals, so they stay valid however the cases are copied.
    std::vector<std::string_view> path;
    bool ok;
  };
  const std::vector<Case> cases{
      {"top level: repeat refused", R"({"id":1,"id":2})", {}, false},
      {"top level: nested repeat allowed", R"({"id":1,"x":{"id":2,"id":3}})", {}, true},
      {"top level: array of objects allowed", R"({"id":1,"x":[{"id":2,"id":3}]})", {}, true},
      {"member: repeat refused", R"({"data":{"id":1,"id":2}})", {"data"}, false},
      {"member: repeat around a nested object refused", R"({"data":{"id":1,"x":{"id":0},"id":2}})", {"data"}, false},
      {"member: repeat at the top allowed", R"({"id":1,"id":2,"data":{"id":3}})", {"data"}, true},
      {"member: repeat in a sibling allowed", R"({"other":{"id":1,"id":2},"data":{"id":3}})", {"data"}, true},
      {"member: repeat below it allowed", R"({"data":{"x":{"id":1,"id":2}}})", {"data"}, true},
      {"member: an array there is not an object", R"({"data":[{"id":1,"id":2}]})", {"data"}, true},
      {"member: each occurrence checked alone", R"({"data":{"id":1},"data":{"id":2}})", {"data"}, true},
      {"two levels down", R"({"a":{"b":{"id":1,"id":2}}})", {"a", "b"}, false},
      {"two levels down, wrong branch", R"({"a":{"c":{"id":1,"id":2}}})", {"a", "b"}, true},
      {"unlisted key repeated", R"({"data":{"x":1,"x":2}})", {"data"}, true},
      {"bad JSON still refused", R"({"data":{"id":1})", {"data"}, false},
      {"trailing data still refused", R"({"data":{}} x)", {"data"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::parse_strict(c.text, {"id"}, json::MemberPath(c.path)).has_value(), c.ok);
  }
}

// A null counts as no value for the optional string reader, just like a missing member, while a
// value of another type is an error.
TEST(JsonReader, FieldReaders) {
  auto v = json::parse_strict(R"({"s":"x","n":null,"b":true,"i":3})");
  ASSERT_TRUE(v);
  // This refers into `v`, which has to outlive the reads below.
  const auto& o = v->as_object();
  EXPECT_EQ(json::get_string(o, "s"), "x");
  EXPECT_EQ(json::get_string(o, "missing").error(), "missing field `missing`");
  EXPECT_EQ(json::get_string(o, "i").error(), "invalid type: integer, expected a string for field `i`");
  EXPECT_EQ(json::get_optional_string(o, "n").value(), std::nullopt);
  EXPECT_EQ(json::get_optional_string(o, "missing").value(), std::nullopt);
  EXPECT_FALSE(json::get_optional_string(o, "b"));
  // The default is the opposite of the stored value, so `true` can only come from the member; in
  // the next check it can only come from the default.
  EXPECT_EQ(json::get_bool_or(o, "b", false), true);
  EXPECT_EQ(json::get_bool_or(o, "missing", true), true);
  EXPECT_FALSE(json::get_bool_or(o, "n", false));
  EXPECT_FALSE(json::as_object(boost::json::value(1)));
}

// A nested object under a listed member comes back empty: `{"a":{"a":1}}` yields `a` as `{}`.
// Repeats inside or of unlisted members do not matter, but a listed member given twice fails the
// read.
TEST(JsonReader, ReadMembersKeepsTheListedOnesAndSkipsTheRest) {
  namespace pj = corvane::platform::json;
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> a;  // the member "a" as serialized JSON; nullopt: the read fails
  };
  const std::vector<Case> cases{
      {"listed member", R"({"a":"x","b":1})", R"("x")"},
      {"listed member missing", R"({"b":1})", "absent"},
      {"listed member twice", R"({"a":1,"a":2})", std::nullopt},
      {"other member twice, repeating listed keys inside", R"({"b":{"a":1,"a":2},"b":[],"a":3})", "3"},
      {"other member nested deeply", R"({"b":)" + std::string(3000, '[') + std::string(3000, ']') + R"(,"a":true})",
       "true"},
      {"listed member holding an object", R"({"a":{"a":1}})", "{}"},
      {"not an object", R"([{"a":1}])", std::nullopt},
      {"text after the object", R"({"a":1} 2)", std::nullopt},
      {"malformed", R"({"a":)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pj::read_members(c.text, {"a"});
    // ASSERT leaves the test on a mismatch, so past the next line `c.a` is known to hold a value
    // and may be dereferenced.
    ASSERT_EQ(r.has_value(), c.a.has_value());
    if (!r) continue;
    const auto* a = r->if_contains("a");
    // The bare word `absent` cannot be mistaken for a member's value, since a serialized string
    // would carry quotes.
    EXPECT_EQ(a ? boost::json::serialize(*a) : std::string("absent"), *c.a);
    EXPECT_FALSE(r->contains("b"));
  }
}

namespace {

// `levels` nested arrays or objects (each object's one key "k"), with a scalar at the bottom.
std::string nested(std::size_t levels, bool objects) {
  std::string text;
  // An object level takes six characters, five to open and one to close, and the scalar adds one.
  // Arrays need only two per level, so the reservation is ample for both.
  text.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"k":)" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

}  // namespace

// Any nesting up to the bound reads (and its value is destroyed); deeper text is
// refused at the bound, so that 100,000 levels neither crash the reader nor recurse deeply.
TEST(JsonReader, NestingUpToTheBoundReadsAndDeeperIsRefused) {
  struct Case {
    std::size_t levels;
    bool ok;
  };
  for (const bool objects : {false, true}) {
    for (const auto& c : std::vector<Case>{{33, true},
                                           {json::max_depth, true},
                                           {json::max_depth + 1, false},
                                           {100'000, false}}) {
      SCOPED_TRACE(testing::Message() << c.levels << (objects ? " objects" : " arrays"));
      EXPECT_EQ(json::parse_strict(nested(c.levels, objects)).has_value(), c.ok);
      json::MemberScanner scanner("id", 10);
      // The wrapping object is itself a level, hence `levels - 1` inside it: for 33, one object
      // around 32 levels. `levels` must be at least 1, or the unsigned subtraction wraps. With
      // `id` placed last, the scanner has to get past the nested member to find it.
      scanner.feed(R"({"x":)" + nested(c.levels - 1, objects) + R"(,"id":"m1"})");
      EXPECT_EQ(scanner.finish().has_value(), c.ok);
    }
  }
}

// The scanner sees the text only piece by piece; a piece may end anywhere.
TEST(JsonReader, MemberScannerPicksOneTopLevelStringFromPieces) {
  struct Case {
    std::string name;
    std::string text;
    // Holds nullopt both when the member is missing and when the text is refused. A match found
    // early does not settle it: text broken after `id` still gives nullopt.
    std::optional<std::string> id;
  };
  // Longer than the largest piece below, so the payload spans several feeds at each size: about
  // 200,000 characters make four pieces of 65536.
  const std::string big(200'000, 'A');
  const std::vector<Case> cases{
      {"first member", R"({"id":"m1","payload":")" + big + R"("})", "m1"},
      {"after a long member", R"({"payload":")" + big + R"(","id":"m\u0031"})", "m1"},
      {"nested ones ignored", R"({"x":{"id":"no"},"y":[{"id":"no"}],"id":"m1","z":{"id":1}})", "m1"},
      {"longest that fits", R"({"id":"0123456789"})", "0123456789"},
      {"longer than the bound", R"({"id":"0123456789a"})", std::nullopt},
      {"a longer key with the same start", R"({"idx":"no"})", std::nullopt},
      {"given twice", R"({"id":"m1","id":"m2"})", std::nullopt},
      {"not a string", R"({"id":7})", std::nullopt},
      {"an object", R"({"id":{"id":"m1"}})", std::nullopt},
      {"missing", R"({"payload":"x"})", std::nullopt},
      {"not an object", R"(["id","m1"])", std::nullopt},
      {"malformed after it", R"({"id":"m1","payload":)", std::nullopt},
      {"text after the object", R"({"id":"m1"} x)", std::nullopt},
      {"white space after the object", "{\"id\":\"m1\"} \n", "m1"},
      {"empty", "", std::nullopt},
  };
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      // A new scanner for each run, since it carries state from feed to feed. The bound of 10
      // applies to the value's length: ten digits fit, and an eleventh character gives nullopt.
      json::MemberScanner scanner("id", 10);
      // `substr` shortens the last piece to what is left. The empty text never enters the loop, so
      // `finish` is then called on a scanner that was fed nothing.
      for (std::size_t at = 0; at < c.text.size(); at += piece) scanner.feed(std::string_view(c.text).substr(at, piece));
      EXPECT_EQ(scanner.finish(), c.id);
    }
  }
}
