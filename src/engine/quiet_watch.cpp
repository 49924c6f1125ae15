// The quiet watch over a child's output.
#include "engine/quiet_watch.hpp"

namespace inkfold {

std::optional<std::chrono::nanoseconds> QuietClock::overdue(Clock::time_point now) const {
  if (!armed_ || now < deadline()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_);
}

QuietWatch::QuietWatch(std::chrono::nanoseconds limit, std::function<void()> onQuiet)
    : clock_(limit, Clock::now()), onQuiet_(std::move(onQuiet)), thread_([this](std::stop_token stop) { loop(stop); }) {}

QuietWatch::~QuietWatch() {
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void QuietWatch::heard() {
  std::lock_guard lock(mu_);
  clock_.heard(Clock::now());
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
  while (!stop.stop_requested() && clock_.armed()) {
    // Output only moves the deadline later, so waking at the old one and looking again is enough.
    wake_.wait_until(lock, stop, clock_.deadline(), [&] { return !clock_.armed(); });
    if (auto quiet = clock_.overdue(Clock::now()); quiet && !stop.stop_requested()) {
      fired_ = quiet;
      clock_.disarm();
      lock.unlock();
      onQuiet_();
      return;
    }
  }
}

}  // namespace inkfold
