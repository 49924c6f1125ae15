// The handover to a verified build, once the Runner and the dashboard have stopped: swap the
// executable, start the new agent with our own arguments, and watch it until it confirms a
// successful heartbeat (then it is the agent, and we exit) or fails (then everything is undone).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "update/checker.hpp"
#include "update/swap.hpp"

namespace inkfold {

struct HandoverOptions {
  std::filesystem::path executable;  // the running agent's own path
  std::vector<std::string> args;     // the run's arguments, without the program
  std::filesystem::path updatesDir;
  std::chrono::nanoseconds goodWithin{std::chrono::minutes(5)};
  std::chrono::milliseconds watchEvery{200};
  Logger* logger = nullptr;
  SwapOptions swap;
};

enum class HandoverOutcome { kHandedOver, kRolledBack };

// Handed over: INFO "agent update handed over" with "version"; the caller exits with 0.
// Rolled back: the old executable is back, the new one kept aside and rejected for good, and
// ERROR "agent update rolled back" with "version" and "error"; the caller resumes as the old version.
// An error: the swap could not even start (nothing changed); the caller resumes as well.
Result<HandoverOutcome> handOver(const Context& ctx, const StagedRelease& release, UpdateChecker& checker,
                                 const HandoverOptions& options);

}  // namespace inkfold
