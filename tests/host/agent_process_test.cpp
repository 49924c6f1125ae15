// The agent as a program: "check" prints one line or only the error record; "run" ends with exit
// code 0 on SIGTERM even while an assignment's completion is still in flight (and, built with the
// sanitizers, without a report from them); a second interrupt during a slow shutdown ends the
// process at once with the signal's default action.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/crypto.hpp"
#include "runner/pipeline_testkit.hpp"
#include "testkit/object_store.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/raw_http.hpp"
#include "testkit/subprocess.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_server.hpp"

extern char** environ;

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipelinetest::eventually;
using testkit::RecordedRequest;
using testkit::Reply;

constexpr int kDashboardPort = 18089;  // fixed for the real program

const fs::path kStandin = fs::path(INKFOLD_TOOLS_DIR) / "mineru-standin";

// A started agent with standard output and error going to files; killed if the test leaves early.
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

bool portFree(int port) {
  testkit::RawConnection c(port);
  return !c.connected();
}

// Every line of the log is one whole JSON object.
void expectWholeJsonLines(const std::string& out) {
  for (const auto& line : testkit::splitLines(out)) EXPECT_TRUE(parseJson(line).has_value()) << line;
  EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
}

void expectNoSanitizerReport(const std::string& err) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}) {
    EXPECT_EQ(err.find(mark), std::string::npos) << err;
  }
}

// A configuration with stored credentials (no registration), the stand-in engine and a fast poll.
fs::path writeAgentFiles(const fs::path& dir, const std::string& serverURL) {
  EXPECT_TRUE(writeFilePrivate(dir / "agent-state.json",
                               R"({"stable_node_id":"host-00000000000000000000000000000001","node_id":"n1",)"
                               R"("node_token":"node-tok"})"));
  const fs::path yaml = dir / "agent.yaml";
  EXPECT_TRUE(writeFilePrivate(yaml, "server_url: " + serverURL +
                                         "\nallow_insecure_http: true\n"
                                         "node_name: exit-test\n"
                                         "state_file: " + (dir / "agent-state.json").string() + "\n"
                                         "history_file: " + (dir / "agent-history.json").string() + "\n"
                                         "work_dir: " + (dir / "work").string() + "\n"
                                         "poll_interval: 200ms\n"
                                         "engine:\n"
                                         "  type: mineru\n"
                                         "  command: " + kStandin.string() + "\n"));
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
  ASSERT_TRUE(writeFilePrivate(good, "server_url: https://coord.example\nwork_dir: " + (dir.path() / "work").string() +
                                         "\nengine:\n  type: mineru\n  command: " + kStandin.string() + "\n"));
  auto options = [&](const fs::path& yaml) {
    testkit::SubprocessOptions o;
    o.args = {"check", "-config", yaml.string()};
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
  ASSERT_TRUE(writeFilePrivate(bad, "server_url: https://coord.example\nwork_dir: " + (dir.path() / "work").string() +
                                        "\nengine:\n  type: mineru\n  command: " + missing.string() + "\n"));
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

// Both runs use the program's fixed dashboard port, so they run one after the other in one test.
TEST(AgentProgramTest, StopsCleanlyOnSignals) {
  if (!eventually([] { return portFree(kDashboardPort); }, 20s)) GTEST_SKIP() << "port 18089 is in use";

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
      ClaimResponse c = pipelinetest::makeClaim("asg-1");
      c.Input.DownloadURL = store.url("inputs/report.pdf");
      c.Input.Size = static_cast<int64_t>(input.size());
      Sha256 digest;
      digest.update(input);
      c.Input.SHA256 = digest.hexDigest();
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
    ASSERT_TRUE(eventually([] { return portFree(kDashboardPort); }, 10s));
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
    EXPECT_TRUE(eventually([] { return portFree(kDashboardPort); }, 2s));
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

}  // namespace
}  // namespace inkfold
#endif
