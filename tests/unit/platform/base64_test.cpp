/*
 * Runs tables of inputs through base64 `encode` and `decode` and compares exact results, in both
 * alphabets and with padding required or absent. The first test checks each pair in both
 * directions; the second fixes which inputs `decode` refuses and the error text it gives,
 * including the byte value and offset. `SCOPED_TRACE` names the row in a failure, since rows share
 * the same assertions.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace b64 = corvane::platform::base64;
using b64::Alphabet;
using b64::Padding;

// RFC 4648's vectors, and bytes that pick the two alphabets' last symbols.
TEST(Base64, EncodesInEitherAlphabetWithOrWithoutPadding) {
  struct Case {
    std::string in, standard, url_unpadded;
  };
  // FB FF BF splits into the six-bit values 62, 63, 62, 63, so the row uses just the two symbols
  // on which the alphabets differ. The zero bytes need an explicit length, because a string built
  // from a bare literal stops at the first NUL.
  const std::vector<Case> cases{
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(b64::encode(c.in), c.standard);
    EXPECT_EQ(b64::encode(c.in, Alphabet::Url, Padding::Absent), c.url_unpadded);
    EXPECT_EQ(b64::decode(c.standard), c.in);
    EXPECT_EQ(b64::decode(c.url_unpadded, Alphabet::Url, Padding::Absent), c.in);
  }
  EXPECT_EQ(b64::encode("\xFB\xFF", Alphabet::Url), "-_8=");
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string name, in;
    Alphabet alphabet;
    Padding padding;
    std::optional<std::string> out;  // nullopt: the error text
    std::string error;
  };
  const auto S = Alphabet::Standard, U = Alphabet::Url;
  const auto P = Padding::Required, N = Padding::Absent;
  // Length is judged before symbols: the line break row reports length 9, not symbol 10. Bits left
  // over in the last symbol must be zero, so that one byte string has one encoding: R is 17,
  // binary 010001, and "YR==" uses only its top two bits, leaving 0001.
  const std::vector<Case> cases{
      {"padded", "YWI=", S, P, "ab", ""},
      {"missing padding", "YQ", S, P, std::nullopt, "Invalid input length 2."},
      {"missing one pad", "YWI", S, P, std::nullopt, "Invalid input length 3."},
      {"url symbols in standard", "-_-_", S, P, std::nullopt, "Invalid symbol 45, offset 0."},
      {"standard symbols in url", "+_8", U, N, std::nullopt, "Invalid symbol 43, offset 0."},
      {"slash in url", "-/8", U, N, std::nullopt, "Invalid symbol 47, offset 1."},
      {"blank", "YW Jjj", S, N, std::nullopt, "Invalid symbol 32, offset 2."},
      {"line break", "YWJj\nYWJj", S, P, std::nullopt, "Invalid input length 9."},
      {"pad in the middle", "YQ==YQ==", S, P, std::nullopt, "Invalid padding at offset 2."},
      {"three pads", "Y===", S, P, std::nullopt, "Invalid padding at offset 1."},
      {"padding where none is allowed", "Zg==", U, N, std::nullopt, "Invalid padding at offset 2."},
      {"one pad where none is allowed", "Zm8=", U, N, std::nullopt, "Invalid padding at offset 3."},
      {"one symbol left over", "Z", U, N, std::nullopt, "Invalid input length 1."},
      {"five symbols", "Zm9vY", U, N, std::nullopt, "Invalid input length 5."},
      {"trailing bits set, padded", "YR==", S, P, std::nullopt, "Invalid last symbol 82, offset 1."},
      {"trailing bits set, unpadded", "Zh", U, N, std::nullopt, "Invalid last symbol 104, offset 1."},
      {"trailing bits set, two bytes", "Zm9", U, N, std::nullopt, "Invalid last symbol 57, offset 2."},
      {"byte above ASCII", "Zm\xC3\xA9", S, P, std::nullopt, "Invalid symbol 195, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = b64::decode(c.in, c.alphabet, c.padding);
    if (c.out) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}
