// A watch over a child's output while it shows no page progress yet: MinerU downloads and loads
// its models inside the first run, which may take far longer than any page, but it prints all the
// while (download bars, log lines). A child that prints nothing at all for `limit` is stuck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.hpp"

namespace inkfold {

// The rule alone, on a clock the caller gives: quiet for at least `limit` since the last output
// (or since the start) while armed.
class QuietClock {
 public:
  QuietClock(std::chrono::nanoseconds limit, Clock::time_point start) : limit_(limit), last_(start) {}
  void heard(Clock::time_point at) { last_ = std::max(last_, at); }
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  // When the limit runs out, unless more output comes first.
  Clock::time_point deadline() const { return last_ + std::chrono::duration_cast<Clock::duration>(limit_); }
  // How long it has been quiet, when that is at least the limit and the clock is armed.
  std::optional<std::chrono::nanoseconds> overdue(Clock::time_point now) const;

 private:
  std::chrono::nanoseconds limit_;
  Clock::time_point last_;
  bool armed_ = true;
};

// The same rule on a thread of its own: `onQuiet` runs once (on that thread) when the limit runs
// out while armed. Output counts through `heard()`; `disarm()` ends the watch for good (the
// caller's own progress rule takes over). Stopped and joined by the destructor.
// `now` is the clock the quiet time is measured on: the steady clock unless given; a clock that
// stands still while the child is suspended (ProcessSuspension::runningNow) leaves that time out.
class QuietWatch {
 public:
  QuietWatch(std::chrono::nanoseconds limit, std::function<void()> onQuiet,
             std::function<Clock::time_point()> now = {});
  ~QuietWatch();
  QuietWatch(const QuietWatch&) = delete;
  QuietWatch& operator=(const QuietWatch&) = delete;

  void heard();
  void disarm();
  // How long the output had been quiet when the watch fired; none while it has not.
  std::optional<std::chrono::nanoseconds> fired() const;

 private:
  void loop(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::function<Clock::time_point()> now_;
  QuietClock clock_;
  std::function<void()> onQuiet_;
  std::optional<std::chrono::nanoseconds> fired_;
  std::jthread thread_;  // last: started once everything above is in place
};

}  // namespace inkfold
