// The quiet watch over a child's output.
#include "engine/quiet_watch.hpp"

namespace inkfold {

std::optional<std::chrono::nanoseconds> QuietClock::overdue(Clock::time_point now) const {
  if (!armed_ || now < deadline()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_);
}

namespace {
// While the watch's clock stands still (a suspended child), the thread looks again at most this
// often, however little of the limit is left.
constexpr std::chrono::milliseconds kStandingClockLook{100};
}  // namespace

QuietWatch::QuietWatch(std::chrono::nanoseconds limit, std::function<void()> onQuiet,
                       std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }),
      clock_(limit, now_()),
      onQuiet_(std::move(onQuiet)),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

QuietWatch::~QuietWatch() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void QuietWatch::heard() {
  std::lock_guard lock(mu_);
  clock_.heard(now_());
}

void QuietWatch::disarm() {
  std::lock_guard lock(mu_);
  clock_.disarm();
  wake_.notify_all();
}

std::optional<std::chrono::nanoseconds> QuietWatch::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void QuietWatch::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::optional<Clock::time_point> previousLook;
  while (!stop.stop_requested() && clock_.armed()) {
    // Output only moves the deadline later, so waking at the old one and looking again is enough.
    // The deadline is on the watch's clock: the wait lasts what is left of it on that clock.
    const auto looked = now_();
    auto wait = clock_.deadline() - looked;
    if (looked == previousLook && wait > Clock::duration::zero()) wait = std::max<Clock::duration>(wait, kStandingClockLook);
    previousLook = looked;
    wake_.wait_until(lock, stop, Clock::now() + wait, [&] { return !clock_.armed(); });
    if (auto quiet = clock_.overdue(now_()); quiet && !stop.stop_requested()) {
      fired_ = quiet;
      clock_.disarm();
      lock.unlock();
      onQuiet_();
      return;
    }
  }
}

}  // namespace inkfold
