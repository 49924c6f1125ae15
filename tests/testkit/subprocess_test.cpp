// The test helper that runs child processes: output capture, input, environment, exit status
// and the time bound.
#include "testkit/subprocess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "testkit/temp_dir.hpp"

namespace inkfold::testkit {
namespace {

Result<SubprocessResult> shell(const std::string& script, SubprocessOptions options = {}) {
  options.args = {"-c", script};
  return runSubprocess("/bin/sh", options);
}

TEST(SubprocessTest, CapturesBothStreamsAndTheExitCode) {
  auto r = shell("printf 'out\\n'; printf 'err' >&2; exit 3");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->signal, 0);
  EXPECT_FALSE(r->timedOut);
}

TEST(SubprocessTest, FeedsLargeInputWhileReadingOutput) {
  // More than any pipe buffer in both directions at once: a helper that wrote all input first
  // would deadlock here.
  std::string input;
  for (int i = 0; i < 40000; ++i) input += "line " + std::to_string(i) + "\n";
  SubprocessOptions options;
  options.stdinText = input;
  auto r = runSubprocess("/bin/cat", options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(SubprocessTest, EnvironmentChangesAndWorkingFolder) {
  TempDir dir;
  setenv("INKFOLD_SUBPROCESS_TEST_GONE", "present", 1);
  SubprocessOptions options;
  options.env = {{"INKFOLD_SUBPROCESS_TEST_SET", "a b"}, {"INKFOLD_SUBPROCESS_TEST_GONE", std::nullopt}};
  options.workDir = dir.path();
  auto r = shell("printf '%s|%s|%s' \"$INKFOLD_SUBPROCESS_TEST_SET\" \"${INKFOLD_SUBPROCESS_TEST_GONE-unset}\" \"$(pwd)\"",
                 options);
  unsetenv("INKFOLD_SUBPROCESS_TEST_GONE");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "a b|unset|" + dir.path().string());
}

TEST(SubprocessTest, ChildThatIgnoresItsInputDoesNotBlock) {
  SubprocessOptions options;
  options.stdinText = std::string(1 << 20, 'x');
  auto r = shell("exec 0<&-; echo done", options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->exitCode, 0);
}

TEST(SubprocessTest, SignalsAndTheTimeBound) {
  auto killed = shell("kill -TERM $$");
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_EQ(killed->exitCode, -1);
  EXPECT_FALSE(killed->timedOut);

  // The shell and the sleep it started form one group; both go, so the pipes close.
  SubprocessOptions options;
  options.timeout = std::chrono::milliseconds(200);
  auto hung = shell("echo started; sleep 600 & wait", options);
  ASSERT_TRUE(hung.has_value()) << hung.error().message();
  EXPECT_TRUE(hung->timedOut);
  EXPECT_EQ(hung->signal, SIGKILL);
  EXPECT_EQ(hung->out, "started\n");
}

TEST(SubprocessTest, ProgramThatCannotStartIsAnError) {
  auto r = runSubprocess("/nonexistent/program");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("/nonexistent/program"));
}

TEST(SubprocessTest, SplitLines) {
  EXPECT_EQ(splitLines(""), std::vector<std::string>{});
  EXPECT_EQ(splitLines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(splitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace inkfold::testkit
