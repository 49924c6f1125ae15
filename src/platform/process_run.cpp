// runProcess: one child run to its end on a context, on top of ChildProcess (the same on every
// platform; starting, interrupting and killing are the platform's).
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process.hpp"

namespace inkfold {

namespace {

// The runProcess calls under way, so that shutdown can wait for their trees to be stopped.
struct RunningProcesses {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

RunningProcesses& running() {
  static RunningProcesses* r = new RunningProcesses;  // never destroyed: detached tasks may use it late
  return *r;
}

class RunningGuard {
 public:
  RunningGuard() {
    std::lock_guard lock(running().mu);
    ++running().count;
  }
  ~RunningGuard() {
    std::lock_guard lock(running().mu);
    --running().count;
    running().cv.notify_all();
  }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
};

// What the context's callback, the stopper and the waiter share; the callback may outlive the
// call, so it holds its own reference.
struct RunShared {
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
  bool stopping = false;  // the stopper interrupted the child before it exited
  bool exited = false;
  bool readerDone = false;
};

}  // namespace

bool waitForRunningProcesses(std::chrono::milliseconds limit) {
  std::unique_lock lock(running().mu);
  return running().cv.wait_for(lock, limit, [] { return running().count == 0; });
}

Status runProcess(const Context& ctx, const ProcessLaunch& launch,
                  const std::function<void(std::string_view)>& output) {
  if (ctx.done()) return std::unexpected(*ctx.err());
  RunningGuard counted;
  auto started = ChildProcess::start(launch);
  if (!started) return std::unexpected(started.error());
  ChildProcess child = std::move(*started);

  auto shared = std::make_shared<RunShared>();
  CallbackHandle onEnd = ctx.onDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->stopRequested = true;
    shared->cv.notify_all();
  });

  // While the launch's suspension holds, the tree is suspended; once the run is being stopped it
  // is not suspended again.
  std::optional<ProcessSuspension::Membership> suspended;
  if (launch.suspension) {
    suspended.emplace(*launch.suspension, [&child, shared](bool suspend) {
      std::lock_guard lock(shared->mu);
      if (suspend && (shared->stopping || shared->exited)) return;
      child.suspendTree(suspend);
    });
  }

  // The stopper: when the context ends, the child gets its interrupt first (MinerU stops the
  // service it started when interrupted), then the kill of its whole tree after the grace. A
  // suspended tree is resumed after the interrupt, so that it can act on it.
  std::thread stopper([&child, shared, grace = launch.interruptGrace, resume = launch.suspension != nullptr] {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->stopRequested || shared->exited; });
    if (shared->exited) return;
    shared->stopping = true;
    lock.unlock();
    bool delivered = child.interrupt();
    if (resume) child.suspendTree(false);
    lock.lock();
    if (delivered) shared->cv.wait_for(lock, grace, [&] { return shared->exited; });
    if (shared->exited) return;
    lock.unlock();
    child.killTree();
  });

  std::optional<Status> exitStatus;
  std::thread waiter([&] {
    Status st = child.wait();
    std::unique_lock lock(shared->mu);
    exitStatus = st;
    shared->exited = true;
    shared->cv.notify_all();
    // Something outside the tree may still hold the pipe open; stop reading after a grace.
    if (!shared->cv.wait_for(lock, launch.outputGrace, [&] { return shared->readerDone; })) child.wake();
  });

  std::optional<Error> readError;
  char buffer[65536];
  for (;;) {
    auto n = child.read(buffer, sizeof buffer);
    if (!n) {
      readError = n.error();
      break;
    }
    if (*n == 0) break;
    output(std::string_view(buffer, *n));
  }
  {
    std::lock_guard lock(shared->mu);
    shared->readerDone = true;
  }
  shared->cv.notify_all();
  if (readError) child.killTree();
  waiter.join();
  stopper.join();
  suspended.reset();
  onEnd.reset();

  Status st = *exitStatus;
  if (!st) {
    bool stopped;
    {
      std::lock_guard lock(shared->mu);
      stopped = shared->stopping;
    }
    // However the child ended after it was told to stop (its own exit status after the
    // interrupt, or the kill), the run was stopped by the agent.
    if (stopped && ctx.done()) return std::unexpected(Error::withCause("signal: killed", *ctx.err()));
    if (ctx.done()) return std::unexpected(Error::withCause(st.error().message(), *ctx.err()));
    return st;
  }
  if (readError) return std::unexpected(*readError);
  return {};
}

}  // namespace inkfold
