// Child processes on POSIX: posix_spawn into a new process group with every descriptor above
// stderr closed, one close-on-exec pipe for the combined output, group kill and reaping.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace inkfold {

namespace {

bool isExecutableFile(const std::filesystem::path& p, int* err) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

Error lookupError(std::string_view name, std::string_view reason) {
  return Error("exec: " + quote(name) + ": " + std::string(reason));
}

std::string signalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string s = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::filesystem::path> lookPathIn(std::string_view name, std::string_view pathList) {
  if (name.find('/') != std::string_view::npos) {
    int err = 0;
    std::filesystem::path p{std::string(name)};
    if (isExecutableFile(p, &err)) return p;
    return std::unexpected(lookupError(name, "stat " + std::string(name) + ": " + std::strerror(err)));
  }
  if (name.empty()) return std::unexpected(lookupError(name, "executable file not found in $PATH"));
  bool refusedRelative = false;
  size_t begin = 0;
  while (begin <= pathList.size()) {
    size_t end = pathList.find(':', begin);
    if (end == std::string_view::npos) end = pathList.size();
    std::string_view dir = pathList.substr(begin, end - begin);
    begin = end + 1;
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
    int err = 0;
    if (!isExecutableFile(candidate, &err)) continue;
    // A program found through "." or another relative entry depends on where the agent was
    // started; running it would let the current folder decide what runs.
    if (candidate.is_relative()) {
      refusedRelative = true;
      continue;
    }
    return candidate;
  }
  if (refusedRelative) {
    return std::unexpected(lookupError(name, "cannot run executable found relative to current directory"));
  }
  return std::unexpected(lookupError(name, "executable file not found in $PATH"));
}

Result<std::filesystem::path> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPathIn(name, path != nullptr ? path : "");
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

struct ChildProcess::State {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  int outFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;

  void kill() {
    std::lock_guard lock(mu);
    // Until the child is reaped its pid, and so its group id, cannot be reused.
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
  }

  ~State() {
    bool needReap;
    {
      std::lock_guard lock(mu);
      needReap = pid > 0 && !reaped;
      if (needReap) ::kill(-pid, SIGKILL);
    }
    if (needReap) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    closeFd(outFd);
    closeFd(wakeRead);
    closeFd(wakeWrite);
  }
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return state_ ? state_->pid : -1; }

Result<ChildProcess> ChildProcess::start(const ProcessLaunch& launch) {
  auto state = std::make_shared<State>();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("create output pipe: ") + std::strerror(errno));
  state->outFd = out[0];
  int writeEnd = out[1];
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(writeEnd);
    return fail(std::string("create output pipe: ") + std::strerror(errno));
  }
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd, 2);
  // Descriptors another thread opened without close-on-exec (sockets of libraries) must not
  // leak into the engine and keep connections or files alive after we are done with them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::string program = launch.program.string();
  std::vector<std::string> argStore;
  argStore.reserve(launch.args.size() + 1);
  argStore.push_back(program);
  for (const auto& a : launch.args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (launch.env) {
    envStore = *launch.env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(writeEnd);
  if (rc != 0) return fail("start " + program + ": " + std::strerror(rc));
  state->pid = pid;
  return ChildProcess(std::move(state));
}

Result<size_t> ChildProcess::read(char* buffer, size_t size) {
  State& s = *state_;
  for (;;) {
    pollfd fds[2] = {{s.outFd, POLLIN, 0}, {s.wakeRead, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read output: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(s.outFd, buffer, size);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(std::string("read output: ") + std::strerror(errno));
    }
    return static_cast<size_t>(got);
  }
}

void ChildProcess::killGroup() {
  if (state_) state_->kill();
}

std::function<void()> ChildProcess::groupKiller() const {
  return [s = state_] {
    if (s) s->kill();
  };
}

void ChildProcess::wake() {
  if (!state_) return;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wakeWrite, &b, 1);
}

Status ChildProcess::wait() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.reaped) return fail("wait: child already waited for");
  }
  // Wait for the exit without reaping, so the group id stays ours while the rest is killed.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(std::string("wait: ") + std::strerror(errno));
  }
  int status = 0;
  {
    std::lock_guard lock(s.mu);
    // Workers the engine started and left behind must not outlive it.
    ::kill(-s.pid, SIGKILL);
    while (::waitpid(s.pid, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    s.reaped = true;
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return fail("signal: " + signalName(WTERMSIG(status)));
  return fail("wait: unexpected status " + std::to_string(status));
}

}  // namespace inkfold
