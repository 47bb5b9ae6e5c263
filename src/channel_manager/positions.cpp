/*
 * Connects the channel manager's log position hooks to the program log store. One stateless object
 * forwards each hook to the store's functions, and every manager built without hooks of its own
 * shares it.
 */
#include "channel_manager/manager.hpp"

#include "parts/cc/program_logs.hpp"

namespace corvane::channel_manager::manager {
namespace {

namespace program_logs = parts::cc::program_logs;

class StoredLogPositions final : public LogPositionHooks {
 public:
  std::expected<void, std::string> set_refresh_tailing(const std::string& program_id, bool value) override {
    auto record = program_logs::LogPositions::load(program_id).value_or(program_logs::LogPositions{});
    record.refresh_tailing = value;
    return record.save(program_id);
  }
  boost::asio::awaitable<void> update_log_position(const std::string& program_id,
                                                   const std::string& line_time) override {
    co_await program_logs::update_log_position(program_id, line_time);
  }
};

}  // namespace

std::shared_ptr<LogPositionHooks> default_log_positions() {
  // Built on the first call, which C++ makes thread-safe for a local static, and kept until the
  // process exits.
  static const auto store = std::make_shared<StoredLogPositions>();
  return store;
}

}  // namespace corvane::channel_manager::manager
