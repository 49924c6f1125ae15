// Secrets: the agent registers with a join token and runs one assignment end to end (stand-in
// engine, object store, dashboard, tray); afterwards no log line, history entry, dashboard answer,
// tray text or file the agent left behind holds the join token, the node token or the lease
// token, except the state file; and the credential files and folders are owner-only.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "config/config.hpp"
#include "host/agent_host.hpp"
#include "platform/headless_tray.hpp"
#include "runner/pipeline_testkit.hpp"
#include "runner/runner.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/object_store.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/process_alive.hpp"
#include "testkit/raw_http.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipelinetest::eventually;
using testkit::RecordedRequest;
using testkit::Reply;

const std::string kJoinToken = "join-7Q2x5ecr3t-aa91";
const std::string kNodeToken = "node-K8v5ecr3t-bb02";
const std::string kLeaseToken = "lease-M4p5ecr3t-cc03";

struct Secret {
  const char* name;
  const std::string& value;
};
const Secret kSecrets[] = {{"join token", kJoinToken}, {"node token", kNodeToken}, {"lease token", kLeaseToken}};

// The secrets found in `text`, by name.
std::vector<std::string> secretsIn(std::string_view text) {
  std::vector<std::string> found;
  for (const auto& s : kSecrets) {
    if (text.find(s.value) != std::string_view::npos) found.push_back(s.name);
  }
  return found;
}

std::string get(int port, const std::string& path) {
  testkit::RawConnection c(port);
  auto res = c.roundTrip("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(res.has_value()) << path;
  if (!res) return "";
  EXPECT_EQ(res->status, 200) << path;
  return res->body;
}

TEST(SecretsTest, TokensStayInTheStateFileAndCredentialsAreOwnerOnly) {
  testkit::EnvGuard env;
  for (const char* name : {"INKFOLD_SERVER_URL", "INKFOLD_JOIN_TOKEN", "INKFOLD_NODE_NAME", "INKFOLD_MINERU_API_URL",
                           "INKFOLD_MINERU_COMMAND"}) {
    env.unset(name);
  }
  testkit::TempDir dir;
  testkit::TestServer coordinator;
  testkit::FakeObjectStore store;
  testkit::FakeUploadCoordinator uploads(coordinator, store, "asg-1");
  const std::string input = testkit::makePdf({"Quarterly figures", "Appendix"});
  store.putObject("inputs/report.pdf", input);

  std::atomic<int> heartbeats{0};
  std::atomic<bool> claimed{false};
  coordinator.route("POST", "/api/v1/nodes/register", [](const RecordedRequest& r) {
    if (r.header("Authorization") != "Join " + kJoinToken) return Reply::apiError(401, "unauthorized", "bad join token");
    return Reply::json(200, R"({"node":{"id":"n1"},"node_token":")" + kNodeToken + R"(","approved_slots":1})");
  });
  coordinator.route("POST", "/api/v1/nodes/n1/heartbeat", [&](const RecordedRequest& r) {
    if (r.header("Authorization") != "Bearer " + kNodeToken) return Reply::apiError(401, "unauthorized", "bad token");
    // One failure on the way, so an error reaches the log too.
    if (++heartbeats == 2) return Reply::apiError(503, "unavailable", "coordinator restarting");
    return Reply::json(200, R"({"id":"n1","requested_capacity":1,"capacity_limit":1})");
  });
  coordinator.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const RecordedRequest&) {
    if (claimed.exchange(true)) return Reply::empty(204);
    ClaimResponse c = pipelinetest::makeStoredInputClaim("asg-1", store.url("inputs/report.pdf"), input);
    c.LeaseToken = kLeaseToken;
    return Reply::json(200, encodeRecord(c).value());
  });
  coordinator.setFallback([](const RecordedRequest& r) {
    if (r.path.ends_with("/renew")) return Reply::json(200, R"({"cancel_requested":false})");
    return Reply::json(200, "{}");
  });
  // One progress report refused, so that failure is logged as well.
  coordinator.enqueue("POST", "/api/v1/assignments/asg-1/progress", Reply::apiError(500, "internal", "try later"));

  // The data folder does not exist yet: the agent creates it.
  const fs::path data = dir / "data";
  const fs::path joinFile = dir / "join.token";
  const fs::path engineRecord = dir / "engine-record.json";
  ASSERT_TRUE(writeFilePrivate(joinFile, kJoinToken + "\n").has_value());
  const fs::path yaml = dir / "agent.yaml";
  ASSERT_TRUE(writeFilePrivate(yaml, "server_url: " + coordinator.url() +
                                         "\nallow_insecure_http: true\n"
                                         "node_name: secret-test\n"
                                         "join_token_file: " + pathToUtf8(joinFile) + "\n"
                                         "state_file: " + pathToUtf8(data / "agent-state.json") + "\n"
                                         "history_file: " + pathToUtf8(data / "agent-history.json") + "\n"
                                         "work_dir: " + pathToUtf8(data / "work") + "\n"
                                         "poll_interval: 200ms\n"
                                         "engine:\n"
                                         "  type: mineru\n"
                                         "  command: " + pathToUtf8(fs::path(INKFOLD_TOOLS_DIR) / testkit::kStandinName) + "\n"
                                         "  environment:\n"
                                         "    STANDIN_RECORD: " + pathToUtf8(engineRecord) + "\n")
                  .has_value());
  auto config = LoadConfig(yaml);
  ASSERT_TRUE(config.has_value()) << config.error().message();

  pipelinetest::LogSink sink;
  std::ostream logStream(&sink);
  Logger logger(logStream);
  HostOptions options;
  options.dashboardPort = 0;
  options.watchSignals = false;
  std::atomic<int> port{0};
  options.onListening = [&](int p) { port = p; };
  std::atomic<HeadlessTray*> tray{nullptr};
  options.makeTray = [&] {
    auto t = std::make_unique<HeadlessTray>();
    tray = t.get();
    return t;
  };
  options.prepareRunner = [](Runner& r) {
    r.heartbeatEvery = 50ms;
    r.leaseRenewEvery = 50ms;
    r.progressEvery = 100ms;
  };
  std::optional<Status> result;
  std::atomic<bool> hostDone{false};
  std::thread host([&] {
    result = runAgent(logger, *config, options);
    hostDone = true;
  });
  // On an early way out of the test: quit the tray (unless the host already ended, which takes
  // its tray with it) and wait for the host.
  struct StopHost {
    std::atomic<HeadlessTray*>& tray;
    std::atomic<bool>& done;
    std::thread& host;
    ~StopHost() {
      if (!host.joinable()) return;
      for (int i = 0; i < 500 && tray.load() == nullptr && !done; ++i) std::this_thread::sleep_for(10ms);
      if (!done && tray.load() != nullptr) tray.load()->quit();
      host.join();
    }
  } stopHost{tray, hostDone, host};

  // The assignment runs to its completion and into the history.
  ASSERT_TRUE(eventually([&] { return !coordinator.requestsTo("POST", "/api/v1/assignments/asg-1/complete").empty(); }, 20s))
      << sink.text();
  ASSERT_TRUE(eventually([&] {
    auto text = readFile(data / "agent-history.json");
    return text && text->find("\"completed\"") != std::string::npos;
  }));
  ASSERT_TRUE(eventually([&] { return heartbeats >= 3 && port != 0; }));
  const std::string page = get(port, "/");
  const std::string snapshot = get(port, "/api/snapshot");
  ASSERT_NE(snapshot.find("\"completed\""), std::string::npos) << snapshot;
  std::string trayText;
  for (const auto& e : tray.load()->view().entries) trayText += e.title + "\n" + e.tooltip + "\n";
  trayText += tray.load()->view().tooltip;

  // The log holds the events that carry errors and identifiers, but no secret.
  const std::string logText = sink.text();
  for (const char* msg : {"agent started", "heartbeat failed", "report assignment progress failed", "assignment completed"}) {
    EXPECT_FALSE(sink.records(msg).empty()) << msg;
  }
  EXPECT_EQ(secretsIn(logText), std::vector<std::string>{}) << logText;
  EXPECT_EQ(secretsIn(page), std::vector<std::string>{});
  EXPECT_EQ(secretsIn(snapshot), std::vector<std::string>{});
  EXPECT_EQ(secretsIn(trayText), std::vector<std::string>{});
  // The engine never sees a credential, neither in its arguments nor in its environment.
  auto engineSaw = readFile(engineRecord);
  ASSERT_TRUE(engineSaw.has_value()) << "the stand-in engine did not run";
  EXPECT_EQ(secretsIn(*engineSaw), std::vector<std::string>{});

  // Stop the agent, then look at every file left in its folders.
  tray.load()->quit();
  host.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
  EXPECT_FALSE(fs::exists(joinFile)) << "the one-time join token file was not removed";
  const fs::path stateFile = data / "agent-state.json";
  size_t filesSearched = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path() == stateFile) continue;
    auto text = readFile(entry.path());
    ASSERT_TRUE(text.has_value()) << entry.path();
    EXPECT_EQ(secretsIn(*text), std::vector<std::string>{}) << entry.path();
    ++filesSearched;
  }
  EXPECT_GE(filesSearched, 3u);  // the configuration, the history and the engine's record at least
  // The state file is where the node token lives (so the search above would have found it).
  auto stateText = readFile(stateFile);
  ASSERT_TRUE(stateText.has_value());
  EXPECT_EQ(secretsIn(*stateText), std::vector<std::string>{"node token"});

  // Owner-only: the credential file and its folder, the history and the work folder (access
  // lists on Windows, which Wine does not keep: there they are checked on a PC).
  if (testkit::accessModesKept()) {
    EXPECT_EQ(testkit::fileMode(stateFile), 0600u);
    EXPECT_EQ(testkit::fileMode(data), 0700u);
    EXPECT_EQ(testkit::fileMode(data / "agent-history.json"), 0600u);
    EXPECT_EQ(testkit::fileMode(data / "work"), 0700u);
  }
  EXPECT_FALSE(fs::exists(data / "work" / "asg-1"));

  // On the wire: the join token only at registration, and no credential to the object store.
  for (const auto& r : coordinator.requests()) {
    const bool registration = r.path == "/api/v1/nodes/register";
    EXPECT_EQ(r.header("Authorization").find(kJoinToken) != std::string::npos, registration) << r.path;
    EXPECT_EQ(r.body.find(kJoinToken), std::string::npos) << r.path;
  }
  ASSERT_FALSE(store.server().requests().empty());
  for (const auto& r : store.server().requests()) {
    EXPECT_FALSE(r.hasHeader("Authorization")) << r.method << " " << r.path;
    std::string all = r.path + "?" + r.query + "\n" + r.body;
    for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    EXPECT_EQ(secretsIn(all), std::vector<std::string>{}) << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace inkfold
