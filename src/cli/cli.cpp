// Command dispatch: "check", "run", "install" and the start without arguments.
#include "cli/cli.hpp"

#include <iostream>
#include <string>

#include "base/paths.hpp"
#include "cli/check_command.hpp"
#include "cli/flags.hpp"
#include "cli/install_command.hpp"
#include "config/config.hpp"
#include "host/agent_host.hpp"
#include "platform/process.hpp"
#include "cli/release_command.hpp"

namespace inkfold {

namespace {
// Parses "-config" for "check" and "run" and loads the configuration.
Result<Config> loadFromFlags(const std::string& name, const std::vector<std::string>& args) {
  std::string configPath = pathToUtf8(DefaultConfigPath());
  FlagSet flags(name, std::cerr);
  flags.stringFlag("config", &configPath, "agent config file");
  if (auto parsed = flags.parse(args); !parsed) return std::unexpected(parsed.error());
  return LoadConfig(pathFromUtf8(configPath));
}
}  // namespace

Status run(Logger& logger, const std::vector<std::string>& args) {
  if (args.empty()) return installWizard();
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "check") {
    auto config = loadFromFlags("check", rest);
    if (!config) return std::unexpected(config.error());
    return checkEngine(*config, std::cout);
  }
  if (command == "run") {
    auto config = loadFromFlags("run", rest);
    if (!config) return std::unexpected(config.error());
    // What an engine starts and leaves (MinerU's service leaves its session) is adopted by the
    // agent, so it is found and ended with its run.
    becomeChildSubreaper();
    HostOptions hostOptions;
    hostOptions.runArguments = args;  // a new agent of an update starts as this one did
    return runAgent(logger, *config, hostOptions);
  }
  if (command == "install") return install(rest);
  if (command == "release") return releaseCommand(rest, std::cout);
  return fail("unknown command " + quote(command));
}

void waitForEnter() {
  std::cout << "按 Enter 键关闭窗口……" << std::flush;
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace inkfold
