// SIGINT and SIGTERM taken with sigtimedwait on a dedicated thread (the signals are blocked in
// every other thread, so they never interrupt work or kill the process by default).
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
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
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;      // the subscription is over
  bool destroyed = false;  // the watcher is being destroyed
  std::thread thread;

  bool isEnded() {
    std::lock_guard lock(mu);
    return ended || destroyed;
  }
};

StopSignalWatcher::StopSignalWatcher(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  blockStopSignals();
  impl_->thread = std::thread([impl = impl_.get(), onSignal = std::move(onSignal)] {
    sigset_t set = stopSet();
    // A short wait so that the end of the subscription is noticed promptly.
    const timespec slice{0, 100 * 1000 * 1000};
    while (!impl->isEnded()) {
      int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig == SIGINT || sig == SIGTERM) onSignal();
    }
    std::unique_lock lock(impl->mu);
    if (impl->destroyed) return;
    // Every other thread keeps the two signals blocked; this one now takes them with their
    // default action, which ends the process. A request already pending is delivered here.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    impl->cv.wait(lock, [&] { return impl->destroyed; });
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  });
}

void StopSignalWatcher::end() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->ended = true;
  }
  impl_->cv.notify_all();
}

StopSignalWatcher::~StopSignalWatcher() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->destroyed = true;
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace inkfold
