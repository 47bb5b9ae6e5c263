// The relay task: one consumer socket for the requests, one producer socket (owned by
// the writer task) for the answers, and one forwarder task per request.
#include "parts/api.hpp"
#include "parts/config.hpp"
#include "parts/palisar.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/time.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/ws_client.hpp"
#include "settings.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace corvane::parts::palisar {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using platform::async::Clock;
using platform::async::Queue;
using platform::async::Watch;
using platform::ws_client::Connection;
using platform::ws_client::FrameKind;
using cc::cc_global::ConnectionMode;
using cc::cc_global::SharedConnectionMode;

constexpr std::string_view producer_topic = "palisar-upstream";
// The largest message either socket accepts.
constexpr std::size_t max_ws_message = std::size_t{64} << 20;
constexpr std::size_t response_queue_capacity = 64;
constexpr std::size_t socket_buffer_bytes = 128 * 1024;
constexpr auto keepalive_period = std::chrono::seconds(60);
constexpr auto autonomous_wait = std::chrono::seconds(5);
// Bounds on the broker: a connect that never completes, and a socket that stops taking
// our frames (the send fails and the connection is dropped).
constexpr auto connect_timeout = std::chrono::seconds(30);
constexpr auto send_limit = std::chrono::seconds(60);
// A queued message above this size is logged before it is written.
constexpr std::size_t large_message = 1'000'000;

using Responses = Queue<std::string>;
using ProducerLost = Watch<bool>;

class Backoff {
 public:
  std::chrono::seconds current() const { return current_; }
  void reset() { current_ = start_; }
  // Waits the current backoff, then doubles it up to the cap.
  asio::awaitable<void> wait() {
    co_await platform::async::sleep_for(current_);
    grow();
  }
  void grow() { current_ = std::min(current_ * 2, cap_); }

 private:
  static constexpr std::chrono::seconds start_{1};
  static constexpr std::chrono::seconds cap_{60};
  std::chrono::seconds current_ = start_;
};

}  // namespace

std::string close_frame_debug(const platform::ws_client::Message& m) {
  if (m.close_code == 0) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: {} }})", m.close_code, platform::text::debug_quoted(m.data));
}

namespace {

// -- the writer --

struct WriterExit {
  std::shared_ptr<Responses> queue;
  std::shared_ptr<ProducerLost> lost;
  ~WriterExit() {
    log::debug(target, "Palisar tunnel: writer task exiting");
    lost->set(true);
    queue->close();  // later sends by forwarders fail
  }
};

// Writes one queued message; false when the writer must end.
asio::awaitable<bool> write_queued(Connection& producer, std::string text) {
  if (text.size() > large_message)
    log::info(target, "Palisar tunnel: writing large message to producer sink ({} bytes, {:.1f}MB)", text.size(),
              static_cast<double>(text.size()) / 1048576.0);
  auto sent = co_await producer.send_text(std::move(text), send_limit);
  if (sent) co_return true;
  log::error(target, "Palisar tunnel: producer sink write failed: {}", sent.error());
  co_return false;
}

// Serves one item of the producer socket; false when the writer must end.
asio::awaitable<bool> producer_item(Connection& producer, const platform::ws_client::Message& m) {
  switch (m.kind) {
    case FrameKind::Text:
      if (log::enabled(log::Level::Debug, target))
        log::debug(target, "Palisar tunnel: producer ack receipt: {}", receipt_preview(m.data));
      co_return true;
    case FrameKind::Close:
      log::warn(target, "Palisar tunnel: producer received Close frame: {}", close_frame_debug(m));
      co_return false;
    case FrameKind::Ping: {
      // The socket has answered it with a pong of the same payload: wait until that is out.
      const auto answered = co_await producer.ping_answered(m.ping_number, send_limit);
      if (answered) co_return true;
      log::error(target, "Palisar tunnel: Pong send failed");
      co_return false;
    }
    case FrameKind::Pong:
    case FrameKind::Binary:
    case FrameKind::TooLarge: co_return true;  // not asked for: a long message ends the socket
  }
  co_return true;
}

asio::awaitable<void> writer_task(Connection producer, std::shared_ptr<Responses> queue,
                                  std::shared_ptr<ProducerLost> lost) {
  using namespace asio::experimental::awaitable_operators;
  const WriterExit on_exit{queue, lost};
  auto next_ping = Clock::now() + keepalive_period;
  for (;;) {
    const auto wait = std::max(next_ping - Clock::now(), Clock::duration::zero());
    // Neither side throws when it loses the race (one of them does for every message); a
    // side that ended first with an error did so because the writer itself was cancelled.
    auto first = co_await (producer.next_or_cancelled(wait) || queue->pop_or_cancelled());
    if (auto* queued = std::get_if<1>(&first)) {
      if (!*queued) throw boost::system::system_error(queued->error());
      if (!**queued) {
        log::debug(target, "Palisar tunnel: all writer senders dropped");
        co_return;
      }
      const bool written = co_await write_queued(producer, std::move(***queued));
      if (!written) co_return;
      continue;
    }
    auto& got = std::get<0>(first);
    if (!got) throw boost::system::system_error(got.error());
    auto& item = *got;
    if (!item) {
      log::error(target, "Palisar tunnel: producer read error: {}", item.error());
      co_return;
    }
    if (*item) {
      const bool go_on = co_await producer_item(producer, **item);
      if (!go_on) co_return;
      continue;
    }
    if (Clock::now() < next_ping) continue;
    next_ping += keepalive_period;
    const auto pinged = co_await producer.ping({}, send_limit);
    if (!pinged) {
      log::error(target, "Palisar tunnel: producer ping send failed");
      co_return;
    }
  }
}

// -- the connection loop --

struct Relay {
  ResponseSender responses;
  std::shared_ptr<const ForwardingClient> client;
  std::shared_ptr<platform::async::Budget> requests;
};

// A forwarder that holds its request's room until its answer is queued.
asio::awaitable<void> forward_in_place([[maybe_unused]] platform::async::Budget::Hold room, TunnelRequest request,
                                       ResponseSender responses, std::shared_ptr<const ForwardingClient> client) {
  co_await handle_forwarded_request(std::move(request), std::move(responses), std::move(client));
}

// Sends the consumer's keep-alive ping once it is due; false when the send failed.
asio::awaitable<bool> ping_if_due(Connection& consumer, Clock::time_point& next_ping) {
  if (Clock::now() < next_ping) co_return true;
  next_ping += keepalive_period;
  const auto pinged = co_await consumer.ping({}, send_limit);
  if (pinged) co_return true;
  log::error(target, "Palisar tunnel: consumer ping send failed");
  co_return false;
}

// The signal's first version: a writer that ended before the loop began still counts.
constexpr std::uint64_t writer_running = 0;

// A signal's wait that ended first without a change did so because the whole wait was
// cancelled: that throws, so a cancellation never looks like a lost writer.
void throw_unless_changed(const std::optional<std::pair<bool, std::uint64_t>>& change) {
  if (!change) throw boost::system::system_error(asio::error::operation_aborted);
}

// Room for a request, waited for while the forwarders hold too much (still pinging and
// watching the writer); nullopt when the loop must end.
asio::awaitable<std::optional<platform::async::Budget::Hold>> room_for(Connection& consumer, const Relay& relay,
                                                                       ProducerLost& lost, std::size_t weight,
                                                                       Clock::time_point& next_ping) {
  using namespace asio::experimental::awaitable_operators;
  if (auto now = relay.requests->try_take(weight)) co_return now;
  for (;;) {
    const auto wait = std::max(next_ping - Clock::now(), Clock::duration::zero());
    auto first = co_await (relay.requests->take_for(weight, wait) || lost.changed_or_cancelled(writer_running));
    if (first.index() == 1) {
      throw_unless_changed(std::get<1>(first));
      log::error(target, "Palisar tunnel: producer connection lost, reconnecting");
      co_return std::nullopt;
    }
    if (auto& room = std::get<0>(first)) co_return std::move(room);
    const bool pinged = co_await ping_if_due(consumer, next_ping);
    if (!pinged) co_return std::nullopt;
  }
}

// Serves one text message of the consumer socket; false when the loop must end. A
// request is acknowledged once there is room for it, so that a request the agent
// cannot hold yet stays the broker's.
asio::awaitable<bool> consumer_text(Connection& consumer, std::string text, const Relay& relay, ProducerLost& lost,
                                    Clock::time_point& next_ping) {
  if (log::enabled(log::Level::Debug, target))
    log::debug(target, "Palisar tunnel: raw frame: {}", raw_frame_preview(text));
  auto unwrapped = unwrap_from_pulsar(text);
  std::string().swap(text);
  if (!unwrapped) {
    log::warn(target, "Palisar tunnel: failed to unwrap message: {}", unwrapped.error());
    co_return true;
  }
  std::optional<platform::async::Budget::Hold> room;
  auto* request = std::get_if<TunnelRequest>(&unwrapped->second);
  if (request) {
    room = co_await room_for(consumer, relay, lost, request_weight(*request), next_ping);
    if (!room) co_return false;
  }
  auto ack = acknowledgement(unwrapped->first);
  const auto acked = co_await consumer.send_text(std::move(ack), send_limit);
  if (!acked) {
    log::error(target, "Palisar tunnel: failed to ack, reconnecting");
    co_return false;
  }
  if (request) {
    auto forwarder = forward_in_place(std::move(*room), std::move(*request), relay.responses, relay.client);
    // On the worker that read the request: its answer goes out through sockets on this
    // worker too, so a small request wakes no other thread.
    platform::spawn_on(platform::local_strand(), "palisar forwarder", std::move(forwarder));
  }
  co_return true;
}

// Runs until the consumer socket ends, a ping fails or the writer ends.
asio::awaitable<void> connection_loop(Connection& consumer, const Relay& relay, ProducerLost& lost) {
  using namespace asio::experimental::awaitable_operators;
  auto next_ping = Clock::now() + keepalive_period;
  for (;;) {
    const auto wait = std::max(next_ping - Clock::now(), Clock::duration::zero());
    // The signal's side of the race loses it for every message: it does so without an
    // exception.
    auto first = co_await (consumer.next(wait) || lost.changed_or_cancelled(writer_running));
    if (first.index() == 1) {
      throw_unless_changed(std::get<1>(first));
      log::error(target, "Palisar tunnel: producer connection lost, reconnecting");
      co_return;
    }
    auto& item = std::get<0>(first);
    if (!item) {
      log::error(target, "Palisar tunnel: consumer error: {}", item.error());
      co_return;
    }
    if (!*item) {
      const bool pinged = co_await ping_if_due(consumer, next_ping);
      if (!pinged) co_return;
      continue;
    }
    auto& m = **item;
    if (m.kind == FrameKind::Close) {
      log::info(target, "Palisar tunnel: consumer closed");
      co_return;
    }
    // Pings are answered by the socket itself (whether that pong went out does not
    // matter here); binary messages and pongs are not ours.
    if (m.kind != FrameKind::Text) continue;
    const bool go_on = co_await consumer_text(consumer, std::move(m.data), relay, lost, next_ping);
    if (!go_on) co_return;
  }
}

// -- connection attempts --

// Waits one step while the agent is autonomous; true when it waited.
asio::awaitable<bool> waited_while_autonomous(const SharedConnectionMode& mode) {
  auto guard = co_await mode->lock();
  if (*guard != ConnectionMode::Autonomous) co_return false;
  log::debug(target, "Palisar tunnel: autonomous mode, waiting...");
  guard.unlock();
  co_await platform::async::sleep_for(autonomous_wait);
  co_return true;
}

asio::awaitable<std::optional<api::PalisarTunnelResponse>> authorize() {
  const api::AgentApi cloud(config::AgentConfig::read());
  auto answer = co_await cloud.authorize();
  if (!answer) co_return std::nullopt;
  co_return std::move(answer->palisar_tunnel);
}

asio::awaitable<std::expected<Connection, std::string>> open_socket(std::string url) {
  platform::ws_client::ConnectOptions options;
  options.timeout = connect_timeout;
  // A message goes out in writes of this size: a 1 MiB answer in a few system calls.
  options.read_buffer_bytes = socket_buffer_bytes;
  options.write_buffer_bytes = socket_buffer_bytes;
  co_return co_await Connection::connect(std::move(url), max_ws_message, options);
}

}  // namespace

asio::awaitable<void> relay_session(Connection consumer, Connection producer,
                                    std::shared_ptr<const ForwardingClient> client,
                                    std::shared_ptr<platform::async::Budget> requests,
                                    std::chrono::seconds disconnect_wait) {
  const auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<Responses>(
      ex, response_queue_capacity, [](const std::string& text) { return text.size(); }, max_queued_response_bytes);
  auto lost = std::make_shared<ProducerLost>(ex, false);
  Relay relay{ResponseSender(queue), std::move(client), std::move(requests)};
  platform::spawn("palisar writer", writer_task(std::move(producer), queue, lost));
  queue.reset();  // the writer holds the receiving end

  co_await connection_loop(consumer, relay, *lost);
  log::info(target, "Palisar tunnel disconnected, reconnecting in {}s...", disconnect_wait.count());
  co_await platform::async::sleep_for(disconnect_wait);
  // Leaving drops the loop's sender, the signal and the consumer socket.
}

namespace {

asio::awaitable<void> run(SharedConnectionMode mode, std::string agent_id,
                          std::shared_ptr<const ForwardingClient> client) {
  Backoff backoff;
  // Shared by every connection: forwarders of a dropped one still hold theirs.
  auto requests = platform::async::Budget::make(co_await asio::this_coro::executor, max_forwarded_request_bytes);
  for (;;) {
    const bool waited = co_await waited_while_autonomous(mode);
    if (waited) continue;
    auto grant = co_await authorize();
    if (!grant) {
      log::error(target, "Palisar tunnel: auth failed, retrying...");
      co_await backoff.wait();
      continue;
    }
    auto urls = tunnel_urls(settings::broker_consumer_url, settings::broker_producer_url, agent_id,
                            grant->consumer_token, grant->producer_token);
    log::info(target, "Palisar tunnel connecting consumer={} producer={}", urls.consumer_topic, producer_topic);
    auto consumer = co_await open_socket(std::move(urls.consumer));
    if (!consumer) {
      log::error(target, "Palisar tunnel: consumer connect failed: {}", consumer.error());
      co_await backoff.wait();
      continue;
    }
    auto producer = co_await open_socket(std::move(urls.producer));
    if (!producer) {
      log::error(target, "Palisar tunnel: producer connect failed: {}", producer.error());
      co_await backoff.wait();
      continue;  // drops the consumer socket
    }
    backoff.reset();
    log::info(target, "Palisar tunnel connected");
    co_await relay_session(std::move(*consumer), std::move(*producer), client, requests, backoff.current());
    backoff.grow();
  }
}

}  // namespace

TunnelUrls tunnel_urls(std::string_view consumer_base, std::string_view producer_base, std::string_view agent_id,
                       std::string_view consumer_token, std::string_view producer_token) {
  TunnelUrls urls;
  urls.consumer_topic = fmt::format("palisar-requests-{}", agent_id);
  urls.consumer = fmt::format("{}/{}/agent-{}?token={}&subscriptionType=Failover", consumer_base, urls.consumer_topic,
                              agent_id, consumer_token);
  urls.producer = fmt::format("{}/{}?token={}", producer_base, producer_topic, producer_token);
  return urls;
}

std::string_view receipt_preview(std::string_view text) { return platform::text::utf8_prefix(text, 120); }

std::string raw_frame_preview(std::string_view text) {
  if (text.size() <= raw_frame_logged) return std::string(text);
  return fmt::format("{}... ({} bytes)", platform::text::utf8_prefix(text, raw_frame_logged), text.size());
}

asio::awaitable<void> palisar_tunnel_task(SharedConnectionMode mode) {
  const std::string agent_id = config::AgentConfig::read().get_agent_id();
  if (agent_id.empty()) {
    log::error(target, "Palisar tunnel: no agent_id configured, not starting");
    co_return;
  }
  log::info(target, "Palisar tunnel starting for agent_id={}", agent_id);
  // Shared by every forwarder: no redirects, bounds on each local request, and one
  // budget for the answers of all.
  ForwardingClient forwarding;
  forwarding.answers = platform::async::Budget::make(platform::new_strand(), max_forwarded_answer_bytes);
  auto client = std::make_shared<const ForwardingClient>(std::move(forwarding));
  co_await run(std::move(mode), agent_id, std::move(client));
}

}  // namespace corvane::parts::palisar
