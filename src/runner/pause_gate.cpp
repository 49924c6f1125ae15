// The pause rules' part of the Runner's claim gate.
#include "runner/runner.hpp"

namespace inkfold {

bool Runner::workPaused() {
  if (!pause_) return false;
  PauseState now = pause_->check();
  if (now.paused && (!pauseSeen_.paused || now.reason != pauseSeen_.reason || now.program != pauseSeen_.program)) {
    if (now.program.empty()) {
      logger_->info("work paused", {{"reason", now.reason}});
    } else {
      logger_->info("work paused", {{"reason", now.reason}, {"program", now.program}});
    }
  } else if (!now.paused && pauseSeen_.paused) {
    logger_->info("work resumed");
    engineReleased_ = false;
  }
  pauseSeen_ = now;
  // With suspend_running, running work stops where it is until the pause ends.
  if (suspension_) {
    if (now.paused) {
      suspension_->suspend();
    } else {
      suspension_->resume();
    }
  }
  // Running work goes on; once none is left, the GPU memory of a kept service is the owner's.
  if (now.paused && !engineReleased_ && active_.load() == 0) {
    adapter_->Release();
    engineReleased_ = true;
  }
  return now.paused;
}

}  // namespace inkfold
