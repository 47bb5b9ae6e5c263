#pragma once
// Program log forwarding: every deployed, running program's container log is tailed
// and sent in batches on the program's broker channel; and the log positions, one
// small JSON file per program with the time of its last forwarded log line (stepped
// back a minute) and a flag that asks its log tail to re-position itself.
#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/manifest.hpp"
#include "platform/async/stop.hpp"
#include "platform/docker_client.hpp"
#include "platform/time_format.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The directory of the position files: manifest::log_positions_folder in the programs
// directory; the program ids that may name a position file (manifest.hpp).
std::filesystem::path log_positions_dir();
using manifest::is_safe_program_id;
using manifest::log_positions_folder;

inline constexpr std::string_view target = "corvane::parts::cc::program_logs";

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// Times of log lines (platform/time_format.hpp).
using platform::time_format::Instant;
using platform::time_format::parse_rfc3339;
using platform::time_format::unix_nanos;

// Unix microseconds of a time as decimal text (sub-microseconds dropped toward zero).
std::string microseconds_text(Instant t);
std::string microseconds_text(SysNanos t);

// The position stored for a forwarded line: its time minus 60 seconds, as text.
std::optional<std::string> position_for_line_time(std::string_view line_time);

// The channel manager's hooks onto the stored log positions (the files above).
std::shared_ptr<channel_manager::manager::LogPositionHooks> stored_log_positions();

// Records the time of a forwarded line as the program's position; failures are logged at debug level.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string line_time);
// As update_log_position, in another directory.
void update_log_position_in(const std::filesystem::path& dir, std::string_view program_id,
                            std::string_view line_time);

// Puts the program's position at or before a line that has not reached the cloud, so
// that the next tail of the program sends it again: the line's position (its time
// minus 60 seconds) unless the stored one is earlier already. `refresh_tailing` is
// left as it is; failures are logged at debug level.
void hold_back_log_position_in(const std::filesystem::path& dir, std::string_view program_id,
                               std::string_view line_time);

// ---- program-log messages ----

// The program-log message, which the channel manager writes (channel_manager/manager.hpp).
using channel_manager::manager::create_payload;

// Whether a line's RFC 3339 time is strictly later than a stored position (decimal
// Unix microseconds); false when either does not parse.
bool is_log_after_last_timestamp(std::string_view line_time, std::string_view stored_position);

// ---- the stop signal of one set of log tails ----

// The supervisor keeps the sending side, each task of the set a receiver.
using platform::async::StopReceiver;
using platform::async::StopSender;

// ---- log tails ----

// One record of a batch: the text frame of its program-log message, its log text and its time.
struct BatchEntry {
  std::string frame;
  std::string text;
  std::string time;
};
using LogBatch = std::vector<BatchEntry>;

// What became of a batch.
enum class BatchOutcome : std::uint8_t { Sent, Failed, NoChannel };

inline constexpr std::size_t batch_size = 100;
// A batch is also sent once its frames hold this many bytes, so that huge records
// cannot make one batch hold much memory.
inline constexpr std::size_t batch_bytes = std::size_t{4} << 20;
inline constexpr std::chrono::seconds docker_timeout{120};

// Waits of a tail; the defaults are the agent's.
struct TailTiming {
  std::chrono::milliseconds backtrack_wait{6000};
  // Before re-opening a failed stream of a program without a stored position.
  std::chrono::milliseconds reopen_pause{6000};
  std::chrono::milliseconds flush_period{1000};
};

using SendBatch = std::function<boost::asio::awaitable<BatchOutcome>(const LogBatch&)>;

// Sends a program's batch on its channel "program-log-channel-{id}"; pauses 500 ms
// after a send, whether it succeeded or not, but not when the channel is missing.
boost::asio::awaitable<BatchOutcome> send_batch_logs(std::string program_id, const LogBatch& batch,
                                                     cc_global::SharedChannelManager channels);

// One log line sent on the program's channel (channel_manager/manager.hpp).
using channel_manager::manager::send_log;

// Follows a running container's log from its stored position (in `positions_dir`) and
// hands batches to `send`; returns only when the container is not running or cannot
// be inspected.
boost::asio::awaitable<void> follow_container_log(platform::docker_client::DockerClient client,
                                                  std::string program_id, SendBatch send,
                                                  std::filesystem::path positions_dir, TailTiming timing);

// The tail of one program's log on the built-in Docker socket, sent on its channel.
boost::asio::awaitable<void> tail_logs(std::string program_id, cc_global::SharedChannelManager channels);

// Runs tail_logs until the stop signal changes (or loses its sending side).
boost::asio::awaitable<void> start_program_logs(std::string program_id, StopReceiver stop,
                                                cc_global::SharedChannelManager channels);

// The program-logs task: one start_program_logs for every cloud program with a
// container on the device; ends on the stop signal or when the list cannot be had.
boost::asio::awaitable<void> program_logs_task(StopReceiver stop, cc_global::SharedChannelManager channels);

}  // namespace corvane::parts::cc::program_logs
