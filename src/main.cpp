// Entry point: creates the logger, dispatches the command line and sets the exit code.
#include <iostream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cli/cli.hpp"
#include "platform/console.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
  inkfold::limitAllocatorArenas();
  inkfold::useUtf8Console();
  inkfold::Logger logger(std::cout);
  const bool interactive = argc <= 1;
  // UTF-8 from the wide command line on Windows: argv holds the ANSI code page's version, which
  // loses a path under a Chinese account folder.
  std::vector<std::string> args = inkfold::utf8Arguments(argc, argv);
  auto result = inkfold::run(logger, args);
  if (!result) {
    logger.error("agent stopped", {{"error", result.error()}});
    if (interactive) inkfold::waitForEnter();
    return 1;
  }
  if (interactive) inkfold::waitForEnter();
  return 0;
}
