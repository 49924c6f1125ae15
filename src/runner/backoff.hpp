// Pacing of the main loop against a coordinator that fails or asks us to slow down: the claim
// back-off, the Retry-After waits, and the bookkeeping that keeps a long outage to a few log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace inkfold {

// Longest claim back-off, and the most of a "Retry-After" a claim or a heartbeat honours.
inline constexpr std::chrono::seconds kClaimBackoffCap{60};
inline constexpr std::chrono::minutes kClaimRetryAfterCap{10};
inline constexpr std::chrono::seconds kHeartbeatRetryAfterCap{60};
// Repeats of the same claim error are written to the log at most this often.
inline constexpr std::chrono::seconds kClaimFailureLogEvery{60};

// The wait before the next claim after `failures` (1 or more) failed claims in a row: uniform over
// [poll, min(cap, poll * 2^failures)] at `unit` (0 <= unit < 1). Never shorter than the poll
// interval, so a failing node never claims faster than a healthy one.
std::chrono::nanoseconds claimBackoff(std::chrono::nanoseconds poll, int failures, double unit,
                                      std::chrono::nanoseconds cap = kClaimBackoffCap);

// A claim failure that says the coordinator is away or overloaded: no answer at all (connection
// refused, reset, time-out), a 5xx answer or 429. Other failures (a refused request, an answer
// that does not decode) are the node's own business and keep the normal pace.
bool claimFailureBacksOff(const Error& err);

// The "Retry-After" of a 429 or 503 answer carried by `err`, if any.
std::optional<std::chrono::seconds> retryAfterOf(const Error& err);

// The claim side of the main loop: counts failed claims in a row, says when to claim next and
// what to log. Used by the main loop task only.
class ClaimPacer {
 public:
  explicit ClaimPacer(std::chrono::nanoseconds poll) : poll_(poll) {}

  // What to write to the log for one failed claim.
  enum class Record {
    kFirst,     // "claim failed": the first failure of a run, or an error other than the last one
    kRepeated,  // "claim still failing", with the repeats since the last record
    kNone,      // counted, written later
  };
  struct Failure {
    Record record = Record::kNone;
    int64_t repeats = 0;  // for kRepeated: failures with this error since the last record
    // From the failed claim's end to the next claim; none: the next regular poll tick.
    std::optional<std::chrono::nanoseconds> wait;
  };
  // `unit` is a random number in [0, 1).
  Failure failed(const Error& err, Clock::time_point now, double unit);

  // A claim answered (work or 204). After a run of failures it returns the run's length and time,
  // and the first poll after it should wait a random part of the poll interval.
  struct Recovery {
    int64_t failures = 0;
    std::chrono::nanoseconds lasted{0};  // from the first failure to this answer
  };
  std::optional<Recovery> answered(Clock::time_point now);

  int failures() const { return failures_; }
  std::chrono::nanoseconds poll() const { return poll_; }

 private:
  std::chrono::nanoseconds poll_;
  int failures_ = 0;         // failed claims in a row
  int backoffFailures_ = 0;  // of those, the ones that back off
  Clock::time_point firstFailure_{};
  std::string lastError_;
  Clock::time_point lastRecord_{};
  int64_t unrecorded_ = 0;  // repeats of lastError_ since the last record
};

}  // namespace inkfold
