/*
 * Follows the loaded state of the library through the lifetime of its holders, asking loaded()
 * before, during and after a scope that owns two of them. The first check needs a process in which
 * nothing else holds the library.
 */
#include "platform/libarchive.hpp"

#include <gtest/gtest.h>

namespace libarchive = corvane::platform::libarchive;

// Holders share one loaded library, which works, and it is unloaded once the last lets go.
TEST(Libarchive, LoadedWhileHeldAndUnloadedAfter) {
  ASSERT_FALSE(libarchive::loaded());
  {
    auto first = libarchive::load();
    ASSERT_TRUE(first) << first.error();
    auto second = libarchive::load();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->get(), second->get());
    const auto& ar = **first;
    archive* a = ar.read_new();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ar.read_support_format_zip_seekable(a), ARCHIVE_OK);
    EXPECT_EQ(ar.read_open_memory(a, "not a zip", 9), ARCHIVE_FATAL);
    EXPECT_NE(ar.error_string(a), nullptr);
    // Goes through the library's own function, so it has to come before the last holder is
    // released.
    ar.read_free(a);
    first->reset();
    EXPECT_TRUE(libarchive::loaded());
  }
  EXPECT_FALSE(libarchive::loaded());
  auto again = libarchive::load();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(libarchive::loaded());
}
