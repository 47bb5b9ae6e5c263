#pragma once
// Command messages from the cloud: reading them and choosing their handler.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::parts::cc {

inline constexpr std::string_view target = "corvane::parts::cc";

// The `data` member of a command message (null when absent), with the whole message
// text for readers that refuse a key repeated inside `data`, which a parsed value cannot show.
struct CommandData {
  boost::json::value value;
  std::string message;
};

enum class CommandType { DeployAdvise, SelfUpdate, StopProgram, StartProgram, RemoveProgram, ProgramOverview };

// The handler for a `type` text, compared exactly; nullopt for any other text.
std::optional<CommandType> command_type(std::string_view type);

using CommandHandler = std::function<boost::asio::awaitable<void>(CommandData)>;

struct CommandHandlers {
  CommandHandler deploy_advise;
  CommandHandler self_update;
  CommandHandler stop_program;
  CommandHandler start_program;
  CommandHandler remove_program;
  CommandHandler program_overview;
};

// Reads one command message, then awaits the handler that its type selects.
boost::asio::awaitable<void> dispatch_command(std::string_view payload, const CommandHandlers& handlers);

}  // namespace corvane::parts::cc
