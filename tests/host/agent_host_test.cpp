// The agent host: start-up failures in process, and the "run" command's lifecycle as a real
// process (fixed dashboard port, signals, a second agent refused).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "host/agent_host.hpp"
#include "platform/headless_tray.hpp"
#include "runner/pipeline_testkit.hpp"
#include "runner/runner.hpp"
#include "testkit/subprocess.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_server.hpp"

extern char** environ;

namespace inkfold {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

Config hostConfig(const testkit::TempDir& dir, const std::string& serverURL) {
  Config c;
  c.ServerURL = serverURL;
  c.NodeName = "host-test";
  c.StateFile = (dir.path() / "agent-state.json").string();
  c.HistoryFile = (dir.path() / "agent-history.json").string();
  c.WorkDir = (dir.path() / "work").string();
  c.Engine.Type = "auto";
  c.Engine.Command = "/nonexistent/mineru";
  c.Slots.Mode = "auto";
  c.Slots.SuccessesToGrow = 3;
  c.PollInterval = 2s;
  return c;
}

void storeCredentials(const Config& c) {
  ASSERT_TRUE(SaveState(c.StateFile, State{"host-11111111111111111111111111111111", "n1", "tok", 0}).has_value());
}

TEST(AgentHostTest, InitialHeartbeatFailureEndsTheTrayAndIsReturned) {
  testkit::TempDir dir;
  testkit::TestServer coordinator;
  coordinator.route("POST", "/api/v1/nodes/n1/heartbeat",
                    [](const testkit::RecordedRequest&) { return Reply::apiError(503, "unavailable", "down"); });
  Config cfg = hostConfig(dir, coordinator.url());
  storeCredentials(cfg);
  std::ostringstream out;
  Logger logger(out);
  HostOptions options;
  options.dashboardPort = 0;
  options.watchSignals = false;
  HeadlessTray* tray = nullptr;
  options.makeTray = [&] {
    auto t = std::make_unique<HeadlessTray>();
    tray = t.get();
    return t;
  };
  auto t0 = Clock::now();
  auto st = runAgent(logger, cfg, options);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "initial heartbeat failed: API unavailable: down");
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_NE(tray, nullptr);
}

TEST(AgentHostTest, DashboardServesTheRunnerAndStopEndsEverything) {
  testkit::TempDir dir;
  testkit::TestServer coordinator;
  coordinator.route("POST", "/api/v1/nodes/n1/heartbeat",
                    [](const testkit::RecordedRequest&) { return Reply::json(200, R"({"id":"n1"})"); });
  Config cfg = hostConfig(dir, coordinator.url());
  storeCredentials(cfg);
  std::ostringstream out;
  Logger logger(out);
  HostOptions options;
  options.dashboardPort = 0;
  options.watchSignals = false;
  std::atomic<int> port{0};
  options.onListening = [&](int p) { port = p; };
  HeadlessTray* tray = nullptr;
  options.makeTray = [&] {
    auto t = std::make_unique<HeadlessTray>();
    tray = t.get();
    return t;
  };
  std::optional<Status> result;
  std::thread host([&] { result = runAgent(logger, cfg, options); });
  ASSERT_TRUE(coordinator.waitForRequests(1));
  for (int i = 0; i < 200 && port == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port.load(), 0);
  testkit::SubprocessOptions curl;
  curl.args = {"-s", "http://127.0.0.1:" + std::to_string(port.load()) + "/api/snapshot"};
  auto snapshot = testkit::runSubprocess("/usr/bin/curl", curl);
  ASSERT_TRUE(snapshot.has_value());
  auto doc = Json::parse(snapshot->out);
  EXPECT_EQ(doc["runtime"]["node_name"], "host-test");
  EXPECT_EQ(doc["runtime"]["node_id"], "n1");
  EXPECT_EQ(doc["runtime"]["engine"], "mineru");
  EXPECT_EQ(doc["runtime"]["engine_healthy"], false);
  // The tray ending by itself stops the run context; the host returns the Runner's success.
  auto t0 = Clock::now();
  tray->quit();
  host.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
  EXPECT_LT(Clock::now() - t0, 4s);
}

// The listening socket of this process bound to 127.0.0.1:`port`, or -1.
int listenerOnPort(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != port) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening != 0) return fd;
  }
  return -1;
}

// A host run in process with the headless tray, the log in a sink, any free dashboard port.
struct InProcessHost {
  testkit::TempDir dir;
  testkit::TestServer coordinator;
  pipelinetest::LogSink sink;
  std::ostream logStream{&sink};
  Logger logger{logStream};
  Config cfg;
  HostOptions options;
  std::atomic<int> port{0};
  std::atomic<HeadlessTray*> tray{nullptr};

  InProcessHost() {
    coordinator.route("POST", "/api/v1/nodes/n1/heartbeat",
                      [](const testkit::RecordedRequest&) { return Reply::json(200, R"({"id":"n1"})"); });
    cfg = hostConfig(dir, coordinator.url());
    storeCredentials(cfg);
    options.dashboardPort = 0;
    options.watchSignals = false;
    options.onListening = [this](int p) { port = p; };
    options.makeTray = [this] {
      auto t = std::make_unique<HeadlessTray>();
      tray = t.get();
      return t;
    };
  }
};

TEST(AgentHostTest, ADashboardFailureWhileRunningStopsTheAgentInOrder) {
  InProcessHost h;
  std::optional<Status> result;
  std::atomic<bool> done{false};
  std::thread host([&] {
    result = runAgent(h.logger, h.cfg, h.options);
    done = true;
  });
  ASSERT_TRUE(pipelinetest::eventually([&] { return h.sink.text().find("agent started") != std::string::npos; }))
      << h.sink.text();
  // The listener fails under the server: its accept ends with an error.
  const int fd = listenerOnPort(h.port);
  if (fd < 0 && h.tray.load() != nullptr) h.tray.load()->quit();
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(pipelinetest::eventually([&] { return done.load(); }, 10s));
  if (!done && h.tray.load() != nullptr) h.tray.load()->quit();
  host.join();
  auto logs = h.sink.records("local dashboard stopped");
  ASSERT_EQ(logs.size(), 1u) << h.sink.text();
  EXPECT_EQ(logs[0]["level"], "ERROR");
  EXPECT_EQ(logs[0]["error"], "local dashboard: accept failed");
  // The Runner ended by cancellation, so the host returns its success.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
}

// An engine whose detection ignores cancellation until the test lets it go.
class StubbornAdapter : public Adapter {
 public:
  explicit StubbornAdapter(std::shared_ptr<pipelinetest::Gate> gate) : gate_(std::move(gate)) {}
  Result<DetectResult> Detect(const Context&) override {
    entered = true;
    gate_->wait();
    return fail("detection released");
  }
  Result<ExecutionResult> Execute(const Context&, const ExecuteRequest&) override { return fail("not used"); }
  Status Health(const Context&) override { return {}; }
  static inline std::atomic<bool> entered{false};

 private:
  std::shared_ptr<pipelinetest::Gate> gate_;
};

TEST(AgentHostTest, ARunThatIgnoresCancellationIsLeftBehindAfterTheShutdownLimit) {
  InProcessHost h;
  auto gate = std::make_shared<pipelinetest::Gate>();
  std::weak_ptr<Runner> runnerLeft;
  StubbornAdapter::entered = false;
  h.options.shutdownLimit = 300ms;
  h.options.prepareRunner = [&](Runner& r) {
    runnerLeft = r.shared_from_this();
    RunnerTestAccess::replaceAdapter(r, std::make_unique<StubbornAdapter>(gate));
  };
  std::optional<Status> result;
  std::thread host([&] { result = runAgent(h.logger, h.cfg, h.options); });
  ASSERT_TRUE(pipelinetest::eventually([&] { return StubbornAdapter::entered.load() && h.tray.load() != nullptr; }));
  const auto stop = Clock::now();
  h.tray.load()->quit();
  host.join();
  const auto took = Clock::now() - stop;
  // No error, after the dashboard's shutdown plus the limit, with the Runner still busy.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(runnerLeft.expired());
  // Let the Runner finish before the logger it uses goes away.
  gate->open();
  EXPECT_TRUE(pipelinetest::eventually([&] { return runnerLeft.expired(); }));
}

testkit::SubprocessOptions withArgs(std::vector<std::string> args) {
  testkit::SubprocessOptions o;
  o.args = std::move(args);
  o.timeout = 20s;
  return o;
}

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(AgentHostTest, RunCommandLifecycleWithSignalsAndASecondAgent) {
  if (!portFree(18089)) GTEST_SKIP() << "127.0.0.1:18089 is in use on this machine";
  testkit::TempDir dir;
  testkit::TestServer coordinator;
  coordinator.route("POST", "/api/v1/nodes/n1/heartbeat",
                    [](const testkit::RecordedRequest&) { return Reply::json(200, R"({"id":"n1"})"); });
  Config cfg = hostConfig(dir, coordinator.url());
  storeCredentials(cfg);
  auto yaml = dir.path() / "agent.yaml";
  ASSERT_TRUE(writeFilePrivate(yaml, "server_url: " + coordinator.url() +
                                         "\nallow_insecure_http: true\nnode_name: host-test\n"
                                         "engine:\n  command: /nonexistent/mineru\n")
                  .has_value());
  auto logPath = dir.path() / "first.log";
  // The first agent, in the background with its log in a file.
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string bin = INKFOLD_AGENT_BINARY, cmd = "run", flag = "-config", path = yaml.string();
  char* argv[] = {bin.data(), cmd.data(), flag.data(), path.data(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto readLog = [&] {
    std::ifstream in(logPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    started = readLog().find("\"msg\":\"agent started\"") != std::string::npos;
    if (!started) std::this_thread::sleep_for(20ms);
  }
  if (!started) ::kill(pid, SIGKILL);
  ASSERT_TRUE(started) << readLog();
  size_t requestsBefore = coordinator.requests().size();

  // A second agent is refused before it contacts the coordinator.
  auto second = testkit::runSubprocess(INKFOLD_AGENT_BINARY, withArgs({"run", "-config", yaml.string()}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exitCode, 1);
  EXPECT_NE(second->out.find("start local dashboard: "), std::string::npos) << second->out;
  EXPECT_EQ(coordinator.requests().size(), requestsBefore);

  auto page = testkit::runSubprocess("/usr/bin/curl", withArgs({"-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:18089/"}));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->out, "200");

  // Ctrl+C: the agent stops in order and exits 0.
  auto t0 = Clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() - t0 < 10s) std::this_thread::sleep_for(20ms);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_EQ(done, pid) << "agent did not stop after SIGINT";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << readLog();
  EXPECT_LT(Clock::now() - t0, 7s);
  EXPECT_EQ(readLog().find("agent stopped"), std::string::npos);
  EXPECT_EQ(readLog().find("\"tok\""), std::string::npos);
}

}  // namespace
}  // namespace inkfold
