#include "parts/cc/cc_handler.hpp"

#include "channel_manager/manager.hpp"
#include "parts/api.hpp"
#include "parts/cc/cc.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/config.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "platform/base64.hpp"
#include "platform/json_reader.hpp"
#include "platform/async/time.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "settings.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace corvane::parts::cc::cc_handler {
namespace {

namespace json = boost::json;
namespace log = platform::log;

// A payload of this type is dispatched but gets no acknowledgement.
constexpr std::string_view remove_program_type = "request:remove-program";

using platform::async::Locked;
using platform::ws_client::Connection;
using platform::ws_client::FrameKind;
using cc_global::ConnectionMode;

// State of the link, shared by its three tasks.
struct LinkState {
  // Empty while there is no connection: the keep-alive task resets it, and the reconnect task
  // takes that as its cue to connect.
  std::shared_ptr<Locked<std::optional<Connection>>> slot;
  // Belongs to the current connection and is replaced whenever a new one is made.
  std::shared_ptr<Locked<PingCounter>> pings;
};

}  // namespace

// Puts the platform's finding into words, or returns nothing for valid text. A missing error_len
// selects the wording for a sequence cut short by the end of the input. With valid_up_to 2 and
// error_len 1 the text is "invalid utf-8 sequence of 1 bytes from index 2".
std::optional<std::string> utf8_error(std::string_view s) {
  const auto err = platform::text::utf8_error(s);
  if (!err) return std::nullopt;
  if (!err->error_len) return fmt::format("incomplete utf-8 byte sequence from index {}", err->valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *err->error_len, err->valid_up_to);
}

// Gives nothing when the text does not parse, is not an object, or lacks either key as a string.
// The content of payload is not checked here; decode_payload does that.
std::optional<MessageEnvelope> MessageEnvelope::read(std::string_view text) {
  // Only the envelope's own two keys may not repeat; ignored members may.
  const auto v = platform::json::parse_strict(text, {"messageId", "payload"}, platform::json::MemberPath{});
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  const auto* id = o.if_contains("messageId");
  const auto* payload = o.if_contains("payload");
  if (!id || !id->is_string() || !payload || !payload->is_string()) return std::nullopt;
  return MessageEnvelope{std::string(id->get_string()), std::string(payload->get_string())};
}

// Undoes the base64 first and then checks the bytes as UTF-8, returning the error of whichever
// step fails. An envelope that was read successfully can therefore still fail here.
std::expected<std::string, std::string> MessageEnvelope::decode_payload() const {
  auto bytes = platform::base64::decode(payload);
  if (!bytes) return std::unexpected(fmt::format("Message envelope base64 decode error: {}", bytes.error()));
  if (auto err = utf8_error(*bytes)) return std::unexpected(fmt::format("Could not convert decoded bytes to utf8: {}", *err));
  return std::move(*bytes);
}

// Serialising the id as JSON supplies its quotes and escapes, so an id holding a quote keeps the
// frame valid: a"b becomes "a\"b". The doubled braces are how fmt writes single ones.
std::string acknowledgement(std::string_view message_id) {
  return fmt::format(R"({{"ack":true,"messageId":{}}})", json::serialize(json::string_view(message_id)));
}

bool must_acknowledge(std::string_view payload) {
  const auto v = platform::json::parse_strict(payload);
  if (!v || !v->is_object()) return false;
  const auto* type = v->get_object().if_contains("type");
  if (!type || !type->is_string()) return false;
  return type->get_string() != remove_program_type;
}

// The acknowledgement follows the dispatch, so a handler that throws leaves its message
// unacknowledged. An envelope or payload that cannot be read ends the call earlier, with a log
// line only. The parameters are views and references into the caller's frame, so the caller must
// await this call while they are alive.
boost::asio::awaitable<void> process_frame(std::string_view text, const Dispatch& dispatch, const SendAck& send_ack) {
  const auto envelope = MessageEnvelope::read(text);
  if (!envelope) {
    log::info(target, "Unable to decode JSON");
    co_return;
  }
  auto payload = envelope->decode_payload();
  if (!payload) {
    log::info(target, "Error: {}", payload.error());
    co_return;
  }
  co_await dispatch(*payload);
  if (!must_acknowledge(*payload)) co_return;
  const auto sent = co_await send_ack(acknowledgement(envelope->message_id));
  if (sent)
    log::info(target, "Sent ACK for message");
  else
    log::error(target, "Failed to send ACK: {}", sent.error());
}

namespace {

class SkippedFrameReader final : public platform::ws_client::SkippedReader {
 public:
  void feed(std::string_view bytes) override { scanner_.feed(bytes); }
  std::string finish() override { return scanner_.finish().value_or(std::string()); }

 private:
  platform::json::MemberScanner scanner_{"messageId", max_skipped_message_id};
};

}  // namespace

std::unique_ptr<platform::ws_client::SkippedReader> skipped_frame_reader() {
  return std::make_unique<SkippedFrameReader>();
}

boost::asio::awaitable<void> process_too_large(std::size_t size, std::string_view message_id, const SendAck& send_ack) {
  log::error(target, "A message of {} bytes is longer than the link's bound of {} bytes and is skipped.", size,
             max_message_size);
  if (message_id.empty()) co_return;
  const auto sent = co_await send_ack(acknowledgement(message_id));
  if (sent)
    log::info(target, "Sent ACK for message");
  else
    log::error(target, "Failed to send ACK: {}", sent.error());
}

std::string subscription_name() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // A single buffer may fall short because some bytes are rejected, so the loop draws again until
  // the name is complete.
  while (out.size() < subscription_name_length) {
    std::array<std::uint8_t, 32> buf{};
    if (!platform::random::fill(buf)) throw std::runtime_error("no random bytes");
    // Four byte values lead to each character: 0, 62, 124 and 186 all give 'A'. Taking 248 to 255
    // as well would give the first eight characters a fifth chance.
    for (const unsigned char b : buf) {
      // 248 = 4 * 62: drawing only below it keeps every character equally likely.
      if (b < 248 && out.size() < subscription_name_length) out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

// Returns the full address with its query, or a text that says which check failed. Slashes in the
// channel are allowed and split it into segments.
std::expected<std::string, std::string> consumer_url(std::string_view base, std::string_view channel,
                                                     std::string_view subscription, std::string_view token) {
  // The channel is one or more path segments of the topic: it must not carry a
  // query, a fragment or a dot segment that would move the request elsewhere.
  if (channel.empty()) return std::unexpected(std::string("the channel is empty"));
  if (channel.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(fmt::format("the channel {} holds a query or fragment", channel));
  // Looks at each segment between slashes: "a/../b" yields "a" and then "..", which is refused. At
  // the last segment find gives npos, min turns it into the size, and start then passes the size
  // and ends the loop. The <= also admits the empty segment after a trailing slash.
  for (std::size_t start = 0; start <= channel.size();) {
    const std::size_t end = std::min(channel.find('/', start), channel.size());
    const auto segment = channel.substr(start, end - start);
    if (segment == "." || segment == "..")
      return std::unexpected(fmt::format("the channel {} holds a dot segment", channel));
    start = end + 1;
  }
  std::string text = fmt::format("{}/{}/{}", base, channel, subscription);
  // The checks run before the query is added, so the error texts built from this address do not
  // carry the token.
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("{} is not a URL: {}", text, parsed.error().message()));
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss")
    return std::unexpected(fmt::format("{} is not a web-socket URL", text));
  using platform::text::form_urlencode;
  // Encoding keeps characters such as & in the token from being read as part of the query's
  // structure.
  text += fmt::format("?subscriptionType={}&receiverQueueSize={}&token={}", form_urlencode("Key_Shared"),
                      form_urlencode("50"), form_urlencode(token));
  return text;
}

// Reads the configuration anew on each call. An empty result means that authorisation failed,
// which the online check turns into a mode and the reconnect task into a wait for its next pass.
boost::asio::awaitable<std::optional<Grant>> authenticate_to_cloud() {
  const api::AgentApi api(config::AgentConfig::read());
  auto answer = co_await api.authorize();
  if (!answer) co_return std::nullopt;
  co_return Grant{std::move(answer->command_and_control_channel.channel),
                  std::move(answer->command_and_control_channel.token)};
}

// Uses authorisation as the test for being online and drops the grant it returns. The request runs
// before the mode is locked, so a slow answer does not hold up the tasks waiting for the mode.
boost::asio::awaitable<void> periodically_check_online_state(SharedConnectionMode mode) {
  platform::async::Interval interval(co_await boost::asio::this_coro::executor,
                                     std::chrono::seconds(c2c_reconnect_time));
  for (;;) {
    co_await interval.tick();
    if (co_await authenticate_to_cloud()) {
      if (co_await mode->get() == ConnectionMode::Autonomous)
        log::info(target, "Transitioning from autonomous mode to online mode.");
      co_await mode->set(ConnectionMode::Online);
    } else {
      // One guard covers both the comparison and the write, and it is released at the end of this
      // branch, before the next tick.
      auto m = co_await mode->lock();
      if (*m == ConnectionMode::Online) log::info(target, "Transitioning from online mode to autonomous mode.");
      *m = ConnectionMode::Autonomous;
    }
  }
}

boost::asio::awaitable<std::optional<Connection>> create_web_socket_client(std::string channel, std::string token) {
  const auto url = consumer_url(settings::broker_consumer_url, channel, subscription_name(), token);
  if (!url) {
    log::error(target, "Command and control channel does not give a valid URL: {}", url.error());
    co_return std::nullopt;
  }
  auto conn = co_await Connection::connect(*url, max_message_size,
                                          platform::ws_client::ConnectOptions{.timeout = connect_timeout,
                                                                              .skip_too_large = true,
                                                                              .skipped_reader = skipped_frame_reader});
  if (!conn) {
    log::error(target, "Could not create web socket connection: {}", conn.error());
    co_return std::nullopt;
  }
  log::info(target, "Websocket connection created successfully");
  co_return std::move(*conn);
}

// Ties process_frame to the real dispatcher and to this socket. The lambdas capture by reference,
// which works because process_frame is awaited within this frame. The caller must keep the socket
// in place until then; receive_task does so by holding the slot's lock.
boost::asio::awaitable<void> pre_prepare_message_proc(std::string text, Connection& socket,
                                                      SharedChannelManager channels, RefreshProgramLogs refresh) {
  const Dispatch dispatch = [&](std::string payload) {
    return cc::parse_and_switch_message(std::move(payload), channels, refresh);
  };
  const SendAck send_ack = [&](std::string frame) { return socket.send_text(std::move(frame), send_timeout); };
  co_await process_frame(text, dispatch, send_ack);
}

namespace {

// Holds the mode and the slot while the ping is sent, so the connection cannot be replaced or read
// meanwhile. Each continue leaves the scope and thereby frees the locks before the next sleep.
boost::asio::awaitable<void> keep_alive_task(SharedConnectionMode mode, LinkState link) {
  for (;;) {
    co_await platform::async::sleep_for(keep_alive_period);
    auto m = co_await mode->lock();
    if (*m == ConnectionMode::Autonomous) continue;
    auto slot = co_await link.slot->lock();
    auto pings = co_await link.pings->lock();
    if (!*slot) continue;
    // Taken before the ping goes out, so the count covers only pongs that came in earlier.
    const auto pongs = (*slot)->pongs_received();
    const auto sent = co_await (*slot)->ping({}, send_timeout);
    if (sent) {
      // A true result means too many pings were lost. Emptying the slot drops the connection and
      // lets the reconnect task open another.
      if (pings->sent(pongs)) {
        log::info(target, "Maximum pings of {} lost", max_lost_pings);
        slot->reset();
      }
    } else {
      log::info(target, "Could not send a ping: {}", sent.error());
      slot->reset();
    }
  }
}

boost::asio::awaitable<void> reconnect_task(SharedConnectionMode mode, LinkState link) {
  for (;;) {
    auto m = co_await mode->lock();
    if (*m == ConnectionMode::Autonomous) {
      // Without this the guard would live through the sleep, and the online check could not switch
      // the mode back in that time.
      m.unlock();
      co_await platform::async::sleep_for(reconnect_wait);
      continue;
    }
    auto slot = co_await link.slot->lock();
    if (!*slot) {
      log::info(target, "Reconnecting");
      if (auto grant = co_await authenticate_to_cloud()) {
        log::info(target, "Connecting to command and control channel {} at {}", grant->channel,
                  settings::broker_consumer_url);
        *slot = co_await create_web_socket_client(grant->channel, grant->token);
        // Losses counted on the previous connection must not weigh on the new one. When connecting
        // failed, the slot stays empty and the next pass starts over with a new grant.
        if (*slot) co_await link.pings->set(PingCounter{});
      } else {
        log::error(target, "Cannot connect to API to open command and control link.");
      }
    }
    // The pass ends holding the mode and the slot: the other readers of the mode
    // queue behind it and take their turns in between passes.
    co_await platform::async::sleep_for(reconnect_wait);
  }
}

boost::asio::awaitable<void> receive_task(SharedConnectionMode mode, LinkState link, SharedChannelManager channels,
                                          RefreshProgramLogs refresh) {
  for (;;) {
    auto m = co_await mode->lock();
    if (*m == ConnectionMode::Autonomous) {
      m.unlock();
      co_await platform::async::sleep_for(receive_wait);
      continue;
    }
    co_await platform::async::sleep_for(receive_wait);
    auto slot = co_await link.slot->lock();
    if (!*slot) continue;
    // One message per pass. The keep-alive has counted pongs as they arrived, so a
    // queued pong is skipped without using up the pass: the keep-alive pings about once
    // per pass, so if it did, queued pongs would hold back commands further with every
    // command received.
    const auto window_end = platform::async::Clock::now() + read_window;
    for (std::size_t pongs = 0; pongs <= max_pongs_per_pass; ++pongs) {
      const auto left = std::max(platform::async::Clock::duration::zero(), window_end - platform::async::Clock::now());
      // Silence, the end of the stream and read errors are all left to the keep-alive.
      auto next = co_await (*slot)->next(left);
      if (!next || !*next) break;
      auto& message = **next;
      if (message.kind == FrameKind::Pong) continue;
      if (message.kind == FrameKind::Text)
        co_await cc_handler::pre_prepare_message_proc(std::move(message.data), **slot, channels, refresh);
      if (message.kind == FrameKind::TooLarge) {
        Connection& socket = **slot;
        const SendAck send_ack = [&](std::string frame) { return socket.send_text(std::move(frame), send_timeout); };
        co_await process_too_large(message.size, message.data, send_ack);
      }
      break;
    }
  }
}

}  // namespace

// Returns once the three tasks are spawned. Each gets its own copy of link, whose shared pointers
// keep the connection slot and the counter alive after this call.
void start_lumo_worker_loop(SharedConnectionMode mode, SharedChannelManager channels, RefreshProgramLogs refresh) {
  auto& ex = platform::io();
  const LinkState link{std::make_shared<Locked<std::optional<Connection>>>(ex.get_executor(), std::nullopt),
                       std::make_shared<Locked<PingCounter>>(ex.get_executor(), PingCounter{})};
  // The three share the link's connection: on one worker, beside it, a message or a ping wakes one thread.
  platform::spawn_on(platform::local_strand(), "cc keep-alive", keep_alive_task(mode, link));
  platform::spawn_on(platform::local_strand(), "cc reconnect", reconnect_task(mode, link));
  platform::spawn_on(platform::local_strand(), "cc receive",
                     cc_handler::receive_task(mode, link, std::move(channels), std::move(refresh)));
}

namespace {

// The supervisor's slot: the running program-logs task and the sending side of its stop signal.
struct ProgramLogsSlot {
  platform::async::Task task;
  program_logs::StopSender stop;
};

platform::async::Task spawn_program_logs_task(program_logs::StopReceiver stop, SharedChannelManager channels) {
  return platform::async::Task::spawn(platform::new_strand(),
                                      program_logs::program_logs_task(std::move(stop), std::move(channels)));
}

// Signals the task (when someone still listens), waits for its end and drops the signal.
boost::asio::awaitable<void> stop_program_logs_task(ProgramLogsSlot& slot, std::string_view signal_line,
                                                    std::string_view stopped_line) {
  if (slot.stop.has_receivers()) {
    slot.stop.send(true);
    log::debug(target, "{}", signal_line);
  }
  const auto end = co_await slot.task.wait();
  if (end.failure)
    log::error(target, "Program logs task failed to finish gracefully: {}", *end.failure);
  else
    log::debug(target, "{}", stopped_line);
}

}  // namespace

boost::asio::awaitable<void> send_program_logs(SharedConnectionMode mode, SharedChannelManager channels,
                                               RefreshProgramLogs refresh) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<ProgramLogsSlot> slot;
  std::uint64_t mode_seen = 0, refresh_seen = 0;
  for (bool first = true;; first = false) {
    // A pass decides from the mode, the flag and the slot alone, and only this loop fills
    // or empties the slot; so a pass with both inputs as the last one found them does
    // nothing, and the loop sleeps until either changes. The versions are read before the
    // values, so a change made after the reads always brings another pass.
    if (!first) co_await (mode->changed(mode_seen) || refresh->changed(refresh_seen));
    mode_seen = mode->version();
    refresh_seen = refresh->version();
    const auto current = co_await mode->get();
    if (current == ConnectionMode::Autonomous) {
      if (slot) {
        auto running = std::move(*slot);
        slot.reset();
        co_await stop_program_logs_task(running, "Sent shutdown signal to program logs task.",
                                        "Program logs task stopped gracefully.");
      }
      continue;
    }
    const bool fresh = co_await refresh->get();
    if (!fresh && slot) {
      auto running = std::move(*slot);
      slot.reset();
      co_await stop_program_logs_task(running,
                                      "Sent shutdown signal to program logs task to refresh the logs for any "
                                      "deployment, stopping or starting of programs",
                                      "Program logs task stopped gracefully and will be restarted.");
    }
    if (slot) continue;
    program_logs::StopSender stop;
    co_await refresh->set(true);
    auto task = spawn_program_logs_task(stop.subscribe(), channels);
    slot.emplace(ProgramLogsSlot{std::move(task), std::move(stop)});
  }
}

}  // namespace corvane::parts::cc::cc_handler
