// The warm-up before the first claim: claims wait for it, heartbeats go on, a failure makes the
// engine unhealthy with its reason and is tried again at a later health check.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/paths.hpp"
#include "engine/mineru.hpp"
#include "engine/mineru_service.hpp"
#include "engine/warm_up.hpp"
#include "platform/process.hpp"
#include "testkit/process_alive.hpp"
#include "runner/pipeline_testkit.hpp"

namespace inkfold {
namespace {

using namespace std::chrono_literals;
using pipelinetest::eventually;
using testkit::Reply;
namespace fs = std::filesystem;

// An engine that wants a warm-up; each run is held until the test answers it.
class WarmingAdapter : public Adapter {
 public:
  explicit WarmingAdapter(bool wants) : wants_(wants) {}
  Result<DetectResult> Detect(const Context&) override {
    DetectResult d;
    d.Name = "mineru";
    d.Version = "3.4.4";
    d.SuggestedSlots = 1;
    return d;
  }
  // Runs on the runner's side while the test thread steers it: the call records what it was given,
  // wakes waiters and then blocks until answer() supplies a result or the context is done. The
  // document's bytes are copied here because its folder is gone after a successful warm-up.
  Result<ExecutionResult> Execute(const Context& ctx, const ExecuteRequest& request) override {
    std::unique_lock lock(mu);
    Seen seen;
    seen.name = pathToUtf8(pathFromUtf8(request.InputPath).filename());
    std::ifstream in(pathFromUtf8(request.InputPath), std::ios::binary);
    seen.bytes.assign(std::istreambuf_iterator<char>(in), {});
    seen.folder = pathFromUtf8(request.InputPath).parent_path();
    runs.push_back(seen);
    cv.notify_all();
    // Waiting releases mu, so answer() and runCount() can take it while a run is held.
    cv.wait(lock, [&] { return !answers.empty() || ctx.done(); });
    // No answer at this point means the context ended the wait; front() on the empty vector below
    // would be undefined.
    if (answers.empty()) return std::unexpected(Error("canceled"));
    // Answers are used up in the order given, one per run. One queued before a run begins lets
    // that run through without blocking.
    auto answer = answers.front();
    answers.erase(answers.begin());
    if (answer) return std::unexpected(Error(*answer));
    return ExecutionResult{};
  }
  Status Health(const Context&) override { return {}; }
  bool WantsWarmUp() const override { return wants_; }

  // A text makes the held run fail with that message; nullopt makes it succeed.
  void answer(std::optional<std::string> failure) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(failure));
    cv.notify_all();
  }
  // Counts runs that have begun, not finished: Execute adds its record before it waits. A count of
  // 1 can therefore mean a warm-up still in progress.
  size_t runCount() {
    std::lock_guard lock(mu);
    return runs.size();
  }

  struct Seen {
    std::string name;
    std::string bytes;
    fs::path folder;
  };
  // Guards runs and answers, which the runner's call and the test thread both touch.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> runs;
  std::vector<std::optional<std::string>> answers;

 private:
  bool wants_;
};

// Member order matters: logger writes to logStream, which writes to sink, so each is declared
// after what it uses. The folder, server and logger also come before the runner and so outlive
// this struct's hold on it.
struct WarmHarness {
  testkit::TempDir dir;
  testkit::TestServer server;
  pipelinetest::LogSink sink;
  std::ostream logStream{&sink};
  Logger logger{logStream};
  // Not owning: the adapter itself is moved on into the Runner. It stays null with the second
  // constructor, whose tests must not use it.
  WarmingAdapter* adapter = nullptr;
  std::shared_ptr<Runner> runner;
  std::pair<Context, CancelFunc> ctx = Context::withCancel(Context::background());
  std::thread thread;

  WarmHarness(bool wants, bool configured) {
    Config config = baseConfig();
    config.Engine.WarmUp = configured;
    auto owned = std::make_unique<WarmingAdapter>(wants);
    adapter = owned.get();
    make(config, std::move(owned));
  }
  // With the engine `makeEngine` builds from the configuration (after `tweak`); claims answered
  // by `onClaim` before the usual "no work".
  WarmHarness(const std::function<void(Config&)>& tweak,
              const std::function<std::unique_ptr<Adapter>(const Config&, Logger*)>& makeEngine,
              std::function<void()> onClaim) {
    Config config = baseConfig();
    tweak(config);
    claimHook = std::move(onClaim);
    make(config, makeEngine(config, &logger));
  }
  Config baseConfig() {
    Config config = pipelinetest::testAgentConfig(dir.path(), server.url(), 3);
    config.PollInterval = 20ms;
    return config;
  }
  void make(const Config& config, std::unique_ptr<Adapter> engine) {
    // The n1 in both paths has to match the node id in the State handed to the Runner below, or
    // its requests would miss these routes.
    server.route("POST", "/api/v1/nodes/n1/heartbeat",
                 [](const testkit::RecordedRequest&) { return Reply::json(200, R"({"id":"n1"})"); });
    server.route("POST", "/api/v1/nodes/n1/assignments/claim", [this](const testkit::RecordedRequest&) {
      if (claimHook) claimHook();
      return Reply::empty(204);
    });
    runner = std::make_shared<Runner>(logger, config, State{"host-1", "n1", "node-secret", 0},
                                      std::make_unique<HistoryStore>(config.HistoryFile),
                                      std::make_unique<APIClient>(config.ServerURL), std::move(engine));
    // Shortened so that retries and heartbeats fall within a test's wait. They are set before
    // start() creates the thread that runs the Runner, so no other thread reads them meanwhile.
    runner->heartbeatEvery = 30ms;
    runner->healthEvery = 50ms;
    runner->warmUpRetryMax = 100ms;
  }
  std::function<void()> claimHook;
  void start() {
    thread = std::thread([this] { (void)runner->Run(ctx.first); });
  }
  size_t claims() { return server.requestsTo("POST", "/api/v1/nodes/n1/assignments/claim").size(); }
  size_t heartbeats() { return server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size(); }
  // Reads what the server was last told, as opposed to engineReadiness(), which is the runner's
  // own state. No heartbeat yet and a heartbeat without the field both give an empty string, so a
  // caller can simply keep polling.
  std::string lastHealth() {
    auto hbs = server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat");
    return hbs.empty() ? "" : Json::parse(hbs.back().body).value("engine_health", "");
  }
  // Cancelling comes first, since join() waits for Run to return. This also covers a test left
  // early by a failed ASSERT, where destroying a joinable std::thread would end the process.
  // Without start() there is nothing to join.
  ~WarmHarness() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
};

TEST(RunnerWarmUpTest, NoClaimBeforeTheWarmUpSucceedsAndAFailureIsTriedAgain) {
  WarmHarness h(true, true);
  h.start();
  ASSERT_TRUE(eventually([&] { return h.adapter->runCount() == 1; }));
  EXPECT_EQ(h.runner->engineReadiness(), (EngineReadiness{"preparing", ""}));
  // The baseline leaves out heartbeats sent before the warm-up was held: with 1 counted here, the
  // wait needs 3.
  const size_t before = h.heartbeats();
  ASSERT_TRUE(eventually([&] { return h.heartbeats() >= before + 2; }));  // heartbeats go on
  {
    // The scope must close before answer() below, which locks the same non-recursive mutex.
    std::lock_guard lock(h.adapter->mu);
    const auto& run = h.adapter->runs.at(0);
    EXPECT_EQ(run.name, kWarmUpDocumentName);
    EXPECT_EQ(run.bytes, warmUpPdf());
    EXPECT_TRUE(fs::is_directory(run.folder));
  }
  // The first run is still unanswered, so this checks a closed gate while heartbeats have gone
  // through.
  EXPECT_EQ(h.claims(), 0u);

  h.adapter->answer("mineru execution failed: exit status 1: torch.OutOfMemoryError: CUDA out of memory");
  ASSERT_TRUE(eventually([&] { return h.runner->engineReadiness().State == "unhealthy"; }));
  EXPECT_NE(h.runner->engineReadiness().Message.find("CUDA out of memory"), std::string::npos);
  EXPECT_FALSE(h.runner->RuntimeSnapshot().EngineHealthy);
  // The runner's state changes first and reaches the server with a later heartbeat, hence a second
  // wait.
  ASSERT_TRUE(eventually([&] { return h.lastHealth() == "unhealthy"; }));
  EXPECT_NE(h.sink.text().find(R"("msg":"MinerU warm-up failed")"), std::string::npos);
  EXPECT_EQ(h.claims(), 0u);

  // Tried again at a later health check; its success opens the claim gate.
  ASSERT_TRUE(eventually([&] { return h.adapter->runCount() == 2; }));
  // The second run has begun but is held, so a retry in progress must not open the gate either.
  EXPECT_EQ(h.claims(), 0u);
  h.adapter->answer(std::nullopt);
  ASSERT_TRUE(eventually([&] { return h.claims() > 0; }));
  EXPECT_EQ(h.runner->engineReadiness(), (EngineReadiness{"ready", ""}));
  EXPECT_TRUE(h.runner->RuntimeSnapshot().EngineHealthy);
  EXPECT_FALSE(fs::exists(h.adapter->runs.at(1).folder));  // its folder goes with it
  EXPECT_EQ(h.adapter->runCount(), 2u);
}

// A warm-up needs both the engine's wish and the setting, so each case switches one of them off.
// Nothing calls answer() here: a run started by mistake would stay held.
TEST(RunnerWarmUpTest, ClaimsAtOnceWithoutAWarmUp) {
  struct Case {
    const char* name;
    bool wants;
    bool configured;
  };
  const Case cases[] = {{"turned off", true, false}, {"an engine without one", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarmHarness h(c.wants, c.configured);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.claims() > 0; }));
    EXPECT_EQ(h.adapter->runCount(), 0u);
    EXPECT_EQ(h.runner->engineReadiness(), (EngineReadiness{"ready", ""}));
  }
}

#ifdef _WIN32
fs::path mineruApi() { return fs::path(INKFOLD_TOOLS_DIR) / "tools" / "mineru-published" / "mineru-api.exe"; }
#else
fs::path mineruApi() { return fs::path(INKFOLD_TOOLS_DIR) / "tools" / "mineru-published" / "mineru-api"; }
#endif

// A missing folder counts as holding nothing, and the error_code overloads keep that from
// throwing.
bool holdsFiles(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec);
}

// A MinerU service loads (and first downloads) its models inside its first task: the one the agent
// manages and one it is given both parse the warm-up document before anything is claimed.
TEST(RunnerWarmUpTest, AMinerUServiceParsesTheWarmUpDocumentBeforeTheFirstClaim) {
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed ? "managed service" : "given service");
    testkit::TempDir scratch;
    const fs::path models = scratch / "models";
    // The emulated service downloads its models into `models` inside its first task.
    std::map<std::string, std::string> serviceEnv = {{"MINERU_EMU_MODEL_DIR", pathToUtf8(models)},
                                                     {"MINERU_EMU_DOWNLOAD_MS", "400"},
                                                     {"MINERU_EMU_SERVICE_PID_FILE", pathToUtf8(scratch / "pid")}};
    std::unique_ptr<MinerUService> given;
    // Declared after the service it came from, so that an early return also releases the use
    // before the service is destroyed.
    std::optional<MinerUService::Use> givenUse;
    if (!managed) {
      MinerUServiceOptions options;
      options.program = mineruApi();
      options.workingDir = scratch / "given";
      options.interruptGrace = 500ms;
      fs::create_directories(options.workingDir);
      options.env = mergeEnvironment(currentEnvironment(), serviceEnv);
      given = std::make_unique<MinerUService>(std::move(options), HttpTransport::shared(), nullptr);
      auto use = given->acquire(Context::background());
      ASSERT_TRUE(use) << use.error().message();
      givenUse.emplace(std::move(*use));
    }
    // Counted at the moment of each claim, because a check afterwards would find the models in
    // place even if a claim had come too early. Atomic, as the hook runs while the server handles
    // a request and the test thread reads the total.
    std::atomic<int> claimsWithoutModels{0};
    {
      // The inner scope stops the agent before the given service is released below.
      WarmHarness h(
          [&](Config& config) {
            config.Engine.Type = "mineru-service";
            config.Engine.ServiceCommand = pathToUtf8(mineruApi());
            config.Engine.Backend = "pipeline";
            // The managed service gets its settings through the agent's configuration. The given
            // one already received them in its own options, so the agent needs just its URL.
            if (managed) {
              config.Engine.Environment = serviceEnv;
            } else {
              config.Engine.APIURL = givenUse->url();
            }
          },
          [](const Config& config, Logger* logger) {
            // The cast below is to a reference, so it throws std::bad_cast if the configuration
            // had produced another kind of adapter.
            auto engine = newEngineAdapter(config, logger);
            // The emulated service may hold the agent's idle connection open for seconds at its stop.
            dynamic_cast<MinerUServiceAdapter&>(*engine).serviceOptions.interruptGrace = 500ms;
            return engine;
          },
          [&] {
            if (!holdsFiles(models)) ++claimsWithoutModels;
          });
      h.start();
      ASSERT_TRUE(eventually([&] { return h.claims() > 0; }, 30s)) << h.sink.text();
      EXPECT_EQ(claimsWithoutModels.load(), 0) << "claimed before the models were in place";
      EXPECT_EQ(h.runner->engineReadiness(), (EngineReadiness{"ready", ""}));
      // Being ready does not prove that a warm-up ran, since an engine without one is ready too;
      // the single log record does.
      EXPECT_EQ(h.sink.records("MinerU warm-up finished").size(), 1u) << h.sink.text();
      EXPECT_FALSE(fs::exists(h.dir / "work" / "inkfold-warm-up"));
      if (managed) {
        // The warm-up's task left nothing in the managed service's output.
        EXPECT_FALSE(holdsFiles(h.dir / "work" / ".engine" / "output"));
      }
    }
    // On the managed pass both are empty and these resets do nothing.
    givenUse.reset();
    given.reset();
    // The service ended with its owner.
    std::string pid;
    // If the file cannot be read, pid stays empty and the ASSERT stops the test before std::stol
    // would throw on it.
    std::ifstream(scratch / "pid") >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(eventually([&] { return !testkit::processAlive(std::stol(pid)); }, 5s));
  }
}

}  // namespace
}  // namespace inkfold
