#include "terminal/session_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace terminal {

namespace asio = boost::asio;

namespace session_stream_detail {

std::size_t Buffers::total() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) n += parts[i].size();
  return n;
}

namespace {

// Copies from `from` (skipping its first `skip` bytes) into `to`: the bytes copied.
std::size_t copy_between(const Buffers& from, std::size_t skip, const Buffers& to) {
  std::size_t copied = 0;
  std::size_t fi = 0, fo = skip, ti = 0, to_off = 0;
  while (fi < from.count && fo >= from.parts[fi].size()) fo -= from.parts[fi++].size();
  while (fi < from.count && ti < to.count) {
    const std::size_t n = std::min(from.parts[fi].size() - fo, to.parts[ti].size() - to_off);
    std::memcpy(to.parts[ti].data() + to_off, from.parts[fi].data() + fo, n);
    copied += n;
    fo += n;
    to_off += n;
    if (fo == from.parts[fi].size()) ++fi, fo = 0;
    if (to_off == to.parts[ti].size()) ++ti, to_off = 0;
  }
  return copied;
}

}  // namespace

// One direction's buffer.
class Ring {
 public:
  Ring() : data_(std::make_unique_for_overwrite<std::uint8_t[]>(SessionStream::buffer_size)) {}
  std::size_t size() const { return size_; }
  void clear() { head_ = size_ = 0; }

  // Takes as much of `from` (after its first `skip` bytes) as fits.
  std::size_t put(const Buffers& from, std::size_t skip) {
    std::size_t put = 0;
    while (size_ < cap) {
      const std::size_t tail = (head_ + size_) % cap;
      const std::size_t room = tail >= head_ ? cap - tail : head_ - tail;
      const std::size_t room_left = std::min(room, cap - size_);
      Buffers to;
      to.parts[0] = std::span(data_.get() + tail, room_left);
      to.count = 1;
      const std::size_t n = copy_between(from, skip + put, to);
      if (n == 0) break;
      size_ += n;
      put += n;
    }
    return put;
  }

  // Gives as much as `to` holds.
  std::size_t take(const Buffers& to) {
    std::size_t taken = 0;
    std::size_t ti = 0, to_off = 0;
    while (size_ > 0 && ti < to.count) {
      const std::size_t n = std::min({size_, cap - head_, to.parts[ti].size() - to_off});
      std::memcpy(to.parts[ti].data() + to_off, data_.get() + head_, n);
      head_ = (head_ + n) % cap;
      size_ -= n;
      taken += n;
      to_off += n;
      if (to_off == to.parts[ti].size()) ++ti, to_off = 0;
    }
    if (size_ == 0) head_ = 0;
    return taken;
  }

 private:
  static constexpr std::size_t cap = SessionStream::buffer_size;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct Waiting {
  Buffers buffers;
  Completion done;
  std::uint64_t id = 0;
};

struct Direction {
  Ring ring;
  bool sending_done = false;  // the writing end shut down sending or closed
  bool reading_done = false;  // the reading end shut down receiving or closed
  // A reader waits only while the ring is empty, a writer only while it is full.
  std::optional<Waiting> reader;
  std::optional<Waiting> writer;
};

// A completion to run once the pipe's lock is released.
struct Call {
  Completion done;
  boost::system::error_code ec;
  std::size_t n = 0;
};

// The pipes of one execution context, so that its shutdown can drop the handlers
// that still wait in them, as it drops those of its own pending operations.
struct Registry {
  std::mutex m;
  bool shut = false;
  std::list<std::weak_ptr<Pipe>> pipes;
};

class Pipe {
 public:
  std::mutex m;
  std::array<Direction, 2> dirs;  // dirs[s]: the bytes that end s writes
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::shared_ptr<Registry>, std::list<std::weak_ptr<Pipe>>::iterator>> registrations;

  ~Pipe() {
    for (auto& [registry, at] : registrations) {
      std::lock_guard lock(registry->m);
      if (!registry->shut) registry->pipes.erase(at);
    }
  }

  // The waiting handlers, dropped without a call: their context is shutting down.
  void drop_waiting() {
    std::vector<Completion> dropped;
    {
      std::lock_guard lock(m);
      for (auto& d : dirs) {
        if (d.reader) dropped.push_back(std::move(d.reader->done));
        if (d.writer) dropped.push_back(std::move(d.writer->done));
        d.reader.reset();
        d.writer.reset();
      }
    }
  }
};

namespace {

class Service : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Service(asio::execution_context& context)
      : asio::execution_context::service(context), registry(std::make_shared<Registry>()) {}

  void shutdown() override {
    std::vector<std::shared_ptr<Pipe>> live;
    {
      std::lock_guard lock(registry->m);
      registry->shut = true;
      for (auto& w : registry->pipes)
        if (auto p = w.lock()) live.push_back(std::move(p));
      registry->pipes.clear();
    }
    for (auto& p : live) p->drop_waiting();
  }

  std::shared_ptr<Registry> registry;
};

void register_with(const std::shared_ptr<Pipe>& pipe, const SessionStream::executor_type& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  auto registry = asio::use_service<Service>(context).registry;
  for (const auto& r : pipe->registrations)
    if (r.first == registry) return;
  std::lock_guard lock(registry->m);
  if (registry->shut) return;
  registry->pipes.push_back(pipe);
  pipe->registrations.emplace_back(registry, std::prev(registry->pipes.end()));
}

// Ends a waiting read or write as aborted when its cancellation slot is signalled.
struct Canceller {
  std::weak_ptr<Pipe> pipe;
  int side;
  bool write;
  std::uint64_t id;

  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    auto p = pipe.lock();
    if (!p) return;
    Completion done;
    {
      std::lock_guard lock(p->m);
      auto& w = write ? p->dirs[side].writer : p->dirs[1 - side].reader;
      if (!w || w->id != id) return;  // already completed
      done = std::move(w->done);
      w.reset();
    }
    done(asio::error::operation_aborted, 0);
  }
};

}  // namespace

void start(const std::shared_ptr<Pipe>& pipe, int side, bool write, Buffers buffers, asio::cancellation_slot slot,
           Completion done) {
  if (!pipe) return done(asio::error::bad_descriptor, 0);  // unconnected, or this end closed
  std::optional<Call> other;
  boost::system::error_code ec;
  std::size_t n = 0;
  // Leaves the read or write waiting, for the other end to complete or a cancellation to end.
  const auto park = [&](std::optional<Waiting>& waiting) {
    const std::uint64_t id = pipe->next_id++;
    waiting = Waiting{buffers, std::move(done), id};
    if (slot.is_connected()) slot.emplace<Canceller>(pipe, side, write, id);
  };
  {
    std::lock_guard lock(pipe->m);
    if (buffers.total() == 0) {
      // Nothing asked: done at once, as a socket is.
    } else if (write) {
      Direction& d = pipe->dirs[side];
      if (d.sending_done || d.reading_done) {
        ec = asio::error::broken_pipe;
      } else {
        if (d.reader) {
          // The ring is empty: straight into the reader's buffers.
          n = copy_between(buffers, 0, d.reader->buffers);
          other = Call{std::move(d.reader->done), {}, n};
          d.reader.reset();
        }
        n += d.ring.put(buffers, n);
        if (n == 0) {
          if (d.writer) {
            ec = asio::error::in_progress;
          } else {
            park(d.writer);
            return;
          }
        }
      }
    } else {
      Direction& d = pipe->dirs[1 - side];
      if (d.ring.size() > 0) {
        n = d.ring.take(buffers);
        if (d.writer) {
          // Room again: the waiting writer's bytes move into the ring.
          const std::size_t m = d.ring.put(d.writer->buffers, 0);
          other = Call{std::move(d.writer->done), {}, m};
          d.writer.reset();
        }
      } else if (d.sending_done || d.reading_done) {
        ec = asio::error::eof;
      } else if (d.reader) {
        ec = asio::error::in_progress;
      } else {
        park(d.reader);
        return;
      }
    }
  }
  if (other) other->done(other->ec, other->n);
  done(ec, n);
}

}  // namespace session_stream_detail

namespace {

using session_stream_detail::Call;
using session_stream_detail::Pipe;

// Shuts down one end's directions; `close` also aborts that end's waiting reads and writes.
void shut(Pipe& p, int side, bool send, bool receive, bool close) {
  std::vector<Call> calls;
  {
    std::lock_guard lock(p.m);
    auto& out = p.dirs[side];     // what this end writes
    auto& in = p.dirs[1 - side];  // what it reads
    const auto end = [&](std::optional<session_stream_detail::Waiting>& w, boost::system::error_code ec) {
      if (!w) return;
      calls.push_back(Call{std::move(w->done), ec, 0});
      w.reset();
    };
    if (close) {
      end(out.writer, asio::error::operation_aborted);
      end(in.reader, asio::error::operation_aborted);
    }
    if (send) {
      out.sending_done = true;
      end(out.writer, asio::error::broken_pipe);
      end(out.reader, asio::error::eof);  // the other end, waiting on an empty ring
    }
    if (receive) {
      in.reading_done = true;
      in.ring.clear();
      end(in.writer, asio::error::broken_pipe);  // the other end, waiting on a full ring
      end(in.reader, asio::error::eof);
    }
  }
  for (auto& c : calls) c.done(c.ec, c.n);
}

}  // namespace

SessionStream::SessionStream(SessionStream&& other) noexcept
    : ex_(other.ex_), pipe_(std::move(other.pipe_)), side_(other.side_) {}

SessionStream& SessionStream::operator=(SessionStream&& other) noexcept {
  if (this != &other) {
    boost::system::error_code ignored;
    close(ignored);
    ex_ = other.ex_;
    pipe_ = std::move(other.pipe_);
    side_ = other.side_;
  }
  return *this;
}

SessionStream::~SessionStream() {
  boost::system::error_code ignored;
  close(ignored);
}

void connect_pair(SessionStream& a, SessionStream& b) {
  boost::system::error_code ignored;
  a.close(ignored);
  b.close(ignored);
  auto pipe = std::make_shared<Pipe>();
  session_stream_detail::register_with(pipe, a.ex_);
  session_stream_detail::register_with(pipe, b.ex_);
  a.pipe_ = pipe;
  a.side_ = 0;
  b.pipe_ = std::move(pipe);
  b.side_ = 1;
}

void SessionStream::shutdown(shutdown_type what, boost::system::error_code& ec) {
  ec = {};
  if (!pipe_) {
    ec = asio::error::not_connected;
    return;
  }
  shut(*pipe_, side_, what != shutdown_receive, what != shutdown_send, false);
}

void SessionStream::shutdown(shutdown_type what) {
  boost::system::error_code ec;
  shutdown(what, ec);
  if (ec) throw boost::system::system_error(ec, "shutdown");
}

void SessionStream::close(boost::system::error_code& ec) {
  ec = {};
  if (!pipe_) return;
  shut(*pipe_, side_, true, true, true);
  pipe_.reset();
}

void SessionStream::close() {
  boost::system::error_code ec;
  close(ec);
}

}  // namespace terminal
