#include "terminal/manager.hpp"

#include "platform/text.hpp"
#include "terminal/log.hpp"
#include "terminal/pty.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>

namespace terminal {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, TunnelError>;

// value_ must hold the alternative that belongs to kind_, since std::get throws on a mismatch.
std::string TunnelError::display() const {
  switch (kind_) {
    case Kind::Frame: return std::get<FrameError>(value_).display();
    case Kind::Noise: return std::get<NoiseError>(value_).display();
    case Kind::Terminal: return std::get<TerminalError>(value_).display();
    case Kind::Io: return fmt::format("terminal i/o: {}", std::get<std::error_code>(value_).message());
    case Kind::ChannelClosed: return "outbound channel closed";
  }
  return {};
}

std::string TunnelError::debug() const {
  static constexpr std::array<std::string_view, 5> names{"Frame", "Noise", "Terminal", "Io", "ChannelClosed"};
  return corvane::platform::text::debug_form<Kind::ChannelClosed>(kind_, names, display());
}

void close_channel(EnvelopeChannel& channel) { channel.close(); }

// Drops one leading plus and then accepts digits only: "+90" gives 90 seconds, while an empty
// text, "-5", "0" or a number beyond 64 bits gives the default and a warning. An unset value gives
// the default silently.
std::chrono::duration<std::uint64_t> idle_ttl_from(std::optional<std::string_view> value) {
  const std::chrono::duration<std::uint64_t> fallback{default_idle_ttl_secs};
  if (!value) return fallback;
  std::string_view v = corvane::platform::text::trim(*value);
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t n = 0;
  bool ok = !v.empty();
  for (char c : v) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161 a final digit 5
    // still fits and gives the 64-bit maximum, while a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + d;
  }
  if (ok && n > 0) return std::chrono::duration<std::uint64_t>{n};
  log::warn(log::manager_target, "TERMINAL_IDLE_TTL_SECS={} is not a positive integer; using default {}s",
            corvane::platform::text::debug_quoted(*value), default_idle_ttl_secs);
  return fallback;
}

TerminalConfig TerminalConfig::defaults() {
  TerminalConfig c;
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* raw = std::getenv(std::string(idle_ttl_env).c_str());
  std::optional<std::string_view> value;
  // A variable that is not UTF-8 counts as unset.
  if (raw && corvane::platform::text::is_valid_utf8(raw)) value = raw;
  c.idle_ttl = idle_ttl_from(value);
  return c;
}

namespace {

constexpr std::size_t coalesce_target = 16384;
constexpr std::size_t loop_channel_capacity = 256;
// Shell-bound bytes a session may have waiting beyond its stream buffer before it is closed.
constexpr std::size_t session_input_backlog = 4 * 1024 * 1024;

// The manager's end of one session stream: a queue of shell-bound bytes drained by
// a writer on the session's own strand, so a shell that reads nothing holds up no
// one but itself.
class SessionInput : public std::enable_shared_from_this<SessionInput> {
 public:
  explicit SessionInput(const asio::any_io_executor& strand) : strand_(strand), stream_(strand) {}

  SessionStream& stream() { return stream_; }
  const asio::any_io_executor& strand() const { return strand_; }

  // Called from the loop. False when the backlog would pass its cap (nothing is queued).
  bool push(Bytes bytes) {
    const std::size_t n = bytes.size();
    // The cap covers queued bytes and the buffer being written. With 4,194,300 bytes pending, 4
    // more are accepted and 5 are refused. The test and the addition are separate steps, which
    // holds only while a single caller, the manager's loop, does the adding.
    if (pending_.load() + n > session_input_backlog) return false;
    pending_ += n;
    // queue_, writing_ and closed_ are touched only on the strand, so the bytes are posted there.
    // The handler owns a reference, so the object outlives a manager that drops it meanwhile.
    // Posting in call order keeps the bytes in order.
    asio::post(strand_, [self = shared_from_this(), b = std::move(bytes)]() mutable {
      // close may have run between the push and this handler. The bytes were counted already, so
      // they are given back here.
      if (self->closed_) {
        self->pending_ -= b.size();
        return;
      }
      self->queue_.push_back(std::move(b));
      // One writer at a time: two async_write calls on the same socket could mix the bytes of
      // their frames.
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->strand_, drain(self), log::task_ended("session input writer", [self] {
                         // The writer is gone: later pushes start a new one, and the queue is dropped.
                         self->writing_ = false;
                         self->closed_ = true;
                         self->drop_queue();
                       }));
      }
    });
    return true;
  }

  // Closes the shell-bound direction; queued bytes are dropped and a stuck write is abandoned.
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      self->drop_queue();
      self->cancel_write_.emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      self->stream_.shutdown(SessionStream::shutdown_send, ignored);
    });
  }

 private:
  // Gives back the queued bytes only. A buffer that drain has already taken out is subtracted by
  // drain itself, so nothing is subtracted twice.
  void drop_queue() {
    for (auto& b : queue_) pending_ -= b.size();
    queue_.clear();
  }

  static asio::awaitable<void> drain(std::shared_ptr<SessionInput> self) {
    while (!self->queue_.empty() && !self->closed_) {
      Bytes b = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto [ec, n] = co_await asio::async_write(
          self->stream_, asio::buffer(b),
          asio::bind_cancellation_slot(self->cancel_write_.slot(), asio::as_tuple(asio::use_awaitable)));
      self->pending_ -= b.size();
      if (ec) {
        // The PTY server is gone: drop what is left; its pump reports the end.
        self->closed_ = true;
        self->drop_queue();
      }
    }
    self->writing_ = false;
  }

  asio::any_io_executor strand_;
  SessionStream stream_;
  std::deque<Bytes> queue_;
  bool writing_ = false;
  bool closed_ = false;
  // Atomic because the loop's strand adds to it while the session's strand subtracts.
  std::atomic<std::size_t> pending_{0};
  asio::cancellation_signal cancel_write_;
};

struct SessionHandle {
  std::shared_ptr<SessionInput> input;
  // Moved forward by the client's frames and not by shell output, so a session whose client has
  // gone is reaped even while its shell keeps printing.
  Clock::time_point last_activity;
  // Tells this session apart from a later one with the same id: events of an older
  // generation find nothing to remove.
  std::uint64_t generation = 0;

  SessionHandle(std::shared_ptr<SessionInput> in, Clock::time_point t, std::uint64_t gen)
      : input(std::move(in)), last_activity(t), generation(gen) {}
  SessionHandle(SessionHandle&&) = default;
  // The handle owns the session, so assigning over one closes the session it held. The moved-from
  // handle is left with a null input, and its destructor then closes nothing.
  SessionHandle& operator=(SessionHandle&& o) noexcept {
    if (this != &o) {
      if (input) input->close();
      input = std::move(o.input);
      last_activity = o.last_activity;
      generation = o.generation;
    }
    return *this;
  }
  // Erasing a map entry is therefore all it takes to end a session; this covers a client's close,
  // the reaper, a dropped tunnel and the manager's own end.
  ~SessionHandle() {
    if (input) input->close();
  }
};

// A repeated handshake on the same tunnel replaces transport and client_tag and resets the
// reassembler, but leaves the sessions and the bound identity, so a client can reconnect to
// running shells.
struct TunnelState {
  std::optional<ResponderHandshake> pending_handshake;
  std::optional<NoiseSession> transport;
  Clock::time_point last_activity;
  Reassembler reassembler{reassembly_cap};
  std::map<Bytes, SessionHandle> sessions;
  // Taken from the latest completed handshake and put on each transport envelope sent.
  std::uint32_t client_tag = 0;
  std::optional<std::string> bound_identity;
};

struct InboundEnvelope {
  Bytes bytes;
};
struct InboundClosed {};
// A frame from a session's PTY server. Data sits in `bytes` behind room for the
// envelope's and the app frame's headers, so the loop seals the envelope in this buffer.
struct SessionOutput {
  TunnelId tunnel_id;
  Bytes session_id;
  TerminalFrame::Kind kind = TerminalFrame::Kind::Data;
  Bytes bytes;
};
struct SessionClosed {
  TunnelId tunnel_id;
  Bytes session_id;
  std::uint64_t generation = 0;
};
struct ReapTick {};
using LoopEvent = std::variant<InboundEnvelope, InboundClosed, SessionOutput, SessionClosed, ReapTick>;
using LoopChannel = corvane::platform::async::Queue<LoopEvent>;

// The comparison is strict: idling for exactly the TTL is not yet too long. Zero or negative idle
// time is ruled out first, as the cast to unsigned would turn a negative one into a huge value.
bool idle_longer_than(Clock::duration idle, std::chrono::duration<std::uint64_t> ttl) {
  if (idle <= Clock::duration::zero()) return false;
  const auto idle_ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count());
  constexpr std::uint64_t ns_per_s = 1'000'000'000;
  // A TTL above 18,446,744,073 seconds would overflow when turned into nanoseconds; it is taken as
  // one that is never reached.
  if (ttl.count() > std::numeric_limits<std::uint64_t>::max() / ns_per_s) return false;
  return idle_ns > ttl.count() * ns_per_s;
}

// Executor for new strands: the one beneath the caller's strand, when it has one.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  // A strand made on top of another strand would still take turns with everything on the outer
  // one, so one session could hold up the rest. Only these two strand types are unwrapped; another
  // executor is used as it is.
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// Where the output starts in a SessionOutput's bytes.
std::size_t output_offset(const Bytes& session_id) {
  return envelope_header_len + app_frame_header_len + session_id.size();
}

// The output behind room for the headers, with room for the seal's tag after it.
Bytes output_buffer(const Bytes& session_id, BytesView data) {
  const std::size_t at = output_offset(session_id);
  Bytes b;
  b.reserve(at + data.size() + noise_tag_len);
  b.resize(at);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Reads frames from the session stream and hands them to the loop until the stream ends.
asio::awaitable<void> pump(std::shared_ptr<SessionInput> input, TunnelId tunnel_id, Bytes session_id,
                           std::uint64_t generation, std::shared_ptr<LoopChannel> events) {
  TerminalFrameReader frames(input->stream());
  for (;;) {
    auto frame = co_await frames.read();
    if (!frame) {
      LoopEvent closed{SessionClosed{tunnel_id, std::move(session_id), generation}};
      co_await events->async_push(std::move(closed), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    SessionOutput out{tunnel_id, session_id, frame->kind, {}};
    if (frame->kind == TerminalFrame::Kind::Data) out.bytes = output_buffer(session_id, frame->data);
    LoopEvent output{std::move(out)};
    // Queued at once when there is room, without a pass through the scheduler: the frames
    // of one read are then all waiting when the loop next looks, and it packs them together.
    if (events->try_push(std::move(output))) continue;
    auto [ec] = co_await events->async_push(std::move(output), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the loop is gone
  }
}

class Manager {
 public:
  Manager(TerminalConfig config, Bytes private_key, std::shared_ptr<CapVerifier> verifier,
          std::shared_ptr<EnvelopeChannel> outbound, std::shared_ptr<LoopChannel> events, asio::any_io_executor base)
      : config_(std::move(config)),
        private_key_(std::move(private_key)),
        verifier_(std::move(verifier)),
        outbound_(std::move(outbound)),
        events_(std::move(events)),
        base_(std::move(base)) {}

  asio::awaitable<Result> run() {
    for (;;) {
      LoopEvent ev;
      // An event that on_output took from the queue but could not use goes first, which keeps the
      // order of the queue.
      if (next_) {
        ev = std::move(*next_);
        next_.reset();
      } else {
        // No structured binding of a non-trivial co_await result: g++ 12 destroys it twice.
        auto received = co_await events_->async_pop(asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(received)) co_return Result{};  // cancelled: the loop is being torn down
        ev = std::move(*std::get<1>(received));
      }
      if (std::holds_alternative<InboundClosed>(ev)) co_return Result{};
      Result r = co_await handle(ev);
      // An error here ends the loop for all tunnels. Undecodable envelopes, rejected handshake
      // messages and failed decryptions are therefore logged by their handlers and returned as
      // success.
      if (!r) co_return r;
    }
  }

 private:
  asio::awaitable<Result> handle(LoopEvent& ev) {
    if (auto* e = std::get_if<InboundEnvelope>(&ev)) co_return co_await on_envelope(e->bytes);
    if (auto* o = std::get_if<SessionOutput>(&ev)) co_return co_await on_output(std::move(*o));
    if (auto* c = std::get_if<SessionClosed>(&ev)) co_return co_await on_closed(*c);
    if (std::holds_alternative<ReapTick>(ev)) co_return co_await on_reap();
    co_return Result{};
  }

  // Encodes, seals and sends one frame on a tunnel with transport.
  asio::awaitable<Result> seal_and_send(const TunnelId& id, TunnelState& t, const AppFrame& frame) {
    // The caller must have made sure that t.transport is set: on_transport checks it before
    // dispatch, and on_output and send_close check it themselves.
    auto plain = AppFrame::encode(frame);
    if (!plain) co_return std::unexpected(TunnelError::frame(plain.error()));
    // Sealed straight into the envelope, after its header.
    Bytes envelope = encode_envelope(EnvelopeKind::Transport, id, t.client_tag, {});
    // The size must be exact, because the whole vector is sent: header, then as many bytes as the
    // plain text, then the tag.
    envelope.resize(envelope_header_len + plain->size() + noise_tag_len);
    auto ct = t.transport->seal_to(*plain, std::span(envelope).subspan(envelope_header_len));
    if (!ct) co_return std::unexpected(TunnelError::noise(ct.error()));
    co_return co_await send(std::move(envelope));
  }

  asio::awaitable<Result> send(Bytes envelope) {
    // The loop handles no other event while this waits for room, so a slow outbound channel holds
    // up all tunnels. A failed push means the channel is of no more use, and the error ends the
    // loop.
    auto [ec] = co_await outbound_->async_push(std::move(envelope), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(TunnelError::channel_closed());
    co_return Result{};
  }

  asio::awaitable<Result> send_open_ack(const TunnelId& id, TunnelState& t, const Bytes& sid, OpenAck status) {
    AppFrame f;
    f.session_id = sid;
    f.kind = AppFrameKind::OpenAck;
    f.payload = {static_cast<std::uint8_t>(status)};
    co_return co_await seal_and_send(id, t, f);
  }

  asio::awaitable<Result> send_close(const TunnelId& id, TunnelState& t, const Bytes& sid) {
    // Without transport there is nothing to seal with; this counts as success, since an error
    // would stop the loop.
    if (!t.transport) co_return Result{};
    AppFrame f;
    f.session_id = sid;
    f.kind = AppFrameKind::Close;
    co_return co_await seal_and_send(id, t, f);
  }

  asio::awaitable<Result> on_envelope(const Bytes& bytes) {
    auto env = decode_envelope(bytes);
    if (!env) {
      log::warn(log::manager_target, "terminal: dropping undecodable envelope: {}", env.error().display());
      co_return Result{};
    }
    switch (env->kind) {
      // Destroying the state closes each of its sessions. Their pumps report SessionClosed later,
      // and on_closed then finds no tunnel and does nothing.
      case EnvelopeKind::CloseTunnel: tunnels_.erase(env->tunnel_id); co_return Result{};
      case EnvelopeKind::Handshake: co_return co_await on_handshake(*env);
      case EnvelopeKind::Transport: co_return co_await on_transport(*env);
    }
    co_return Result{};
  }

  asio::awaitable<Result> on_handshake(const Envelope& env) {
    auto it = tunnels_.find(env.tunnel_id);
    if (it == tunnels_.end()) {
      // Only an unknown tunnel id is held to the limit, so a connected tunnel can repeat its
      // handshake when the table is full. A refused one gets no reply.
      if (tunnels_.size() >= config_.max_tunnels) {
        log::warn(log::manager_target, "terminal: refusing new tunnel, {} already connected (max_tunnels)",
                  tunnels_.size());
        co_return Result{};
      }
      it = tunnels_.emplace(env.tunnel_id, TunnelState{}).first;
      // Set at once, because a tunnel that never completes its handshake has no sessions and is
      // removed by the reaper on this time alone. A default time could look idle from the start.
      it->second.last_activity = Clock::now();
    }
    TunnelState& t = it->second;
    std::optional<ResponderHandshake> hs = std::exchange(t.pending_handshake, std::nullopt);
    if (!hs) {
      auto made = ResponderHandshake::create(private_key_);
      if (!made) co_return std::unexpected(TunnelError::noise(made.error()));
      hs.emplace(std::move(*made));
    }
    if (auto r = hs->read_initiator_msg(env.payload); !r) {
      log::warn(log::manager_target, "terminal: handshake failed, dropping tunnel: {}", r.error().display());
      tunnels_.erase(it);
      co_return Result{};
    }
    auto response = hs->write_response_msg();
    if (!response) {
      log::warn(log::manager_target, "terminal: handshake response failed: {}", response.error().display());
      tunnels_.erase(it);
      co_return Result{};
    }
    const TunnelId id = env.tunnel_id;
    const std::uint32_t tag = env.client_tag;
    Bytes envelope = encode_envelope(EnvelopeKind::Handshake, id, tag, *response);
    if (auto r = co_await send(std::move(envelope)); !r) co_return r;
    // The send may have waited: find the tunnel again.
    it = tunnels_.find(id);
    // Comes after the response, because this step consumes the handshake state that writes it.
    auto session = std::move(*hs).into_transport();
    if (!session) {
      log::warn(log::manager_target, "terminal: entering transport failed: {}", session.error().display());
      if (it != tunnels_.end()) tunnels_.erase(it);
      co_return Result{};
    }
    if (it == tunnels_.end()) co_return Result{};
    it->second.transport.emplace(std::move(*session));
    it->second.client_tag = tag;
    // A message half joined under the previous transport must not be continued with frames from
    // the new one.
    it->second.reassembler.reset();
    it->second.last_activity = Clock::now();
    co_return Result{};
  }

  asio::awaitable<Result> on_transport(const Envelope& env) {
    auto it = tunnels_.find(env.tunnel_id);
    if (it == tunnels_.end() || !it->second.transport) co_return Result{};
    TunnelState& t = it->second;
    // One buffer for every inbound message, grown to the largest seen (at most 64 KiB).
    const std::size_t need = std::min(env.payload.size(), noise_max_message_len);
    if (open_buffer_.size() < need) open_buffer_.resize(need);
    auto plain = t.transport->open_to(env.payload, open_buffer_);
    if (!plain) {
      log::warn(log::manager_target, "terminal: inbound decrypt failed on tunnel: {}", plain.error().display());
      co_return Result{};
    }
    // The buffer may be longer than this message and still hold bytes of an earlier one, so only
    // the part just written is decoded.
    auto frame = AppFrame::decode(BytesView(open_buffer_).first(*plain));
    if (!frame) {
      log::warn(log::manager_target, "terminal: inbound app frame decode failed: {}", frame.error().display());
      co_return Result{};
    }
    // Reached only by messages that decrypt and decode, so garbage sent under a tunnel's id does
    // not keep it from being reaped.
    t.last_activity = Clock::now();
    auto whole = t.reassembler.push(std::move(*frame));
    if (!whole) {
      log::warn(log::manager_target, "terminal: reassembly failed: {}", whole.error().display());
      // Drops partly joined data for the whole tunnel, while the sessions stay open.
      t.reassembler.reset();
      co_return Result{};
    }
    // An empty result means that more fragments are needed.
    if (!*whole) co_return Result{};
    // Counted anew for each complete message across all tunnels, as on_open needs it for the
    // manager-wide limit.
    std::size_t total = 0;
    for (const auto& [_, other] : tunnels_) total += other.sessions.size();
    co_return co_await dispatch(it->first, t, std::move(**whole), total);
  }

  asio::awaitable<Result> dispatch(const TunnelId& id, TunnelState& t, AppFrame frame, std::size_t total_sessions) {
    switch (frame.kind) {
      case AppFrameKind::Data: {
        auto s = t.sessions.find(frame.session_id);
        // Data can still arrive after a session has ended, so an unknown id is dropped without a
        // reply or an error.
        if (s == t.sessions.end()) co_return Result{};
        s->second.last_activity = Clock::now();
        const TerminalFrame data = TerminalFrame::make_data(std::move(frame.payload));
        co_return co_await to_shell(id, t, s, data);
      }
      case AppFrameKind::Open: co_return co_await on_open(id, t, frame, total_sessions);
      case AppFrameKind::Resize: {
        // Columns come first, then rows, two bytes each; bytes after the fourth are ignored.
        if (frame.payload.size() < 4) co_return Result{};
        auto s = t.sessions.find(frame.session_id);
        if (s == t.sessions.end()) co_return Result{};
        s->second.last_activity = Clock::now();
        const TerminalFrame resize =
            TerminalFrame::make_resize(read_u16(frame.payload.data()), read_u16(frame.payload.data() + 2));
        co_return co_await to_shell(id, t, s, resize);
      }
      // The client asked for this, so no Close goes back. The pump's later report finds the
      // session gone.
      case AppFrameKind::Close: t.sessions.erase(frame.session_id); co_return Result{};
      case AppFrameKind::Ping: {
        // A ping for a known session keeps it from being reaped; one for an unknown id is echoed
        // all the same.
        if (auto s = t.sessions.find(frame.session_id); s != t.sessions.end()) s->second.last_activity = Clock::now();
        // A joined ping too long for one message cannot be echoed.
        if (app_frame_header_len + frame.session_id.size() + frame.payload.size() > noise_max_plaintext_len)
          co_return Result{};
        // The payload may have been joined from several fragments, but the echo is a single, final
        // frame.
        frame.more = false;
        co_return co_await seal_and_send(id, t, frame);
      }
      case AppFrameKind::OpenAck: co_return Result{};
    }
    co_return Result{};
  }

  // Queues a frame for the session's shell; a session whose shell has stopped
  // reading past the backlog cap is closed.
  asio::awaitable<Result> to_shell(const TunnelId& id, TunnelState& t, std::map<Bytes, SessionHandle>::iterator s,
                                   const TerminalFrame& frame) {
    auto bytes = encode_terminal_frame(frame);
    if (!bytes) co_return std::unexpected(TunnelError::terminal(bytes.error()));
    if (s->second.input->push(std::move(*bytes))) co_return Result{};
    log::warn(log::manager_target, "terminal session {}: shell input backlog over {} bytes; closing session",
              lossy_utf8(s->first), session_input_backlog);
    // Copied before the erase, which destroys the key that s->first refers to.
    const Bytes sid = s->first;
    t.sessions.erase(s);
    co_return co_await send_close(id, t, sid);
  }

  asio::awaitable<Result> on_open(const TunnelId& id, TunnelState& t, const AppFrame& frame, std::size_t total) {
    const Bytes& p = frame.payload;
    std::uint16_t columns = 80, rows = 24;
    BytesView token;
    if (p.size() >= 6) {
      columns = read_u16(p.data());
      rows = read_u16(p.data() + 2);
      const std::size_t token_len = read_u16(p.data() + 4);
      if (p.size() >= 6 + token_len) token = BytesView(p).subspan(6, token_len);
    }
    const Bytes& sid = frame.session_id;
    if (auto s = t.sessions.find(sid); s != t.sessions.end()) {
      s->second.last_activity = Clock::now();
      co_return co_await send_open_ack(id, t, sid, OpenAck::Opened);
    }
    if (!verifier_->verify(sid, token)) co_return co_await send_open_ack(id, t, sid, OpenAck::TokenRejected);
    if (auto who = verifier_->identity_of(token)) {
      if (!t.bound_identity) t.bound_identity = *who;
      else if (*t.bound_identity != *who) co_return co_await send_open_ack(id, t, sid, OpenAck::IdentityMismatch);
    }
    if (t.sessions.size() >= config_.max_sessions_per_tunnel)
      co_return co_await send_open_ack(id, t, sid, OpenAck::TunnelFull);
    if (total >= config_.max_sessions) co_return co_await send_open_ack(id, t, sid, OpenAck::ManagerFull);
    open_session(id, t, sid, columns, rows);
    co_return co_await send_open_ack(id, t, sid, OpenAck::Opened);
  }

  void open_session(const TunnelId& id, TunnelState& t, const Bytes& sid, std::uint16_t columns, std::uint16_t rows) {
    auto input = std::make_shared<SessionInput>(asio::make_strand(base_));
    const asio::any_io_executor pty_strand = asio::make_strand(base_);
    SessionStream pty_end(pty_strand);
    connect_pair(input->stream(), pty_end);
    const std::uint64_t generation = ++generations_;
    // A PTY server that fails ends its end of the stream; the pump then reports Closed.
    asio::co_spawn(pty_strand, run_pty_server(sid, config_.shell, config_.cwd, std::move(pty_end)),
                   log::task_ended("PTY server", [] {}));
    input->push(Bytes{0x00, 0x01});
    input->push(*encode_terminal_frame(TerminalFrame::make_resize(columns, rows)));
    // A pump that fails still reports Closed, so the session does not linger.
    asio::co_spawn(input->strand(), pump(input, id, sid, generation, events_),
                   log::task_ended("session pump", [events = events_, id, sid, generation] {
                     events->try_push(LoopEvent{SessionClosed{id, sid, generation}});
                   }));
    t.sessions.insert_or_assign(sid, SessionHandle(std::move(input), Clock::now(), generation));
  }

  // Coalesces waiting output of the session behind the first and seals it in that same
  // buffer, between the headers written into its front room and the tag after it.
  asio::awaitable<Result> on_output(SessionOutput out) {
    if (out.kind == TerminalFrame::Kind::Resize) co_return Result{};
    const std::size_t at = output_offset(out.session_id);
    Bytes envelope = std::move(out.bytes);
    while (envelope.size() - at < coalesce_target) {
      std::optional<LoopEvent> more = events_->try_pop();
      if (!more) break;
      auto* o = std::get_if<SessionOutput>(&*more);
      if (o && o->kind == TerminalFrame::Kind::Data && o->tunnel_id == out.tunnel_id &&
          o->session_id == out.session_id) {
        // Room for as much as coalescing may gather, taken once.
        envelope.reserve(std::max(envelope.size() + o->bytes.size() - at, at + coalesce_target + shell_output_chunk) +
                         noise_tag_len);
        envelope.insert(envelope.end(), o->bytes.begin() + static_cast<std::ptrdiff_t>(at), o->bytes.end());
        continue;
      }
      next_ = std::move(more);
      break;
    }
    auto it = tunnels_.find(out.tunnel_id);
    if (it == tunnels_.end() || !it->second.transport) co_return Result{};
    if (out.session_id.size() > max_session_id_len)
      co_return std::unexpected(TunnelError::frame(FrameError::session_id_too_long(out.session_id.size())));
    put_envelope_header(envelope.data(), EnvelopeKind::Transport, it->first, it->second.client_tag);
    put_app_frame_header(envelope.data() + envelope_header_len, AppFrameKind::Data, false, out.session_id);
    const std::size_t plain_len = envelope.size() - envelope_header_len;
    envelope.resize(envelope.size() + noise_tag_len);
    auto sealed = it->second.transport->seal_to(BytesView(envelope).subspan(envelope_header_len, plain_len),
                                                std::span(envelope).subspan(envelope_header_len));
    if (!sealed) co_return std::unexpected(TunnelError::noise(sealed.error()));
    co_return co_await send(std::move(envelope));
  }

  // Only the session that ended is removed: a newer one with the same id stays.
  asio::awaitable<Result> on_closed(const SessionClosed& closed) {
    auto it = tunnels_.find(closed.tunnel_id);
    if (it == tunnels_.end()) co_return Result{};
    auto s = it->second.sessions.find(closed.session_id);
    // For example, a client closes generation 3 and reopens the id as generation 4; the late
    // report from pump 3 must not end the new shell.
    if (s == it->second.sessions.end() || s->second.generation != closed.generation) co_return Result{};
    it->second.sessions.erase(s);
    co_return co_await send_close(it->first, it->second, closed.session_id);
  }

  asio::awaitable<Result> on_reap() {
    const auto now = Clock::now();
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      TunnelState& t = it->second;
      // Ids are collected while the expired sessions are erased, and the closes are sent
      // afterwards, so no iterator into the session map is held across a wait.
      std::vector<Bytes> reaped;
      for (auto s = t.sessions.begin(); s != t.sessions.end();) {
        if (idle_longer_than(now - s->second.last_activity, config_.idle_ttl)) {
          reaped.push_back(s->first);
          s = t.sessions.erase(s);
        } else {
          ++s;
        }
      }
      for (const auto& sid : reaped) {
        log::info(log::manager_target, "terminal session {}: reaped after {}s idle (client gone)", lossy_utf8(sid),
                  config_.idle_ttl.count());
        if (auto r = co_await send_close(it->first, t, sid); !r) co_return r;
      }
      // The tunnel itself must have been idle too, so one that has just connected, or whose last
      // session has just closed, gets the full TTL to open another.
      if (t.sessions.empty() && idle_longer_than(now - t.last_activity, config_.idle_ttl)) {
        log::info(log::manager_target, "terminal: reaped idle tunnel with no sessions");
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
    co_return Result{};
  }

  TerminalConfig config_;
  Bytes private_key_;
  std::shared_ptr<CapVerifier> verifier_;
  std::shared_ptr<EnvelopeChannel> outbound_;
  std::shared_ptr<LoopChannel> events_;
  asio::any_io_executor base_;
  // An ordered map keeps references to other entries valid when one is added or removed.
  std::map<TunnelId, TunnelState> tunnels_;
  Bytes open_buffer_;
  std::optional<LoopEvent> next_;
  std::uint64_t generations_ = 0;
};

// Moves inbound envelopes into the loop's queue; tells the loop when the channel closes.
asio::awaitable<void> forward_inbound(std::shared_ptr<EnvelopeChannel> inbound, std::shared_ptr<LoopChannel> events) {
  for (;;) {
    auto received = co_await inbound->async_pop(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) {
      if (std::get<0>(received) != asio::experimental::error::channel_closed) co_return;  // cancelled
      // Travels through the same queue as the envelopes, so those received before the channel
      // closed are handled first.
      LoopEvent closed{InboundClosed{}};
      co_await events->async_push(std::move(closed), asio::as_tuple(asio::use_awaitable));
      // Stay until the loop has seen it and ends this wait.
      asio::steady_timer forever(co_await asio::this_coro::executor, Clock::duration::max());
      // Returning here would complete the || in run_on_strand and cancel the manager with events
      // still queued. This wait ends when the manager's run returns and its sibling branches are
      // cancelled.
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    LoopEvent ev{InboundEnvelope{std::move(*std::get<1>(received))}};
    auto [sec] = co_await events->async_push(std::move(ev), asio::as_tuple(asio::use_awaitable));
    if (sec) co_return;
  }
}

// The reap tick: the first at once, then every period; missed ticks come at once.
asio::awaitable<void> reap_ticks(Clock::duration period, std::shared_ptr<LoopChannel> events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    // Deadlines are absolute, so delays do not add up. With a 60-second period, a tick due at 60
    // that is held up until 130 is followed at once by the one due at 120, and then by the one at
    // 180.
    timer.expires_at(next);
    next += period;
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    LoopEvent tick{ReapTick{}};
    auto [sec] = co_await events->async_push(std::move(tick), asio::as_tuple(asio::use_awaitable));
    if (sec) co_return;
  }
}

}  // namespace

namespace {

// The loop and its feeders, on the tunnel's own strand: the branches of `||` and their
// cancellation then never run on two threads at once.
asio::awaitable<Result> run_on_strand(TerminalConfig config, Bytes private_key, std::shared_ptr<CapVerifier> verifier,
                                      std::shared_ptr<EnvelopeChannel> inbound,
                                      std::shared_ptr<EnvelopeChannel> outbound, asio::any_io_executor base) {
  const auto ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<LoopChannel>(ex, loop_channel_capacity);
  // Read before config is moved into the manager.
  const auto period = config.reap_interval;
  Result result;
  {
    Manager manager(std::move(config), std::move(private_key), std::move(verifier), std::move(outbound), events,
                    std::move(base));
    // The first branch to finish cancels the others. Index 0 is the manager's run, the only one
    // that carries a result; if another finishes first, result stays a success.
    auto first = co_await (manager.run() || forward_inbound(inbound, events) || reap_ticks(period, events));
    if (first.index() == 0) result = std::get<0>(std::move(first));
  }
  // The manager and its sessions are gone; release pumps waiting to hand over output.
  events->close();
  co_return result;
}

// Closes both channels when run_tunnel ends, however it ends (also when it is dropped).
struct CloseChannels {
  std::shared_ptr<EnvelopeChannel> inbound;
  std::shared_ptr<EnvelopeChannel> outbound;
  // Closing both lets whoever still waits on either channel find out that the tunnel loop has
  // ended.
  ~CloseChannels() {
    if (inbound) inbound->close();
    if (outbound) outbound->close();
  }
};

}  // namespace

asio::awaitable<Result> run_tunnel(TerminalConfig config, Bytes private_key, std::shared_ptr<CapVerifier> verifier,
                                   std::shared_ptr<EnvelopeChannel> inbound,
                                   std::shared_ptr<EnvelopeChannel> outbound) {
  // Holds its own references and lives in the coroutine frame, so the channels are closed on a
  // normal return, on an exception and when the coroutine is destroyed while suspended.
  CloseChannels closes{inbound, outbound};
  const auto base = base_executor(co_await asio::this_coro::executor);
  const auto strand = asio::make_strand(base);
  // The work runs on the new strand while the caller waits on its own executor. Sessions get base
  // and not this strand, which lets them run in parallel with the loop.
  co_return co_await asio::co_spawn(
      strand, run_on_strand(std::move(config), std::move(private_key), std::move(verifier), inbound, outbound, base),
      asio::use_awaitable);
}

}  // namespace terminal
