#pragma once
// Times as text in UTC: the log line's stamp, the request signature's date and RFC 3339.
#include <chrono>
#include <ctime>
#include <string>

namespace corvane::platform::time_format {

// The date and time of a Unix second in UTC: "YYYY-MM-DDTHH:MM:SS", or with `compact`
// "YYYYMMDDTHHMMSS" (ISO 8601 basic form).
std::string utc_date_time(std::time_t when, bool compact = false);

// RFC 3339 in UTC with +00:00, fractional seconds only as far as they are not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace corvane::platform::time_format
