#include "parts/terminal_tunnel.hpp"

#include "parts/config.hpp"
#include "parts/terminal_cap.hpp"
#include "parts/terminal_identity.hpp"
#include "platform/async/task.hpp"
#include "platform/async/time.hpp"
#include "platform/base64.hpp"
#include "platform/json_reader.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/ws_client.hpp"
#include "settings.hpp"
#include "terminal/manager.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

namespace corvane::parts::terminal_tunnel {

namespace log = platform::log;
namespace bj = boost::json;

Seconds next_backoff(Seconds current) { return std::min(current * 2, max_backoff); }

std::optional<std::string> require_wss(std::string_view label, std::string_view url) {
  std::string_view base = url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto parsed = boost::urls::parse_absolute_uri(base);
  if (parsed) {
    if (platform::text::ascii_iequals(parsed->scheme(), "wss")) return std::string(base);
  }
  log::error(target, "Terminal tunnel: refusing non-wss {} URL: {}", label, url);
  return std::nullopt;
}

std::expected<PulsarFrame, std::string> unwrap_bytes_from_pulsar(std::string_view text) {
  auto value = platform::json::parse_strict(text, {"messageId", "payload"});
  if (!value) return std::unexpected(std::move(value.error()));
  auto object = platform::json::as_object(*value);
  if (!object) return std::unexpected(std::move(object.error()));
  auto id = platform::json::get_string(**object, "messageId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto payload = platform::json::get_string(**object, "payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  // Refused before decoding: no longer envelope is ever valid, and decoding one would
  // hold its bytes for nothing.
  constexpr std::size_t longest_text = (max_envelope_len + 2) / 3 * 4;
  if (payload->size() > longest_text)
    return std::unexpected(fmt::format("payload of {} Base64 characters is longer than an envelope can be ({} bytes)",
                                       payload->size(), max_envelope_len));
  auto bytes = platform::base64::decode(*payload);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > max_envelope_len)
    return std::unexpected(
        fmt::format("envelope of {} bytes is longer than an envelope can be ({} bytes)", bytes->size(), max_envelope_len));
  return PulsarFrame{std::move(*bytes), std::move(*id)};
}

std::string acknowledgement(std::string_view message_id) {
  return fmt::format(R"({{"messageId":{},"ack":true}})", bj::serialize(bj::string_view(message_id)));
}

// Encoded straight into the message, which is allocated once at its final size.
std::string producer_message(std::string_view envelope) {
  constexpr std::string_view head = R"({"payload":")", tail = R"("})";
  std::string message;
  message.reserve(head.size() + platform::base64::encoded_size(envelope.size()) + tail.size());
  message.append(head);
  platform::base64::encode_append(message, envelope);
  message.append(tail);
  return message;
}

std::vector<std::string> producer_batch(const terminal::Bytes& first, EnvelopeChannel& outbound, std::size_t max_bytes) {
  std::vector<std::string> messages;
  std::size_t bytes = 0;
  const terminal::Bytes* envelope = &first;
  std::optional<terminal::Bytes> next;
  for (;;) {
    messages.push_back(producer_message(std::string_view(reinterpret_cast<const char*>(envelope->data()), envelope->size())));
    bytes += messages.back().size();
    if (bytes >= max_bytes) break;
    next = outbound.try_pop();
    if (!next) break;
    envelope = &*next;
  }
  return messages;
}

Topics topics_for(const api::TerminalTunnelResponse& grant, std::string_view agent_id) {
  Topics t;
  t.consumer = grant.requests_channel ? *grant.requests_channel : fmt::format("terminal-requests-{}", agent_id);
  t.producer = grant.responses_channel ? *grant.responses_channel : fmt::format("terminal-responses-{}", agent_id);
  t.subscription = fmt::format("terminal-agent-{}", t.consumer);
  return t;
}

std::string consumer_url(std::string_view gateway, std::string_view topic, std::string_view subscription,
                         std::string_view token) {
  return fmt::format("{}/{}/{}?subscriptionType=Key_Shared&receiverQueueSize=100&token={}", gateway, topic,
                     subscription, token);
}

std::string producer_url(std::string_view gateway, std::string_view topic, std::string_view token) {
  return fmt::format("{}/{}?token={}", gateway, topic, token);
}

namespace {

namespace asio = boost::asio;
namespace ws = platform::ws_client;
using cc::cc_global::ConnectionMode;

constexpr std::size_t max_ws_message = 64 * 1024 * 1024;
constexpr std::size_t ws_buffer = 128 * 1024;
constexpr auto tcp_keepalive_idle = std::chrono::seconds(60);
constexpr auto tcp_keepalive_interval = std::chrono::seconds(15);
constexpr auto autonomous_wait = std::chrono::seconds(5);
constexpr auto no_grant_wait = std::chrono::seconds(30);
constexpr auto teardown_pause = std::chrono::seconds(1);
// Bounds on a peer that stops answering: a connect, and a send that the broker does not take.
constexpr auto connect_limit = std::chrono::seconds(30);
constexpr auto send_limit = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

using platform::async::Task;
using platform::async::TaskEnd;

ws::ConnectOptions socket_options() {
  ws::ConnectOptions o;
  o.timeout = connect_limit;
  o.read_buffer_bytes = ws_buffer;
  o.write_buffer_bytes = ws_buffer;
  return o;
}

}  // namespace

namespace {

// The run_tunnel task: its error is logged, except a closed outbound channel that the
// teardown's cancelling of the writer caused; ending drops its outbound sender.
asio::awaitable<void> tunnel_runner(terminal::Bytes private_key, std::shared_ptr<terminal::CapVerifier> verifier,
                                    std::shared_ptr<EnvelopeChannel> inbound, std::shared_ptr<EnvelopeChannel> outbound,
                                    std::shared_ptr<std::atomic<bool>> writer_cancelled) {
  auto config = terminal::TerminalConfig::defaults();
  auto ended = co_await terminal::run_tunnel(std::move(config), std::move(private_key), std::move(verifier),
                                             std::move(inbound), outbound);
  const bool torn_down =
      !ended && ended.error().kind() == terminal::TunnelError::Kind::ChannelClosed && writer_cancelled->load();
  if (!ended && !torn_down) log::warn(target, "Terminal tunnel: run_tunnel ended: {}", ended.error().display());
  terminal::close_channel(*outbound);
}

// A random index below n, for picking among events that are ready at once.
std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand gen{static_cast<std::minstd_rand::result_type>(platform::random::u64())};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}
bool coin() { return random_index(2) == 0; }

// The producer writer: one producer message per outbound envelope, a ping every minute.
// Envelopes that are waiting together are sent together.
// Ending closes the outbound channel, so that run_tunnel sees it closed. The broker answers
// each message with a receipt that nothing here needs; they are dropped as they come, since
// a socket left unread stops at the client's queue and then backs the broker up.
asio::awaitable<void> producer_writer(ws::WriteHalf producer, ws::ReadHalf receipts,
                                      std::shared_ptr<EnvelopeChannel> outbound, Clock::duration keepalive) {
  struct CloseOnExit {
    EnvelopeChannel& channel;
    ~CloseOnExit() { terminal::close_channel(channel); }
  } close_on_exit{*outbound};
  // The interval's first tick is taken at once: the first ping comes one period later.
  auto next_ping = Clock::now() + keepalive;
  bool first_frame = true;
  for (;;) {
    while (receipts.try_next()) {
    }
    const auto now = Clock::now();
    std::optional<terminal::Bytes> envelope;
    if (now >= next_ping) {
      // The tick is due; an envelope that is ready as well wins half the time.
      if (coin()) envelope = outbound->try_pop();
      if (!envelope) {
        next_ping += keepalive;
        auto sent = co_await producer.ping({}, send_limit);
        if (!sent) {
          log::warn(target, "Terminal tunnel: producer keep-alive ping failed: {}", sent.error());
          co_return;
        }
        continue;
      }
    } else {
      auto got = co_await outbound->pop_for(next_ping - now);
      if (!got) co_return;  // run_tunnel let go of its sender
      if (!*got) continue;  // the tick is due
      envelope = std::move(**got);
    }
    if (first_frame) {
      log::info(target, "Terminal: sent first outbound frame ({} bytes) — agent→browser path live", envelope->size());
      first_frame = false;
    }
    // The envelopes already waiting behind this one go out in the same request: one
    // hand-over to the socket's writer and one wait for many messages.
    auto sent = co_await producer.send_texts(producer_batch(*envelope, *outbound, send_batch_bytes), send_limit);
    if (!sent) {
      log::warn(target, "Terminal tunnel: producer send failed: {}", sent.error());
      co_return;
    }
  }
}

// What the connection loop serves next.
enum class Event { Tick, WriterEnded, Consumer };

// Serves one consumer item; false ends the loop.
asio::awaitable<bool> serve_consumer(ws::NextResult item, ws::WriteHalf& consumer, EnvelopeChannel& inbound,
                                     bool& first_frame) {
  if (!item) {
    log::error(target, "Terminal tunnel: consumer error: {}", item.error());
    co_return false;
  }
  auto& message = **item;
  switch (message.kind) {
    case ws::FrameKind::Text: {
      auto frame = unwrap_bytes_from_pulsar(message.data);
      if (!frame) {
        log::warn(target, "Terminal tunnel: bad Pulsar frame: {}", frame.error());
        co_return true;
      }
      if (first_frame) {
        log::info(target, "Terminal: received first inbound frame ({} bytes) — browser→agent path live",
                  frame->envelope.size());
        first_frame = false;
      }
      terminal::Bytes bytes(frame->envelope.begin(), frame->envelope.end());
      const bool handed_over = co_await inbound.push(std::move(bytes));
      if (!handed_over) co_return false;  // run_tunnel has ended
      auto ack = acknowledgement(frame->message_id);
      auto acked = co_await consumer.send_text(std::move(ack), send_limit);
      if (!acked) {
        log::error(target, "Terminal tunnel: consumer ack failed: {}", acked.error());
        co_return false;
      }
      co_return true;
    }
    case ws::FrameKind::Ping: {
      // The socket has answered it with a pong of the same payload: wait until that is out.
      auto answered = co_await consumer.ping_answered(message.ping_number, send_limit);
      if (!answered) {
        log::error(target, "Terminal tunnel: consumer pong failed: {}", answered.error());
        co_return false;
      }
      co_return true;
    }
    case ws::FrameKind::Close:
      co_return false;
    case ws::FrameKind::Binary:
    case ws::FrameKind::Pong:
    case ws::FrameKind::TooLarge:  // not asked for: a long message ends the socket
      co_return true;
  }
  co_return true;
}

// What the connection loop has seen and not handled yet.
struct LoopState {
  Clock::time_point next_ping;
  bool first_frame = true;
  std::optional<ws::NextResult> pending;
  std::optional<TaskEnd> writer_end;
};

// Waits, until the next ping is due, for a consumer item or the writer's end unless one
// is already there; false when the wait ended with nothing before the tick.
asio::awaitable<bool> wait_for_events(ws::ReadHalf& consumer_in, const Task& writer, LoopState& s) {
  using namespace asio::experimental::awaitable_operators;
  const auto now = Clock::now();
  if (!s.writer_end) s.writer_end = writer.ended();
  if (s.pending || s.writer_end || now >= s.next_ping) co_return true;
  auto next = consumer_in.next(s.next_ping - now);
  auto ended = writer.wait();
  auto first = co_await (std::move(next) || std::move(ended));
  if (first.index() == 1) {
    s.writer_end = std::move(std::get<1>(first));
    co_return true;
  }
  auto& got = std::get<0>(first);
  if (got && !*got) co_return false;  // nothing before the tick
  s.pending = std::move(got);
  co_return true;
}

// One of the events that are ready, picked at random when several are.
std::optional<Event> pick_event(const LoopState& s) {
  std::vector<Event> ready;
  if (Clock::now() >= s.next_ping) ready.push_back(Event::Tick);
  if (s.writer_end) ready.push_back(Event::WriterEnded);
  if (s.pending) ready.push_back(Event::Consumer);
  if (ready.empty()) return std::nullopt;
  return ready.size() == 1 ? ready[0] : ready[random_index(ready.size())];
}

// Handles one event; false once the tunnel is to be torn down.
asio::awaitable<bool> handle_event(Event event, LoopState& s, ws::WriteHalf& consumer_out, EnvelopeChannel& inbound,
                                   Clock::duration keepalive) {
  switch (event) {
    case Event::Tick: {
      s.next_ping += keepalive;
      auto sent = co_await consumer_out.ping({}, send_limit);
      if (!sent) log::error(target, "Terminal tunnel: consumer keep-alive ping failed: {}", sent.error());
      co_return sent.has_value();
    }
    case Event::WriterEnded:
      if (s.writer_end->failure)
        log::error(target, "Terminal tunnel: producer task failed: {}; tearing down the tunnel",
                   s.writer_end->cancelled ? "cancelled" : *s.writer_end->failure);
      else
        log::warn(target, "Terminal tunnel: producer half ended; tearing down the tunnel");
      co_return false;
    case Event::Consumer: {
      auto item = std::move(*s.pending);
      s.pending.reset();
      co_return co_await serve_consumer(std::move(item), consumer_out, inbound, s.first_frame);
    }
  }
  co_return false;
}

// The connection loop: consumer items, the writer's end and the keep-alive tick,
// picked at random when several are ready.
asio::awaitable<void> connection_loop(ws::ReadHalf& consumer_in, ws::WriteHalf& consumer_out,
                                      EnvelopeChannel& inbound, const Task& writer, Clock::duration keepalive) {
  // The interval's first tick is taken at once: the first ping comes one period later.
  LoopState state{Clock::now() + keepalive};
  for (;;) {
    const bool waited = co_await wait_for_events(consumer_in, writer, state);
    if (!waited) continue;
    const auto event = pick_event(state);
    if (!event) continue;
    const bool go_on = co_await handle_event(*event, state, consumer_out, inbound, keepalive);
    if (!go_on) co_return;
  }
}

}  // namespace

namespace {

// The lifelong state of the task.
struct Identity {
  std::string agent_id;
  terminal::AgentKeypair keypair;
  std::shared_ptr<terminal::CapVerifier> verifier;
};

// What an attempt asks the caller to do next.
enum class AttemptEnd { Autonomous, NoGrant, Backoff, BackoffDoubled, Waited, Connected };

// Switches on TCP keepalive under a connected socket; failures are logged.
asio::awaitable<void> enable_tcp_keepalive(ws::Connection& socket, std::string_view label) {
  auto set = co_await socket.enable_tcp_keepalive(tcp_keepalive_idle, tcp_keepalive_interval);
  if (!set)
    log::warn(target, "Terminal tunnel: could not enable TCP keepalive on {}: {}", label, set.error());
  else
    log::debug(target, "Terminal tunnel: TCP keepalive enabled on {}", label);
}

// One connection attempt, up to and including the connected tunnel's teardown.
asio::awaitable<AttemptEnd> attempt(const Identity& id, SharedConnectionMode& mode, Seconds& backoff) {
  const auto current_mode = co_await mode->get();
  if (current_mode == ConnectionMode::Autonomous) co_return AttemptEnd::Autonomous;
  const api::AgentApi agent_api(config::AgentConfig::read());
  auto answer = co_await agent_api.authorize();
  if (!answer) co_return AttemptEnd::BackoffDoubled;
  if (!answer->terminal_tunnel) {
    log::debug(target, "Terminal tunnel: no grant in auth response (not enrolled yet); waiting");
    co_return AttemptEnd::NoGrant;
  }
  const auto& grant = *answer->terminal_tunnel;
  const auto topics = topics_for(grant, id.agent_id);
  const std::string consume_url_given(grant.consume_ws_url.value_or(std::string(settings::broker_consumer_url)));
  const auto consume = require_wss("consume", consume_url_given);
  if (!consume) co_return AttemptEnd::Backoff;
  const std::string produce_url_given(grant.produce_ws_url.value_or(std::string(settings::broker_producer_url)));
  const auto produce = require_wss("produce", produce_url_given);
  if (!produce) co_return AttemptEnd::Backoff;
  log::info(target, "Terminal tunnel gateways: consume={} produce={} (from_grant={}, channels_from_grant={})",
            *consume, *produce, grant.consume_ws_url.has_value(), grant.requests_channel.has_value());

  auto consumer_address = consumer_url(*consume, topics.consumer, topics.subscription, grant.requests_token);
  auto options = socket_options();
  auto consumer = co_await ws::Connection::connect(std::move(consumer_address), max_ws_message, options);
  if (!consumer) {
    log::error(target, "Terminal tunnel: consumer connect failed: {}", consumer.error());
    co_return AttemptEnd::BackoffDoubled;
  }
  auto producer_address = producer_url(*produce, topics.producer, grant.responses_token);
  auto producer = co_await ws::Connection::connect(std::move(producer_address), max_ws_message, options);
  if (!producer) {
    log::error(target, "Terminal tunnel: producer connect failed: {}", producer.error());
    // The consumer stays open through the wait and closes after it, as it goes out of scope.
    co_await platform::async::sleep_for(backoff);
    backoff = next_backoff(backoff);
    co_return AttemptEnd::Waited;
  }
  co_await enable_tcp_keepalive(*consumer, "consumer");
  co_await enable_tcp_keepalive(*producer, "producer");
  backoff = initial_backoff;
  log::info(target, "Terminal tunnel connected ({} / {})", topics.consumer, topics.producer);
  TunnelKeys keys{id.keypair.private_key, id.verifier};
  co_await run_connection(std::move(keys), std::move(*consumer), std::move(*producer));
  co_return AttemptEnd::Connected;
}

}  // namespace

asio::awaitable<void> run_connection(TunnelKeys keys, ws::Connection consumer, ws::Connection producer,
                                     Clock::duration keepalive) {
  const auto ex = co_await asio::this_coro::executor;
  auto inbound = std::make_shared<EnvelopeChannel>(
      ex, terminal::envelope_channel_capacity, [](const terminal::Bytes& b) { return b.size(); }, inbound_queue_bytes);
  auto outbound = std::make_shared<EnvelopeChannel>(ex, terminal::envelope_channel_capacity);
  auto writer_cancelled = std::make_shared<std::atomic<bool>>(false);
  // The connections' reader and writer run on this task's worker (they were opened here).
  // The producer writer joins them there, so that handing it an envelope to send wakes no
  // other thread; run_tunnel, which reads the shells and seals their output, runs on
  // another worker, beside the writer's encoding and TLS rather than taking turns with them.
  Task::spawn(platform::other_strand(), tunnel_runner(std::move(keys.private_key), std::move(keys.verifier), inbound,
                                                     outbound, writer_cancelled));
  auto [consumer_in, consumer_out] = std::move(consumer).split();
  auto [producer_in, producer_out] = std::move(producer).split();
  const Task writer = Task::spawn(platform::local_strand(),
                                  producer_writer(std::move(producer_out), std::move(producer_in), outbound, keepalive));
  outbound.reset();

  co_await connection_loop(consumer_in, consumer_out, *inbound, writer, keepalive);

  // run_tunnel is stopped by its closed inbound channel rather than by a cancellation:
  // run_tunnel waits on a task of its own strand, and Boost 1.81 hands a cancellation
  // on to that task through a pointer that dangles when the task ends at the same time.
  terminal::close_channel(*inbound);
  inbound.reset();
  writer.cancel(writer_cancelled);
  log::info(target, "Terminal tunnel disconnected; reconnecting");
  co_await platform::async::sleep_for(teardown_pause);
  // The halves go out of scope here, which closes both connections.
}

asio::awaitable<void> terminal_tunnel_task(SharedConnectionMode mode) {
  const auto config = config::AgentConfig::read();
  Identity id;
  id.agent_id = config.get_agent_id();
  if (id.agent_id.empty()) {
    log::error(target, "Terminal tunnel: no agent_id configured, not starting");
    co_return;
  }
  auto keypair = terminal_identity::load_or_create(config);
  if (!keypair) {
    log::error(target, "Terminal tunnel: could not load/create Noise identity; not starting");
    co_return;
  }
  id.keypair = std::move(*keypair);
  id.verifier = terminal_cap::HmacCapVerifier::from_agent_secret(config.get_agent_secret());
  log::info(target, "Terminal tunnel starting for agent_id={}", id.agent_id);

  Seconds backoff = initial_backoff;
  for (;;) {
    const auto end = co_await attempt(id, mode, backoff);
    switch (end) {
      case AttemptEnd::Autonomous:
        co_await platform::async::sleep_for(autonomous_wait);
        break;
      case AttemptEnd::NoGrant:
        co_await platform::async::sleep_for(no_grant_wait);
        break;
      case AttemptEnd::Backoff:
        co_await platform::async::sleep_for(backoff);
        break;
      case AttemptEnd::BackoffDoubled:
        co_await platform::async::sleep_for(backoff);
        backoff = next_backoff(backoff);
        break;
      case AttemptEnd::Waited:
      case AttemptEnd::Connected:
        break;
    }
  }
}

}  // namespace corvane::parts::terminal_tunnel
