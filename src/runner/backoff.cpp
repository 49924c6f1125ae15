// Claim back-off, Retry-After and the summarised claim-failure log of the main loop.
#include "runner/backoff.hpp"

#include <algorithm>

#include "api/client.hpp"

namespace inkfold {

std::chrono::nanoseconds claimBackoff(std::chrono::nanoseconds poll, int failures, double unit,
                                      std::chrono::nanoseconds cap) {
  if (poll >= cap) return poll;
  // poll * 2^failures, stopping once past the cap (no overflow however long the outage).
  std::chrono::nanoseconds ceiling = poll;
  for (int i = 0; i < failures && ceiling < cap; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, cap);
  unit = std::clamp(unit, 0.0, 1.0);
  auto spread = std::chrono::duration<double, std::nano>(ceiling - poll) * unit;
  return poll + std::chrono::duration_cast<std::chrono::nanoseconds>(spread);
}

bool claimFailureBacksOff(const Error& err) {
  const auto* failure = err.as<APIFailure>();
  if (failure == nullptr) return false;
  return failure->Status == 0 || failure->Status == 429 || failure->Status >= 500;
}

std::optional<std::chrono::seconds> retryAfterOf(const Error& err) {
  const auto* failure = err.as<APIFailure>();
  if (failure == nullptr || (failure->Status != 429 && failure->Status != 503)) return std::nullopt;
  return failure->RetryAfter;
}

ClaimPacer::Failure ClaimPacer::failed(const Error& err, Clock::time_point now, double unit) {
  Failure out;
  if (failures_++ == 0) firstFailure_ = now;
  if (failures_ == 1 || err.message() != lastError_) {
    out.record = Record::kFirst;
    lastError_ = err.message();
    lastRecord_ = now;
    unrecorded_ = 0;
  } else if (++unrecorded_, now - lastRecord_ >= kClaimFailureLogEvery) {
    out.record = Record::kRepeated;
    out.repeats = unrecorded_;
    lastRecord_ = now;
    unrecorded_ = 0;
  }
  if (claimFailureBacksOff(err)) {
    ++backoffFailures_;
    out.wait = claimBackoff(poll_, backoffFailures_, unit);
  }
  if (auto asked = retryAfterOf(err)) {
    // Not before the coordinator asked; spread over one poll interval after that, so a date
    // given to every node does not bring them all back in the same instant.
    auto honoured = std::chrono::nanoseconds(std::min<std::chrono::nanoseconds>(*asked, kClaimRetryAfterCap)) +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double, std::nano>(poll_) * std::clamp(unit, 0.0, 1.0));
    out.wait = std::max(out.wait.value_or(std::chrono::nanoseconds::zero()), honoured);
  }
  return out;
}

std::optional<ClaimPacer::Recovery> ClaimPacer::answered(Clock::time_point now) {
  if (failures_ == 0) return std::nullopt;
  Recovery r{failures_, std::chrono::duration_cast<std::chrono::nanoseconds>(now - firstFailure_)};
  failures_ = 0;
  backoffFailures_ = 0;
  lastError_.clear();
  unrecorded_ = 0;
  return r;
}

}  // namespace inkfold
