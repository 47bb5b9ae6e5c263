#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

namespace {

// The encoding symbol by symbol, as RFC 4648 gives it: what the grouped and vector
// paths must agree with at every length and alignment.
std::string reference_encode(std::string_view in, Alphabet alphabet, Padding padding) {
  const std::string_view sym = alphabet == Alphabet::Url
                                   ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                   : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += sym[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += sym[(acc << (6 - bits)) & 63];
  if (padding == Padding::Required)
    while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

}  // namespace

// Lengths around the vector path's step (24 bytes in, and the 28 it must be able to
// read) and long inputs, every byte value included, both alphabets: encoding matches
// the symbol-by-symbol reference and decodes back.
TEST(Base64, LongAndOddLengthsRoundTrip) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  std::vector<std::string> inputs{every_byte + every_byte};
  for (std::size_t n : {1u, 2u, 3u, 23u, 24u, 25u, 27u, 28u, 29u, 47u, 48u, 52u, 53u, 100u, 1000u, 65537u})
    inputs.push_back(pseudo_random_bytes(n, static_cast<std::uint32_t>(n)));
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    for (const auto alphabet : {Alphabet::Standard, Alphabet::Url})
      for (const auto padding : {Padding::Required, Padding::Absent}) {
        const std::string text = b64::encode(in, alphabet, padding);
        ASSERT_EQ(text, reference_encode(in, alphabet, padding));
        EXPECT_EQ(text.size(), b64::encoded_size(in.size(), padding));
        EXPECT_EQ(b64::decode(text, alphabet, padding), in);
      }
    // Unaligned, into a string that already holds text.
    std::string out = "x";
    b64::encode_append(out, std::string_view(in).substr(1));
    EXPECT_EQ(out, "x" + reference_encode(std::string_view(in).substr(1), Alphabet::Standard, Padding::Required));
  }
}

// A fault far into a long text is reported at its own offset, whichever group it falls in.
TEST(Base64, FaultsInLongTextsAreReportedWhereTheyStand) {
  const std::string good = b64::encode(pseudo_random_bytes(300, 7));  // 400 symbols
  struct Case {
    std::size_t at;
    char put;
    std::string error;
  };
  const std::vector<Case> cases{
      {0, '*', "Invalid symbol 42, offset 0."},
      {37, '-', "Invalid symbol 45, offset 37."},
      {203, '=', "Invalid padding at offset 203."},
      {395, '\xC3', "Invalid symbol 195, offset 395."},
      {399, '.', "Invalid symbol 46, offset 399."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    std::string text = good;
    text[c.at] = c.put;
    const auto r = b64::decode(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}
