// Tool calls through posix_spawnp: argument lists, no shell, one pipe for standard output and error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/command_runner.hpp"

extern char** environ;

namespace inkfold {

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class PosixCommandRunner final : public CommandRunner {
 public:
  CommandOutcome run(const std::string& program, const std::vector<std::string>& args) override {
    CommandOutcome outcome{{}, ""};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      outcome.status = fail(std::string("pipe: ") + std::strerror(errno));
      return outcome;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    writeEnd.reset();
    if (err != 0) {
      outcome.status = fail("exec: " + quote(program) + ": " + std::strerror(err));
      return outcome;
    }

    char buf[4096];
    for (;;) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      outcome.output.append(buf, static_cast<size_t>(n));
    }

    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
      if (errno != EINTR) {
        outcome.status = fail(std::string("wait: ") + std::strerror(errno));
        return outcome;
      }
    }
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
      outcome.status = fail("exit status " + std::to_string(WEXITSTATUS(wstatus)));
    } else if (WIFSIGNALED(wstatus)) {
      outcome.status = fail(std::string("signal: ") + ::strsignal(WTERMSIG(wstatus)));
    }
    return outcome;
  }
};

}  // namespace

CommandRunner& systemCommandRunner() {
  static PosixCommandRunner runner;
  return runner;
}

}  // namespace inkfold
