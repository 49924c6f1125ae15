// Starting opener programs on POSIX: fork twice so the program is never our own child to wait for
// (init, or the agent while it adopts orphans, reaps it), and report a failed exec through a
// close-on-exec pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/launcher.hpp"
#include "platform/posix/own_children.hpp"
#include "platform/posix/unique_fd.hpp"

extern char** environ;

namespace inkfold {

namespace {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = EACCES;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// The program file `name` names: itself when it holds a slash, else the first executable
// regular file of that name along PATH.
Result<std::string> lookPath(const std::string& name) {
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name, &err)) return name;
    return fail("exec: " + quote(name) + ": " + errnoText(err));
  }
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty PATH element would mean the current folder; a program must not be picked up
    // from wherever the agent happens to run.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate, &err)) return candidate;
    }
    start = end + 1;
  }
  return fail("exec: " + quote(name) + ": executable file not found in $PATH");
}

// Writes errno to the report pipe and ends the child; async-signal-safe.
[[noreturn]] void reportAndExit(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  auto program = lookPath(argv[0]);
  if (!program) return fail(program.error());

  // Everything the children need is prepared here: between fork and exec of a threaded process
  // only async-signal-safe calls may be made (no allocation).
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* file = program->c_str();
  const std::string prefix = "fork/exec " + *program + ": ";

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return fail(prefix + "open /dev/null: " + errnoText(errno));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(prefix + "pipe: " + errnoText(errno));
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  // The report pipe must stay clear of the standard stream numbers the child overwrites.
  if (writeEnd.get() <= 2) {
    int moved = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(prefix + "pipe: " + errnoText(errno));
    writeEnd.reset(moved);
  }
  // Upper bound for the descriptor sweep where close_range is not available.
  struct rlimit rl{};
  int maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536) {
    maxFd = static_cast<int>(rl.rlim_cur);
  }
  const int report = writeEnd.get();
  const int nullFd = devNull.get();

  // Ours to reap, not the sweep's for adopted orphans (the opened program itself is adopted by
  // the agent while it is a child subreaper, and reaped by that sweep when it ends).
  pid_t middle = forkOwnChild();
  if (middle < 0) return fail(prefix + errnoText(errno));
  if (middle == 0) {
    pid_t child = ::fork();
    if (child < 0) reportAndExit(report, errno);
    if (child > 0) ::_exit(0);
    // The opened program belongs to the person, not to the agent: its own session (no console
    // signals from ours), default signal handling and an empty mask, nothing of ours inherited.
    ::setsid();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // Its chatter must not land in the agent's JSON log on standard output.
    if (::dup2(nullFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(nullFd, 2) < 0) reportAndExit(report, errno);
    // Open descriptors (the dashboard's listening socket among them) would keep their files and
    // ports alive for as long as the browser runs.
    bool swept = (report == 3 || ::close_range(3, report - 1, 0) == 0) &&
                 ::close_range(report + 1, ~0U, 0) == 0;
    if (!swept) {
      for (int fd = 3; fd < maxFd; ++fd) {
        if (fd != report) ::close(fd);
      }
    }
    ::execve(file, args.data(), environ);
    reportAndExit(report, errno);
  }

  writeEnd.reset();
  devNull.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  forgetOwnChild(middle);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) return fail(prefix + errnoText(childErr));
  return {};
}

Launcher Launcher::platformDefault() { return withProgram("xdg-open"); }

}  // namespace inkfold
