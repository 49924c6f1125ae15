// Shared pieces of the assignment pipeline tests: a Runner on a scripted coordinator with an
// engine whose runs the test writes, the coordinator's assignment routes, and readers for what
// reached the coordinator and the log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/crypto.hpp"
#include "runner/runner.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {

// Gives tests the capacity controller that `Run` would create.
class RunnerTestAccess {
 public:
  static capacityController& makeCapacity(Runner& runner, int64_t maximum, bool manual, int64_t successesToGrow) {
    runner.capacity_ = newCapacityController(maximum, manual, successesToGrow);
    runner.capacityPtr_.store(runner.capacity_.get(), std::memory_order_release);
    return *runner.capacity_;
  }
  // Puts another engine in place before `Run` (the host builds its Runner itself).
  static void replaceAdapter(Runner& runner, std::unique_ptr<Adapter> adapter) { runner.adapter_ = std::move(adapter); }
};

namespace pipelinetest {

using namespace std::chrono_literals;

// Thread-safe log sink.
class LogSink : public std::stringbuf {
 public:
  std::string text() {
    std::lock_guard lock(mu_);
    return str();
  }
  // The decoded log lines with this message.
  std::vector<Json> records(std::string_view msg) {
    std::vector<Json> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      auto j = parseJson(line);
      if (j && (*j)["msg"] == msg) out.push_back(*j);
    }
    return out;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    return std::stringbuf::xsputn(s, n);
  }

 private:
  std::mutex mu_;
};

// An engine whose runs the test writes; detection always succeeds.
class ScriptedAdapter : public Adapter {
 public:
  using Run = std::function<Result<ExecutionResult>(const Context&, const ExecuteRequest&)>;
  Result<DetectResult> Detect(const Context&) override {
    DetectResult d;
    d.Name = "mineru";
    d.Version = "test";
    d.SuggestedSlots = 1;
    return d;
  }
  Result<ExecutionResult> Execute(const Context& ctx, const ExecuteRequest& request) override {
    Run run;
    {
      std::lock_guard lock(mu_);
      run = run_;
      requests_.push_back(request);
    }
    return run ? run(ctx, request) : fail("no engine run scripted");
  }
  Status Health(const Context&) override { return {}; }

  void script(Run run) {
    std::lock_guard lock(mu_);
    run_ = std::move(run);
  }
  std::vector<ExecuteRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  Run run_;
  std::vector<ExecuteRequest> requests_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A latch the test opens once; waiting ends early when `ctx` ends.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline std::string assignmentPath(std::string_view id, std::string_view suffix) {
  return "/api/v1/assignments/" + std::string(id) + std::string(suffix);
}

inline ClaimResponse makeClaim(std::string id = "asg-1") {
  ClaimResponse c;
  c.AssignmentID = std::move(id);
  c.TaskID = "task-1";
  c.Attempt = 1;
  c.LeaseToken = "lease-secret";
  c.FencingToken = 7;
  c.Input.Filename = "docs/report.pdf";
  c.Input.ContentType = "application/pdf";
  c.TaskSpec.TaskType = "document_parse";
  c.TaskSpec.RequestConfig = RawJson{R"({"parse_method":"txt"})"};
  c.TaskSpec.ResultFormats = std::vector<std::string>{"markdown", "structured_json"};
  return c;
}

// `makeClaim` for an input the test has stored at `downloadURL`: its size and SHA-256 are those
// of `bytes`, so the download verifies.
inline ClaimResponse makeStoredInputClaim(std::string id, std::string downloadURL, std::string_view bytes) {
  ClaimResponse c = makeClaim(std::move(id));
  c.Input.DownloadURL = std::move(downloadURL);
  c.Input.Size = static_cast<int64_t>(bytes.size());
  Sha256 digest;
  digest.update(bytes);
  c.Input.SHA256 = digest.hexDigest();
  return c;
}

// The configuration the runner tests share: files in `dir`, automatic engine and slots.
inline Config testAgentConfig(const std::filesystem::path& dir, std::string serverURL, int64_t successesToGrow) {
  Config config;
  config.ServerURL = std::move(serverURL);
  config.NodeName = "node-a";
  config.StateFile = (dir / "agent-state.json").string();
  config.HistoryFile = (dir / "agent-history.json").string();
  config.WorkDir = (dir / "work").string();
  config.Engine.Type = "auto";
  config.Slots.Mode = "auto";
  config.Slots.SuccessesToGrow = successesToGrow;
  return config;
}

struct PipelineHarness {
  testkit::TempDir dir;
  testkit::TestServer coordinator;
  LogSink sink;
  std::ostream logStream{&sink};
  Logger logger{logStream};
  Config config;
  std::shared_ptr<Runner> runner;
  ScriptedAdapter* engine = nullptr;
  capacityController* capacity = nullptr;

  // `adapter` replaces the scripted engine (the MinerU adapter for end-to-end runs).
  explicit PipelineHarness(std::unique_ptr<Adapter> adapter = nullptr, RunnerHelpers helpers = {}) {
    config = testAgentConfig(dir.path(), coordinator.url(), 2);
    if (!adapter) {
      auto scripted = std::make_unique<ScriptedAdapter>();
      engine = scripted.get();
      adapter = std::move(scripted);
    }
    State state{"host-1", "n1", "node-secret", 0};
    auto client = std::make_unique<APIClient>(config.ServerURL);
    client->SetNodeToken(state.NodeToken);
    runner = std::make_shared<Runner>(logger, config, state, std::make_unique<HistoryStore>(config.HistoryFile),
                                      std::move(client), std::move(adapter), std::move(helpers));
    runner->leaseRenewEvery = 1h;
    runner->progressEvery = 1h;
    runner->detachedTimeout = 5s;
    runner->stallOutcomeWait = 2s;
    capacity = &RunnerTestAccess::makeCapacity(*runner, 4, false, 2);
    // Every assignment request succeeds unless a test says otherwise.
    coordinator.setFallback([](const testkit::RecordedRequest& r) {
      if (r.path.ends_with("/renew")) return testkit::Reply::json(200, R"({"cancel_requested":false})");
      return testkit::Reply::json(200, "{}");
    });
  }

  // Bodies of the requests to an assignment path, in order of arrival.
  std::vector<Json> bodies(std::string_view id, std::string_view suffix) {
    std::vector<Json> out;
    for (auto& r : coordinator.requestsTo("POST", assignmentPath(id, suffix))) out.push_back(Json::parse(r.body));
    return out;
  }
  size_t count(std::string_view id, std::string_view suffix) {
    return coordinator.requestsTo("POST", assignmentPath(id, suffix)).size();
  }
  // The suffixes of every assignment request, in order of arrival (renewals left out).
  std::vector<std::string> calls(std::string_view id) {
    std::vector<std::string> out;
    std::string prefix = assignmentPath(id, "");
    for (auto& r : coordinator.requests()) {
      if (r.path.rfind(prefix, 0) != 0) continue;
      std::string suffix = r.path.substr(prefix.size());
      if (suffix != "/renew") out.push_back(suffix);
    }
    return out;
  }
};

// A progress body as (phase, percent, current, total, message); absent members as 0 or "".
struct SentProgress {
  std::string phase;
  int64_t percent = 0;
  int64_t current = 0;
  int64_t total = 0;
  std::string message;
  bool operator==(const SentProgress&) const = default;
};
inline void PrintTo(const SentProgress& p, std::ostream* os) {
  *os << "{" << p.phase << ", " << p.percent << ", " << p.current << "/" << p.total << ", " << p.message << "}";
}
inline SentProgress sentProgress(const Json& body) {
  return {body.value("phase", ""), body.value("percent", int64_t{0}), body.value("current", int64_t{0}),
          body.value("total", int64_t{0}), body.value("message", "")};
}
inline std::vector<SentProgress> progressSent(PipelineHarness& h, std::string_view id) {
  std::vector<SentProgress> out;
  for (auto& b : h.bodies(id, "/progress")) out.push_back(sentProgress(b));
  return out;
}

inline ExecutionProgress record(std::string phase, int64_t percent, int64_t current, int64_t total,
                                std::string message) {
  ExecutionProgress p;
  p.Phase = std::move(phase);
  p.Percent = percent;
  p.Current = current;
  p.Total = total;
  p.Message = std::move(message);
  return p;
}

}  // namespace pipelinetest
}  // namespace inkfold
