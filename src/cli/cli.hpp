// The command dispatcher behind `main`.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"

namespace inkfold {

// Dispatches "check", "run", "install" and the start without arguments (the install wizard).
Status run(Logger& logger, const std::vector<std::string>& args);

// Shows the closing prompt and waits for one line of standard input.
void waitForEnter();

}  // namespace inkfold
