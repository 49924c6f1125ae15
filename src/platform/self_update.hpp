// What replacing the agent's own executable needs from the system: the release platform's name,
// moving a file that may be running, and starting the executable again as a new process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// The key of this build's file in a release manifest ("linux-x86_64", "windows-x86_64", ...).
std::string_view releasePlatformName();

// The executable's file name as a release stages it ("inkfold-agent" or "inkfold-agent.exe").
std::string_view agentExecutableName();

// Moves `from` to `to` in one step, replacing `to`, and writes the change through to the disk.
// `from` may be the running executable: POSIX renames it freely, Windows allows the rename of a
// running image (never its overwrite), so the running file is only ever moved, never written.
Status moveFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// The first half of putting a new executable in the running one's place: keeps the running file
// as `backup`. POSIX copies it (the running file stays where it is until the new one is renamed
// over it in one step, so the name never stands empty); Windows moves it aside (the only change a
// running image allows), leaving the name empty until the new file is moved in.
Status keepRunningExecutable(const std::filesystem::path& executable, const std::filesystem::path& backup);

// A new agent started from the executable's path for a handover: same arguments, environment,
// working folder and standard streams; no other descriptor of ours. It is not tied to our life
// (no parent-death signal), since it is meant to outlive us.
class AgentProcess {
 public:
  static Result<AgentProcess> start(const std::filesystem::path& executable, const std::vector<std::string>& args);
  AgentProcess(AgentProcess&& other) noexcept : pid_(other.pid_), handle_(other.handle_), exit_(other.exit_) {
    other.pid_ = 0;
    other.handle_ = 0;
  }
  AgentProcess& operator=(AgentProcess&&) = delete;
  ~AgentProcess();
  int64_t pid() const { return pid_; }
  // The exit code once the process ended (reaped), else nothing.
  std::optional<int> exited();
  // Ends the process and its reaping.
  void kill();

 private:
  explicit AgentProcess(int64_t pid, intptr_t handle = 0) : pid_(pid), handle_(handle) {}
  int64_t pid_ = 0;
  intptr_t handle_ = 0;  // Windows: the process handle (a process id alone may be reused)
  std::optional<int> exit_;
};

int64_t currentProcessId();
// Whether a process of that id is alive (a watcher of a handover).
bool processAlive(int64_t pid);

// Under a systemd unit (NOTIFY_SOCKET set): tells the service manager that `pid` is the unit's
// main process from now on, so it stays when we exit. Elsewhere it does nothing.
Status tellServiceManagerMainPid(int64_t pid);

// Replaces this process with `executable` run with `args` (POSIX: exec in place, the same
// process id; descriptors other than the standard ones are closed. Windows has no exec: the
// executable is started as a new process, as for a handover, and this one ends with 0 at once).
// Returns only on failure.
Status execAgentInPlace(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace inkfold
