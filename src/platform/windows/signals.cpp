// Console control events as the agent's stop requests: Ctrl+C and Ctrl+Break are the interrupt,
// closing the console window, logging off and shutting down are the terminate request. The
// handler runs on a thread the system creates; it hands the event to the watcher's thread.
#include "platform/signals.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/win_util.hpp"

namespace inkfold {

namespace {

struct Hub {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;          // requests not yet taken by a watcher
  bool watching = false;
  bool installed = false;
  bool ended = false;       // the subscription is over: requests take the system's default action
};

Hub& hub() {
  static Hub* h = new Hub();  // never destroyed: the system may call the handler during exit
  return *h;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  {
    // After the subscription ended, the next handler (the system's default) ends the process.
    Hub& h = hub();
    std::lock_guard lock(h.mu);
    if (h.ended) return FALSE;
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      Hub& h = hub();
      std::lock_guard lock(h.mu);
      ++h.pending;
      h.cv.notify_all();
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      Hub& h = hub();
      {
        std::lock_guard lock(h.mu);
        ++h.pending;
        h.cv.notify_all();
      }
      // The system ends the process as soon as this handler returns; staying here gives the
      // orderly shutdown its time (the system's own limit still applies). The process ends
      // when main returns, this thread with it.
      for (;;) ::Sleep(INFINITE);
    }
    default:
      return FALSE;
  }
}

void installHandler() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  if (h.installed) return;
  h.installed = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
}

}  // namespace

// Installing the handler early keeps a Ctrl+C that comes before the watcher from killing the
// process; such a request waits for the watcher, as a blocked POSIX signal stays pending.
void blockStopSignals() { installHandler(); }

struct StopSignalWatcher::Impl {
  bool stopping = false;
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  installHandler();
  {
    Hub& h = hub();
    std::lock_guard lock(h.mu);
    h.watching = true;
    h.ended = false;
  }
  impl_->thread = std::thread([impl = impl_.get(), onSignal = std::move(onSignal)] {
    Hub& h = hub();
    std::unique_lock lock(h.mu);
    for (;;) {
      h.cv.wait(lock, [&] { return impl->stopping || h.pending > 0; });
      if (impl->stopping) return;
      // Several requests before the watcher runs count as one, as pending signals do.
      h.pending = 0;
      lock.unlock();
      onSignal();
      lock.lock();
    }
  });
}

void StopSignalWatcher::end() {
  Hub& h = hub();
  std::lock_guard lock(h.mu);
  h.ended = true;
  h.pending = 0;
}

StopSignalWatcher::~StopSignalWatcher() {
  {
    Hub& h = hub();
    std::lock_guard lock(h.mu);
    impl_->stopping = true;
    h.watching = false;
    h.cv.notify_all();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace inkfold
