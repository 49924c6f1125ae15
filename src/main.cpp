// Entry point: creates the logger, dispatches the command line and sets the exit code.
#include <iostream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cli/cli.hpp"

int main(int argc, char** argv) {
  inkfold::Logger logger(std::cout);
  const bool interactive = argc <= 1;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = inkfold::run(logger, args);
  if (!result) {
    logger.error("agent stopped", {{"error", result.error()}});
    if (interactive) inkfold::waitForEnter();
    return 1;
  }
  if (interactive) inkfold::waitForEnter();
  return 0;
}
