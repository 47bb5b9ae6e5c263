#include "support/test_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using test_support::read_fixture;
using testing::HasSubstr;

// A fixture that is not there names its path, so a clone without its data says what is missing.
TEST(TestData, ReadFixtureNamesThePathItCouldNotRead) {
  test_support::TempDir dir;
  const auto present = dir.write("vectors.json", "[1]");
  std::filesystem::create_directory(dir / "a-folder");
  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  for (const Case& c : {Case{"absent file", dir / "absent.json"}, Case{"absent folder", dir / "none/vectors.json"},
                        Case{"a folder", dir / "a-folder"}}) {
    SCOPED_TRACE(c.name);
    const auto text = read_fixture(c.path);
    ASSERT_FALSE(text);
    EXPECT_THAT(text.error(), HasSubstr(c.path.string()));
  }
  EXPECT_EQ(read_fixture(present), "[1]");
}

// The vectors come from inside the source tree, never from a folder beside it.
TEST(TestData, VectorsLieInsideTheSourceTree) {
  const auto source = std::filesystem::weakly_canonical(VORNALT_SOURCE_DIR);
  const auto vectors = std::filesystem::weakly_canonical(test_support::test_vectors_dir());
  const auto rel = vectors.lexically_relative(source);
  EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << vectors << " is outside " << source;
  EXPECT_TRUE(read_fixture(vectors / "SOURCE.md")) << "the source note is missing";
}
