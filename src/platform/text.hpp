#pragma once
// Text helpers shared by every module and by the terminal library: UTF-8 checks and
// lossy reading, trimming, ASCII case, hex, form-urlencoding and the debug form of a text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::text {

// Where a UTF-8 check stopped: the length of the valid prefix, and the length of the
// maximal subpart of the ill-formed sequence found there (nullopt when the input ends
// inside a sequence that could still have been completed).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  bool operator==(const Utf8Error&) const = default;
};

// The first ill-formed sequence of `bytes`, or nullopt when they are valid UTF-8.
std::optional<Utf8Error> utf8_error(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: each maximal subpart of an ill-formed sequence becomes
// one U+FFFD (the Unicode "substitution of maximal subparts" practice).
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The text without Unicode white space (White_Space: TAB to CR, space, NEL, NBSP,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end.
std::string_view trim(std::string_view text);
// The pieces of the text between runs of that white space, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view text);

// ASCII letters and digits, and ASCII case: only 'A' to 'Z' change, whatever the locale.
constexpr bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Whether two texts are equal but for ASCII case.
bool ascii_iequals(std::string_view a, std::string_view b);

// Lower-case hex of the bytes, two digits each.
std::string to_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);
// Bytes of an even-length hex text (digits in either case); nullopt for anything else.
std::optional<std::string> from_hex(std::string_view text);

// Form-urlencoding of one value: letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX" with upper-case hex.
std::string form_urlencode(std::string_view value);

// One path segment of a URL: unreserved characters (letters, digits, "-._~") stay, every
// other byte becomes "%XX" with upper-case hex.
std::string percent_encode_segment(std::string_view segment);
// The path, query and fragment of a URL as lenient readers (browsers) take them: every
// character that RFC 3986 allows there stays, as does a "%" with two hex digits after it;
// any other byte (blanks, brackets, braces, double quotes, a lone "%", control and non-ASCII
// bytes) becomes "%XX" with upper-case hex.
std::string percent_encode_lenient(std::string_view text);
// Each "%" followed by two hex digits becomes that byte; everything else stays as it is.
std::string percent_decode(std::string_view text);

// At most the first `max_bytes` bytes of the text, cut back so that no UTF-8 sequence
// is split at the end (a cut through ill-formed bytes stops before the continuation bytes).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// A text as a quoted, escaped string literal: the debug form of a carried text.
std::string debug_quoted(std::string_view s);

// The debug form of an error value, `Name("text")`: the name of its kind and its text.
std::string debug_form(std::string_view name, std::string_view text);
// The same with the kind's name taken from `names`: one for each kind, in the order of the
// enumeration, whose last kind is `Last`.
template <auto Last, std::size_t N>
std::string debug_form(decltype(Last) kind, const std::array<std::string_view, N>& names, std::string_view text) {
  static_assert(static_cast<std::size_t>(Last) + 1 == N, "one name for each kind");
  return debug_form(names[static_cast<std::size_t>(kind)], text);
}

}  // namespace corvane::platform::text
