// Interrupt and terminate requests (Ctrl+C, SIGTERM; console control events on Windows) delivered
// to one callback on a thread of their own.
#pragma once

#include <functional>
#include <memory>

namespace inkfold {

// Call before any thread is started: afterwards every new thread leaves the two signals to the
// watcher instead of dying of them.
void blockStopSignals();

class StopSignalWatcher {
 public:
  // `onSignal` runs on the watcher's thread for each interrupt or terminate request.
  explicit StopSignalWatcher(std::function<void()> onSignal);
  // Ends the subscription: from now on an interrupt or terminate request takes the platform's
  // default action and ends the process at once (a second Ctrl+C during a slow shutdown).
  // Callable from any thread, also from within `onSignal`; acts once.
  void end();
  // Ends the subscription and joins the watcher's thread.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace inkfold
