// Execution progress and lease renewal: the percent scale, the elapsed-time texts, forwarding and
// keep-alive of engine progress, stall detection, the bounded progress queue and the renewal task.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "engine/mineru.hpp"
#include "runner/pipeline_testkit.hpp"

namespace inkfold {
namespace {

using namespace std::chrono_literals;
using pipelinetest::eventually;
using pipelinetest::Gate;
using pipelinetest::PipelineHarness;
using pipelinetest::record;
using pipelinetest::SentProgress;
using testkit::Reply;

// With a page total, parsing maps to 10 plus current * 88 / total, rounded and kept within 10 to
// 98: page 10 of 40 gives 10 + 22 = 32, and page 1 of 3 gives 10 + 29.33, so 39. Without a
// positive total the engine's own percent is scaled instead, 50 becoming 55. The phase name is
// matched without regard to case or surrounding blanks.
TEST(ProgressScaleTest, PercentTable) {
  struct Case {
    // Phases other than parsing ignore page counts: an empty phase at 5/40 stays at 10. "layout"
    // stays at 10 for 50 % but reaches 99 once the engine reports 99 %, and transferring or
    // completed give 99 whatever their percent.
    const char* phase;
    // The first three are what the engine reports, out-of-range values included; expected is the
    // value on the coordinator's scale. The row with INT64_MAX / 2 pins the rounding: the quotient
    // is a hair under one half, so cutting off the fraction would give 53 instead of 54.
    int64_t percent, current, total, expected;
  } cases[] = {
      {"parsing", 0, 10, 40, 32},        {"parsing", 0, 40, 40, 98},     {"parsing", 0, 0, 40, 10},
      {"parsing", 0, 1, 3, 39},          {"parsing", 50, 0, 0, 55},      {"parsing", 1, 0, 0, 11},
      {"parsing", 0, 0, 0, 10},          {"parsing", -5, 0, -1, 10},     {"parsing", 98, 0, 0, 98},
      {"parsing", 250, 0, 0, 98},        {"parsing", 0, 50, 40, 98},     {"parsing", 0, -3, 40, 10},
      {"  PARSING\t", 0, 20, 40, 54},    {"finalizing", 0, 0, 0, 98},    {"transferring", 10, 0, 0, 99},
      {"Completed", 0, 0, 0, 99},        {"layout", 50, 0, 0, 10},       {"layout", 99, 0, 0, 99},
      {"", 100, 0, 0, 99},               {"", 0, 5, 40, 10},
      // Page counts anywhere in the 64-bit range: current * 88 must not overflow.
      {"parsing", 0, INT64_MAX, INT64_MAX, 98},
      {"parsing", 0, INT64_MAX / 2, INT64_MAX, 54},
      {"parsing", 0, 1, INT64_MAX, 10},
      {"parsing", 0, INT64_MAX, 40, 98},
      {"parsing", 0, 500'000'000'000'000'000, 1'000'000'000'000'000'000, 54},
      {"parsing", 0, 100'000'000'000'000'001, 300'000'000'000'000'000, 39},
      {"parsing", INT64_MAX, 0, 0, 98},
      {"parsing", 0, INT64_MIN, INT64_MAX, 10},
  };
  for (const auto& c : cases) {
    // Several rows share a phase, so the trace carries the complete input to tell which one
    // failed.
    SCOPED_TRACE(std::string(c.phase) + " " + std::to_string(c.current) + "/" + std::to_string(c.total) + " @" +
                 std::to_string(c.percent));
    EXPECT_EQ(inkfoldProgressPercent(record(c.phase, c.percent, c.current, c.total, "")), c.expected);
  }
}

// Elapsed time is rounded to the nearest second before it is split into units, which is why
// 59400ms reads 59 seconds but 59500ms already reads 1 minute 0 seconds. Negative times count as
// zero. From one hour on the seconds are dropped rather than rounded, so 3659s is still 1 hour 0
// minutes, and hours run past 24 without turning into days.
TEST(ProgressScaleTest, ElapsedTimeMessages) {
  struct Case {
    // Nanoseconds let the rows mix ms, s, min and h literals, since each converts to them without
    // loss.
    std::chrono::nanoseconds elapsed;
    const char* expected;
  } cases[] = {
      {0s, "MinerU 正在解析，已运行 0 秒"},
      {-5s, "MinerU 正在解析，已运行 0 秒"},
      {499ms, "MinerU 正在解析，已运行 0 秒"},
      {500ms, "MinerU 正在解析，已运行 1 秒"},
      {30s, "MinerU 正在解析，已运行 30 秒"},
      {59400ms, "MinerU 正在解析，已运行 59 秒"},
      {59500ms, "MinerU 正在解析，已运行 1 分 0 秒"},
      {60s, "MinerU 正在解析，已运行 1 分 0 秒"},
      {3599s, "MinerU 正在解析，已运行 59 分 59 秒"},
      {3600s, "MinerU 正在解析，已运行 1 小时 0 分钟"},
      {3659s, "MinerU 正在解析，已运行 1 小时 0 分钟"},
      {62min, "MinerU 正在解析，已运行 1 小时 2 分钟"},
      {26h + 5min, "MinerU 正在解析，已运行 26 小时 5 分钟"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(parsingProgressMessage(c.elapsed), c.expected);
  }
}

// The text names pages when Total is positive and falls back to "did not advance" for zero or
// negative totals. The duration is rounded to whole seconds: 30m12s plus 499ms stays at 12s, plus
// 500ms becomes 13s, and 200ms becomes 0s.
TEST(ProgressScaleTest, StalledErrorTextAndIdentity) {
  struct Case {
    // Filled in the order LastCurrent, Total, StalledFor, so {5, 40, ...} means page 5 of 40.
    ParsingProgressStalledError detail;
    const char* expected;
  } cases[] = {
      {{5, 40, 30min + 12s}, "MinerU parsing progress stalled at 5/40 pages for 30m12s"},
      {{5, 40, 30min + 12s + 499ms}, "MinerU parsing progress stalled at 5/40 pages for 30m12s"},
      {{5, 40, 30min + 12s + 500ms}, "MinerU parsing progress stalled at 5/40 pages for 30m13s"},
      {{0, 3, 1h + 5min}, "MinerU parsing progress stalled at 0/3 pages for 1h5m0s"},
      {{7, 0, 45s}, "MinerU parsing progress did not advance for 45s"},
      {{7, -1, 200ms}, "MinerU parsing progress did not advance for 0s"},
      {{1, 2, 30min}, "MinerU parsing progress stalled at 1/2 pages for 30m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.detail.Error(), c.expected);
    Error err = parsingProgressStalled(c.detail);
    EXPECT_EQ(err.message(), c.expected);
    // Callers recognise a stall by its type, not by its text, so the detail must still be found
    // after another layer has wrapped the error.
    Error wrapped = Error::wrap("parse", err);
    const auto* found = wrapped.as<ParsingProgressStalledError>();
    // An assertion rather than an expectation, because the pointer is dereferenced right after it.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->LastCurrent, c.detail.LastCurrent);
    EXPECT_EQ(found->Total, c.detail.Total);
    // The duration is carried exactly; rounding happens in the text alone, so the row with 499ms
    // keeps them here although its message says 12s.
    EXPECT_EQ(found->StalledFor, c.detail.StalledFor);
  }
}

// Runs executeWithProgress on a thread of its own.
struct Execution {
  // Calling ctx.second() ends the assignment as seen by executeWithProgress; tests use it to cut a
  // run short.
  std::pair<Context, CancelFunc> ctx = Context::withCancel(Context::background());
  // Empty until executeWithProgress has returned. It is guarded by mu, and having a value is the
  // condition that wait() and returned() test.
  std::optional<Result<ExecutionResult>> result;
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;

  Execution(PipelineHarness& h, const ClaimResponse& claim) {
    // Started in the constructor body, when the members it uses are already initialised. The claim
    // is copied into the thread, but the harness is held by reference and must therefore be
    // declared before the Execution.
    thread = std::thread([this, &h, claim] {
      ExecuteRequest request;
      request.InputPath = "in.pdf";
      request.OutputDir = "out";
      // Runs without the lock, so that returned() can look at the state while the execution is
      // still going on.
      auto r = h.runner->executeWithProgress(ctx.first, claim, request);
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
      cv.notify_all();
    });
  }
  Result<ExecutionResult> wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    // Past the limit the test is marked as failed and the context is ended; the second wait has no
    // limit, because the result must exist before it can be read.
    if (!cv.wait_for(lock, limit, [&] { return result.has_value(); })) {
      ADD_FAILURE() << "executeWithProgress did not return";
      ctx.second();
      cv.wait(lock, [&] { return result.has_value(); });
    }
    // Hands out a copy, so the stored result stays in place for later calls.
    return *result;
  }
  bool returned() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
  // The context is ended before the join, so a test that leaves early through a failed ASSERT does
  // not sit waiting for an execution that nobody stops. A std::thread that is still joinable when
  // destroyed would terminate the program.
  ~Execution() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
};

// Gives equal contents on each call, so a test can compare what came back with a second call.
ExecutionResult someResult() {
  ExecutionResult r;
  r.Artifacts.push_back({"markdown", "full.md", "/tmp/x.md", "text/markdown"});
  r.Metadata["engine"] = "mineru";
  return r;
}

TEST(ExecuteWithProgressTest, ForwardsEngineRecordsOnTheCoordinatorScale) {
  PipelineHarness h;
  auto claim = pipelinetest::makeClaim();
  // The script sends seven records, one of them a repeat, so six go out. With the opening report
  // that executeWithProgress sends by itself this makes the seven awaited below.
  h.engine->script([&](const Context&, const ExecuteRequest& req) -> Result<ExecutionResult> {
    req.Progress(record("parsing", 0, 10, 40, "page 10 of 40"));
    req.Progress(record("parsing", 0, 10, 40, "page 10 of 40"));  // identical: sent once
    req.Progress(record(" ", 0, 3, 0, " "));                       // no phase, no message
    req.Progress(record("", 100, 0, 0, "almost"));
    req.Progress(record("parsing", 0, 50, 40, "page 50?"));
    req.Progress(record("parsing", 0, -3, 40, ""));
    req.Progress(record("Transferring", 95, 40, 40, "writing results"));
    // Hand in the result only once everything queued has reached the coordinator: records
    // still queued when the outcome arrives are not reported.
    EXPECT_TRUE(eventually([&] { return h.count("asg-1", "/progress") >= 7; }));
    return someResult();
  });
  Execution run(h, claim);
  auto result = run.wait();
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a
  // successful result.
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Artifacts, someResult().Artifacts);
  EXPECT_EQ(result->Metadata, someResult().Metadata);

  // Blank phases go out as "parsing" and blank messages get a standard text. The scale is applied
  // to the phase as the engine gave it: the empty phase at 100 % yields 99, where parsing would
  // stop at 98. Page counts are passed on unclamped, as 50 of 40 and -3 show; only the percent is
  // limited.
  std::vector<SentProgress> expected = {
      {"parsing", 10, 0, 0, "MinerU 正在解析，已运行 0 秒"},
      {"parsing", 32, 10, 40, "page 10 of 40"},
      {"parsing", 10, 3, 0, "MinerU 正在处理文档"},
      {"parsing", 99, 0, 0, "almost"},
      {"parsing", 98, 50, 40, "page 50?"},
      {"parsing", 10, -3, 40, "MinerU 正在处理文档"},
      {"Transferring", 99, 40, 40, "writing results"},
  };
  EXPECT_EQ(pipelinetest::progressSent(h, "asg-1"), expected);
  // The raw body is checked as well, because zero page counts are left out of the JSON rather than
  // sent as 0, which the comparison above cannot tell apart.
  auto first = h.bodies("asg-1", "/progress").at(0);
  EXPECT_EQ(first["lease_token"], "lease-secret");
  EXPECT_EQ(first["fencing_token"], 7);
  EXPECT_FALSE(first.contains("current"));
  EXPECT_FALSE(first.contains("total"));
}

TEST(ExecuteWithProgressTest, EngineOutcomeComesBackUnchanged) {
  PipelineHarness h;
  // A typed error is used so that both its identity and its detail can be checked: the progress
  // loop must neither replace it nor lose the type that callers look for.
  Error transfer = Error::typed("MinerU result transfer failed: boom", MinerUResultTransferError{Error("boom")});
  h.engine->script([&](const Context&, const ExecuteRequest&) -> Result<ExecutionResult> { return fail(transfer); });
  Execution run(h, pipelinetest::makeClaim());
  auto result = run.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error() == transfer);
  EXPECT_NE(result.error().as<MinerUResultTransferError>(), nullptr);
}

TEST(ExecuteWithProgressTest, TicksBeforeTheFirstRecordThenOnlyWhileTracking) {
  PipelineHarness h;
  h.runner->progressEvery = 5ms;
  // Holds the engine in the untracked phase until the test thread has finished measuring that
  // nothing is sent.
  Gate proceed;
  h.engine->script([&](const Context&, const ExecuteRequest& req) -> Result<ExecutionResult> {
    // Before any record, ticks send "parsing" 10 % with the elapsed time.
    EXPECT_TRUE(eventually([&] { return h.count("asg-1", "/progress") >= 3; }));
    // An untracked record: later ticks send nothing.
    req.Progress(record("loading", 40, 0, 0, "loading models"));
    proceed.wait();
    // A tracked record: ticks re-send it with the elapsed time appended.
    req.Progress(record("parsing", 0, 5, 40, "  page 5  "));
    // Waits for two tick messages in a row at the end of the list; the full-width semicolon joins
    // the record's own message to the elapsed time, and the plain records sent here have none.
    EXPECT_TRUE(eventually([&] {
      auto sent = pipelinetest::progressSent(h, "asg-1");
      return sent.size() >= 2 && sent.back().message.find("；") != std::string::npos &&
             sent[sent.size() - 2].message.find("；") != std::string::npos;
    }));
    req.Progress(record("parsing", 0, 6, 40, ""));  // blank message: the standard first part
    EXPECT_TRUE(eventually([&] {
      // rfind with position 0 is a starts-with test: it can match at the very beginning and
      // nowhere else.
      return pipelinetest::progressSent(h, "asg-1").back().message.rfind("MinerU 正在解析；", 0) == 0;
    }));
    return someResult();
  });
  Execution run(h, pipelinetest::makeClaim());
  // Give the untracked phase many tick periods to (wrongly) send something.
  ASSERT_TRUE(eventually([&] {
    auto sent = pipelinetest::progressSent(h, "asg-1");
    return !sent.empty() && sent.back().phase == "loading";
  }));
  // Taken after the "loading" report has arrived, so that report is part of the baseline. The 60ms
  // that follow are twelve tick periods.
  size_t afterUntracked = h.count("asg-1", "/progress");
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(h.count("asg-1", "/progress"), afterUntracked);
  proceed.open();
  ASSERT_TRUE(run.wait().has_value());

  auto sent = pipelinetest::progressSent(h, "asg-1");
  size_t i = 0;
  // Steps over the leading reports, which are the opening one and the ticks before the first
  // record. How many there are depends on timing, so i is found rather than fixed, and the later
  // checks are relative to it.
  for (; i < sent.size() && sent[i].phase == "parsing"; ++i) {
    EXPECT_EQ(sent[i].percent, 10) << i;
    EXPECT_EQ(sent[i].message.rfind("MinerU 正在解析，已运行 ", 0), 0u) << sent[i].message;
    EXPECT_EQ(sent[i].current + sent[i].total, 0) << i;
  }
  EXPECT_GE(i, 3u);
  ASSERT_LT(i, sent.size());
  EXPECT_EQ(sent[i], (SentProgress{"loading", 10, 0, 0, "loading models"}));
  ASSERT_LT(i + 2, sent.size());
  // Page 5 of 40 is 10 + 11 = 21 %, and the blanks around the message have been trimmed.
  EXPECT_EQ(sent[i + 1], (SentProgress{"parsing", 21, 5, 40, "page 5"}));
  for (size_t k = i + 2; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    // A record with a blank message is itself sent with the "processing" text, while the ticks
    // that repeat it begin with the "parsing" text. This one report therefore has to be let
    // through before the tick format is checked.
    if (sent[k].current == 6 && sent[k].message == "MinerU 正在处理文档") continue;  // the record itself
    EXPECT_EQ(sent[k].phase, "parsing");
    EXPECT_EQ(sent[k].total, 40);
    const std::string first = sent[k].current == 5 ? "page 5" : "MinerU 正在解析";
    EXPECT_EQ(sent[k].message.rfind(first + "；MinerU 正在解析，已运行 ", 0), 0u) << sent[k].message;
    // Page 6 of 40 is 13.2 on the 88-point span, hence 10 + 13 = 23.
    EXPECT_EQ(sent[k].percent, sent[k].current == 5 ? 21 : 23);
  }
}

// The engine reports `first`, then keeps sending `then` every few milliseconds until its
// context ends; returns what executeWithProgress gave back and whether the engine was stopped.
// `pageReportDelay` holds back the coordinator's answer to the first report of a page.
struct StallRun {
  // Starts out as a failure, so a run that never filled it in cannot pass for a success.
  Result<ExecutionResult> result = fail("not run");
  bool engineStopped = false;
};
// Long enough that a loaded machine (sanitizers, parallel tests) takes queued records before the
// limit passes, so the stall is always declared on the last record.
constexpr std::chrono::milliseconds kStallLimit{300};

StallRun runStallScript(std::vector<ExecutionProgress> first, std::optional<ExecutionProgress> then,
                        std::chrono::milliseconds engineRunsFor = 10s,
                        std::chrono::milliseconds pageReportDelay = 0ms) {
  PipelineHarness h;
  if (pageReportDelay > 0ms) {
    // Shared because the handler captures by value and an atomic cannot be copied; the flag has to
    // be the same one for each request.
    auto delayed = std::make_shared<std::atomic<bool>>(false);
    h.coordinator.route("POST", pipelinetest::assignmentPath("asg-1", "/progress"),
                        [=](const testkit::RecordedRequest& r) {
                          Reply reply = Reply::json(200, "{}");
                          // The opening report carries no "current", so it reads as 0 and leaves
                          // the flag untouched. The exchange then lets just one report with a page
                          // be delayed; later ones are answered at once.
                          if (Json::parse(r.body).value("current", 0) > 0 && !delayed->exchange(true)) {
                            reply.delay = pageReportDelay;
                          }
                          return reply;
                        });
  }
  // A tick goes before queued records, so with ticks closer together than one report takes (a
  // loaded machine, Wine) a record that neither advances nor ends the tracking would wait behind
  // the keep-alive reports until the stall: several ticks per limit, each far longer than a report.
  h.runner->progressEvery = kStallLimit / 6;
  h.runner->progressStallTimeout = kStallLimit;
  std::atomic<bool> stopped{false};
  h.engine->script([&](const Context& ctx, const ExecuteRequest& req) -> Result<ExecutionResult> {
    for (auto& p : first) req.Progress(p);
    auto end = Clock::now() + engineRunsFor;
    while (Clock::now() < end) {
      // Serves both as the pause between records and as the check for cancellation: it returns
      // true as soon as the context has ended.
      if (ctx.waitFor(3ms)) {
        stopped = true;
        return fail(*ctx.err());
      }
      if (then) req.Progress(*then);
    }
    return someResult();
  });
  Execution run(h, pipelinetest::makeClaim());
  StallRun out;
  out.result = run.wait();
  // executeWithProgress does not wait for the engine after a stall, so the script may notice the
  // end of its context a little later than the result arrives. The flag is therefore polled
  // instead of read once.
  if (!out.result) out.engineStopped = eventually([&] { return stopped.load(); }, 2s);
  return out;
}

TEST(ExecuteWithProgressTest, StallIsDeclaredWhenPagesStopAdvancing) {
  struct Case {
    const char* name;
    std::vector<ExecutionProgress> first;
    std::optional<ExecutionProgress> then;
    // lastCurrent is the highest page seen, so page 3 after page 9 still reports 9. The total
    // comes from the latest record: the "ocr" record has none, which gives page 5 with a total of
    // 0 and thereby the message without pages.
    int64_t lastCurrent, total;
  } cases[] = {
      {"silence after page 5", {record("parsing", 0, 5, 40, "page 5")}, std::nullopt, 5, 40},
      // Repeats do not move the stall clock, and a steady stream cannot hold off the check.
      {"the same page again and again", {record("parsing", 0, 5, 40, "")}, record("parsing", 0, 5, 40, ""), 5, 40},
      {"lower pages", {record("parsing", 30, 9, 40, "")}, record("parsing", 10, 3, 40, ""), 9, 40},
      {"another phase below 99 % keeps tracking", {record("parsing", 0, 5, 40, ""), record("ocr", 50, 0, 0, "")},
       std::nullopt, 5, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runStallScript(c.first, c.then);
    ASSERT_FALSE(run.result.has_value());
    const auto* stalled = run.result.error().as<ParsingProgressStalledError>();
    ASSERT_NE(stalled, nullptr) << run.result.error().message();
    EXPECT_EQ(stalled->LastCurrent, c.lastCurrent);
    EXPECT_EQ(stalled->Total, c.total);
    // A lower bound only, because the stall is noticed at some moment after the limit has passed.
    EXPECT_GE(stalled->StalledFor, kStallLimit);
    EXPECT_EQ(run.result.error().message(), stalled->Error());
    EXPECT_TRUE(run.engineStopped) << "the engine's context was not ended";
  }
}

// While the engine is suspended (a pause with suspend_running) its stall clock stands still: held
// for many stall limits after page 5 it is not declared stalled, while the lease is renewed; once
// resumed, the stall comes after the limit of running time.
TEST(ExecuteWithProgressTest, SuspendedEngineIsNotDeclaredStalled) {
  // One object shared by the runner and the test; the test switches it while the execution is
  // running.
  auto suspension = std::make_shared<ProcessSuspension>();
  PipelineHarness h(nullptr, RunnerHelpers{nullptr, nullptr, suspension});
  h.runner->progressEvery = kStallLimit / 6;
  h.runner->progressStallTimeout = kStallLimit;
  h.runner->leaseRenewEvery = kStallLimit / 3;
  std::atomic<bool> pageSent{false};
  h.engine->script([&](const Context& ctx, const ExecuteRequest& req) -> Result<ExecutionResult> {
    req.Progress(record("parsing", 0, 5, 40, "page 5"));
    pageSent = true;
    ctx.wait();
    return fail(*ctx.err());
  });
  // Suspended before the execution starts, so page 5 is already reported under a standing clock
  // and no running time is counted ahead of the long sleep.
  suspension->suspend();
  const auto claim = pipelinetest::makeClaim();
  auto [leaseCtx, endLease] = Context::withCancel(Context::background());
  std::thread renewal([&, endLease = endLease] {
    h.runner->renewLoop(leaseCtx, claim.AssignmentID, claim.LeaseToken, claim.FencingToken, {}, endLease,
                        std::make_shared<CancellationSignal>());
  });
  Execution run(h, claim);
  ASSERT_TRUE(eventually([&] { return pageSent.load(); }, 5s));
  // A baseline is needed because renewals may already have been sent before the sleep; what counts
  // is that more follow during it.
  const auto renewalsBefore = h.count(claim.AssignmentID, "/renew");
  // At 300ms per limit this is 1.5 seconds, with a renewal due each 100ms.
  std::this_thread::sleep_for(5 * kStallLimit);
  EXPECT_FALSE(run.returned()) << "declared stalled while suspended";
  EXPECT_GT(h.count(claim.AssignmentID, "/renew"), renewalsBefore) << "the lease was not renewed meanwhile";
  suspension->resume();
  auto result = run.wait();
  // The renewal loop runs until its context ends, so the lease must be ended before the join or
  // the join would block.
  endLease();
  renewal.join();
  ASSERT_FALSE(result.has_value());
  const auto* stalled = result.error().as<ParsingProgressStalledError>();
  ASSERT_NE(stalled, nullptr) << result.error().message();
  EXPECT_EQ(stalled->LastCurrent, 5);
  EXPECT_GE(stalled->StalledFor, kStallLimit);
}

// Cases where the engine's own result must come back. A parsing record without a page total does
// not begin tracking, and a tracked parse is left by transferring, finalizing or another phase at
// 99 %, unlike the "ocr" record at 50 % in the stall cases.
TEST(ExecuteWithProgressTest, NoStallWithoutTrackedParsing) {
  struct Case {
    const char* name;
    std::vector<ExecutionProgress> first;
    std::optional<ExecutionProgress> then;
  } cases[] = {
      {"no records at all", {}, std::nullopt},
      {"never a page total", {record("parsing", 40, 0, 0, "")}, record("parsing", 40, 0, 0, "")},
      {"transferring ends tracking", {record("parsing", 0, 5, 40, ""), record("transferring", 95, 40, 40, "")},
       std::nullopt},
      {"finalizing ends tracking", {record("parsing", 0, 5, 40, ""), record("finalizing", 0, 0, 0, "")}, std::nullopt},
      {"another phase at 99 % ends tracking", {record("parsing", 0, 5, 40, ""), record("merge", 99, 0, 0, "")},
       std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runStallScript(c.first, c.then, 300ms);  // five stall limits
    EXPECT_TRUE(run.result.has_value()) << run.result.error().message();
  }
}

// The report of page 5 is held for 600ms, twice the stall limit, while the engine runs for 1200ms,
// so the loop has the transferring record to take long before the engine ends.
TEST(ExecuteWithProgressTest, RecordsWaitingBehindASlowReportAreTakenBeforeTheStallCheck) {
  // The first report outlasts the stall limit while the engine's next record, which ends the
  // tracking, waits in the queue: the time went to the report, not to the engine.
  auto run = runStallScript({record("parsing", 0, 5, 40, ""), record("transferring", 95, 40, 40, "")}, std::nullopt,
                            4 * kStallLimit, 2 * kStallLimit);
  EXPECT_TRUE(run.result.has_value()) << run.result.error().message();
}

TEST(ExecuteWithProgressTest, AdvancingPagesKeepTheParseAlive) {
  PipelineHarness h;
  h.runner->progressEvery = 2ms;
  h.runner->progressStallTimeout = 150ms;
  // Five pages 40ms apart take 200ms, more than the limit of 150ms, though each gap is well below
  // it. The run survives only if each higher page restarts the stall clock.
  h.engine->script([&](const Context& ctx, const ExecuteRequest& req) -> Result<ExecutionResult> {
    for (int page = 1; page <= 5; ++page) {
      req.Progress(record("parsing", 0, page, 40, ""));
      if (ctx.waitFor(40ms)) return fail(*ctx.err());
    }
    // Untracked for longer than the stall limit; coming back to parsing starts a fresh clock
    // even though the page is not higher than before.
    req.Progress(record("transferring", 95, 40, 40, ""));
    if (ctx.waitFor(250ms)) return fail(*ctx.err());
    // Page 2 is lower than page 5 and would not count as an advance within the earlier tracking;
    // it is accepted because transferring ended that tracking.
    req.Progress(record("parsing", 0, 2, 40, ""));
    if (ctx.waitFor(40ms)) return fail(*ctx.err());
    return someResult();
  });
  Execution run(h, pipelinetest::makeClaim());
  auto result = run.wait();
  EXPECT_TRUE(result.has_value()) << result.error().message();
}

TEST(ExecuteWithProgressTest, EndOfAssignmentReturnsAtOnceWithoutWaitingForTheEngine) {
  PipelineHarness h;
  Gate engineMayReturn;
  std::atomic<bool> engineReturned{false};
  h.engine->script([&](const Context&, const ExecuteRequest& req) -> Result<ExecutionResult> {
    req.Progress(record("parsing", 0, 1, 4, ""));
    engineMayReturn.wait();  // an engine slow to notice
    engineReturned = true;
    return someResult();
  });
  Execution run(h, pipelinetest::makeClaim());
  // The second report is the engine's page 1, which shows that the script is under way before the
  // assignment is ended.
  ASSERT_TRUE(eventually([&] { return h.count("asg-1", "/progress") >= 2; }));
  run.ctx.second();
  auto result = run.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(errCanceled()));
  // Proves the order: the result was there while the engine was still held at the gate.
  EXPECT_FALSE(engineReturned.load());
  engineMayReturn.open();
  // The script uses the gate and the flag by reference, so the test stays until the script is done
  // with them.
  EXPECT_TRUE(eventually([&] { return engineReturned.load(); }));
}

TEST(ExecuteWithProgressTest, FullQueueHoldsTheEngineBackWithoutDroppingRecords) {
  PipelineHarness h;
  // The first engine record's report hangs until released, so the loop is busy.
  h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/progress"), Reply::json(200, "{}"));
  Reply hang = Reply::json(200, "{}");
  hang.stallHeaders = true;
  h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/progress"), hang);
  std::atomic<int> accepted{0};
  constexpr int kRecords = 300;
  h.engine->script([&](const Context&, const ExecuteRequest& req) -> Result<ExecutionResult> {
    for (int i = 1; i <= kRecords; ++i) {
      req.Progress(record("parsing", 0, i, kRecords, ""));
      // Set after Progress has returned, so it counts the records taken over and not the one the
      // engine is blocked on.
      accepted = i;
    }
    EXPECT_TRUE(eventually([&] { return h.count("asg-1", "/progress") >= kRecords + 1; }));
    return someResult();
  });
  Execution run(h, pipelinetest::makeClaim());
  // One record in the hanging report, 128 in the queue, the engine waiting with the next one.
  ASSERT_TRUE(eventually([&] { return accepted.load() == 129; }));
  // Time for a further record to slip through if the queue were not bounded; the count must still
  // be 1 + 128 = 129 afterwards.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accepted.load(), 129);
  h.coordinator.release();
  ASSERT_TRUE(run.wait().has_value());
  auto sent = pipelinetest::progressSent(h, "asg-1");
  ASSERT_EQ(sent.size(), static_cast<size_t>(kRecords + 1));
  // Entry 0 is the opening report, so record i sits at index i. This checks order as well as
  // completeness.
  for (int i = 1; i <= kRecords; ++i) EXPECT_EQ(sent[i].current, i);
}

TEST(ExecuteWithProgressTest, EndedExecutionReleasesAWaitingEngineAndDropsItsRecords) {
  PipelineHarness h;
  h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/progress"), Reply::json(200, "{}"));
  Reply hang = Reply::json(200, "{}");
  hang.stallHeaders = true;
  h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/progress"), hang);
  std::atomic<int> accepted{0};
  std::atomic<bool> engineDone{false};
  h.engine->script([&](const Context&, const ExecuteRequest& req) -> Result<ExecutionResult> {
    // Far more records than the queue holds, so the engine is certain to be blocked inside
    // Progress when the assignment ends.
    for (int i = 1; i <= 1000; ++i) {
      req.Progress(record("parsing", 0, i, 1000, ""));
      accepted = i;
    }
    engineDone = true;
    return someResult();
  });
  Execution run(h, pipelinetest::makeClaim());
  ASSERT_TRUE(eventually([&] { return accepted.load() == 129; }));
  // The loop is held up by the second report, which must have reached the coordinator.
  ASSERT_TRUE(eventually([&] { return h.count("asg-1", "/progress") == 2u; }));
  run.ctx.second();  // the hanging report is cut off with the assignment
  EXPECT_FALSE(run.wait().has_value());
  // Once the execution has ended, Progress must return instead of waiting for room; otherwise the
  // engine could not get through its remaining records.
  EXPECT_TRUE(eventually([&] { return engineDone.load(); }));
  // Still the opening report and the cut-off one: the 128 queued records and those the engine
  // handed in later were not sent.
  EXPECT_EQ(h.count("asg-1", "/progress"), 2u);
}

TEST(ExecuteWithProgressTest, FailedProgressReportsAreLoggedAndIgnored) {
  PipelineHarness h;
  h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/progress"),
                        Reply::apiError(500, "internal", "database down"));
  // The engine sends no records, so the queued error answers the opening report and exactly one
  // warning is expected.
  h.engine->script([&](const Context&, const ExecuteRequest&) -> Result<ExecutionResult> { return someResult(); });
  Execution run(h, pipelinetest::makeClaim());
  ASSERT_TRUE(run.wait().has_value());
  auto logs = h.sink.records("report assignment progress failed");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["level"], "WARN");
  EXPECT_EQ(logs[0]["assignment_id"], "asg-1");
  EXPECT_EQ(logs[0]["phase"], "parsing");
  EXPECT_EQ(logs[0]["percent"], 10);
  EXPECT_EQ(logs[0]["error"], "API internal: database down");
  std::vector<std::string> keys;
  for (auto& [k, v] : logs[0].items()) keys.push_back(k);
  // The order of the fields is compared too, and the exact list shows that the lease token does
  // not get into the log.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "assignment_id", "phase", "percent", "error"}));
}

// ---- lease renewal ----

struct Renewal {
  std::pair<Context, CancelFunc> ctx = Context::withCancel(Context::background());
  std::shared_ptr<CancellationSignal> signal = std::make_shared<CancellationSignal>();
  // Records whether the signal had been posted at the moment the context ended; reading the signal
  // later could not show which of the two came first.
  std::atomic<bool> signalSeenAtEnd{false};
  CallbackHandle watch;
  std::thread thread;
  std::atomic<bool> finished{false};

  explicit Renewal(PipelineHarness& h) {
    // Registered before the loop starts, so an end caused by the very first renewal is observed as
    // well.
    watch = ctx.first.onDone([this] { signalSeenAtEnd = signal->signaled(); });
    thread = std::thread([this, &h] {
      // The loop receives the cancel function of its own context, which is how it ends the
      // assignment from inside.
      h.runner->renewLoop(ctx.first, "asg-1", "lease-secret", 7, {}, ctx.second, signal);
      finished = true;
    });
  }
  ~Renewal() {
    // Without this the loop would go on renewing and the join would not return.
    ctx.second();
    thread.join();
  }
};

TEST(RenewLoopTest, RenewsOnItsPeriodUntilTheContextEnds) {
  PipelineHarness h;
  h.runner->leaseRenewEvery = 5ms;
  Renewal r(h);
  ASSERT_TRUE(h.coordinator.waitForRequests(3));
  EXPECT_FALSE(r.ctx.first.done());
  auto body = h.bodies("asg-1", "/renew").at(0);
  EXPECT_EQ(body, Json::parse(R"({"lease_token":"lease-secret","fencing_token":7})"));
  // The node's token authorises the request, while the lease token and the fencing token travel in
  // the body.
  EXPECT_EQ(h.coordinator.requestsTo("POST", "/api/v1/assignments/asg-1/renew").at(0).header("Authorization"),
            "Bearer node-secret");
  r.ctx.second();
  ASSERT_TRUE(eventually([&] { return r.finished.load(); }));
  // The signal stands for a cancellation asked for by the coordinator; a context that ends for
  // another reason must not post it.
  EXPECT_FALSE(r.signal->signaled());
  // A renewal in flight when the assignment ends fails with the context's error and says so.
  for (auto& f : h.sink.records("lease renewal failed")) {
    EXPECT_NE(f["error"].get<std::string>().find("context canceled"), std::string::npos) << f;
  }
  EXPECT_TRUE(h.sink.records("lease renewal safety limit reached").empty());
}

TEST(RenewLoopTest, WaysTheRenewalEndsTheAssignment) {
  struct Case {
    const char* name;
    // Given in order, one per renewal. A cancel request, a 409 for a superseded assignment and a
    // 401 end the assignment on the first answer, without a log entry. Other failures are logged
    // and end it at three in a row: failure, success, failure, failure logs three but never has
    // more than two in a row.
    std::vector<Reply> answers;  // then every renewal succeeds
    bool ends;
    bool signalled;
    size_t failureLogs;
    bool safetyLimit;
  } cases[] = {
      {"cancellation requested", {Reply::json(200, R"({"cancel_requested":true})")}, true, true, 0, false},
      {"superseded", {Reply::apiError(409, "assignment_superseded", "lease moved")}, true, false, 0, false},
      {"node token rejected", {Reply::apiError(401, "unauthorized", "bad token")}, true, false, 0, false},
      {"three failures in a row",
       {Reply::apiError(500, "internal", "x"), Reply::empty(502), Reply::apiError(503, "busy", "later")},
       true, false, 3, true},
      {"the count resets after a success",
       {Reply::empty(500), Reply::json(200, R"({"cancel_requested":false})"), Reply::empty(500), Reply::empty(500)},
       false, false, 3, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness h;
    h.runner->leaseRenewEvery = 3ms;
    for (auto& a : c.answers) h.coordinator.enqueue("POST", pipelinetest::assignmentPath("asg-1", "/renew"), a);
    Renewal r(h);
    if (c.ends) {
      ASSERT_TRUE(eventually([&] { return r.finished.load(); }));
      EXPECT_TRUE(r.ctx.first.done());
      EXPECT_EQ(h.count("asg-1", "/renew"), c.answers.size());  // nothing after the end
    } else {
      // Two requests beyond the scripted answers show that the loop kept going after it had
      // handled the last of them.
      ASSERT_TRUE(h.coordinator.waitForRequests(c.answers.size() + 2));
      EXPECT_FALSE(r.ctx.first.done());
      EXPECT_FALSE(r.finished.load());
    }
    EXPECT_EQ(r.signal->signaled(), c.signalled);
    if (c.ends) {
      // Whoever reacts to the end of the context looks at the signal to tell a requested
      // cancellation from a lost lease, so it has to be there already.
      EXPECT_EQ(r.signalSeenAtEnd.load(), c.signalled) << "the signal must be posted before the end";
    }
    auto failures = h.sink.records("lease renewal failed");
    EXPECT_EQ(failures.size(), c.failureLogs);
    for (auto& f : failures) {
      EXPECT_EQ(f["level"], "ERROR");
      EXPECT_EQ(f["assignment_id"], "asg-1");
      EXPECT_TRUE(f.contains("error"));
    }
    auto limit = h.sink.records("lease renewal safety limit reached");
    EXPECT_EQ(limit.size(), c.safetyLimit ? 1u : 0u);
    if (c.safetyLimit) {
      EXPECT_EQ(limit[0]["assignment_id"], "asg-1");
    }
    if (c.failureLogs == 0) {
      EXPECT_TRUE(h.sink.text().empty()) << h.sink.text();
    }
  }
}

// The signal holds at most one entry: the second post reports false and leaves the first in place,
// so a repeated cancel request does no harm.
TEST(RenewLoopTest, AnEntryAlreadyWaitingIsNotPostedTwice) {
  CancellationSignal signal;
  EXPECT_FALSE(channelSignaled(signal));
  EXPECT_TRUE(signal.post());
  EXPECT_FALSE(signal.post());
  EXPECT_TRUE(channelSignaled(signal));
}

}  // namespace
}  // namespace inkfold
