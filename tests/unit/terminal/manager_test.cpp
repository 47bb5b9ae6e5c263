#include "terminal/manager.hpp"

#include "terminal/async_support.hpp"
#include "terminal/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <signal.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

using namespace terminal;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A fatal check inside a coroutine, where ASSERT_* cannot return.
#define CO_ASSERT(cond)                      \
  do {                                       \
    if (!(cond)) {                           \
      ADD_FAILURE() << "failed: " #cond;     \
      co_return;                             \
    }                                        \
  } while (0)

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Accepts tokens starting "ok"; "ok:NAME" speaks for NAME.
struct FakeVerifier : CapVerifier {
  // Counts verify alone, not identity_of; the tests read it to tell whether an Open had its token
  // checked.
  std::atomic<int> verify_calls{0};
  bool verify(BytesView, BytesView token) override {
    ++verify_calls;
    return std::string_view(reinterpret_cast<const char*>(token.data()), token.size()).starts_with("ok");
  }
  // A plain "ok" is a valid token that names nobody and gives nullopt, while "ok:alice" gives
  // "alice".
  std::optional<std::string> identity_of(BytesView token) override {
    std::string t(token.begin(), token.end());
    if (t.starts_with("ok:")) return t.substr(3);
    return std::nullopt;
  }
};

// Layout of an Open payload: columns at byte 0, rows at 2, token length at 4, token from 6 on. A
// token "ok" therefore gives 8 bytes with the length field holding 2.
Bytes open_payload(std::uint16_t cols, std::uint16_t rows, std::string_view token) {
  Bytes p(6);
  put_u16(p.data(), cols);
  put_u16(p.data() + 2, rows);
  put_u16(p.data() + 4, static_cast<std::uint16_t>(token.size()));
  if (!token.empty()) p.insert(p.end(), token.begin(), token.end());
  return p;
}

AppFrame app(AppFrameKind kind, std::string_view sid, Bytes payload = {}, bool more = false) {
  AppFrame f;
  f.kind = kind;
  f.session_id = text(sid);
  f.payload = std::move(payload);
  f.more = more;
  return f;
}

// Collects log lines as "LEVEL: message" while the object lives. The sink keeps a pointer to the
// object and there is one sink for the process, so a LogLines must outlive the code it listens to,
// and two must not overlap: the first one destroyed would remove the other's sink. The tests
// therefore declare it before they start the tunnel.
class LogLines {
 public:
  LogLines() {
    log::set_sink([this](log::Level level, std::string_view, std::string_view msg) {
      // The sink runs on whichever thread logs, while the test may be searching the lines on
      // another.
      std::lock_guard lock(m_);
      lines_.push_back(fmt::format("{}: {}", level == log::Level::Warn ? "WARN" : level == log::Level::Info ? "INFO" : "ERROR", msg));
    });
  }
  ~LogLines() { log::set_sink({}); }
  bool has(std::string_view line) const {
    std::lock_guard lock(m_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  bool has_prefix(std::string_view p) const {
    std::lock_guard lock(m_);
    for (const auto& l : lines_)
      if (l.starts_with(p)) return true;
    return false;
  }
  std::string all() const {
    std::lock_guard lock(m_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// Signal 0 delivers nothing and only asks whether the process exists. An exited child that has not
// been reaped still exists, so this also waits for the reaping. A pid of 0, which shell_pid
// returns on failure, is never reported as gone; kill would take it to mean the caller's process
// group.
bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0; }

// run_tunnel on its channels, with browsers that play the initiator.
class Harness {
 public:
  // run_tunnel is started on the context itself, not on a strand: it must make its own.
  Harness(asio::io_context& io, TerminalConfig config)
      : io_(io),
        inbound(std::make_shared<EnvelopeChannel>(io.get_executor(), envelope_channel_capacity)),
        outbound(std::make_shared<EnvelopeChannel>(io.get_executor(), envelope_channel_capacity)),
        keys(*generate_keypair()),
        verifier(std::make_shared<FakeVerifier>()) {
    // The completion handler uses this object, so a Harness must stay alive until run_tunnel has
    // ended. That is why the helpers below close inbound and then wait for ended().
    asio::co_spawn(io, run_tunnel(std::move(config), keys.private_key, verifier, inbound, outbound),
                   [this](std::exception_ptr e, std::expected<void, TunnelError> r) {
                     // The result is stored before finished_ is set, under the same lock, so
                     // whoever has seen finished() return true can read result without locking. An
                     // exception sets finished_ but leaves result empty, which makes ended()
                     // return false.
                     std::lock_guard lock(result_mutex_);
                     if (e) ADD_FAILURE() << "run_tunnel threw";
                     else result = std::move(r);
                     finished_ = true;
                   });
  }

  static TerminalConfig config() {
    TerminalConfig c;
    c.shell = {"/bin/sh"};
    c.cwd = "/";
    return c;
  }

  asio::awaitable<void> send(Bytes envelope) { co_await inbound->push(std::move(envelope)); }

  // The next envelope for a tunnel; nullopt when none comes within the limit.
  asio::awaitable<std::optional<Bytes>> next_envelope(const TunnelId& id, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // One deadline covers the whole call, so a steady stream of envelopes for other tunnels cannot
    // stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The tunnels share one outbound channel, so a wait for tunnel 2 may pop output of tunnel 1.
      // Each popped envelope is filed under its own id and the loop looks again; a later call for
      // tunnel 1 finds its envelopes here first, in the order they arrived.
      auto& q = pending_[id];
      if (!q.empty()) {
        Bytes b = std::move(q.front());
        q.pop_front();
        co_return b;
      }
      auto got = co_await outbound->pop_for(deadline - std::chrono::steady_clock::now());
      if (!got || !*got) co_return std::nullopt;
      Bytes bytes = std::move(**got);
      auto env = decode_envelope(bytes);
      EXPECT_TRUE(env);
      if (env) pending_[env->tunnel_id].push_back(std::move(bytes));
    }
  }

  // Sees only envelopes that next_envelope has already popped, not those still in the channel. A
  // test must first wait for something sent later, such as another browser's sync(), for an empty
  // queue to mean anything.
  bool nothing_pending_for(const TunnelId& id) { return pending_[id].empty(); }

  // Waits until run_tunnel has ended.
  asio::awaitable<bool> ended(std::chrono::seconds limit = std::chrono::seconds(20)) {
    asio::steady_timer t(io_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    // True for an error result as well as for success: it says only that run_tunnel returned one.
    // Tests that care about the kind of end look into result.
    co_return finished() && result.has_value();
  }

  bool finished() const {
    std::lock_guard lock(result_mutex_);
    return finished_;
  }

  asio::io_context& io_;
  std::shared_ptr<EnvelopeChannel> inbound;
  std::shared_ptr<EnvelopeChannel> outbound;
  AgentKeypair keys;
  std::shared_ptr<FakeVerifier> verifier;
  // The outer optional is empty until run_tunnel ends; the expected inside tells success from a
  // TunnelError.
  std::optional<std::expected<void, TunnelError>> result;

 private:
  // Touched only by the test's own coroutine, so unlike finished_ it needs no lock.
  std::map<TunnelId, std::deque<Bytes>> pending_;
  mutable std::mutex result_mutex_;
  bool finished_ = false;
};

asio::awaitable<void> pause(asio::io_context& io, std::chrono::milliseconds d) {
  asio::steady_timer t(io, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls (bounded) until a process has gone.
asio::awaitable<bool> wait_gone(asio::io_context& io, pid_t pid) {
  // 2000 rounds of 10 ms give the process about 20 seconds.
  for (int i = 0; i < 2000 && !process_gone(pid); ++i) co_await pause(io, std::chrono::milliseconds(10));
  co_return process_gone(pid);
}

// One browser with its own tunnel id, made of 16 or however many bytes of the value n, so
// different n give different tunnels. session_ stays empty until handshake() succeeds, and send()
// and next() rely on it. The Harness is held by reference and must live longer.
class Browser {
 public:
  Browser(Harness& h, std::uint8_t n, std::uint32_t tag = 7) : h_(h), tag_(tag) {
    id_.fill(n);
  }

  const TunnelId& id() const { return id_; }
  std::uint32_t tag() const { return tag_; }

  // May be called again on the same object: the id stays, the keys are replaced, and a given tag
  // becomes the one that later envelopes must carry. A failed attempt leaves the previous session_
  // in place.
  asio::awaitable<bool> handshake(std::optional<std::uint32_t> tag = {}) {
    if (tag) tag_ = *tag;
    auto init = InitiatorHandshake::create(h_.keys.public_key);
    auto m1 = init->write_first_msg();
    co_await h_.send(encode_envelope(EnvelopeKind::Handshake, id_, tag_, *m1));
    // Output sealed under the previous keys may still be queued ahead of the answer.
    std::optional<Bytes> env;
    for (int i = 0; i < 10000; ++i) {
      // Transport envelopes met here are thrown away unopened, so shell output still queued at the
      // time of a second handshake never reaches `output`.
      env = co_await h_.next_envelope(id_);
      if (!env || decode_envelope(*env)->kind == EnvelopeKind::Handshake) break;
    }
    if (!env) co_return false;
    auto e = decode_envelope(*env);
    EXPECT_EQ(e->kind, EnvelopeKind::Handshake);
    EXPECT_EQ(e->client_tag, tag_);
    if (!init->read_response_msg(e->payload)) co_return false;
    session_.emplace(*std::move(*init).into_transport());
    co_return true;
  }

  asio::awaitable<void> send(const AppFrame& f) {
    // Sealing advances the Noise session, so frames have to reach run_tunnel in the order they
    // were sealed. One Noise message holds at most 65,535 bytes with its tag; the tests send
    // longer payloads as fragments with `more` set.
    auto ct = session_->seal(*AppFrame::encode(f));
    co_await h_.send(encode_envelope(EnvelopeKind::Transport, id_, tag_, *ct));
  }

  asio::awaitable<std::optional<AppFrame>> next(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto env = co_await h_.next_envelope(id_, limit);
    if (!env) co_return std::nullopt;
    auto e = decode_envelope(*env);
    EXPECT_EQ(e->kind, EnvelopeKind::Transport);
    EXPECT_EQ(e->client_tag, tag_);
    auto plain = session_->open(e->payload);
    EXPECT_TRUE(plain);
    if (!plain) co_return std::nullopt;
    auto f = AppFrame::decode(*plain);
    EXPECT_TRUE(f);
    if (!f) co_return std::nullopt;
    // This side has no reassembler, so a frame from run_tunnel must arrive whole.
    EXPECT_FALSE(f->more);
    co_return std::move(*f);
  }

  // The next frame that is not shell output (output is collected).
  asio::awaitable<std::optional<AppFrame>> next_control() {
    // Reads new frames only: a control frame that output_until() or sync() has already put into
    // `controls` is not returned here. The count bounds the number of output frames, while each
    // next() has its own time limit.
    for (int i = 0; i < 100000; ++i) {
      auto f = co_await next();
      if (!f || f->kind != AppFrameKind::Data) co_return f;
      output[str(f->session_id)] += str(f->payload);
    }
    co_return std::nullopt;
  }

  // Returns the status byte of the OpenAck, or nullopt if no usable answer came. It takes the next
  // frame that is not output for the answer, so a Close of another session arriving first would
  // fail the checks.
  asio::awaitable<std::optional<std::uint8_t>> open(std::string_view sid, std::string_view token,
                                                    std::uint16_t cols = 80, std::uint16_t rows = 24) {
    co_await send(app(AppFrameKind::Open, sid, open_payload(cols, rows, token)));
    auto f = co_await next_control();
    if (!f) co_return std::nullopt;
    EXPECT_EQ(f->kind, AppFrameKind::OpenAck);
    EXPECT_EQ(str(f->session_id), sid);
    EXPECT_EQ(f->payload.size(), 1u);
    if (f->payload.size() != 1) co_return std::nullopt;
    co_return f->payload[0];
  }

  // Collects output of a session until it contains `needle` (bounded).
  asio::awaitable<bool> output_until(std::string_view sid, std::string_view needle) {
    for (int i = 0; i < 100000; ++i) {
      // Text collected earlier is searched before anything is read, so a needle that is already
      // there succeeds at once. Tests need a fresh marker for each command.
      if (output[std::string(sid)].find(needle) != std::string::npos) co_return true;
      auto f = co_await next();
      if (!f) co_return false;
      if (f->kind == AppFrameKind::Data) {
        EXPECT_LE(f->payload.size(), 16383u + 8192u);
        output[str(f->session_id)] += str(f->payload);
      } else {
        controls.push_back(std::move(*f));
      }
    }
    co_return false;
  }

  // A ping round trip: every frame before its echo has been handled.
  asio::awaitable<bool> sync(std::string_view marker = "sync") {
    co_await send(app(AppFrameKind::Ping, "probe", text(marker)));
    for (int i = 0; i < 100000; ++i) {
      auto f = co_await next();
      if (!f) co_return false;
      // A Ping with another payload falls through to `controls`, which is how the tests notice an
      // echo that should not have been sent.
      if (f->kind == AppFrameKind::Ping && str(f->payload) == marker) co_return true;
      if (f->kind == AppFrameKind::Data) output[str(f->session_id)] += str(f->payload);
      else controls.push_back(std::move(*f));
    }
    co_return false;
  }

  // The shell's process id, asked from the shell itself.
  asio::awaitable<pid_t> shell_pid(std::string_view sid) {
    // The terminal echoes the typed line, which contains P$((1))ID= and so does not match; only
    // the shell's own answer reads P1ID=1234. with the number filled in.
    co_await send(app(AppFrameKind::Data, sid, text("echo P$((1))ID=$$.\n")));
    if (!co_await output_until(sid, "P1ID=")) co_return 0;
    const auto at = output[std::string(sid)].find("P1ID=");
    // The digits may be split over two Data frames, so reading goes on until the closing dot is
    // there. For "P1ID=1234." the number starts 5 characters after the match and atoi stops at the
    // dot.
    for (int i = 0; i < 1000 && output[std::string(sid)].find('.', at) == std::string::npos; ++i) {
      auto f = co_await next();
      if (!f) co_return 0;
      if (f->kind == AppFrameKind::Data) output[str(f->session_id)] += str(f->payload);
    }
    co_return static_cast<pid_t>(std::atoi(output[std::string(sid)].c_str() + at + 5));
  }

  // Keyed by session id and not reset when an id is opened again, so text of an old session stays
  // until a test clears it.
  std::map<std::string, std::string> output;
  std::vector<AppFrame> controls;

 private:
  Harness& h_;
  TunnelId id_;
  std::uint32_t tag_;
  std::optional<NoiseSession> session_;
};

// Like with_tunnel, but several threads run the context, so the test's coroutine and run_tunnel
// can be active at the same moment.
template <class Body>
void with_tunnel_on_threads(TerminalConfig config, unsigned threads, Body body) {
  terminal_test::run_coroutine_on_threads(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        Harness h(io, config);
        co_await body(io, h);
        close_channel(*h.inbound);
        EXPECT_TRUE(co_await h.ended());
      },
      threads, std::chrono::seconds(120));
}

// The body gets a running tunnel. A CO_ASSERT inside it leaves only the body, so the shutdown
// below still takes place and the Harness is not destroyed while run_tunnel uses it.
template <class Body>
void with_tunnel(TerminalConfig config, Body body) {
  terminal_test::run_coroutine(
      [&](asio::io_context& io) -> asio::awaitable<void> {
        Harness h(io, config);
        co_await body(io, h);
        // Ends every shell the test left open.
        close_channel(*h.inbound);
        EXPECT_TRUE(co_await h.ended());
      },
      std::chrono::seconds(120));
}

}  // namespace

TEST(RunTunnel, ShellSessionOutputResizeAndCloseAfterExit) {
  with_tunnel(Harness::config(), [](asio::io_context&, Harness& h) -> asio::awaitable<void> {
    Browser b(h, 1);
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_EQ(co_await b.open("s1", "ok", 100, 40), 0);
    // stty prints rows before columns, so 100 by 40 shows as "40 100". The marker is computed by
    // the shell because the typed command is echoed too: the echo contains M$((1+1)), and M2 can
    // only be real output.
    co_await b.send(app(AppFrameKind::Data, "s1", text("stty size; echo M$((1+1))\n")));
    EXPECT_TRUE(co_await b.output_until("s1", "40 100"));
    EXPECT_TRUE(co_await b.output_until("s1", "M2"));
    // Resize: a 3-byte payload is ignored, of 6 bytes only the first 4 count.
    const Bytes short_resize(3, 50);
    Bytes long_resize(6, 0xff);
    // The first four bytes become 120 columns and 30 rows; the two after them stay 0xff and must
    // not matter.
    put_u16(long_resize.data(), 120);
    put_u16(long_resize.data() + 2, 30);
    co_await b.send(app(AppFrameKind::Resize, "s1", short_resize));
    co_await b.send(app(AppFrameKind::Resize, "s1", long_resize));
    co_await b.send(app(AppFrameKind::Data, "s1", text("stty size; echo N$((2+2))\n")));
    EXPECT_TRUE(co_await b.output_until("s1", "N4"));
    EXPECT_NE(b.output["s1"].find("30 120"), std::string::npos);
    // Bulk output arrives whole and in order.
    co_await b.send(app(AppFrameKind::Data, "s1", text("head -c 300000 /dev/zero | tr '\\0' x; echo; echo E$((3+3))\n")));
    EXPECT_TRUE(co_await b.output_until("s1", "E6"));
    const std::string& out = b.output["s1"];
    // A lost, repeated or swapped piece with other text in it would break the unbroken run of
    // 300,000 characters.
    EXPECT_NE(out.find(std::string(300000, 'x')), std::string::npos);
    co_await b.send(app(AppFrameKind::Data, "s1", text("exit\n")));
    // What the shell still prints on its way out is collected, and then comes the Close that
    // run_tunnel sends unasked once a shell has exited.
    auto f = co_await b.next_control();
    CO_ASSERT(f);
    EXPECT_EQ(f->kind, AppFrameKind::Close);
    EXPECT_EQ(str(f->session_id), "s1");
    EXPECT_TRUE(f->payload.empty());
  });
}

TEST(RunTunnel, CloseEndsTheShellWithoutAnAnswer) {
  with_tunnel(Harness::config(), [](asio::io_context& io, Harness& h) -> asio::awaitable<void> {
    Browser b(h, 1);
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_EQ(co_await b.open("s1", "ok"), 0);
    const pid_t pid = co_await b.shell_pid("s1");
    EXPECT_GT(pid, 0);
    co_await b.send(app(AppFrameKind::Close, "s1"));
    // An answer to the Close would be read before the echo of this later Ping and end up in
    // `controls`.
    EXPECT_TRUE(co_await b.sync());
    EXPECT_TRUE(b.controls.empty()) << "an answer to Close";
    EXPECT_TRUE(co_await wait_gone(io, pid));
    // The session is gone: the same id opens a new one.
    EXPECT_EQ(co_await b.open("s1", "ok"), 0);
    // One check for each Open. The second one was checked as well, so it was not taken for a
    // session that is still open.
    EXPECT_EQ(h.verifier->verify_calls, 2);
  });
}

// Statuses met here: 0 the session is open, 1 the token is refused, 2 this tunnel has its 4
// sessions, 3 the 8 sessions of all tunnels are taken, 4 the token names another identity than the
// one this tunnel is bound to. Where several apply, an already open session wins, then the token;
// both 2 and 4 are shown to come before 3.
TEST(RunTunnel, OpenAckStatusesInTheirOrder) {
  with_tunnel(Harness::config(), [](asio::io_context&, Harness& h) -> asio::awaitable<void> {
    Browser a(h, 1), b(h, 2), c(h, 3);
    EXPECT_TRUE(co_await a.handshake());
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_TRUE(co_await c.handshake());

    EXPECT_EQ(co_await a.open("a0", "bad"), 1);
    // A 5-byte payload means no token; the fake verifier refuses an empty one.
    Bytes five = open_payload(80, 24, "");
    // Cuts the token length field in half, so the payload is one byte short of its fixed part.
    five.resize(5);
    const Bytes refused(1, 1);
    co_await a.send(app(AppFrameKind::Open, "a0", five));
    auto f = co_await a.next_control();
    EXPECT_TRUE(f && f->kind == AppFrameKind::OpenAck && f->payload == refused);
    // A token length past the payload's end gives an empty token.
    Bytes past_end = open_payload(80, 24, "ok");
    put_u16(past_end.data() + 4, 9);
    co_await a.send(app(AppFrameKind::Open, "a0", past_end));
    f = co_await a.next_control();
    EXPECT_TRUE(f && f->kind == AppFrameKind::OpenAck && f->payload == refused);

    // a0 was refused three times above and opens now, so a refusal leaves no session behind.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await a.open("a" + std::to_string(i), "ok"), 0);
    const int calls = h.verifier->verify_calls;
    EXPECT_EQ(co_await a.open("a2", "bad"), 0) << "an open session answers 0";
    EXPECT_EQ(h.verifier->verify_calls, calls) << "the token of an open session is not checked";
    EXPECT_EQ(co_await a.open("a4", "bad"), 1) << "a bad token comes before a full tunnel";
    EXPECT_EQ(co_await a.open("a4", "ok"), 2);

    // These four bring the total to 8, which is the limit over all tunnels.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await b.open("b" + std::to_string(i), "ok"), 0);
    EXPECT_EQ(co_await a.open("a4", "ok"), 2) << "a full tunnel comes before all tunnels full";
    // Tunnel c has no session of its own, so only the total can refuse it. The plain "ok" names
    // nobody and binds no identity, which leaves the tunnel free for alice below.
    EXPECT_EQ(co_await c.open("c0", "ok"), 3);
    // The identity is bound although the Open was refused for the count.
    EXPECT_EQ(co_await c.open("c1", "ok:alice"), 3);
    EXPECT_EQ(co_await c.open("c2", "ok:bob"), 4);
    EXPECT_EQ(co_await c.open("c3", "ok:alice"), 3);
    // Closing one session makes room for another tunnel.
    co_await b.send(app(AppFrameKind::Close, "b0"));
    // No sync is needed in between: inbound is one queue, so the Close is handled first and the
    // total is already down to 7.
    EXPECT_EQ(co_await c.open("c4", "ok:alice"), 0);
  });
}

TEST(RunTunnel, FifthTunnelRefusedAndRehandshakeKeepsSessions) {
  LogLines logs;
  with_tunnel(Harness::config(), [&](asio::io_context&, Harness& h) -> asio::awaitable<void> {
    std::vector<std::unique_ptr<Browser>> browsers;
    for (std::uint8_t i = 1; i <= 4; ++i) {
      browsers.push_back(std::make_unique<Browser>(h, i));
      EXPECT_TRUE(co_await browsers.back()->handshake());
    }
    Browser& first = *browsers.front();
    EXPECT_EQ(co_await first.open("s1", "ok"), 0);
    co_await first.send(app(AppFrameKind::Data, "s1", text("X=kept\n")));

    Browser fifth(h, 5);
    // The first message is sent by hand because Browser::handshake() would wait out its whole
    // limit for an answer that must not come.
    auto init = InitiatorHandshake::create(h.keys.public_key);
    co_await h.send(encode_envelope(EnvelopeKind::Handshake, fifth.id(), 1, *init->write_first_msg()));
    // The ping goes in after the fifth handshake, so its echo shows that the refusal has happened.
    // While waiting, next_envelope files any answer for the fifth id, which gives the emptiness
    // check below its meaning.
    EXPECT_TRUE(co_await first.sync());
    EXPECT_TRUE(logs.has("WARN: terminal: refusing new tunnel, 4 already connected (max_tunnels)")) << logs.all();
    EXPECT_TRUE(h.nothing_pending_for(fifth.id()));

    // Same id, new keys and a new client tag: the shell and its variable survive.
    EXPECT_TRUE(co_await first.handshake(99));
    co_await first.send(app(AppFrameKind::Data, "s1", text("echo V=$X$((1))\n")));
    EXPECT_TRUE(co_await first.output_until("s1", "V=kept1"));
  });
}

TEST(RunTunnel, GarbageHandshakeDropsAnEstablishedTunnelWithItsSessions) {
  LogLines logs;
  with_tunnel(Harness::config(), [&](asio::io_context& io, Harness& h) -> asio::awaitable<void> {
    Browser b(h, 1);
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_EQ(co_await b.open("s1", "ok"), 0);
    const pid_t pid = co_await b.shell_pid("s1");
    // A Handshake for a live tunnel is acted on, not ignored. A sync cannot follow, since the keys
    // go with the tunnel; the end of the shell is the sign that the envelope was handled.
    co_await h.send(encode_envelope(EnvelopeKind::Handshake, b.id(), 1, Bytes(48, 0x42)));
    EXPECT_TRUE(co_await wait_gone(io, pid));
    EXPECT_TRUE(logs.has_prefix("WARN: terminal: handshake failed, dropping tunnel: noise: ")) << logs.all();
    // A fresh handshake makes a new tunnel with no sessions: the old id opens again.
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_EQ(co_await b.open("s1", "ok"), 0);
  });
}

TEST(RunTunnel, PingsEchoAndFragmentsJoin) {
  LogLines logs;
  with_tunnel(Harness::config(), [&](asio::io_context&, Harness& h) -> asio::awaitable<void> {
    Browser b(h, 1);
    EXPECT_TRUE(co_await b.handshake());
    Bytes payload(1000);
    // 31 is odd, so multiplying by it modulo 256 reaches all byte values within 256 steps; index 9
    // gives 279, stored as 23. The echo must return arbitrary binary data, not just text.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
    co_await b.send(app(AppFrameKind::Ping, "nobody", payload));
    auto echo = co_await b.next();
    CO_ASSERT(echo);
    EXPECT_EQ(echo->kind, AppFrameKind::Ping);
    EXPECT_EQ(str(echo->session_id), "nobody");
    EXPECT_EQ(echo->payload, payload);

    // 100,000 bytes in fragments: joined, too long to echo.
    for (int i = 0; i < 4; ++i) co_await b.send(app(AppFrameKind::Ping, "big", Bytes(25000, 'p'), i < 3));
    // A fragmented Ping whose join fits one message is echoed once, whole.
    co_await b.send(app(AppFrameKind::Ping, "small", text("ab"), true));
    co_await b.send(app(AppFrameKind::Ping, "small", text("cd"), false));
    // Frames are answered in order, so an echo of "big" would have come first and failed the
    // checks below.
    echo = co_await b.next();
    CO_ASSERT(echo);
    EXPECT_EQ(str(echo->session_id), "small");
    EXPECT_EQ(str(echo->payload), "abcd");
    EXPECT_TRUE(co_await b.sync());
    EXPECT_TRUE(b.controls.empty()) << "the joined 100,000-byte ping was echoed";
    EXPECT_FALSE(logs.has_prefix("WARN: terminal: reassembly failed"));

    // Over the 1 MiB cap: the reassembler is reset and the tunnel goes on.
    for (int i = 0; i < 17; ++i) co_await b.send(app(AppFrameKind::Data, "x", Bytes(65000, 'd'), true));
    // Sixteen fragments hold 1,040,000 bytes and still fit; the seventeenth makes 1,105,000 and
    // passes the cap of 1,048,576. The ping after it needs a reassembler that works again.
    EXPECT_TRUE(co_await b.sync("after-cap"));
    EXPECT_TRUE(logs.has("WARN: terminal: reassembly failed: reassembled frame exceeded cap of 1048576 bytes"))
        << logs.all();
  });
}

TEST(RunTunnel, BadInputIsLoggedAndDropped) {
  LogLines logs;
  with_tunnel(Harness::config(), [&](asio::io_context&, Harness& h) -> asio::awaitable<void> {
    Browser b(h, 1);
    EXPECT_TRUE(co_await b.handshake());
    co_await h.send(Bytes(21, 0));
    co_await h.send(encode_envelope(EnvelopeKind::Transport, b.id(), 1, Bytes(40, 0)));
    // A Transport for an unknown tunnel is dropped silently.
    TunnelId other;
    other.fill(9);
    co_await h.send(encode_envelope(EnvelopeKind::Transport, other, 1, Bytes(40, 0)));
    // Also shows that the failed decryption did not put the session out of step: frames sealed
    // under the same keys still open.
    EXPECT_TRUE(co_await b.sync());
    EXPECT_TRUE(logs.has("WARN: terminal: dropping undecodable envelope: buffer too short: need 22 bytes, got 21"));
    EXPECT_TRUE(logs.has_prefix("WARN: terminal: inbound decrypt failed on tunnel: noise: ")) << logs.all();
    // A CloseTunnel forgets the tunnel: its handshake is needed again.
    co_await h.send(encode_envelope(EnvelopeKind::CloseTunnel, b.id(), 1, {}));
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_TRUE(co_await b.sync());
  });
}

TEST(RunTunnel, IdleSessionsAndTunnelsAreReaped) {
  LogLines logs;
  TerminalConfig config = Harness::config();
  // A session counts as idle after one second, and the reaper looks every 200 ms. The test then
  // sends nothing more, so the Close below arrives without any request.
  config.idle_ttl = std::chrono::duration<std::uint64_t>(1);
  config.reap_interval = std::chrono::milliseconds(200);
  with_tunnel(config, [&](asio::io_context& io, Harness& h) -> asio::awaitable<void> {
    Browser b(h, 1);
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_EQ(co_await b.open("s1", "ok"), 0);
    const pid_t pid = co_await b.shell_pid("s1");
    auto f = co_await b.next_control();
    CO_ASSERT(f);
    EXPECT_EQ(f->kind, AppFrameKind::Close);
    EXPECT_EQ(str(f->session_id), "s1");
    EXPECT_TRUE(co_await wait_gone(io, pid));
    // The tunnel goes only after its session has been reaped, so its log line may come later; 500
    // rounds of 20 ms wait up to about 10 seconds.
    for (int i = 0; i < 500 && !logs.has("INFO: terminal: reaped idle tunnel with no sessions"); ++i)
      co_await pause(io, std::chrono::milliseconds(20));
    EXPECT_TRUE(logs.has("INFO: terminal session s1: reaped after 1s idle (client gone)")) << logs.all();
    EXPECT_TRUE(logs.has("INFO: terminal: reaped idle tunnel with no sessions")) << logs.all();
  });
}

TEST(RunTunnel, ClosingInboundEndsWithSuccessAndEndsEveryShell) {
  // Written without with_tunnel because the test closes inbound itself and needs the result and
  // the process ids after the end.
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    Harness h(io, Harness::config());
    Browser a(h, 1), b(h, 2);
    EXPECT_TRUE(co_await a.handshake());
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_EQ(co_await a.open("s1", "ok"), 0);
    // The same session id as in the other tunnel, yet a second shell: ids belong to their tunnel.
    EXPECT_EQ(co_await b.open("s1", "ok"), 0);
    const pid_t p1 = co_await a.shell_pid("s1");
    const pid_t p2 = co_await b.shell_pid("s1");
    close_channel(*h.inbound);
    EXPECT_TRUE(co_await h.ended());
    EXPECT_TRUE(h.result && *h.result);
    EXPECT_TRUE(co_await wait_gone(io, p1));
    EXPECT_TRUE(co_await wait_gone(io, p2));
  });
}

TEST(RunTunnel, ClosedOutboundEndsWithItsError) {
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    Harness h(io, Harness::config());
    close_channel(*h.outbound);
    Browser b(h, 1);
    auto init = InitiatorHandshake::create(h.keys.public_key);
    // This calls for an answer that cannot be delivered. It is sent by hand, as
    // Browser::handshake() would wait for that answer.
    co_await h.send(encode_envelope(EnvelopeKind::Handshake, b.id(), 1, *init->write_first_msg()));
    EXPECT_TRUE(co_await h.ended());
    CO_ASSERT(h.result);
    CO_ASSERT(!(*h.result));
    EXPECT_EQ(h.result->error().display(), "outbound channel closed");
  });
}

TEST(RunTunnel, UnusablePrivateKeyEndsWithTheNoiseError) {
  terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
    auto inbound = std::make_shared<EnvelopeChannel>(io.get_executor(), 256);
    auto outbound = std::make_shared<EnvelopeChannel>(io.get_executor(), 256);
    std::optional<std::expected<void, TunnelError>> result;
    asio::co_spawn(io, run_tunnel(Harness::config(), Bytes(5, 1), std::make_shared<FakeVerifier>(), inbound, outbound),
                   [&](std::exception_ptr, std::expected<void, TunnelError> r) { result = std::move(r); });
    TunnelId id{};
    // With a usable key, a bad handshake costs only its tunnel. Here the key is 5 bytes long, so
    // no handshake could succeed and run_tunnel itself ends with the error.
    co_await inbound->push(encode_envelope(EnvelopeKind::Handshake, id, 1, Bytes(48, 1)));
    for (int i = 0; i < 2000 && !result; ++i) co_await pause(io, std::chrono::milliseconds(10));
    CO_ASSERT(result);
    CO_ASSERT(!(*result));
    EXPECT_TRUE(result->error().display().starts_with("noise: ")) << result->error().display();
  });
}

// A shell that reads nothing: its backlog closes that session and no other is held up.
TEST(RunTunnel, ShellThatReadsNothingHoldsUpNoOtherSession) {
  LogLines logs;
  TerminalConfig config = Harness::config();
  with_tunnel(config, [&](asio::io_context&, Harness& h) -> asio::awaitable<void> {
    Browser stuck(h, 1), live(h, 2);
    EXPECT_TRUE(co_await stuck.handshake());
    EXPECT_TRUE(co_await live.handshake());
    EXPECT_EQ(co_await stuck.open("s", "ok"), 0);
    EXPECT_EQ(co_await live.open("s", "ok"), 0);
    // Stop the stuck shell: it reads no more input. Its terminal is raw and echoes
    // nothing first, so the terminal's own input queue fills and then takes no more:
    // a canonical terminal would discard the bytes of an over-long line and echo the
    // rest, and how far the backlog then grew would depend on the threads' speeds.
    const pid_t pid = co_await stuck.shell_pid("s");
    CO_ASSERT(pid > 0);
    co_await stuck.send(app(AppFrameKind::Data, "s", text("stty raw -echo; echo RA''W\n")));
    EXPECT_TRUE(co_await stuck.output_until("s", "RAW"));
    ::kill(pid, SIGSTOP);
    const Bytes chunk(60000, 'k');
    std::optional<AppFrame> closed;
    for (int i = 0; i < 1000 && !closed; ++i) {  // at most 60 MB: the close comes past 4 MiB held
      co_await stuck.send(app(AppFrameKind::Data, "s", chunk));
      // The live session answers between the stuck one's frames.
      if (i % 20 == 0) {
        co_await live.send(app(AppFrameKind::Data, "s", text("echo L$((" + std::to_string(i) + "+1))\n")));
        EXPECT_TRUE(co_await live.output_until("s", "L" + std::to_string(i + 1)));
      }
      EXPECT_TRUE(co_await stuck.sync());
      for (auto& f : stuck.controls)
        if (f.kind == AppFrameKind::Close) closed = f;
    }
    ::kill(pid, SIGCONT);
    CO_ASSERT(closed);
    EXPECT_EQ(str(closed->session_id), "s");
    EXPECT_TRUE(logs.has("WARN: terminal session s: shell input backlog over 4194304 bytes; closing session"))
        << logs.all();
  });
}

TEST(TerminalConfigTest, IdleTtlFromTheEnvironmentValue) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t secs;
    bool warns;
  };
  // 18446744073709551615 is the largest 64-bit value and is accepted; one more overflows and falls
  // back to 300. The literals are split after the hex escapes because an escape would otherwise
  // swallow the digits that follow it.
  const std::vector<Case> cases{
      {std::nullopt, 300, false},
      {" 45 ", 45, false},
      {"\t45\n", 45, false},
      // Unicode white space: NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEXT LINE.
      {"\xC2\xA0" "45" "\xE3\x80\x80", 45, false},
      {"\xC2\x85" "12", 12, false},
      // ZERO WIDTH SPACE is not white space.
      {"\xE2\x80\x8B" "45", 300, true},
      {"+7", 7, false},
      {"007", 7, false},
      {"18446744073709551615", 18446744073709551615ull, false},
      {"18446744073709551616", 300, true},
      {"0", 300, true},
      {"", 300, true},
      {"   ", 300, true},
      {"-5", 300, true},
      {"10s", 300, true},
      {"+", 300, true},
      {"++5", 300, true},
      {"1 0", 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + std::string(*c.value) + "\"" : "<unset>");
    // A new collector for each value, so a warning from an earlier case cannot satisfy or spoil
    // this one.
    LogLines logs;
    EXPECT_EQ(idle_ttl_from(c.value).count(), c.secs);
    EXPECT_EQ(logs.has_prefix("WARN: TERMINAL_IDLE_TTL_SECS="), c.warns) << logs.all();
  }
  LogLines logs;
  idle_ttl_from("0");
  EXPECT_TRUE(logs.has("WARN: TERMINAL_IDLE_TTL_SECS=\"0\" is not a positive integer; using default 300s"));
  // The value is quoted in the message, so a quote inside it has to appear escaped.
  idle_ttl_from("a\"b");
  EXPECT_TRUE(logs.has("WARN: TERMINAL_IDLE_TTL_SECS=\"a\\\"b\" is not a positive integer; using default 300s"))
      << logs.all();
}

// The environment belongs to the whole process, so the variable is removed at the start, in case
// it was set outside, and again at the end for the tests that follow.
TEST(TerminalConfigTest, Defaults) {
  ::unsetenv("TERMINAL_IDLE_TTL_SECS");
  const auto c = TerminalConfig::defaults();
  EXPECT_EQ(c.shell, (std::vector<std::string>{"/bin/bash", "-l"}));
  EXPECT_EQ(c.cwd, "/root");
  EXPECT_EQ(c.idle_ttl.count(), 300u);
  EXPECT_EQ(c.max_sessions, 8u);
  EXPECT_EQ(c.max_sessions_per_tunnel, 4u);
  EXPECT_EQ(c.max_tunnels, 4u);
  ::setenv("TERMINAL_IDLE_TTL_SECS", " 45 ", 1);
  EXPECT_EQ(TerminalConfig::defaults().idle_ttl.count(), 45u);
  ::setenv("TERMINAL_IDLE_TTL_SECS", "\xff", 1);
  {
    // Unlike a malformed number, which falls back with a warning, this value has to give the
    // default silently.
    LogLines logs;
    EXPECT_EQ(TerminalConfig::defaults().idle_ttl.count(), 300u);
    EXPECT_FALSE(logs.has_prefix("WARN:")) << "a value that is not UTF-8 counts as unset";
  }
  ::unsetenv("TERMINAL_IDLE_TTL_SECS");
}

TEST(RunTunnel, OneTunnelsBadInputLeavesAnotherTunnelsSessionsAlone) {
  LogLines logs;
  with_tunnel(Harness::config(), [&](asio::io_context&, Harness& h) -> asio::awaitable<void> {
    Browser bad(h, 1), good(h, 2);
    EXPECT_TRUE(co_await bad.handshake());
    EXPECT_TRUE(co_await good.handshake());
    EXPECT_EQ(co_await good.open("s", "ok"), 0);
    co_await good.send(app(AppFrameKind::Data, "s", text("KEEP=yes\n")));
    // Everything the bad tunnel can send that is refused.
    co_await h.send(Bytes(1, 2));
    co_await h.send(encode_envelope(EnvelopeKind::Transport, bad.id(), 1, Bytes(16, 0)));
    // More than the 65,535 bytes a Noise message can have, whereas the envelope before it is just
    // long enough for an authentication tag.
    co_await h.send(encode_envelope(EnvelopeKind::Transport, bad.id(), 1, Bytes(70000, 1)));
    co_await bad.send(app(AppFrameKind::Open, "", Bytes{}));
    co_await bad.send(app(AppFrameKind::Resize, "s", Bytes(2, 0)));
    co_await bad.send(app(AppFrameKind::OpenAck, "s", Bytes(1, 0)));
    // The good tunnel has a session with this same id; the Close may only be looked up among the
    // sender's own sessions.
    co_await bad.send(app(AppFrameKind::Close, "s"));
    // Comes last because it drops the bad tunnel, and the frames above are meant to reach it while
    // it is established.
    co_await h.send(encode_envelope(EnvelopeKind::Handshake, bad.id(), 1, Bytes(100, 7)));
    // The variable was set before the bad input, so K=yes1 shows the same shell and not a
    // replacement.
    co_await good.send(app(AppFrameKind::Data, "s", text("echo K=$KEEP$((1))\n")));
    EXPECT_TRUE(co_await good.output_until("s", "K=yes1"));
    EXPECT_TRUE(logs.has_prefix("WARN: terminal: handshake failed, dropping tunnel: ")) << logs.all();
  });
}

// A session id reused right after its Close: the old shell's late Closed must not
// remove the new session.
TEST(RunTunnel, SessionIdReusedAfterCloseKeepsTheNewSession) {
  with_tunnel(Harness::config(), [](asio::io_context& io, Harness& h) -> asio::awaitable<void> {
    Browser b(h, 1);
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_EQ(co_await b.open("s", "ok"), 0);
    const pid_t old_shell = co_await b.shell_pid("s");
    CO_ASSERT(old_shell > 0);
    co_await b.send(app(AppFrameKind::Close, "s"));
    // Sent without waiting for the old shell to end, so that its end falls into the lifetime of
    // the new session.
    EXPECT_EQ(co_await b.open("s", "ok"), 0);
    // The old shell ends; its pump's Closed reaches the loop after the new Open.
    EXPECT_TRUE(co_await wait_gone(io, old_shell));
    // The process may be gone before its pump has reported to the loop; the pause gives that
    // report time to arrive, and the sync then shows that the loop is still serving.
    co_await pause(io, std::chrono::milliseconds(300));
    EXPECT_TRUE(co_await b.sync());
    b.output.clear();
    co_await b.send(app(AppFrameKind::Data, "s", text("echo NEW$((40+2))\n")));
    EXPECT_TRUE(co_await b.output_until("s", "NEW42"));
    for (const auto& f : b.controls) EXPECT_NE(f.kind, AppFrameKind::Close) << "the new session was closed";
  });
}

// Both channels are closed whenever run_tunnel ends: after a normal end the outbound
// one (its reader learns the end), after an error the inbound one (senders are not held).
TEST(RunTunnel, ChannelsAreClosedAfterEveryKindOfEnd) {
  struct Case {
    std::string name;
    bool error_end;
  };
  for (const Case& c : {Case{"inbound closed: success", false}, Case{"unusable key: error", true}}) {
    SCOPED_TRACE(c.name);
    terminal_test::run_coroutine([&](asio::io_context& io) -> asio::awaitable<void> {
      // The small capacity matters for the three pushes at the end: a channel that was still open
      // would take two and leave the third waiting.
      auto inbound = std::make_shared<EnvelopeChannel>(io.get_executor(), 2);
      auto outbound = std::make_shared<EnvelopeChannel>(io.get_executor(), 2);
      std::optional<std::expected<void, TunnelError>> result;
      const Bytes key = c.error_end ? Bytes(5, 1) : generate_keypair()->private_key;
      asio::co_spawn(io, run_tunnel(Harness::config(), key, std::make_shared<FakeVerifier>(), inbound, outbound),
                     [&](std::exception_ptr, std::expected<void, TunnelError> r) { result = std::move(r); });
      // Each end has its own trigger: the unusable key is met when a handshake arrives, while the
      // normal end needs only a closed inbound channel.
      if (c.error_end)
        co_await inbound->push(encode_envelope(EnvelopeKind::Handshake, TunnelId{}, 1, Bytes(48, 1)));
      else
        inbound->close();
      for (int i = 0; i < 2000 && !result; ++i) co_await pause(io, std::chrono::milliseconds(10));
      CO_ASSERT(result);
      EXPECT_EQ(result->has_value(), !c.error_end);
      EXPECT_TRUE(outbound->is_closed());
      EXPECT_TRUE(inbound->is_closed());
      // A sender to the inbound channel is refused at once instead of waiting for ever.
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(co_await inbound->push(Bytes(22, 0)));
    });
  }
}

// Started on a context run by several threads and not on a strand, run_tunnel makes
// its own; the thread-sanitizer build checks that nothing races.
TEST(RunTunnel, SafeOnAMultiThreadedContextWithoutAStrand) {
  // Two tunnels on four threads, so that work for different sessions can overlap.
  with_tunnel_on_threads(Harness::config(), 4, [](asio::io_context&, Harness& h) -> asio::awaitable<void> {
    Browser a(h, 1), b(h, 2);
    EXPECT_TRUE(co_await a.handshake());
    EXPECT_TRUE(co_await b.handshake());
    EXPECT_EQ(co_await a.open("s1", "ok"), 0);
    EXPECT_EQ(co_await b.open("s1", "ok"), 0);
    for (int i = 0; i < 5; ++i) {
      co_await a.send(app(AppFrameKind::Data, "s1", text("echo A$((" + std::to_string(i) + "+100))\n")));
      co_await b.send(app(AppFrameKind::Data, "s1", text("echo B$((" + std::to_string(i) + "+100))\n")));
      // Both commands are already under way, so output of b may arrive during this wait;
      // next_envelope keeps it for the next line. With i = 0 the markers are A100 and B100.
      EXPECT_TRUE(co_await a.output_until("s1", "A" + std::to_string(i + 100)));
      EXPECT_TRUE(co_await b.output_until("s1", "B" + std::to_string(i + 100)));
    }
    EXPECT_TRUE(co_await a.sync());
    co_await b.send(app(AppFrameKind::Close, "s1"));
    EXPECT_TRUE(co_await b.sync());
  });
}
