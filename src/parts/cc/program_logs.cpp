#include "parts/cc/program_logs.hpp"

#include "platform/fs.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"
#include "settings.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane::parts::cc::program_logs {

namespace bj = boost::json;
namespace log = platform::log;

namespace {

constexpr std::string_view target = "corvane::parts::cc::program_logs";

std::expected<void, std::string> refuse_unsafe(std::string_view id) {
  if (is_safe_program_id(id)) return {};
  return std::unexpected(fmt::format("Unsafe program id for a log position file: {}", bj::serialize(bj::string(id))));
}

std::filesystem::path file_of(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".json");
}

// Reads `n` decimal digits at `pos` into `out`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

bool is_safe_program_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::filesystem::path log_positions_dir() { return std::filesystem::path(settings::programs_dir) / "log_positions"; }

std::optional<SysNanos> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 9;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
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
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second (":60") counts as the second after ":59".
  return SysNanos{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac} - offset;
}

std::string microseconds_text(SysNanos t) {
  using namespace std::chrono;
  // Whole seconds (floored) times a million plus the sub-second microseconds, as the
  // stored unit is defined; for times before 1970 this matches a floored second count.
  const auto secs = floor<seconds>(t);
  const auto sub = duration_cast<microseconds>(t - secs);
  return std::to_string(secs.time_since_epoch().count() * 1'000'000 + sub.count());
}

std::optional<std::string> position_for_line_time(std::string_view line_time) {
  auto t = parse_rfc3339(line_time);
  if (!t) return std::nullopt;
  return microseconds_text(*t - std::chrono::seconds(60));
}

std::string LogPositions::to_json() const {
  bj::object positions;
  for (const auto& [id, data] : last_position) positions[id] = bj::object{{"timestamp", data.timestamp}};
  bj::object root;
  root["last_position"] = std::move(positions);
  root["refresh_tailing"] = refresh_tailing;
  return bj::serialize(root);
}

std::expected<LogPositions, std::string> LogPositions::from_json(std::string_view text) {
  auto v = platform::json::parse_strict(text, {"last_position", "refresh_tailing", "timestamp"});
  if (!v) return std::unexpected(v.error());
  auto root = platform::json::as_object(*v);
  if (!root) return std::unexpected(root.error());
  auto lp = platform::json::get_member(**root, "last_position");
  if (!lp) return std::unexpected(lp.error());
  if (!(*lp)->is_object()) return std::unexpected(std::string("last_position: expected an object"));
  auto refresh = platform::json::get_member(**root, "refresh_tailing");
  if (!refresh) return std::unexpected(refresh.error());
  if (!(*refresh)->is_bool()) return std::unexpected(std::string("refresh_tailing: expected a boolean"));
  LogPositions out;
  out.refresh_tailing = (*refresh)->get_bool();
  for (const auto& [id, entry] : (*lp)->get_object()) {
    if (!entry.is_object()) return std::unexpected(fmt::format("last_position.{}: expected an object", id));
    auto ts = platform::json::get_string(entry.get_object(), "timestamp");
    if (!ts) return std::unexpected(fmt::format("last_position.{}: {}", id, ts.error()));
    out.last_position[std::string(id)] = LogPositionData{std::move(*ts)};
  }
  return out;
}

std::expected<LogPositions, std::string> LogPositions::load(std::string_view program_id) {
  return load_in(log_positions_dir(), program_id);
}

std::expected<void, std::string> LogPositions::save(std::string_view program_id) const {
  return save_in(log_positions_dir(), program_id);
}

std::expected<LogPositions, std::string> LogPositions::load_in(const std::filesystem::path& dir,
                                                               std::string_view program_id) {
  if (auto ok = refuse_unsafe(program_id); !ok) return std::unexpected(ok.error());
  const auto path = file_of(dir, program_id);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    LogPositions empty;
    if (auto saved = empty.save_in(dir, program_id); !saved) return std::unexpected(saved.error());
    return empty;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("Cannot read {}", path.string()));
  auto record = from_json(text.str());
  if (!record) return std::unexpected(fmt::format("Invalid log positions in {}: {}", path.string(), record.error()));
  return record;
}

std::expected<void, std::string> LogPositions::save_in(const std::filesystem::path& dir,
                                                       std::string_view program_id) const {
  if (auto ok = refuse_unsafe(program_id); !ok) return std::unexpected(ok.error());
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("Cannot create {}: {}", dir.string(), ec.message()));
    if (::chmod(dir.c_str(), 0750) != 0)
      return std::unexpected(fmt::format("Cannot set the mode of {}: {}", dir.string(), std::strerror(errno)));
  }
  // Written beside the file and renamed over it, so a concurrent load sees the old or the new record.
  auto written = platform::fs::replace_file(file_of(dir, program_id), to_json(), {.mode = 0640, .keep_mode = false});
  if (!written) return std::unexpected(written.error().display());
  return {};
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
  auto it = last_position.find(std::string(program_id));
  if (it == last_position.end()) return std::nullopt;
  return it->second.timestamp;
}

void LogPositions::set_position(std::string_view program_id, LogPositionData data) {
  last_position[std::string(program_id)] = std::move(data);
}

void update_log_position_in(const std::filesystem::path& dir, std::string_view program_id,
                            std::string_view line_time) {
  auto record = LogPositions::load_in(dir, program_id).value_or(LogPositions{});
  auto position = position_for_line_time(line_time);
  if (!position) {
    log::debug(target, "Failed to parse log timestamp: {}", line_time);
    return;
  }
  record.set_position(program_id, LogPositionData{std::move(*position)});
  record.refresh_tailing = false;
  if (auto saved = record.save_in(dir, program_id); !saved)
    log::debug(target, "Error saving log positions for program {}: {}", program_id, saved.error());
}

boost::asio::awaitable<void> update_log_position(std::string program_id, std::string line_time) {
  update_log_position_in(log_positions_dir(), program_id, line_time);
  co_return;
}

}  // namespace corvane::parts::cc::program_logs
