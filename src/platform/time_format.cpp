/*
 * Writes times as UTC text and reads RFC 3339 back. Writing splits a clock value into whole
 * seconds and a fraction, and the seconds go through the same formatter that makes the compact
 * stamp. Reading checks fixed columns first, then walks the fraction and offset with a moving
 * position. Both directions keep the fraction at zero or above, counted forward from the second
 * before it.
 */
#include "platform/time_format.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace corvane::platform::time_format {
namespace {

// Reads `n` decimal digits at `pos` into `out`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Refuses a field that would run past the end. On failure `out` may hold a partial number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string utc_date_time(std::time_t when, bool compact) {
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  const std::string_view date_sep = compact ? "" : "-", time_sep = compact ? "" : ":";
  return fmt::format("{:04}{}{:02}{}{:02}T{:02}{}{:02}{}{:02}", tm.tm_year + 1900, date_sep, tm.tm_mon + 1, date_sep,
                     tm.tm_mday, tm.tm_hour, time_sep, tm.tm_min, time_sep, tm.tm_sec);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so half a second before 1970 gives 0 and -500000000, which
  // becomes second -1 with .500 after it.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::string out = utc_date_time(static_cast<std::time_t>(secs));
  if (frac != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 1,500,000 ns prints as
    // .001500.
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // Twenty is the 19 fixed columns plus at least one for the zone; testing it here keeps the
  // direct indexing below in bounds.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int32_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 9;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but cut off, not rounded. ".5" leaves `scale` at 8, and
      // the padding below makes it 500000000.
      if (scale > 0) {
        frac = frac * 10 + (s[pos] - '0');
        --scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (scale-- > 0) frac *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;  // seconds east of UTC
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second (":60") counts as the second after ":59".
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  // Local time minus the offset gives UTC: 1970-01-01T01:00:00+01:00 is 3600 - 3600 = 0.
  return Instant{days * 86400 + h * 3600 + mi * 60 + sec - offset, frac};
}

std::optional<std::int64_t> unix_nanos(Instant t) {
  // Needs 128 bits: year 9999 lies near 2.5e20 ns, past the 64-bit limit of about 9.2e18.
  const __int128 nanos = static_cast<__int128>(t.seconds) * 1'000'000'000 + t.nanos;
  if (nanos < std::numeric_limits<std::int64_t>::min() || nanos > std::numeric_limits<std::int64_t>::max())
    return std::nullopt;
  return static_cast<std::int64_t>(nanos);
}

}  // namespace corvane::platform::time_format
