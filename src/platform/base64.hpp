#pragma once
// Base64 (RFC 4648), standard and URL-safe alphabets. Decoding is strict: only the
// chosen alphabet, padding exactly as asked, and the unused low bits of the last
// symbol zero, so that every text decodes from one encoding only.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::platform::base64 {

enum class Alphabet { Standard, Url };  // Url: "-" and "_" in place of "+" and "/"
enum class Padding { Required, Absent };  // "=" up to a multiple of four, or none at all

std::string encode(std::string_view data, Alphabet alphabet = Alphabet::Standard, Padding padding = Padding::Required);
// The length of the encoding of `size` bytes.
std::size_t encoded_size(std::size_t size, Padding padding = Padding::Required);
// Appends the encoding of `data` to `out` (which must not hold `data`).
void encode_append(std::string& out, std::string_view data, Alphabet alphabet = Alphabet::Standard,
                   Padding padding = Padding::Required);

// The decoded bytes, or the reason: "Invalid input length {}.", "Invalid symbol {}, offset {}.",
// "Invalid padding at offset {}." or "Invalid last symbol {}, offset {}." (symbols as byte values).
std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                               Padding padding = Padding::Required);

}  // namespace corvane::platform::base64
