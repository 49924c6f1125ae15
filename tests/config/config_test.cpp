// agent.yaml loading: strict decoding, environment overrides, defaults, path resolution,
// validation order, the join token and the default configuration path.
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "testkit/file_mode.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/system_text.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::EnvGuard;
using testkit::TempDir;

// SetUp clears these names before each test, and EnvironmentOverrides walks the same list with
// blank values. A further override variable belongs here too, or a value from the developer's own
// shell could change the results.
constexpr const char* kOverrideVars[] = {"INKFOLD_SERVER_URL", "INKFOLD_JOIN_TOKEN", "INKFOLD_NODE_NAME",
                                         "INKFOLD_MINERU_API_URL", "INKFOLD_MINERU_COMMAND"};
// FailureTable compares these texts whole, so a change of wording in the loader must be repeated
// here, down to the punctuation.
constexpr const char* kUrlError = "server_url must be an absolute HTTPS URL; HTTP requires allow_insecure_http";
constexpr const char* kPollError = "poll_interval must be at least 200ms";
constexpr const char* kModeError = "slots.mode must be auto or manual";
constexpr const char* kFixedError = "slots.fixed must be positive in manual mode";
constexpr const char* kNodeError = "node_name is required";
constexpr const char* kStartTimeoutError = "engine.service_start_timeout must be at least 1s";
constexpr const char* kKeepWarmError = "engine.keep_warm must be at least 1s";
constexpr const char* kStallError = "engine.stall_timeout must be at least 10s";

void writeText(const std::filesystem::path& path, const std::string& text) {
  // Binary mode keeps "\n" from turning into "\r\n" on Windows, so the loader reads the very bytes
  // the test gives. The stream closes when the function returns, which puts the full text on disk
  // before the load.
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string hostName() {
  // The buffer starts as zeros and the call is told of one byte less than it holds, so the last
  // byte stays zero and a name cut to fit still ends properly.
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// A path as the loader spells it, with Windows' "\\" read as "/", so one expectation serves both.
std::string slashed(std::string s) {
#ifdef _WIN32
  // This is done on Windows alone because a backslash is an ordinary file name character on POSIX.
  // There the expected "/\rooted\state.json" must be compared with its backslashes intact.
  std::replace(s.begin(), s.end(), '\\', '/');
#endif
  return s;
}

// Gives each test its own folder and an environment without the override variables, so that what a
// load returns depends on the YAML text and on the variables the test sets itself.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kOverrideVars) env_.unset(name);
  }
  // Writes agent.yaml into the temporary folder and returns its path.
  std::filesystem::path write(const std::string& yaml, const std::string& name = "agent.yaml") {
    // The default name is the same for each call, so a second write replaces the first file. A
    // test that needs two configurations side by side must pass another name, as
    // EnvironmentOverrides does with "bare.yaml".
    auto path = dir_ / name;
    writeText(path, yaml);
    return path;
  }
  std::string base() const { return dir_.path().string(); }

  TempDir dir_;
  EnvGuard env_;
};

const std::string kValid = "server_url: https://coord.example\nnode_name: n1\n";

// ---- Failures -------------------------------------------------------------------------------

struct FailureCase {
  // Shown as the trace of a failing case, since the cases share one loop and one assertion line.
  const char* name;
  // The whole file text, not an addition to kValid; cases that want the valid base put it in front
  // themselves.
  std::string yaml;
  // Variables set for this case alone, on top of the environment that SetUp has cleared.
  std::map<std::string, std::string> env;
  std::string message;                  // exact text, or the prefix when `contains` is set
  std::vector<std::string> contains{};  // further parts of the text (line numbers, keys)
};

// Each case must fail to load with the stated error. The cases near the end hold two mistakes at
// once and so fix the order of the checks: decoding, server URL, node name, slots mode, fixed
// slots, poll interval, then the service clocks. For example, a bad mode together with
// "poll_interval: 1ms" must report the mode.
TEST_F(ConfigTest, FailureTable) {
  const std::vector<FailureCase> cases = {
      // Strict decoding.
      {"misspelt top-level key", kValid + "serverurl: https://x\n", {}, "decode agent config: ", {"line 3", "serverurl"}},
      {"key case differs", "Server_URL: https://x\nnode_name: n\n", {}, "decode agent config: ", {"line 1", "Server_URL"}},
      {"unknown engine key", kValid + "engine:\n  type: auto\n  comand: mineru\n", {}, "decode agent config: ",
       {"line 5", "comand"}},
      {"unknown slots key", kValid + "slots:\n  fixd: 2\n", {}, "decode agent config: ", {"line 4", "fixd"}},
      {"list where a number is expected", kValid + "slots:\n  fixed: [1, 2]\n", {}, "decode agent config: ", {"line 4"}},
      {"mapping for a text field", "server_url:\n  a: b\nnode_name: n\n", {}, "decode agent config: ", {"line 2"}},
      {"list for a text field", kValid + "engine:\n  command: [a]\n", {}, "decode agent config: ", {"line 4"}},
      {"text for a number", kValid + "slots:\n  max: many\n", {}, "decode agent config: ", {"line 4"}},
      {"fraction for a number", kValid + "slots:\n  max: 2.5\n", {}, "decode agent config: ", {"line 4"}},
      {"quoted number", kValid + "slots:\n  max: \"2\"\n", {}, "decode agent config: ", {"line 4"}},
      {"number out of range", kValid + "slots:\n  max: 9223372036854775808\n", {}, "decode agent config: ", {"line 4"}},
      {"text for a boolean", kValid + "allow_insecure_http: maybe\n", {}, "decode agent config: ", {"line 3"}},
      {"quoted true for a boolean", kValid + "allow_insecure_http: \"true\"\n", {}, "decode agent config: ", {"line 3"}},
      {"text for a list", kValid + "engine:\n  extra_args: --fast\n", {}, "decode agent config: ", {"line 4"}},
      {"list for a mapping", kValid + "engine:\n  environment: [A]\n", {}, "decode agent config: ", {"line 4"}},
      {"list for a section", kValid + "slots: [1]\n", {}, "decode agent config: ", {"line 3"}},
      {"document is a list", "- server_url\n", {}, "decode agent config: ", {"line 1"}},
      {"document is a scalar", "hello\n", {}, "decode agent config: ", {"line 1"}},
      {"repeated key", kValid + "node_name: n2\n", {}, "decode agent config: ", {"line 3", "node_name"}},
      {"repeated environment key", kValid + "engine:\n  environment:\n    A: 1\n    A: 2\n", {},
       "decode agent config: ", {"line 6"}},
      {"syntax error", kValid + "engine: [\n", {}, "decode agent config: ", {"line"}},
      {"empty file", "", {}, "decode agent config: EOF"},
      {"only comments", "# agent.yaml\n\n   # nothing here\n", {}, "decode agent config: EOF"},
      // An explicit empty document decodes to an empty record, which then fails validation.
      {"explicit empty document", "---\n", {}, kUrlError},
      // The server URL.
      {"no server_url", "node_name: n\n", {}, kUrlError},
      {"blank server_url", "server_url: '   '\nnode_name: n\n", {}, kUrlError},
      {"http without the switch", "server_url: http://coord.example\nnode_name: n\n", {}, kUrlError},
      {"http with the switch off", "server_url: http://coord.example\nallow_insecure_http: false\nnode_name: n\n", {},
       kUrlError},
      {"empty host", "server_url: https://\nnode_name: n\n", {}, kUrlError},
      {"empty host with path", "server_url: https:///api\nnode_name: n\n", {}, kUrlError},
      {"bare host name", "server_url: coord.example\nnode_name: n\n", {}, kUrlError},
      {"host and port without scheme", "server_url: coord.example:8443\nnode_name: n\n", {}, kUrlError},
      {"opaque form", "server_url: 'https:coord.example'\nnode_name: n\n", {}, kUrlError},
      {"port only", "server_url: https://:8443\nnode_name: n\n", {}, kUrlError},
      {"bad port", "server_url: https://coord.example:84a3\nnode_name: n\n", {}, kUrlError},
      {"blank inside host", "server_url: https://coord .example\nnode_name: n\n", {}, kUrlError},
      {"bad escape in path", "server_url: https://coord.example/a%zz\nnode_name: n\n", {}, kUrlError},
      {"other scheme", "server_url: ftp://coord.example\nnode_name: n\n", {}, kUrlError},
      {"missing scheme before colon", "server_url: '://coord.example'\nnode_name: n\n", {}, kUrlError},
      {"environment URL replaces a good file value", kValid, {{"INKFOLD_SERVER_URL", " http://coord.example "}},
       kUrlError},
      // The node name.
      {"blank node name", "server_url: https://coord.example\nnode_name: '   '\n", {}, kNodeError},
      // Slots.
      {"mode in capitals", kValid + "slots:\n  mode: Manual\n", {}, kModeError},
      {"unknown mode", kValid + "slots:\n  mode: fixed\n", {}, kModeError},
      {"manual without fixed", kValid + "slots:\n  mode: manual\n", {}, kFixedError},
      {"manual with negative fixed", kValid + "slots:\n  mode: manual\n  fixed: -1\n", {}, kFixedError},
      // Poll interval.
      {"199 milliseconds", kValid + "poll_interval: 199ms\n", {}, kPollError},
      {"number without unit", kValid + "poll_interval: 200\n", {}, kPollError},
      {"negative duration", kValid + "poll_interval: -1s\n", {}, kPollError},
      {"zero", kValid + "poll_interval: 0\n", {}, kPollError},
      {"not a duration", kValid + "poll_interval: soon\n", {}, kPollError},
      // The managed MinerU service's clocks.
      {"start timeout below a second", kValid + "engine:\n  service_start_timeout: 999ms\n", {}, kStartTimeoutError},
      {"start timeout without unit", kValid + "engine:\n  service_start_timeout: 300\n", {}, kStartTimeoutError},
      {"start timeout zero", kValid + "engine:\n  service_start_timeout: 0\n", {}, kStartTimeoutError},
      {"keep_warm negative", kValid + "engine:\n  keep_warm: -10m\n", {}, kKeepWarmError},
      {"keep_warm not a duration", kValid + "engine:\n  keep_warm: forever\n", {}, kKeepWarmError},
      {"keep_warm as a list", kValid + "engine:\n  keep_warm: [10m]\n", {}, "decode agent config: ", {"line 4"}},
      // A backend that needs a model server address, which service mode does not send.
      {"vlm-http-client in service mode", kValid + "engine:\n  type: mineru-service\n  backend: vlm-http-client\n", {},
       "engine.backend vlm-http-client is not supported with engine type mineru-service (MinerU needs a model server "
       "address that service mode does not send); use engine type mineru with \"-u URL\" in extra_args"},
      {"hybrid-http-client in service mode", kValid + "engine:\n  type: mineru-service\n  backend: hybrid-http-client\n",
       {}, "engine.backend hybrid-http-client is not supported with engine type mineru-service", {"-u URL"}},
      // The stall limit.
      {"stall limit below ten seconds", kValid + "engine:\n  stall_timeout: 9999ms\n", {}, kStallError},
      {"stall limit without unit", kValid + "engine:\n  stall_timeout: 1800\n", {}, kStallError},
      {"stall limit negative", kValid + "engine:\n  stall_timeout: -30m\n", {}, kStallError},
      {"stall limit not a duration", kValid + "engine:\n  stall_timeout: never\n", {}, kStallError},
      {"stall limit as a number", kValid + "engine:\n  stall_timeout: [1]\n", {}, "decode agent config: ", {"line 4"}},
      {"warm_up not a boolean", kValid + "engine:\n  warm_up: sometimes\n", {}, "decode agent config: ", {"line 4"}},
      // The order of the checks: the first failing one names the error.
      {"poll interval before the service clocks", kValid + "poll_interval: 1ms\nengine:\n  keep_warm: x\n", {},
       kPollError},
      {"start timeout before keep_warm", kValid + "engine:\n  keep_warm: x\n  service_start_timeout: x\n", {},
       kStartTimeoutError},
      // Pause rules and the engine's priority.
      {"user_active negative", kValid + "pause_when:\n  user_active: -1s\n", {},
       "pause_when.user_active must be a duration of 0s or more, like 3m"},
      {"user_active without unit", kValid + "pause_when:\n  user_active: 3\n", {},
       "pause_when.user_active must be a duration of 0s or more, like 3m"},
      {"hour past 23", kValid + "pause_when:\n  hours: \"25:00-26:00\"\n", {},
       "pause_when.hours: \"25:00-26:00\" is not a window like 08:00-12:00"},
      {"minute past 59", kValid + "pause_when:\n  hours: \"08:00-08:60\"\n", {},
       "pause_when.hours: \"08:00-08:60\" is not a window like 08:00-12:00"},
      {"window without end", kValid + "pause_when:\n  hours: \"08:00\"\n", {},
       "pause_when.hours: \"08:00\" is not a window like 08:00-12:00"},
      {"empty window in a list", kValid + "pause_when:\n  hours: \"08:00-09:00,,10:00-11:00\"\n", {},
       "pause_when.hours: \"\" is not a window like 08:00-12:00"},
      {"window of no length", kValid + "pause_when:\n  hours: \"00:00-24:00\"\n", {},
       "pause_when.hours: \"00:00-24:00\" is an empty window"},
      {"one digit hour", kValid + "pause_when:\n  hours: \"8:00-12:00\"\n", {},
       "pause_when.hours: \"8:00-12:00\" is not a window like 08:00-12:00"},
      {"empty program name", kValid + "pause_when:\n  programs: [game.exe, '  ']\n", {},
       "pause_when.programs must not hold an empty name"},
      {"programs as text", kValid + "pause_when:\n  programs: game.exe\n", {}, "decode agent config: ", {"line 4"}},
      {"text for full_screen", kValid + "pause_when:\n  full_screen: sometimes\n", {}, "decode agent config: ",
       {"line 4"}},
      {"unknown pause key", kValid + "pause_when:\n  battery: true\n", {}, "decode agent config: ",
       {"line 4", "battery"}},
      {"unknown priority", kValid + "engine:\n  priority: low\n", {}, "engine.priority must be below_normal or normal"},
      {"URL before node name", "server_url: http://x\nnode_name: ' '\nslots:\n  mode: bad\n", {}, kUrlError},
      {"node name before mode", "server_url: https://x\nnode_name: ' '\nslots:\n  mode: bad\n", {}, kNodeError},
      {"mode before poll interval", kValid + "slots:\n  mode: bad\npoll_interval: 1ms\n", {}, kModeError},
      {"fixed before poll interval", kValid + "slots:\n  mode: manual\npoll_interval: 1ms\n", {}, kFixedError},
      {"decoding before validation", "server_url: http://x\nbogus: 1\n", {}, "decode agent config: ", {"bogus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard for each round keeps a case's variables to that case. If the plain http
    // INKFOLD_SERVER_URL of one case stayed set, later cases that expect another validation error
    // would all report the URL instead.
    EnvGuard caseEnv;
    for (const auto& [k, v] : c.env) caseEnv.set(k, v);
    auto path = write(c.yaml);
    auto cfg = LoadConfig(path);
    // A successful load has already made the work folder. It is removed here because it would
    // otherwise also fail the folder check of the cases that follow, and the round ends early
    // because there is no error to read.
    if (cfg.has_value()) {
      ADD_FAILURE() << "loaded without error";
      std::filesystem::remove_all(dir_ / "work");
      continue;
    }
    // A case without further parts is compared whole, so "decode agent config: EOF" must match
    // exactly. The bare decoding prefix is the exception, because the text after it comes from the
    // decoder and is checked by prefix and parts.
    if (c.contains.empty() && c.message != "decode agent config: ") {
      EXPECT_EQ(cfg.error().message(), c.message);
    } else {
      EXPECT_THAT(cfg.error().message(), StartsWith(c.message));
      // The parts are looked up independently, so their order in the message does not matter. A
      // misspelt key, for instance, has to be named along with its line, in whatever wording
      // surrounds them.
      for (const auto& part : c.contains) EXPECT_THAT(cfg.error().message(), HasSubstr(part));
    }
    // Validation failures end the load before the work folder is made.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "work"));
  }
}

TEST_F(ConfigTest, DecodeErrorDoesNotEchoValues) {
  // A token pasted into the wrong place must not reach the log through the error text.
  auto cfg = LoadConfig(write(kValid + "slots:\n  max: tok-SECRET-123\nallow_insecure_http: tok-SECRET-456\n"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().message(), StartsWith("decode agent config: "));
  EXPECT_THAT(cfg.error().message(), ::testing::Not(HasSubstr("SECRET")));
}

TEST_F(ConfigTest, ReadErrorIsReturnedAsIs) {
  // The parent folder is missing as well as the file, and the error must still count as "does not
  // exist".
  auto missing = dir_ / "nope" / "agent.yaml";
  auto cfg = LoadConfig(missing);
  ASSERT_FALSE(cfg.has_value());
  // The kind of the error is checked apart from its text, so a caller can tell an absent file from
  // a broken one without reading the message.
  EXPECT_TRUE(isNotExist(cfg.error()));
  EXPECT_THAT(cfg.error().message(), StartsWith("open " + missing.string() + ": "));
  // A folder where the file should be is a read error as well, not a decoding error.
  std::filesystem::create_directory(dir_ / "agent.yaml");
  // POSIX lets a folder be opened for reading and fails on the read, while Windows refuses the
  // open. The reason therefore differs by platform, and the test asks only that it is not reported
  // as a decoding error.
  auto dirCfg = LoadConfig(dir_ / "agent.yaml");
  ASSERT_FALSE(dirCfg.has_value());
  EXPECT_THAT(dirCfg.error().message(), ::testing::Not(HasSubstr("decode agent config")));
}

TEST_F(ConfigTest, WorkDirThatCannotBeCreatedFailsWithTheSystemError) {
  // A regular file stands where the parent of the work folder would have to be, so creating
  // "blocker/work" must fail whatever rights the test runs with.
  writeText(dir_ / "blocker", "a file, not a folder");
  auto cfg = LoadConfig(write(kValid + "work_dir: blocker/work\n"));
  ASSERT_FALSE(cfg.has_value());
  // The message has to name the path in the way, and the next check asks for the system's own
  // reason, whose wording the test kit supplies for the platform.
  EXPECT_THAT(cfg.error().message(), HasSubstr((dir_ / "blocker").string()));
  EXPECT_THAT(cfg.error().message(), HasSubstr(testkit::notADirectoryReason()));
}

// ---- Successful loads -----------------------------------------------------------------------

TEST_F(ConfigTest, DefaultsBesideTheConfigurationFile) {
  // The file lies two levels below the temporary folder, so defaults taken from the temporary
  // folder or from the working folder would give different paths and be noticed.
  std::filesystem::create_directories(dir_ / "deep" / "conf");
  auto path = dir_ / "deep" / "conf" / "agent.yaml";
  // The node name is left out on purpose: an absent key takes the host name, whereas a blank one
  // such as '   ' is refused with kNodeError in FailureTable.
  writeText(path, "server_url: https://coord.example\n");
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  std::string folder = (dir_ / "deep" / "conf").string();
  EXPECT_EQ(slashed(cfg->StateFile), slashed(folder) + "/agent-state.json");
  EXPECT_EQ(slashed(cfg->HistoryFile), slashed(folder) + "/agent-history.json");
  EXPECT_EQ(slashed(cfg->WorkDir), slashed(folder) + "/work");
  // An empty path stays empty. Were it joined to the folder like the other paths, it would look
  // like a configured token file.
  EXPECT_EQ(cfg->JoinTokenFile, "");
  EXPECT_EQ(cfg->NodeName, hostName());
  EXPECT_EQ(cfg->Engine.Type, "auto");
  EXPECT_EQ(cfg->Engine.Method, "auto");
  EXPECT_EQ(cfg->Slots.Mode, "auto");
  EXPECT_EQ(cfg->Slots.SuccessesToGrow, 3);
  // Zero is accepted here because the mode is auto; the same value in manual mode ends in
  // kFixedError.
  EXPECT_EQ(cfg->Slots.Fixed, 0);
  EXPECT_EQ(cfg->Slots.Max, 0);
  EXPECT_EQ(cfg->PollInterval, std::chrono::seconds(2));
  // The text field holds what the file says, so it stays empty when the two-second default is
  // used. ValuesAndTypesTable shows the other side, where "200ms" is kept beside the parsed
  // duration.
  EXPECT_EQ(cfg->PollIntervalText, "");
  EXPECT_FALSE(cfg->AllowInsecureHTTP);
  // The work folder exists afterwards, owner-only.
  EXPECT_TRUE(std::filesystem::is_directory(cfg->WorkDir));
  // The permission bits are compared only where the test kit finds that modes are kept. The mask
  // 0777 leaves the nine owner, group and other bits and drops the rest.
  if (testkit::accessModesKept()) {
    EXPECT_EQ(testkit::fileMode(cfg->WorkDir) & 0777, 0700u);
  }
}

TEST_F(ConfigTest, WorkDirIsCreatedWithMissingParents) {
  auto cfg = LoadConfig(write(kValid + "work_dir: a/b/c\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(slashed(cfg->WorkDir), slashed(base()) + "/a/b/c");
  // The parents made on the way must be owner-only too, not just the last folder, so each level is
  // looked at on its own.
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    if (testkit::accessModesKept()) {
      EXPECT_EQ(testkit::fileMode(dir_ / sub) & 0777, 0700u) << sub;
    }
  }
}

TEST_F(ConfigTest, ServerUrlTable) {
  struct Case {
    // The YAML form of the value, with its quotes where outer blanks have to survive; a plain
    // scalar would lose them before the loader saw the value.
    std::string written;
    // Written to the file in both cases, so an https URL is tested with the switch explicitly off,
    // and an http URL with it on.
    bool insecure;
    std::string stored;
  } cases[] = {
      {"'https://coord.example/api/ '", false, "https://coord.example/api"},
      {"https://coord.example/a/b///", false, "https://coord.example/a/b"},
      {"'  https://coord.example  '", false, "https://coord.example"},
      {"HTTPS://Coord.Example/Path", false, "HTTPS://Coord.Example/Path"},
      {"http://127.0.0.1:8080/", true, "http://127.0.0.1:8080"},
      {"HTTP://coord.example", true, "HTTP://coord.example"},
      {"https://[::1]:8443/node", false, "https://[::1]:8443/node"},
      {"https://coord.example:443/api?x=1", false, "https://coord.example:443/api?x=1"},
      {"https://user@coord.example", false, "https://user@coord.example"},
      {"https://协调.example/", false, "https://协调.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto cfg = LoadConfig(write("server_url: " + c.written + "\nnode_name: n\nallow_insecure_http: " +
                                (c.insecure ? "true" : "false") + "\n"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->ServerURL, c.stored);
  }
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  // The file sets all five fields that have an override, so a value that was not replaced, or was
  // replaced by mistake, can be recognised by its "file" text.
  auto path = write(
      "server_url: https://file.example\njoin_token: file-token\nnode_name: file-node\n"
      "engine:\n  api_url: http://file-api\n  command: file-mineru\n");
  {
    SCOPED_TRACE("blank values leave the file in force");
    EnvGuard e;
    // A variable that is set but holds only blanks counts as not set. Taken literally, it would
    // wipe a good value and fail validation for the URL and the node name.
    for (const char* name : kOverrideVars) e.set(name, " \t\n");
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->ServerURL, "https://file.example");
    EXPECT_EQ(cfg->JoinToken, "file-token");
    EXPECT_EQ(cfg->NodeName, "file-node");
    EXPECT_EQ(cfg->Engine.APIURL, "http://file-api");
    EXPECT_EQ(cfg->Engine.Command, "file-mineru");
  }
  {
    SCOPED_TRACE("set values replace the file, trimmed (Unicode blanks too)");
    EnvGuard e;
    // Blanks must go before trailing slashes do. The text ends in "/api/" followed by U+00A0, so
    // stripping slashes first would find none at the end and leave "/api/" behind.
    e.set("INKFOLD_SERVER_URL", "\xE3\x80\x80https://env.example/api/\xC2\xA0");  // U+3000 ... U+00A0
    e.set("INKFOLD_JOIN_TOKEN", "  env-token\n");
    e.set("INKFOLD_NODE_NAME", " env-node ");
    e.set("INKFOLD_MINERU_API_URL", " http://127.0.0.1:8000 ");
    e.set("INKFOLD_MINERU_COMMAND", "\t/opt/mineru/bin/mineru ");
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->ServerURL, "https://env.example/api");
    EXPECT_EQ(cfg->JoinToken, "env-token");
    EXPECT_EQ(cfg->NodeName, "env-node");
    EXPECT_EQ(cfg->Engine.APIURL, "http://127.0.0.1:8000");
    EXPECT_EQ(cfg->Engine.Command, "/opt/mineru/bin/mineru");
  }
  {
    SCOPED_TRACE("an environment URL rescues a file without one");
    EnvGuard e;
    e.set("INKFOLD_SERVER_URL", "https://env.example");
    // Overrides are applied before validation, so a file without a URL is accepted when the
    // environment supplies one. FailureTable has the reverse, a good file value spoilt by the
    // environment.
    auto cfg = LoadConfig(write("node_name: n\n", "bare.yaml"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->ServerURL, "https://env.example");
  }
}

// Relative paths are joined to the configuration's folder and normalised as text: in
// "./a/../b//c.json" the "a/.." cancels out and the double slash shrinks, leaving "b/c.json". None
// of the folders named has to exist.
TEST_F(ConfigTest, PathResolutionTable) {
  struct Case {
    // Single quotes matter here, because YAML would treat the backslashes of a double-quoted
    // Windows path as escapes.
    std::string written;  // value of state_file (YAML single-quoted)
    // Drive and share paths are expected unchanged on POSIX hosts as well, so a configuration
    // written for Windows is not bent into a path below the local folder.
    std::string stored;
  } cases[] = {
      {"sub/state.json", base() + "/sub/state.json"},
      {"./a/../b//c.json", base() + "/b/c.json"},
      {"../up.json", dir_.path().parent_path().string() + "/up.json"},
      {"C:\\Users\\me\\state.json", "C:\\Users\\me\\state.json"},
      {"d:/data/state.json", "d:/data/state.json"},
      {"\\\\server\\share\\state.json", "\\\\server\\share\\state.json"},
#ifdef _WIN32
      // A root without a drive is relative: it is joined to the configuration's folder, as is a
      // drive without a root on the configuration's drive.
      {"/var/lib/inkfold/state.json", base() + "/var/lib/inkfold/state.json"},
      {"\\rooted\\state.json", base() + "/rooted/state.json"},
      {base().substr(0, 2) + "relative.json", base() + "/relative.json"},
      {"\\\\?\\C:\\long\\state.json", "\\\\?\\C:\\long\\state.json"},
#else
      {"/var/lib/inkfold/state.json", "/var/lib/inkfold/state.json"},
      // Without a drive letter a backslash path is relative in the Windows sense.
      {"\\rooted\\state.json", base() + "/\\rooted\\state.json"},
      {"C:relative.json", base() + "/C:relative.json"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    auto cfg = LoadConfig(write(kValid + "state_file: '" + c.written + "'\n"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    // Both sides are normalised, because the expected text itself contains backslashes in the
    // drive and share cases.
    EXPECT_EQ(slashed(cfg->StateFile), slashed(c.stored));
  }
  // The other path fields follow the same rules. "jobs/" loses its trailing slash, and
  // "./keys/../join.token" comes out directly beside the configuration.
  auto cfg = LoadConfig(write(kValid +
                              "history_file: hist/h.json\nwork_dir: jobs/\njoin_token_file: ./keys/../join.token\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(slashed(cfg->HistoryFile), slashed(base()) + "/hist/h.json");
  EXPECT_EQ(slashed(cfg->WorkDir), slashed(base()) + "/jobs");
  EXPECT_EQ(slashed(cfg->JoinTokenFile), slashed(base()) + "/join.token");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "jobs"));
#ifdef _WIN32
  // A work folder written with a root but no drive is made in the configuration's folder (a
  // Chinese one here), never at the root of its drive.
  const std::string folder = "\xE6\x95\xB0\xE6\x8D\xAE \xE7\x9B\xAE\xE5\xBD\x95";  // "数据 目录"
  // The name goes through pathFromUtf8 because a path built from a narrow string on Windows is
  // read in the active code page, which would garble these UTF-8 bytes.
  ASSERT_TRUE(makeDirs(dir_ / pathFromUtf8(folder)));
  for (const char* written : {"\\rooted-jobs", "/rooted-jobs"}) {
    SCOPED_TRACE(written);
    writeText(dir_ / pathFromUtf8(folder) / "agent.yaml", kValid + "work_dir: '" + written + "'\n");
    auto rooted = LoadConfig(dir_ / pathFromUtf8(folder) / "agent.yaml");
    ASSERT_TRUE(rooted.has_value()) << rooted.error().message();
    // The stored text must be UTF-8, so the expected path is converted the same way instead of
    // through string(), which would use the code page.
    EXPECT_EQ(rooted->WorkDir, pathToUtf8(dir_.path() / pathFromUtf8(folder) / "rooted-jobs"));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / pathFromUtf8(folder) / "rooted-jobs"));
    // This looks at the root of the drive that holds the temporary folder, where the work folder
    // would land if the leading slash were taken as absolute.
    EXPECT_FALSE(std::filesystem::exists(dir_.path().root_path() / "rooted-jobs"));
  }
#endif
}

TEST_F(ConfigTest, ValuesAndTypesTable) {
  // One file puts many scalar forms into fields of other kinds. The text after the "---" line is
  // deliberately malformed: the bracket is not closed, so the load could not succeed if the second
  // document were parsed.
  auto cfg = LoadConfig(write(
      "server_url: https://coord.example\n"
      "node_name: '  box 1  '\n"
      "join_token: 12345\n"
      "join_token_file:\n"
      "state_file: ~\n"
      "allow_insecure_http: yes\n"
      "poll_interval: 200ms\n"
      "engine:\n"
      "  type: other\n"
      "  backend: 2.5\n"
      "  method: true\n"
      "  extra_args: [--lang, 7, \"x y\", ~]\n"
      "  environment:\n"
      "    CUDA_VISIBLE_DEVICES: 0\n"
      "    EMPTY:\n"
      "    Z_NAME: \"z\"\n"
      "slots:\n"
      "  mode: manual\n"
      "  fixed: 0x10\n"
      "  max: 1_000\n"
      "  successes_to_grow: 0\n"
      "---\n"
      "later: [documents are not read\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->NodeName, "  box 1  ");  // a name that is not blank is kept as written
  EXPECT_EQ(cfg->JoinToken, "12345");     // a number for a text field is its text
  EXPECT_EQ(cfg->JoinTokenFile, "");      // null leaves the field empty
  // A null path counts as absent and takes the default, just as if the key were not there.
  EXPECT_EQ(slashed(cfg->StateFile), slashed(base()) + "/agent-state.json");
  EXPECT_TRUE(cfg->AllowInsecureHTTP);
  EXPECT_EQ(cfg->PollInterval, std::chrono::milliseconds(200));
  EXPECT_EQ(cfg->PollIntervalText, "200ms");
  EXPECT_EQ(cfg->Engine.Type, "other");  // judged by the Runner, not here
  EXPECT_EQ(cfg->Engine.Backend, "2.5");
  EXPECT_EQ(cfg->Engine.Method, "true");
  // The list keeps its four places: the number 7 becomes its text, and the null becomes an empty
  // argument instead of being dropped.
  EXPECT_EQ(cfg->Engine.ExtraArgs, (std::vector<std::string>{"--lang", "7", "x y", ""}));
  // A variable without a value stays in the map with empty text, so it is not the same as one that
  // was not listed.
  EXPECT_EQ(cfg->Engine.Environment,
            (std::map<std::string, std::string>{{"CUDA_VISIBLE_DEVICES", "0"}, {"EMPTY", ""}, {"Z_NAME", "z"}}));
  EXPECT_EQ(cfg->Slots.Mode, "manual");
  // Hexadecimal is accepted for whole numbers, so 0x10 is 16, and the next value shows that
  // underscores may separate digits.
  EXPECT_EQ(cfg->Slots.Fixed, 16);
  EXPECT_EQ(cfg->Slots.Max, 1000);
  EXPECT_EQ(cfg->Slots.SuccessesToGrow, 3);  // below 1 becomes 3
}

// Double-quoted escapes give UTF-8 text, "\N" and "\_" included (the YAML reader alone gives those
// two as single bytes); a document that is not UTF-8 keeps its bytes as they stand.
TEST_F(ConfigTest, QuotedEscapesGiveUtf8) {
  Config cfg;
  // Decoding is called directly, without a file or validation, which is why these texts need no
  // server_url.
  auto st = decodeConfig(
      "node_name: \"a\\_b\\Nc\\Ld\\x80e\"\n"
      "engine:\n"
      "  environment:\n"
      "    \"K\\_\": \"v\\_\"\n"
      "  extra_args: [\"\\_\"]\n",
      &cfg);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The escapes stand for U+00A0, U+0085, U+2028 and U+0080, each expected in its UTF-8 bytes. The
  // literal is split because a C++ hex escape takes in all the hex digits that follow: written
  // together, "\xA0b" would be read as one number.
  EXPECT_EQ(cfg.NodeName, "a\xC2\xA0" "b\xC2\x85" "c\xE2\x80\xA8" "d\xC2\x80" "e");
  // Mapping keys get the same treatment as values, and so do list entries on the next line.
  EXPECT_EQ(cfg.Engine.Environment, (std::map<std::string, std::string>{{"K\xC2\xA0", "v\xC2\xA0"}}));
  EXPECT_EQ(cfg.Engine.ExtraArgs, std::vector<std::string>{"\xC2\xA0"});

  Config raw;
  // The single byte 0xFF is not valid UTF-8, and though it stands in a comment it decides for the
  // whole document. The "\_" in the name then stays the one byte 0xA0 that the YAML reader yields.
  st = decodeConfig("node_name: \"\\_\"  # \xFF\n", &raw);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(raw.NodeName, "\xA0");
}

// Covers the integer notations and the duration forms together. Prefixes choose the base, and a
// leading zero means octal: 0o17 and 017 are both 15, 0b101 is 5. The two extreme values of max
// must survive without overflow; one more than the largest is refused in FailureTable.
TEST_F(ConfigTest, NumbersAndDurationsTable) {
  struct Case {
    // Placed after a two-space indent, so a further key in the same text has to bring its own line
    // feed and two spaces.
    std::string slots;
    // The values expected after defaults are filled in. A growth count below 1 turns into 3, so -4
    // and an absent key both give 3, while a negative max is kept as it is.
    int64_t fixed, max, grow;
    std::string poll;
    // Compared in nanoseconds, so fractions show: "1.5s" is 1500 ms, and "0.2s" is exactly the 200
    // ms minimum, which is still allowed.
    std::chrono::nanoseconds interval;
  } cases[] = {
      {"mode: manual\n  fixed: +3\n  max: -2\n  successes_to_grow: 5", 3, -2, 5, "1m30s", std::chrono::seconds(90)},
      {"fixed: 0o17\n  max: 0b101\n  successes_to_grow: -4", 15, 5, 3, "1.5s", std::chrono::milliseconds(1500)},
      {"max: 9223372036854775807\n  successes_to_grow: 1", 0, INT64_MAX, 1, "0.2s", std::chrono::milliseconds(200)},
      {"max: -9223372036854775808", 0, INT64_MIN, 3, "1h", std::chrono::hours(1)},
      {"max: 017", 0, 15, 3, "+500ms", std::chrono::milliseconds(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slots);
    // The duration is quoted so that YAML passes it on as text, plus sign included.
    auto cfg = LoadConfig(write(kValid + "slots:\n  " + c.slots + "\npoll_interval: '" + c.poll + "'\n"));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Slots.Fixed, c.fixed);
    EXPECT_EQ(cfg->Slots.Max, c.max);
    EXPECT_EQ(cfg->Slots.SuccessesToGrow, c.grow);
    EXPECT_EQ(cfg->PollInterval, c.interval);
  }
}

TEST_F(ConfigTest, ManagedServiceClocks) {
  // The clocks are left out here, so the loader must fill in both defaults itself.
  auto defaults = LoadConfig(write(kValid + "engine:\n  type: mineru-service\n"));
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  EXPECT_EQ(defaults->Engine.Type, "mineru-service");
  EXPECT_EQ(defaults->Engine.ServiceStartTimeout, std::chrono::minutes(5));
  EXPECT_EQ(defaults->Engine.KeepWarm, std::chrono::minutes(10));
  // The command is a plain YAML scalar, in which backslashes are ordinary characters. One second
  // is the least that the start timeout allows, so this is also the boundary case beside the
  // refused 999ms.
  auto set = LoadConfig(write(kValid + "engine:\n  type: mineru-service\n  service_command: C:\\MinerU\\mineru-api.exe\n"
                                       "  service_start_timeout: 1s\n  keep_warm: 1h30m\n"));
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->Engine.ServiceCommand, "C:\\MinerU\\mineru-api.exe");
  EXPECT_EQ(set->Engine.ServiceStartTimeout, std::chrono::seconds(1));
  EXPECT_EQ(set->Engine.KeepWarm, std::chrono::minutes(90));
}

TEST_F(ConfigTest, PauseRulesAndPriority) {
  auto defaults = LoadConfig(write(kValid));
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  // A reference into the loaded value, not a copy, so the load result has to live as long as it is
  // used.
  const PauseConfig& d = defaults->PauseWhen;
  EXPECT_EQ(d.UserActive, std::chrono::nanoseconds(0));
  // The full-screen and battery rules are on even when the file has no pause_when section; a user
  // must switch them off by name.
  EXPECT_TRUE(d.FullScreen);
  EXPECT_TRUE(d.OnBattery);
  EXPECT_TRUE(d.Programs.empty());
  EXPECT_TRUE(d.Windows.empty());
  EXPECT_FALSE(d.SuspendRunning);
  EXPECT_EQ(defaults->Engine.Priority, "below_normal");

  // The hours text is quoted to keep its outer blanks, and has blanks around one comma too, so
  // each window has to be trimmed by itself.
  auto set = LoadConfig(write(kValid + "engine:\n  priority: normal\npause_when:\n  user_active: 3m\n"
                                       "  full_screen: false\n  on_battery: no\n  programs: [Game.exe, obs]\n"
                                       "  hours: \" 18:00-08:00 , 12:00-13:30,13:00-24:00\"\n  suspend_running: true\n"));
  ASSERT_TRUE(set.has_value()) << set.error().message();
  const PauseConfig& p = set->PauseWhen;
  EXPECT_EQ(set->Engine.Priority, "normal");
  EXPECT_EQ(p.UserActive, std::chrono::minutes(3));
  EXPECT_FALSE(p.FullScreen);
  EXPECT_FALSE(p.OnBattery);
  EXPECT_EQ(p.Programs, (std::vector<std::string>{"Game.exe", "obs"}));
  // Windows are kept as minutes since midnight, in the order written: 18:00-08:00 is 1080 to 480.
  // A start later than the end is kept for a window across midnight, and the overlapping
  // 12:00-13:30 and 13:00-24:00 are not merged.
  EXPECT_EQ(p.Windows, (std::vector<HourWindow>{{18 * 60, 8 * 60}, {12 * 60, 13 * 60 + 30}, {13 * 60, 24 * 60}}));
  EXPECT_TRUE(p.SuspendRunning);
}

// A window includes its start and excludes its end: for 08:00-12:00, minute 480 is inside and 720
// is not. Where the start is the later of the two, the window wraps, so 18:00-08:00 holds minutes
// from 1080 on and those below 480. An end of 24:00 reaches 23:59 but not minute 0.
TEST(HourWindowsTest, InsideTable) {
  struct Case {
    const char* hours;
    // Minutes since midnight, so 0 is 00:00 and 1439 is 23:59.
    int minute;
    bool inside;
  };
  const Case cases[] = {
      {"08:00-12:00", 8 * 60, true},          {"08:00-12:00", 12 * 60, false},
      {"08:00-12:00", 7 * 60 + 59, false},    {"18:00-08:00", 23 * 60 + 59, true},
      {"18:00-08:00", 0, true},               {"18:00-08:00", 7 * 60 + 59, true},
      {"18:00-08:00", 8 * 60, false},         {"18:00-08:00", 17 * 60 + 59, false},
      {"22:00-24:00", 23 * 60 + 59, true},    {"22:00-24:00", 0, false},
      {"08:00-12:00,11:00-13:00", 12 * 60 + 30, true},  {"08:00-12:00,13:00-18:00", 12 * 60 + 30, false},
      {"", 12 * 60, false},
  };
  for (const auto& c : cases) {
    // An empty text is a valid list without a match, unlike an empty piece between two commas,
    // which FailureTable expects to be refused.
    auto windows = parseHourWindows(c.hours);
    ASSERT_TRUE(windows.has_value()) << c.hours;
    EXPECT_EQ(insideHourWindows(*windows, c.minute), c.inside) << c.hours << " at minute " << c.minute;
  }
}

TEST_F(ConfigTest, StallLimitAndWarmUp) {
  struct Case {
    const char* name;
    // Lines for the engine section, each with its two-space indent and line feed, since they are
    // appended straight after the type line.
    std::string engineLines;
    // The expected limit: an absent or empty value gives 30 minutes, and 10 seconds is the
    // smallest accepted, next to the refused 9999ms.
    std::chrono::nanoseconds stall;
    bool warmUp;
  };
  const Case cases[] = {
      {"defaults", "", std::chrono::minutes(30), true},
      {"empty text is the default", "  stall_timeout: ''\n", std::chrono::minutes(30), true},
      {"the least allowed", "  stall_timeout: 10s\n", std::chrono::seconds(10), true},
      {"hours and minutes", "  stall_timeout: 2h30m\n  warm_up: false\n", std::chrono::minutes(150), false},
      {"warm-up on", "  warm_up: true\n", std::chrono::minutes(30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadConfig(write(kValid + "engine:\n  type: mineru\n" + c.engineLines));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Engine.StallTimeout, c.stall);
    EXPECT_EQ(cfg->Engine.WarmUp, c.warmUp);
  }
}

TEST_F(ConfigTest, BooleanForms) {
  // The older YAML words yes, on and y count as true, and 'yes' does so even in quotes. A quoted
  // "true" does not; FailureTable expects a decoding error for it.
  const char* trueForms[] = {"true", "True", "TRUE", "yes", "on", "Y", "'yes'"};
  // Null belongs here because it leaves the field at its default, which is false.
  const char* falseForms[] = {"false", "FALSE", "no", "Off", "n", "~"};
  for (const char* form : trueForms) {
    // With a plain http URL the load succeeds only if the switch was read as true, so the form is
    // tested by its effect as well as by the field.
    auto cfg = LoadConfig(write(std::string("server_url: http://x\nnode_name: n\nallow_insecure_http: ") + form + "\n"));
    ASSERT_TRUE(cfg.has_value()) << form << ": " << cfg.error().message();
    EXPECT_TRUE(cfg->AllowInsecureHTTP) << form;
  }
  for (const char* form : falseForms) {
    // These forms need the https URL of kValid, because a plain http one would be refused once the
    // switch is off.
    auto cfg = LoadConfig(write(std::string(kValid) + "allow_insecure_http: " + form + "\n"));
    ASSERT_TRUE(cfg.has_value()) << form << ": " << cfg.error().message();
    EXPECT_FALSE(cfg->AllowInsecureHTTP) << form;
  }
}

TEST_F(ConfigTest, ConfigurationInTheWorkingFolder) {
  // A bare file name has the working folder as its base.
  auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process. It is put back right after the load and
  // before the first assertion, because a failing ASSERT leaves the function and would strand
  // later tests in the temporary folder.
  std::filesystem::current_path(dir_.path());
  writeText("agent.yaml", kValid);
  auto cfg = LoadConfig("agent.yaml");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // The paths stay relative, without a "./" in front, so they keep pointing at the right place
  // only while the working folder is unchanged.
  EXPECT_EQ(cfg->StateFile, "agent-state.json");
  EXPECT_EQ(cfg->WorkDir, "work");
  // By now the old working folder is back, so the check needs the full path to the folder that the
  // load made.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "work"));
}

// ---- The join token -------------------------------------------------------------------------

TEST_F(ConfigTest, ResolveJoinTokenTable) {
  // The line feed is there because editors usually end a file with one; the token must come back
  // without it.
  writeText(dir_ / "join.token", "tok-from-file\n");
  writeText(dir_ / "empty.token", "");
  writeText(dir_ / "blank.token", " \r\n\t");
  struct Case {
    const char* name;
    std::string token;
    // Relative to the configuration's folder; an empty text means the key is left out of the YAML.
    std::string file;
    std::optional<std::string> want;  // nullopt: error `error`
    std::string error;
  } cases[] = {
      {"configured token, trimmed", "  tok-inline \n", "join.token", "tok-inline", ""},
      {"blank token falls back to the file", "   ", "join.token", "tok-from-file", ""},
      {"empty token file", "", "empty.token", std::nullopt, "join token file is empty"},
      {"blank token file", "", "blank.token", std::nullopt, "join token file is empty"},
      {"neither", " ", "", std::nullopt, "join token is required for first registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes carry blanks into the loaded value, where a plain scalar would drop them. This
    // way the first case really tests trimming, and the second a token that is present but blank.
    std::string yaml = kValid + "join_token: '" + c.token + "'\n";
    if (!c.file.empty()) yaml += "join_token_file: " + c.file + "\n";
    auto cfg = LoadConfig(write(yaml));
    // Loading succeeds in each of these cases, even with no usable token. The token is judged when
    // it is asked for, so an agent that does not need one can start without it.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto token = cfg->ResolveJoinToken();
    if (c.want) {
      ASSERT_TRUE(token.has_value()) << token.error().message();
      EXPECT_EQ(*token, *c.want);
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().message(), c.error);
    }
  }
  // A token file that cannot be read gives the read error unchanged.
  auto cfg = LoadConfig(write(kValid + "join_token_file: missing.token\n"));
  ASSERT_TRUE(cfg.has_value());
  auto token = cfg->ResolveJoinToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(isNotExist(token.error()));
  // The full path in the message shows that the relative name was resolved against the
  // configuration's folder before the file was opened.
  EXPECT_THAT(token.error().message(), HasSubstr((dir_ / "missing.token").string()));
}

// ---- The default configuration path ---------------------------------------------------------

TEST(DefaultConfigPathTest, Table) {
  struct Case {
    const char* name;
    // An absent value means the variable is removed, while an empty text means it is set to
    // nothing; both must fall through to the next folder. A case has to name each variable that is
    // consulted before its answer, because the others keep what the host gives them.
    std::map<std::string, std::optional<std::string>> env;
    std::string want;
  } cases[] = {
      {"local application data", {{"LOCALAPPDATA", "/la"}, {"ProgramData", "/pd"}}, "/la/Inkfold/agent.yaml"},
      {"values are not trimmed", {{"LOCALAPPDATA", " /la "}}, " /la /Inkfold/agent.yaml"},
      {"empty local folder falls to ProgramData", {{"LOCALAPPDATA", ""}, {"ProgramData", "/pd"}},
       "/pd/Inkfold/agent.yaml"},
      {"unset local folder falls to ProgramData", {{"LOCALAPPDATA", std::nullopt}, {"ProgramData", "/pd"}},
       "/pd/Inkfold/agent.yaml"},
#ifdef _WIN32
      {"neither folder set", {{"LOCALAPPDATA", std::nullopt}, {"ProgramData", std::nullopt}},
       "C:/ProgramData/Inkfold/agent.yaml"},
#else
      // Without either Windows folder a POSIX host uses its own data folder.
      {"XDG data folder",
       {{"LOCALAPPDATA", std::nullopt}, {"ProgramData", std::nullopt}, {"XDG_DATA_HOME", "/xdg"}},
       "/xdg/Inkfold/agent.yaml"},
      {"home folder",
       {{"LOCALAPPDATA", std::nullopt}, {"ProgramData", ""}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", "/home/me"}},
       "/home/me/.local/share/Inkfold/agent.yaml"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that the folders set by one case do not decide the path in the
    // next.
    EnvGuard env;
    for (const auto& [k, v] : c.env) {
      if (v) {
        env.set(k, *v);
      } else {
        env.unset(k);
      }
    }
    // The wanted paths are written with forward slashes, so the result is brought to that form
    // before the comparison on Windows.
    EXPECT_EQ(slashed(DefaultConfigPath().string()), c.want);
  }
}

}  // namespace
}  // namespace inkfold
