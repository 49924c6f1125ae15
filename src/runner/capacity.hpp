// The capacity controller: how many assignments the node runs at once, and why that number
// last changed (reported to the coordinator with every heartbeat).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace inkfold {

// Reason labels, the complete vocabulary reported as "capacity_change_reason".
inline constexpr const char* kReasonSafeStart = "safe_start";
inline constexpr const char* kReasonSuccessfulProbeGrowth = "successful_probe_growth";
inline constexpr const char* kReasonResourceFailureBackoff = "resource_failure_backoff";
inline constexpr const char* kReasonEngineUnhealthy = "engine_unhealthy";
inline constexpr const char* kReasonEngineRecovered = "engine_recovered";
inline constexpr const char* kReasonApprovedCapacityChanged = "approved_capacity_changed";

// Thread-safe: every operation takes the controller's own lock for its whole body and calls
// nothing else while holding it.
class capacityController {
 public:
  // `maximum` below 1 counts as 1. A manual node starts at its maximum, an automatic one at 1.
  capacityController(int64_t maximum, bool manual, int64_t successesToGrow);
  capacityController(const capacityController&) = delete;
  capacityController& operator=(const capacityController&) = delete;

  // The runtime slot count now in force; 0 means nothing is claimed.
  int64_t Current() const;
  // The label of the most recent change of the slot count; never empty.
  std::string LastReason() const;
  // The ceiling of the slot count.
  int64_t Maximum() const;

  // One assignment completed and the coordinator accepted it.
  void Success();
  // One assignment failed in the engine; `resource` when the failure looks like exhaustion.
  void Failure(bool resource);
  // The engine health check failed: nothing is claimed until it recovers.
  void Unhealthy();
  // The engine health check succeeded.
  void Healthy();
  // The coordinator's approved capacity (already capped by the local slot limit) arrived.
  void SetMaximum(int64_t maximum);

 private:
  mutable std::mutex mu_;
  int64_t current_ = 0;
  int64_t maximum_ = 1;
  const bool manual_;
  int64_t successes_ = 0;
  const int64_t successesToGrow_;
  const char* lastReason_ = kReasonSafeStart;
};

std::unique_ptr<capacityController> newCapacityController(int64_t maximum, bool manual, int64_t successesToGrow);

// True when the error's full text, ignoring case, names memory or resource exhaustion
// ("out of memory", "oom", "resource exhausted").
bool isResourceFailure(const Error& err);

}  // namespace inkfold
