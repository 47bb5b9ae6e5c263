/*
 * Turns bytes into base64 text and back, in the standard or the URL alphabet. Encoding takes three
 * bytes at a time as a 24-bit number and cuts it into four 6-bit symbols. Decoding runs the other
 * way through a bit accumulator and returns a message with the offset at the first symbol it
 * refuses.
 */
#include "platform/base64.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace corvane::platform::base64 {
namespace {

constexpr std::string_view standard_symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols_of(Alphabet a) { return a == Alphabet::Url ? url_symbols : standard_symbols; }

// Both alphabets agree on values 0 to 61, so just the last two are looked up. Anything else, "="
// included, gives -1.
int value_of(unsigned char c, Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const std::string_view s = symbols_of(a);
  if (c == static_cast<unsigned char>(s[62])) return 62;
  if (c == static_cast<unsigned char>(s[63])) return 63;
  return -1;
}

}  // namespace

std::string encode(std::string_view data, Alphabet alphabet, Padding padding) {
  const std::string_view sym = symbols_of(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    out += {sym[v >> 18], sym[(v >> 12) & 63], sym[(v >> 6) & 63], sym[v & 63]};
  }
  // One byte left gives two symbols, two give three; "M" becomes "TQ" and then "==" when padded.
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out += {sym[v >> 18], sym[(v >> 12) & 63]};
  if (rest == 2) out += sym[(v >> 6) & 63];
  if (padding == Padding::Required) out.append(3 - rest, '=');
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  std::size_t data_len = text.size();
  if (padding == Padding::Required) {
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length {}.", text.size()));
    // At most two "=" end the text; any other "=" is reported where it stands.
    for (int k = 0; k < 2 && data_len > 0 && text[data_len - 1] == '='; ++k) --data_len;
  } else if (text.size() % 4 == 1) {
    // A lone last symbol carries 6 bits, too few for a byte.
    return std::unexpected(fmt::format("Invalid input length {}.", text.size()));
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = value_of(c, alphabet);
    if (v < 0) {
      if (c == '=') return std::unexpected(fmt::format("Invalid padding at offset {}.", i));
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), i));
    }
    // Old bits fall off the top of `acc` harmlessly, since fewer than 8 are still unread.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two tail symbols leave 4 spare bits, three leave 2. "TQ==" passes, but "TR==" leaves 0001 and
  // is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = data_len - 1;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(text[last]), last));
  }
  return out;
}

}  // namespace corvane::platform::base64
