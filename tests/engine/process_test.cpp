// Child processes: program lookup, combined output, exit statuses, the interrupt and the end of
// the whole process tree (also what left the session), the end of a child whose agent was
// killed, and no descriptor leaks into children.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <mutex>

#include "engine/engine_fixture.hpp"
#include "platform/process.hpp"

namespace inkfold {
namespace {

using enginetest::TempDir;
using enginetest::writeText;
namespace fs = std::filesystem;

void makeProgram(const fs::path& p, fs::perms perms = fs::perms::owner_all) {
  writeText(p, "#!/bin/sh\nexit 0\n");
  fs::permissions(p, perms);
}

TEST(ProcessTest, LookPathTable) {
  TempDir t;
  makeProgram(t / "a/tool");
  makeProgram(t / "b/tool");
  makeProgram(t / "b/other");
  makeProgram(t / "c/plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(t / "d/tool.dir");
  fs::create_directories(t / "e/tool");  // a folder with the program's name
  std::string a = (t / "a").string(), b = (t / "b").string(), c = (t / "c").string(), e = (t / "e").string();

  struct Case {
    const char* name;
    std::string program;
    std::string path;
    std::string want;  // found path, or the error text
  };
  std::vector<Case> cases = {
      {"first directory wins", "tool", a + ":" + b, (t / "a/tool").string()},
      {"empty entries skipped", "other", "::" + a + "::" + b, (t / "b/other").string()},
      {"folder of that name skipped", "tool", e + ":" + b, (t / "b/tool").string()},
      {"not executable", "plain", c, "exec: \"plain\": executable file not found in $PATH"},
      {"not found", "mineru", a + ":" + b, "exec: \"mineru\": executable file not found in $PATH"},
      {"empty name", "", a, "exec: \"\": executable file not found in $PATH"},
      {"path form used as given", (t / "c/../a/tool").string(), "", (t / "c/../a/tool").string()},
      {"path form not executable", (t / "c/plain").string(), a,
       "exec: " + quote((t / "c/plain").string()) + ": stat " + (t / "c/plain").string() + ": Permission denied"},
  };
  for (const auto& cs : cases) {
    auto found = lookPathIn(cs.program, cs.path);
    std::string got = found ? found->string() : found.error().message();
    EXPECT_EQ(got, cs.want) << cs.name;
  }
}

TEST(ProcessTest, LookPathRefusesCurrentAndRelativeDirectories) {
  TempDir t;
  makeProgram(t / "bin/tool");
  makeProgram(t / "abs/tool");
  fs::path old = fs::current_path();
  fs::current_path(t.path());
  auto dot = lookPathIn("tool", ".:bin");
  auto relativeThenAbsolute = lookPathIn("tool", "bin:" + (t / "abs").string());
  fs::current_path(old);
  ASSERT_FALSE(dot.has_value());
  EXPECT_EQ(dot.error().message(), "exec: \"tool\": cannot run executable found relative to current directory");
  ASSERT_TRUE(relativeThenAbsolute.has_value());
  EXPECT_EQ(*relativeThenAbsolute, t / "abs/tool");
}

Status runSh(const Context& ctx, const std::string& script, std::string* out, std::vector<std::string> env = {}) {
  ProcessLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  if (!env.empty()) launch.env = env;
  launch.outputGrace = std::chrono::milliseconds(300);
  return runProcess(ctx, launch, [&](std::string_view b) { out->append(b); });
}

TEST(ProcessTest, CombinedOutputAndExitStatuses) {
  std::string out;
  ASSERT_TRUE(runSh(Context::background(), "echo one; echo two >&2; echo three", &out).has_value());
  EXPECT_EQ(out, "one\ntwo\nthree\n");

  out.clear();
  auto failed = runSh(Context::background(), "echo bad; exit 3", &out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 3");
  EXPECT_EQ(out, "bad\n");

  out.clear();
  auto signalled = runSh(Context::background(), "kill -TERM $$", &out);
  ASSERT_FALSE(signalled.has_value());
  EXPECT_EQ(signalled.error().message(), "signal: terminated");

  out.clear();
  auto env = runSh(Context::background(), "echo \"$ONLY_THIS\"; read x; echo \"read:$x\"", &out, {"ONLY_THIS=yes"});
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(out, "yes\nread:\n");  // standard input is empty

  ProcessLaunch missing;
  missing.program = "/nonexistent/program";
  auto notStarted = runProcess(Context::background(), missing, [](std::string_view) {});
  ASSERT_FALSE(notStarted.has_value());
  EXPECT_EQ(notStarted.error().message(), "start /nonexistent/program: No such file or directory");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  std::string out;
  ProcessLaunch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "a b", "$(id)", "*", "", "'\""};
  ASSERT_TRUE(runProcess(Context::background(), launch, [&](std::string_view b) { out.append(b); }).has_value());
  EXPECT_EQ(out, "[a b][$(id)][*][]['\"]");
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  TempDir t;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::string pidFile = (t / "grandchild").string();
  std::thread canceller([&, cancel = cancel] {
    enginetest::waitForPidFile(pidFile);
    cancel();
  });
  std::string out;
  auto run = runSh(ctx, "sleep 30 & echo $! > " + pidFile + "; wait", &out);
  canceller.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "signal: killed");
  EXPECT_TRUE(run.error().is(errCanceled()));
  auto grandchild = enginetest::waitForPidFile(pidFile);
  ASSERT_TRUE(grandchild.has_value());
  EXPECT_TRUE(enginetest::waitGone(*grandchild));
}

TEST(ProcessTest, LeftoverWorkersAreEndedAndDoNotHoldTheRunOpen) {
  TempDir t;
  std::string pidFile = (t / "worker").string();
  std::string out;
  // The worker keeps the output pipe open after the main process exits successfully.
  auto run = runSh(Context::background(), "sleep 30 & echo $! > " + pidFile + "; echo done", &out);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(out, "done\n");
  auto worker = enginetest::waitForPidFile(pidFile);
  ASSERT_TRUE(worker.has_value());
  EXPECT_TRUE(enginetest::waitGone(*worker));
}

TEST(ProcessTest, OutputHeldByEscapedProcessStopsAfterGrace) {
  TempDir t;
  std::string pidFile = (t / "escaped").string();
  std::string out;
  // setsid leaves the group, so only the grace ends the read.
  auto run = runSh(Context::background(), "setsid sleep 30 & echo $! > " + pidFile + "; echo main", &out);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(out, "main\n");
  if (auto pid = enginetest::waitForPidFile(pidFile)) ::kill(*pid, SIGKILL);
}

// An engine like MinerU's command line in local mode: it starts a service that leaves its session
// (so a group kill misses it) and ignores SIGINT (a background job of sh), writes its own id and
// then works until stopped. On SIGINT it notes the interrupt and then, by `onInterrupt`: stops
// its service and exits ("stop-service", MinerU's cleanup), exits and leaves the service
// ("leave"), or carries on ("ignore"). With `end` "fail" it exits 1 as soon as it has started.
fs::path writeTreeEngine(const fs::path& dir) {
  return enginetest::writeScript(dir / "engine", R"SH(d="$1"; on_int="$2"; end="$3"
trap 'echo interrupted >> "$d/interrupted"
  case "$on_int" in
    stop-service) kill -TERM "$(cat "$d/service.pid")"; exit 130 ;;
    leave) exit 130 ;;
  esac' INT
setsid sh -c 'echo $$ > "$0/service.tmp" && mv "$0/service.tmp" "$0/service.pid"; exec sleep 60' "$d" &
while [ ! -s "$d/service.pid" ]; do sleep 0.01; done
echo $$ > "$d/engine.tmp" && mv "$d/engine.tmp" "$d/engine.pid"
[ "$end" = fail ] && exit 1
while :; do sleep 0.05; done)SH");
}

// The agent is a child subreaper while it runs; tests turn it on for their own duration.
struct SubreaperGuard {
  SubreaperGuard() { becomeChildSubreaper(true); }
  ~SubreaperGuard() { becomeChildSubreaper(false); }
};

TEST(ProcessTreeTest, StoppedRunInterruptsFirstAndLeavesNothingRunning) {
  SubreaperGuard subreaper;
  struct Case {
    const char* onInterrupt;
    bool deadline;  // ended by a time limit, as a stalled run is, instead of a cancel
    bool waitsForGrace;
  } cases[] = {
      {"stop-service", false, false},
      {"leave", true, false},
      {"ignore", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.onInterrupt);
    TempDir t;
    ProcessLaunch launch;
    launch.program = writeTreeEngine(t.path());
    launch.args = {t.path().string(), c.onInterrupt, "work"};
    launch.outputGrace = std::chrono::milliseconds(300);
    ASSERT_EQ(launch.interruptGrace, std::chrono::seconds(3));
    auto [ctx, cancel] = c.deadline ? Context::withTimeout(Context::background(), std::chrono::hours(1))
                                    : Context::withCancel(Context::background());
    Clock::time_point stoppedAt;
    std::thread canceller([&, cancel = cancel] {
      enginetest::waitForPidFile(t / "engine.pid");
      stoppedAt = Clock::now();
      cancel();
    });
    std::string out;
    Status run = runProcess(ctx, launch, [&](std::string_view b) { out.append(b); });
    auto took = Clock::now() - stoppedAt;
    canceller.join();
    ASSERT_FALSE(run.has_value()) << out;
    EXPECT_EQ(run.error().message(), "signal: killed");
    EXPECT_TRUE(run.error().is(errCanceled()));
    EXPECT_EQ(enginetest::readText(t / "interrupted"), "interrupted\n") << "the engine got no interrupt first";
    if (c.waitsForGrace) {
      EXPECT_GE(took, std::chrono::milliseconds(2900));
      EXPECT_LT(took, std::chrono::milliseconds(5000));
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the engine stopped by itself, no need to wait for the kill";
    }
    auto engine = enginetest::waitForPidFile(t / "engine.pid");
    auto service = enginetest::waitForPidFile(t / "service.pid");
    ASSERT_TRUE(engine && service);
    // Gone at once, not after a while: runProcess returns when the tree has ended.
    EXPECT_FALSE(enginetest::processAlive(*engine));
    EXPECT_FALSE(enginetest::processAlive(*service)) << "the service that left the session still runs";
  }
}

TEST(ProcessTreeTest, FailedRunLeavesNoServiceBehind) {
  SubreaperGuard subreaper;
  TempDir t;
  ProcessLaunch launch;
  launch.program = writeTreeEngine(t.path());
  launch.args = {t.path().string(), "stop-service", "fail"};
  launch.outputGrace = std::chrono::milliseconds(300);
  std::string out;
  Status run = runProcess(Context::background(), launch, [&](std::string_view b) { out.append(b); });
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "exit status 1");
  auto service = enginetest::waitForPidFile(t / "service.pid");
  ASSERT_TRUE(service.has_value());
  EXPECT_FALSE(enginetest::processAlive(*service)) << "the service the failed engine left still runs";
  // It was adopted and reaped, not left as a zombie of ours.
  EXPECT_EQ(::waitpid(*service, nullptr, WNOHANG), -1);
  EXPECT_FALSE(fs::exists(t / "interrupted"));
}

TEST(ProcessTreeTest, StoppedPublishedMinerULeavesNoServiceRunning) {
  // The emulator of the published MinerU in local mode: its temporary service leaves the session.
  // It stops that service itself when interrupted; a stubborn service (deaf to SIGINT, SIGTERM and
  // the end of its input) is killed after the grace.
  SubreaperGuard subreaper;
  struct Case {
    const char* stubborn;
    bool waitsForGrace;
  } cases[] = {{"0", false}, {"2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("MINERU_EMU_SERVICE_STUBBORN=") + c.stubborn);
    TempDir t;
    writeText(t / "in.pdf", testkit::makePdf({"one", "two"}));
    ProcessLaunch launch;
    launch.program = fs::path(INKFOLD_TOOLS_DIR) / "tools/mineru-published/mineru";
    launch.args = {"-p", (t / "in.pdf").string(), "-o", (t / "out").string(), "-b", "pipeline"};
    launch.env = currentEnvironment();
    launch.env->push_back("MINERU_EMU_PAGE_DELAY_MS=60000");
    launch.env->push_back("MINERU_EMU_POLL_MS=50");
    launch.env->push_back(std::string("MINERU_EMU_SERVICE_STUBBORN=") + c.stubborn);
    launch.env->push_back("MINERU_EMU_SERVICE_PID_FILE=" + (t / "service.pid").string());
    auto [ctx, cancel] = Context::withCancel(Context::background());
    Clock::time_point stoppedAt;
    std::string out;
    std::mutex outMu;
    std::thread canceller([&, cancel = cancel] {
      // Stopped while the service parses, after the command line has handed it the document.
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lock(outMu);
          if (out.find("Submitting") != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stoppedAt = Clock::now();
      cancel();
    });
    Status run = runProcess(ctx, launch, [&](std::string_view b) {
      std::lock_guard lock(outMu);
      out.append(b);
    });
    auto took = Clock::now() - stoppedAt;
    canceller.join();
    ASSERT_FALSE(run.has_value()) << out;
    EXPECT_EQ(run.error().message(), "signal: killed");
    auto service = enginetest::waitForPidFile(t / "service.pid");
    ASSERT_TRUE(service.has_value()) << out;
    EXPECT_FALSE(enginetest::processAlive(*service)) << "MinerU's service still runs\n" << out;
    if (c.waitsForGrace) {
      EXPECT_GE(took, std::chrono::milliseconds(2900)) << out;
    } else {
      // MinerU's own cleanup ran: click's last words after the interrupt.
      EXPECT_NE(out.find("Aborted!"), std::string::npos) << out;
      EXPECT_LT(took, std::chrono::milliseconds(2900)) << out;
    }
    EXPECT_LT(took, std::chrono::seconds(6));
  }
}

TEST(ProcessTreeTest, EngineEndsWhenItsAgentIsKilled) {
  // The agent's `check` runs the engine's version query; the agent is killed meanwhile.
  TempDir t;
  fs::path engine = enginetest::writeScript(t / "mineru", "echo $$ > '" + (t / "engine.tmp").string() + "' && mv '" +
                                                              (t / "engine.tmp").string() + "' '" +
                                                              (t / "engine.pid").string() + "'\nexec sleep 60");
  enginetest::writeText(t / "agent.yaml", "server_url: http://127.0.0.1:9\nallow_insecure_http: true\nnode_name: n\n"
                                          "engine:\n  command: " + engine.string() + "\n");
  ProcessLaunch agent;
  agent.program = INKFOLD_AGENT_BINARY;
  agent.args = {"check", "-config", (t / "agent.yaml").string()};
  auto started = ChildProcess::start(agent);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto enginePid = enginetest::waitForPidFile(t / "engine.pid");
  ASSERT_TRUE(enginePid.has_value());
  ASSERT_EQ(::kill(started->pid(), SIGKILL), 0);
  // Looked at before the agent is waited for here: waiting would end what it left.
  EXPECT_TRUE(enginetest::waitGone(*enginePid, std::chrono::seconds(2))) << "the engine outlived its agent";
  EXPECT_EQ(started->wait().error().message(), "signal: killed");
}

TEST(ProcessTest, AlreadyEndedContextStartsNothing) {
  TempDir t;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  std::string out;
  auto run = runSh(ctx, "touch " + (t / "ran").string(), &out);
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().is(errCanceled()));
  EXPECT_FALSE(fs::exists(t / "ran"));
}

TEST(ProcessTest, NoDescriptorLeaksIntoChildren) {
  TempDir t;
  int opened = ::open((t / "leak").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(opened, 0);
  int leaky = ::fcntl(opened, F_DUPFD, 100);  // a copy without close-on-exec
  ::close(opened);
  ASSERT_GE(leaky, 100);
  std::string out;
  auto run = runSh(Context::background(), "ls /proc/self/fd", &out);
  ::close(leaky);
  ASSERT_TRUE(run.has_value());
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  std::istringstream lines(out);
  std::string fd;
  int count = 0;
  while (std::getline(lines, fd)) ++count;
  EXPECT_LE(count, 4) << out;
  EXPECT_EQ(out.find(std::to_string(leaky) + "\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace inkfold
