#include "platform/time_format.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace corvane::platform::time_format {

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
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::string out = utc_date_time(static_cast<std::time_t>(secs));
  if (frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

}  // namespace corvane::platform::time_format
