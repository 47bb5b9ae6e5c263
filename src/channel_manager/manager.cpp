#include "channel_manager/manager.hpp"

#include "platform/async/time.hpp"
#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/time_format.hpp"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace corvane::channel_manager::manager {
namespace {

constexpr std::string_view target = "corvane::channel_manager::manager";
constexpr std::string_view program_log_channel = "program-log-channel";
// The broker only answers the agent's sends here: its messages are small.
constexpr std::size_t max_message_size = 1024 * 1024;

using platform::async::sleep_for;
using Result = std::expected<void, ChannelProviderErr>;

ChannelProviderErr err(ChannelProviderErr::Kind kind, std::string text) { return {kind, std::move(text)}; }

// The bare name of the kind, for the debug form. Leaving out a default label lets the compiler
// point out a kind that has no case.
std::string_view kind_name(ChannelProviderErr::Kind kind) {
  using K = ChannelProviderErr::Kind;
  switch (kind) {
    case K::WebSocketConnErr: return "WebSocketConnErr";
    case K::UnknownWebSocketTypeReturned: return "UnknownWebSocketTypeReturned";
    case K::CannotSendMsgErr: return "CannotSendMsgErr";
    case K::NoChannelFound: return "NoChannelFound";
    case K::NoGrants: return "NoGrants";
    case K::TimeoutErr: return "TimeoutErr";
    case K::NoAcknowledgmentErr: return "NoAcknowledgmentErr";
    case K::SocketErr: return "SocketErr";
  }
  return "Unknown";
}

// Each prefix ends in a colon and a space because display appends the text directly: a SocketErr
// with the text "reset" reads "Socket error: reset".
std::string_view kind_text(ChannelProviderErr::Kind kind) {
  using K = ChannelProviderErr::Kind;
  switch (kind) {
    case K::WebSocketConnErr: return "WebSocket connection failed: ";
    case K::UnknownWebSocketTypeReturned: return "Unknown type of web socket returned: ";
    case K::CannotSendMsgErr: return "Cannot send message: ";
    case K::NoChannelFound: return "No channel found for the given parameter: ";
    case K::NoGrants: return "No channel grants: ";
    case K::TimeoutErr: return "Timeout error: ";
    case K::NoAcknowledgmentErr: return "No ack received error: ";
    case K::SocketErr: return "Socket error: ";
  }
  return "";
}

// Loads, changes and saves the program's `refresh_tailing`; a failed save is logged.
void set_refresh_tailing(LogPositionHooks* positions, const std::string& program_id, bool value) {
  // Without hooks there is nowhere to record the flag, and the call does nothing.
  if (!positions) return;
  if (auto saved = positions->set_refresh_tailing(program_id, value); !saved)
    platform::log::debug(target, "Error saving log positions for program {}: {}", program_id, saved.error());
}

}  // namespace

std::optional<boost::json::object> create_payload(std::string_view message, std::string_view time) {
  const auto at = platform::time_format::parse_rfc3339(time);
  if (!at) return std::nullopt;
  boost::json::object inner;
  inner["body"] = platform::text::lossy_utf8(message);
  if (const auto nanos = platform::time_format::unix_nanos(*at))
    inner["createdAt"] = *nanos;
  else
    inner["createdAt"] = nullptr;
  boost::json::object out;
  out["payload"] = platform::base64::encode(boost::json::serialize(inner));
  return out;
}

std::string ChannelProviderErr::display() const { return fmt::format("{}{}", kind_text(kind), text); }

std::string ChannelProviderErr::debug() const { return platform::text::debug_form(kind_name(kind), text); }

// Column widths start at the header lengths, 7 and 15, and grow to the longest cell. The rule adds
// 2 to each for the spaces around a cell, so with short names it has 9 and 17 dashes.
std::string pings_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
  const std::string h1 = "Channel", h2 = "Pings in flight";
  std::size_t w1 = h1.size(), w2 = h2.size();
  for (const auto& [name, count] : rows) {
    w1 = std::max(w1, name.size());
    w2 = std::max(w2, std::to_string(count).size());
  }
  auto line = [&](std::string_view a, std::string_view b) { return fmt::format("| {:<{}} | {:<{}} |", a, w1, b, w2); };
  const std::string rule = fmt::format("+{}+{}+", std::string(w1 + 2, '-'), std::string(w2 + 2, '-'));
  std::string out = rule + "\n" + line(h1, h2) + "\n" + rule;
  for (const auto& [name, count] : rows) out += "\n" + line(name, std::to_string(count));
  out += "\n" + rule;
  return out;
}

// The map and the Context sit behind shared pointers, so a copy of the manager, such as the one
// initialize makes, works on the same sockets, hooks and timings.
ChannelManager::ChannelManager(std::shared_ptr<api::ChannelApiProvider> provider,
                               std::shared_ptr<LogPositionHooks> positions, Timing timing)
    : provider_(std::move(provider)),
      socket_map_(std::make_shared<platform::async::Locked<SocketMap>>(platform::io().get_executor(), SocketMap{})),
      context_(std::make_shared<Context>()) {
  context_->positions = std::move(positions);
  context_->timing = timing;
}

SharedChannelManager ChannelManager::create_shared(std::shared_ptr<api::ChannelApiProvider> provider,
                                                   std::shared_ptr<LogPositionHooks> positions) {
  return std::make_shared<platform::async::Locked<ChannelManager>>(
      platform::io().get_executor(), ChannelManager(std::move(provider), std::move(positions)));
}

// The first channel that cannot be added ends the call before any loop is spawned, though channels
// added before it stay in the map. Each successful call spawns another set of loops, so one call
// per manager is enough.
boost::asio::awaitable<Result> ChannelManager::initialize(RefreshProgramLogs refresh) {
  auto grants = co_await provider_->get_channel_grants();
  // Only a missing answer is an error; an empty list goes on and starts the loops with no sockets.
  if (!grants) co_return std::unexpected(err(ChannelProviderErr::Kind::NoGrants, std::string(no_grants_at_start)));
  for (const auto& grant : *grants) {
    auto added = co_await add_managed_channel(grant, refresh);
    if (!added) co_return added;
  }
  // On this worker, beside the channels' connections: a ping, a pong or a message wakes one thread.
  platform::spawn_on(platform::local_strand(), "channel keep-alives", handle_keep_alives(socket_map_, context_));
  // The refresh loop locks this copy rather than the manager the caller uses, because it holds the
  // lock through the HTTP request and the connection attempts. Channels it adds still show up here
  // through the shared map.
  auto own = std::make_shared<platform::async::Locked<ChannelManager>>(platform::io().get_executor(), *this);
  platform::spawn_on(platform::local_strand(), "channel refresh", handle_channels(std::move(own), refresh, context_));
  platform::spawn_on(platform::local_strand(), "channel reader", handle_message_processing(socket_map_, context_));
  co_return Result{};
}

// Only adds. A known name is skipped even if its grant has changed, and a name no longer granted
// stays. A channel that handle_keep_alives dropped is unknown again, so this is where it gets
// reconnected.
boost::asio::awaitable<Result> ChannelManager::update_managed_channels(RefreshProgramLogs refresh) {
  auto grants = co_await provider_->get_channel_grants();
  if (!grants) co_return std::unexpected(err(ChannelProviderErr::Kind::NoGrants, std::string(no_grants_on_update)));
  for (const auto& grant : *grants) {
    bool known = false;
    {
      // The lock is let go before the add, since add_managed_channel takes the same lock itself.
      auto map = co_await socket_map_->lock();
      known = map->contains(grant.channel_name);
    }
    if (known) continue;
    platform::log::info(target, "New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    auto added = co_await add_managed_channel(grant, refresh);
    // Grants after the failed one wait for the next refresh.
    if (!added) co_return added;
  }
  co_return Result{};
}

boost::asio::awaitable<Result> ChannelManager::add_managed_channel(const api::ChannelGrant& grant,
                                                                   RefreshProgramLogs refresh) {
  {
    // Held through the connection attempt, which the connect time-out bounds.
    auto map = co_await socket_map_->lock();
    // Checked before connecting, so a grant of another type costs no connection.
    if (grant.channel_type.type != program_log_channel)
      co_return std::unexpected(err(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, grant.channel_type.type));
    auto stream = co_await get_web_socket(grant.url);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto socket = std::make_shared<LockedSocket>(
        platform::io().get_executor(), sockets::Socket{std::move(*stream), grant.channel_type.program_id, 0});
    // A replaced entry's socket closes once its last user lets go of it.
    (*map)[grant.channel_name] = std::move(socket);
  }
  // Reached only once a channel is connected, and after the map lock is released, so the two locks
  // are not held together.
  co_await refresh->set(false);
  co_return Result{};
}

boost::asio::awaitable<std::expected<platform::ws_client::Connection, ChannelProviderErr>>
ChannelManager::get_web_socket(const std::string& url) {
  auto stream = co_await platform::ws_client::Connection::connect(url, max_message_size,
                                                                  {.timeout = context_->timing.connect_timeout});
  if (!stream) co_return std::unexpected(err(ChannelProviderErr::Kind::WebSocketConnErr, stream.error()));
  co_return std::move(*stream);
}

// Sends the batch in chunks over the first socket that belongs to the program. The last timestamp
// goes to the position hooks only when a chunk fails or no socket matches. An empty batch succeeds
// without sending if there is a matching socket.
boost::asio::awaitable<Result> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                       std::vector<std::string> messages,
                                                                       std::string last_timestamp) {
  // Only the names are copied under the lock, so the map stays free for others during the slow
  // sends. An entry may vanish or be replaced meanwhile, which is why each name is looked up again
  // below.
  std::vector<std::string> names;
  {
    auto map = co_await socket_map_->lock();
    for (const auto& [name, socket] : *map) names.push_back(name);
  }
  const auto& timing = context_->timing;
  for (const auto& name : names) {
    std::shared_ptr<LockedSocket> socket;
    {
      auto map = co_await socket_map_->lock();
      if (auto it = map->find(name); it != map->end()) socket = it->second;
    }
    if (!socket) continue;
    // Held across all chunks, so no ping, read or other send uses this socket in between.
    auto s = co_await socket->lock();
    if (s->program_id != program_id) continue;

    std::optional<std::string> failure;
    // The last chunk may be short: were the chunk size 100, 250 messages would go out as 0 to 99,
    // 100 to 199 and 200 to 249.
    for (std::size_t at = 0; at < messages.size(); at += batch_chunk_size) {
      const auto end = std::min(messages.size(), at + batch_chunk_size);
      std::vector<std::string> chunk(messages.begin() + at, messages.begin() + end);
      auto sent = co_await s->stream.send_texts(std::move(chunk), timing.chunk_timeout);
      if (!sent) {
        // Chunks sent before this one are not taken back, and the rest are not tried.
        failure = sent.error();
        break;
      }
      co_await sleep_for(timing.chunk_pause);
    }
    platform::log::debug(target, "Sent {} logs for batching.", messages.size());
    // Released by hand so that the position update below does not keep the socket locked.
    s.unlock();
    if (!failure) co_return Result{};
    if (context_->positions) co_await context_->positions->update_log_position(program_id, last_timestamp);
    co_return std::unexpected(err(ChannelProviderErr::Kind::CannotSendMsgErr, std::move(*failure)));
  }
  if (context_->positions) co_await context_->positions->update_log_position(program_id, last_timestamp);
  co_return std::unexpected(err(ChannelProviderErr::Kind::NoChannelFound, std::move(program_id)));
}

boost::asio::awaitable<Result> ChannelManager::send_program_log(std::string program_id, std::string message,
                                                                std::string time) {
  auto map = co_await socket_map_->lock();
  bool matched = false;
  std::optional<std::string> failure;
  for (const auto& [name, socket] : *map) {
    auto s = co_await socket->lock();
    if (s->program_id != program_id) continue;
    matched = true;
    if (auto payload = create_payload(message, time)) {
      std::string frame = boost::json::serialize(*payload);
      auto sent = co_await s->stream.send_text(std::move(frame), context_->timing.chunk_timeout);
      if (!sent) failure = sent.error();
    } else {
      failure = fmt::format("the time {} is not RFC 3339", platform::text::debug_quoted(time));
    }
    platform::log::debug(target, "sent PROGRAM_LOG: {} with the timestamp: {}", message, time);
    break;
  }
  if (matched && !failure) co_return Result{};
  if (context_->positions) co_await context_->positions->update_log_position(program_id, time);
  if (!matched) co_return std::unexpected(err(ChannelProviderErr::Kind::NoChannelFound, std::move(program_id)));
  co_return std::unexpected(err(ChannelProviderErr::Kind::CannotSendMsgErr, std::move(*failure)));
}

boost::asio::awaitable<Result> send_log(SharedChannelManager channels, std::string program_id, std::string line) {
  const std::string channel = fmt::format("program-log-channel-{}", program_id);
  auto manager = co_await channels->lock();
  {
    auto map = co_await manager->socket_map()->lock();
    if (!map->contains(channel)) co_return Result{};
  }
  const auto blank = line.find(' ');
  if (blank == std::string::npos) co_return Result{};
  std::string time = line.substr(0, blank);
  std::string message = line.substr(blank + 1);
  auto sent = co_await manager->send_program_log(program_id, message, std::move(time));
  if (!sent) {
    platform::log::debug(target, "Failed to send log: {} to channel: {}, Error: {}", line, program_id,
                         sent.error().debug());
    co_return sent;
  }
  manager.unlock();
  platform::log::debug(target, "Sent Docker log to cloud for program_id {}: {}", program_id, message);
  co_await platform::async::sleep_for(send_pause);
  co_return sent;
}

boost::asio::awaitable<void> handle_keep_alives(SharedSocketMap socket_map, std::shared_ptr<Context> context) {
  const auto& timing = context->timing;
  while (!context->stopped) {
    platform::log::debug(target, "Pinging program channels.");
    co_await sleep_for(timing.keep_alive_wait);
    if (context->stopped) break;
    auto map = co_await socket_map->lock();

    std::vector<std::pair<std::string, std::uint16_t>> rows;
    for (const auto& [name, socket] : *map) {
      auto s = co_await socket->lock();
      rows.emplace_back(platform::log::escape(name), s->pings_in_flight);
    }
    platform::log::debug(target, "\n{}", platform::log::Lines{pings_table(rows)});

    for (auto it = map->begin(); it != map->end();) {
      auto socket = it->second;  // keeps the socket alive past its removal from the map
      auto s = co_await socket->lock();
      if (s->pings_in_flight >= max_pings_in_flight) {
        platform::log::debug(target, "Channel '{}' failed to respond after {} pings. Removing it.", it->first,
                             s->pings_in_flight);
        s.unlock();
        it = map->erase(it);
        continue;
      }
      auto pinged = co_await s->stream.ping({}, timing.ping_timeout);
      if (!pinged) {
        s.unlock();
        it = map->erase(it);
        continue;
      }
      if (s->pings_in_flight > 0) {
        set_refresh_tailing(context->positions.get(), s->program_id, true);
        platform::log::debug(target, "Instructed to re-position the logs for program_id {}", s->program_id);
        co_await sleep_for(timing.reposition_pause);
      }
      ++s->pings_in_flight;
      s.unlock();
      ++it;
    }
  }
}

// Runs a refresh on every tick and holds the manager's lock until it is finished.
boost::asio::awaitable<void> handle_channels(SharedChannelManager manager, RefreshProgramLogs refresh,
                                             std::shared_ptr<Context> context) {
  platform::async::Interval interval(co_await boost::asio::this_coro::executor, context->timing.refresh_period);
  while (!context->stopped) {
    co_await interval.tick();
    if (context->stopped) break;
    auto m = co_await manager->lock();
    auto updated = co_await m->update_managed_channels(refresh);
    // A failure does not end the loop; the next tick tries again.
    if (!updated) platform::log::debug(target, "Failed to update managed channels: {}", updated.error().display());
  }
}

boost::asio::awaitable<void> handle_message_processing(SharedSocketMap socket_map, std::shared_ptr<Context> context) {
  const auto& timing = context->timing;
  while (!context->stopped) {
    co_await sleep_for(timing.read_pause);
    auto map = co_await socket_map->lock();
    for (const auto& [name, socket] : *map) {
      auto s = co_await socket->lock();
      auto next = co_await s->stream.next(timing.read_window);
      // Nothing in time, the end of the stream and read errors are all left alone.
      if (!next || !*next) continue;
      s->pings_in_flight = 0;
      switch ((*next)->kind) {
        case platform::ws_client::FrameKind::Text:
          set_refresh_tailing(context->positions.get(), s->program_id, false);
          break;
        case platform::ws_client::FrameKind::Pong:
          break;
        case platform::ws_client::FrameKind::Binary:
        case platform::ws_client::FrameKind::Ping:
        case platform::ws_client::FrameKind::Close:
        case platform::ws_client::FrameKind::TooLarge:  // not asked for: a long message ends the socket
          platform::log::debug(target, "Unsupported message type received on channel {}.", name);
          break;
      }
    }
  }
}

}  // namespace corvane::channel_manager::manager
