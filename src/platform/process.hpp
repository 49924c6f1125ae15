// Child processes: program lookup along PATH, start with one pipe for stdout+stderr, whole-tree
// kill and reaping. Argument lists only; no shell is ever involved.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace inkfold {

// Finds `name` the way a shell would, without running one: a name with a path separator is
// checked as given; any other name is looked for in each PATH directory in order (empty entries
// skipped). A match that only resolves relative to the current directory is refused.
Result<std::filesystem::path> lookPath(std::string_view name);

// Same, with PATH given explicitly (tests, and callers that build their own environment).
Result<std::filesystem::path> lookPathIn(std::string_view name, std::string_view pathList);

// The agent's own environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

struct ProcessLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;                // without the program name
  std::optional<std::vector<std::string>> env;  // "NAME=value"; absent: the agent's own
  // For runProcess: after the main process has exited (and what was left of its group was
  // killed), how long the output pipe may stay open, held by a process that left the group,
  // before reading stops anyway.
  std::chrono::milliseconds outputGrace{2000};
};

// A started child in a process group of its own, its stdout and stderr joined on one pipe.
// The destructor kills the group and reaps the child if the owner did not wait for it.
class ChildProcess {
 public:
  static Result<ChildProcess> start(const ProcessLaunch& launch);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  int pid() const;

  // Reads the next piece of output into `buffer`; 0 at the end of the output. Blocks until
  // output arrives; `wake()` makes it return 0 at once.
  Result<size_t> read(char* buffer, size_t size);

  // Kills every process of the group (no-op once the child is reaped). Safe from any thread.
  void killGroup();
  // A callable that kills the group and stays valid however long it is kept (for onDone
  // callbacks that may run after this object is gone).
  std::function<void()> groupKiller() const;

  // Stops a blocked `read` from any thread; later reads return 0.
  void wake();

  // Waits for the main process to exit, kills what is left of its group, reaps it and returns
  // nothing for exit status 0, else "exit status N" or "signal: NAME".
  Status wait();

 private:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Runs a program to its end: its combined output goes to `output` (called on this thread, in
// order), and when `ctx` ends the whole process group is killed at once. The run's error is
// "exit status N" or "signal: killed" (with the context's error as cause when it was ended by
// the context), or the error of starting it.
Status runProcess(const Context& ctx, const ProcessLaunch& launch,
                  const std::function<void(std::string_view)>& output);

}  // namespace inkfold
