// The adaptive slot count: safe start, growth after a run of successes, back-off after resource
// failures, zero while the engine is unhealthy.
#include "runner/capacity.hpp"

#include <algorithm>
#include <cctype>

namespace inkfold {

capacityController::capacityController(int64_t maximum, bool manual, int64_t successesToGrow)
    : maximum_(std::max<int64_t>(maximum, 1)), manual_(manual), successesToGrow_(successesToGrow) {
  current_ = manual_ ? maximum_ : 1;
}

std::unique_ptr<capacityController> newCapacityController(int64_t maximum, bool manual, int64_t successesToGrow) {
  return std::make_unique<capacityController>(maximum, manual, successesToGrow);
}

int64_t capacityController::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::string capacityController::LastReason() const {
  std::lock_guard lock(mu_);
  return lastReason_;
}

int64_t capacityController::Maximum() const {
  std::lock_guard lock(mu_);
  return maximum_;
}

void capacityController::Success() {
  std::lock_guard lock(mu_);
  // Successes at the ceiling are not banked: growth room that arrives later must be earned anew.
  if (manual_ || current_ >= maximum_) return;
  // A success while the count is 0 (an assignment that outlived an unhealthy verdict) still
  // counts; claims stay gated by the engine-health flag.
  if (++successes_ >= successesToGrow_) {
    ++current_;
    successes_ = 0;
    lastReason_ = kReasonSuccessfulProbeGrowth;
  }
}

void capacityController::Failure(bool resource) {
  std::lock_guard lock(mu_);
  successes_ = 0;
  if (resource && current_ > 1) {
    --current_;
    lastReason_ = kReasonResourceFailureBackoff;
  }
}

void capacityController::Unhealthy() {
  std::lock_guard lock(mu_);
  successes_ = 0;
  current_ = 0;
  lastReason_ = kReasonEngineUnhealthy;
}

void capacityController::Healthy() {
  std::lock_guard lock(mu_);
  if (current_ != 0) return;
  current_ = manual_ ? maximum_ : 1;
  lastReason_ = kReasonEngineRecovered;
}

void capacityController::SetMaximum(int64_t maximum) {
  std::lock_guard lock(mu_);
  maximum = std::max<int64_t>(maximum, 1);
  if (maximum == maximum_) return;
  maximum_ = maximum;
  successes_ = 0;
  if (current_ > maximum) {
    current_ = maximum;
    lastReason_ = kReasonApprovedCapacityChanged;
  } else if (manual_ && current_ >= 1 && current_ < maximum) {
    current_ = maximum;
    lastReason_ = kReasonApprovedCapacityChanged;
  }
  // Otherwise an automatic node earns the new room through successes, and a node at 0 waits
  // for the engine to recover.
}

bool isResourceFailure(const Error& err) {
  std::string text = err.message();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"out of memory", "oom", "resource exhausted"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace inkfold
