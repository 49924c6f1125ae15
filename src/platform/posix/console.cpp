// Echo-free line reading on a POSIX terminal through termios.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/console.hpp"

namespace inkfold {

namespace {

// The terminal settings to put back if a signal ends the process during the read; a signal
// handler may only touch plain static data.
struct termios g_saved;
volatile sig_atomic_t g_restoreOnSignal = 0;

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndReraise(int sig) {
  if (g_restoreOnSignal) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Switches echo off for its lifetime and puts the old terminal settings and signal handlers back.
class EchoOff {
 public:
  Status start() {
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) {
      return fail(std::string("read console: standard input is not a console: ") + std::strerror(errno));
    }
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalAndReraise;
    ::sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &oldActions_[i]);
    handlersSet_ = true;
    g_restoreOnSignal = 1;
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    // TCSANOW: a token pasted or typed before the prompt appeared stays in the input queue
    // (TCSAFLUSH would discard it).
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      return fail(std::string("read console: switch off echo: ") + std::strerror(errno));
    }
    return {};
  }
  ~EchoOff() {
    if (g_restoreOnSignal) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    g_restoreOnSignal = 0;
    if (handlersSet_) {
      for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &oldActions_[i], nullptr);
    }
  }

 private:
  struct sigaction oldActions_[std::size(kFatalSignals)] {};
  bool handlersSet_ = false;
};

}  // namespace

Result<std::string> readConsoleLineNoEcho() {
  if (!::isatty(STDIN_FILENO)) return fail("read console: standard input is not a console");
  EchoOff guard;
  if (auto st = guard.start(); !st) return std::unexpected(st.error());
  std::string line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("read console: ") + std::strerror(errno));
    }
    if (n == 0) {
      if (line.empty()) return fail("read console: end of input");
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void useUtf8Console() {}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace inkfold
