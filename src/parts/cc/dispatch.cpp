#include "parts/cc/dispatch.hpp"

#include "platform/json_reader.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>

#include <array>

namespace corvane::parts::cc {

namespace json = boost::json;
namespace log = platform::log;

std::optional<CommandType> command_type(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, CommandType>, 6> table{{
      {"deploy:advise", CommandType::DeployAdvise},
      {"request:self-update", CommandType::SelfUpdate},
      {"request:stop-program", CommandType::StopProgram},
      {"request:start-program", CommandType::StartProgram},
      {"request:remove-program", CommandType::RemoveProgram},
      {"request:program-overview", CommandType::ProgramOverview},
  }};
  for (const auto& [text, kind] : table)
    if (text == type) return kind;
  return std::nullopt;
}

boost::asio::awaitable<void> dispatch_command(std::string_view payload, const CommandHandlers& handlers) {
  // Any nesting the reader holds safely: extra keys may sit at any depth.
  auto parsed = platform::json::parse_strict(payload);
  if (!parsed) {
    log::error(target, "A malformed message arrived.");
    co_return;
  }
  json::value message = std::move(*parsed);
  const json::value* type = message.is_object() ? message.get_object().if_contains("type") : nullptr;
  if (!type || !type->is_string()) co_return;
  const auto kind = command_type(type->get_string());
  if (!kind) {
    log::error(target, "A message with an unsupported type arrived.");
    co_return;
  }

  CommandData data;
  if (auto* d = message.get_object().if_contains("data")) data.value = std::move(*d);
  data.message = std::string(payload);

  const CommandHandler* handler = nullptr;
  switch (*kind) {
    case CommandType::DeployAdvise: handler = &handlers.deploy_advise; break;
    case CommandType::SelfUpdate: handler = &handlers.self_update; break;
    case CommandType::StopProgram: handler = &handlers.stop_program; break;
    case CommandType::StartProgram: handler = &handlers.start_program; break;
    case CommandType::RemoveProgram: handler = &handlers.remove_program; break;
    case CommandType::ProgramOverview: handler = &handlers.program_overview; break;
  }
  if (handler && *handler) co_await (*handler)(std::move(data));
}

}  // namespace corvane::parts::cc
