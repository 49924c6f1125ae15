// The MinerU service adapter against the emulated published `mineru-api`: the managed service's
// start, reuse, keep-warm stop, restart and stop; upload, state polls, result zip and artifacts;
// cancellation, stalls, hostile result zips, a flapping /health and a service that prints megabytes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "base/paths.hpp"
#include "engine/engine_fixture.hpp"
#include "engine/mineru_service.hpp"
#include "engine/result_zip.hpp"
#include "runner/capacity.hpp"
#include "testkit/test_server.hpp"
#include "base/json.hpp"
#include "engine/mineru.hpp"
#include "platform/process.hpp"

namespace inkfold {
namespace {

using enginetest::EnvGuard;
using enginetest::readText;
using enginetest::TempDir;
using enginetest::waitForPidFile;
using enginetest::waitGone;
using enginetest::writeText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
fs::path mineruApi() { return fs::path(INKFOLD_TOOLS_DIR) / "tools" / "mineru-published" / "mineru-api.exe"; }
void killProcess(long pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (h != nullptr) {
    TerminateProcess(h, 9);
    CloseHandle(h);
  }
}
#else
fs::path mineruApi() { return fs::path(INKFOLD_TOOLS_DIR) / "tools" / "mineru-published" / "mineru-api"; }
void killProcess(long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }
#endif

class MinerUServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = t_ / "in/report.pdf";
    writeText(input_, testkit::makePdf({"Hello from the service"}));
  }

  void TearDown() override {
    // Whatever a case did, the service it started ends with the adapter.
    adapter_.reset();
    if (auto pid = servicePid()) {
      EXPECT_TRUE(waitGone(*pid, 5s)) << "service " << *pid << " left running";
    }
  }

  // The adapter with a managed service; `env` goes to the service (the emulator's switches).
  MinerUServiceAdapter& start(std::map<std::string, std::string> env = {},
                              std::shared_ptr<HttpTransport> http = nullptr) {
    EngineConfig config;
    config.Type = "mineru-service";
    config.ServiceCommand = pathToUtf8(mineruApi());
    config.Backend = "pipeline";
    config.Method = "auto";
    config.Environment = std::move(env);
    config.Environment["MINERU_EMU_SERVICE_PID_FILE"] = pathToUtf8(pidFile());
    config.Environment.emplace("MINERU_API_MAX_CONCURRENT_REQUESTS", "2");
    adapter_ = std::make_unique<MinerUServiceAdapter>(config, t_.path(), &logger_, std::move(http));
    adapter_->serviceFolder = serviceFolder();
    adapter_->pollEvery = 50ms;
    adapter_->serviceOptions.healthEvery = 50ms;
    adapter_->serviceOptions.restartBackoffFirst = 100ms;
    adapter_->serviceOptions.interruptGrace = 1000ms;
    adapter_->serviceOptions.startTimeout = 20s;
    return *adapter_;
  }

  fs::path pidFile() const { return t_ / "service.pid"; }
  fs::path serviceFolder() const { return t_ / "work" / ".engine"; }
  std::optional<long> servicePid() {
    std::string text = readText(pidFile());
    if (text.empty() || text.back() != '\n') return std::nullopt;
    return std::stol(text);
  }

  ExecuteRequest request(const std::string& name) {
    ExecuteRequest r;
    r.InputPath = pathToUtf8(input_);
    r.OutputDir = pathToUtf8(t_ / "work" / name / "output");
    r.ResultFormats = {"markdown", "structured_json", "raw_archive"};
    r.Progress = [this](const ExecutionProgress& p) {
      std::lock_guard lock(mu_);
      phases_.push_back(p.Phase);
      records_.push_back(p);
    };
    return r;
  }

  // Runs Execute on a task of its own, so a case can act while it runs; bounded by the caller.
  std::future<Result<ExecutionResult>> executeAsync(const Context& ctx, ExecuteRequest r) {
    return std::async(std::launch::async, [this, ctx, r = std::move(r)] { return adapter_->Execute(ctx, r); });
  }

  bool sawPhase(const std::string& phase) {
    std::lock_guard lock(mu_);
    return std::find(phases_.begin(), phases_.end(), phase) != phases_.end();
  }
  bool waitForPhase(const std::string& phase, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (!sawPhase(phase)) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The agent's log, read once the adapter is gone (no thread writes any more).
  std::string logText() {
    adapter_.reset();
    return log_.str();
  }

  TempDir t_;
  fs::path input_;
  std::ostringstream log_;
  Logger logger_{log_};
  std::unique_ptr<MinerUServiceAdapter> adapter_;
  std::mutex mu_;
  std::vector<std::string> phases_;
  std::vector<ExecutionProgress> records_;
  EnvGuard env_{"MINERU_API_MAX_CONCURRENT_REQUESTS", std::nullopt};
};

TEST_F(MinerUServiceTest, DetectsTheServiceAndParsesThroughItWithTheModelsLoadedOnce) {
  auto& adapter = start({{"MINERU_EMU_MODEL_LOAD_MS", "300"}, {"MINERU_EMU_PAGE_DELAY_MS", "200"}});
  auto detected = adapter.Detect(Context::background());
  ASSERT_TRUE(detected) << detected.error().message();
  EXPECT_EQ(detected->Name, "mineru");
  EXPECT_EQ(detected->Version, "3.4.4");
  EXPECT_EQ(detected->SuggestedSlots, 2);  // the service's max_concurrent_requests
  EXPECT_EQ(detected->Details["command"], pathToUtf8(mineruApi()));
  ASSERT_TRUE(detected->Capabilities && detected->Capabilities->size() == 1);
  EXPECT_EQ((*detected->Capabilities)[0].EngineVersion, "3.4.4");
  {
    // The agent's own setting wins over the service's, as in API mode.
    EnvGuard own("MINERU_API_MAX_CONCURRENT_REQUESTS", " 5 ");
    auto again = adapter.Detect(Context::background());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->SuggestedSlots, 5);
  }

  for (const std::string name : {"first", "second"}) {
    auto result = adapter.Execute(Context::background(), request(name));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->Artifacts.size(), 3u);
    const auto& md = result->Artifacts[0];
    EXPECT_EQ(md.Type, "markdown");
    EXPECT_EQ(md.Filename, "full.md");
    // The service's folder layout, unpacked into the output folder: <stem>/<method>/<stem>.md.
    EXPECT_EQ(pathFromUtf8(md.Path), t_ / "work" / name / "output" / "report" / "auto" / "report.md");
    EXPECT_NE(readText(pathFromUtf8(md.Path)).find("Hello from the service"), std::string::npos);
    EXPECT_EQ(pathFromUtf8(result->Artifacts[1].Path).filename(), "report_content_list.json");
    EXPECT_EQ(pathFromUtf8(result->Artifacts[2].Path), t_ / "work" / name / "result.zip");
    EXPECT_TRUE(fs::exists(t_ / "work" / name / "result.zip"));
    EXPECT_FALSE(fs::exists(t_ / "work" / name / "service-result.zip"));  // the download is gone
    EXPECT_EQ(result->Metadata["engine_version"], "3.4.4");
    EXPECT_EQ(result->Metadata["backend"], "pipeline");
  }
  EXPECT_TRUE(sawPhase("queued"));
  EXPECT_TRUE(sawPhase("parsing"));
  EXPECT_TRUE(sawPhase("finalizing"));
  EXPECT_EQ(adapter.service()->starts(), 1u);

  // Given an address, the adapter uses that service and starts none of its own.
  auto use = adapter.service()->acquire(Context::background());
  ASSERT_TRUE(use);
  EngineConfig given;
  given.Type = "mineru-service";
  given.APIURL = use->url() + "/";
  given.ServiceCommand = pathToUtf8(t_ / "no-such-mineru-api");
  MinerUServiceAdapter remote(given, t_ / "remote", nullptr);
  remote.pollEvery = 50ms;
  auto found = remote.Detect(Context::background());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Version, "3.4.4");
  EXPECT_EQ(found->Details["command"], "");
  // The page range reaches the service as the published client's form fields.
  writeText(t_ / "in/two.pdf", testkit::makePdf({"First page", "Second page"}));
  ExecuteRequest ranged = request("given");
  ranged.InputPath = pathToUtf8(t_ / "in/two.pdf");
  ranged.RequestConfig = R"({"page_ranges":["2-2"],"parse_method":"txt"})";
  auto parsed = remote.Execute(Context::background(), ranged);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(readText(pathFromUtf8(parsed->Artifacts[0].Path)), "Second page\n\n");
  // No backend configured: the published client's default, hybrid-engine, with the method asked for.
  EXPECT_EQ(pathFromUtf8(parsed->Artifacts[0].Path).parent_path().filename(), "hybrid_txt");
  EXPECT_EQ(remote.service(), nullptr);
  EXPECT_EQ(adapter.service()->starts(), 1u);
  // The service's output went to its log beside the agent's data.
  EXPECT_NE(readText(t_ / "mineru-service.log").find("Uvicorn running on http://127.0.0.1:"), std::string::npos);
}

TEST_F(MinerUServiceTest, CancelledRunStopsPollingAndSaysOnceThatTheTaskRunsOn) {
  auto& adapter = start({{"MINERU_EMU_PAGE_DELAY_MS", "60000"}});
  for (const std::string name : {"a", "b"}) {
    {
      std::lock_guard lock(mu_);
      phases_.clear();
    }
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto run = executeAsync(ctx, request(name));
    ASSERT_TRUE(waitForPhase(name == "a" ? "parsing" : "queued"));
    auto cancelledAt = Clock::now();
    cancel();
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelledAt, 2s);
    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(errCanceled()));
  }
  adapter.Shutdown();
  std::string log = logText();
  size_t first = log.find("MinerU service has no way to cancel a task; it runs to its end");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("MinerU service has no way to cancel a task", first + 1), std::string::npos) << "logged twice";
}

// The managed service's task stays "processing" to its end: its run stalls only when the
// service prints nothing at all for the limit (here: one page that takes a minute).
TEST_F(MinerUServiceTest, AManagedServiceThatPrintsNothingStallsTheRun) {
  auto& adapter = start({{"MINERU_EMU_PAGE_DELAY_MS", "60000"}});
  adapter.stallTimeout = 1s;
  auto result = adapter.Execute(Context::background(), request("stall"));
  ASSERT_FALSE(result);
  const auto* stalled = result.error().as<ParsingProgressStalledError>();
  ASSERT_NE(stalled, nullptr) << result.error().message();
  // Silent for at least the limit; how much longer depends on when the watch looked.
  EXPECT_GE(stalled->StalledFor, 1s);
  EXPECT_EQ(stalled->Total, 0);
  EXPECT_TRUE(result.error().message().starts_with("MinerU parsing progress did not advance for "))
      << result.error().message();
}

TEST_F(MinerUServiceTest, AResultZipWithAnEntryLeavingTheFolderFailsTheRunAndWritesNothingOutside) {
  auto& adapter = start({{"MINERU_EMU_RESULT_ESCAPE", "1"}});
  auto result = adapter.Execute(Context::background(), request("hostile"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("unpack MinerU result: ")) << result.error().message();
  EXPECT_TRUE(result.error().is(errResultArchiveRefused())) << result.error().message();
  // Nothing beside the output folder: no escaped file, no download left behind.
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(t_ / "work" / "hostile")) {
    if (e.path().filename() != "output") outside.push_back(pathToUtf8(e.path().filename()));
  }
  EXPECT_TRUE(outside.empty()) << outside.front();
  EXPECT_FALSE(fs::exists(t_ / "work" / "escaped.txt"));
}

TEST_F(MinerUServiceTest, StartWaitsThroughAFlappingHealthAndIsBoundedByTheStartTimeout) {
  {
    auto& adapter = start({{"MINERU_EMU_HEALTH_FLAPS", "6"}});
    auto detected = adapter.Detect(Context::background());
    ASSERT_TRUE(detected) << detected.error().message();
    EXPECT_EQ(detected->Version, "3.4.4");
    EXPECT_EQ(adapter.service()->starts(), 1u);
  }
  adapter_.reset();
  if (auto pid = servicePid()) {
    ASSERT_TRUE(waitGone(*pid, 5s));
  }
  fs::remove(pidFile());

  auto& slow = start({{"MINERU_EMU_MODEL_LOAD_MS", "60000"}});
  slow.serviceOptions.startTimeout = 1s;
  auto begun = Clock::now();
  auto detected = slow.Detect(Context::background());
  ASSERT_FALSE(detected);
  EXPECT_LT(Clock::now() - begun, 10s);
  // The error names the limit and ends with the service's last lines.
  EXPECT_TRUE(detected.error().message().starts_with("MinerU service did not become healthy within 1s: "))
      << detected.error().message();
  EXPECT_NE(detected.error().message().find("Loading models"), std::string::npos) << detected.error().message();
  auto pid = waitForPidFile(pidFile());
  ASSERT_TRUE(pid);
  EXPECT_TRUE(waitGone(*pid, 5s));  // a service that did not come up in time is not left running
}

TEST_F(MinerUServiceTest, ServiceDeathMidRunFailsTheRunAsRetryableAndRestartsTheService) {
  auto& adapter = start({{"MINERU_EMU_PAGE_DELAY_MS", "60000"}});
  auto run = executeAsync(Context::background(), request("died"));
  ASSERT_TRUE(waitForPhase("parsing"));
  // The task is "processing" a moment before the service prints its window line.
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (readText(t_ / "mineru-service.log").find("processing window") != std::string::npos) break;
  }
  auto first = servicePid();
  ASSERT_TRUE(first);
  fs::remove(pidFile());
  killProcess(*first);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().as<MinerUServiceLostError>(), nullptr) << result.error().message();
  EXPECT_TRUE(result.error().message().starts_with("MinerU service stopped during the run: ")) << result.error().message();
  // Its last lines come with it.
  EXPECT_NE(result.error().message().find("processing window"), std::string::npos) << result.error().message();

  // The keeper starts it again after its back-off; it answers healthy as before.
  auto second = waitForPidFile(pidFile(), 10s);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  auto detected = adapter.Detect(Context::background());
  ASSERT_TRUE(detected) << detected.error().message();
  EXPECT_EQ(adapter.service()->starts(), 2u);
}

TEST_F(MinerUServiceTest, KeepWarmStopsTheIdleServiceAndTheNextRunStartsItAgain) {
  auto& adapter = start();
  adapter.serviceOptions.keepWarm = 300ms;
  ASSERT_TRUE(adapter.Detect(Context::background()));
  ASSERT_TRUE(adapter.Execute(Context::background(), request("one")));
  auto first = servicePid();
  ASSERT_TRUE(first);
  EXPECT_TRUE(waitGone(*first, 5s)) << "still running after keep_warm";
  for (auto end = Clock::now() + 5s; adapter.service()->wanted() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(adapter.service()->wanted());
  fs::remove(pidFile());

  // Health checks meanwhile do not wake it.
  auto detected = adapter.Detect(Context::background());
  ASSERT_TRUE(detected) << detected.error().message();
  EXPECT_EQ(detected->Version, "3.4.4");
  EXPECT_EQ(adapter.service()->starts(), 1u);

  auto result = adapter.Execute(Context::background(), request("two"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(adapter.service()->starts(), 2u);
}

// A pause lets the GPU go: Release stops the kept service at once while no run uses it, waits
// for nothing, and the next run starts it again; during a run it leaves the service alone.
TEST_F(MinerUServiceTest, ReleaseStopsTheUnusedServiceAndTheNextRunStartsItAgain) {
  auto& adapter = start({{"MINERU_EMU_PAGE_DELAY_MS", "500"}});
  ASSERT_TRUE(adapter.Detect(Context::background()));
  auto running = executeAsync(Context::background(), request("one"));
  ASSERT_TRUE(waitForPhase("parsing"));
  adapter.Release();  // a run uses it: nothing happens
  auto first = running.get();
  ASSERT_TRUE(first) << first.error().message();
  auto pid = servicePid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(adapter.service()->running());

  adapter.Release();
  EXPECT_TRUE(waitGone(*pid, 5s)) << "still running after Release";
  for (auto end = Clock::now() + 5s; adapter.service()->wanted() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(adapter.service()->wanted());  // not restarted as if it had died
  fs::remove(pidFile());

  auto result = adapter.Execute(Context::background(), request("two"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(adapter.service()->starts(), 2u);
  EXPECT_NE(logText().find("\"reason\":\"work paused\""), std::string::npos);
}

TEST_F(MinerUServiceTest, AServiceThatPrintsMegabytesKeepsItsLogBoundedAndItsErrorIsTheRunsError) {
  auto& adapter = start({{"MINERU_EMU_OOM_AFTER_BYTES", "3000000"}});
  adapter.serviceOptions.logLimit = 256 * 1024;
  auto result = adapter.Execute(Context::background(), request("oom"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("MinerU task failed: CUDA out of memory."))
      << result.error().message();
  EXPECT_TRUE(isResourceFailure(result.error()));
  adapter.Shutdown();
  adapter_.reset();
  auto size = [](const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; };
  fs::path older = t_ / "mineru-service.log.1";
  EXPECT_LE(size(t_ / "mineru-service.log"), 256u * 1024);
  EXPECT_EQ(size(older), 256u * 1024);  // rotated at least once
}

// A 4.x service (given by address) that reports page counts and can cancel a task: the counts are
// forwarded and a cancelled run asks it to cancel.
TEST_F(MinerUServiceTest, ANewerServiceGetsPageCountsForwardedAndItsTaskCancelled) {
  testkit::TestServer server;
  server.route("GET", "/health", [](const testkit::RecordedRequest&) {
    return testkit::Reply::json(200, R"({"status":"healthy","version":"4.0.0a3","max_concurrent_requests":4})");
  });
  server.route("POST", "/tasks", [](const testkit::RecordedRequest&) {
    return testkit::Reply::json(202, R"({"task_id":"job-7","status":"pending"})");
  });
  server.route("GET", "/tasks/job-7", [](const testkit::RecordedRequest&) {
    return testkit::Reply::json(200, R"({"task_id":"job-7","status":"processing","current":3,"total":10})");
  });
  server.route("DELETE", "/v1/parse/jobs/job-7", [](const testkit::RecordedRequest&) {
    return testkit::Reply::json(200, R"({"status":"cancelled"})");
  });
  EngineConfig config;
  config.Type = "mineru-service";
  config.APIURL = server.url();
  config.Method = "auto";
  MinerUServiceAdapter adapter(config, t_.path(), nullptr);
  adapter.pollEvery = 50ms;
  auto detected = adapter.Detect(Context::background());
  ASSERT_TRUE(detected) << detected.error().message();
  EXPECT_EQ(detected->Version, "4.0.0a3");
  EXPECT_EQ(detected->SuggestedSlots, 4);

  std::mutex mu;
  std::vector<ExecutionProgress> seen;
  ExecuteRequest r = request("newer");
  r.Progress = [&](const ExecutionProgress& p) {
    std::lock_guard lock(mu);
    seen.push_back(p);
  };
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto run = std::async(std::launch::async, [&] { return adapter.Execute(ctx, r); });
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(mu);
    if (!seen.empty() && seen.back().Total == 10) break;
  }
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().Phase, "parsing");
    EXPECT_EQ(seen.back().Current, 3);
    EXPECT_EQ(seen.back().Total, 10);
    EXPECT_EQ(seen.back().TaskID, "job-7");
  }
  EXPECT_EQ(server.requestsTo("DELETE", "/v1/parse/jobs/job-7").size(), 1u);

  // The upload streams from the file with its length announced (the test server parses the form
  // itself; the emulated service reads its fields in the cases above).
  auto uploads = server.requestsTo("POST", "/tasks");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_GT(std::stoll(uploads[0].header("Content-Length")), static_cast<long long>(fs::file_size(input_)));
}

TEST(MinerUServicePollTest, TheDelayStartsShortAndDoublesUpToTheLongest) {
  struct Case {
    int pollsDone;
    std::chrono::milliseconds first, most, expected;
  } cases[] = {
      {0, 50ms, 1000ms, 50ms},   {1, 50ms, 1000ms, 100ms},  {2, 50ms, 1000ms, 200ms},
      {3, 50ms, 1000ms, 400ms},  {4, 50ms, 1000ms, 800ms},  {5, 50ms, 1000ms, 1000ms},
      {60, 50ms, 1000ms, 1000ms}, {100000, 50ms, 1000ms, 1000ms},
      {0, 0ms, 1000ms, 1ms},     {3, 0ms, 1000ms, 8ms},      // never a busy loop
      {0, 2000ms, 1000ms, 1000ms},                          // a first delay above the longest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pollsDone) + " polls, first " + std::to_string(c.first.count()) + "ms");
    EXPECT_EQ(servicePollDelay(c.pollsDone, c.first, c.most), c.expected);
  }
  // A minute of a long task costs no more polls than one a second: 60 and the short start.
  int polls = 0;
  std::chrono::milliseconds spent{0};
  while (spent < 60s) spent += servicePollDelay(polls++, 50ms, 1000ms);
  EXPECT_LE(polls, 60 + 5);
}

TEST(MinerUServiceFolderTest, ATaskFolderIsRemovedOnlyWhenItsIdIsOnePlainName) {
  TempDir t;
  fs::path root = t / "root";
  struct Case {
    std::string id;
    bool removed;
  } cases[] = {
      {"3f2a-uuid", true}, {"..", false}, {".", false}, {"", false}, {"../outside", false}, {"a/b", false},
      {"a\\b", false},     {"C:x", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    writeText(root / "3f2a-uuid" / "doc.pdf", "document");
    writeText(root / "a" / "b" / "kept.txt", "kept");
    writeText(t / "outside" / "kept.txt", "kept");
    removeServiceTaskFolder(root, c.id);
    EXPECT_EQ(!fs::exists(root / "3f2a-uuid"), c.removed);
    writeText(root / "3f2a-uuid" / "doc.pdf", "document");
    removeServiceTaskFolder(root / "", c.id);  // the root named with a trailing separator
    EXPECT_EQ(!fs::exists(root / "3f2a-uuid"), c.removed);
    EXPECT_TRUE(fs::exists(t / "outside" / "kept.txt"));
    EXPECT_TRUE(fs::exists(root / "a" / "b" / "kept.txt"));
    EXPECT_TRUE(fs::exists(root));
  }
}

// The managed service works in a folder of its own inside the work folder, writes its output
// there (emptied at each start), logs no line per request, stops with the agent's input pipe
// where the platform has one, and each task's folder goes when its run ends.
TEST_F(MinerUServiceTest, TheManagedServiceHasAFolderOfItsOwnAndLeavesNoDocumentBehind) {
  writeText(serviceFolder() / "output" / "earlier-task" / "left.pdf", "a document of an earlier service");
  const fs::path envFile = t_ / "service-env.json";
  auto& adapter = start({{"MINERU_EMU_SERVICE_ENV_FILE", pathToUtf8(envFile)}, {"MINERU_EMU_PAGE_DELAY_MS", "300"}});
  auto run = executeAsync(Context::background(), request("clean"));
  ASSERT_TRUE(waitForPhase("parsing"));
  std::string taskID;
  {
    std::lock_guard lock(mu_);
    taskID = records_.back().TaskID;
  }
  std::vector<std::string> during;
  for (const auto& e : fs::directory_iterator(serviceFolder() / "output")) during.push_back(pathToUtf8(e.path().filename()));
  EXPECT_EQ(during, std::vector<std::string>{taskID});  // the earlier service's folder is gone
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto result = run.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(fs::is_empty(serviceFolder() / "output"));

  auto started = parseJson(readText(envFile));
  ASSERT_TRUE(started && started->is_object()) << readText(envFile);
  EXPECT_TRUE(fs::equivalent(pathFromUtf8((*started)["cwd"].get<std::string>()), serviceFolder()));
  EXPECT_TRUE(fs::equivalent(pathFromUtf8((*started)["output_root"].get<std::string>()), serviceFolder() / "output"));
  EXPECT_FALSE((*started)["access_log"].get<bool>());
  EXPECT_EQ((*started)["stdin_eof_watch"].get<bool>(), childStdinPipeSupported());
  EXPECT_EQ((*started)["stdin_pipe"].get<bool>(), childStdinPipeSupported());
  (void)adapter;
  EXPECT_EQ(readText(t_ / "mineru-service.log").find("\"GET /tasks/"), std::string::npos);
}

TEST_F(MinerUServiceTest, AServiceFolderThatCannotBeMadeLeavesTheEngineUnhealthy) {
  writeText(t_ / "file", "a file where the work folder should be");
  auto& adapter = start();
  adapter.serviceFolder = t_ / "file" / ".engine";
  auto detected = adapter.Detect(Context::background());
  ASSERT_FALSE(detected);
  EXPECT_TRUE(detected.error().message().starts_with("create the MinerU service's folder " +
                                                     pathToUtf8(t_ / "file" / ".engine")))
      << detected.error().message();
  EXPECT_FALSE(adapter.Health(Context::background()));
}

// MinerU 3.4.4's task state carries no pages: they come from the service's output, and output
// keeps a long task alive however long its state stays "processing".
TEST_F(MinerUServiceTest, TheServicesOutputGivesTheRunItsPagesAndKeepsALongTaskAlive) {
  std::vector<std::string> pages;
  for (int i = 1; i <= 8; ++i) pages.push_back("Page " + std::to_string(i));
  writeText(input_, testkit::makePdf(pages));
  auto& adapter = start({{"MINERU_EMU_PAGE_DELAY_MS", "300"}, {"MINERU_PROCESSING_WINDOW_SIZE", "1"}});
  adapter.stallTimeout = 2s;  // well above the 300 ms between two lines, well below the whole task
  auto result = adapter.Execute(Context::background(), request("long"));
  ASSERT_TRUE(result) << result.error().message();
  std::lock_guard lock(mu_);
  auto last = std::find_if(records_.rbegin(), records_.rend(), [](const ExecutionProgress& p) { return p.Phase == "parsing"; });
  ASSERT_NE(last, records_.rend());
  EXPECT_EQ(last->Current, 8);
  EXPECT_EQ(last->Total, 8);
  EXPECT_FALSE(last->TaskID.empty());
}

// A first task downloads the models before its first page: the download's bars keep the run
// alive however long it takes beyond the stall limit; bars that stop (a hung download) stall it.
TEST_F(MinerUServiceTest, AFirstTasksModelDownloadStallsTheRunOnlyWhenItsBarsStop) {
  struct Case {
    const char* name;
    bool hangs;
  } cases[] = {{"bars for longer than the limit", false}, {"bars that stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path models = t_ / c.name / "models";
    std::map<std::string, std::string> env = {{"MINERU_EMU_MODEL_DIR", pathToUtf8(models)},
                                              {"MINERU_EMU_DOWNLOAD_MS", "2400"}};
    if (c.hangs) env["MINERU_EMU_DOWNLOAD_STALL"] = "1";
    auto& adapter = start(env);
    adapter.stallTimeout = 1s;  // a bar every 200 ms, the whole download 2.4 s
    auto result = adapter.Execute(Context::background(), request(std::string(c.name) + "-run"));
    if (!c.hangs) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(fs::exists(models / "model.safetensors"));
    } else {
      ASSERT_FALSE(result);
      ASSERT_NE(result.error().as<ParsingProgressStalledError>(), nullptr) << result.error().message();
      EXPECT_FALSE(fs::exists(models / "model.safetensors"));
    }
    EXPECT_NE(readText(t_ / "mineru-service.log").find("Fetching 12 files"), std::string::npos);
    adapter_.reset();
    if (auto pid = servicePid()) {
      EXPECT_TRUE(waitGone(*pid, 5s));
    }
    fs::remove(pidFile());
    fs::remove(t_ / "mineru-service.log");
  }
}

// Two runs at once on one managed service: both complete with their own documents, a page count
// reaches a run only while it is the service's one run (so never another document's), and the
// service, started once, keeps nothing of either.
TEST_F(MinerUServiceTest, TwoRunsAtOnceShareTheManagedServiceAndKeepTheirOwnPages) {
  auto& adapter = start({{"MINERU_EMU_PAGE_DELAY_MS", "150"}, {"MINERU_PROCESSING_WINDOW_SIZE", "1"}});
  struct Doc {
    std::string name;
    int pages;
    std::mutex mu;
    std::vector<ExecutionProgress> seen;
  };
  Doc docs[2];
  docs[0].name = "six";
  docs[0].pages = 6;
  docs[1].name = "three";
  docs[1].pages = 3;
  auto requestFor = [&](Doc& d) {
    std::vector<std::string> pages;
    for (int i = 1; i <= d.pages; ++i) pages.push_back(d.name + " page " + std::to_string(i));
    writeText(t_ / "in" / (d.name + ".pdf"), testkit::makePdf(pages));
    ExecuteRequest r = request(d.name);
    r.InputPath = pathToUtf8(t_ / "in" / (d.name + ".pdf"));
    r.Progress = [&d](const ExecutionProgress& p) {
      std::lock_guard lock(d.mu);
      d.seen.push_back(p);
    };
    return r;
  };
  auto parsing = [](Doc& d) {
    std::lock_guard lock(d.mu);
    return std::any_of(d.seen.begin(), d.seen.end(), [](const auto& p) { return p.Phase == "parsing"; });
  };
  auto first = executeAsync(Context::background(), requestFor(docs[0]));
  // The second starts while the first is parsing, so their tasks overlap on the service.
  for (auto end = Clock::now() + 20s; !parsing(docs[0]) && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(parsing(docs[0]));
  auto second = executeAsync(Context::background(), requestFor(docs[1]));
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  auto results = std::vector{first.get(), second.get()};
  std::set<std::string> taskIDs;
  for (size_t i = 0; i < 2; ++i) {
    Doc& d = docs[i];
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(results[i]) << results[i].error().message();
    std::string markdown = readText(pathFromUtf8(results[i]->Artifacts[0].Path));
    EXPECT_NE(markdown.find(d.name + " page " + std::to_string(d.pages)), std::string::npos) << markdown;
    std::lock_guard lock(d.mu);
    for (const auto& p : d.seen) {
      EXPECT_FALSE(p.TaskID.empty());
      taskIDs.insert(p.TaskID);
      if (p.Phase != "parsing" || p.Total == 0) continue;
      EXPECT_EQ(p.Total, d.pages) << "another document's page count reached this run";
      EXPECT_GE(p.Current, 0);
      EXPECT_LE(p.Current, d.pages);
    }
  }
  EXPECT_EQ(taskIDs.size(), 2u);  // each run kept to its own task
  EXPECT_EQ(adapter.service()->starts(), 1u);
  EXPECT_TRUE(fs::is_empty(serviceFolder() / "output"));
}

// Cold starts: status queries that time out are asked again, and a result zip that takes longer
// to build than the transport's usual header limit is waited for.
TEST_F(MinerUServiceTest, SlowPollsAndASlowResultAtAColdStartAreWaitedFor) {
  HttpSettings settings;
  settings.responseHeaderTimeout = 2s;  // the usual limit of this transport, shortened
  auto& adapter = start({{"MINERU_EMU_SLOW_POLLS", "2"}, {"MINERU_EMU_SLOW_POLL_MS", "2500"}, {"MINERU_EMU_RESULT_ZIP_MS", "3000"}},
                        std::make_shared<HttpTransport>(settings));
  adapter.apiTimeout = 1s;  // below the slow polls' 2.5 s
  auto result = adapter.Execute(Context::background(), request("cold"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_NE(logText().find("MinerU task state query timed out; retrying"), std::string::npos);
}

// A given service: a task done before the first poll costs one poll; a state that flips between
// pending and processing never takes the run's phase back to the queue.
TEST_F(MinerUServiceTest, AGivenServicesQuickTaskAndFlippingStateTable) {
  TempDir zipSource;
  writeText(zipSource / "report" / "auto" / "report.md", "Quick\n");
  writeText(zipSource / "report" / "auto" / "report_content_list.json", "[]");
  ASSERT_TRUE(zipDirectory(zipSource.path(), t_ / "result.zip"));
  const std::string zip = readText(t_ / "result.zip");
  struct Case {
    std::string name;
    std::vector<std::string> states;  // the answers to the polls, in order
  } cases[] = {
      {"done before the first poll", {"completed"}},
      {"flipping", {"processing", "pending", "processing", "pending", "completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestServer server;
    server.route("GET", "/health", [](const testkit::RecordedRequest&) {
      return testkit::Reply::json(200, R"({"status":"healthy","version":"3.4.4"})");
    });
    server.enqueue("POST", "/tasks", testkit::Reply::json(202, R"({"task_id":"t1","status":"pending"})"));
    for (const auto& state : c.states) {
      server.enqueue("GET", "/tasks/t1", testkit::Reply::json(200, R"({"task_id":"t1","status":")" + state + R"("})"));
    }
    server.enqueue("GET", "/tasks/t1/result", testkit::Reply::text(200, zip, "application/zip"));
    EngineConfig config;
    config.Type = "mineru-service";
    config.APIURL = server.url();
    config.Method = "auto";
    MinerUServiceAdapter adapter(config, t_.path(), nullptr);
    adapter.pollFirst = 1ms;
    std::vector<std::string> phases;
    ExecuteRequest r = request(c.name == "flipping" ? "flipping" : "quick");
    r.Progress = [&](const ExecutionProgress& p) { phases.push_back(p.Phase); };
    auto result = adapter.Execute(Context::background(), r);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(server.requestsTo("GET", "/tasks/t1").size(), c.states.size());
    auto parsing = std::find(phases.begin(), phases.end(), "parsing");
    EXPECT_EQ(std::find(parsing, phases.end(), "queued"), phases.end()) << "the phase went back to the queue";
    EXPECT_EQ(phases.back(), "finalizing");
  }
}

// A MinerU 4 service has its routes under "/v1": it is named as such instead of "HTTP 404", by
// the service adapter and by API mode's detection alike.
TEST(MinerU4ServiceTest, IsRecognisedByItsHealthRouteTable) {
  struct Case {
    std::string name;
    bool v1;
    std::string expected;
  } cases[] = {
      {"health under /v1", true, "MinerU 4 service is not supported yet"},
      {"no health route at all", false, "MinerU API health check returned HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestServer server;
    if (c.v1) {
      server.route("GET", "/v1/health", [](const testkit::RecordedRequest&) {
        return testkit::Reply::json(200, R"({"status":"healthy","version":"4.0.0"})");
      });
    }
    EngineConfig config;
    config.Type = "mineru-service";
    config.APIURL = server.url() + "/";
    TempDir t;
    MinerUServiceAdapter adapter(config, t.path(), nullptr);
    auto detected = adapter.Detect(Context::background());
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error().message(), c.expected);
    auto api = inspectMinerUAPI(Context::background(), server.url(), 5s);
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace inkfold
