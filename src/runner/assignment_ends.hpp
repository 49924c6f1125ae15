// The main loop's word that assignments have ended: each assignment's task posts once at its end,
// and the loop, waiting for its next tick, wakes at once to claim again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.hpp"

namespace inkfold {

class AssignmentEnds {
 public:
  // From an assignment's task, when it has given up its slot.
  void post() {
    {
      std::lock_guard lock(s_->mu);
      ++s_->pending;
    }
    s_->cv.notify_all();
  }

  // Waits until `when`, the end of `ctx` or a post, and returns the number of ends posted since
  // the last call (0 when the time came or the context ended first).
  int64_t waitUntil(const Context& ctx, Clock::time_point when) {
    // The context's end wakes this wait as a post does. The callback may still run on the ending
    // thread after this returns, so it holds the shared part rather than this object.
    CallbackHandle stop = ctx.onDone([s = s_] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, when, [&] { return s_->pending > 0 || ctx.done(); });
    if (ctx.done()) return 0;
    return std::exchange(s_->pending, 0);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int64_t pending = 0;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace inkfold
