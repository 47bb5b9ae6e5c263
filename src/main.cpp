// Entry point: the command line, the runtime and the start-up sequence.
#include "app/startup.hpp"
#include "parts/capabilities.hpp"
#include "parts/constants.hpp"
#include "platform/runtime.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace corvane;

bool is_help_flag(std::string_view a) { return a == "-h" || a == "--help"; }

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that none gets an arena of its own.
  platform::limit_malloc_arenas();
  CLI::App app{std::string(parts::constants::app_description), std::string(parts::constants::app_name)};
  app.name(std::string(parts::constants::app_name));
  auto* start = app.add_subcommand("start", "Starts the agent");
  start->alias("s");
  auto* version = app.add_subcommand("version", "Returns the current version");
  version->alias("v");

  // The program takes at most one command word: the first word that is not a help flag.
  // A word that is not a command runs the agent; further words are ignored.
  std::vector<std::string> args;
  bool command_seen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (is_help_flag(a)) {
      args.emplace_back(a);
    } else if (!command_seen && !a.starts_with('-')) {
      command_seen = true;
      if (a == "start" || a == "s" || a == "version" || a == "v") args.emplace_back(a);
    }
  }
  std::vector<const char*> cli_argv{argv[0]};
  for (const auto& a : args) cli_argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(cli_argv.size()), cli_argv.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (version->parsed()) {
    std::printf("%s\nvariant: %s\ncapabilities: ", std::string(parts::constants::agent_version).c_str(),
                parts::capabilities::variant_label().c_str());
    std::string joined;
    for (auto name : parts::capabilities::capability_list()) {
      if (!joined.empty()) joined += ',';
      joined += name;
    }
    std::printf("%s\n", joined.c_str());
    return 0;
  }
  // Still before any thread exists: this may start the program again, with the same arguments.
  platform::bound_thread_malloc_caches(argv);
  return app::start_main_runtime();
}
