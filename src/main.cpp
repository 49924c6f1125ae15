// Entry point: creates the logger, dispatches the command line and sets the exit code.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cli/cli.hpp"
#include "platform/console.hpp"
#include "platform/memory.hpp"

namespace {

// After "run", tasks the host does not wait for may still be at work: an assignment sending its
// fail report on a detached context, the HTTP transfer thread under it. Returning from main would
// run the exit handlers and static destructors under them (the shared HTTP pool, the TLS
// library's clean-up, the error values they compare with), so the process ends here without
// them, once the log is sealed and every stream flushed. The logger they write through is never
// destroyed.
[[noreturn]] void endWithTasksRunning(inkfold::Logger& logger, int code) {
  logger.seal();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  inkfold::limitAllocatorArenas();
  inkfold::useUtf8Console();
  // Never destroyed: detached tasks hold it until the process ends.
  static inkfold::Logger& logger = *new inkfold::Logger(std::cout);
  const bool interactive = argc <= 1;
  // UTF-8 from the wide command line on Windows: argv holds the ANSI code page's version, which
  // loses a path under a Chinese account folder.
  std::vector<std::string> args = inkfold::utf8Arguments(argc, argv);
  const bool agentRan = !args.empty() && args[0] == "run";
  auto result = inkfold::run(logger, args);
  int code = 0;
  if (!result) {
    logger.error("agent stopped", {{"error", result.error()}});
    code = 1;
  }
  if (interactive) inkfold::waitForEnter();
  if (agentRan) endWithTasksRunning(logger, code);
  return code;
}
