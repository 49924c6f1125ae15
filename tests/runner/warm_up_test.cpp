// The warm-up before the first claim: claims wait for it, heartbeats go on, a failure makes the
// engine unhealthy with its reason and is tried again at a later health check.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/paths.hpp"
#include "engine/warm_up.hpp"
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
  Result<ExecutionResult> Execute(const Context& ctx, const ExecuteRequest& request) override {
    std::unique_lock lock(mu);
    Seen seen;
    seen.name = pathToUtf8(pathFromUtf8(request.InputPath).filename());
    std::ifstream in(pathFromUtf8(request.InputPath), std::ios::binary);
    seen.bytes.assign(std::istreambuf_iterator<char>(in), {});
    seen.folder = pathFromUtf8(request.InputPath).parent_path();
    runs.push_back(seen);
    cv.notify_all();
    cv.wait(lock, [&] { return !answers.empty() || ctx.done(); });
    if (answers.empty()) return std::unexpected(Error("canceled"));
    auto answer = answers.front();
    answers.erase(answers.begin());
    if (answer) return std::unexpected(Error(*answer));
    return ExecutionResult{};
  }
  Status Health(const Context&) override { return {}; }
  bool WantsWarmUp() const override { return wants_; }

  void answer(std::optional<std::string> failure) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(failure));
    cv.notify_all();
  }
  size_t runCount() {
    std::lock_guard lock(mu);
    return runs.size();
  }

  struct Seen {
    std::string name;
    std::string bytes;
    fs::path folder;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> runs;
  std::vector<std::optional<std::string>> answers;

 private:
  bool wants_;
};

struct WarmHarness {
  testkit::TempDir dir;
  testkit::TestServer server;
  pipelinetest::LogSink sink;
  std::ostream logStream{&sink};
  Logger logger{logStream};
  WarmingAdapter* adapter = nullptr;
  std::shared_ptr<Runner> runner;
  std::pair<Context, CancelFunc> ctx = Context::withCancel(Context::background());
  std::thread thread;

  WarmHarness(bool wants, bool configured) {
    Config config = pipelinetest::testAgentConfig(dir.path(), server.url(), 3);
    config.PollInterval = 20ms;
    config.Engine.WarmUp = configured;
    server.route("POST", "/api/v1/nodes/n1/heartbeat",
                 [](const testkit::RecordedRequest&) { return Reply::json(200, R"({"id":"n1"})"); });
    server.route("POST", "/api/v1/nodes/n1/assignments/claim",
                 [](const testkit::RecordedRequest&) { return Reply::empty(204); });
    auto owned = std::make_unique<WarmingAdapter>(wants);
    adapter = owned.get();
    runner = std::make_shared<Runner>(logger, config, State{"host-1", "n1", "node-secret", 0},
                                      std::make_unique<HistoryStore>(config.HistoryFile),
                                      std::make_unique<APIClient>(config.ServerURL), std::move(owned));
    runner->heartbeatEvery = 30ms;
    runner->healthEvery = 50ms;
    runner->warmUpRetryMax = 100ms;
  }
  void start() {
    thread = std::thread([this] { (void)runner->Run(ctx.first); });
  }
  size_t claims() { return server.requestsTo("POST", "/api/v1/nodes/n1/assignments/claim").size(); }
  size_t heartbeats() { return server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size(); }
  std::string lastHealth() {
    auto hbs = server.requestsTo("POST", "/api/v1/nodes/n1/heartbeat");
    return hbs.empty() ? "" : Json::parse(hbs.back().body).value("engine_health", "");
  }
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
  const size_t before = h.heartbeats();
  ASSERT_TRUE(eventually([&] { return h.heartbeats() >= before + 2; }));  // heartbeats go on
  {
    std::lock_guard lock(h.adapter->mu);
    const auto& run = h.adapter->runs.at(0);
    EXPECT_EQ(run.name, kWarmUpDocumentName);
    EXPECT_EQ(run.bytes, warmUpPdf());
    EXPECT_TRUE(fs::is_directory(run.folder));
  }
  EXPECT_EQ(h.claims(), 0u);

  h.adapter->answer("mineru execution failed: exit status 1: torch.OutOfMemoryError: CUDA out of memory");
  ASSERT_TRUE(eventually([&] { return h.runner->engineReadiness().State == "unhealthy"; }));
  EXPECT_NE(h.runner->engineReadiness().Message.find("CUDA out of memory"), std::string::npos);
  EXPECT_FALSE(h.runner->RuntimeSnapshot().EngineHealthy);
  ASSERT_TRUE(eventually([&] { return h.lastHealth() == "unhealthy"; }));
  EXPECT_NE(h.sink.text().find(R"("msg":"MinerU warm-up failed")"), std::string::npos);
  EXPECT_EQ(h.claims(), 0u);

  // Tried again at a later health check; its success opens the claim gate.
  ASSERT_TRUE(eventually([&] { return h.adapter->runCount() == 2; }));
  EXPECT_EQ(h.claims(), 0u);
  h.adapter->answer(std::nullopt);
  ASSERT_TRUE(eventually([&] { return h.claims() > 0; }));
  EXPECT_EQ(h.runner->engineReadiness(), (EngineReadiness{"ready", ""}));
  EXPECT_TRUE(h.runner->RuntimeSnapshot().EngineHealthy);
  EXPECT_FALSE(fs::exists(h.adapter->runs.at(1).folder));  // its folder goes with it
  EXPECT_EQ(h.adapter->runCount(), 2u);
}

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

}  // namespace
}  // namespace inkfold
