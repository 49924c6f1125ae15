// The Runner against a coordinator that misbehaves: answers that never come, garbage instead of
// HTTP, an outage of 500 answers with a network hiccup, and answers too large, cut short or of
// the wrong types. The loop must keep going, end what the rules say it ends, and serve new work
// once the coordinator is back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "runner/pipeline_testkit.hpp"
#include "testkit/fault_proxy.hpp"
#include "testkit/object_store.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipelinetest::eventually;
using pipelinetest::LogSink;
using pipelinetest::ScriptedAdapter;
using testkit::FaultAction;
using testkit::RecordedRequest;
using testkit::Reply;

// The id n1 in both paths is the node id that LoopHarness stores in its State, so routes and
// queued replies set under these paths meet the Runner's own requests. Change one and the other
// must follow.
const std::string kHeartbeat = "/api/v1/nodes/n1/heartbeat";
const std::string kClaim = "/api/v1/nodes/n1/assignments/claim";

// Only the header limit differs from the default HttpSettings, so a test that shortens it leaves
// the transport's other settings alone.
std::shared_ptr<HttpTransport> transportWithHeaderLimit(std::chrono::milliseconds limit) {
  HttpSettings s;
  s.responseHeaderTimeout = limit;
  return std::make_shared<HttpTransport>(s);
}

// A Runner with stored credentials whose coordinator sits behind a FaultProxy.
struct LoopHarness {
  testkit::TempDir dir;
  testkit::TestServer coordinator;
  // Member order matters from here up and down: the proxy needs the coordinator's port, and the
  // stream, logger and Runner below build on what precedes them. Destruction runs in reverse, so
  // the harness lets go of its Runner before the logger and servers disappear.
  testkit::FaultProxy proxy{coordinator.port()};
  LogSink sink;
  std::ostream logStream{&sink};
  Logger logger{logStream};
  Config config;
  // Borrowed, not owned: the constructor moves the adapter into the Runner. Use this pointer only
  // while that first Runner lives.
  ScriptedAdapter* engine = nullptr;
  std::shared_ptr<Runner> runner;

  explicit LoopHarness(std::chrono::milliseconds headerLimit = 30s, std::chrono::nanoseconds poll = 20ms) {
    config = pipelinetest::testAgentConfig(dir.path(), proxy.url(), 100);
    config.PollInterval = poll;
    auto adapter = std::make_unique<ScriptedAdapter>();
    // The address has to be taken before the adapter is moved away below; afterwards the local
    // pointer is null.
    engine = adapter.get();
    // With a node id and token already present, Run skips registration and begins with the
    // heartbeat. The approved slots start at 0, so a later value must have come from an answer.
    State state{"host-1", "n1", "node-secret", 0};
    runner = std::make_shared<Runner>(logger, config, state, std::make_unique<HistoryStore>(config.HistoryFile),
                                      std::make_unique<APIClient>(config.ServerURL, transportWithHeaderLimit(headerLimit)),
                                      std::move(adapter));
    // Heartbeats and lease renewals are shortened to tens of milliseconds so that several fit into
    // a test, while the one-hour health and progress periods keep that work out of the way. All
    // are set here, before a thread calls Run.
    runner->heartbeatEvery = 30ms;
    runner->healthEvery = 1h;
    runner->leaseRenewEvery = 40ms;
    runner->progressEvery = 1h;
    runner->detachedTimeout = 2s;
  }

  std::vector<std::string> errorsOf(std::string_view msg) {
    std::vector<std::string> out;
    // A record without an error field yields an empty string instead of being skipped, so the
    // result has one element per log record and its size can be compared with a count of failures.
    for (auto& r : sink.records(msg)) out.push_back(r.value("error", ""));
    return out;
  }
  std::optional<ParseRecord> historyOf(std::string_view id) {
    // Recent is a data member of the temporary snapshot, so the loop's reference keeps the whole
    // snapshot alive. The match is returned as a copy, and an id not yet recorded gives nullopt,
    // which lets callers poll.
    for (auto& r : runner->history().Snapshot(std::chrono::system_clock::now()).Recent) {
      if (r.AssignmentID == id) return r;
    }
    return std::nullopt;
  }
};

// `Run` on a thread of its own; the destructor stops it.
struct RunningLoop {
  std::shared_ptr<Runner> runner;
  std::pair<Context, CancelFunc> ctx = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
  std::thread thread;

  explicit RunningLoop(std::shared_ptr<Runner> r) : runner(std::move(r)) {
    // The thread captures this, so the object must stay where it is until the join in the
    // destructor.
    thread = std::thread([this] {
      // Run is called without the mutex; only storing its result takes it. Otherwise returned()
      // would block for as long as the loop runs instead of answering false.
      auto st = runner->Run(ctx.first);
      std::lock_guard lock(mu);
      result = st;
      cv.notify_all();
    });
  }
  bool returned() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
  // Cancels the context and waits at most 10 s for the result. The predicate also covers a Run
  // that ended before the wait began, and a missing result becomes an error the test can report.
  Status stop() {
    ctx.second();
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return result.has_value(); });
    return result.value_or(fail("Run did not return"));
  }
  // Needed on early exits too: a failed ASSERT leaves the test without stop(), and destroying a
  // joinable std::thread would terminate the process. After stop() the context is simply cancelled
  // a second time.
  ~RunningLoop() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
};

// ---- the response-header limit ----

TEST(CoordinatorFaultTest, TheHeaderLimitEndsACallWhoseAnswerNeverComes) {
  struct Case {
    const char* name;
    FaultAction action;
    Reply reply;
    // Names which of the two time limits, if either, must end the call; the switch below checks
    // the error's identity as well as its text.
    enum { kOk, kHeaderLimit, kContextDeadline, kTransport } expect;
  } cases[] = {
      {"answer never comes", FaultAction::stallAfter(0), Reply::json(200, R"({"id":"n1"})"), Case::kHeaderLimit},
      {"first byte late but within the limit", FaultAction::delayFirstByte(100ms), Reply::json(200, R"({"id":"n1"})"),
       Case::kOk},
      // The limit covers the wait for the head only: a body that stalls is the caller's context's business.
      {"head arrives, body stalls", FaultAction::pass(),
       [] {
         // Here the stall belongs to the coordinator's reply and the proxy only passes bytes on,
         // so the head gets through before the body stops.
         Reply r = Reply::json(200, R"({"id":"n1","requested_capacity":1})");
         r.stallBodyAfter = 5;
         return r;
       }(),
       Case::kContextDeadline},
      {"garbage instead of HTTP", FaultAction::answerGarbage("SSH-2.0-OpenSSH_9.2p1\r\n\x01\x02\x03"),
       Reply::json(200, "{}"), Case::kTransport},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own servers, so a stalled connection or an unused plan cannot reach the
    // next case.
    testkit::TestServer coordinator;
    testkit::FaultProxy proxy(coordinator.port());
    coordinator.enqueue("POST", kHeartbeat, c.reply);
    proxy.plan(c.action);
    APIClient client(proxy.url(), transportWithHeaderLimit(800ms));
    client.SetNodeToken("node-secret");
    // The context outlasts the 800 ms header limit on purpose. An answer that never comes ends at
    // 800 ms, a first byte after 100 ms is in time, and a stalled body, no longer under the header
    // limit, runs until 1500 ms.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 1500ms);
    auto answer = client.Heartbeat(ctx, "n1", HeartbeatRequest{});
    cancel();
    const std::string prefix = "Post \"" + proxy.url() + kHeartbeat + "\": ";
    switch (c.expect) {
      case Case::kOk:
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_EQ(answer->ID, "n1");
        break;
      case Case::kHeaderLimit:
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().is(errResponseHeaderTimeout()));
        EXPECT_EQ(answer.error().message(), prefix + "timeout awaiting response headers");
        break;
      case Case::kContextDeadline:
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().is(errDeadlineExceeded())) << answer.error().message();
        EXPECT_FALSE(answer.error().is(errResponseHeaderTimeout()));
        break;
      case Case::kTransport:
        ASSERT_FALSE(answer.has_value());
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test. The wording after the prefix is left open, but the next check requires
        // that there is some.
        EXPECT_EQ(answer.error().message().rfind(prefix, 0), 0u) << answer.error().message();
        EXPECT_GT(answer.error().message().size(), prefix.size());
        break;
    }
    coordinator.release();
  }
}

// Run is called on the test's own thread because it must return by itself: without a first answer
// there is no loop to keep going. The next test has the same fault later, where it is only logged.
TEST(CoordinatorFaultTest, AFirstHeartbeatWithoutAnswerFailsTheStart) {
  LoopHarness h(300ms);
  h.proxy.plan(FaultAction::stallAfter(0));
  auto st = h.runner->Run(Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(errResponseHeaderTimeout()));
  EXPECT_EQ(st.error().message(),
            "initial heartbeat failed: Post \"" + h.proxy.url() + kHeartbeat + "\": timeout awaiting response headers");
}

TEST(CoordinatorFaultTest, AHeartbeatWithoutAnswerIsLoggedAndTheLoopGoesOn) {
  LoopHarness h(300ms, 1h);  // no claims: every request of the loop is a heartbeat
  h.coordinator.route("POST", kHeartbeat, [](const RecordedRequest&) { return Reply::json(200, R"({"id":"n1"})"); });
  RunningLoop loop(h.runner);
  ASSERT_TRUE(eventually([&] { return !h.sink.records("agent started").empty(); }));
  // A hiccup: the pooled connection dies and the next one never answers.
  h.proxy.plan(FaultAction::stallAfter(0));
  // The stall is planned before the connections are dropped. In the other order the loop could
  // reconnect in between and get a normal answer.
  h.proxy.dropAll();
  ASSERT_TRUE(eventually([&] { return !h.sink.records("heartbeat failed").empty(); }));
  EXPECT_EQ(h.errorsOf("heartbeat failed").at(0),
            "Post \"" + h.proxy.url() + kHeartbeat + "\": timeout awaiting response headers");
  // The count is taken after the failure was logged, so the three further requests awaited below
  // show the loop carrying on, and the failure count of one shows they went well.
  const size_t answered = h.coordinator.requestsTo("POST", kHeartbeat).size();
  ASSERT_TRUE(eventually([&] { return h.coordinator.requestsTo("POST", kHeartbeat).size() >= answered + 3; }));
  EXPECT_EQ(h.sink.records("heartbeat failed").size(), 1u);
  EXPECT_FALSE(loop.returned());
  EXPECT_TRUE(loop.stop().has_value());
}

// ---- an outage of the coordinator ----

TEST(CoordinatorFaultTest, OutageEndsTheLeaseAtTheSafetyLimitAndNewWorkIsServedAfterRecovery) {
  LoopHarness h;
  testkit::FakeObjectStore store;
  const std::string input = "%PDF-1.4 tiny input";
  store.putObject("inputs/doc.pdf", input);
  auto claimFor = [&](const std::string& id) {
    return pipelinetest::makeStoredInputClaim(id, store.url("inputs/doc.pdf"), input);
  };
  testkit::FakeUploadCoordinator uploads(h.coordinator, store, "asg-2");

  enum Phase { kUp, kDown, kRecovered };
  // Atomic because the test thread, the engine's thread and the server's handlers do not share one
  // thread, and the phase is changed both in a handler and in the test body.
  std::atomic<int> phase{kUp};
  std::atomic<int> firstRenewals{0};
  std::atomic<bool> firstGiven{false}, secondGiven{false};
  const Reply outage = Reply::text(500, "<html><body>502 Bad Gateway</body></html>", "text/html");
  h.coordinator.setFallback([&](const RecordedRequest& r) {
    if (phase == kDown) return outage;
    // Serves renewals of the second assignment; those of the first have a route of their own
    // below.
    if (r.path.ends_with("/renew")) return Reply::json(200, R"({"cancel_requested":false})");
    return Reply::json(200, "{}");
  });
  h.coordinator.route("POST", kHeartbeat, [&](const RecordedRequest&) {
    return phase == kDown ? outage : Reply::json(200, R"({"id":"n1"})");
  });
  h.coordinator.route("POST", kClaim, [&](const RecordedRequest&) {
    if (phase == kDown) return outage;
    // The exchange hands out the first claim once, even if two claim requests overlap.
    if (!firstGiven.exchange(true)) return Reply::json(200, encodeRecord(claimFor("asg-1")).value());
    // The phase is tested first, so a claim before recovery does not use up the flag and lose the
    // second assignment.
    if (phase == kRecovered && !secondGiven.exchange(true)) return Reply::json(200, encodeRecord(claimFor("asg-2")).value());
    return Reply::empty(204);
  });
  // The first assignment's renewals: two failures, a success that resets the count, and then the
  // outage begins, exactly at that success.
  h.coordinator.route("POST", pipelinetest::assignmentPath("asg-1", "/renew"), [&](const RecordedRequest&) {
    // Counts from 1: calls 1 and 2 fail, call 3 succeeds and starts the outage, and calls 4, 5 and
    // 6 fail in a row, which reaches the limit.
    int n = ++firstRenewals;
    if (n <= 2) return Reply::text(500, "internal error", "text/plain");
    if (n == 3) {
      phase = kDown;
      return Reply::json(200, R"({"cancel_requested":false})");
    }
    return outage;
  });
  // The first assignment parses until its context ends; the second one finishes at once.
  h.engine->script([&](const Context& ctx, const ExecuteRequest& req) -> Result<ExecutionResult> {
    // The input path contains the assignment id, which is how one script tells the two assignments
    // apart.
    if (req.InputPath.find("asg-1") != std::string::npos) {
      (void)ctx.waitFor(10s);
      return fail("engine stopped");
    }
    fs::create_directories(req.OutputDir);
    const fs::path md = fs::path(req.OutputDir) / "full.md";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the artifact is reported.
    std::ofstream(md) << "# parsed";
    ExecutionResult r;
    r.Artifacts.push_back({"markdown", "full.md", md.string(), "text/markdown"});
    return r;
  });

  // Declared after everything the script and handlers capture by reference, so its destructor
  // joins the Runner's thread before those locals go, even when an ASSERT leaves early.
  RunningLoop loop(h.runner);
  // The lease of the first assignment is given up at the third failure in a row, and the
  // assignment ends as interrupted, telling the coordinator nothing.
  ASSERT_TRUE(eventually([&] { return h.historyOf("asg-1").has_value(); }));
  EXPECT_EQ(h.historyOf("asg-1")->Status, "interrupted");
  // Three calls up to the success and three after it. Had the success not reset the count, the
  // lease would have ended at call 4, the third failure overall.
  EXPECT_EQ(firstRenewals.load(), 6);
  auto renewalErrors = h.sink.records("lease renewal failed");
  // Calls 1, 2, 4, 5 and 6: the failure that reaches the limit is logged as a failure too.
  ASSERT_EQ(renewalErrors.size(), 5u);
  for (auto& r : renewalErrors) EXPECT_EQ(r["assignment_id"], "asg-1");
  EXPECT_EQ(renewalErrors[0]["error"], "API returned HTTP 500");
  auto limit = h.sink.records("lease renewal safety limit reached");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0]["assignment_id"], "asg-1");
  const std::string logText = h.sink.text();
  // Compares the limit's first mention with the last failure's, so all five failures must be
  // logged before it.
  EXPECT_GT(logText.find("lease renewal safety limit reached"), logText.rfind("lease renewal failed"));
  for (const char* suffix : {"/fail", "/cancelled", "/complete"}) {
    EXPECT_TRUE(h.coordinator.requestsTo("POST", pipelinetest::assignmentPath("asg-1", suffix)).empty()) << suffix;
  }
  // Checked as soon as the history entry is seen, so the Runner has to remove the work directory
  // before it records the end.
  EXPECT_FALSE(fs::exists(fs::path(h.config.WorkDir) / "asg-1"));

  // Through the outage the loop goes on: heartbeats and claims fail and are logged.
  ASSERT_TRUE(eventually([&] {
    return h.sink.records("heartbeat failed").size() >= 2 && !h.sink.records("claim failed").empty();
  }));
  EXPECT_EQ(h.errorsOf("heartbeat failed").at(0), "API returned HTTP 500");
  EXPECT_EQ(h.errorsOf("claim failed").at(0), "API returned HTTP 500");
  EXPECT_FALSE(loop.returned());

  // The coordinator comes back behind a network hiccup: new work is claimed and completed.
  h.proxy.dropAll();
  // Set after the connections were dropped, so the recovered coordinator has to be reached over
  // new ones.
  phase = kRecovered;
  ASSERT_TRUE(eventually([&] { return h.historyOf("asg-2").has_value(); }));
  EXPECT_EQ(h.historyOf("asg-2")->Status, "completed");
  EXPECT_EQ(h.coordinator.requestsTo("POST", pipelinetest::assignmentPath("asg-2", "/complete")).size(), 1u);
  EXPECT_EQ(store.object(testkit::FakeUploadCoordinator::objectKey("asg-2", "markdown")), "# parsed");
  // Both counts are taken only after the second assignment completed, when failures from the
  // outage and the dropped connections are past. Two more heartbeats must then add no failure.
  const size_t heartbeats = h.coordinator.requestsTo("POST", kHeartbeat).size();
  const size_t failedHeartbeats = h.sink.records("heartbeat failed").size();
  ASSERT_TRUE(eventually([&] { return h.coordinator.requestsTo("POST", kHeartbeat).size() >= heartbeats + 2; }));
  EXPECT_EQ(h.sink.records("heartbeat failed").size(), failedHeartbeats);  // healthy again
  EXPECT_EQ(h.runner->activeCount(), 0);
  auto st = loop.stop();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// ---- answers too large, cut short or of the wrong types ----

std::string fiveMiB() { return R"({"id":"n1","pad":")" + std::string(5 * 1024 * 1024, 'x') + R"("})"; }

TEST(CoordinatorFaultTest, MalformedAnswersInTheLoopAreLoggedAndNothingStarts) {
  LoopHarness h;
  // The good answer raises the approved slots from the stored 0 to 2, the value expected again at
  // the end.
  h.coordinator.route("POST", kHeartbeat, [](const RecordedRequest&) {
    return Reply::json(200, R"({"id":"n1","requested_capacity":2,"capacity_limit":2})");
  });
  h.coordinator.route("POST", kClaim, [](const RecordedRequest&) { return Reply::empty(204); });
  // The first body is well-formed JSON with 5 * 1024 * 1024 = 5,242,880 padding characters, so
  // only its size can be refused; the second stops inside a key, and the third parses but has a
  // number, an array and a string where other types belong.
  const std::vector<std::string> bad = {
      fiveMiB(),
      R"({"assignment_id":"asg-9","lease_token":"l","input":{"download_u)",
      R"({"assignment_id":42,"lease_token":["l"],"fencing_token":"seven"})",
  };
  // Queued replies go out before the route's standing answer and once each, so three claims fail
  // and later ones get the 204. That is why exactly three errors are expected below.
  for (auto& b : bad) h.coordinator.enqueue("POST", kClaim, Reply::json(200, b));
  RunningLoop loop(h.runner);
  // Bad heartbeats may be queued only after this point: a malformed first heartbeat would make Run
  // fail instead of being logged.
  ASSERT_TRUE(eventually([&] { return !h.sink.records("agent started").empty(); }));
  ASSERT_TRUE(eventually([&] { return h.sink.records("claim failed").size() >= 3; }));
  // Then the heartbeat answers go bad; the approved slots they carry are not taken.
  h.coordinator.enqueue("POST", kHeartbeat, Reply::json(200, fiveMiB()));
  h.coordinator.enqueue("POST", kHeartbeat, Reply::json(200, R"({"id":"n1","requested_capacity":)"));
  h.coordinator.enqueue("POST", kHeartbeat,
                        Reply::json(200, R"({"id":"n1","requested_capacity":"five","capacity_limit":5})"));
  ASSERT_TRUE(eventually([&] { return h.sink.records("heartbeat failed").size() >= 3; }));
  // Two further heartbeats give a wrongly repeated failure time to show up before the errors are
  // counted.
  const size_t heartbeats = h.coordinator.requestsTo("POST", kHeartbeat).size();
  ASSERT_TRUE(eventually([&] { return h.coordinator.requestsTo("POST", kHeartbeat).size() >= heartbeats + 2; }));

  for (const char* msg : {"claim failed", "heartbeat failed"}) {
    auto errors = h.errorsOf(msg);
    ASSERT_EQ(errors.size(), 3u) << msg;
    for (auto& e : errors) EXPECT_EQ(e.rfind("decode API response: ", 0), 0u) << msg << ": " << e;
  }
  // The cut-off claim already contained the id asg-9, so a start request here would mean that a
  // partly read answer had been used.
  EXPECT_TRUE(h.coordinator.requestsTo("POST", pipelinetest::assignmentPath("asg-9", "/start")).empty());
  EXPECT_EQ(h.runner->activeCount(), 0);
  EXPECT_EQ(h.runner->state().ApprovedSlots, 2);
  EXPECT_FALSE(loop.returned());
  EXPECT_TRUE(loop.stop().has_value());
}

TEST(CoordinatorFaultTest, MalformedAnswersAtStartUpFailTheRunWithTheDecodeError) {
  struct Case {
    const char* name;
    // False means a Runner without node id and token, which must register first; true keeps the
    // harness's Runner, whose first call is the heartbeat.
    bool registered;
    std::string path;
    std::string body;
    std::string prefix;
  } cases[] = {
      {"registration answer of 5 MiB", false, "/api/v1/nodes/register", fiveMiB(), "register node: decode API response: "},
      {"registration answer cut short", false, "/api/v1/nodes/register", R"({"node":{"id":"n1"},"node_tok)",
       "register node: decode API response: "},
      {"registration answer of the wrong types", false, "/api/v1/nodes/register",
       R"({"node":{"id":1},"node_token":{"t":1}})", "register node: decode API response: "},
      {"first heartbeat answer cut short", true, kHeartbeat, R"({"id":"n1","capacity_li)",
       "initial heartbeat failed: decode API response: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    if (!c.registered) {
      State fresh{"host-1", "", "", 0};
      // Set before the Runner is built, since the configuration is handed to its constructor.
      h.config.JoinToken = "join-secret";
      // Replaces the harness's Runner, so h.engine must not be used from here on. The short
      // periods set in the harness are not carried over, which does not matter because Run has to
      // fail before its loop begins.
      h.runner = std::make_shared<Runner>(h.logger, h.config, fresh, std::make_unique<HistoryStore>(h.config.HistoryFile),
                                          std::make_unique<APIClient>(h.config.ServerURL), std::make_unique<ScriptedAdapter>());
    }
    // The bad body is queued on the path Run calls first in this case, so no later request is
    // needed to end it.
    h.coordinator.enqueue("POST", c.path, Reply::json(200, c.body));
    auto st = h.runner->Run(Context::background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
    // Nothing half-registered is kept.
    if (!c.registered) {
      EXPECT_FALSE(fs::exists(h.config.StateFile));
    }
  }
}

}  // namespace
}  // namespace inkfold
