#pragma once
// The syntax rules that every HTTP peer here checks before bytes go on the wire, in
// ASCII only (no locale).
#include "platform/text.hpp"

#include <string_view>

namespace corvane::platform::http_syntax {

// An HTTP token (a method or a header name): one or more letters, digits and "!#$%&'*+-.^_`|~".
constexpr bool is_token(std::string_view text) {
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (const char c : text)
    if (!text::ascii_alnum(c) && specials.find(c) == std::string_view::npos) return false;
  return true;
}

// Bytes that may stand as a header value: visible ASCII, space, tab and octets from 0x80
// up; no control characters (so no CR or LF).
constexpr bool is_field_value(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace corvane::platform::http_syntax
