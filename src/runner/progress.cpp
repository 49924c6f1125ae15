// Execution progress and lease renewal: the engine run with its progress forwarding, keep-alive
// ticks and stall limit, the coordinator's percent scale, and the renewal task.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/duration.hpp"
#include "engine/progress_stream.hpp"
#include "runner/runner.hpp"

namespace inkfold {

namespace {

using std::chrono::nanoseconds;

constexpr size_t kProgressQueueCapacity = 128;
constexpr int kRenewalSafetyLimit = 3;

// Whole seconds, halves away from zero.
int64_t roundedSeconds(nanoseconds d) {
  int64_t n = d.count();
  constexpr int64_t kSecond = 1'000'000'000;
  if (n >= 0) return (n + kSecond / 2) / kSecond;
  return -((-(n + 1) + 1 + kSecond / 2) / kSecond);
}

std::string normalisedPhase(const ExecutionProgress& p) { return lowerAscii(trimSpace(p.Phase)); }

// What a record of the engine does to the stall tracking: a parsing record with a page count
// starts tracking (or keeps it) and resets the clock when its page or percentage is the highest
// yet; the end phases, and any other record at 99 % or more, end the tracking.
enum class RecordEffect { Advances, SamePage, EndsTracking, None };
RecordEffect recordEffect(const ExecutionProgress& p, int64_t highestCurrent, int64_t highestPercent) {
  std::string phase = normalisedPhase(p);
  if (phase == "parsing" && p.Total > 0) {
    return p.Current > highestCurrent || p.Percent > highestPercent ? RecordEffect::Advances : RecordEffect::SamePage;
  }
  if (phase == "finalizing" || phase == "transferring" || phase == "completed" || p.Percent >= 99) {
    return RecordEffect::EndsTracking;
  }
  return RecordEffect::None;
}

// A periodic tick in the manner of a ticker with a buffer of one: a tick that fell due while its
// owner was busy is taken once, the ones after it in the meantime are dropped.
class Tick {
 public:
  explicit Tick(nanoseconds period)
      : period_(std::max(std::chrono::duration_cast<Clock::duration>(period), Clock::duration(1))),
        next_(Clock::now() + period_) {}
  Clock::time_point next() const { return next_; }
  bool due(Clock::time_point now) const { return now >= next_; }
  void take(Clock::time_point now) { next_ += period_ * ((now - next_) / period_ + 1); }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

// What the engine task and the progress callback share with the loop of executeWithProgress.
// Both may outlive the call, so it is held by shared pointers.
struct ExecutionExchange {
  std::mutex mu;
  std::condition_variable loopWake;   // a record, the outcome or the end of a context arrived
  std::condition_variable roomWake;   // a record left the queue or the execution ended
  std::deque<ExecutionProgress> queue;
  std::optional<Result<ExecutionResult>> outcome;  // room for exactly one
  bool executionEnded = false;
  bool assignmentEnded = false;
};

}  // namespace

// ---- records and pure functions ----

int64_t inkfoldProgressPercent(const ExecutionProgress& p) {
  std::string phase = normalisedPhase(p);
  if (phase == "parsing") {
    if (p.Total > 0) {
      int64_t c = std::clamp<int64_t>(p.Current, 0, p.Total);
      // The counts come from the engine's output as any 64-bit value; in 128 bits c * 88 cannot
      // overflow, and the quotient is at most 88.
      __int128 scaled = (static_cast<__int128>(c) * 88 + p.Total / 2) / p.Total;
      return std::min<int64_t>(static_cast<int64_t>(scaled) + 10, 98);
    }
    if (p.Percent <= 0) return 10;
    int64_t pct = std::min<int64_t>(p.Percent, 98);
    return std::min<int64_t>((pct * 88 + 49) / 98 + 10, 98);
  }
  if (phase == "finalizing") return 98;
  if (phase == "transferring" || phase == "completed") return 99;
  return p.Percent >= 99 ? 99 : 10;
}

std::string parsingProgressMessage(nanoseconds elapsed) {
  int64_t total = roundedSeconds(std::max(elapsed, nanoseconds::zero()));
  int64_t h = total / 3600;
  int64_t m = total % 3600 / 60;
  int64_t s = total % 60;
  if (h > 0) return "MinerU 正在解析，已运行 " + std::to_string(h) + " 小时 " + std::to_string(m) + " 分钟";
  if (m > 0) return "MinerU 正在解析，已运行 " + std::to_string(m) + " 分 " + std::to_string(s) + " 秒";
  return "MinerU 正在解析，已运行 " + std::to_string(s) + " 秒";
}

// ---- progress requests ----

void Runner::reportProgressDetails(const Context& ctx, std::string_view phase, int64_t percent, int64_t current,
                                   int64_t total, const ClaimResponse& claim, std::string_view message) {
  ProgressRequest request;
  request.LeaseToken = claim.LeaseToken;
  request.FencingToken = claim.FencingToken;
  request.Phase = std::string(phase);
  request.Percent = percent;
  request.Current = current;
  request.Total = total;
  request.Message = std::string(message);
  if (auto sent = client_->ReportProgress(ctx, claim.AssignmentID, request); !sent) {
    logger_->warn("report assignment progress failed", {{"assignment_id", claim.AssignmentID},
                                                        {"phase", phase},
                                                        {"percent", Json(percent)},
                                                        {"error", sent.error()}});
  }
}

void Runner::reportProgress(const Context& ctx, const ClaimResponse& claim, std::string_view phase, int64_t percent,
                            std::string_view message) {
  reportProgressDetails(ctx, phase, percent, 0, 0, claim, message);
}

void Runner::reportExecutionProgress(const Context& ctx, const ClaimResponse& claim, const ExecutionProgress& p) {
  std::string_view phase = trimSpace(p.Phase);
  if (phase.empty()) phase = "parsing";
  std::string_view message = trimSpace(p.Message);
  if (message.empty()) message = "MinerU 正在处理文档";
  reportProgressDetails(ctx, phase, inkfoldProgressPercent(p), p.Current, p.Total, claim, message);
}

// ---- the engine run ----

Result<ExecutionResult> Runner::executeWithProgress(const Context& ctx, const ClaimResponse& claim,
                                                    ExecuteRequest request) {
  const auto start = Clock::now();
  reportProgress(ctx, claim, "parsing", 10, parsingProgressMessage(nanoseconds::zero()));

  auto execution = Context::withCancel(ctx);
  const Context execCtx = execution.first;
  const CancelFunc endExecution = execution.second;
  auto exchange = std::make_shared<ExecutionExchange>();
  // Registered before any lock is taken: a callback may run at once, on this thread.
  CallbackHandle onExecutionEnd = execCtx.onDone([exchange] {
    std::lock_guard lock(exchange->mu);
    exchange->executionEnded = true;
    exchange->roomWake.notify_all();
  });
  CallbackHandle onAssignmentEnd = ctx.onDone([exchange] {
    std::lock_guard lock(exchange->mu);
    exchange->assignmentEnded = true;
    exchange->loopWake.notify_all();
  });

  // The engine waits for room rather than losing records; once the execution has ended,
  // records are dropped at once.
  request.Progress = [exchange](const ExecutionProgress& p) {
    std::unique_lock lock(exchange->mu);
    exchange->roomWake.wait(lock, [&] {
      return exchange->executionEnded || exchange->queue.size() < kProgressQueueCapacity;
    });
    if (exchange->executionEnded) return;
    exchange->queue.push_back(p);
    exchange->loopWake.notify_all();
  };

  // The task may outlive this call (after a stall or the end of the assignment); it keeps the
  // Runner, and with it the adapter, alive when the Runner is shared.
  std::thread([self = weak_from_this().lock(), adapter = adapter_.get(), execCtx, request, exchange] {
    auto result = adapter->Execute(execCtx, request);
    std::lock_guard lock(exchange->mu);
    exchange->outcome.emplace(std::move(result));
    exchange->loopWake.notify_all();
    (void)self;
  }).detach();

  const nanoseconds stallLimit = progressStallTimeout > nanoseconds::zero() ? progressStallTimeout
                                                                            : nanoseconds(kProgressStallTimeout);
  Tick tick(progressEvery > nanoseconds::zero() ? progressEvery : nanoseconds(kProgressEvery));

  bool tracking = false;
  int64_t highestCurrent = 0;
  int64_t highestPercent = 0;
  Clock::time_point lastAdvance{};
  ExecutionProgress last;
  last.Phase = "parsing";
  last.Message = parsingProgressMessage(nanoseconds::zero());
  std::optional<ExecutionProgress> lastReported;

  std::unique_lock lock(exchange->mu);
  for (;;) {
    exchange->loopWake.wait_until(lock, tick.next(), [&] {
      return exchange->outcome.has_value() || exchange->assignmentEnded || !exchange->queue.empty() ||
             tick.due(Clock::now());
    });
    // The end of the assignment goes first: an engine that finishes just as the assignment is
    // cancelled must not turn the cancellation into an upload under an ended context.
    if (exchange->assignmentEnded) {
      lock.unlock();
      endExecution();
      return std::unexpected(ctx.err().value_or(errCanceled()));
    }
    if (exchange->outcome) {
      auto result = std::move(*exchange->outcome);
      lock.unlock();
      endExecution();
      return result;
    }
    const auto now = Clock::now();
    // The stall clock stands still while the engine is suspended (a pause with suspend_running).
    const auto runningNow = inkfold::runningNow(suspension_.get());
    // A due tick goes before further records, so a stream of records cannot hold off the
    // stall check.
    if (tick.due(now)) {
      tick.take(now);
      bool overdue = tracking && runningNow - lastAdvance >= stallLimit;
      if (overdue && std::any_of(exchange->queue.begin(), exchange->queue.end(), [&](const ExecutionProgress& q) {
            RecordEffect e = recordEffect(q, highestCurrent, highestPercent);
            return e == RecordEffect::Advances || e == RecordEffect::EndsTracking;
          })) {
        // The engine did move on; the time went to our own reports while its records waited in
        // the queue. They are taken first (repeats of the last page do not count, so a stream of
        // them still cannot hold the check off).
        continue;
      }
      lock.unlock();
      if (overdue) {
        endExecution();
        ParsingProgressStalledError stalled{highestCurrent, last.Total,
                                            std::chrono::duration_cast<nanoseconds>(runningNow - lastAdvance)};
        lock.lock();
        exchange->loopWake.wait_for(lock, stallOutcomeWait, [&] { return exchange->outcome.has_value(); });
        return std::unexpected(parsingProgressStalled(stalled));
      }
      if (tracking) {
        ExecutionProgress keepAlive = last;
        std::string_view message = trimSpace(last.Message);
        keepAlive.Message = std::string(message.empty() ? std::string_view("MinerU 正在解析") : message) + "；" +
                            parsingProgressMessage(now - start);
        reportExecutionProgress(ctx, claim, keepAlive);
      } else if (!lastReported) {
        reportProgress(ctx, claim, "parsing", 10, parsingProgressMessage(now - start));
      }
      lock.lock();
      continue;
    }
    if (exchange->queue.empty()) continue;  // woken by the deadline of a tick not quite due
    ExecutionProgress p = std::move(exchange->queue.front());
    exchange->queue.pop_front();
    exchange->roomWake.notify_all();
    lock.unlock();

    switch (recordEffect(p, highestCurrent, highestPercent)) {
      case RecordEffect::Advances:
        lastAdvance = runningNow;
        [[fallthrough]];
      case RecordEffect::SamePage:
        if (!tracking) lastAdvance = runningNow;
        tracking = true;
        highestCurrent = std::max(highestCurrent, p.Current);
        highestPercent = std::max(highestPercent, p.Percent);
        break;
      case RecordEffect::EndsTracking:
        tracking = false;
        break;
      case RecordEffect::None:
        break;
    }
    last = p;
    if (!lastReported || !(p == *lastReported)) {
      reportExecutionProgress(ctx, claim, p);
      lastReported = p;
    }
    lock.lock();
  }
}

// ---- lease renewal ----

void Runner::renewLoop(const Context& ctx, const std::string& assignmentID, const std::string& leaseToken,
                       int64_t fencingToken, const std::map<std::string, std::string>& outputDigests,
                       CancelFunc cancel, std::shared_ptr<CancellationSignal> signal) {
  Tick tick(leaseRenewEvery > nanoseconds::zero() ? leaseRenewEvery : nanoseconds(std::chrono::seconds(30)));
  int failures = 0;
  for (;;) {
    if (ctx.waitUntil(tick.next())) return;
    tick.take(Clock::now());
    auto renewed = client_->Renew(ctx, assignmentID, leaseToken, fencingToken, outputDigests);
    if (renewed) {
      if (renewed->CancelRequested) {
        // Posted first: whoever sees the context end can then tell a cancellation by the signal.
        signal->post();
        cancel();
        return;
      }
      failures = 0;
      continue;
    }
    const Error& err = renewed.error();
    if (err.is(errAssignmentSuperseded()) || err.is(errAgentAuthFailed())) {
      cancel();
      return;
    }
    ++failures;
    logger_->error("lease renewal failed", {{"assignment_id", assignmentID}, {"error", err}});
    if (failures >= kRenewalSafetyLimit) {
      logger_->error("lease renewal safety limit reached", {{"assignment_id", assignmentID}});
      cancel();
      return;
    }
  }
}

}  // namespace inkfold
