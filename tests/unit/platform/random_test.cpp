#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace rnd = corvane::platform::random;

// Every byte of the span is written, also past what one kernel call returns, and two
// fills differ. An all-zero tail means the loop stopped early.
TEST(Random, FillsTheWholeSpan) {
  struct Case {
    std::string name;
    std::size_t size;
  };
  const std::vector<Case> cases{{"nothing", 0}, {"one byte", 1}, {"a key", 32}, {"past one call", 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> a(c.size), b(c.size);
    ASSERT_TRUE(rnd::fill(a));
    ASSERT_TRUE(rnd::fill(b));
    if (c.size >= 32) {
      EXPECT_NE(a, b);
      const auto tail = std::span(a).last(32);
      EXPECT_FALSE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t v) { return v == 0; }));
    }
  }
  EXPECT_NE(rnd::u64(), rnd::u64());
}
