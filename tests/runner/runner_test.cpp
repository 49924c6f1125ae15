// The Runner's start-up and main loop against a scripted coordinator and a stand-in engine.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "runner/pipeline_testkit.hpp"
#include "engine/mineru_service.hpp"
#include "runner/runner.hpp"
#include "testkit/fake_presence.hpp"
#include "testkit/http_date.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

// An engine whose detection the test controls.
class FakeAdapter : public Adapter {
 public:
  Result<DetectResult> Detect(const Context& ctx) override {
    std::lock_guard lock(mu);
    detections++;
    if (failWith) return std::unexpected(*failWith);
    (void)ctx;
    return result;
  }
  Result<ExecutionResult> Execute(const Context&, const ExecuteRequest&) override { return fail("not used"); }
  Status Health(const Context&) override { return {}; }
  void Release() override { releases++; }

  std::atomic<int> releases{0};
  std::mutex mu;
  int detections = 0;
  std::optional<Error> failWith;
  DetectResult result = [] {
    DetectResult d;
    d.Name = "mineru";
    d.Version = "2.5.4";
    d.SuggestedSlots = 1;
    Capability c;
    c.TaskType = "document_parse";
    c.Engine = "mineru";
    c.EngineVersion = "2.5.4";
    d.Capabilities = std::vector<Capability>{c};
    d.Details["command"] = "/usr/bin/mineru";
    return d;
  }();
};

using pipelinetest::eventually;
using pipelinetest::LogSink;

struct Harness {
  testkit::TempDir dir;
  testkit::TestServer server;
  LogSink sink;
  std::ostream logStream{&sink};
  Logger logger{logStream};
  FakeAdapter* adapter = nullptr;
  Config config;
  std::shared_ptr<PauseController> pause;  // handed to the Runner when set
  std::shared_ptr<ProcessSuspension> suspension;  // likewise

  Harness() {
    config = pipelinetest::testAgentConfig(dir.path(), server.url(), 3);
    config.PollInterval = 20ms;
  }

  void storeCredentials(int64_t approved = 0) {
    State st{"host-00000000000000000000000000000000", "n1", "secret-node-token", approved};
    ASSERT_TRUE(SaveState(config.StateFile, st).has_value());
  }

  std::shared_ptr<Runner> make() {
    auto state = LoadState(config.StateFile);
    EXPECT_TRUE(state.has_value());
    auto fake = std::make_unique<FakeAdapter>();
    adapter = fake.get();
    auto runner = std::make_shared<Runner>(logger, config, *state, std::make_unique<HistoryStore>(config.HistoryFile),
                                           std::make_unique<APIClient>(config.ServerURL), std::move(fake), RunnerHelpers{pause, nullptr, suspension});
    runner->heartbeatEvery = 40ms;
    runner->healthEvery = 1h;
    return runner;
  }

  // Manual slots with an approval stored by an earlier run; the coordinator approves nothing new.
  void manualSlots(int64_t fixed, int64_t storedApproval) {
    storeCredentials(storedApproval);
    config.Slots.Mode = "manual";
    config.Slots.Fixed = fixed;
    heartbeatAnswers(0, 0);
  }

  void heartbeatAnswers(int64_t requested, int64_t limit) {
    server.route("POST", "/api/v1/nodes/n1/heartbeat", [=](const testkit::RecordedRequest&) {
      return Reply::json(200, R"({"id":"n1","requested_capacity":)" + std::to_string(requested) +
                                  R"(,"capacity_limit":)" + std::to_string(limit) + "}");
    });
  }
};

// Runs `Run` on a thread; stop() cancels and returns its result.
struct RunningRunner {
  std::shared_ptr<Runner> runner;
  std::pair<Context, CancelFunc> ctx = Context::withCancel(Context::background());
  std::optional<Status> result;
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;

  explicit RunningRunner(std::shared_ptr<Runner> r) : runner(std::move(r)) {
    thread = std::thread([this] {
      auto st = runner->Run(ctx.first);
      std::lock_guard lock(mu);
      result = st;
      cv.notify_all();
    });
  }
  std::optional<Status> waitResult(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return result.has_value(); });
    return result;
  }
  ~RunningRunner() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
};

TEST(RunnerStartTest, RegistersWithJoinTokenFileThenHeartbeats) {
  Harness h;
  h.config.JoinTokenFile = (h.dir.path() / "join.token").string();
  ASSERT_TRUE(writeFilePrivate(h.config.JoinTokenFile, "  join-secret\n").has_value());
  h.config.Slots.Max = 2;
  h.server.route("POST", "/api/v1/nodes/register", [](const testkit::RecordedRequest&) {
    return Reply::json(200, R"({"node":{"id":"n1"},"node_token":"tok-1","approved_slots":0,"lease_seconds":100})");
  });
  h.heartbeatAnswers(0, 0);
  auto runner = h.make();
  h.adapter->result.SuggestedSlots = 4;
  RunningRunner run(runner);
  ASSERT_TRUE(h.server.waitForRequests(2));
  ASSERT_TRUE(eventually([&] { return h.sink.text().find("agent started") != std::string::npos; }));

  auto reg = h.server.requestsTo("POST", "/api/v1/nodes/register").at(0);
  EXPECT_EQ(reg.header("Authorization"), "Join join-secret");
  auto body = Json::parse(reg.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stable_node_id", "node_name", "capacity_mode", "requested_slots",
                                            "capabilities", "discovery_status", "discovery_report", "agent_version",
                                            "engine_versions", "protocol_version"}));
  EXPECT_EQ(body["requested_slots"], 2);  // suggested 4 capped by max 2
  EXPECT_EQ(body["capacity_mode"], "auto");
  EXPECT_EQ(body["discovery_status"], "healthy");
  EXPECT_EQ(body["engine_versions"], Json::parse(R"({"mineru":"2.5.4"})"));
  EXPECT_EQ(body["discovery_report"]["version"], "2.5.4");
  EXPECT_EQ(body["agent_version"], std::string(kAgentVersion));  // as the build stamped it
  EXPECT_EQ(body["protocol_version"], 1);

  auto hb = h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").at(0);
  EXPECT_EQ(hb.header("Authorization"), "Bearer tok-1");
  auto hbBody = Json::parse(hb.body);
  EXPECT_EQ(hbBody["active_assignment_ids"], Json::array());
  EXPECT_EQ(hbBody["engine_health"], "healthy");
  EXPECT_EQ(hbBody["runtime_capacity"], 1);
  EXPECT_EQ(hbBody["capacity_change_reason"], "safe_start");
  EXPECT_GE(hbBody["resource_metrics"]["threads"].get<int64_t>(), 1);
  EXPECT_EQ(hbBody["resource_metrics"]["active_assignments"], 0);
  EXPECT_GT(hbBody["resource_metrics"]["process_alloc_bytes"].get<int64_t>(), 0);

  EXPECT_FALSE(std::filesystem::exists(h.config.JoinTokenFile));
  auto saved = LoadState(h.config.StateFile);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->NodeID, "n1");
  EXPECT_EQ(saved->NodeToken, "tok-1");
  EXPECT_EQ(runner->leaseRenewEvery, std::chrono::nanoseconds(33'333'333'333));
  EXPECT_EQ(runner->capacity()->Maximum(), 2);
  EXPECT_EQ(h.sink.text().find("join-secret"), std::string::npos);
  EXPECT_EQ(h.sink.text().find("tok-1"), std::string::npos);
}

TEST(RunnerStartTest, StartUpFailures) {
  struct Case {
    const char* name;
    bool credentials;
    std::function<void(Harness&)> script;
    std::string expected;
  } cases[] = {
      {"no join token", false, [](Harness&) {}, "join token is required for first registration"},
      {"registration refused", false,
       [](Harness& h) {
         h.config.JoinToken = "t";
         h.server.enqueue("POST", "/api/v1/nodes/register", Reply::apiError(400, "invalid_token", "bad token"));
       },
       "register node: API invalid_token: bad token"},
      {"revoked node token", true,
       [](Harness& h) {
         h.server.enqueue("POST", "/api/v1/nodes/n1/heartbeat", Reply::apiError(401, "unauthorized", "revoked"));
       },
       "initial heartbeat failed: agent authentication failed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.credentials) h.storeCredentials();
    c.script(h);
    auto before = readFile(h.config.StateFile);
    auto runner = h.make();
    auto st = runner->Run(Context::background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind(c.expected, 0), 0u) << st.error().message();
    if (c.credentials) {
      EXPECT_TRUE(st.error().is(errAgentAuthFailed()));
      EXPECT_EQ(readFile(h.config.StateFile).value(), before.value());  // old credentials kept
    }
  }
}

TEST(RunnerLoopTest, ApprovedCapacityAndStoredCredentials) {
  Harness h;
  h.storeCredentials();
  h.heartbeatAnswers(5, 3);
  auto runner = h.make();
  h.adapter->result.SuggestedSlots = 4;
  RunningRunner run(runner);
  ASSERT_TRUE(eventually([&] {
    auto saved = LoadState(h.config.StateFile);
    return saved && saved->ApprovedSlots == 3;
  }));
  EXPECT_TRUE(h.server.requestsTo("POST", "/api/v1/nodes/register").empty());
  EXPECT_EQ(runner->leaseRenewEvery, std::chrono::nanoseconds(30s));
  EXPECT_EQ(runner->capacity()->Maximum(), 3);
  EXPECT_EQ(runner->RuntimeSnapshot().ApprovedSlots, 3);
  // Zero capacities change nothing.
  h.heartbeatAnswers(0, 0);
  size_t seen = h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size();
  ASSERT_TRUE(eventually([&] { return h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size() > seen + 1; }));
  EXPECT_EQ(runner->capacity()->Maximum(), 3);
  EXPECT_EQ(runner->RuntimeSnapshot().ApprovedSlots, 3);
  EXPECT_EQ(LoadState(h.config.StateFile)->ApprovedSlots, 3);
}

TEST(RunnerLoopTest, ManualModeStartsAtStoredApproval) {
  Harness h;
  h.manualSlots(3, 2);
  auto runner = h.make();
  EXPECT_EQ(runner->RuntimeSnapshot().RuntimeSlots, 0);  // no controller yet
  EXPECT_EQ(runner->RuntimeSnapshot().Engine, "");
  RunningRunner run(runner);
  ASSERT_TRUE(eventually([&] { return runner->capacity() != nullptr && runner->activeCount() == 0; }));
  ASSERT_TRUE(eventually([&] { return runner->RuntimeSnapshot().Engine == "mineru"; }));
  EXPECT_EQ(runner->capacity()->Maximum(), 2);
  EXPECT_EQ(runner->capacity()->Current(), 2);
  EXPECT_EQ(runner->RuntimeSnapshot().RuntimeSlots, 2);
}

TEST(RunnerLoopTest, ClaimsOnlyBelowCurrentAndRunReturnsWithoutWaiting) {
  Harness h;
  h.storeCredentials();
  h.heartbeatAnswers(0, 0);
  std::atomic<int> claims{0};
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
    int n = ++claims;
    return Reply::json(200, R"({"assignment_id":"a)" + std::to_string(n) + R"(","task_id":"t","lease_token":"l"})");
  });
  auto runner = h.make();
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  runner->processOverride = [&](const Context& ctx, const ClaimResponse&) {
    started++;
    while (!release && !ctx.done()) std::this_thread::sleep_for(2ms);
    // Keep running past the end of Run to prove nobody waits for us.
    while (!release) std::this_thread::sleep_for(2ms);
  };
  auto run = std::make_unique<RunningRunner>(runner);
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  // One slot, one active assignment: further poll ticks send no claim.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(claims.load(), 1);
  ASSERT_TRUE(eventually([&] {
    auto hbs = h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat");
    return !hbs.empty() && Json::parse(hbs.back().body)["active_assignment_ids"] == Json::array({"a1"});
  }));
  // Cancellation: Run returns at once although the assignment still runs.
  auto t0 = Clock::now();
  run->ctx.second();
  auto result = run->waitResult(2s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(runner->activeCount(), 1);
  release = true;
  EXPECT_TRUE(eventually([&] { return runner->activeCount() == 0; }));
}

// A listed program stops the claims; heartbeats and the running assignment go on, the engine lets
// go of its service once nothing runs, and claims come back when the program ends.
TEST(RunnerPauseTest, AListedProgramStopsClaimsWhileRunningWorkGoesOn) {
  Harness h;
  h.storeCredentials();
  h.heartbeatAnswers(0, 0);
  auto presence = std::make_shared<testkit::FakePresence>();
  PauseControllerOptions options;
  options.rules.FullScreen = options.rules.OnBattery = false;
  options.rules.Programs = {"game"};
  options.presence = presence;
  options.checkEvery = options.programsEvery = Clock::duration::zero();
  h.pause = std::make_shared<PauseController>(std::move(options));
  std::atomic<int> claims{0};
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
    int n = ++claims;
    return Reply::json(200, R"({"assignment_id":"a)" + std::to_string(n) + R"(","task_id":"t","lease_token":"l"})");
  });
  auto runner = h.make();
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, finished{0};
  runner->processOverride = [&](const Context& ctx, const ClaimResponse&) {
    started++;
    while (!release && !ctx.done()) std::this_thread::sleep_for(2ms);
    finished++;
  };
  auto heartbeats = [&] { return h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size(); };
  auto run = std::make_unique<RunningRunner>(runner);
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  // The program starts while a1 runs: a1 goes on, nothing is claimed, the service is kept for it.
  presence->setPrograms(std::vector<std::string>{"game"});
  ASSERT_TRUE(eventually([&] { return runner->RuntimeSnapshot().Pause.paused; }));
  EXPECT_EQ(runner->RuntimeSnapshot().Pause.reason, "programs");
  ASSERT_TRUE(eventually([&] { return !h.sink.records("work paused").empty(); }));
  EXPECT_EQ(h.sink.records("work paused")[0]["reason"], "programs");
  EXPECT_EQ(h.sink.records("work paused")[0]["program"], "game");
  release = true;
  ASSERT_TRUE(eventually([&] { return finished == 1 && runner->activeCount() == 0; }));
  ASSERT_TRUE(eventually([&] { return h.adapter->releases.load() == 1; }));
  const int claimsWhilePaused = claims.load();
  const size_t beats = heartbeats();
  ASSERT_TRUE(eventually([&] { return heartbeats() >= beats + 3; }));
  EXPECT_EQ(claims.load(), claimsWhilePaused);
  EXPECT_EQ(claimsWhilePaused, 1);
  EXPECT_EQ(h.adapter->releases.load(), 1);
  // The heartbeat carries no word of the pause.
  auto last = Json::parse(h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").back().body);
  EXPECT_EQ(last.dump().find("pause"), std::string::npos);
  // The program ends: claims come back.
  presence->setPrograms(std::vector<std::string>{});
  ASSERT_TRUE(eventually([&] { return started >= 2; }));
  EXPECT_FALSE(runner->RuntimeSnapshot().Pause.paused);
  EXPECT_EQ(h.sink.records("work paused").size(), 1u);
  EXPECT_EQ(h.sink.records("work resumed").size(), 1u);
  release = true;
  run.reset();
}

// With suspend_running the running work is suspended for the pause and resumed when it ends (and
// when the Runner stops, so that the run can act on its interrupt).
TEST(RunnerPauseTest, SuspendRunningSuspendsTheRunningWorkForThePause) {
  Harness h;
  h.storeCredentials();
  h.heartbeatAnswers(0, 0);
  auto presence = std::make_shared<testkit::FakePresence>();
  PauseControllerOptions options;
  options.rules.FullScreen = options.rules.OnBattery = false;
  options.rules.Programs = {"game"};
  options.rules.SuspendRunning = true;
  options.presence = presence;
  options.checkEvery = options.programsEvery = Clock::duration::zero();
  h.pause = std::make_shared<PauseController>(std::move(options));
  h.suspension = std::make_shared<ProcessSuspension>();
  std::atomic<int> claims{0};
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
    if (++claims > 1) return Reply::empty(204);
    return Reply::json(200, R"({"assignment_id":"a1","task_id":"t","lease_token":"l"})");
  });
  std::mutex mu;
  std::vector<bool> calls;  // what the running work was told: true suspend, false resume
  auto runner = h.make();
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  runner->processOverride = [&](const Context&, const ClaimResponse&) {
    ProcessSuspension::Membership member(*h.suspension, [&](bool suspend) {
      std::lock_guard lock(mu);
      calls.push_back(suspend);
    });
    started++;
    // Held past the end of the run context, as a suspended engine is until the stop resumes it.
    while (!release) std::this_thread::sleep_for(2ms);
  };
  // Whatever ends the test, the task ends before what it uses goes.
  struct ReleaseAtEnd {
    std::atomic<bool>& release;
    Runner& runner;
    ~ReleaseAtEnd() {
      release = true;
      eventually([&] { return runner.activeCount() == 0; });
    }
  } releaseAtEnd{release, *runner};
  auto told = [&] {
    std::lock_guard lock(mu);
    return calls;
  };
  auto run = std::make_unique<RunningRunner>(runner);
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  presence->setPrograms(std::vector<std::string>{"game"});
  ASSERT_TRUE(eventually([&] { return told() == std::vector<bool>{true}; }));
  EXPECT_EQ(h.adapter->releases.load(), 0) << "the engine must keep what the suspended run uses";
  presence->setPrograms(std::vector<std::string>{});
  ASSERT_TRUE(eventually([&] { return told() == (std::vector<bool>{true, false}); }));
  presence->setPrograms(std::vector<std::string>{"game"});
  ASSERT_TRUE(eventually([&] { return told() == (std::vector<bool>{true, false, true}); }));
  run.reset();  // the Runner stops while paused: the run is resumed
  EXPECT_EQ(told(), (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(h.suspension->suspended());
  release = true;
  ASSERT_TRUE(eventually([&] { return runner->activeCount() == 0; }));
}

// A coordinator may offer an assignment again while the task that lost its lease still winds
// down. The later task waits for the earlier one, so that the two never work in the same folder,
// and the heartbeat lists the assignment once for as long as either runs.
TEST(RunnerLoopTest, AnAssignmentOfferedAgainWaitsForItsEarlierTask) {
  Harness h;
  h.manualSlots(2, 2);
  std::atomic<int> claims{0};
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
    int n = ++claims;
    if (n > 2) return Reply::empty(204);
    return Reply::json(200, R"({"assignment_id":"a1","task_id":"t","lease_token":"l)" + std::to_string(n) + R"("})");
  });
  auto runner = h.make();
  std::mutex mu;
  int working = 0;
  int mostAtOnce = 0;
  std::vector<std::string> order;
  std::atomic<bool> release{false};
  runner->processOverride = [&](const Context&, const ClaimResponse& claim) {
    {
      std::lock_guard lock(mu);
      mostAtOnce = std::max(mostAtOnce, ++working);
      order.push_back(claim.LeaseToken);
    }
    while (!release) std::this_thread::sleep_for(2ms);
    std::lock_guard lock(mu);
    --working;
  };
  // Whatever ends the test, the tasks end before what they use goes.
  struct Release {
    std::atomic<bool>& release;
    Runner& runner;
    ~Release() {
      release = true;
      eventually([&] { return runner.activeCount() == 0; });
    }
  } releaseAtEnd{release, *runner};
  RunningRunner run(runner);
  ASSERT_TRUE(eventually([&] { return claims.load() >= 2 && runner->activeCount() == 2; }));
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, std::vector<std::string>{"l1"}) << "the second task must wait for the first";
  }
  ASSERT_TRUE(eventually([&] {
    auto hbs = h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat");
    return !hbs.empty() && Json::parse(hbs.back().body)["active_assignment_ids"] == Json::array({"a1"});
  }));
  release = true;
  ASSERT_TRUE(eventually([&] { return runner->activeCount() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(mostAtOnce, 1);
}

TEST(RunnerLoopTest, FailedDetectionBlocksClaimsUntilHealthy) {
  Harness h;
  h.storeCredentials();
  h.heartbeatAnswers(0, 0);
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim",
                 [](const testkit::RecordedRequest&) { return Reply::empty(204); });
  auto runner = h.make();
  runner->healthEvery = 60ms;
  h.adapter->failWith = Error("mineru executable not found: no such program");
  RunningRunner run(runner);
  ASSERT_TRUE(h.server.waitForRequests(1));
  auto hb = Json::parse(h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").at(0).body);
  EXPECT_EQ(hb["engine_health"], "unhealthy");
  EXPECT_EQ(hb["discovery_status"], "configuration_required");
  EXPECT_TRUE(hb["capabilities"].is_null());
  EXPECT_EQ(hb["discovery_report"]["version"], "unknown");
  EXPECT_EQ(hb["discovery_report"]["details"]["error"], "mineru executable not found: no such program");
  EXPECT_EQ(runner->RuntimeSnapshot().EngineVersion, "unknown");
  EXPECT_EQ(runner->capacity()->Current(), 0);
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(h.server.requestsTo("POST", "/api/v1/nodes/n1/assignments/claim").empty());
  EXPECT_NE(h.sink.text().find("engine detection requires configuration"), std::string::npos);
  {
    std::lock_guard lock(h.adapter->mu);
    h.adapter->failWith.reset();
  }
  ASSERT_TRUE(eventually([&] { return !h.server.requestsTo("POST", "/api/v1/nodes/n1/assignments/claim").empty(); }));
  EXPECT_TRUE(runner->engineHealthy());
  EXPECT_EQ(runner->capacity()->LastReason(), "engine_recovered");
}

TEST(RunnerLoopTest, HealthTimeoutToleratedOnlyWhileAssignmentsRun) {
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    Harness h;
    h.storeCredentials();
    h.heartbeatAnswers(0, 0);
    std::atomic<bool> release{false};
    if (busy) {
      h.server.enqueue("POST", "/api/v1/nodes/n1/assignments/claim",
                       Reply::json(200, R"({"assignment_id":"a1","lease_token":"l"})"));
    }
    h.server.route("POST", "/api/v1/nodes/n1/assignments/claim",
                   [](const testkit::RecordedRequest&) { return Reply::empty(204); });
    auto runner = h.make();
    runner->processOverride = [&](const Context&, const ClaimResponse&) {
      while (!release) std::this_thread::sleep_for(2ms);
    };
    runner->healthEvery = 80ms;
    RunningRunner run(runner);
    if (busy) {
      ASSERT_TRUE(eventually([&] { return runner->activeCount() == 1; }));
    }
    {
      std::lock_guard lock(h.adapter->mu);
      h.adapter->failWith = Error::wrap("mineru --version failed", errDeadlineExceeded());
    }
    ASSERT_TRUE(eventually([&] {
      return h.sink.text().find(busy ? "retaining last healthy state" : "engine health check failed") !=
             std::string::npos;
    }));
    EXPECT_EQ(runner->engineHealthy(), busy);
    release = true;
    ASSERT_TRUE(eventually([&] { return runner->activeCount() == 0; }));
  }
}

TEST(RunnerLoopTest, AuthenticationFailureOnLaterHeartbeatStopsRun) {
  Harness h;
  h.storeCredentials();
  h.server.enqueue("POST", "/api/v1/nodes/n1/heartbeat", Reply::json(200, R"({"id":"n1"})"));
  h.server.enqueue("POST", "/api/v1/nodes/n1/heartbeat", Reply::empty(500));
  h.server.route("POST", "/api/v1/nodes/n1/heartbeat",
                 [](const testkit::RecordedRequest&) { return Reply::apiError(403, "forbidden", "node disabled"); });
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim",
                 [](const testkit::RecordedRequest&) { return Reply::apiError(401, "unauthorized", "x"); });
  auto runner = h.make();
  RunningRunner run(runner);
  auto result = run.waitResult(5s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().is(errAgentAuthFailed()));
  std::string log = h.sink.text();
  EXPECT_NE(log.find("\"msg\":\"heartbeat failed\""), std::string::npos);
  // An authentication failure of a claim is only logged.
  EXPECT_NE(log.find("\"msg\":\"claim failed\""), std::string::npos);
}

// ---- pacing against a coordinator that fails or asks for time ----

// When each request to `path` arrived.
struct ArrivalLog {
  std::mutex mu;
  std::vector<Clock::time_point> at;
  void add() {
    std::lock_guard lock(mu);
    at.push_back(Clock::now());
  }
  size_t size() {
    std::lock_guard lock(mu);
    return at.size();
  }
  Clock::time_point front() {
    std::lock_guard lock(mu);
    return at.at(0);
  }
  std::vector<std::chrono::milliseconds> gaps() {
    std::lock_guard lock(mu);
    std::vector<std::chrono::milliseconds> out;
    for (size_t i = 1; i < at.size(); ++i) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
    return out;
  }
};

TEST(RunnerPacingTest, FailedClaimsBackOffAndAnAnswerResetsTheBackOff) {
  Harness h;
  h.storeCredentials();
  h.heartbeatAnswers(0, 0);
  h.config.PollInterval = 10ms;
  // Answers in order: five failures, three 204s, one failure, then 204s.
  ArrivalLog claims;
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
    claims.add();
    const size_t n = claims.size();
    if (n <= 5 || n == 9) return Reply::text(503, "<html>upstream unavailable</html>", "text/html");
    return Reply::empty(204);
  });
  auto runner = h.make();
  runner->randomUnit = [] { return 0.999; };  // the top of every jittered range
  RunningRunner run(runner);
  ASSERT_TRUE(eventually([&] { return claims.size() >= 12; }));
  auto gaps = claims.gaps();
  // After the n-th failure in a row the wait is up to poll * 2^n.
  const std::chrono::milliseconds backoff[] = {20ms, 40ms, 80ms, 160ms, 320ms};
  for (size_t i = 0; i < 5; ++i) EXPECT_GE(gaps[i], backoff[i] - 1ms) << "after failure " << i + 1;
  // The failure after the 204s starts over from the first step, not from 640 ms.
  EXPECT_GE(gaps[8], 19ms);
  EXPECT_LT(gaps[8], 600ms);

  auto failed = h.sink.records("claim failed");
  ASSERT_EQ(failed.size(), 2u);  // the first failure of each run; the repeats are counted
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["error"], "API returned HTTP 503");
  EXPECT_TRUE(h.sink.records("claim still failing").empty());  // well under a minute
  auto recovered = h.sink.records("claim recovered");
  ASSERT_EQ(recovered.size(), 2u);
  EXPECT_EQ(recovered[0]["level"], "INFO");
  EXPECT_EQ(recovered[0]["failures"], 5);
  EXPECT_GE(recovered[0]["outage_ms"].get<int64_t>(), 600);
  EXPECT_EQ(recovered[1]["failures"], 1);
}

TEST(RunnerPacingTest, RetryAfterDelaysTheNextClaimAndHeartbeat) {
  Harness h;
  h.storeCredentials();
  h.config.PollInterval = 10ms;
  ArrivalLog claims, heartbeats;
  std::string date;
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
    claims.add();
    Reply r = Reply::empty(204);
    if (claims.size() == 1) {
      r = Reply::apiError(429, "rate_limited", "slow down");
      r.headers.emplace_back("Retry-After", "1");
    } else if (claims.size() == 2) {
      r = Reply::text(503, "maintenance");
      // Two seconds ahead of the whole second now: between one and two seconds from here.
      r.headers.emplace_back("Retry-After", testkit::httpDate(std::chrono::floor<std::chrono::seconds>(
                                                                  std::chrono::system_clock::now()) + 2s));
    }
    return r;
  });
  h.server.route("POST", "/api/v1/nodes/n1/heartbeat", [&](const testkit::RecordedRequest&) {
    heartbeats.add();
    const size_t n = heartbeats.size();
    if (n != 3 && n != 5) return Reply::json(200, R"({"id":"n1"})");
    Reply r = Reply::text(503, "busy");
    r.headers.emplace_back("Retry-After", n == 3 ? "1" : "30");
    return r;
  });
  auto runner = h.make();  // heartbeats every 40 ms
  runner->randomUnit = [] { return 0.0; };
  runner->heartbeatRetryAfterCap = 1500ms;  // 60 s in production
  RunningRunner run(runner);
  ASSERT_TRUE(eventually([&] { return claims.size() >= 4 && heartbeats.size() >= 7; }));
  auto claimGaps = claims.gaps();
  EXPECT_GE(claimGaps[0], 1000ms);  // "Retry-After: 1" on a 429
  EXPECT_GE(claimGaps[1], 950ms);   // an HTTP date on a 503 (whole seconds)
  auto hbGaps = heartbeats.gaps();
  EXPECT_LT(hbGaps[0], 1000ms);
  EXPECT_GE(hbGaps[2], 1000ms);  // after the 503 with Retry-After
  // Then the regular period again: the heartbeat after the delayed one comes one period later.
  EXPECT_LT(hbGaps[3], 1000ms);
  // "Retry-After: 30" is cut to the heartbeat's limit.
  EXPECT_GE(hbGaps[4], 1500ms);
  EXPECT_LT(hbGaps[4], 5000ms);
  EXPECT_EQ(h.sink.records("heartbeat failed").size(), 2u);
  EXPECT_EQ(h.sink.records("claim failed").size(), 2u);  // two different errors
}

// Nodes started together do not claim in step: the first claim waits a random part of the poll
// interval (here fixed by the test) instead of the whole of it.
TEST(RunnerPacingTest, TheFirstClaimWaitsARandomPartOfThePollInterval) {
  for (double unit : {0.0, 0.75}) {
    SCOPED_TRACE(unit);
    Harness h;
    h.storeCredentials();
    h.heartbeatAnswers(0, 0);
    h.config.PollInterval = 1s;
    ArrivalLog first;
    h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
      first.add();
      return Reply::empty(204);
    });
    auto runner = h.make();
    runner->heartbeatEvery = 1h;
    runner->randomUnit = [unit] { return unit; };
    const auto t0 = Clock::now();
    RunningRunner run(runner);
    ASSERT_TRUE(eventually([&] { return first.size() >= 1; }));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(first.front() - t0);
    if (unit == 0.0) {
      EXPECT_LT(after, 900ms);  // a whole interval before
    } else {
      EXPECT_GE(after, 750ms);
    }
  }
}

// A healthy coordinator sees what it always saw: a claim per poll interval, a heartbeat per
// period, the same requests, and no new log records.
TEST(RunnerPacingTest, AHealthyCoordinatorSeesTheUsualRateAndRequests) {
  Harness h;
  h.storeCredentials();
  h.heartbeatAnswers(0, 0);
  ArrivalLog claims;
  h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
    claims.add();
    return Reply::empty(204);
  });
  auto runner = h.make();  // poll 20 ms, heartbeats every 40 ms
  RunningRunner run(runner);
  // Twenty claims (about 400 ms on a quiet machine). A loaded one may take longer, which only
  // widens the gaps: waiting for a count rather than for a time keeps the checks below sound.
  ASSERT_TRUE(eventually([&] { return claims.size() >= 20; }, 10s));
  auto gaps = claims.gaps();
  // The ticks keep to the poll interval's grid: on average never faster than it.
  std::chrono::milliseconds total{0};
  for (auto g : gaps) total += g;
  EXPECT_GE(total / gaps.size(), 19ms);
  for (const auto& r : h.server.requestsTo("POST", "/api/v1/nodes/n1/assignments/claim")) {
    EXPECT_EQ(r.header("Authorization"), "Bearer secret-node-token");
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_EQ(r.body, "");
  }
  EXPECT_GE(h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size(), 5u);
  const std::string log = h.sink.text();
  for (const char* msg : {"claim failed", "claim still failing", "claim recovered", "heartbeat failed"}) {
    EXPECT_EQ(log.find(msg), std::string::npos) << msg;
  }
}

// When an assignment ends and the last claim brought one, the next claim goes out at once; after
// "no work" or a failed claim it waits for the poll tick (an hour here, so any claim after the
// first comes from an ended assignment). Every assignment ends as soon as it starts.
TEST(RunnerPacingTest, AnEndedAssignmentClaimsAgainAtOnceUnlessTheLastClaimFoundNone) {
  const Reply work = Reply::json(200, R"({"assignment_id":"a","task_id":"t","lease_token":"l"})");
  struct Case {
    const char* name;
    std::vector<Reply> answers;  // in order; later claims would be answered 204
    size_t claims;               // how many the coordinator sees
    int assignments;             // how many of them brought an assignment
  };
  const Case cases[] = {
      {"no work at first", {Reply::empty(204)}, 1, 0},
      {"work, then no work", {work, Reply::empty(204)}, 2, 1},
      {"work three times, then no work", {work, work, work, Reply::empty(204)}, 4, 3},
      {"work, then a 503", {work, Reply::text(503, "<html>upstream unavailable</html>", "text/html")}, 2, 1},
      {"work, then a 429", {work, Reply::apiError(429, "rate_limited", "slow down")}, 2, 1},
      {"work, then a refused claim", {work, Reply::apiError(409, "node_disabled", "disabled")}, 2, 1},
      {"work, then an answer that does not decode", {work, Reply::json(200, "{")}, 2, 1},
      {"work, then a 503 after which work is offered", {work, Reply::text(503, "down"), work}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.storeCredentials();
    h.heartbeatAnswers(0, 0);
    h.config.PollInterval = 1h;
    std::atomic<size_t> claims{0};
    h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
      const size_t n = claims++;
      return n < c.answers.size() ? c.answers[n] : Reply::empty(204);
    });
    auto runner = h.make();
    runner->randomUnit = [] { return 0.0; };  // the first claim at once
    std::atomic<int> ended{0};
    runner->processOverride = [&](const Context&, const ClaimResponse&) { ++ended; };
    RunningRunner run(runner);
    ASSERT_TRUE(eventually([&] { return claims.load() >= c.claims; }));
    // The loop has moved on once it sent two more heartbeats (it sends them on the same thread),
    // and every assignment has ended: a claim still to come would have gone out by then.
    ASSERT_TRUE(eventually([&] { return runner->activeCount() == 0; }));
    const size_t heartbeats = h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size();
    ASSERT_TRUE(eventually([&] { return h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size() >= heartbeats + 2; }));
    EXPECT_EQ(claims.load(), c.claims);
    EXPECT_EQ(ended.load(), c.assignments);
  }
}

// An assignment that ends after a claim found no work or failed leaves the next claim to the poll
// tick (or the back-off): with two slots, the first assignment runs until the second claim is being
// answered, so its end comes after that answer. Ticks are never early, so the third claim comes
// two poll intervals after the start at the soonest; claiming at once would send it right after
// the second.
TEST(RunnerPacingTest, AnAssignmentEndingAfterNoWorkOrAFailureLeavesTheClaimToTheTick) {
  const Reply afterTheFirst[] = {Reply::empty(204), Reply::text(503, "down")};
  for (const auto& second : afterTheFirst) {
    SCOPED_TRACE(second.status);
    Harness h;
    h.manualSlots(2, 2);
    const auto poll = 500ms;
    h.config.PollInterval = poll;
    ArrivalLog claims;
    std::atomic<bool> release{false};
    h.server.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const testkit::RecordedRequest&) {
      claims.add();
      if (claims.size() == 1) return Reply::json(200, R"({"assignment_id":"a1","task_id":"t","lease_token":"l"})");
      if (claims.size() == 2) {
        release = true;  // the assignment ends while this answer is on its way
        return second;
      }
      return Reply::empty(204);
    });
    auto runner = h.make();
    runner->randomUnit = [] { return 0.0; };  // the first claim at once, the shortest back-off
    runner->processOverride = [&](const Context& ctx, const ClaimResponse&) {
      while (!release && !ctx.done()) std::this_thread::sleep_for(2ms);
    };
    const auto t0 = Clock::now();
    RunningRunner run(runner);
    ASSERT_TRUE(eventually([&] { return claims.size() >= 3; }));
    std::lock_guard lock(claims.mu);
    EXPECT_GE(claims.at.at(2) - t0, 2 * poll);
  }
}

// A folder where a save wants its ".tmp" file makes every save of that file fail, for any
// account (a permission trick would not stop root).
std::string blockSaves(const std::string& file) {
  std::filesystem::create_directories(file + ".tmp/keep");
#ifdef _WIN32
  return "remove " + file + ".tmp: access denied";
#else
  return "remove " + file + ".tmp: Is a directory";
#endif
}

TEST(RunnerStartTest, StateNotSavedAfterRegistrationStopsRunButKeepsTheCredentialsInMemory) {
  Harness h;
  h.config.JoinToken = "join-secret";
  h.server.route("POST", "/api/v1/nodes/register", [](const testkit::RecordedRequest&) {
    return Reply::json(200, R"({"node":{"id":"n1"},"node_token":"tok-1","approved_slots":2,"lease_seconds":90})");
  });
  h.heartbeatAnswers(0, 0);
  const std::string cause = blockSaves(h.config.StateFile);
  auto runner = h.make();
  auto st = runner->Run(Context::background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "save agent state: " + cause);
  // The node is registered at the coordinator: its identity stays in memory, and no heartbeat
  // was sent with credentials that a restart would not have.
  EXPECT_EQ(runner->RuntimeSnapshot().NodeID, "n1");
  EXPECT_EQ(runner->RuntimeSnapshot().ApprovedSlots, 2);
  EXPECT_TRUE(h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").empty());
  EXPECT_FALSE(std::filesystem::exists(h.config.StateFile));
}

TEST(RunnerLoopTest, ApprovedCapacityNotSavedCountsAsAFailedHeartbeat) {
  Harness h;
  h.storeCredentials(1);
  h.heartbeatAnswers(1, 1);
  auto runner = h.make();
  h.adapter->result.SuggestedSlots = 4;
  RunningRunner run(runner);
  ASSERT_TRUE(eventually([&] { return h.sink.text().find("agent started") != std::string::npos; }));
  const auto before = readFile(h.config.StateFile).value();
  const std::string cause = blockSaves(h.config.StateFile);
  h.heartbeatAnswers(3, 3);
  ASSERT_TRUE(eventually([&] { return !h.sink.records("heartbeat failed").empty(); })) << h.sink.text();
  auto rec = h.sink.records("heartbeat failed").front();
  EXPECT_EQ(rec["level"], "ERROR");
  EXPECT_EQ(rec["error"], "save approved capacity: " + cause);
  // The controller and the snapshot took the approval; the file keeps the old one; the loop
  // goes on with further heartbeats.
  EXPECT_EQ(runner->capacity()->Maximum(), 3);
  EXPECT_EQ(runner->RuntimeSnapshot().ApprovedSlots, 3);
  EXPECT_EQ(readFile(h.config.StateFile).value(), before);
  size_t seen = h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size();
  ASSERT_TRUE(eventually([&] { return h.server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size() > seen; }));
  EXPECT_FALSE(run.waitResult(0ms).has_value());
}

TEST(RunnerTest, NewRunnerChecksEngineTypeAndFallsBackOnBadHistory) {
  testkit::TempDir dir;
  std::ostringstream out;
  Logger logger(out);
  Config cfg;
  cfg.ServerURL = "https://example.com";
  cfg.NodeName = "n";
  cfg.StateFile = (dir.path() / "agent-state.json").string();
  cfg.HistoryFile = (dir.path() / "agent-history.json").string();
  cfg.Engine.Type = "MinerU";
  auto bad = NewRunner(logger, cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unsupported engine type \"MinerU\"");

  // The service adapter is chosen by its own type; the command-line types keep theirs.
  for (const char* type : {"auto", "mineru", "mineru-service"}) {
    cfg.Engine.Type = type;
    auto runner = NewRunner(logger, cfg);
    ASSERT_TRUE(runner.has_value()) << type;
    bool service = dynamic_cast<MinerUServiceAdapter*>(&(*runner)->adapter()) != nullptr;
    EXPECT_EQ(service, std::string(type) == "mineru-service") << type;
  }

  cfg.Engine.Type = "mineru";
  ASSERT_TRUE(writeFilePrivate(cfg.HistoryFile, "{\"not\":\"an array\"}").has_value());
  auto ok = NewRunner(logger, cfg);
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE(out.str().find("load local parsing history failed; starting with empty history"), std::string::npos);
  EXPECT_EQ((*ok)->RuntimeSnapshot().NodeName, "n");
  EXPECT_EQ((*ok)->RuntimeSnapshot().ServerURL, "https://example.com");

  ASSERT_TRUE(writeFilePrivate(cfg.StateFile, "{broken").has_value());
  EXPECT_FALSE(NewRunner(logger, cfg).has_value());
}

}  // namespace
}  // namespace inkfold
