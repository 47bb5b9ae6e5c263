#pragma once
// Times as text: the log line's stamp, the request signature's date, and RFC 3339 written
// in UTC and read with any offset.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::time_format {

// The date and time of a Unix second in UTC: "YYYY-MM-DDTHH:MM:SS", or with `compact`
// "YYYYMMDDTHHMMSS" (ISO 8601 basic form).
std::string utc_date_time(std::time_t when, bool compact = false);

// RFC 3339 in UTC with +00:00, fractional seconds only as far as they are not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// A point in time, UTC: whole seconds since the Unix epoch (floored) and the
// nanoseconds past them. Wide enough for every RFC 3339 year.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0 to 999,999,999
  auto operator<=>(const Instant&) const = default;
};

// An RFC 3339 time with any offset ("T" or "t" or a blank between date and time,
// "Z" or "z" or ±HH:MM, any number of fraction digits, nanoseconds kept).
std::optional<Instant> parse_rfc3339(std::string_view text);

// Unix nanoseconds, or nullopt when they do not fit in a signed 64-bit integer.
std::optional<std::int64_t> unix_nanos(Instant t);

}  // namespace corvane::platform::time_format
