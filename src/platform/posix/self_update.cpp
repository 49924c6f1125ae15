// Replacing the agent's executable on POSIX: rename(2) replaces a running file in one step.
#include "platform/self_update.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/environment.hpp"

#include "base/files.hpp"
#include "platform/file_copy.hpp"

namespace inkfold {

// Swaps the agent's program file on disk and passes the running agent over to it. The file is put
// in place by a rename, and a copy of the running executable can be kept beforehand. The new
// program then runs either as a child, which is polled, killed and reaped through its pid, or in
// place of the current process image under the same pid. Both ways share one argument builder, and
// a separate notice can tell the service manager which pid is now the main one.
std::string_view releasePlatformName() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::string_view agentExecutableName() { return "inkfold-agent"; }

// The folder is synced after the rename so that the new directory entry itself reaches the disk.
// An error from that second step comes back with the rename already done. A bare file name has no
// parent path, so "." is synced.
Status moveFileDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(systemError("rename", from, errno));
  return syncFolder(to.has_parent_path() ? to.parent_path() : std::filesystem::path("."));
}

Status keepRunningExecutable(const std::filesystem::path& executable, const std::filesystem::path& backup) {
  return copyFileReplacing(executable, backup, 0700);
}

namespace {

// The returned pointers refer into `storage`, which must stay alive and unchanged until the exec
// or spawn. They are taken only once all strings are inserted, since growth could move them. Two
// arguments give four entries: the program, both arguments and the closing null.
std::vector<char*> argvOf(const std::filesystem::path& executable, const std::vector<std::string>& args,
                          std::vector<std::string>* storage) {
  storage->clear();
  storage->push_back(executable.string());
  storage->insert(storage->end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : *storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Result<AgentProcess> AgentProcess::start(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  auto argv = argvOf(executable, args, &storage);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals we ignore or block are not the new agent's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so `err` is used below and not errno.
  int err = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(systemError("start", executable, err));
  return AgentProcess(pid);
}

AgentProcess::~AgentProcess() {
  // A handed-over agent keeps running; one that is still our child when we let go is reaped by
  // whoever adopts it.
}

std::optional<int> AgentProcess::exited() {
  if (exit_ || pid_ <= 0) return exit_;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  // While the child runs, waitpid returns 0 and `exit_` stays empty. An exit with code 3 gives 3,
  // and an end by signal 9 gives 137.
  if (r == static_cast<pid_t>(pid_)) exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Reaped by someone else (the orphan sweep of `run`): gone, with its code unknown.
  if (r < 0 && errno == ECHILD) exit_ = -1;
  return exit_;
}

void AgentProcess::kill() {
  if (pid_ <= 0 || exited()) return;
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = 128 + SIGKILL;
}

int64_t currentProcessId() { return ::getpid(); }

// Signal 0 only tests for existence, and EPERM means the process exists under another user. Zero
// and negative values are refused because kill would take them as process groups.
bool processAlive(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

Status tellServiceManagerMainPid(int64_t pid) {
  auto socketPath = lookupEnv("NOTIFY_SOCKET");
  if (!socketPath || socketPath->empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath->size() >= sizeof addr.sun_path) return fail("NOTIFY_SOCKET path too long");
  std::memcpy(addr.sun_path, socketPath->data(), socketPath->size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("notify service manager: ") + std::strerror(errno));
  const std::string message = "MAINPID=" + std::to_string(pid) + "\n";
  // The length covers only the bytes in use, because in an abstract name trailing zeros would
  // count as part of it.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath->size());
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  int err = errno;
  ::close(fd);
  if (sent < 0) return fail(std::string("notify service manager: ") + std::strerror(err));
  return {};
}

// Returns only when the exec fails. Descriptors from 3 up are marked close-on-exec, not closed, so
// they stay open in that case.
Status execAgentInPlace(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  auto argv = argvOf(executable, args, &storage);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(executable.c_str(), argv.data());
  return std::unexpected(systemError("exec", executable, errno));
}

}  // namespace inkfold
