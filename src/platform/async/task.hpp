#pragma once
// Spawned tasks: how one ended, and a handle whose end can be awaited and which can be
// cancelled.
#include "platform/async/channel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace corvane::platform::async {

// The what() of an escaped exception, or nullopt for one not derived from std::exception.
inline std::optional<std::string> exception_what(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return std::nullopt;
  }
}

// Whether an escaped exception is an aborted operation: the task was cancelled.
inline bool is_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// How a task ended: no `failure` when it returned, else the text of the exception that
// escaped it, with `cancelled` set when that was an aborted operation.
struct TaskEnd {
  std::optional<std::string> failure;
  bool cancelled = false;

  static TaskEnd of(std::exception_ptr e) {
    if (!e) return {};
    return TaskEnd{exception_what(e).value_or("unknown exception"), is_aborted(e)};
  }
};

// A spawned task whose end can be awaited (by any number of waiters, at any time) and
// which can be cancelled. Copies share the task.
class Task {
 public:
  // Spawns `task` on `strand`.
  static Task spawn(const asio::any_io_executor& strand, asio::awaitable<void> task) {
    Task t(strand);
    // The handler has no executor of its own, so it runs on the task's strand.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(t.state_->signal.slot(), [state = t.state_](std::exception_ptr e) {
                     state->finished = true;
                     state->end = TaskEnd::of(e);
                     state->done.set(true);
                   }));
    return t;
  }

  // How the task ended, or nullopt while it runs.
  std::optional<TaskEnd> ended() const {
    if (!state_->done.get().first) return std::nullopt;
    return state_->end;
  }

  // Waits for the end. A cancelled wait (the losing side of `a || b`) throws and leaves
  // nothing behind.
  asio::awaitable<TaskEnd> wait() const {
    const auto state = state_;
    if (!state->done.get().first) co_await state->done.changed(0);
    co_return state->end;
  }

  // Emits on the task's own strand, and only while it runs: a signal is not safe to
  // emit from another thread, and one emitted after the end reaches freed state.
  // `was_running` is set first when the task was still running.
  void cancel(std::shared_ptr<std::atomic<bool>> was_running = nullptr) const {
    asio::dispatch(state_->strand, [state = state_, was_running = std::move(was_running)] {
      if (state->finished) return;
      if (was_running) was_running->store(true);
      state->signal.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : strand(ex), done(ex, false) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    bool finished = false;  // on the strand
    Watch<bool> done;       // set once `end` is written
    TaskEnd end;
  };
  explicit Task(const asio::any_io_executor& strand) : state_(std::make_shared<State>(strand)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform::async
