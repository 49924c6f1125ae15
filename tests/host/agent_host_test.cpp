// The agent host: start-up failures, a failing dashboard and a Runner that outlives the shutdown
// limit in process; the program itself: "check" prints one line or only the error record; "run"
// on the fixed dashboard port refuses a second agent, exits 0 on SIGINT and on SIGTERM while a
// completion is in flight (without a sanitizer report when built with them), and a second
// interrupt during a slow shutdown ends it at once by the signal's default action.
#include <gtest/gtest.h>

#ifdef _WIN32
// Winsock 2 before windows.h, which would otherwise bring the old winsock.h along.
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "host/agent_host.hpp"
#include "platform/headless_tray.hpp"
#include "runner/pipeline_testkit.hpp"
#include "runner/runner.hpp"
#include "testkit/object_store.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/process_alive.hpp"
#include "testkit/raw_http.hpp"
#include "testkit/sockets.hpp"
#include "testkit/subprocess.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_server.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipelinetest::eventually;
using testkit::RecordedRequest;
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
  pipelinetest::LogSink sink;
  std::ostream out(&sink);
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
  testkit::RawConnection dashboard(port);
  auto snapshot = dashboard.roundTrip("GET /api/snapshot HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port.load()) +
                                      "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->status, 200);
  auto doc = Json::parse(snapshot->body);
  EXPECT_EQ(doc["runtime"]["node_name"], "host-test");
  EXPECT_EQ(doc["runtime"]["node_id"], "n1");
  EXPECT_EQ(doc["runtime"]["engine"], "mineru");
  EXPECT_EQ(doc["runtime"]["engine_healthy"], false);
  // The tray ending by itself stops the run context; the host returns the Runner's success. The
  // quit comes once start-up is over (the first heartbeat answered), not while it is in flight.
  ASSERT_TRUE(pipelinetest::eventually([&] { return !sink.records("agent started").empty(); })) << sink.text();
  auto t0 = Clock::now();
  tray->quit();
  host.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().message();
  EXPECT_LT(Clock::now() - t0, 4s);
}

#ifndef _WIN32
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
#endif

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

// POSIX only: the failure is made by shutting the listening socket down under the server, which
// makes its accept() fail there; Winsock refuses shutdown() on a listening socket (not connected),
// and closing the handle under the server's thread could close a socket reused meanwhile. The
// host's reaction to the dashboard's end is the same code on Windows; no Windows test provokes it.
#ifndef _WIN32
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

#endif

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

constexpr int kDashboardPort = 18089;  // fixed for the real program

const fs::path kStandin = fs::path(INKFOLD_TOOLS_DIR) / testkit::kStandinName;

// A started agent with standard output and error going to files; killed if the test leaves early.
#ifdef _WIN32
// On Windows the agent inherits only its three standard handles (a test server's socket must not
// live on in it), and is ended with TerminateProcess if the test leaves early.
class AgentProcess {
 public:
  AgentProcess(const fs::path& dir, const std::vector<std::string>& args) : out_(dir / "stdout"), err_(dir / "stderr") {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const wchar_t* name, DWORD access, DWORD disposition) {
      return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = open(out_.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open(err_.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE handles[] = {in, out, err};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrStore(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
    const bool ready = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                       InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                       UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                                 nullptr, nullptr);
    // The arguments here are paths and words: quotes around each are enough.
    const fs::path program = pathFromUtf8(INKFOLD_AGENT_BINARY);
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    for (const auto& a : args) commandLine += L" \"" + pathFromUtf8(a).wstring() + L"\"";
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    started_ = ready && CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                       &si.StartupInfo, &pi);
    if (started_) {
      process_ = pi.hProcess;
      CloseHandle(pi.hThread);
    }
    if (ready) DeleteProcThreadAttributeList(attrs);
    for (HANDLE h : handles) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  }
  ~AgentProcess() {
    if (!started_) return;
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10'000);
    CloseHandle(process_);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  bool started() const { return started_; }
  std::string out() const { return readFile(out_).value_or(""); }
  std::string err() const { return readFile(err_).value_or(""); }

 private:
  fs::path out_, err_;
  HANDLE process_ = nullptr;
  bool started_ = false;
};
#else
class AgentProcess {
 public:
  AgentProcess(const fs::path& dir, std::vector<std::string> args) : out_(dir / "stdout"), err_(dir / "stderr") {
    args.insert(args.begin(), INKFOLD_AGENT_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The two stop signals reach the agent with their default disposition, unblocked.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    started_ = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  ~AgentProcess() {
    if (started_ && !ended_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status, or nullopt when the process is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        ::kill(-pid_, SIGKILL);  // whatever is left of its group (the engine ended before)
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  std::string out() const { return readFile(out_).value_or(""); }
  std::string err() const { return readFile(err_).value_or(""); }

 private:
  fs::path out_, err_;
  pid_t pid_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

#endif

// Nothing accepts connections on 127.0.0.1:`port` (refused).
[[maybe_unused]] bool nothingListens(int port) {
  testkit::RawConnection c(port);
  return !c.connected();
}

// Every line of the log is one whole JSON object.
[[maybe_unused]] void expectWholeJsonLines(const std::string& out) {
  for (const auto& line : testkit::splitLines(out)) EXPECT_TRUE(parseJson(line).has_value()) << line;
  EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
}

void expectNoSanitizerReport(const std::string& err) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(mark), std::string::npos) << err;
  }
}

// A configuration with stored credentials (no registration), the stand-in engine and a fast poll.
// `more` is appended to agent.yaml, after the engine's command.
fs::path writeAgentFiles(const fs::path& dir, const std::string& serverURL, const std::string& more = "") {
  EXPECT_TRUE(writeFilePrivate(dir / "agent-state.json",
                               R"({"stable_node_id":"host-00000000000000000000000000000001","node_id":"n1",)"
                               R"("node_token":"node-tok"})"));
  const fs::path yaml = dir / "agent.yaml";
  EXPECT_TRUE(writeFilePrivate(yaml, "server_url: " + serverURL +
                                         "\nallow_insecure_http: true\n"
                                         "node_name: exit-test\n"
                                         "state_file: " + pathToUtf8(dir / "agent-state.json") + "\n"
                                         "history_file: " + pathToUtf8(dir / "agent-history.json") + "\n"
                                         "work_dir: " + pathToUtf8(dir / "work") + "\n"
                                         "poll_interval: 200ms\n"
                                         "engine:\n"
                                         "  type: mineru\n"
                                         "  command: " + pathToUtf8(kStandin) + "\n" + more));
  return yaml;
}

TEST(AgentProgramTest, CheckPrintsOneLineOrOnlyTheError) {
  testkit::TempDir dir;
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"INKFOLD_SERVER_URL", "INKFOLD_JOIN_TOKEN", "INKFOLD_NODE_NAME", "INKFOLD_MINERU_API_URL",
                           "INKFOLD_MINERU_COMMAND"}) {
    env[name] = std::nullopt;
  }
  const fs::path good = dir.path() / "good.yaml";
  ASSERT_TRUE(writeFilePrivate(good, "server_url: https://coord.example\nwork_dir: " + pathToUtf8(dir.path() / "work") +
                                         "\nengine:\n  type: mineru\n  command: " + pathToUtf8(kStandin) + "\n"));
  auto options = [&](const fs::path& yaml) {
    testkit::SubprocessOptions o;
    o.args = {"check", "-config", pathToUtf8(yaml)};
    o.env = env;
    return o;
  };
  auto ok = testkit::runSubprocess(INKFOLD_AGENT_BINARY, options(good));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->exitCode, 0) << ok->out << ok->err;
  auto lines = testkit::splitLines(ok->out);
  ASSERT_EQ(lines.size(), 1u) << ok->out;
  EXPECT_TRUE(ok->out.ends_with("\n"));
  auto detected = parseJson(lines[0]);
  ASSERT_TRUE(detected.has_value()) << lines[0];
  EXPECT_EQ((*detected)["name"], "mineru");
  EXPECT_FALSE(detected->contains("msg")) << "a log record instead of the detection result";

  const fs::path bad = dir.path() / "bad.yaml";
  const fs::path missing = dir.path() / "no-such-mineru";
  ASSERT_TRUE(writeFilePrivate(bad, "server_url: https://coord.example\nwork_dir: " + pathToUtf8(dir.path() / "work") +
                                        "\nengine:\n  type: mineru\n  command: " + pathToUtf8(missing) + "\n"));
  auto failed = testkit::runSubprocess(INKFOLD_AGENT_BINARY, options(bad));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->exitCode, 1) << failed->out << failed->err;
  lines = testkit::splitLines(failed->out);
  ASSERT_EQ(lines.size(), 1u) << failed->out;
  auto record = parseJson(lines[0]);
  ASSERT_TRUE(record.has_value()) << lines[0];
  EXPECT_EQ((*record)["level"], "ERROR");
  EXPECT_EQ((*record)["msg"], "agent stopped");
  EXPECT_FALSE((*record).value("error", std::string()).empty());
  expectNoSanitizerReport(ok->err + failed->err);
}

bool portFree(int port) {
  testkit::SocketHandle s = testkit::openTcpSocket();
  sockaddr_in addr = testkit::loopbackAddress(port);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  testkit::closeSocket(s);
  return ok;
}

#ifdef _WIN32
// Windows: the stop requests of the POSIX case below are console control events here, which
// Wine does not deliver reliably to another process's console group; scripts/windows-test.sh
// sends Ctrl+C to the agent under Wine and checks that it ends cleanly with exit code 0. The
// refusal of a second agent on the fixed dashboard port is the same on both.
TEST(AgentHostTest, RunCommandRefusesASecondAgentOnTheDashboardPort) {
  if (!portFree(kDashboardPort)) GTEST_SKIP() << "127.0.0.1:18089 is in use on this machine";
  testkit::TempDir dir;
  testkit::TestServer coordinator;
  coordinator.route("POST", "/api/v1/nodes/n1/heartbeat",
                    [](const testkit::RecordedRequest&) { return Reply::json(200, R"({"id":"n1"})"); });
  const fs::path yaml = writeAgentFiles(dir.path(), coordinator.url());
  AgentProcess first(dir.path(), {"run", "-config", pathToUtf8(yaml)});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([&] { return first.out().find("\"agent started\"") != std::string::npos; }, 30s))
      << first.out() << first.err();

  // A second agent (with a coordinator of its own) is refused before it contacts it.
  testkit::TempDir secondDir;
  testkit::TestServer secondCoordinator;
  const fs::path secondYaml = writeAgentFiles(secondDir.path(), secondCoordinator.url());
  auto second = testkit::runSubprocess(INKFOLD_AGENT_BINARY, withArgs({"run", "-config", pathToUtf8(secondYaml)}));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->exitCode, 1);
  EXPECT_NE(second->out.find("start local dashboard: "), std::string::npos)
      << second->out << "\nfirst agent:\n" << first.out() << first.err();
  EXPECT_TRUE(secondCoordinator.requests().empty());
  // The first one still serves the dashboard.
  testkit::RawConnection page(kDashboardPort);
  auto res = page.roundTrip("GET / HTTP/1.1\r\nHost: 127.0.0.1:18089\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
}
#else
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

  // The same program under more stop requests, one run after the other on the fixed port.
  ASSERT_TRUE(eventually([] { return nothingListens(kDashboardPort); }, 10s));
  // 1. SIGTERM while the completion request waits for its answer: the assignment's fail report
  //    goes out on its detached context while the process ends, exit code 0, whole log lines.
  {
    SCOPED_TRACE("SIGTERM during the completion");
    testkit::TempDir dir;
    testkit::TestServer coordinator;
    testkit::FakeObjectStore store;
    testkit::FakeUploadCoordinator uploads(coordinator, store, "asg-1");
    const std::string input = testkit::makePdf({"Page one"});
    store.putObject("inputs/report.pdf", input);
    std::atomic<bool> claimed{false};
    coordinator.route("POST", "/api/v1/nodes/n1/heartbeat", [](const RecordedRequest&) {
      return Reply::json(200, R"({"id":"n1","requested_capacity":1,"capacity_limit":1})");
    });
    coordinator.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const RecordedRequest&) {
      if (claimed.exchange(true)) return Reply::empty(204);
      ClaimResponse c = pipelinetest::makeStoredInputClaim("asg-1", store.url("inputs/report.pdf"), input);
      return Reply::json(200, encodeRecord(c).value());
    });
    coordinator.setFallback([](const RecordedRequest& r) {
      if (r.path.ends_with("/renew")) return Reply::json(200, R"({"cancel_requested":false})");
      return Reply::json(200, "{}");
    });
    Reply held = Reply::json(200, "{}");
    held.stallHeaders = true;
    coordinator.enqueue("POST", "/api/v1/assignments/asg-1/complete", held);
    // The fail report is refused at once, so its log record races the end of the process.
    coordinator.enqueue("POST", "/api/v1/assignments/asg-1/fail", Reply::apiError(500, "internal", "down"));

    const fs::path yaml = writeAgentFiles(dir.path(), coordinator.url());
    AgentProcess agent(dir.path(), {"run", "-config", yaml.string()});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return !coordinator.requestsTo("POST", "/api/v1/assignments/asg-1/complete").empty(); },
                           30s))
        << agent.out() << agent.err();
    agent.signal(SIGTERM);
    auto status = agent.wait(15s);
    ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << agent.out();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << agent.err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << agent.out() << agent.err();
    expectWholeJsonLines(agent.out());
    EXPECT_NE(agent.out().find("\"agent started\""), std::string::npos);
    EXPECT_EQ(agent.out().find("\"agent stopped\""), std::string::npos);
    expectNoSanitizerReport(agent.err());
    coordinator.stop();
  }

  // 2. A second interrupt while the shutdown waits for an open dashboard request ends the
  //    process at once by the interrupt itself, instead of being swallowed.
  {
    SCOPED_TRACE("second interrupt");
    testkit::TempDir dir;
    testkit::TestServer coordinator;
    coordinator.route("POST", "/api/v1/nodes/n1/heartbeat", [](const RecordedRequest&) {
      return Reply::json(200, R"({"id":"n1","requested_capacity":1,"capacity_limit":1})");
    });
    coordinator.setFallback([](const RecordedRequest&) { return Reply::empty(204); });
    const fs::path yaml = writeAgentFiles(dir.path(), coordinator.url());
    AgentProcess agent(dir.path(), {"run", "-config", yaml.string()});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(eventually([&] { return agent.out().find("\"agent started\"") != std::string::npos; }, 30s))
        << agent.out() << agent.err();
    // A request whose head never ends keeps the dashboard's graceful shutdown busy (up to 3 s).
    testkit::RawConnection slow(kDashboardPort);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    std::this_thread::sleep_for(100ms);
    agent.signal(SIGINT);
    // The shutdown is under way once the listener is closed.
    EXPECT_TRUE(eventually([] { return nothingListens(kDashboardPort); }, 2s));
    const auto second = Clock::now();
    agent.signal(SIGINT);
    auto status = agent.wait(10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit code " << WEXITSTATUS(*status) << " after "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - second).count()
                                      << " ms: the second interrupt was swallowed";
    EXPECT_EQ(WTERMSIG(*status), SIGINT);
    expectNoSanitizerReport(agent.err());
  }
}


// The process state letter of `pid` in /proc ('T' when stopped); '?' when it cannot be read.
char procState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The agent as the owner's PC runs it (its configuration file, host, Runner, the system's own
// process list, the stand-in engine), in process with any free dashboard port, so that an agent
// or test holding 127.0.0.1:18089 does not matter: a program named in pause_when.programs starts
// while an assignment runs; claims stop within 15 s, and come back once the program ends. The
// running assignment completes: it goes on during the pause, or with suspend_running its engine
// is stopped (its stall clock with it) while the lease is still renewed, and goes on afterwards.
TEST(AgentHostTest, AListedProgramPausesClaimsOfTheRunningAgent) {
  for (bool suspend : {false, true}) {
    SCOPED_TRACE(suspend ? "suspend_running: true" : "suspend_running: false");
    testkit::TempDir dir;
    testkit::TestServer coordinator;
    testkit::FakeObjectStore store;
    testkit::FakeUploadCoordinator uploads(coordinator, store, "asg-1");
    const std::string input = testkit::makePdf({"Page one", "Page two", "Page three"});
    store.putObject("inputs/report.pdf", input);
    std::atomic<int> claims{0};
    coordinator.route("POST", "/api/v1/nodes/n1/heartbeat", [](const RecordedRequest&) {
      return Reply::json(200, R"({"id":"n1","requested_capacity":2,"capacity_limit":2})");
    });
    coordinator.route("POST", "/api/v1/nodes/n1/assignments/claim", [&](const RecordedRequest&) {
      if (++claims > 1) return Reply::empty(204);
      ClaimResponse c = pipelinetest::makeStoredInputClaim("asg-1", store.url("inputs/report.pdf"), input);
      return Reply::json(200, encodeRecord(c).value());
    });
    coordinator.setFallback([](const RecordedRequest& r) {
      if (r.path.ends_with("/renew")) return Reply::json(200, R"({"cancel_requested":false})");
      return Reply::json(200, "{}");
    });
    // A program of our own under a name nothing else has: a copy of sleep.
    const fs::path probe = dir.path() / "inkfold-pause-probe";
    fs::copy_file("/bin/sleep", probe);
    const fs::path enginePid = dir.path() / "engine.pid";
    const fs::path yaml = writeAgentFiles(
        dir.path(), coordinator.url(),
        "  environment:\n    STANDIN_SLOW_MS: '8000'\n    STANDIN_PID_FILE: '" + pathToUtf8(enginePid) + "'\n" +
            "slots:\n  mode: manual\n  fixed: 2\n"
            "pause_when:\n  programs: [inkfold-pause-probe]\n  suspend_running: " + (suspend ? "true" : "false") + "\n");
    auto config = LoadConfig(yaml);
    ASSERT_TRUE(config.has_value()) << config.error().message();
    // runAgent may return while an assignment's task still reports (the agent then ends with
    // _Exit and never destroys its logger), so each case's log lives as long as the process.
    struct CaseLog {
      pipelinetest::LogSink sink;
      std::ostream stream{&sink};
      Logger logger{stream};
    };
    static auto* const caseLogs = new std::vector<std::unique_ptr<CaseLog>>();
    CaseLog& log = *caseLogs->emplace_back(std::make_unique<CaseLog>());
    pipelinetest::LogSink& sink = log.sink;
    Logger& logger = log.logger;
    HostOptions options;
    options.dashboardPort = 0;
    options.watchSignals = false;
    std::atomic<HeadlessTray*> tray{nullptr};
    options.makeTray = [&] {
      auto t = std::make_unique<HeadlessTray>();
      tray = t.get();
      return t;
    };
    options.prepareRunner = [](Runner& r) { r.leaseRenewEvery = 1s; };
    std::atomic<bool> done{false};
    std::thread host([&] {
      auto st = runAgent(logger, *config, options);
      EXPECT_TRUE(st.has_value()) << st.error().message();
      done = true;
    });
    struct StopHost {
      std::atomic<HeadlessTray*>& tray;
      std::atomic<bool>& done;
      std::thread& host;
      ~StopHost() {
        while (tray.load() == nullptr && !done) std::this_thread::sleep_for(10ms);
        if (tray.load() != nullptr) tray.load()->quit();
        host.join();
      }
    } stopHost{tray, done, host};
    ASSERT_TRUE(eventually([&] { return !coordinator.requestsTo("POST", "/api/v1/assignments/asg-1/start").empty(); }, 30s))
        << sink.text();
    pid_t engine = 0;
    eventually([&] {
      std::string text = readFile(enginePid).value_or("");
      if (text.empty() || text.back() != '\n') return false;
      engine = static_cast<pid_t>(std::stol(text));
      return true;
    }, 10s);

    // The probe runs until the test ends it (or the guard, if the test leaves early).
    std::string probeText = probe.string(), seconds = "60";
    char* probeArgv[] = {probeText.data(), seconds.data(), nullptr};
    pid_t probePid = 0;
    ASSERT_EQ(posix_spawn(&probePid, probeText.c_str(), nullptr, nullptr, probeArgv, environ), 0);
    struct ProbeGuard {
      pid_t pid;
      void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = 0;
      }
      ~ProbeGuard() { end(); }
    } probeGuard{probePid};
    const auto started = Clock::now();
    ASSERT_TRUE(eventually([&] { return !sink.records("work paused").empty(); }, 20s)) << sink.text();
    EXPECT_LT(Clock::now() - started, 15s);
    EXPECT_EQ(sink.records("work paused")[0]["program"], "inkfold-pause-probe");
    const int claimsAtPause = claims.load();
    const auto renewals = [&] { return coordinator.requestsTo("POST", "/api/v1/assignments/asg-1/renew").size(); };
    if (suspend) {
      // The engine stands still while its lease is renewed; the assignment is not done meanwhile.
      ASSERT_GT(engine, 0) << "the engine wrote no process id";
      EXPECT_TRUE(eventually([&] { return procState(engine) == 'T'; }, 10s)) << "state " << procState(engine);
      const size_t before = renewals();
      EXPECT_TRUE(eventually([&] { return renewals() >= before + 2; }, 20s));
      EXPECT_EQ(procState(engine), 'T');
      EXPECT_TRUE(coordinator.requestsTo("POST", "/api/v1/assignments/asg-1/complete").empty());
      EXPECT_EQ(claims.load(), claimsAtPause);
      probeGuard.end();
      EXPECT_TRUE(eventually([&] { return procState(engine) != 'T'; }, 20s));
    }
    // The assignment that ran when the pause began completes; no claim goes out meanwhile.
    ASSERT_TRUE(eventually([&] { return !coordinator.requestsTo("POST", "/api/v1/assignments/asg-1/complete").empty(); },
                           60s))
        << sink.text();
    if (!suspend) {
      const size_t beats = coordinator.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size();
      ASSERT_TRUE(
          eventually([&] { return coordinator.requestsTo("POST", "/api/v1/nodes/n1/heartbeat").size() > beats; }, 30s));
      EXPECT_EQ(claims.load(), claimsAtPause);
      probeGuard.end();
    }
    ASSERT_TRUE(eventually([&] { return !sink.records("work resumed").empty(); }, 20s)) << sink.text();
    ASSERT_TRUE(eventually([&] { return claims.load() > claimsAtPause; }, 10s));
  }
}
#endif

}  // namespace
}  // namespace inkfold
