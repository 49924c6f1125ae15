// Reading one line from the console without echo (the join token prompt).
#pragma once

#include <string>

#include "base/error.hpp"

namespace inkfold {

// Reads one line from standard input with echo switched off, and switches echo back on afterwards
// (also when the read is interrupted by Ctrl+C). Fails when standard input is not a console, so a
// secret is never taken from a redirected file or pipe. The line ending is not part of the result.
Result<std::string> readConsoleLineNoEcho();

}  // namespace inkfold
