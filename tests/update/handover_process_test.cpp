// The handover with real processes: a stand-in agent (tools/handover-standin) running from the
// executable's path hands over to a staged stand-in, and is killed after each step of it, as a
// crash or power cut would end it. After each kill the start-up recovery leaves a runnable
// executable, the build that last ran well. On Windows this renames the running image.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "platform/windows_startup_task.hpp"
#include "platform/file.hpp"
#include "platform/self_update.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/subprocess.hpp"
#include "testkit/temp_dir.hpp"
#include "update/swap.hpp"

namespace inkfold {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HandoverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / pathFromUtf8(agentExecutableName());
    updates_ = dir_.path() / "updates";
    staged_ = updates_ / "1.2.0" / pathFromUtf8(agentExecutableName());
    ASSERT_TRUE(makeDirs(staged_.parent_path()));
  }
  void TearDown() override {
    for (const auto& p : {exe_, staged_}) EXPECT_TRUE(removeOnceEnded(p)) << pathToUtf8(p);
  }
  // A stand-in that a stand-in started may still be ending: on Windows its file cannot be
  // replaced or removed until it has (a running image), so this waits for that (at most 20 s).
  static bool removeOnceEnded(const fs::path& p) {
    std::error_code ec;
    for (auto until = std::chrono::steady_clock::now() + 20s;; std::this_thread::sleep_for(20ms)) {
      if (fs::remove(p, ec); !ec) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }
  // The stand-in with its mode line appended, owner-only and executable.
  void place(const fs::path& at, const std::string& mode) {
    ASSERT_TRUE(removeOnceEnded(at));
    auto bytes = readFile(fs::path(INKFOLD_TOOLS_DIR) / ("handover-standin" + exeSuffix()));
    ASSERT_TRUE(bytes) << bytes.error().message();
    ASSERT_TRUE(writeFilePrivate(at, *bytes + "\ninkfold-standin-mode:" + mode + "\n"));
    fs::permissions(at, fs::perms::owner_all);
  }
  static std::string exeSuffix() { return agentExecutableName().ends_with(".exe") ? ".exe" : ""; }
  // Which stand-in a path holds, by running it: "" when it does not run.
  std::string which(const fs::path& at) {
    if (!fileFacts(at, false)) return "";
    testkit::SubprocessOptions o;
    o.args = {pathToUtf8(updates_), "--which"};
    auto r = testkit::runSubprocess(at, o);
    if (!r || r->exitCode != 0) return "";
    auto lines = testkit::splitLines(r->out);
    std::string last = lines.empty() ? "" : lines.back();
    if (!last.empty() && last.back() == '\r') last.pop_back();  // Windows' text mode
    return last;
  }
  bool waitFor(const fs::path& p, AgentProcess* alive = nullptr) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (fileFacts(p, false)) return true;
      if (alive != nullptr && alive->exited()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testkit::TempDir dir_;
  testkit::EnvGuard env_;
  fs::path exe_, updates_, staged_;
};

TEST_F(HandoverProcessTest, KilledAfterEachStepTheNextStartFindsTheOldBuild) {
  const bool movesAside = agentExecutableName().ends_with(".exe");
  struct Case {
    int killAfter;
    const char* newMode;
    bool executableThere;  // before the recovery
  } cases[] = {
      {1, "new-good", true},
      {2, "new-good", !movesAside},  // Windows: the running image was moved aside, the name is empty
      {3, "new-good", true},
      {4, "new-wait", true},  // the new agent runs, on trial, when the old one dies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.killAfter);
    std::error_code ec;
    fs::remove(dir_.path() / "paused", ec);
    fs::remove(dir_.path() / "new-ended", ec);
    place(exe_, "old");
    place(staged_, c.newMode);
    env_.set("INKFOLD_HANDOVER_PAUSE_AT", std::to_string(c.killAfter));
    auto old = AgentProcess::start(exe_, {pathToUtf8(updates_)});
    ASSERT_TRUE(old) << old.error().message();
    ASSERT_TRUE(waitFor(dir_.path() / "paused", &*old)) << "the old agent never reached the step";
    old->kill();
    if (c.killAfter == 4) {
      ASSERT_TRUE(waitFor(dir_.path() / "new-ended")) << "the new agent did not see its watcher die";
    }
    EXPECT_EQ(fileFacts(exe_, false).has_value(), c.executableThere);

    auto recovered = recoverSwap(updates_);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(*recovered, SwapRecovery::kUndone);
    EXPECT_EQ(which(exe_), "old") << "the build that last ran well runs again";
    EXPECT_EQ(which(staged_), c.newMode) << "the new build waits aside";
    EXPECT_FALSE(fileFacts(updates_ / "handover.json", false));
  }
}

TEST_F(HandoverProcessTest, ConfirmedIsHandedOverAndCrashingIsRolledBack) {
  struct Case {
    const char* newMode;
    int exitCode;  // the old agent's: 0 handed over, 10 rolled back
    const char* executable;
    bool rejected;
  } cases[] = {
      {"new-good", 0, "new-good", false},
      {"new-crash", 10, "old", true},
  };
  env_.set("INKFOLD_HANDOVER_PAUSE_AT", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newMode);
    std::error_code ec;
    fs::remove(updates_ / "rejected.json", ec);
    place(exe_, "old");
    place(staged_, c.newMode);
    testkit::SubprocessOptions o;
    o.args = {pathToUtf8(updates_)};
    auto r = testkit::runSubprocess(exe_, o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, c.exitCode) << r->out << r->err;
    EXPECT_EQ(which(exe_), c.executable);
    EXPECT_FALSE(fileFacts(updates_ / "handover.json", false));
    EXPECT_EQ(fileFacts(updates_ / "rejected.json", false).has_value(), c.rejected);
    if (c.rejected) {
      EXPECT_EQ(which(staged_), c.newMode) << "the rejected build is kept aside";
    } else {
      EXPECT_EQ(which(dir_.path() / pathFromUtf8(std::string(agentExecutableName()) + ".old")), "old");
    }
  }
}

#ifdef _WIN32
// Killed between the two renames, a Windows handover leaves only the backup: the start-up script
// of an installation with updates puts it back and starts it (run here by the system's wscript).
TEST_F(HandoverProcessTest, TheStartUpScriptPutsTheBackupBackBeforeItStarts) {
  const auto backup = dir_.path() / pathFromUtf8(std::string(agentExecutableName()) + ".old");
  place(backup, "new-crash");  // the started agent ends at once
  const auto script = dir_.path() / "run-agent.vbs";
  const auto config = dir_.path() / "agent.yaml";
  ASSERT_TRUE(writeFilePrivate(script, windowsStartupScript(pathToUtf8(exe_), pathToUtf8(config), true)));
  testkit::SubprocessOptions o;
  o.args = {"//B", "//Nologo", pathToUtf8(script)};
  auto r = testkit::runSubprocess("C:\\windows\\system32\\wscript.exe", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->out << r->err;
  EXPECT_EQ(which(exe_), "new-crash") << "the backup is the executable again";
  EXPECT_FALSE(fileFacts(backup, false));
  // With the executable there, the script leaves a backup alone.
  place(backup, "old");
  r = testkit::runSubprocess("C:\\windows\\system32\\wscript.exe", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(which(exe_), "new-crash");
  EXPECT_EQ(which(backup), "old");
  // (The agents the script started end at once; TearDown waits for that before it removes them.)
}
#endif

}  // namespace
}  // namespace inkfold
