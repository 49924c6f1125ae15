// The built executable's command line: dispatch, flag forms, the "agent stopped" record, exit
// codes and the closing prompt of an interactive start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/error.hpp"
#include "base/json.hpp"
#include "testkit/subprocess.hpp"
#include "testkit/system_text.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::TempDir;

constexpr const char* kPrompt = "按 Enter 键关闭窗口……";
constexpr const char* kModeError = "slots.mode must be auto or manual";

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration that gets through reading and decoding and fails validation late: it
    // shows which file the command read without starting anything.
    config_ = home_ / "late-failure.yaml";
    std::ofstream(config_) << "server_url: https://coord.example\nnode_name: n\nslots:\n  mode: fixed\n";
  }

  // Runs the agent with a private default configuration folder and no overrides from outside.
  testkit::SubprocessResult agent(std::vector<std::string> args, std::string stdinText = "") {
    testkit::SubprocessOptions options;
    options.args = std::move(args);
    options.stdinText = std::move(stdinText);
    options.env = {{"LOCALAPPDATA", home_.path().string()}, {"ProgramData", std::nullopt}};
    for (const char* name : {"INKFOLD_SERVER_URL", "INKFOLD_JOIN_TOKEN", "INKFOLD_NODE_NAME",
                             "INKFOLD_MINERU_API_URL", "INKFOLD_MINERU_COMMAND"}) {
      options.env[name] = std::nullopt;
    }
    auto result = testkit::runSubprocess(INKFOLD_AGENT_BINARY, options);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    if (!result) return {};
    EXPECT_FALSE(result->timedOut);
    return *result;
  }

  std::string defaultConfig() const { return (home_ / "Inkfold" / "agent.yaml").string(); }

  TempDir home_;
  std::filesystem::path config_;
};

// Checks that `line` is one "agent stopped" record and returns its error text.
std::string stoppedError(const std::string& line) {
  auto parsed = parseJson(line);
  EXPECT_TRUE(parsed.has_value()) << line;
  if (!parsed) return "";
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "error"})) << line;
  EXPECT_EQ((*parsed)["level"], "ERROR");
  EXPECT_EQ((*parsed)["msg"], "agent stopped");
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))");
  std::string time = (*parsed)["time"].is_string() ? (*parsed)["time"].get<std::string>() : "";
  EXPECT_TRUE(std::regex_match(time, kTime)) << time;
  return (*parsed)["error"].is_string() ? (*parsed)["error"].get<std::string>() : "";
}

// The whole standard output of a failed non-interactive start: exactly one record and its error.
std::string onlyRecord(const testkit::SubprocessResult& r) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.out, Not(HasSubstr(kPrompt)));
  auto lines = testkit::splitLines(r.out);
  EXPECT_EQ(lines.size(), 1u) << r.out;
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n');
  return lines.empty() ? "" : stoppedError(lines[0]);
}

TEST_F(CliTest, UnknownCommandsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"Run"}, R"(unknown command "Run")"},
      {{"CHECK", "-config", "x"}, R"(unknown command "CHECK")"},
      {{"-h"}, R"(unknown command "-h")"},
      {{"--config=x", "run"}, R"(unknown command "--config=x")"},
      {{"install2"}, R"(unknown command "install2")"},
      {{""}, R"(unknown command "")"},
      {{"say \"hi\"\\now\t"}, R"(unknown command "say \"hi\"\\now\t")"},
      {{"运行"}, R"(unknown command "运行")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = agent(c.args, "\n");
    EXPECT_EQ(onlyRecord(r), c.error);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, MissingConfigurationIsTheReadError) {
  auto missing = (home_ / "none" / "agent.yaml").string();
  for (const char* command : {"check", "run"}) {
    SCOPED_TRACE(command);
    auto r = agent({command, "-config", missing});
    EXPECT_EQ(onlyRecord(r), "open " + missing + ": " + testkit::notFoundReason(true));
    EXPECT_EQ(r.err, "");
    // Without -config the default path is used, computed from the environment at start.
    auto byDefault = agent({command});
    EXPECT_EQ(onlyRecord(byDefault), "open " + defaultConfig() + ": " + testkit::notFoundReason(true));
  }
}

TEST_F(CliTest, FlagFormsTable) {
  const std::string path = config_.string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"run", "-config", path}, kModeError},
      {{"run", "--config", path}, kModeError},
      {{"run", "-config=" + path}, kModeError},
      {{"run", "--config=" + path}, kModeError},
      {{"check", "-config", path}, kModeError},
      {{"check", "--config=" + path}, kModeError},
      // The last of repeated flags wins.
      {{"run", "-config", "/nowhere.yaml", "-config", path}, kModeError},
      // Parsing stops at the first word that is not a flag; everything after it is ignored.
      {{"run", "-config", path, "extra", "-x", "--help"}, kModeError},
      {{"run", "-config", path, "--", "-x"}, kModeError},
      {{"run", "extra", "-config", path}, "open " + defaultConfig() + ": " + testkit::notFoundReason(true)},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto r = agent(c.args);
    EXPECT_EQ(onlyRecord(r), c.error);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, FlagErrorsPrintUsageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;       // the logged error
    std::string firstLine;   // the first line on standard error, before the usage
  } cases[] = {
      {{"run", "-x"}, "flag provided but not defined: -x", "flag provided but not defined: -x"},
      {{"check", "--verbose=1", "-config", "a"}, "flag provided but not defined: -verbose",
       "flag provided but not defined: -verbose"},
      {{"run", "-config", config_.string(), "-Config", "b"}, "flag provided but not defined: -Config",
       "flag provided but not defined: -Config"},
      {{"run", "-config"}, "flag needs an argument: -config", "flag needs an argument: -config"},
      {{"check", "---config=a"}, "bad flag syntax: ---config=a", "bad flag syntax: ---config=a"},
      {{"run", "-h"}, "flag: help requested", ""},
      {{"run", "--help"}, "flag: help requested", ""},
      {{"check", "-help", "-x"}, "flag: help requested", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = agent(c.args);
    EXPECT_EQ(onlyRecord(r), c.error);
    std::string usage = "Usage of " + c.args[0] + ":\n";
    std::string expectedStart = c.firstLine.empty() ? usage : c.firstLine + "\n" + usage;
    EXPECT_THAT(r.err, StartsWith(expectedStart));
    EXPECT_THAT(r.err, HasSubstr("-config"));
    EXPECT_THAT(r.err, HasSubstr("agent config file"));
    EXPECT_THAT(r.err, HasSubstr("(default " + quote(defaultConfig()) + ")"));  // shown with the flag
  }
}

TEST_F(CliTest, InteractiveStartShowsThePromptAfterTheRecord) {
  // The start without arguments runs the wizard; whatever it ends with, the window waits for
  // Enter, and a failure is recorded before the prompt.
  for (const char* input : {"\n", "", "typed words\nmore\n"}) {
    SCOPED_TRACE(input);
    auto r = agent({}, input);
    ASSERT_EQ(r.exitCode, 1);
    auto at = r.out.find(kPrompt);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at), kPrompt);  // no line feed after the prompt, nothing after it
    // The wizard may have written its own lines first; the failure record is the last line.
    auto lines = testkit::splitLines(r.out.substr(0, at));
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_FALSE(stoppedError(lines.back()).empty());
  }
}

TEST_F(CliTest, StartsWithArgumentsNeverPrompt) {
  // Covered case by case above for failures; here also the commands that take their own
  // arguments, and input that would answer a prompt.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"install", "-h"}, {"install", "--no-such-flag"}, {"run", "-config", config_.string()}, {"nope"}}) {
    SCOPED_TRACE(args[0]);
    auto r = agent(args, "\n\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.out, Not(HasSubstr(kPrompt)));
    EXPECT_EQ(testkit::splitLines(r.out).size(), 1u) << r.out;
  }
}

}  // namespace
}  // namespace inkfold
