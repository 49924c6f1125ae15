// The test helper that runs child processes: output capture, input, environment, exit status
// and the time bound. The scripts run in the system's own shell: /bin/sh, or cmd.exe on Windows
// (whose echo ends lines in CR LF).
#include "testkit/subprocess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "base/paths.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold::testkit {
namespace {

Result<SubprocessResult> shell(const std::string& script, SubprocessOptions options = {}) {
#ifdef _WIN32
  options.args = {"/d", "/c", script};
  return runSubprocess("C:\\windows\\system32\\cmd.exe", options);
#else
  options.args = {"-c", script};
  return runSubprocess("/bin/sh", options);
#endif
}

#ifdef _WIN32
TEST(SubprocessTest, CapturesBothStreamsAndTheExitCode) {
  auto r = shell("echo out& >&2 echo err& exit /b 3");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "out\r\n");
  EXPECT_EQ(r->err, "err\r\n");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->timedOut);
}

TEST(SubprocessTest, FeedsLargeInputWhileReadingOutput) {
  // More than any pipe buffer in both directions; find.exe writes each matching line back (in
  // CR LF).
  std::string input, expected;
  for (int i = 0; i < 40000; ++i) {
    input += "line " + std::to_string(i) + "\n";
    expected += "line " + std::to_string(i) + "\r\n";
  }
  SubprocessOptions options;
  options.stdinText = input;
  options.args = {"line"};
  auto r = runSubprocess("C:\\windows\\system32\\find.exe", options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out.size(), expected.size());
  EXPECT_TRUE(r->out == expected);
  EXPECT_EQ(r->exitCode, 0);
}

TEST(SubprocessTest, EnvironmentChangesAndWorkingFolder) {
  TempDir dir;
  EnvGuard env;
  env.set("INKFOLD_SUBPROCESS_TEST_GONE", "present");
  SubprocessOptions options;
  options.env = {{"INKFOLD_SUBPROCESS_TEST_SET", "a b"}, {"INKFOLD_SUBPROCESS_TEST_GONE", std::nullopt}};
  options.workDir = dir.path();
  // cmd.exe leaves a variable that is not set as written.
  auto r = shell("echo %INKFOLD_SUBPROCESS_TEST_SET%;%INKFOLD_SUBPROCESS_TEST_GONE%;%CD%", options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "a b;%INKFOLD_SUBPROCESS_TEST_GONE%;" + pathToUtf8(dir.path()) + "\r\n");
}

TEST(SubprocessTest, ChildThatIgnoresItsInputDoesNotBlock) {
  SubprocessOptions options;
  options.stdinText = std::string(1 << 20, 'x');
  auto r = shell("echo done", options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "done\r\n");
  EXPECT_EQ(r->exitCode, 0);
}

// Signals are POSIX's (the POSIX case checks SIGTERM as the ending signal); the time bound is
// the same on both: the shell and the program it started are ended together, so the pipes close.
TEST(SubprocessTest, TheTimeBoundEndsTheWholeTree) {
  SubprocessOptions options;
  options.timeout = std::chrono::milliseconds(500);
  auto hung = shell("echo started& ping -n 600 127.0.0.1 >nul", options);
  ASSERT_TRUE(hung.has_value()) << hung.error().message();
  EXPECT_TRUE(hung->timedOut);
  EXPECT_EQ(hung->out, "started\r\n");
}

TEST(SubprocessTest, ProgramThatCannotStartIsAnError) {
  auto r = runSubprocess("C:\\nonexistent\\program.exe");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("C:\\nonexistent\\program.exe"));
}
#else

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

#endif

TEST(SubprocessTest, SplitLines) {
  EXPECT_EQ(splitLines(""), std::vector<std::string>{});
  EXPECT_EQ(splitLines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(splitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace inkfold::testkit
