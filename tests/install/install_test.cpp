// The installer: validation order and messages, what is on disk after each way out, the written
// configuration read back by LoadConfig, the executable copy and the start-up task's tool calls.
// Each platform installs with its own start-up task (a systemd user unit on Linux, the hidden
// script and "schtasks.exe" on Windows), whose tool calls are recorded instead of run.
#include "install/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/paths.hpp"
#include "install/config_yaml.hpp"
#include "platform/windows_startup_task.hpp"
#include "install_testkit.hpp"
#ifndef _WIN32
#include "platform/systemd_startup_task.hpp"
#endif

namespace inkfold {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CwdGuard;
using testing::EnvGuard;
using testing::FakeRunner;
using testing::listTree;
using testing::modeOf;
using testing::readAll;
using testing::TempDir;
using testing::writeText;

// The system's words for a folder where a file should be, and a file where a folder should be.
#ifdef _WIN32
constexpr const char* kIsAFolder = "access denied";
constexpr const char* kNotAFolder = "not a directory";
#else
// Matched as substrings, because the system's words are embedded in a longer message that also
// names the operation and the path.
constexpr const char* kIsAFolder = "Is a directory";
constexpr const char* kNotAFolder = "Not a directory";
#endif

// The literal is split after \x7f because a hexadecimal escape takes in all digits that follow,
// and the E of "ELF" is one.
constexpr const char* kAgentBytes = "\x7f" "ELF stand-in agent bytes\n";

// Modes are checked where the system keeps them (not under Wine: see testkit/file_mode.hpp).
#define EXPECT_MODE(path, mode)                                 \
  do {                                                          \
    if (::inkfold::testkit::accessModesKept()) {                \
      EXPECT_EQ(modeOf(path), mode) << pathToUtf8(path);        \
    }                                                           \
  } while (0)

// A temporary world: a data folder for the configuration, a unit folder, a stand-in executable
// and a recording tool runner.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values set on the machine that runs the tests must not take part when a written
    // configuration is loaded back.
    for (const char* name : {"INKFOLD_SERVER_URL", "INKFOLD_JOIN_TOKEN", "INKFOLD_NODE_NAME", "INKFOLD_MINERU_API_URL",
                             "INKFOLD_MINERU_COMMAND"}) {
      env_.set(name, std::nullopt);
    }
    // The data and unit folders are deliberately not made here: the installer has to create them,
    // and several tests check that they are still missing after a refusal.
    std::filesystem::create_directories(root() / "bin");
    writeText(sourceExe(), kAgentBytes);
  }

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path data() const { return root() / "data" / "Inkfold"; }
  std::filesystem::path configPath() const { return data() / "agent.yaml"; }
  std::filesystem::path units() const { return root() / "units"; }
  // The source has another name than the installed file, so a copy that kept the source's name
  // would be noticed.
  std::filesystem::path sourceExe() const { return root() / "bin" / "agent-build"; }

  // The installed executable, and its entry in listTree(root() / "data").
  std::filesystem::path installedExe() const { return data() / task_.executableName(); }
  std::string exeEntry() const { return "Inkfold/" + task_.executableName(); }

  // What the start-up task writes for a configuration in `folder`: the unit file on Linux, the
  // hidden script beside the configuration on Windows.
  std::filesystem::path taskFile([[maybe_unused]] const std::filesystem::path& folder) const {
#ifdef _WIN32
    return folder / "run-agent.vbs";
#else
    return units() / "inkfold-agent.service";
#endif
  }
  // Covers the usual case of a configuration in data(); a test that installs elsewhere passes its
  // own folder.
  std::filesystem::path taskFile() const { return taskFile(data()); }

  // The files under root()/data after the start-up task was written (Windows adds its script).
  static std::set<std::string> withTaskFiles(std::set<std::string> files) {
#ifdef _WIN32
    files.insert("Inkfold/run-agent.vbs");
#endif
    return files;
  }

  // The task file starts `exe` with `config`.
  void expectTaskRuns(const std::filesystem::path& exe, const std::filesystem::path& config) const {
#ifdef _WIN32
    // The generated script is compared as a whole on Windows, but on Linux just the line that
    // starts the agent.
    EXPECT_EQ(readAll(taskFile(config.parent_path())), windowsStartupScript(pathToUtf8(exe), pathToUtf8(config)));
#else
    EXPECT_THAT(readAll(taskFile()),
                HasSubstr("\nExecStart=\"" + exe.string() + "\" run --config \"" + config.string() + "\"\n"));
#endif
  }

  // The tool calls of a start-up task written for the configuration in data().
  std::vector<FakeRunner::Call> taskCalls() const {
#ifdef _WIN32
    // Creating the task and starting it are two separate calls, and the comparison with the
    // recorded calls includes their order.
    return {FakeRunner::Call{"schtasks.exe", schtasksCreateArgs(windowsTaskCommand(pathToUtf8(taskFile())))},
            FakeRunner::Call{"schtasks.exe", schtasksStartArgs()}};
#else
    return {FakeRunner::Call{"systemctl", {"--user", "daemon-reload"}},
            FakeRunner::Call{"systemctl", {"--user", "enable", "inkfold-agent.service"}},
            FakeRunner::Call{"systemctl", {"--user", "start", "inkfold-agent.service"}}};
#endif
  }

  // A complete set of options that installs without error. Each test changes what it is about, so
  // a failure can be traced to that change.
  InstallOptions options() const {
    InstallOptions o;
    o.ServerURL = "https://pool.example.com";
    o.JoinToken = "join-secret-1";
    o.ConfigPath = pathToUtf8(configPath());
    o.SlotsText = "auto";
    o.InstallService = true;
    return o;
  }

  Status install(const InstallOptions& o) {
    // The callbacks read exePath_ and userError_ at the time of the call, so a test may change
    // either one between two installations.
    InstallPlatform platform{[this]() -> Result<std::filesystem::path> { return exePath_; },
                             [this]() -> Result<std::string> {
                               if (userError_) return std::unexpected(*userError_);
                               return std::string("tester");
                             },
                             &task_};
    return Install(o, platform);
  }

  TempDir tmp_;
  EnvGuard env_;
  FakeRunner runner_;
#ifdef _WIN32
  // The task is handed the runner declared above it, and members are built in the order of
  // declaration, so runner_ must stay before task_.
  WindowsStartupTask task_{runner_};
#else
  // Needs tmp_ for units() as well as runner_, and members are built in the order of declaration,
  // so both must stay above this one.
  SystemdUserStartupTask task_{runner_, units()};
#endif
  std::filesystem::path exePath_ = sourceExe();
  // When set, the query for the account name fails with this error; otherwise it answers "tester".
  std::optional<Error> userError_;
};

TEST_F(InstallTest, FullInstallLeavesExactlyTheTableAndRunsTheTask) {
  auto o = options();
  // Blanks, a tab and a line feed surround the token; the file must hold the bare token and a
  // single line feed.
  o.JoinToken = "  join-secret-1 \t\n";
  o.NodeName = "node 7";
  ASSERT_TRUE(install(o).has_value());

  EXPECT_EQ(listTree(root() / "data"),
            withTaskFiles({"Inkfold/", "Inkfold/agent.yaml", "Inkfold/join.token", exeEntry()}));
#ifndef _WIN32
  EXPECT_EQ(listTree(units()), (std::set<std::string>{"inkfold-agent.service"}));
#endif
  EXPECT_EQ(readAll(data() / "join.token"), "join-secret-1\n");
  EXPECT_EQ(readAll(installedExe()), kAgentBytes);
  // Everything the installer makes is for the owner alone: 0700 for the folder and the executable,
  // 0600 for the files that are read.
  EXPECT_MODE(data(), 0700u);
  EXPECT_MODE(configPath(), 0600u);
  EXPECT_MODE(data() / "join.token", 0600u);
  EXPECT_MODE(installedExe(), 0700u);
  EXPECT_MODE(taskFile(), 0600u);

  expectTaskRuns(installedExe(), configPath());
  // Comparing the whole list shows that the calls ran in order and that no further tool was
  // called.
  EXPECT_EQ(runner_.calls, taskCalls());
  // The secret stays in its own file.
  EXPECT_THAT(readAll(configPath()), ::testing::Not(HasSubstr("join-secret-1")));
  // The start-up task passes the path of the configuration, never the token, which would otherwise
  // be readable in a process list.
  EXPECT_THAT(readAll(taskFile()), ::testing::Not(HasSubstr("join-secret-1")));
}

TEST_F(InstallTest, WrittenConfigurationLoadsBackToTheSameValues) {
  auto o = options();
  // The blanks and the closing slash are kept in the written file and removed on loading, so the
  // file and the loaded record are checked for different texts.
  o.ServerURL = "  https://pool.example.com/api/ ";
  o.NodeName = "null";  // must stay the text, not become an empty value
  // Backslashes, double quotes and " #" have a meaning in YAML; the value comes back whole only if
  // the writer quotes it properly.
  o.EngineCommand = R"(C:\Program Files\MinerU\mineru.exe --flag "x" # not a comment)";
  o.MinerUAPIURL = "http://127.0.0.1:8000";
  o.SlotsText = " 4 ";
  o.AllowInsecureHTTP = true;
  o.InstallService = false;
  ASSERT_TRUE(install(o).has_value());

  // Keys in the record's order, empty values left out, the URL as passed in.
  YAML::Node doc = YAML::Load(readAll(configPath()));
  // yaml-cpp walks a map in the order of the document, so this list shows the order in which the
  // keys were written.
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.push_back(kv.first.as<std::string>());
  EXPECT_THAT(keys, ElementsAre("server_url", "join_token_file", "state_file", "history_file", "node_name", "work_dir",
                                "allow_insecure_http", "poll_interval", "engine", "slots"));
  std::vector<std::string> engineKeys, slotKeys;
  for (const auto& kv : doc["engine"]) engineKeys.push_back(kv.first.as<std::string>());
  for (const auto& kv : doc["slots"]) slotKeys.push_back(kv.first.as<std::string>());
  EXPECT_THAT(engineKeys, ElementsAre("type", "command", "api_url", "method"));
  EXPECT_THAT(slotKeys, ElementsAre("mode", "fixed", "max", "successes_to_grow"));
  EXPECT_EQ(doc["server_url"].as<std::string>(), "  https://pool.example.com/api/ ");

  auto loaded = LoadConfig(configPath());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The expected record is built from the same options and then given the same defaults that
  // loading applies. Without applyDefaults the two would differ in the values that were left out
  // or normalised.
  auto expected = installConfig(o, configPath(), data() / "join.token");
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(expected->applyDefaults(configPath()).has_value());
  EXPECT_EQ(*loaded, *expected);
  EXPECT_EQ(loaded->ServerURL, "https://pool.example.com/api");
  EXPECT_EQ(loaded->NodeName, "null");
  EXPECT_EQ(loaded->Engine.Command, o.EngineCommand);
  EXPECT_EQ(loaded->JoinTokenFile, pathToUtf8(data() / "join.token"));
  // The state, history and work paths were not among the options; they are placed beside the
  // configuration.
  EXPECT_EQ(loaded->StateFile, pathToUtf8(data() / "agent-state.json"));
  EXPECT_EQ(loaded->HistoryFile, pathToUtf8(data() / "agent-history.json"));
  EXPECT_EQ(loaded->WorkDir, pathToUtf8(data() / "work"));
  // " 4 " becomes manual mode with both fixed and max at 4. The last number is the count of
  // successes needed to grow, which keeps its default of 3.
  EXPECT_EQ(loaded->Slots, (SlotsConfig{"manual", 4, 4, 3}));
  EXPECT_EQ(loaded->PollInterval, std::chrono::seconds(2));
  EXPECT_TRUE(loaded->AllowInsecureHTTP);
  EXPECT_EQ(loaded->ResolveJoinToken().value_or("?"), "join-secret-1");
}

TEST(ConfigYamlTest, EveryFieldRoundTripsThroughTheDecoder) {
  TempDir tmp;
  EnvGuard env;
  // This test does not use the InstallTest fixture, so it has to clear the variables itself before
  // loading.
  for (const char* name : {"INKFOLD_SERVER_URL", "INKFOLD_JOIN_TOKEN", "INKFOLD_NODE_NAME", "INKFOLD_MINERU_API_URL",
                           "INKFOLD_MINERU_COMMAND"}) {
    env.set(name, std::nullopt);
  }
  Config c;
  // The values are chosen to be misread if written without quotes: ": " starts a map value, " #" a
  // comment, and blanks at the ends would be dropped.
  c.ServerURL = "https://h.example/x";
  c.JoinToken = "tok: with colon";
  c.JoinTokenFile = "/t/j's \"token\"";
  c.StateFile = "/s/~";
  c.HistoryFile = "/h/true";
  c.NodeName = " 节点 #1 ";
  c.WorkDir = "/w/- item";
  c.PollIntervalText = "1.5s";
  // The arguments hold the marks for a YAML alias and anchor, "*" and "&a", and the word "null";
  // "~" in the environment list is another spelling of null. Each must come back as plain text.
  c.Engine = {"mineru",     "mineru", "",    "pipeline", "ocr", {"--lang", "ch", "*", "&a", "null"}, {{"A", "1"}, {"B", "~"}},
              "mineru-api", "90s",    "15m", {},         {}, "", "45m", {}, false};
  c.Slots = {"manual", 2, 8, 5};
  auto yaml = encodeConfigYaml(c);
  ASSERT_TRUE(yaml.has_value());
  auto path = tmp.path() / "agent.yaml";
  writeText(path, *yaml);
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message() << "\n" << *yaml;
  Config expected = c;
  // LoadConfig applies the defaults after decoding, so the expected record must go through the
  // same step.
  ASSERT_TRUE(expected.applyDefaults(path).has_value());
  // The YAML text is added to a failure because the two records alone do not show how a value was
  // written.
  EXPECT_EQ(*loaded, expected) << *yaml;
}

// Checks that fail leave what the state table says and nothing more.
TEST_F(InstallTest, RefusalsLeaveOnlyWhatTheStepsBeforeThemWrote) {
  // One refused installation: the change that makes the options wrong, the exact message, and what
  // may be left on disk.
  struct Case {
    const char* name;
    std::function<void(InstallOptions&)> change;
    std::string message;
    std::set<std::string> files;  // under root()/data
  };
  // The three sets follow the order of the steps: the URL is checked before anything is touched,
  // then the folder is created, then the token written, and the slots are checked after that.
  const std::set<std::string> nothing;
  const std::set<std::string> folderOnly{"Inkfold/"};
  const std::set<std::string> withToken{"Inkfold/", "Inkfold/join.token"};
  std::vector<Case> cases = {
      {"empty url", [](InstallOptions& o) { o.ServerURL = ""; }, "server URL is required", nothing},
      {"blank url", [](InstallOptions& o) { o.ServerURL = " \t "; }, "server URL is required", nothing},
      {"blank url before missing token",
       [](InstallOptions& o) {
         o.ServerURL = " ";
         o.JoinToken = "";
       },
       "server URL is required", nothing},
      {"no token", [](InstallOptions& o) { o.JoinToken = ""; }, "join token or join token file is required",
       folderOnly},
  };
  // "AUTO" shows that the word is matched with its case, "+" is a sign without digits, and the
  // twenty nines exceed even an unsigned 64-bit number, whose largest value is
  // 18446744073709551615.
  for (const char* slots : {"0", "-2", "2.5", "AUTO", "four", "4x", "1e3", "+", "99999999999999999999"}) {
    // The text is captured by value, because the function runs in the later loop, when this loop's
    // variable is gone.
    cases.push_back({slots, [slots](InstallOptions& o) { o.SlotsText = slots; },
                     "slots must be auto or a positive integer", withToken});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a data folder, or the files left by the case before would be
    // counted as its own.
    std::filesystem::remove_all(root() / "data");
    auto o = options();
    c.change(o);
    auto st = install(o);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(listTree(root() / "data"), c.files);
    // A refusal must come before the start-up task is touched, so neither a tool call nor the unit
    // folder may appear.
    EXPECT_TRUE(runner_.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(units()));
  }
}

TEST_F(InstallTest, AcceptedSlotTexts) {
  // An empty text means the same as "auto". A leading plus is accepted, and "012" is read as
  // decimal 12, not as octal 10.
  struct Case {
    const char* text;
    SlotsConfig slots;
  } cases[] = {{"auto", {"auto", 0, 0, 3}},    {"", {"auto", 0, 0, 3}},     {"  auto ", {"auto", 0, 0, 3}},
               {"4", {"manual", 4, 4, 3}},     {" 4\t", {"manual", 4, 4, 3}}, {"+4", {"manual", 4, 4, 3}},
               {"1", {"manual", 1, 1, 3}},     {"012", {"manual", 12, 12, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = options();
    o.SlotsText = c.text;
    // Calls the conversion directly, so nothing is written and the cases need no cleaning up
    // between them.
    auto config = installConfig(o, configPath(), data() / "join.token");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->Slots, c.slots);
  }
}

TEST_F(InstallTest, ExistingConfigurationNeedsForce) {
  // Both old files are put in place by hand, so that a refused run can be shown to leave each of
  // them as it was.
  std::filesystem::create_directories(data());
  writeText(configPath(), "server_url: https://old.example\n");
  writeText(data() / "join.token", "old-token\n");
  auto st = install(options());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "config already exists: " + pathToUtf8(configPath()) + " (use --force to replace)");
  EXPECT_EQ(readAll(configPath()), "server_url: https://old.example\n");
  // The token file is checked as well: the test for an existing configuration has to come before
  // the token is written, or the old installation would lose its token.
  EXPECT_EQ(readAll(data() / "join.token"), "old-token\n");
  EXPECT_EQ(listTree(root() / "data"), (std::set<std::string>{"Inkfold/", "Inkfold/agent.yaml", "Inkfold/join.token"}));

  // A folder at the configuration path counts as existing too.
  auto o = options();
  o.ConfigPath = pathToUtf8(data() / "folder.yaml");
  // The check asks whether something exists at the path, not whether it is a readable file.
  std::filesystem::create_directories(data() / "folder.yaml");
  st = install(o);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("config already exists: " + o.ConfigPath));

  // With force everything is replaced.
  o = options();
  o.Force = true;
  o.JoinToken = "new-token";
  // An older executable lies at the destination, so the copy has to replace it and not keep what
  // it finds.
  writeText(installedExe(), "older build");
  ASSERT_TRUE(install(o).has_value());
  EXPECT_EQ(readAll(data() / "join.token"), "new-token\n");
  EXPECT_THAT(readAll(configPath()), HasSubstr("pool.example.com"));
  EXPECT_EQ(readAll(installedExe()), kAgentBytes);
}

TEST_F(InstallTest, ConfigurationPathThatIsAFolderFailsWithTheSystemError) {
  auto o = options();
  // Force gets past the check for an existing configuration, so that the attempt to write over the
  // folder is what fails.
  o.Force = true;
  std::filesystem::create_directories(configPath());
  auto st = install(o);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr(kIsAFolder));
  // The token was written before the configuration failed and is not taken back. The exact listing
  // also shows that no temporary file remains.
  EXPECT_EQ(listTree(root() / "data"), (std::set<std::string>{"Inkfold/", "Inkfold/agent.yaml/", "Inkfold/join.token"}));
}

TEST_F(InstallTest, FolderThatCannotBeCreatedFailsBeforeAnythingIsWritten) {
  std::filesystem::create_directories(root() / "data");
  // A plain file with the folder's name makes creating the folder fail, which comes before the
  // token is written.
  writeText(root() / "data" / "Inkfold", "a file where the folder should be");
  auto st = install(options());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr(kNotAFolder));
  EXPECT_EQ(listTree(root() / "data"), (std::set<std::string>{"Inkfold"}));
}

TEST_F(InstallTest, TokenEdgeCases) {
  // Blanks only: the file holds just a line feed and the installation goes through.
  auto o = options();
  // The installer refuses an empty token but not a blank one: the check looks at the text as
  // given, and the trimming happens when the file is written.
  o.JoinToken = "   ";
  o.InstallService = false;
  ASSERT_TRUE(install(o).has_value());
  EXPECT_EQ(readAll(data() / "join.token"), "\n");

  // A token file named by the caller: neither read nor created, made absolute from the working folder.
  std::filesystem::remove_all(root() / "data");
  o = options();
  // options() supplies a token, so it must be cleared here for the file name to be what satisfies
  // the check.
  o.JoinToken = "";
  o.JoinTokenFile = "secrets/../tokens/join.txt";
  o.InstallService = false;
  {
    // The working folder is changed just for the installation, because the relative name has to be
    // resolved at that moment.
    CwdGuard cwd(root());
    ASSERT_TRUE(install(o).has_value());
  }
  // No join.token appears beside the configuration, and the missing file named by the caller is
  // not an error at this stage.
  EXPECT_EQ(listTree(root() / "data"), (std::set<std::string>{"Inkfold/", "Inkfold/agent.yaml"}));
  EXPECT_EQ(YAML::Load(readAll(configPath()))["join_token_file"].as<std::string>(),
            pathToUtf8(root() / "tokens" / "join.txt"));
}

TEST_F(InstallTest, RelativeConfigurationPathIsFixedToTheWorkingFolder) {
  auto o = options();
  // Relative, with a blank in the folder name, so that both resolving the path and quoting it in
  // the start-up task are exercised.
  o.ConfigPath = "rel dir/agent.yaml";
  {
    CwdGuard cwd(root());
    ASSERT_TRUE(install(o).has_value());
  }
  auto abs = root() / "rel dir" / "agent.yaml";
  EXPECT_TRUE(std::filesystem::is_regular_file(abs));
  // The paths derived from the configuration must be absolute as well, because the agent may later
  // be started from another working folder.
  EXPECT_EQ(YAML::Load(readAll(abs))["state_file"].as<std::string>(), pathToUtf8(root() / "rel dir" / "agent-state.json"));
  expectTaskRuns(root() / "rel dir" / task_.executableName(), abs);
}

TEST_F(InstallTest, WithoutServiceOnlyTheConfigurationAndTokenAreWritten) {
  auto o = options();
  o.InstallService = false;
  ASSERT_TRUE(install(o).has_value());
  EXPECT_EQ(listTree(root() / "data"), (std::set<std::string>{"Inkfold/", "Inkfold/agent.yaml", "Inkfold/join.token"}));
  EXPECT_FALSE(std::filesystem::exists(units()));
  // The executable is not copied either; in this mode the installation is finished once the
  // configuration is written.
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(InstallTest, AccountQueryFailureStopsAfterTheConfiguration) {
  // The account name is needed for the start-up task, so this failure comes after the token and
  // the configuration are on disk.
  userError_ = Error("user: lookup uid 4242: no such account");
  auto st = install(options());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(*userError_));
  // The listing has no executable: the account is queried before the copy is made.
  EXPECT_EQ(listTree(root() / "data"), (std::set<std::string>{"Inkfold/", "Inkfold/agent.yaml", "Inkfold/join.token"}));
}

TEST_F(InstallTest, ExecutableDestinationThatCannotBeWrittenFailsAfterTheConfiguration) {
  // A folder stands where the executable should go. Creating it creates the data folder too, but
  // no configuration.
  std::filesystem::create_directories(installedExe());  // not a file
  auto o = options();
  o.Force = true;
  auto st = install(o);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr(pathToUtf8(installedExe())));
  // The folder in the way is still there, and the configuration and token written earlier are
  // kept.
  EXPECT_EQ(listTree(root() / "data"), (std::set<std::string>{"Inkfold/", "Inkfold/agent.yaml", "Inkfold/join.token",
                                                              exeEntry() + "/"}));
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(InstallTest, RunningFromTheInstalledCopyCopiesNothing) {
  std::filesystem::create_directories(data());
  // The text differs from kAgentBytes, so any copying would show. Copying a file onto itself must
  // be avoided, because opening the destination for writing empties the source.
  writeText(installedExe(), "installed earlier");
  // The second spelling goes out of the folder and back in, so it names the same file although the
  // two texts differ.
  std::vector<std::filesystem::path> runningFrom = {installedExe(), data() / "." / ".." / "Inkfold" / task_.executableName()};
#ifndef _WIN32
  // (Links to files need a privilege on Windows; a copy under another spelling is the case there.)
  std::filesystem::create_symlink(installedExe(), root() / "bin" / "link-to-installed");
  // The link lies in another folder under another name, so comparing cleaned texts is not enough;
  // the link has to be followed.
  runningFrom.push_back(root() / "bin" / "link-to-installed");
#endif
  for (const auto& running : runningFrom) {
    SCOPED_TRACE(pathToUtf8(running));
    exePath_ = running;
    // The runner adds to its list across installations, so it is emptied before each round.
    runner_.calls.clear();
    auto o = options();
    // From the second round on, the configuration of the round before exists and would be refused
    // without force.
    o.Force = true;
    ASSERT_TRUE(install(o).has_value());
    EXPECT_EQ(readAll(installedExe()), "installed earlier");
    EXPECT_EQ(runner_.calls, taskCalls());
    // The task must name the installed file even when the program was started through the link.
    expectTaskRuns(installedExe(), configPath());
  }
}

TEST_F(InstallTest, StartupTaskFailuresNameTheStepAndKeepTheCause) {
  struct Case {
    const char* failOn;
    std::string message;
    // Counts the failing call too: a failure at "enable" is the second call, and "start" is then
    // never tried.
    size_t calls;
  } cases[] = {
#ifdef _WIN32
      {"/Create", "create startup task: exit status 1: Failed to connect to bus\n", 1},
      {"/Run", "start agent task: exit status 1: Failed to connect to bus\n", 2},
#else
      {"daemon-reload", "create startup task: exit status 1: Failed to connect to bus\n", 1},
      {"enable", "create startup task: exit status 1: Failed to connect to bus\n", 2},
      {"start", "start agent task: exit status 1: Failed to connect to bus\n", 3},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    // The files of the previous case are removed, or its configuration would stop this
    // installation before the task is reached.
    std::filesystem::remove_all(root() / "data");
    std::filesystem::remove_all(units());
    runner_.calls.clear();
    runner_.failOn = c.failOn;
    // The tool's output is appended to the message as it is, which is why the expected messages
    // end with a line feed.
    runner_.failureOutput = "Failed to connect to bus\n";
    auto st = install(options());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.message);
    // The added step name must not hide the original error, which callers still find through is().
    EXPECT_TRUE(st.error().is(runner_.failure));
    EXPECT_EQ(runner_.calls.size(), c.calls);
    // Nothing is rolled back: the configuration, the token, the executable and the task file all
    // stay when the tool fails.
    EXPECT_EQ(listTree(root() / "data"),
              withTaskFiles({"Inkfold/", "Inkfold/agent.yaml", "Inkfold/join.token", exeEntry()}));
#ifndef _WIN32
    EXPECT_EQ(listTree(units()), (std::set<std::string>{"inkfold-agent.service"}));
#endif
  }
}

// The task's file cannot be written (Linux: the unit folder is a file; Windows: a folder stands
// where the hidden script goes): the error names that step and no tool runs.
TEST_F(InstallTest, UnwritableUnitFolderIsTheStartupScriptError) {
  // What must remain: the steps before the task file have all finished by then, including the copy
  // of the executable.
  std::set<std::string> left = {"Inkfold/", "Inkfold/agent.yaml", "Inkfold/join.token", exeEntry()};
#ifdef _WIN32
  std::filesystem::create_directories(taskFile());
  left.insert("Inkfold/run-agent.vbs/");
#else
  // Creating the folder fails because a file has its name, which is why the expected message goes
  // on with "mkdir".
  writeText(root() / "units", "a file where the unit folder should be");
#endif
  auto st = install(options());
  ASSERT_FALSE(st.has_value());
#ifdef _WIN32
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("write hidden startup script: "));
  EXPECT_THAT(st.error().message(), HasSubstr(pathToUtf8(taskFile())));
#else
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("write hidden startup script: mkdir "));
  EXPECT_THAT(st.error().message(), HasSubstr("Not a directory"));
#endif
  // The tools would act on the task file, so none may run when it was not written.
  EXPECT_TRUE(runner_.calls.empty());
  EXPECT_EQ(listTree(root() / "data"), left);
}

TEST(InstallExecutableTest, WindowsNamesCompareWithoutCaseAfterCleaning) {
  TempDir tmp;
  const auto folder = tmp.path() / "Inkfold";
  std::filesystem::create_directories(folder / "sub");
  // Each source differs from the installed name in letter case, in the way the folder is spelled,
  // or in both, and must be taken for the installed file.
  for (auto source : {folder / "INKFOLD-AGENT.EXE", folder / "sub" / ".." / "Inkfold-Agent.exe",
                      folder / "." / "inkfold-agent.exe"}) {
    SCOPED_TRACE(pathToUtf8(source));
    // Success with a source that does not exist shows that the names are compared before any file
    // is opened.
    auto installed = installWindowsExecutable(source, folder);  // none of these exists: nothing is opened
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    // The result is the installed name in its own spelling, not the source's, so the start-up task
    // gets the same path each time.
    EXPECT_EQ(*installed, folder / "inkfold-agent.exe");
    EXPECT_FALSE(std::filesystem::exists(folder / "inkfold-agent.exe"));
  }

  writeText(tmp.path() / "build.exe", "new build");
  auto installed = installWindowsExecutable(tmp.path() / "build.exe", folder);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(readAll(folder / "inkfold-agent.exe"), "new build");
  EXPECT_MODE(folder / "inkfold-agent.exe", 0700u);

  // The source is missing and is not the installed file, so this time it has to be opened and the
  // error names it.
  auto missing = installWindowsExecutable(tmp.path() / "missing.exe", folder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("open " + pathToUtf8(tmp.path() / "missing.exe")));
  // A failed copy leaves the earlier executable as it was and no temporary file beside it.
  EXPECT_EQ(readAll(folder / "inkfold-agent.exe"), "new build");
  EXPECT_FALSE(std::filesystem::exists(folder / "inkfold-agent.exe.tmp"));
}

#ifndef _WIN32
// Names that differ only in case are different files on Linux; Windows names compare without case
// (the test above).
TEST(InstallExecutableTest, LinuxNamesKeepTheirCase) {
  TempDir tmp;
  writeText(tmp.path() / "INKFOLD-AGENT", "build");
  // If the comparison ignored case here, the source would count as already installed and no
  // "inkfold-agent" would be written.
  auto installed = installExecutable(tmp.path() / "INKFOLD-AGENT", tmp.path(), "inkfold-agent", false);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(readAll(tmp.path() / "inkfold-agent"), "build");
}
#endif

// The rules shown are that slashes become backslashes, repeated separators and "." vanish, and
// ".." removes the part before it. At a drive root ".." has no effect, in a relative path a
// surplus one stays, and the server and share of a network path are kept. The closing separator is
// dropped except after a bare drive.
TEST(CleanWindowsPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\A\inkfold-agent.exe)", R"(C:\A\inkfold-agent.exe)"},
      {R"(C:/A//B/./..\inkfold-agent.exe)", R"(C:\A\inkfold-agent.exe)"},
      {R"(C:\..\A\)", R"(C:\A)"},
      {R"(\\server\share\dir\..\x.exe)", R"(\\server\share\x.exe)"},
      {R"(a\..\..\b)", R"(..\b)"},
      {R"(.\)", "."},
      {R"(C:\)", R"(C:\)"},
  };
  // The input is printed with a failure, because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(cleanWindowsPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace inkfold
