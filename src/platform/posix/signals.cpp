// SIGINT and SIGTERM taken with sigtimedwait on a dedicated thread (the signals are blocked in
// every other thread, so they never interrupt work or kill the process by default).
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

namespace inkfold {

namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopSignalWatcher::Impl {
  std::atomic<bool> stopping{false};
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  blockStopSignals();
  impl_->thread = std::thread([impl = impl_.get(), onSignal = std::move(onSignal)] {
    sigset_t set = stopSet();
    // A short wait so that the end of the subscription is noticed promptly.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!impl->stopping.load()) {
      int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig == SIGINT || sig == SIGTERM) onSignal();
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  impl_->stopping.store(true);
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace inkfold
