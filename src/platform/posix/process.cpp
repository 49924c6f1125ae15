// Child processes on POSIX: fork/exec into a new process group with every descriptor above
// stderr closed, one close-on-exec pipe for the combined output, and the end of the whole tree
// the child started, found through /proc (also what left the group or the session).
#include "platform/process.hpp"
#include "platform/posix/own_children.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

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

bool childStdinPipeSupported() { return true; }

Result<std::filesystem::path> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPathIn(name, path != nullptr ? path : "");
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}


namespace {

// One line of /proc/PID/stat, the fields the tree walk needs.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start = 0;  // start time since boot, in clock ticks: tells a reused pid apart
};

bool readStat(pid_t pid, ProcEntry* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
  out->pid = pid;
  out->state = close[2];
  char* p = close + 3;
  // Fields after the state: ppid is the first, starttime the nineteenth.
  for (int field = 1; field <= 19; ++field) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) return false;
    if (field == 1) out->ppid = static_cast<pid_t>(v);
    if (field == 19) out->start = v;
    p = end;
  }
  return true;
}

std::vector<ProcEntry> listProcesses() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0') continue;
    ProcEntry entry;
    if (readStat(static_cast<pid_t>(pid), &entry)) out.push_back(entry);
  }
  ::closedir(dir);
  return out;
}

// Direct children started here, which their ChildProcess alone waits for. Orphans adopted while
// the agent is a subreaper are everything else among its zombie children.
struct OwnChildren {
  std::mutex mu;
  std::unordered_set<pid_t> pids;
};

OwnChildren& ownChildren() {
  static OwnChildren* own = new OwnChildren;  // never destroyed: used until the very end
  return *own;
}

std::atomic<bool> adoptsOrphans{false};

// Reaps adopted orphans that have ended, so they do not pile up as zombies. Children started
// through ChildProcess are left to their owner.
void reapAdoptedOrphans() {
  if (!adoptsOrphans.load()) return;
  const pid_t self = ::getpid();
  auto procs = listProcesses();
  std::lock_guard lock(ownChildren().mu);
  for (const auto& p : procs) {
    if (p.ppid != self || p.state != 'Z' || ownChildren().pids.count(p.pid) != 0) continue;
    int status = 0;
    ::waitpid(p.pid, &status, WNOHANG);
  }
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Sends `sig` to the process `pid` only if it is still the one that started at `start`.
void signalIfSame(pid_t pid, unsigned long long start, int sig) {
  int fd = openPidFd(pid);
  if (fd < 0) {
    if (errno != ENOSYS) return;  // gone
    ProcEntry now;
    if (readStat(pid, &now) && now.start == start) ::kill(pid, sig);
    return;
  }
  // The descriptor pins the process: checked after opening, the start time tells whether it
  // is the member we knew or a newcomer that got its pid.
  ProcEntry now;
#ifdef SYS_pidfd_send_signal
  if (readStat(pid, &now) && now.start == start) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
#else
  if (readStat(pid, &now) && now.start == start) ::kill(pid, sig);
#endif
  ::close(fd);
}

}  // namespace

pid_t forkOwnChild() {
  std::lock_guard own(ownChildren().mu);
  pid_t pid = ::fork();
  int err = errno;
  if (pid > 0) ownChildren().pids.insert(pid);
  errno = err;
  return pid;
}

void forgetOwnChild(pid_t pid) {
  std::lock_guard own(ownChildren().mu);
  ownChildren().pids.erase(pid);
}

void becomeChildSubreaper(bool on) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0, 0, 0, 0) == 0) adoptsOrphans.store(on);
}

struct ChildProcess::State {
  struct Member {
    pid_t pid;
    unsigned long long start;
  };

  std::mutex mu;
  pid_t pid = -1;
  unsigned long long start = 0;
  bool reaped = false;
  // Every process found below the child so far, kept after its parent ended and it was
  // adopted (by the agent or by init), so it can still be ended with the rest.
  std::vector<Member> members;
  int outFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  int pidFd = -1;
  int stdinWrite = -1;  // held while the child lives, when its input is a pipe

  // Adds what now descends from the child or from a known member, and forgets members that
  // are gone. With `claimOrphans` (the child has exited, so its children were handed to the
  // agent as it ended), an orphan the agent adopted that started after the child is taken as
  // the child's too: it may have been started and left between two looks. Called with `mu` held.
  void track(const std::vector<ProcEntry>& procs, bool claimOrphans = false) {
    std::unordered_map<pid_t, const ProcEntry*> byPid;
    for (const auto& p : procs) byPid.emplace(p.pid, &p);
    std::vector<Member> next;
    std::unordered_set<pid_t> tree;
    if (!reaped) tree.insert(pid);
    for (const auto& m : members) {
      auto it = byPid.find(m.pid);
      if (it == byPid.end() || it->second->start != m.start) continue;
      next.push_back(m);
      tree.insert(m.pid);
    }
    const pid_t self = ::getpid();
    if (claimOrphans && adoptsOrphans.load()) {
      std::lock_guard own(ownChildren().mu);
      for (const auto& p : procs) {
        if (p.ppid != self || p.state == 'Z' || p.start < start || tree.count(p.pid) != 0 ||
            ownChildren().pids.count(p.pid) != 0) {
          continue;
        }
        tree.insert(p.pid);
        next.push_back({p.pid, p.start});
      }
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : procs) {
        if (p.pid == self || tree.count(p.pid) != 0 || tree.count(p.ppid) == 0) continue;
        tree.insert(p.pid);
        next.push_back({p.pid, p.start});
        grew = true;
      }
    }
    members = std::move(next);
  }

  // Kills the child's group and every member, again and again until none is left (a member
  // may still start another process before its kill lands), and reaps the members that were
  // adopted by the agent. Called with `mu` held, before the child is reaped: its pid, and so
  // its group id, cannot be reused meanwhile.
  void killTree() {
    const pid_t self = ::getpid();
    for (int round = 0; round < 500; ++round) {
      auto procs = listProcesses();
      bool childEnded = reaped || std::none_of(procs.begin(), procs.end(), [&](const ProcEntry& p) {
        return p.pid == pid && p.state != 'Z';
      });
      track(procs, childEnded);
      if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
      }
      std::unordered_map<pid_t, const ProcEntry*> byPid;
      for (const auto& p : procs) byPid.emplace(p.pid, &p);
      bool running = false;
      for (const auto& m : members) {
        auto it = byPid.find(m.pid);
        if (it == byPid.end()) continue;
        if (it->second->state != 'Z') {
          running = true;
          signalIfSame(m.pid, m.start, SIGKILL);
        } else if (it->second->ppid == self) {
          int status = 0;
          ::waitpid(m.pid, &status, WNOHANG);
        }
      }
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 10));
    }
  }

  // Stops (SIGSTOP) or continues (SIGCONT) the child's group and every member. Stopping is
  // repeated until every process of the tree is stopped: one that was starting another when its
  // signal came leaves a newcomer to be found by the next look.
  void setStopped(bool stop) {
    std::lock_guard lock(mu);
    if (pid <= 0 || reaped) return;
    const int sig = stop ? SIGSTOP : SIGCONT;
    for (int round = 0; round < 200; ++round) {
      auto procs = listProcesses();
      track(procs);
      if (::kill(-pid, sig) != 0) ::kill(pid, sig);
      for (const auto& m : members) signalIfSame(m.pid, m.start, sig);
      if (!stop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 10));
      procs = listProcesses();
      track(procs);
      std::unordered_set<pid_t> tree{pid};
      for (const auto& m : members) tree.insert(m.pid);
      bool allStopped = std::all_of(procs.begin(), procs.end(), [&](const ProcEntry& p) {
        return tree.count(p.pid) == 0 || p.state == 'T' || p.state == 't' || p.state == 'Z' || p.state == 'X';
      });
      if (allStopped) return;
    }
  }

  void interrupt() {
    std::lock_guard lock(mu);
    if (pid <= 0 || reaped) return;
    if (::kill(-pid, SIGINT) != 0) ::kill(pid, SIGINT);
  }

  void kill() {
    std::lock_guard lock(mu);
    if (pid > 0 && !reaped) killTree();
  }

  // Reaps the child (after its tree was ended) and forgets it as our own.
  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    reaped = true;
    forgetOwnChild(pid);
    return status;
  }

  ~State() {
    bool ended = false;
    {
      std::lock_guard lock(mu);
      if (pid > 0 && !reaped) {
        killTree();
        reap();
        ended = true;
      }
    }
    if (ended) reapAdoptedOrphans();
    closeFd(outFd);
    closeFd(wakeRead);
    closeFd(wakeWrite);
    closeFd(pidFd);
    closeFd(stdinWrite);
  }
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return state_ ? state_->pid : -1; }

namespace {

// A copy of `fd` numbered 3 or above, so that it survives the child's dup2 onto 0, 1 and 2.
bool aboveStandard(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  ::close(fd);
  fd = moved;
  return true;
}

// Writes errno to the report pipe and ends the child; async-signal-safe.
[[noreturn]] void reportAndExit(int fd, int err) {
  [[maybe_unused]] ssize_t n = ::write(fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ProcessLaunch& launch) {
  auto state = std::make_shared<State>();
  std::string program = launch.program.string();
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
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(writeEnd);
    return fail(std::string("create output pipe: ") + std::strerror(errno));
  }
  if (!launch.workingDir.empty() && !std::filesystem::is_directory(launch.workingDir)) {
    for (int fd : {writeEnd, report[0], report[1]}) ::close(fd);
    return fail("start " + program + ": working folder " + launch.workingDir.string() + " is not a folder");
  }
  // The child's input: the null device, or the reading end of a pipe whose writing end we keep.
  int nullFd = -1;
  if (launch.stdinPipe) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) == 0) {
      nullFd = in[0];
      state->stdinWrite = in[1];
    }
  } else {
    nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (nullFd < 0 || !aboveStandard(writeEnd) || !aboveStandard(report[1]) || !aboveStandard(nullFd)) {
    int err = errno;
    for (int fd : {writeEnd, report[0], report[1], nullFd}) {
      if (fd >= 0) ::close(fd);
    }
    return fail("start " + program + ": " + std::strerror(err));
  }

  // Everything the child needs is prepared here: between fork and exec of a threaded process
  // only async-signal-safe calls may be made (no allocation).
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
  struct rlimit rl {};
  int maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536) {
    maxFd = static_cast<int>(rl.rlim_cur);
  }
  const pid_t parent = ::getpid();
  const int reportFd = report[1];
  const std::string workingDir = launch.workingDir.string();

  // Recorded as our own before any sweep for adopted orphans can see it.
  const pid_t pid = forkOwnChild();
  const int forkErr = errno;
  if (pid == 0) {
    // Ends with the agent, even when the agent is killed and cannot end it (SIGKILL, a crash).
    // The signal comes when the thread that started the child ends: runProcess keeps that
    // thread until the child is reaped.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) reportAndExit(reportFd, errno);
    if (::getppid() != parent) ::_exit(127);  // the agent ended before the line above
    // A process group of its own: the engine's interrupt goes to it and its workers alone.
    ::setpgid(0, 0);
    // Failing to lower the priority is no reason not to run.
    if (launch.lowPriority) (void)::setpriority(PRIO_PROCESS, 0, 10);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(nullFd, 0) < 0 || ::dup2(writeEnd, 1) < 0 || ::dup2(writeEnd, 2) < 0) reportAndExit(reportFd, errno);
    if (!workingDir.empty() && ::chdir(workingDir.c_str()) != 0) reportAndExit(reportFd, errno);
    // Descriptors another thread opened without close-on-exec (sockets of libraries) must not
    // leak into the engine and keep connections or files alive after we are done with them.
    bool swept = (reportFd == 3 || ::close_range(3, static_cast<unsigned>(reportFd) - 1, 0) == 0) &&
                 ::close_range(static_cast<unsigned>(reportFd) + 1, ~0U, 0) == 0;
    if (!swept) {
      for (int fd = 3; fd < maxFd; ++fd) {
        if (fd != reportFd) ::close(fd);
      }
    }
    ::execve(argv[0], argv.data(), envArg);
    reportAndExit(reportFd, errno);
  }
  ::close(writeEnd);
  ::close(nullFd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail("start " + program + ": " + std::strerror(forkErr));
  }
  state->pid = pid;
  state->pidFd = openPidFd(pid);
  if (ProcEntry self; readStat(pid, &self)) state->start = self.start;
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // The destructor of `state` reaps the failed child.
    return fail("start " + program + ": " + std::strerror(childErr));
  }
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

bool ChildProcess::interrupt() {
  if (!state_) return false;
  state_->interrupt();
  return true;
}

void ChildProcess::killTree() {
  if (state_) state_->kill();
}

std::function<void()> ChildProcess::treeKiller() const {
  return [s = state_] {
    if (s) s->kill();
  };
}

void ChildProcess::suspendTree(bool suspend) {
  if (state_) state_->setStopped(suspend);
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
  // While the child runs, what it starts is looked up now and then: a worker that leaves the
  // session and whose parent ends before the child does is only known from an earlier look.
  if (s.pidFd >= 0) {
    int period = 20;
    for (;;) {
      pollfd pfd{s.pidFd, POLLIN, 0};
      int n = ::poll(&pfd, 1, period);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) break;
      period = std::min(period * 2, 1000);
      auto procs = listProcesses();
      std::lock_guard lock(s.mu);
      s.track(procs);
    }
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
    s.killTree();
    status = s.reap();
  }
  reapAdoptedOrphans();
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return fail("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) return fail("signal: " + signalName(WTERMSIG(status)));
  return fail("wait: unexpected status " + std::to_string(status));
}

}  // namespace inkfold
