#include "platform/text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

namespace corvane::platform::text {
namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t len;  // the sequence's length, or the length of the maximal subpart when ill-formed
  bool valid;
  bool truncated;  // ill-formed only because the input ends
};

// The sequence starting at `at`, by the table of well-formed UTF-8 byte sequences:
// the second byte's range depends on the first, later bytes are 80..BF.
Sequence sequence_at(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return {1, true, false};
  std::size_t need = 0;
  // The default range of a second byte. The branches below narrow it after E0 and F0 to shut out
  // overlong forms, after ED to shut out surrogates, and after F4 to stay within U+10FFFF. C0, C1
  // and F5 to FF start no sequence and fail at once with length 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c == 0xE0) need = 3, lo = 0xA0;
  else if (c == 0xED) need = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) need = 3;
  else if (c == 0xF0) need = 4, lo = 0x90;
  else if (c == 0xF4) need = 4, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) need = 4;
  else return {1, false, false};
  // `k` counts the bytes accepted so far, so it is the length to report on failure. E2 82 at the
  // end of input gives {2, false, true}; ED A0 gives {1, false, false}, and A0 is then looked at
  // afresh.
  for (std::size_t k = 1; k < need; ++k) {
    if (at + k >= s.size()) return {k, false, true};
    const auto b = static_cast<unsigned char>(s[at + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {k, false, false};
  }
  return {need, true, false};
}

// Unicode white space (the White_Space property) beyond ASCII, as UTF-8.
constexpr std::string_view wide_white_space[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white space character that starts the text, or 0.
std::size_t leading_white_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_white_space(s.front())) return 1;
  for (const auto w : wide_white_space)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// The length of the white space character that ends the text, or 0.
std::size_t trailing_white_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_white_space(s.back())) return 1;
  for (const auto w : wide_white_space)
    if (s.ends_with(w)) return w.size();
  return 0;
}

// Returns -1 for a character that is no hex digit; callers test for a negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" with upper-case hex.
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

}  // namespace

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = sequence_at(bytes, i);
    // `i` is also the count of valid bytes before the error. The second value is the length of the
    // bad part, or nullopt when the input merely ends inside a sequence, so a caller can tell
    // bytes that more input may complete from bytes that cannot become valid.
    if (!seq.valid) return Utf8Error{i, seq.truncated ? std::nullopt : std::optional<std::size_t>(seq.len)};
    i += seq.len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first guess only: a single bad byte becomes three, so the result may outgrow it.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = sequence_at(bytes, i);
    if (seq.valid)
      out.append(bytes.substr(i, seq.len));
    else
      out += replacement;
    // Skips the whole ill-formed part at once: a cut-off E2 82 yields one replacement, while ED A0
    // 80 yields three, as each of its bytes fails by itself.
    i += seq.len;
  }
  return out;
}

// Picks the shortest form for `c` and spreads its bits six to a trailing byte: U+20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim(std::string_view text) {
  while (const std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

// Runs of white space count as one separator, and white space at either end adds no empty piece;
// blank text gives an empty list.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    while (const std::size_t n = leading_white_space(text)) text.remove_prefix(n);
    if (text.empty()) return out;
    // No white space character starts inside another character, so a byte walk finds each.
    std::size_t end = 0;
    while (end < text.size() && leading_white_space(text.substr(end)) == 0) ++end;
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would shift to a negative index into `digits`.
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Takes both letter cases, so "4a4B" gives "JK". An odd length or any other character fails the
// whole text; empty text gives an empty string.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Boost.URL writes these two byte for byte as they are specified here. The lenient form
// (which keeps valid escapes) and the decoding (which keeps invalid ones) have no
// counterpart there: its decoder refuses a text with an invalid escape as a whole.
std::string form_urlencode(std::string_view value) {
  static constexpr boost::urls::grammar::lut_chars kept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
      "abcdefghijklmnopqrstuvwxyz"
      "0123456789"
      "*-._";
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(value, kept, options);
}

std::string percent_encode_segment(std::string_view segment) {
  return boost::urls::encode(segment, boost::urls::unreserved_chars);
}

std::string percent_encode_lenient(std::string_view text) {
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/?#";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A '%' stays when two hex digits follow, so text that is already escaped is not escaped
    // twice: "%41" is unchanged, but "100%" becomes "100%25". The digits themselves pass as
    // alphanumerics on the next turns.
    const bool escape_sequence =
        c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0;
    if (ascii_alnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos || escape_sequence)
      out += static_cast<char>(c);
    else
      append_escaped(out, c);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound check comes first, so neither digit is read past the end. A '%' without two hex
    // digits is copied as it stands, and '+' is not turned into a space.
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string debug_form(std::string_view name, std::string_view text) {
  return fmt::format("{}({})", name, debug_quoted(text));
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The text is longer than `max_bytes`, so text[n] exists. The cut moves back while it would fall
  // before a continuation byte: for 61 C3 A9 and a limit of 2, A9 moves it to 1, and only "a" is
  // returned.
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace corvane::platform::text
