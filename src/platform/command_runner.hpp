// Runs a system tool with an argument list and captures its combined output; the seam through
// which the installer's start-up task calls "schtasks.exe" or "systemctl" (fakes replace it in tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// What one tool call gave: its status (the start failure, or "exit status N") and everything it
// wrote to standard output and standard error, interleaved as written.
struct CommandOutcome {
  Status status;
  std::string output;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` (looked up along PATH when it has no separator) with `args`, without a shell,
  // standard input closed, and waits for it.
  virtual CommandOutcome run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// "PREFIX: %w: %s" for a failed tool call: its error (kept as the cause) and its combined output.
Error toolFailure(std::string_view prefix, const CommandOutcome& outcome);

// The runner that starts real processes.
CommandRunner& systemCommandRunner();

}  // namespace inkfold
