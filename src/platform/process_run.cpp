// runProcess: one child run to its end on a context, on top of ChildProcess (the same on every
// platform; starting and killing are the platform's).
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process.hpp"

namespace inkfold {

Status runProcess(const Context& ctx, const ProcessLaunch& launch,
                  const std::function<void(std::string_view)>& output) {
  if (ctx.done()) return std::unexpected(*ctx.err());
  auto started = ChildProcess::start(launch);
  if (!started) return std::unexpected(started.error());
  ChildProcess child = std::move(*started);
  CallbackHandle onEnd = ctx.onDone(child.groupKiller());

  std::mutex mu;
  std::condition_variable cv;
  bool readerDone = false;
  std::optional<Status> exitStatus;
  std::thread waiter([&] {
    Status st = child.wait();
    std::unique_lock lock(mu);
    exitStatus = st;
    // Something outside the group may still hold the pipe open; stop reading after a grace.
    if (!cv.wait_for(lock, launch.outputGrace, [&] { return readerDone; })) child.wake();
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
    std::lock_guard lock(mu);
    readerDone = true;
  }
  cv.notify_all();
  if (readError) child.killGroup();
  waiter.join();
  onEnd.reset();

  Status st = *exitStatus;
  if (!st) {
    if (ctx.done()) return std::unexpected(Error::withCause(st.error().message(), *ctx.err()));
    return st;
  }
  if (readError) return std::unexpected(*readError);
  return {};
}

}  // namespace inkfold
