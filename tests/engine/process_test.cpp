// Child processes: program lookup, combined output, exit statuses, the interrupt and the end of
// the whole process tree (also what left the session), the end of a child whose agent was
// killed, and no descriptor (Windows: handle) leaks into children.
//
// The children are small scripts: shell scripts on POSIX, batch files (run by cmd.exe) on
// Windows, where the stand-in engine also serves as a program with a worker of its own. What
// exists on POSIX only (signals, sessions, the child subreaper, descriptors, permission bits) is
// checked there only, each case saying which Windows test covers the same behaviour.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <mutex>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "engine/mineru.hpp"
#include "base/text.hpp"
#include "engine/engine_fixture.hpp"
#include "platform/process.hpp"

namespace inkfold {
namespace {

using enginetest::pathList;
using enginetest::TempDir;
using enginetest::writeText;
namespace fs = std::filesystem;

// A program file `base` as lookPath finds it: `base` itself on POSIX (with its permission bits),
// `base`.exe on Windows (PATHEXT names what runs there).
fs::path programFile(const fs::path& base) {
#ifdef _WIN32
  return enginetest::withSuffix(base, ".exe");
#else
  return base;
#endif
}

fs::path makeProgram(const fs::path& base, [[maybe_unused]] fs::perms perms = fs::perms::owner_all) {
  fs::path p = programFile(base);
  writeText(p, "#!/bin/sh\nexit 0\n");
#ifndef _WIN32
  fs::permissions(p, perms);
#endif
  return p;
}

// Text as a child prints it: batch files end their lines with CR LF.
std::string lines(std::string text) {
#ifdef _WIN32
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
#else
  return text;
#endif
}

TEST(ProcessTest, LookPathTable) {
  TempDir t;
  makeProgram(t / "a/tool");
  makeProgram(t / "b/tool");
  makeProgram(t / "b/other");
  fs::create_directories(t / "d/tool.dir");
  fs::create_directories(programFile(t / "e/tool"));  // a folder with the program's name
  const fs::path a = t / "a", b = t / "b", c = t / "c", e = t / "e";
  const std::string notFound = std::string("executable file not found in ") + enginetest::kPathVariable;

  struct Case {
    const char* name;
    std::string program;
    std::string path;
    std::string want;  // found path, or the error text
  };
  std::vector<Case> cases = {
      {"first directory wins", "tool", pathList({a, b}), pathToUtf8(programFile(a / "tool"))},
      {"empty entries skipped", "other", pathList({"", a, "", b}), pathToUtf8(programFile(b / "other"))},
      {"folder of that name skipped", "tool", pathList({e, b}), pathToUtf8(programFile(b / "tool"))},
      {"not found", "mineru", pathList({a, b}), "exec: \"mineru\": " + notFound},
      {"empty name", "", pathList({a}), "exec: \"\": " + notFound},
      {"path form used as given", pathToUtf8(t / "c/../a/tool"), "", pathToUtf8(programFile(t / "c/../a/tool"))},
  };
#ifdef _WIN32
  // A file whose extension PATHEXT does not name does not run.
  writeText(t / "c/plain.txt", "text");
  cases.push_back({"extension not in PATHEXT", "plain", pathList({c}), "exec: \"plain\": " + notFound});
#else
  // Without the execute permission bit (POSIX's; Windows goes by PATHEXT, the case above).
  makeProgram(t / "c/plain", fs::perms::owner_read | fs::perms::owner_write);
  cases.push_back({"not executable", "plain", pathList({c}), "exec: \"plain\": " + notFound});
  cases.push_back({"path form not executable", (t / "c/plain").string(), pathList({a}),
                   "exec: " + quote((t / "c/plain").string()) + ": stat " + (t / "c/plain").string() +
                       ": Permission denied"});
#endif
  for (const auto& cs : cases) {
    auto found = lookPathIn(cs.program, cs.path);
    std::string got = found ? pathToUtf8(*found) : found.error().message();
    EXPECT_EQ(got, cs.want) << cs.name;
  }
}

TEST(ProcessTest, LookPathRefusesCurrentAndRelativeDirectories) {
  TempDir t;
  makeProgram(t / "bin/tool");
  makeProgram(t / "abs/tool");
  fs::path old = fs::current_path();
  fs::current_path(t.path());
  auto dot = lookPathIn("tool", pathList({".", "bin"}));
  auto relativeThenAbsolute = lookPathIn("tool", pathList({"bin", t / "abs"}));
  fs::current_path(old);
  ASSERT_FALSE(dot.has_value());
  EXPECT_EQ(dot.error().message(), "exec: \"tool\": cannot run executable found relative to current directory");
  ASSERT_TRUE(relativeThenAbsolute.has_value());
  EXPECT_EQ(*relativeThenAbsolute, programFile(t / "abs/tool"));
}

// Runs a small script: `sh` through /bin/sh -c on POSIX, `cmd` as a batch file on Windows.
Status runScript(const Context& ctx, [[maybe_unused]] const std::string& sh, [[maybe_unused]] const std::string& cmd,
                 std::string* out, std::vector<std::string> env = {}) {
  ProcessLaunch launch;
#ifdef _WIN32
  static TempDir scripts;
  static int serial = 0;
  launch.program = enginetest::writeScript(scripts / ("script" + std::to_string(serial++)), "", cmd);
#else
  launch.program = "/bin/sh";
  launch.args = {"-c", sh};
#endif
  if (!env.empty()) launch.env = env;
  launch.outputGrace = std::chrono::milliseconds(300);
  return runProcess(ctx, launch, [&](std::string_view b) { out->append(b); });
}

TEST(ProcessTest, CombinedOutputAndExitStatuses) {
  std::string out;
  ASSERT_TRUE(runScript(Context::background(), "echo one; echo two >&2; echo three", "echo one\necho two>&2\necho three",
                        &out)
                  .has_value());
  EXPECT_EQ(out, lines("one\ntwo\nthree\n"));

  out.clear();
  auto failed = runScript(Context::background(), "echo bad; exit 3", "echo bad\nexit /b 3", &out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 3");
  EXPECT_EQ(out, lines("bad\n"));

#ifndef _WIN32
  // A child ended by a signal (POSIX only; a Windows process has only its exit code).
  out.clear();
  auto signalled = runScript(Context::background(), "kill -TERM $$", "", &out);
  ASSERT_FALSE(signalled.has_value());
  EXPECT_EQ(signalled.error().message(), "signal: terminated");
#endif

  out.clear();
  auto env = runScript(Context::background(), "echo \"$ONLY_THIS\"; read x; echo \"read:$x\"",
                       "echo %ONLY_THIS%\nset /p x=\necho read:%x%", &out, {"ONLY_THIS=yes"});
  ASSERT_TRUE(env.has_value()) << env.error().message() << "\n" << out;
  EXPECT_EQ(out, lines("yes\nread:\n"));  // standard input is empty

  ProcessLaunch missing;
  missing.program = fs::path("/nonexistent/program");
  auto notStarted = runProcess(Context::background(), missing, [](std::string_view) {});
  ASSERT_FALSE(notStarted.has_value());
#ifdef _WIN32
  EXPECT_TRUE(notStarted.error().message().starts_with("start /nonexistent/program: ")) << notStarted.error().message();
#else
  EXPECT_EQ(notStarted.error().message(), "start /nonexistent/program: No such file or directory");
#endif
}

// A launch's working folder, and standard input a pipe the agent holds where the platform has
// one (a service that stops at the end of its input then ends with the agent).
TEST(ProcessTest, WorkingFolderAndHeldStandardInput) {
  TempDir t;
  const fs::path folder = t / "own folder";
  fs::create_directories(folder);
  ProcessLaunch launch;
#ifdef _WIN32
  launch.program = enginetest::writeScript(t / "where", "", "cd");
#else
  launch.program = "/bin/sh";
  launch.args = {"-c", "pwd; if [ -p /dev/stdin ]; then echo pipe; else echo other; fi"};
#endif
  launch.outputGrace = std::chrono::milliseconds(300);
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "input a pipe" : "input the null device");
    launch.workingDir = folder;
    launch.stdinPipe = pipe;
    std::string out;
    auto ran = runProcess(Context::background(), launch, [&](std::string_view b) { out.append(b); });
    ASSERT_TRUE(ran.has_value()) << ran.error().message() << "\n" << out;
    std::string first = out.substr(0, out.find_first_of("\r\n"));
    EXPECT_TRUE(fs::equivalent(pathFromUtf8(first), folder)) << out;
#ifndef _WIN32
    EXPECT_NE(out.find(pipe && childStdinPipeSupported() ? "\npipe\n" : "\nother\n"), std::string::npos) << out;
#endif
  }
  // A folder that is not there: the start fails, nothing runs.
  launch.workingDir = t / "missing";
  auto missing = runProcess(Context::background(), launch, [](std::string_view) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("start ")) << missing.error().message();
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  std::vector<std::string> args = {"a b", "$(id)", "*", "", "'\""};
  ProcessLaunch launch;
#ifdef _WIN32
  // The stand-in engine writes down the arguments it got; the Windows command line has its own
  // traps: backslashes before quotes, "%" and non-ASCII letters.
  TempDir t;
  for (const char* more : {"trailing\\", "back\\\\\"slash", "%PATH%", "\xE6\x8A\xA5\xE5\x91\x8A (1).pdf", "tab\there"}) {
    args.push_back(more);
  }
  launch.program = enginetest::standinBinary();
  launch.args = args;
  launch.env = currentEnvironment();
  launch.env->push_back("STANDIN_RECORD=" + pathToUtf8(t / "argv.json"));
  (void)runProcess(Context::background(), launch, [](std::string_view) {});  // it fails then: no input
  auto record = parseJson(enginetest::readText(t / "argv.json"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["args"].get<std::vector<std::string>>(), args);
#else
  std::string out;
  launch.program = "/bin/sh";
  launch.args = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  ASSERT_TRUE(runProcess(Context::background(), launch, [&](std::string_view b) { out.append(b); }).has_value());
  EXPECT_EQ(out, "[a b][$(id)][*][]['\"]");
#endif
}

// A program that starts a worker, writes the worker's id to `pidFile` and then works until stopped
// (`keepWorking`) or exits at once with "done", leaving the worker behind.
ProcessLaunch programWithWorker(const TempDir& t, const fs::path& pidFile, bool keepWorking) {
  ProcessLaunch launch;
#ifdef _WIN32
  // The stand-in engine parsing slowly, with a worker of its own.
  writeText(t / "in.pdf", testkit::makePdf({"one", "two"}));
  launch.program = enginetest::standinBinary();
  launch.args = {"-p", pathToUtf8(t / "in.pdf"), "-o", pathToUtf8(t / "out"), "-m", "auto"};
  launch.env = currentEnvironment();
  launch.env->push_back("STANDIN_SPAWN_CHILD=1");
  launch.env->push_back("STANDIN_CHILD_PID_FILE=" + pathToUtf8(pidFile));
  launch.env->push_back(std::string("STANDIN_SLOW_MS=") + (keepWorking ? "600000" : "0"));
#else
  (void)t;
  launch.program = "/bin/sh";
  launch.args = {"-c", "sleep 30 & echo $! > " + pidFile.string() + (keepWorking ? "; wait" : "; echo done")};
#endif
  launch.outputGrace = std::chrono::milliseconds(300);
  return launch;
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  TempDir t;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  const fs::path pidFile = t / "grandchild";
  std::thread canceller([&, cancel = cancel] {
    enginetest::waitForPidFile(pidFile);
    cancel();
  });
  std::string out;
  auto run = runProcess(ctx, programWithWorker(t, pidFile, true), [&](std::string_view b) { out.append(b); });
  canceller.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "signal: killed");
  EXPECT_TRUE(run.error().is(errCanceled()));
  auto grandchild = enginetest::waitForPidFile(pidFile);
  ASSERT_TRUE(grandchild.has_value()) << out;
  EXPECT_TRUE(enginetest::waitGone(*grandchild));
}

TEST(ProcessTest, LeftoverWorkersAreEndedAndDoNotHoldTheRunOpen) {
  TempDir t;
  const fs::path pidFile = t / "worker";
  std::string out;
  // The worker keeps the output pipe open after the main process exits successfully.
  auto run = runProcess(Context::background(), programWithWorker(t, pidFile, false),
                        [&](std::string_view b) { out.append(b); });
  ASSERT_TRUE(run.has_value()) << run.error().message() << "\n" << out;
#ifndef _WIN32
  EXPECT_EQ(out, "done\n");
#endif
  auto worker = enginetest::waitForPidFile(pidFile);
  ASSERT_TRUE(worker.has_value());
  EXPECT_TRUE(enginetest::waitGone(*worker));
}

#ifndef _WIN32
// Helpers and cases of POSIX's sessions, signals and child subreaper. On Windows no process
// leaves the job object its engine runs in, and the interrupt is CTRL_BREAK_EVENT, which Wine
// cannot deliver to a console process group: WindowsProcessTest's cancellation and left-behind
// worker cases (tests/platform/windows) prove that side.
Status runSh(const Context& ctx, const std::string& script, std::string* out) {
  return runScript(ctx, script, "", out);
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

#endif  // !_WIN32

#ifdef _WIN32
// The engine fails while its worker runs: the worker ends with it, in the job object.
TEST(ProcessTreeTest, FailedRunLeavesNoServiceBehind) {
  TempDir t;
  ProcessLaunch launch = programWithWorker(t, t / "service.pid", false);
  launch.env->push_back("STANDIN_FAIL=1");
  std::string out;
  Status run = runProcess(Context::background(), launch, [&](std::string_view b) { out.append(b); });
  ASSERT_FALSE(run.has_value()) << out;
  EXPECT_EQ(run.error().message(), "exit status 1");
  auto service = enginetest::waitForPidFile(t / "service.pid");
  ASSERT_TRUE(service.has_value());
  EXPECT_FALSE(enginetest::processAlive(*service)) << "the worker the failed engine left still runs";
}
#else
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
#endif

TEST(ProcessTreeTest, StoppedPublishedMinerULeavesNoServiceRunning) {
  // The emulator of the published MinerU in local mode: its temporary service leaves the session.
  // It stops that service itself when interrupted; a stubborn service (deaf to SIGINT, SIGTERM and
  // the end of its input) is killed after the grace.
  // On Windows the service stays in the engine's job object and Ctrl+Break ends MinerU at once (no
  // cleanup of its own, as with Python's default handler); under Wine, which cannot deliver it,
  // the run is killed at once. Either way the service must not outlive the run.
#ifdef _WIN32
  struct Case {
    const char* stubborn;
    bool waitsForGrace;
  } cases[] = {{"0", false}};
  const fs::path program = fs::path(INKFOLD_TOOLS_DIR) / "tools/mineru-published/mineru.exe";
#else
  SubreaperGuard subreaper;
  struct Case {
    const char* stubborn;
    bool waitsForGrace;
  } cases[] = {{"0", false}, {"2", true}};
  const fs::path program = fs::path(INKFOLD_TOOLS_DIR) / "tools/mineru-published/mineru";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("MINERU_EMU_SERVICE_STUBBORN=") + c.stubborn);
    TempDir t;
    writeText(t / "in.pdf", testkit::makePdf({"one", "two"}));
    ProcessLaunch launch;
    launch.program = program;
    launch.args = {"-p", pathToUtf8(t / "in.pdf"), "-o", pathToUtf8(t / "out"), "-b", "pipeline"};
    std::map<std::string, std::string> vars = {{"MINERU_EMU_PAGE_DELAY_MS", "60000"},
                                               {"MINERU_EMU_POLL_MS", "50"},
                                               {"MINERU_EMU_SERVICE_STUBBORN", c.stubborn},
                                               {"MINERU_EMU_SERVICE_PID_FILE", pathToUtf8(t / "service.pid")}};
    // Killed before its cleanup, MinerU leaves its client's folder in its temporary folder (the
    // inherited TMP and TEMP replaced: Windows reads the first of two entries of one name).
    for (const auto& [name, value] : testkit::tempFolderEnv(t / "tmp")) vars[name] = value;
    launch.env = mergeEnvironment(currentEnvironment(), vars);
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
#ifndef _WIN32
    if (c.waitsForGrace) {
      EXPECT_GE(took, std::chrono::milliseconds(2900)) << out;
    } else {
      // MinerU's own cleanup ran: click's last words after the interrupt.
      EXPECT_NE(out.find("Aborted!"), std::string::npos) << out;
      EXPECT_LT(took, std::chrono::milliseconds(2900)) << out;
    }
#endif
    EXPECT_LT(took, std::chrono::seconds(6));
  }
}

#ifdef _WIN32
// The first process named `name` found whose parent is `parent`, waited for up to 10 s; 0 when
// none came.
DWORD waitForChildOf(DWORD parent, const wchar_t* name) {
  for (int i = 0; i < 1000; ++i) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok && found == 0; ok = ::Process32NextW(snapshot, &entry)) {
      if (entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, name) == 0) found = entry.th32ProcessID;
    }
    ::CloseHandle(snapshot);
    if (found != 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// The agent's `check` runs the engine's version query; the agent is killed meanwhile (as the Task
// Manager's "End task" does): the job object the engine runs in closes with the agent. The engine
// is a batch file that notes its start and then runs a worker: once it has noted it, it runs (it
// is put into the job before it is resumed), and so does the worker it starts.
TEST(ProcessTreeTest, EngineEndsWhenItsAgentIsKilled) {
  TempDir t;
  const fs::path started = t / "started";
  fs::path engine = enginetest::writeScript(t / "mineru", "", "type nul > \"" + pathToUtf8(started) + "\"\n" +
                                                                  enginetest::cmdSleep());
  enginetest::writeText(t / "agent.yaml", "server_url: http://127.0.0.1:9\nallow_insecure_http: true\nnode_name: n\n"
                                          "engine:\n  command: '" + pathToUtf8(engine) + "'\n");
  ProcessLaunch launch;
  launch.program = INKFOLD_AGENT_BINARY;
  launch.args = {"check", "-config", pathToUtf8(t / "agent.yaml")};
  auto agent = ChildProcess::start(launch);
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started)) << "the agent started no engine";
  DWORD shell = waitForChildOf(static_cast<DWORD>(agent->pid()), L"cmd.exe");
  ASSERT_NE(shell, 0u);
  DWORD worker = waitForChildOf(shell, L"mineru-standin.exe");
  ASSERT_NE(worker, 0u);
  HANDLE agentProcess = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(agent->pid()));
  ASSERT_NE(agentProcess, nullptr);
  EXPECT_TRUE(::TerminateProcess(agentProcess, 1));
  ::CloseHandle(agentProcess);
  // Looked at before the agent is waited for here: waiting would end what it left.
  EXPECT_TRUE(enginetest::waitGone(static_cast<pid_t>(shell), std::chrono::seconds(2))) << "the engine outlived its agent";
  EXPECT_TRUE(enginetest::waitGone(static_cast<pid_t>(worker), std::chrono::seconds(2))) << "its worker outlived the agent";
  EXPECT_EQ(agent->wait().error().message(), "exit status 1");
}
#else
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
#endif

// Whether every thread of process `pid` is suspended (Windows: its suspend count is above zero,
// read by suspending once more and resuming at once) or stopped (POSIX: state T in /proc). None
// when the process cannot be looked at.
std::optional<bool> processSuspended(long pid) {
#ifdef _WIN32
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  std::optional<bool> all;
  for (BOOL ok = ::Thread32First(snapshot, &entry); ok; ok = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != static_cast<DWORD>(pid)) continue;
    HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
    if (thread == nullptr) continue;
    DWORD before = ::SuspendThread(thread);
    if (before != static_cast<DWORD>(-1)) {
      ::ResumeThread(thread);
      all = all.value_or(true) && before > 0;
    }
    ::CloseHandle(thread);
  }
  ::CloseHandle(snapshot);
  return all;
#else
  std::string stat = enginetest::readText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2] == 'T' || stat[close + 2] == 't';
#endif
}

// The stand-in engine with a worker, parsing a long document slowly, suspended and resumed through
// its launch's suspension: the whole tree stops (no output, every process suspended) and goes on
// again; stopped while suspended, it is resumed for its interrupt and ends without a trace.
TEST(ProcessTreeTest, SuspendedEngineStopsAndResumes) {
  TempDir t;
  std::vector<std::string> pages(400, "page");
  writeText(t / "in.pdf", testkit::makePdf(pages));
  auto suspension = std::make_shared<ProcessSuspension>();
  ProcessLaunch launch;
  launch.program = enginetest::standinBinary();
  launch.args = {"-p", pathToUtf8(t / "in.pdf"), "-o", pathToUtf8(t / "out"), "-m", "auto", "--progress-jsonl"};
  launch.env = currentEnvironment();
  launch.env->push_back("STANDIN_SLOW_MS=20");
  launch.env->push_back("STANDIN_SPAWN_CHILD=1");
  launch.env->push_back("STANDIN_CHILD_PID_FILE=" + pathToUtf8(t / "worker.pid"));
  launch.env->push_back("STANDIN_PID_FILE=" + pathToUtf8(t / "engine.pid"));
  launch.suspension = suspension;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::mutex mu;
  std::string out;
  auto outSize = [&] {
    std::lock_guard lock(mu);
    return out.size();
  };
  std::optional<Status> result;
  std::thread runner([&, ctx = ctx] {
    Status st = runProcess(ctx, launch, [&](std::string_view b) {
      std::lock_guard lock(mu);
      out.append(b);
    });
    std::lock_guard lock(mu);
    result = st;
  });
  struct EndRun {
    CancelFunc cancel;
    std::thread& runner;
    ~EndRun() {
      cancel();
      if (runner.joinable()) runner.join();
    }
  } endRun{cancel, runner};
  auto engine = enginetest::waitForPidFile(t / "engine.pid");
  auto worker = enginetest::waitForPidFile(t / "worker.pid");
  ASSERT_TRUE(engine && worker);
  auto grows = [&] {
    const size_t before = outSize();
    for (int i = 0; i < 500 && outSize() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return outSize() > before;
  };
  ASSERT_TRUE(grows()) << "the engine printed nothing";

  suspension->suspend();
  EXPECT_EQ(processSuspended(*engine), std::optional<bool>(true));
  EXPECT_EQ(processSuspended(*worker), std::optional<bool>(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what was in the pipe is read
  const size_t held = outSize();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(outSize(), held) << "a suspended engine printed";

  suspension->resume();
  EXPECT_EQ(processSuspended(*engine), std::optional<bool>(false));
  EXPECT_EQ(processSuspended(*worker), std::optional<bool>(false));
  EXPECT_TRUE(grows()) << "the engine did not go on after the resume";

  suspension->suspend();
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().is(errCanceled())) << result->error().message();
  EXPECT_TRUE(enginetest::waitGone(*engine));
  EXPECT_TRUE(enginetest::waitGone(*worker));
}

TEST(ProcessTest, AlreadyEndedContextStartsNothing) {
  TempDir t;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  std::string out;
  auto run = runScript(ctx, "touch " + pathToUtf8(t / "ran"), "type nul > \"" + pathToUtf8(t / "ran") + "\"", &out);
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().is(errCanceled()));
  EXPECT_FALSE(fs::exists(t / "ran"));
}

#ifdef _WIN32
// An inheritable handle of ours does not reach the child: only its standard handles are passed.
// (The opener recorder reports whether the handle's value is open in it.)
TEST(ProcessTest, NoHandleLeaksIntoChildren) {
  TempDir t;
  fs::create_directories(t / "calls");
  const fs::path recorder = t / "recorder.exe";
  fs::copy_file(fs::path(INKFOLD_TOOLS_DIR) / "opener-recorder.exe", recorder);
  // The recorder can only see whether the value names some handle of its own, so the probe gets a
  // value far above the few handles a fresh process holds.
  std::vector<HANDLE> fillers;
  for (int i = 0; i < 512; ++i) fillers.push_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE probe = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  for (HANDLE h : fillers) ::CloseHandle(h);
  ASSERT_NE(probe, nullptr);
  enginetest::EnvGuard env("OPENER_PROBE_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(probe)));
  // The recorder's one record, removed once read.
  auto record = [&] {
    std::string text;
    for (const auto& e : fs::directory_iterator(t / "calls")) {
      text += enginetest::readText(e.path());
      fs::remove(e.path());
    }
    return text;
  };

  // The probe works: a plain start that lets every inheritable handle through hands it on.
  std::wstring line = L"\"" + recorder.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_NE(record().find("probe=open\n"), std::string::npos) << "the probe cannot see an inherited handle";

  ProcessLaunch launch;
  launch.program = recorder;
  std::string out;
  Status run = runProcess(Context::background(), launch, [&](std::string_view b) { out.append(b); });
  ::CloseHandle(probe);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::string got = record();
  EXPECT_NE(got.find("probe=closed\n"), std::string::npos) << got;
}
#else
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

#endif

}  // namespace
}  // namespace inkfold
