#pragma once
// Program log positions: one small JSON file per program with the time of its last
// forwarded log line (stepped back a minute) and a flag that asks its log tail to
// re-position itself.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::parts::cc::program_logs {

struct LogPositionData {
  std::string timestamp;  // decimal Unix microseconds
};

struct LogPositions {
  std::unordered_map<std::string, LogPositionData> last_position;
  bool refresh_tailing = false;

  // The record of a program's file; a missing file is created empty first.
  static std::expected<LogPositions, std::string> load(std::string_view program_id);
  // Replaces the program's file with this record (mode 0640, directory 0750).
  std::expected<void, std::string> save(std::string_view program_id) const;

  // As load and save, in another directory.
  static std::expected<LogPositions, std::string> load_in(const std::filesystem::path& dir,
                                                          std::string_view program_id);
  std::expected<void, std::string> save_in(const std::filesystem::path& dir, std::string_view program_id) const;

  std::optional<std::string> get_timestamp(std::string_view program_id) const;
  void set_position(std::string_view program_id, LogPositionData data);

  // Compact JSON: last_position first, then refresh_tailing.
  std::string to_json() const;
  // Repeated known keys are refused, unknown keys ignored.
  static std::expected<LogPositions, std::string> from_json(std::string_view text);
};

// The directory of the position files: "log_positions" in the programs directory.
std::filesystem::path log_positions_dir();

// One path component: not empty, not "." or "..", without "/", "\" or NUL.
bool is_safe_program_id(std::string_view id);

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// An RFC 3339 time with any offset ("T" or "t" or a blank between date and time,
// "Z" or "z" or ±HH:MM, any number of fraction digits, nanoseconds kept).
std::optional<SysNanos> parse_rfc3339(std::string_view text);

// Unix microseconds of a time as decimal text (sub-microseconds dropped toward zero).
std::string microseconds_text(SysNanos t);

// The position stored for a forwarded line: its time minus 60 seconds, as text.
std::optional<std::string> position_for_line_time(std::string_view line_time);

// Records the time of a forwarded line as the program's position; failures are logged at debug level.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string line_time);
// As update_log_position, in another directory.
void update_log_position_in(const std::filesystem::path& dir, std::string_view program_id,
                            std::string_view line_time);

}  // namespace corvane::parts::cc::program_logs
