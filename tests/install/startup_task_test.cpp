// The start-up tasks as data: the Windows script and "schtasks.exe" arguments, the systemd unit and
// its quoting, and the real tool runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "platform/windows_startup_task.hpp"
#include "install_testkit.hpp"
#include "platform/command_runner.hpp"
#include "platform/systemd_startup_task.hpp"

namespace inkfold {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EnvGuard;
using testing::FakeRunner;
using testing::listTree;
using testing::modeOf;
using testing::readAll;
using testing::TempDir;

// Pins the exact text that the start-up tasks produce and the tool calls they make. The Windows
// tests compare the script and the argument lists with literals, then run whole installs against a
// recording runner and check the script on disk beside the recorded calls. The systemd tests cover
// quoting, the unit text and the choice of unit folder from the environment. The last test starts
// real programs and checks that their status and output join into the same error form the install
// tests expect.
TEST(WindowsStartupScriptTest, FivePiecesAndCrLf) {
  EXPECT_EQ(windowsStartupScript(R"(C:\A\inkfold-agent.exe)", R"(C:\A\agent.yaml)"),
            "CreateObject(\"Wscript.Shell\").Run \"\"\"C:\\A\\inkfold-agent.exe\"\" run --config \"\"C:\\A\\agent.yaml"
            "\"\"\", 0, False\r\n");
  // Quotes in either path are doubled; blanks and non-ASCII letters pass unchanged.
  EXPECT_EQ(windowsStartupScript(R"(C:\Users\张 三\a"b.exe)", R"(C:\x"y\agent.yaml)"),
            "CreateObject(\"Wscript.Shell\").Run \"\"\"C:\\Users\\张 三\\a\"\"b.exe\"\" run --config \"\"C:\\x\"\"y\\"
            "agent.yaml\"\"\", 0, False\r\n");
}

// The third argument only puts one more line in front of the plain script. That line moves
// "inkfold-agent.exe.old" back when the program is missing and the backup exists, so a program
// already in place is not replaced.
TEST(WindowsStartupScriptTest, WithUpdatesABackupLeftAloneIsPutBackFirst) {
  EXPECT_EQ(windowsStartupScript(R"(C:\A\inkfold-agent.exe)", R"(C:\A\agent.yaml)", true),
            "Set fs = CreateObject(\"Scripting.FileSystemObject\"): If Not fs.FileExists(\"C:\\A\\inkfold-agent.exe\") "
            "And fs.FileExists(\"C:\\A\\inkfold-agent.exe.old\") Then fs.MoveFile \"C:\\A\\inkfold-agent.exe.old\", "
            "\"C:\\A\\inkfold-agent.exe\"\r\n" +
                windowsStartupScript(R"(C:\A\inkfold-agent.exe)", R"(C:\A\agent.yaml)"));
}

TEST(WindowsTaskTest, SchtasksArgumentLists) {
  // The quotes keep a path with a blank, such as "C:\A B", one argument for wscript.exe.
  EXPECT_EQ(windowsTaskCommand(R"(C:\A B\run-agent.vbs)"), R"(wscript.exe "C:\A B\run-agent.vbs")");
  // The value after "/TR" is a whole command line but stays one list element, inner quotes
  // included. "/F" lets a repeated install replace the task without a prompt.
  EXPECT_THAT(schtasksCreateArgs("wscript.exe \"C:\\A\\run-agent.vbs\""),
              ElementsAre("/Create", "/TN", "InkfoldAgent", "/SC", "ONLOGON", "/RL", "LIMITED", "/TR",
                          "wscript.exe \"C:\\A\\run-agent.vbs\"", "/F"));
  EXPECT_THAT(schtasksStartArgs(), ElementsAre("/Run", "/TN", "InkfoldAgent"));
}

TEST(WindowsTaskTest, InstallWritesTheScriptThenCreatesAndStartsTheTask) {
  TempDir tmp;
  const auto exe = tmp.path() / "inkfold-agent.exe";
  const auto config = tmp.path() / "agent.yaml";
  const auto script = tmp.path() / "run-agent.vbs";
  FakeRunner runner;
  ASSERT_TRUE(installWindowsTask(exe, config, runner).has_value());
  EXPECT_EQ(readAll(script), windowsStartupScript(exe.string(), config.string()));
  // Only the owner may read or write the script.
  EXPECT_EQ(modeOf(script), 0600u);
  // The order matters: "/Run" starts the task by its name, so "/Create" has to come first.
  EXPECT_THAT(runner.calls,
              ElementsAre(FakeRunner::Call{"schtasks.exe", schtasksCreateArgs("wscript.exe \"" + script.string() + "\"")},
                          FakeRunner::Call{"schtasks.exe", {"/Run", "/TN", "InkfoldAgent"}}));

  // The runner fails a call when one argument equals the step exactly. "/Create" therefore breaks
  // the first call, while "/Run" lets the first pass and breaks the second.
  for (const char* step : {"/Create", "/Run"}) {
    SCOPED_TRACE(step);
    FakeRunner failing;
    failing.failOn = step;
    failing.failureOutput = "ERROR: Access is denied.\r\n";
    auto st = installWindowsTask(exe, config, failing);
    ASSERT_FALSE(st.has_value());
    // The message joins the step, the exit status and the tool's own output, whose line ending is
    // kept.
    EXPECT_EQ(st.error().message(), std::string(step == std::string("/Create") ? "create startup task" : "start agent task") +
                                        ": exit status 1: ERROR: Access is denied.\r\n");
    // The added text must not hide the runner's error: callers can still match it through the
    // longer message.
    EXPECT_TRUE(st.error().is(failing.failure));
  }

  FakeRunner unused;
  // The program's folder exists and only the configuration's is absent, so this fails because the
  // script is written beside the configuration.
  auto st = installWindowsTask(exe, tmp.path() / "missing" / "agent.yaml", unused);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("write hidden startup script: open "));
  // The script is written before any tool is called, so a failed write leaves no task pointing at
  // a script that is not there.
  EXPECT_TRUE(unused.calls.empty());
}

TEST(WindowsTaskTest, ToolPathAndChineseFolderReachTheToolUnchanged) {
  TempDir tmp;
  // Spelled as UTF-8 bytes, so the name does not depend on the encoding the compiler assumes for
  // the source.
  const auto folder = tmp.path() / pathFromUtf8("\xE7\x94\xA8\xE6\x88\xB7 \xE5\xBC\xA0\xE4\xB8\x89");  // "用户 张三"
  ASSERT_TRUE(makeDirs(folder).has_value());
  const auto exe = folder / "inkfold-agent.exe";
  const auto config = folder / "agent.yaml";
  FakeRunner runner;
  // The second argument replaces the plain "schtasks.exe" as the program of both calls.
  WindowsStartupTask task(runner, "C:\\stand-in\\schtasks.exe");
  ASSERT_TRUE(task.install(exe, config).has_value());
  const std::string script = pathToUtf8(folder / "run-agent.vbs");
  EXPECT_EQ(readAll(folder / "run-agent.vbs"), windowsStartupScript(pathToUtf8(exe), pathToUtf8(config)));
  // The comparison below builds its expected value from this same string, so the bytes of the name
  // are first checked on their own.
  EXPECT_NE(script.find("\xE5\xBC\xA0\xE4\xB8\x89"), std::string::npos);
  EXPECT_THAT(runner.calls,
              ElementsAre(FakeRunner::Call{"C:\\stand-in\\schtasks.exe", schtasksCreateArgs("wscript.exe \"" + script + "\"")},
                          FakeRunner::Call{"C:\\stand-in\\schtasks.exe", schtasksStartArgs()}));
}

TEST(SystemdUnitTest, ExecStartQuotingTable) {
  // Every word is wrapped in double quotes. "%" and "$" are doubled because systemd would
  // otherwise expand them: "50%/%h" becomes "50%%/%%h". Quotes and backslashes gain a backslash,
  // and control characters become two hex digits, so a newline (10) turns into "\x0a" and a tab
  // (9) into "\x09". Apostrophes and non-ASCII letters pass unchanged.
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"/opt/inkfold/inkfold-agent", R"("/opt/inkfold/inkfold-agent")"},
      {"/home/a b/agent.yaml", R"("/home/a b/agent.yaml")"},
      {R"(/home/x"y/agent.yaml)", R"("/home/x\"y/agent.yaml")"},
      {R"(/home/back\slash)", R"("/home/back\\slash")"},
      {"/home/50%/%h", R"("/home/50%%/%%h")"},
      {"/home/$HOME/${USER}", R"("/home/$$HOME/$${USER}")"},
      {"/home/it's", R"("/home/it's")"},
      {"/home/line\nbreak\t", R"("/home/line\x0abreak\x09")"},
      {"/home/张三", R"("/home/张三")"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdQuote(c.word), c.quoted) << c.word;
}

TEST(SystemdUnitTest, UnitRunsTheAgentAtLogon) {
  std::string unit = systemdUnitText("/d/a b/inkfold-agent", "/d/a b/agent.yaml");
  // The line breaks around each expected text make it match whole lines, not part of a longer one.
  EXPECT_THAT(unit, HasSubstr("\n[Service]\n"));
  EXPECT_THAT(unit, HasSubstr("\nNotifyAccess=main\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/d/a b/inkfold-agent\" run --config \"/d/a b/agent.yaml\"\n"));
  EXPECT_THAT(unit, HasSubstr("\n[Install]\nWantedBy=default.target\n"));
}

TEST(SystemdUnitTest, UnitFolderFollowsXdgThenHome) {
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", "/x/config");
  env.set("HOME", "/h/me");
  EXPECT_EQ(systemdUserUnitDir().value_or("?"), "/x/config/systemd/user");
  // A relative value counts as not set, so the folder falls back to ".config" under HOME.
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(systemdUserUnitDir().value_or("?"), "/h/me/.config/systemd/user");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(systemdUserUnitDir().has_value());

  // The lookup happens when the task is installed, and its failure is the script's.
  FakeRunner runner;
  SystemdUserStartupTask task(runner);
  auto st = task.install("/d/inkfold-agent", "/d/agent.yaml");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("write hidden startup script: "));
  // Without a unit folder the install stops before the first tool call.
  EXPECT_TRUE(runner.calls.empty());
}

TEST(CommandRunnerTest, CombinedOutputAndExitStatus) {
  CommandRunner& runner = systemCommandRunner();
  // Both streams end up in one string, in the order they were written.
  auto ok = runner.run("sh", {"-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.status.has_value());
  EXPECT_EQ(ok.output, "out\nerr\n");

  // A non-zero exit becomes the error, yet the output is still returned, because the message built
  // below needs both.
  auto failed = runner.run("sh", {"-c", "echo 'it broke' >&2; exit 3"});
  ASSERT_FALSE(failed.status.has_value());
  EXPECT_EQ(failed.status.error().message(), "exit status 3");
  EXPECT_EQ(failed.output, "it broke\n");
  EXPECT_EQ(toolFailure("create startup task", failed).message(), "create startup task: exit status 3: it broke\n");

  // Arguments are passed as they are, never through a shell.
  auto literal = runner.run("printf", {"%s|", "a b", "$HOME", "; rm -rf x"});
  EXPECT_TRUE(literal.status.has_value());
  // printf repeats its format for each remaining argument, so the three "|" marks show where each
  // argument ended and that "$HOME" was not expanded.
  EXPECT_EQ(literal.output, "a b|$HOME|; rm -rf x|");

  // Standard input is closed, so a tool that asks something does not hang.
  auto input = runner.run("cat", {});
  EXPECT_TRUE(input.status.has_value());
  EXPECT_EQ(input.output, "");

  // A program that cannot be started is reported through the status like any other failure, with
  // its name in the message.
  auto missing = runner.run("inkfold-no-such-tool", {});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_THAT(missing.status.error().message(), HasSubstr("inkfold-no-such-tool"));
}

}  // namespace
}  // namespace inkfold
