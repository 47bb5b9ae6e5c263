#include "parts/cc/program_logs.hpp"

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/config.hpp"
#include "parts/deploy/docker.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/time.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <fstream>
#include <sstream>

namespace corvane::parts::cc::program_logs {

namespace bj = boost::json;
namespace log = platform::log;

namespace {

// The id goes into the error as a serialized JSON string, so a NUL or another control character in
// it shows up escaped.
std::expected<void, std::string> refuse_unsafe(std::string_view id) {
  if (is_safe_program_id(id)) return {};
  return std::unexpected(fmt::format("Unsafe program id for a log position file: {}", bj::serialize(bj::string(id))));
}

// Call this only after refuse_unsafe has accepted the id: it becomes part of a file name, and a
// slash in it would point outside `dir`.
std::filesystem::path file_of(const std::filesystem::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".json");
}

}  // namespace

std::filesystem::path log_positions_dir() { return std::filesystem::path(settings::programs_dir) / log_positions_folder; }

std::string microseconds_text(Instant t) {
  // Whole seconds (floored) times a million plus the sub-second microseconds, as the
  // stored unit is defined; for times before 1970 this matches a floored second count.
  return std::to_string(t.seconds * 1'000'000 + t.nanos / 1000);
}

std::string microseconds_text(SysNanos t) {
  using namespace std::chrono;
  // floor and not a cast, so that the rest is never negative. Half a second before 1970 becomes
  // second -1 plus 500000000 nanoseconds, which gives the text "-500000".
  const auto secs = floor<seconds>(t);
  const auto sub = duration_cast<nanoseconds>(t - secs);
  return microseconds_text(Instant{secs.time_since_epoch().count(), static_cast<std::int32_t>(sub.count())});
}

std::optional<std::string> position_for_line_time(std::string_view line_time) {
  auto t = parse_rfc3339(line_time);
  if (!t) return std::nullopt;
  // The stored position lies one minute before the line it is made from: a line at second 100 is
  // stored as "40000000". The lines of that last minute are read again after a restart.
  t->seconds -= 60;
  return microseconds_text(*t);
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
  // Entries are kept whatever their id, so a save after a load writes back those of other programs
  // too. A single bad entry refuses the whole record. The timestamp only has to be a string here;
  // whether it is a number is settled by parse_decimal when it is used.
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
  // Loading has a side effect: when stat finds no file, as on the first load for a program, an
  // empty record is written and returned. That also creates the directory if needed.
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
  // A file with invalid content is reported and left as it is. The callers in this namespace that
  // get the error go on with an empty record, and their next save replaces the file.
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
    // The mode of a new directory is subject to the process umask, so it is set explicitly. This
    // happens only when stat did not find the directory; the mode of an existing one is left
    // alone.
    if (::chmod(dir.c_str(), 0750) != 0)
      return std::unexpected(fmt::format("Cannot set the mode of {}: {}", dir.string(), std::strerror(errno)));
  }
  // Written beside the file and renamed over it, so a concurrent load sees the old or the
  // new record. Not synced: it is rewritten for every forwarded line, and a record lost
  // in a crash only makes the next tail start earlier (lines sent twice, none lost).
  auto written = platform::fs::replace_file(file_of(dir, program_id), to_json(),
                                            {.mode = 0640, .keep_mode = false, .durable = false});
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
  // A line whose time cannot be parsed leaves the stored position as it was.
  auto position = position_for_line_time(line_time);
  if (!position) {
    log::debug(target, "Failed to parse log timestamp: {}", line_time);
    return;
  }
  record.set_position(program_id, LogPositionData{std::move(*position)});
  // Saving a position here also clears the flag. Tail::accept does not call this function while
  // the flag is set, so tailing by itself never clears it.
  record.refresh_tailing = false;
  if (auto saved = record.save_in(dir, program_id); !saved)
    log::debug(target, "Error saving log positions for program {}: {}", program_id, saved.error());
}

boost::asio::awaitable<void> update_log_position(std::string program_id, std::string line_time) {
  update_log_position_in(log_positions_dir(), program_id, line_time);
  co_return;
}

namespace {

class StoredLogPositions final : public channel_manager::manager::LogPositionHooks {
 public:
  std::expected<void, std::string> set_refresh_tailing(const std::string& program_id, bool value) override {
    auto record = LogPositions::load(program_id).value_or(LogPositions{});
    record.refresh_tailing = value;
    return record.save(program_id);
  }
  boost::asio::awaitable<void> update_log_position(const std::string& program_id,
                                                   const std::string& line_time) override {
    co_await program_logs::update_log_position(program_id, line_time);
  }
};

}  // namespace

std::shared_ptr<channel_manager::manager::LogPositionHooks> stored_log_positions() {
  static const auto store = std::make_shared<StoredLogPositions>();
  return store;
}

// ---- forwarding ----

namespace {

using platform::async::Clock;
using platform::docker_client::DockerClient;
using platform::docker_client::LogKind;
using platform::docker_client::LogRecord;
using platform::docker_client::LogsOptions;
using platform::docker_client::LogStream;

// A signed decimal integer, as the stored position is written; nullopt for anything else.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus, so one leading plus is taken off by hand. A
  // second plus is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, which refuses "12x". A number too large for 64
  // bits is reported through `ec`.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The instant of a stored position, when it lies within the years that RFC 3339 can write.
std::optional<Instant> stored_instant(std::string_view position) {
  using namespace std::chrono;
  static const std::int64_t first = sys_days{year{0} / January / 1}.time_since_epoch().count() * 86400;
  static const std::int64_t last = sys_days{year{10000} / January / 1}.time_since_epoch().count() * 86400 - 1;
  const auto us = parse_decimal(position);
  if (!us) return std::nullopt;
  // Integer division cuts toward zero, so a negative rest is moved up by a whole second. -1500000
  // first gives -1 and -500000, then second -2 with 500000 microseconds, which keeps `nanos` at
  // zero or above.
  std::int64_t secs = *us / 1'000'000, rest = *us % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --secs;
  }
  if (secs < first || secs > last) return std::nullopt;
  return Instant{secs, static_cast<std::int32_t>(rest * 1000)};
}

// A missing member or one of another type counts as not running, and follow_container_log then
// starts no tail.
bool running(const boost::json::object& info) {
  const auto* state = info.if_contains("State");
  if (!state || !state->is_object()) return false;
  const auto* flag = state->get_object().if_contains("Running");
  return flag && flag->is_bool() && flag->get_bool();
}

// Docker puts frame headers before log data only when the container has no TTY, so the reader of
// the stream needs to know which case it has. nullopt hands on that the inspect answer did not
// say.
std::optional<bool> tty_of(const boost::json::object& info) {
  const auto* cfg = info.if_contains("Config");
  if (!cfg || !cfg->is_object()) return std::nullopt;
  const auto* tty = cfg->get_object().if_contains("Tty");
  if (!tty || !tty->is_bool()) return std::nullopt;
  return tty->get_bool();
}

// One program's log tail: opens the stream from the stored position, batches the
// records it accepts and records their positions. A batch that does not reach the
// cloud holds the position back at or before its first record, and the position then
// stays there for the rest of this stream, so the next tail sends those records again.
class Tail {
 public:
  Tail(DockerClient client, std::string program_id, SendBatch send, std::filesystem::path dir, TailTiming timing,
       std::optional<bool> tty)
      : client_(std::move(client)),
        id_(std::move(program_id)),
        send_(std::move(send)),
        dir_(std::move(dir)),
        timing_(timing),
        tty_(tty) {}
  // Not copyable, because the destructor writes the position file on behalf of the records still
  // in the batch, and a copy would do so a second time.
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;
  // A tail abandoned with records not yet sent keeps them for the next one.
  ~Tail() {
    // No exception may leave a destructor, or the process ends. This path is also taken when the
    // stop signal wins in start_program_logs: the cancelled coroutine is torn down and its Tail
    // with it.
    try {
      hold_back();
    } catch (...) {
    }
  }

  // Follows the log for ever, opening the stream again after each error.
  boost::asio::awaitable<void> run() {
    // `again` is false for the first open only, so the pause for a refusing daemon applies from
    // the second open on.
    for (bool again = false;; again = true) {
      auto stream = co_await open(again);
      if (stream) co_await follow(*stream);
    }
  }

 private:
  boost::asio::awaitable<std::optional<LogStream>> open(bool again) {
    const auto positions = LogPositions::load_in(dir_, id_).value_or(LogPositions{});
    // Fixed for as long as this stream lasts: accept compares lines with the position the stream
    // started from, not with the one it keeps writing to the file.
    stored_ = positions.get_timestamp(id_);
    // The new stream starts from the position that was held back, so its lines may move the
    // position forward again.
    frozen_ = false;
    std::int64_t since = 0;
    if (stored_) {
      // Positions are in microseconds and `since` is in seconds. The stored position is already 60
      // seconds behind its line and another 60 come off below: a line at second 1000 is stored as
      // 940000000 and gives a `since` of 880. Lines that this brings in too early are dropped in
      // accept. The clamp keeps `since` within 32 bits whatever number the file holds.
      const std::int64_t secs = parse_decimal(*stored_).value_or(0) / 1'000'000;
      log::debug(target, "Backtracking logs for program_id: {} with the position timestamp: {}", id_, secs);
      co_await platform::async::sleep_for(timing_.backtrack_wait);
      since = std::clamp<std::int64_t>(secs - 60, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
    } else if (again) {
      // A daemon that keeps refusing is not asked again at once.
      co_await platform::async::sleep_for(timing_.reopen_pause);
    }
    LogsOptions options;
    options.follow = true;
    options.std_out = true;
    options.std_err = true;
    options.timestamps = true;
    options.since = since;
    options.until = 0;
    options.tty = tty_;
    auto stream = co_await client_.logs(id_, options);
    if (!stream) {
      log::debug(target, "Error fetching logs: {}", stream.error().display());
      co_return std::nullopt;
    }
    // The flush period starts now, so the waits above do not count toward it.
    flushed_at_ = Clock::now();
    co_return std::optional<LogStream>(std::move(*stream));
  }

  // Reads the stream until it yields an error; after its end, only the flush timer runs.
  boost::asio::awaitable<void> follow(LogStream& stream) {
    bool ended = false;
    for (;;) {
      // After a normal end this loop does not return, so run does not open the log again. The tail
      // sends what is left in the batch and then idles until it is cancelled from outside.
      if (ended) {
        co_await platform::async::sleep_for(timing_.flush_period);
        if (!batch_.empty()) co_await flush();
        continue;
      }
      // The time limit lets a quiet log still have its batch sent. The answer has three layers: no
      // outer value means the time ran out, an empty inner optional means the stream ended, and
      // otherwise there is a record or an error.
      auto next = co_await platform::async::with_timeout(stream.next(), timing_.flush_period);
      if (!next) {
        if (!batch_.empty()) co_await flush();
        continue;
      }
      if (!*next) {
        ended = true;
        continue;
      }
      auto& item = **next;
      if (!item) {
        log::debug(target, "Error fetching logs: {}", item.error().display());
        // The unsent records go back to the position file and the batch is emptied, so the stream
        // that run opens next reads them again without sending them twice from memory.
        hold_back();
        co_return;
      }
      co_await accept(*item);
    }
  }

  boost::asio::awaitable<void> accept(const LogRecord& record) {
    if (record.kind != LogKind::StdOut && record.kind != LogKind::StdErr) co_return;
    const std::string text = platform::text::lossy_utf8(record.bytes);
    // With timestamps on, Docker writes the time and a blank before each line. `time` and `body`
    // are views into `text`, which therefore has to stay in the frame for the whole call.
    const auto blank = text.find(' ');
    if (blank == std::string::npos) co_return;
    const std::string_view time(text.data(), blank);
    const std::string_view body = std::string_view(text).substr(blank + 1);
    if (stored_ && !is_log_after_last_timestamp(time, *stored_)) co_return;
    auto payload = create_payload(body, time);
    if (!payload) co_return;
    BatchEntry entry;
    entry.frame = boost::json::serialize(*payload);
    entry.text = std::string(body);
    entry.time = std::string(time);
    // Both the frame and the plain text are counted, so batch_bytes limits what the batch holds in
    // memory and not just what is sent.
    pending_bytes_ += entry.frame.size() + entry.text.size();
    batch_.push_back(std::move(entry));

    // The position moves on before the line has been sent; if its batch then fails or the tail is
    // abandoned, hold_back moves it back. The record is loaded again for each accepted line, so a
    // refresh_tailing flag set in the file meanwhile stops the updates at once.
    const auto positions = LogPositions::load_in(dir_, id_).value_or(LogPositions{});
    if (!positions.refresh_tailing && !frozen_) update_log_position_in(dir_, id_, time);
    // Whichever limit is reached first sends the batch. The check on time is needed for a busy
    // log, where the wait in follow seldom or never runs out.
    if (batch_.size() >= batch_size || pending_bytes_ >= batch_bytes ||
        Clock::now() - flushed_at_ >= timing_.flush_period)
      co_await flush();
  }

  boost::asio::awaitable<void> flush() {
    // The batch is lent to the sender and must not change until the await is over. Nothing else
    // touches it, because this same coroutine also fills it.
    const auto outcome = co_await send_(batch_);
    // A missing channel counts the same as a failed send. The records are not tried again on this
    // stream; freezing the position keeps later batches that do get through from moving it past
    // them.
    if (outcome != BatchOutcome::Sent) {
      hold_back();
      frozen_ = true;
    }
    batch_.clear();
    pending_bytes_ = 0;
    flushed_at_ = Clock::now();
  }

  // Moves the stored position back to the earliest record of the batch, which did not
  // (or may not) reach the cloud, and empties the batch.
  void hold_back() {
    if (batch_.empty()) return;
    // The earliest time is searched for because records need not arrive in order of time, with
    // stdout and stderr sharing one stream. Entries got into the batch only after create_payload
    // had parsed their time, so it parses here as well.
    const BatchEntry* earliest = &batch_.front();
    auto earliest_at = parse_rfc3339(earliest->time);
    for (const auto& e : batch_)
      if (auto at = parse_rfc3339(e.time); at && earliest_at && *at < *earliest_at) {
        earliest = &e;
        earliest_at = at;
      }
    hold_back_log_position_in(dir_, id_, earliest->time);
    batch_.clear();
    pending_bytes_ = 0;
  }

  DockerClient client_;
  std::string id_;
  SendBatch send_;
  std::filesystem::path dir_;
  TailTiming timing_;
  std::optional<bool> tty_;

  std::optional<std::string> stored_;  // the position this stream started from
  bool frozen_ = false;                // a batch of this stream did not reach the cloud
  LogBatch batch_;
  std::size_t pending_bytes_ = 0;
  Clock::time_point flushed_at_ = Clock::now();
};

// Sends batches of one program on the shared channel manager. Not a coroutine, so that
// the captures are made outside any coroutine frame.
SendBatch channel_sender(std::string program_id, cc_global::SharedChannelManager channels) {
  return [program_id = std::move(program_id), channels = std::move(channels)](const LogBatch& batch) {
    // The batch goes on by reference, so the caller has to keep it until the returned awaitable is
    // done. Tail::flush awaits it at once.
    return send_batch_logs(program_id, batch, channels);
  };
}

}  // namespace

void hold_back_log_position_in(const std::filesystem::path& dir, std::string_view program_id,
                               std::string_view line_time) {
  auto record = LogPositions::load_in(dir, program_id).value_or(LogPositions{});
  auto position = position_for_line_time(line_time);
  if (!position) return;
  if (auto stored = record.get_timestamp(program_id)) {
    const auto at = parse_decimal(*stored);
    // A readable position at or before the new one stays, so this function never moves it forward:
    // with 40000000 stored, a request for 50000000 changes nothing. The second dereference cannot
    // fail, since microseconds_text has just written that number. refresh_tailing is left as it
    // is, unlike in update_log_position_in.
    if (at && *at <= *parse_decimal(*position)) return;
  }
  record.set_position(program_id, LogPositionData{std::move(*position)});
  if (auto saved = record.save_in(dir, program_id); !saved)
    log::debug(target, "Error saving log positions for program {}: {}", program_id, saved.error());
}

// Compares instants and not texts, since the line has an RFC 3339 time and the position a count of
// microseconds. A line exactly at the stored instant is not after it. If either side cannot be
// read, the answer is false.
bool is_log_after_last_timestamp(std::string_view line_time, std::string_view stored_position) {
  const auto stored = stored_instant(stored_position);
  if (!stored) return false;
  const auto line = parse_rfc3339(line_time);
  return line && *line > *stored;
}

// ---- tasks ----

boost::asio::awaitable<BatchOutcome> send_batch_logs(std::string program_id, const LogBatch& batch,
                                                     cc_global::SharedChannelManager channels) {
  const std::string channel = fmt::format("program-log-channel-{}", program_id);
  std::expected<void, channel_manager::manager::ChannelProviderErr> sent;
  {
    auto manager = co_await channels->lock();
    bool known = false;
    {
      auto map = co_await manager->socket_map()->lock();
      known = map->contains(channel);
    }
    if (!known) co_return BatchOutcome::NoChannel;
    std::vector<std::string> messages;
    messages.reserve(batch.size());
    for (const auto& entry : batch) messages.push_back(entry.frame);
    std::string no_timestamp;
    sent = co_await manager->send_program_batch_logs(program_id, std::move(messages), std::move(no_timestamp));
  }
  if (sent) {
    for (const auto& entry : batch)
      log::debug(target, "Sent Docker log to cloud for program_id {}: {}", program_id, entry.text);
  } else {
    log::debug(target, "Failed to send batch logs for program_id: {}, Error: {}", program_id, sent.error().debug());
  }
  co_await platform::async::sleep_for(channel_manager::manager::send_pause);
  co_return sent ? BatchOutcome::Sent : BatchOutcome::Failed;
}

boost::asio::awaitable<void> follow_container_log(DockerClient client, std::string program_id, SendBatch send,
                                                  std::filesystem::path positions_dir, TailTiming timing) {
  const auto info = co_await client.inspect_container(program_id);
  // When the container cannot be inspected or is not running, the coroutine simply ends, and
  // start_program_logs ends with it.
  if (!info || !running(*info)) co_return;
  Tail tail(std::move(client), std::move(program_id), std::move(send), std::move(positions_dir), timing,
            tty_of(*info));
  co_await tail.run();
}

boost::asio::awaitable<void> tail_logs(std::string program_id, cc_global::SharedChannelManager channels) {
  // Always the built-in socket, whatever DOCKER_HOST says.
  auto client = DockerClient::connect_with_socket(std::string(settings::docker_socket), docker_timeout);
  // The sender gets its own copy of the id, because the original is moved into
  // follow_container_log below.
  auto send = channel_sender(program_id, std::move(channels));
  const TailTiming timing;
  co_await follow_container_log(std::move(client), std::move(program_id), std::move(send), log_positions_dir(),
                                timing);
}

boost::asio::awaitable<void> start_program_logs(std::string program_id, StopReceiver stop,
                                                cc_global::SharedChannelManager channels) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Asio coroutines start only when awaited, so neither of these two runs before the || below. It
  // runs both and cancels the other as soon as one completes.
  auto stopped = stop.changed();
  auto tail = tail_logs(std::move(program_id), std::move(channels));
  const auto first = co_await (std::move(stopped) || std::move(tail));
  // Index 0 means that the stop side finished first. Any change ends the tail, even a false value
  // or a sender that is gone; the value only decides whether the line is logged.
  if (first.index() == 0 && stop.value()) log::debug(target, "Cancellation signal received for program logs.");
}

boost::asio::awaitable<void> program_logs_task(StopReceiver stop, cc_global::SharedChannelManager channels) {
  using platform::docker_client::DockerClient;
  log::info(target, "Starting fetching and sending program logs for any active program channels.");
  // Declared outside the block so that the list outlives the Docker client, which is closed before
  // the cloud is asked.
  deploy::docker::ProgramStatusMap containers;
  {
    auto client = DockerClient::connect_with_local_defaults();
    if (!client) {
      log::error(target, "Could not create a Docker client, so didn't start program logging: {}",
                 client.error().display());
      co_return;
    }
    auto listed = co_await deploy::docker::DockerManager::list_containers(*client);
    if (!listed) {
      log::error(target, "Could not list the containers, so didn't start program logging: {}",
                 listed.error().display());
      co_return;
    }
    containers = std::move(*listed);
  }
  const api::AgentApi api(config::AgentConfig::read());
  const auto programs = co_await api.get_device_programs();
  if (!programs) {
    log::error(target, "Could not get remote state, so didn't start program logging.");
    co_return;
  }
  // A program needs both a place in the cloud's list and a container on this device to get a tail.
  // Each tail holds its own copy of `stop`, so has_receivers stays true until the last of them has
  // ended, not just this task.
  for (const auto& program : *programs)
    if (containers.contains(program.id))
      platform::spawn("program log tail", start_program_logs(program.id, stop, channels));
  // Waits for true or for the sender to go away; a false value is ignored. The tails watch the
  // signal through their own receivers, and their end is not awaited here.
  for (;;) {
    const auto value = co_await stop.changed();
    if (!value) break;
    if (!*value) continue;
    log::debug(target, "Shutdown signal received for program logs, exiting.");
    break;
  }
  log::info(target, "Stopped fetching and sending program logs.");
}

}  // namespace corvane::parts::cc::program_logs
