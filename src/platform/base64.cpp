#include "platform/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Every 12 bits of input as its two symbols, so that three bytes take two lookups.
struct PairTable {
  std::array<char, 2 * 4096> pairs{};
};

constexpr PairTable make_pairs(std::string_view sym) {
  PairTable t;
  for (std::size_t v = 0; v < 4096; ++v) {
    t.pairs[2 * v] = sym[v >> 6];
    t.pairs[2 * v + 1] = sym[v & 63];
  }
  return t;
}

constexpr PairTable standard_pairs = make_pairs(standard_symbols);
constexpr PairTable url_pairs = make_pairs(url_symbols);

// Each symbol's value already in place for its position in a group of four; a byte
// outside the alphabet sets bit 24, which no valid group reaches.
struct DecodeTable {
  std::array<std::array<std::uint32_t, 256>, 4> at{};
};

constexpr std::uint32_t invalid_bit = 1u << 24;

constexpr DecodeTable make_decode(std::string_view sym) {
  DecodeTable t;
  for (auto& row : t.at) row.fill(invalid_bit);
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(sym[v]);
    t.at[0][c] = v << 18;
    t.at[1][c] = v << 12;
    t.at[2][c] = v << 6;
    t.at[3][c] = v;
  }
  return t;
}

constexpr DecodeTable standard_decode = make_decode(standard_symbols);
constexpr DecodeTable url_decode = make_decode(url_symbols);

// Whole groups of three bytes; returns how many input bytes it took.
std::size_t encode_groups_scalar(const unsigned char* in, std::size_t n, char* out, const PairTable& t) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(out, &t.pairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &t.pairs[2 * (v & 0xFFF)], 2);
  }
  return i;
}

#if defined(__x86_64__)
// 24 bytes to 32 symbols per step (the method of Muła and Lemire): each lane takes
// 12 bytes, spreads every 3 over 4 bytes, isolates the four 6-bit values with two
// multiplies, then maps each value to its symbol by adding an offset looked up from
// its range. Reads 4 bytes past each group of 24, so it stops 28 bytes from the end.
__attribute__((target("avx2"))) std::size_t encode_groups_avx2(const unsigned char* in, std::size_t n, char* out,
                                                               Alphabet alphabet) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const char c62 = alphabet == Alphabet::Url ? -17 : -19;  // "-" or "+", less 62
  const char c63 = alphabet == Alphabet::Url ? 32 : -16;   // "_" or "/", less 63
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, c62, c63, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, c62, c63, 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
  }
  return i;
}

bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// Writes the encoding of `n` bytes to `out`, which has room for encoded_size(n).
void encode_to(const unsigned char* in, std::size_t n, char* out, Alphabet alphabet, Padding padding) {
  const PairTable& t = alphabet == Alphabet::Url ? url_pairs : standard_pairs;
  std::size_t i = 0;
#if defined(__x86_64__)
  if (has_avx2()) {
    i = encode_groups_avx2(in, n, out, alphabet);
    out += i / 3 * 4;
  }
#endif
  const std::size_t done = encode_groups_scalar(in + i, n - i, out, t);
  i += done;
  out += done / 3 * 4;
  const std::size_t rest = n - i;
  if (rest == 0) return;
  const std::string_view sym = symbols_of(alphabet);
  std::uint32_t v = std::uint32_t{in[i]} << 16;
  if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
  *out++ = sym[v >> 18];
  *out++ = sym[(v >> 12) & 63];
  if (rest == 2) *out++ = sym[(v >> 6) & 63];
  if (padding == Padding::Required)
    for (std::size_t k = rest; k < 3; ++k) *out++ = '=';
}

// Symbol by symbol from a group boundary, reporting any fault at its offset in the
// whole text (`base` is where `text` starts in it).
std::expected<void, std::string> decode_exact(std::string_view text, std::size_t base, Alphabet alphabet,
                                              std::string& out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = value_of(c, alphabet);
    if (v < 0) {
      if (c == '=') return std::unexpected(fmt::format("Invalid padding at offset {}.", base + i));
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), base + i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = text.size() - 1;
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(text[last]), base + last));
  }
  return {};
}

}  // namespace

std::size_t encoded_size(std::size_t size, Padding padding) {
  if (padding == Padding::Required) return (size + 2) / 3 * 4;
  return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

void encode_append(std::string& out, std::string_view data, Alphabet alphabet, Padding padding) {
  const std::size_t at = out.size();
  const std::size_t add = encoded_size(data.size(), padding);
  // Written straight into the string's own buffer: nothing is filled first.
  // (libstdc++ 12 hands the operation the capacity, not the size asked for.)
  out.resize_and_overwrite(at + add, [&](char* p, std::size_t) {
    encode_to(reinterpret_cast<const unsigned char*>(data.data()), data.size(), p + at, alphabet, padding);
    return at + add;
  });
}

std::string encode(std::string_view data, Alphabet alphabet, Padding padding) {
  std::string out;
  encode_append(out, data, alphabet, padding);
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  std::size_t data_len = text.size();
  if (padding == Padding::Required) {
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length {}.", text.size()));
    // At most two "=" end the text; any other "=" is reported where it stands.
    for (int k = 0; k < 2 && data_len > 0 && text[data_len - 1] == '='; ++k) --data_len;
  } else if (text.size() % 4 == 1) {
    return std::unexpected(fmt::format("Invalid input length {}.", text.size()));
  }
  const DecodeTable& t = alphabet == Alphabet::Url ? url_decode : standard_decode;
  // Whole groups of four go by table, four lookups for three bytes; the last group
  // (which may be short or end in bits that must be zero) and any group holding a
  // byte outside the alphabet go symbol by symbol.
  const std::size_t groups = data_len == 0 ? 0 : (data_len - 1) / 4;
  std::string out;
  out.resize_and_overwrite(data_len / 4 * 3 + 2, [&](char* p, std::size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t g = 0;
    for (; g < groups; ++g, in += 4, p += 3) {
      const std::uint32_t v = t.at[0][in[0]] | t.at[1][in[1]] | t.at[2][in[2]] | t.at[3][in[3]];
      if (v & invalid_bit) break;
      p[0] = static_cast<char>(v >> 16);
      p[1] = static_cast<char>(v >> 8);
      p[2] = static_cast<char>(v);
    }
    return g * 3;
  });
  const std::size_t base = out.size() / 3 * 4;
  auto tail = decode_exact(text.substr(base, data_len - base), base, alphabet, out);
  if (!tail) return std::unexpected(std::move(tail.error()));
  return out;
}

}  // namespace corvane::platform::base64
