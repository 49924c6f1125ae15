// Child processes: program lookup along PATH, start with one pipe for stdout+stderr, an
// interrupt with a grace before the whole tree is killed, and reaping. Argument lists only; no
// shell is ever involved. Every child process of the agent starts here.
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
#include "platform/process_suspension.hpp"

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
  // For runProcess: when the context ends, how long the child may take to stop by itself after
  // its interrupt (so that its own cleanup can stop what it started) before the tree is killed.
  std::chrono::milliseconds interruptGrace{3000};
  // Start below normal priority (Windows BELOW_NORMAL_PRIORITY_CLASS, POSIX nice 10), so the
  // PC's owner keeps the CPU first; what the child starts inherits it.
  bool lowPriority = false;
  // The child's working folder; empty: the agent's own. It must exist.
  std::filesystem::path workingDir;
  // The child's standard input: a pipe whose writing end the agent holds until the child is
  // reaped (a child that watches its input for its end then stops when the agent ends, however
  // it ends), where childStdinPipeSupported(); otherwise, and without this, the null device.
  bool stdinPipe = false;
  // For runProcess: the run's whole tree is suspended while this is (and resumed with it). A run
  // that is told to stop is resumed first, so that its interrupt is delivered.
  std::shared_ptr<ProcessSuspension> suspension;
};

// Whether a child's standard input can be a pipe the agent holds (ProcessLaunch::stdinPipe):
// on POSIX. Not on Windows, where a Python child such as MinerU's service can stall at start-up
// with a piped input; there the job object ends the tree with the agent.
bool childStdinPipeSupported();

// Makes the agent the adopter of orphans among its descendants (Linux: a child subreaper), so a
// worker that left its parent's session is still found and ended with the run that started it,
// and reaps the adopted ones that end. Set once, at the start of the agent's `run`; `false`
// undoes it (tests). No effect on other platforms, where a job object holds the whole tree.
void becomeChildSubreaper(bool on = true);

// Waits until every runProcess call of the agent has returned, at most `limit`: at shutdown,
// runs whose context ended get the time to stop their tree. True when none is left.
bool waitForRunningProcesses(std::chrono::milliseconds limit);

// A started child in a process group of its own (Windows: a job object and a console process
// group), its stdout and stderr joined on one pipe. Its tree is everything it starts, also what
// leaves its group or session (Linux: found through the parent links in /proc). The destructor
// kills the tree and reaps the child if the owner did not wait for it.
// Linux: the child is killed when the thread that started it ends (the parent-death signal that
// also ends it when the agent is killed), so start it on a thread that outlives it.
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

  // Asks the child to stop: SIGINT to its process group on POSIX, CTRL_BREAK_EVENT to its
  // console process group on Windows. False when it cannot be delivered (a Windows agent
  // without a console). Safe from any thread.
  bool interrupt();

  // Kills every process of the tree (no-op once the child is reaped). Safe from any thread.
  void killTree();
  // A callable that kills the tree and stays valid however long it is kept (for onDone
  // callbacks that may run after this object is gone).
  std::function<void()> treeKiller() const;

  // Suspends (true) or resumes (false) every process of the tree: POSIX SIGSTOP/SIGCONT to its
  // process group and to each member found outside it; Windows suspends or resumes the threads
  // of the job's processes. No-op once the child is reaped. Safe from any thread.
  void suspendTree(bool suspend);

  // Stops a blocked `read` from any thread; later reads return 0.
  void wake();

  // Waits for the main process to exit, kills what is left of its tree, reaps it and returns
  // nothing for exit status 0, else "exit status N" or "signal: NAME".
  Status wait();

 private:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Runs a program to its end: its combined output goes to `output` (called on this thread, in
// order). When `ctx` ends, the child is interrupted and, if it has not exited after
// `interruptGrace`, its whole tree is killed; whatever the child leaves behind when it exits is
// killed too. The run's error is "exit status N" or "signal: NAME", "signal: killed" with the
// context's error as cause when the context stopped it, or the error of starting it.
Status runProcess(const Context& ctx, const ProcessLaunch& launch,
                  const std::function<void(std::string_view)>& output);

}  // namespace inkfold
