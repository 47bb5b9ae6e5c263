/*
 * Checks the text helpers for UTF-8 checking and repair, white space, hex, URL escaping, quoting
 * and byte-limited cutting. Each test builds a table of inputs with expected results and loops
 * over it, so a new edge case is usually one more row. The trace in each loop labels a failing
 * row, and since the checks are non-fatal the rows after it still run. Tests share nothing but one
 * constant and can run in any order.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace text = corvane::platform::text;
using text::Utf8Error;

namespace {
// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string R = "\xEF\xBF\xBD";
}

// Lossy reading and the check share one scanner: each case gives both answers.
TEST(Utf8, MaximalSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string name, in, lossy;
    // Offset of the first ill-formed sequence, then its length in bytes. The length is nullopt
    // when the input ends inside a sequence that more bytes could still complete: "ok" plus three
    // bytes of a four-byte character gives {2, nullopt}.
    std::optional<Utf8Error> error;
  };
  // A lead byte limits its second byte: E0 needs A0 to BF, so in E0 80 AF no two bytes belong
  // together and three replacements result. F0 9F 98 is a valid start, so cut short it yields just
  // one. Literals are split, as in "a\x80" "b", because a hex escape would otherwise take the b as
  // another digit.
  const std::vector<Case> cases{
      {"empty", "", "", std::nullopt},
      {"ascii", "plain", "plain", std::nullopt},
      {"two to four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       std::nullopt},
      {"edges of the ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt},
      {"stray continuation", "a\x80" "b", "a" + R + "b", Utf8Error{1, 1}},
      {"bytes never used", "\xC0\xC1\xF5\xFF", R + R + R + R, Utf8Error{0, 1}},
      {"overlong two bytes", "\xC0\xAF", R + R, Utf8Error{0, 1}},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R, Utf8Error{0, 1}},
      {"overlong four bytes", "\xF0\x80\x80\xAF", R + R + R + R, Utf8Error{0, 1}},
      {"surrogate", "\xED\xA0\x80", R + R + R, Utf8Error{0, 1}},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, Utf8Error{0, 1}},
      {"three-byte prefix cut by ASCII", "\xE2\x82" "A", R + "A", Utf8Error{0, 2}},
      {"four-byte prefix cut by a lead byte", "\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9", Utf8Error{0, 3}},
      {"two prefixes in a row", "\xE2\x82\xE2\x82", R + R, Utf8Error{0, 2}},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + R, Utf8Error{2, std::nullopt}},
      {"lone lead byte at the end", "a\xC3", "a" + R, Utf8Error{1, std::nullopt}},
      // The Unicode standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d", Utf8Error{1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::lossy_utf8(c.in), c.lossy);
    EXPECT_EQ(text::utf8_error(c.in), c.error);
    EXPECT_EQ(text::is_valid_utf8(c.in), !c.error);
  }
}

TEST(Utf8, AppendsEachEncodedLength) {
  struct Case {
    char32_t code_point;
    std::string out;
  };
  // The code points sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFD and
  // 10000, then the last one, 10FFFF.
  const std::vector<Case> cases{
      {U'A', "A"},           {0x7F, "\x7F"},           {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0xFFFD, "\xEF\xBF\xBD"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // Text already in the string shows that the function appends and does not overwrite.
    std::string out = "x";
    text::append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.out);
    EXPECT_TRUE(text::is_valid_utf8(out));
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string name, in, out;
  };
  // White space is judged by whole characters. U+200B (E2 80 8B) shares two bytes with the line
  // separator (E2 80 A8) yet stays, and a lone A0 is not the no-break space C2 A0.
  const std::vector<Case> cases{
      {"nothing to remove", "a b", "a b"},
      {"empty", "", ""},
      {"only white space", " \t\r\n\v\f", ""},
      {"ascii both ends, inner kept", "\t a \n b\r\n", "a \n b"},
      {"no-break space and NEL", "\xC2\xA0x\xC2\x85", "x"},
      {"ideographic and em space", "\xE3\x80\x80x\xE2\x80\x83", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"other controls stay", std::string("\x1Fx\x00", 3), std::string("\x1Fx\x00", 3)},
      {"ill-formed bytes stay", "\xA0x\xC2", "\xA0x\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim(c.in), c.out);
  }
}

TEST(SplitWhiteSpace, PiecesBetweenRuns) {
  struct Case {
    std::string name, in;
    // The views point at string literals, which outlive the table. Input without any piece expects
    // an empty list, not one empty piece.
    std::vector<std::string_view> out;
  };
  const std::vector<Case> cases{
      {"status line", "HTTP/1.1 200 OK", {"HTTP/1.1", "200", "OK"}},
      {"runs and ends", " \t a \r\n b\v\f", {"a", "b"}},
      {"wide white space", "a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},
      {"non-ASCII kept whole", "\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}},
      {"empty", "", {}},
      {"only white space", " \xE2\x80\xA8 ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::split_white_space(c.in), c.out);
  }
}

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  // The explicit length is needed because the data starts with a zero byte, where a plain C string
  // would end.
  EXPECT_EQ(text::to_hex(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(text::to_hex(""), "");
  struct Case {
    std::string name, in;
    std::optional<std::string> out;
  };
  // "+1" and "a " have an even length, so only the digit check can refuse them; "abc" has good
  // digits and fails on length alone. Empty input is a success holding an empty string, distinct
  // from nullopt.
  const std::vector<Case> cases{
      {"lower case", "0001abff", std::string("\x00\x01\xAB\xFF", 4)},
      {"upper case", "ABff", std::string("\xAB\xFF")},
      {"empty", "", std::string()},
      {"odd length", "abc", std::nullopt},
      {"not a digit", "0g", std::nullopt},
      {"sign", "+1", std::nullopt},
      {"blank", "a ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::from_hex(c.in), c.out);
  }
}

TEST(FormUrlencode, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    std::string in, out;
  };
  // Form rules: a space becomes a plus, the asterisk is kept and the tilde is escaped, with
  // upper-case hex digits.
  const std::vector<Case> cases{
      {"Key_Shared", "Key_Shared"},
      {"a-b.c*d_e", "a-b.c*d_e"},
      {"a b", "a+b"},
      {"a+b&c=d/e~f", "a%2Bb%26c%3Dd%2Fe%7Ef"},
      {"127.0.0.1:5000/team/app:1.2", "127.0.0.1%3A5000%2Fteam%2Fapp%3A1.2"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\x00\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::form_urlencode(c.in), c.out);
  }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1B\x7F", R"("\u{1b}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(text::debug_quoted(c.in), c.out);
  }
}

TEST(Utf8Prefix, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string name, in;
    // Limit in bytes, not characters: "abcd" plus a two-byte character is six bytes, so a limit of
    // 5 falls inside that character and the cut moves back to 4.
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases{
      {"shorter than the limit", "abc", 5, "abc"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"ascii cut", "abcdef", 5, "abcde"},
      {"two-byte character across the limit", "abcd\xC3\xA9", 5, "abcd"},
      {"four-byte character across the limit", "a\xF0\x9F\x98\x80z", 3, "a"},
      {"character ends at the limit", "ab\xC3\xA9z", 4, "ab\xC3\xA9"},
      {"nothing fits", "\xE2\x82\xAC", 2, ""},
      {"zero limit", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::utf8_prefix(c.in, c.max), c.out);
  }
}

TEST(PercentEncoding, PathSegmentsAndDecoding) {
  struct Case {
    std::string in, segment;
  };
  // Unlike the form encoding, a path segment keeps the tilde, escapes the asterisk and writes a
  // space as %20.
  const std::vector<Case> encoded{
      {"app-1.2_x~y", "app-1.2_x~y"},
      {"a b/c?d#e%", "a%20b%2Fc%3Fd%23e%25"},
      {"*+", "%2A%2B"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& c : encoded) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::percent_encode_segment(c.in), c.segment);
    EXPECT_EQ(text::percent_decode(c.segment), c.in);
  }
  struct Decode {
    std::string in, out;
  };
  // A percent sign without two hex digits after it is copied as it is. In "%%41" the first one is
  // followed by "%4", so it stays, and %41 then gives A. A plus is not turned into a space.
  const std::vector<Decode> decoded{
      {"user%3Apass", "user:pass"},
      {"%2f%2F", "//"},
      {"%zz%4", "%zz%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
  };
  for (const auto& c : decoded) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::percent_decode(c.in), c.out);
  }
}
