// POSIX child processes for tests: fork/exec with three pipes, read and written in one poll loop.
// (The Windows version is in subprocess_windows.cpp.)
#include "testkit/subprocess.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <mutex>

#ifndef _WIN32
extern char** environ;
#endif

namespace inkfold::testkit {

#ifndef _WIN32
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Writing to a child that has already closed its input must fail with EPIPE, not end the tests.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> buildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Reaps the child when the run ends on any path, killing its group first if it still runs.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // Waits for the child; returns its wait status.
  Result<int> wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace

Result<SubprocessResult> runSubprocess(const std::filesystem::path& program, const SubprocessOptions& options) {
  ignoreSigpipe();
  auto in = makePipe();
  if (!in) return std::unexpected(in.error());
  auto out = makePipe();
  if (!out) return std::unexpected(out.error());
  auto err = makePipe();
  if (!err) return std::unexpected(err.error());
  // Closed by a successful exec; carries errno when exec fails.
  auto execStatus = makePipe();
  if (!execStatus) return std::unexpected(execStatus.error());

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::string programText = program.string();
  std::vector<std::string> argStore{programText};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string workDir = options.workDir.string();

  pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in->read.get(), 0) < 0 || ::dup2(out->write.get(), 1) < 0 || ::dup2(err->write.get(), 2) < 0) _exit(127);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    int code = errno;
    [[maybe_unused]] auto w = ::write(execStatus->write.get(), &code, sizeof code);
    _exit(127);
  }
  // Also set here, so that a kill of the group cannot race the child's own setpgid.
  ::setpgid(pid, pid);
  ChildGuard child(pid);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  execStatus->write.reset();
  {
    int code = 0;
    ssize_t r;
    while ((r = ::read(execStatus->read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (r == static_cast<ssize_t>(sizeof code)) return fail("exec " + programText + ": " + std::strerror(code));
  }
  // Standard input is written only as far as the pipe takes it, so a child that does not read
  // cannot block the loop.
  ::fcntl(in->write.get(), F_SETFL, ::fcntl(in->write.get(), F_GETFL) | O_NONBLOCK);

  SubprocessResult result;
  std::string_view pending = options.stdinText;
  if (pending.empty()) in->write.reset();
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  while (out->read.get() >= 0 || err->read.get() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    Fd* owners[3];
    std::string* sinks[3];
    for (auto [fd, sink] : {std::pair{&out->read, &result.out}, std::pair{&err->read, &result.err}}) {
      if (fd->get() < 0) continue;
      fds[n] = {fd->get(), POLLIN, 0};
      owners[n] = fd;
      sinks[n++] = sink;
    }
    if (in->write.get() >= 0) {
      fds[n] = {in->write.get(), POLLOUT, 0};
      owners[n] = &in->write;
      sinks[n++] = nullptr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // A grandchild that left the group may still hold a pipe: give up reading after a grace period.
      if (result.timedOut) break;
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      continue;
    }
    int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (sinks[i] == nullptr) {  // standard input
        ssize_t w = ::write(fds[i].fd, pending.data(), pending.size());
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) {
          owners[i]->reset();  // the child stopped reading
          continue;
        }
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) owners[i]->reset();
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        owners[i]->reset();
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(r));
    }
  }
  in->write.reset();
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  if (WIFEXITED(*status)) {
    result.exitCode = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.signal = WTERMSIG(*status);
  }
  return result;
}
#endif

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace inkfold::testkit
