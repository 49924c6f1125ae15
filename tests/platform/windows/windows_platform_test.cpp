// The Windows side of the platform layer: owner-only access lists, the atomic replace against a
// file held open by another process, command-line quoting, PATHEXT lookup and the console.
#ifdef _WIN32

#include <gtest/gtest.h>

#include "platform/windows/win_util.hpp"

#include <aclapi.h>
#include <shellapi.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/paths.hpp"
#include "testkit/file_mode.hpp"
#include "platform/console.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"
#include "platform/environment.hpp"
#include "platform/launcher.hpp"
#include "platform/process_stats.hpp"
#include "engine/engine_fixture.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The access list of `path`: whether it is protected from inheritance, and its entries' SIDs.
struct AclView {
  bool protectedDacl = false;
  std::vector<std::vector<unsigned char>> sids;
  // Filled together with the SIDs: the mask at an index belongs to the SID at the same index.
  std::vector<ACCESS_MASK> masks;
};

// If the access list cannot be read, the view comes back empty; the test then fails on its check
// for exactly one entry instead of passing by accident.
AclView aclOf(const fs::path& path) {
  AclView view;
  // The list is not a copy of its own: it points into the security descriptor. The descriptor may
  // therefore be freed only after the loop has copied out what is needed.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.wstring();
  if (::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return view;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  view.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  // A null list is a valid result in Windows and means that access is not restricted. It yields no
  // entries here, so it is not mistaken for an owner-only list.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID has a variable length and starts in the entry's last declared member, running on
    // past the end of the struct. Its real size has to come from GetLengthSid.
    PSID sid = &allowed->SidStart;
    auto* bytes = static_cast<unsigned char*>(sid);
    view.sids.emplace_back(bytes, bytes + ::GetLengthSid(sid));
    view.masks.push_back(allowed->Mask);
  }
  ::LocalFree(sd);
  return view;
}

// Returns the SID as plain bytes, so it can be compared directly with the entries collected by
// aclOf.
std::vector<unsigned char> currentUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  win::UniqueHandle owned(token);
  // The size is asked for first: the call with no buffer fails but fills in the number of bytes
  // needed, and the second call then reads into a buffer of that size.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  // This pointer leads into the local buffer, so the bytes are copied into the returned vector
  // before the buffer goes away.
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  auto* bytes = static_cast<unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

TEST(WindowsFilesTest, CredentialFilesAndFoldersAreOwnerOnly) {
  INKFOLD_SKIP_UNLESS_ACCESS_MODES_KEPT();
  testkit::TempDir tmp;
  const fs::path folder = tmp.path() / pathFromUtf8("\xE7\x94\xA8\xE6\x88\xB7") / "Inkfold";
  ASSERT_TRUE(makeDirs(folder));
  ASSERT_TRUE(writeFileAtomic(folder / "agent-state.json", "{}"));
  ASSERT_TRUE(writeFilePrivate(folder / "join.token", "t\n"));
  const auto me = currentUserSid();
  // Covers the three ways a protected item comes into being here: a created folder, an atomic
  // write and a private write.
  for (const fs::path& p : {folder, folder / "agent-state.json", folder / "join.token"}) {
    SCOPED_TRACE(pathToUtf8(p));
    AclView acl = aclOf(p);
    // Protection from inheritance matters as much as the single entry: without it, the parent
    // folder's entries could be added to the list.
    EXPECT_TRUE(acl.protectedDacl);
    ASSERT_EQ(acl.sids.size(), 1u);
    EXPECT_EQ(acl.sids[0], me);
  }
}

TEST(WindowsFilesTest, ReplaceWaitsForAReaderThatLetsGoAndOtherwiseLeavesTheOldFile) {
  testkit::TempDir tmp;
  const fs::path file = tmp / "agent-state.json";
  ASSERT_TRUE(writeFileAtomic(file, "old"));

  // Another process (a scanner) holding the file without delete sharing, then letting go.
  {
    // Sharing for reading alone makes Windows refuse to replace or delete the file while this
    // handle is open.
    win::UniqueHandle held(::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    std::thread release([&] {
      ::Sleep(50);
      // The handle is closed about 50 ms after the thread starts, so a save that meets the held
      // file has to try again rather than give up at the first refusal.
      held.reset();
    });
    Status saved = writeFileAtomic(file, "new");
    // The thread is joined before the assertion, because a failing ASSERT returns at once and
    // destroying a thread that is still joinable ends the whole program.
    release.join();
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(slurp(file), "new");
  }

  // Held for good: the save fails, the old content stays whole and no ".tmp" is left.
  win::UniqueHandle held(::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  // This time nobody lets go during the call, so the save must stop trying at some point and
  // report the failure.
  Status saved = writeFileAtomic(file, "newer");
  EXPECT_FALSE(saved);
  held.reset();
  // The content is still "new" from the first half of the test, not "newer" and not a partly
  // written file.
  EXPECT_EQ(slurp(file), "new");
  EXPECT_FALSE(fs::exists(tmp / "agent-state.json.tmp"));
}

TEST(WindowsProcessTest, CommandLinesSplitBackIntoTheSameArguments) {
  // The hard cases are the empty argument, which vanishes unless quoted, and backslashes before a
  // quote. A final backslash in a quoted argument must be doubled or it would escape the closing
  // quote, and two backslashes followed by a quote need five before that quote.
  const std::vector<std::string> args = {
      "plain", "with space", "", "quote\"inside", "trailing\\", "space and trailing\\", "back\\\\\"slash",
      "\xE6\x8A\xA5\xE5\x91\x8A \xE7\xAC\xAC" "1\xE7\x89\x88.pdf", "C:\\Users\\\xE5\xBC\xA0 \xE4\xB8\x89\\a.pdf", "tab\there"};
  std::wstring line = win::commandLine(fs::path(L"C:\\Program Files\\Engine\\mineru.exe"), args);
  int count = 0;
  // Windows' own splitting is the judge here, so the quoting is checked against the real rules and
  // not against an expected string.
  LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  // The program's path is the first item of the split line, so the 10 arguments give a count of
  // 11, and argument i is found at i + 1.
  ASSERT_EQ(count, static_cast<int>(args.size()) + 1);
  EXPECT_EQ(std::wstring(split[0]), L"C:\\Program Files\\Engine\\mineru.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(win::narrow(split[i + 1]), args[i]) << i;
  ::LocalFree(split);
}

TEST(WindowsProcessTest, LookupAddsPathExtAndRefusesRelativeFolders) {
  testkit::TempDir tmp;
  testkit::EnvGuard env;
  // Fixed for the test, so the result does not depend on the extensions configured on the machine.
  env.set("PATHEXT", ".COM;.EXE;.BAT");
  const fs::path bin = tmp / pathFromUtf8("\xE5\xB7\xA5\xE5\x85\xB7 bin");  // "工具 bin"
  fs::create_directories(bin);
  std::ofstream(bin / "mineru.exe") << "x";
  std::ofstream(bin / "other.txt") << "x";

  // The list holds a folder that does not exist and an empty entry before the right one; both must
  // be passed over without ending the search.
  auto found = lookPathIn("mineru", "C:\\nowhere;;" + pathToUtf8(bin));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->filename(), fs::path("mineru.exe"));

  // A name that already has its extension is found as it stands, in whatever case it is written.
  auto explicitExt = lookPathIn("MINERU.EXE", pathToUtf8(bin));
  ASSERT_TRUE(explicitExt) << explicitExt.error().message();

  // A name that contains a folder is looked up directly, so the empty search path does no harm,
  // but the missing extension is still added.
  auto asPath = lookPathIn(pathToUtf8(bin / "mineru"), "");
  ASSERT_TRUE(asPath) << asPath.error().message();
  EXPECT_EQ(asPath->filename(), fs::path("mineru.exe"));

  // A file other.txt exists in the folder, but .txt is not among the PATHEXT endings, so it does
  // not count as a program.
  EXPECT_FALSE(lookPathIn("other", pathToUtf8(bin)));

  // Found only through a relative PATH entry: refused.
  std::error_code ec;
  const fs::path before = fs::current_path();
  // From here the bare folder name really leads to the program, so the refusal is due to the
  // relative entry and not to a file that was not found.
  fs::current_path(tmp.path());
  auto relative = lookPathIn("mineru", pathToUtf8(bin.filename()));
  // The old folder is restored before any check, so a failing ASSERT cannot leave later tests in
  // the wrong place. Windows also cannot delete a folder that is a process's current one.
  fs::current_path(before, ec);
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().message().find("relative to current directory"), std::string::npos);
}

// A batch engine (a .cmd wrapper around MinerU's Python environment, say) gets names holding
// cmd.exe's special characters unchanged, in a folder named with them too; what cmd.exe cannot
// carry inside double quotes is refused before anything starts, with the reason.
TEST(WindowsProcessTest, BatchEnginesGetCmdSpecialCharactersUnchanged) {
  testkit::TempDir tmp;
  // The script's own path holds "&", parentheses and "^", so the program name has to survive
  // cmd.exe just as the arguments do.
  const fs::path folder = tmp / "R&D (engine) ^1";
  fs::create_directories(folder);
  const fs::path script = folder / "mineru.cmd";
  // The wrapper hands all its arguments on through %*, and the leading "@" keeps cmd.exe from
  // echoing the line. Binary mode writes the line ending exactly as spelled.
  std::ofstream(script, std::ios::binary) << "@\"" << pathToUtf8(enginetest::standinBinary()) << "\" %*\r\n";
  const fs::path recordFile = tmp / "argv.json";

  const std::vector<std::string> args = {
      "-p", "report (1).pdf", "R&D", "a|b", "a<b>c.pdf", "x^y", "(a)", "with  two  blanks", "trailing\\",
      "C:\\R&D\\\xE6\x8A\xA5\xE5\x91\x8A & (1).pdf", "a&&b||c", "^^", ""};
  ProcessLaunch launch;
  launch.program = script;
  launch.args = args;
  std::vector<std::string> env = currentEnvironment();
  env.push_back("STANDIN_RECORD=" + pathToUtf8(recordFile));
  launch.env = env;
  std::string output;
  (void)runProcess(Context::background(), launch, [&](std::string_view b) { output.append(b); });
  auto record = readFile(recordFile);
  ASSERT_TRUE(record.has_value()) << "the wrapper did not start the engine: " << output;
  // The whole list is compared, so a lost empty argument at the end or double blanks squeezed into
  // one would fail too.
  EXPECT_EQ(Json::parse(*record)["args"].get<std::vector<std::string>>(), args) << output;

  struct Refused {
    std::string arg, why;
  } refused[] = {
      {"50%off.pdf", "cmd.exe expands \"%\" even inside double quotes"},
      {"%PATH%", "cmd.exe expands \"%\" even inside double quotes"},
      {"wow!.pdf", "cmd.exe expands \"!\" where delayed expansion is on"},
      {"say \"hi\".pdf", "cmd.exe cannot carry a double quote inside double quotes"},
      {"two\r\nlines.pdf", "cmd.exe ends the command at a line break"},
      {"two\nlines.pdf", "cmd.exe ends the command at a line break"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.arg);
    // The record of the earlier run is removed first; otherwise the check below could not tell
    // whether the engine had been started this time.
    fs::remove(recordFile);
    launch.args = {"-p", r.arg};
    auto started = ChildProcess::start(launch);
    ASSERT_FALSE(started);
    // The full text is compared, so the message must name the script, quote the offending argument
    // and give the reason that belongs to it.
    EXPECT_EQ(started.error().message(), "start " + pathToUtf8(script) + ": argument " + quote(r.arg) +
                                             " cannot be passed to a batch file: " + r.why);
    EXPECT_FALSE(fs::exists(recordFile));
  }
}

// The two Windows openers, each replaced by a copy of the opener recorder found first along PATH:
// the argument lists, a detached start (no console) and no handle of ours inherited, so a
// browser never holds the dashboard's listening socket.
TEST(WindowsLauncherTest, UrlAndFolderOpenersGetTheirArgumentsDetachedWithoutOurHandles) {
  testkit::TempDir tmp;
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin / "calls");
  // The same recorder stands in for both programs; putting its folder first on PATH makes the
  // launcher find these copies before the system's own.
  for (const char* name : {"rundll32.exe", "explorer.exe"}) {
    fs::copy_file(fs::path(INKFOLD_TOOLS_DIR) / "opener-recorder.exe", bin / name);
  }
  testkit::EnvGuard env;
  env.set("PATH", pathToUtf8(bin) + ";" + lookupEnv("PATH").value_or(""));
  // An inheritable handle: a start that let handles be inherited would hand it on.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueHandle probe(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  ASSERT_TRUE(probe);
  // An inherited handle keeps its numeric value in the new process, so passing the number is
  // enough for the recorder to test whether it received this handle.
  env.set("OPENER_PROBE_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(probe.get())));

  struct Call {
    std::vector<std::string> args;
    std::string probe, console;
  };
  // The one record that appears in calls/ (bounded wait); removed once read.
  auto nextCall = [&]() {
    Call call;
    // Waits up to 1000 rounds of 10 ms, about 10 seconds, and ends as soon as a record with a
    // console line was read. If none appears, the call comes back empty and the comparisons fail
    // instead of the test hanging.
    for (int i = 0; i < 1000 && call.console.empty(); ++i) {
      for (const auto& e : fs::directory_iterator(bin / "calls")) {
        std::istringstream in(slurp(e.path()));
        // Removing the record keeps the call for the folder opener from being confused with the
        // one for the address before it.
        fs::remove(e.path());
        for (std::string line; std::getline(in, line);) {
          // Only the first "=" separates the key from the value, so a line "arg=...?a=1&b=2" gives
          // the key "arg" and keeps the later equal signs in the value.
          const std::string key = line.substr(0, line.find('=')), value = line.substr(line.find('=') + 1);
          if (key == "arg") call.args.push_back(value);
          if (key == "probe") call.probe = value;
          if (key == "console") call.console = value;
        }
        // The folder was changed by the removal, so the iteration ends after one record and the
        // next round starts a fresh one.
        break;
      }
      if (call.console.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return call;
  };

  const Launcher launcher = Launcher::platformDefault();
  // The "&" and "=" are in the query on purpose: the address has to arrive as one argument, not
  // split or cut off.
  const std::string url = "http://127.0.0.1:18089/?a=1&b=2";
  ASSERT_TRUE(launcher.openUrl(url));
  Call opened = nextCall();
  EXPECT_EQ(opened.args, (std::vector<std::string>{"url.dll,FileProtocolHandler", url}));
  EXPECT_EQ(opened.probe, "closed");
  EXPECT_EQ(opened.console, "none");

  const fs::path folder = tmp / pathFromUtf8("\xE6\x95\xB0\xE6\x8D\xAE \xE7\x9B\xAE\xE5\xBD\x95");  // "数据 目录"
  fs::create_directories(folder);
  ASSERT_TRUE(launcher.openFolder(folder));
  opened = nextCall();
  // The folder's name holds a blank and Chinese characters, and it must still arrive as a single
  // argument.
  EXPECT_EQ(opened.args, (std::vector<std::string>{pathToUtf8(folder)}));
  EXPECT_EQ(opened.probe, "closed");
  EXPECT_EQ(opened.console, "none");
}

// The stand-in engine started with a worker of its own; `slowMs` keeps it parsing.
ProcessLaunch engineWithWorker(const testkit::TempDir& tmp, long slowMs) {
  const fs::path pdf = tmp / pathFromUtf8("\xE6\x8A\xA5\xE5\x91\x8A \xE7\xAC\xAC" "1\xE7\x89\x88.pdf");
  enginetest::writeText(pdf, testkit::makePdf({"one", "two", "three"}));
  ProcessLaunch launch;
  launch.program = enginetest::standinBinary();
  launch.args = {"-p", pathToUtf8(pdf), "-o", pathToUtf8(tmp / "out"), "-m", "auto", "--progress-jsonl"};
  std::vector<std::string> env = currentEnvironment();
  env.push_back("STANDIN_SPAWN_CHILD=1");
  // The two process numbers are written to files in the test's folder, so a test can wait until
  // each process exists and later check that both are gone.
  env.push_back("STANDIN_CHILD_PID_FILE=" + pathToUtf8(tmp / "child.pid"));
  env.push_back("STANDIN_PID_FILE=" + pathToUtf8(tmp / "main.pid"));
  env.push_back("STANDIN_SLOW_MS=" + std::to_string(slowMs));
  // The environment must be set here, because callers add their own variables through launch.env
  // and rely on it holding a value.
  launch.env = env;
  return launch;
}

// Whether CTRL_BREAK_EVENT reaches an engine started here: it needs a console the agent shares
// with the engine, and a console that passes the event to one process group (Wine's does not).
bool interruptReachesEngines() {
  testkit::TempDir tmp;
  // 600000 ms is ten minutes, far longer than the checks take, so the engine cannot finish by
  // itself and blur the result.
  ProcessLaunch launch = engineWithWorker(tmp, 600000);
  launch.env->push_back("STANDIN_INTERRUPT_FILE=" + pathToUtf8(tmp / "interrupted"));
  // The engine is told to carry on after an interrupt, so it is ended by killTree below and not by
  // the probe itself.
  launch.env->push_back("STANDIN_IGNORE_INTERRUPT=1");
  auto child = ChildProcess::start(launch);
  // The process number shows that the engine is running; an interrupt sent earlier could be
  // missed.
  if (!child || !enginetest::waitForPidFile(tmp / "main.pid")) return false;
  bool delivered = child->interrupt();
  // Gives the engine up to 200 rounds of 10 ms, about two seconds, to note the interrupt. When
  // interrupt() reported a failure, there is nothing to wait for.
  for (int i = 0; delivered && i < 200 && enginetest::readText(tmp / "interrupted").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checks the answer in both directions: a reported delivery must have left a note, and a
  // reported failure must not have.
  EXPECT_EQ(delivered, !enginetest::readText(tmp / "interrupted").empty()) << "interrupt() said otherwise";
  child->killTree();
  (void)child->wait();
  return delivered;
}

TEST(WindowsProcessTest, CancellingARunInterruptsFirstAndEndsTheEngineAndItsWorkers) {
  // Found out once before the cases, because the expected times differ between a console that can
  // pass on the interrupt and one that cannot.
  const bool interruptible = interruptReachesEngines();
  struct Case {
    bool ignoresInterrupt;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ignoresInterrupt ? "engine ignores the interrupt" : "engine stops when interrupted");
    SCOPED_TRACE(interruptible ? "interrupt delivered" : "no interrupt possible here");
    testkit::TempDir tmp;
    ProcessLaunch launch = engineWithWorker(tmp, 600000);
    launch.env->push_back("STANDIN_INTERRUPT_FILE=" + pathToUtf8(tmp / "interrupted"));
    if (c.ignoresInterrupt) launch.env->push_back("STANDIN_IGNORE_INTERRUPT=1");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::optional<pid_t> child;
    Clock::time_point cancelledAt;
    // The cancel function gets a copy of its own because C++17 does not let a lambda capture a
    // structured binding by reference.
    std::thread canceller([&, cancel = cancel] {
      // Cancelling waits for the worker's process number, so the engine and its worker both exist
      // when the run is ended.
      child = enginetest::waitForPidFile(tmp / "child.pid");
      cancelledAt = Clock::now();
      cancel();
    });
    std::string output;
    Status st = runProcess(ctx, launch, [&](std::string_view b) { output.append(b); });
    // Measured before the join, from the moment just before cancel() to the return of runProcess,
    // so the thread's own ending is not counted.
    auto took = Clock::now() - cancelledAt;
    // The join comes before the first ASSERT: returning early with a joinable thread would end the
    // whole test program.
    canceller.join();
    ASSERT_FALSE(st);
    // The error is the same whether the engine stopped at the interrupt or had to be killed, so
    // callers see one result for a cancelled run.
    EXPECT_EQ(st.error().message(), "signal: killed");
    ASSERT_TRUE(child.has_value()) << output;
    auto mainPid = enginetest::waitForPidFile(tmp / "main.pid");
    ASSERT_TRUE(mainPid.has_value());
    EXPECT_FALSE(enginetest::processAlive(*mainPid));
    EXPECT_FALSE(enginetest::processAlive(*child));
    if (interruptible) {
      EXPECT_NE(enginetest::readText(tmp / "interrupted").find("interrupted\n"), std::string::npos)
          << "the engine got no CTRL_BREAK first";
    }
    if (interruptible && c.ignoresInterrupt) {
      // An engine that ignores the interrupt must be left time to finish before it is killed,
      // hence the lower limit; the upper one shows that the kill does follow.
      EXPECT_GE(took, std::chrono::milliseconds(2900));
      EXPECT_LT(took, std::chrono::seconds(8));
    } else {
      // Stopped by the interrupt, or killed at once when no interrupt can reach it.
      EXPECT_LT(took, std::chrono::milliseconds(2500));
    }
  }
}

TEST(WindowsProcessTest, AWorkerLeftBehindDoesNotOutliveTheEngine) {
  testkit::TempDir tmp;
  // With no delay the engine ends normally, so nothing is cancelled here: the run succeeds, and
  // the worker it started must disappear all the same.
  ProcessLaunch launch = engineWithWorker(tmp, 0);
  std::string output;
  Status st = runProcess(Context::background(), launch, [&](std::string_view b) { output.append(b); });
  ASSERT_TRUE(st) << st.error().message() << "\n" << output;
  auto child = enginetest::waitForPidFile(tmp / "child.pid");
  ASSERT_TRUE(child.has_value());
  // The worker's end may come slightly after the run returns, so the check waits for it instead of
  // looking once.
  EXPECT_TRUE(enginetest::waitGone(*child));
}

TEST(WindowsSystemTest, ConsoleReadRefusesARedirectedInputAndStatsAreSane) {
  // The test runner's standard input is not a console.
  if (DWORD mode = 0; ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode)) GTEST_SKIP() << "stdin is a console";
  auto line = readConsoleLineNoEcho();
  // The read must fail with a clear reason when input is redirected, instead of taking a secret
  // from a pipe or file.
  ASSERT_FALSE(line);
  EXPECT_NE(line.error().message().find("not a console"), std::string::npos);

  ProcessStats stats = readProcessStats();
  EXPECT_GT(stats.allocBytes, 0);
  EXPECT_GE(stats.sysBytes, stats.allocBytes);
  EXPECT_GE(stats.threads, 1);

  Sha256 h;
  h.update("abc");
  // This is the published SHA-256 test value for "abc", so the result is checked against the
  // standard and not against another run of the same code.
  EXPECT_EQ(h.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace inkfold

#endif  // _WIN32
