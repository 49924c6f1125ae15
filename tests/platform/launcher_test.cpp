// Starting the opener program: arguments passed as given, detached from the agent, errors returned.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/launcher.hpp"
#include "testkit/fake_opener.hpp"

namespace inkfold {
namespace {

using testkit::FakeOpener;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Our child processes (any state), read from /proc.
std::set<long> childrenOfThisProcess() {
  // A child that has exited but was not reaped still has its /proc entry, so zombies are counted
  // too.
  std::set<long> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can vanish between the listing and this read; the line then stays empty, no
    // parenthesis is found and the entry is skipped.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one marks its end. For "42 (a) b) S 7", skipping two characters from there leaves "S
    // 7": the state, then the parent's id.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.insert(std::stol(name));
  }
  return out;
}

TEST(LauncherTest, PassesEachArgumentUnchanged) {
  FakeOpener opener;
  // Were this handed to a shell, the $(...) part would create a file named pwned in the working
  // directory, which the last check of the test looks for.
  const std::string odd = "/tmp/dir with space/$(touch pwned); rm -rf x 'q' \"dq\" *";
  struct Case {
    const char* name;
    // The first list opens URLs and the second folders; the target is added after any leading
    // arguments, as the last row shows.
    Launcher launcher;
    bool url;
    std::string target;
    std::vector<std::string> want;
  } cases[] = {
      {"url", Launcher::withProgram(opener.program()), true, "http://127.0.0.1:18089/", {"http://127.0.0.1:18089/"}},
      {"folder with shell characters", Launcher::withProgram(opener.program()), false, odd, {odd}},
      {"opener with leading arguments",
       Launcher{{opener.program(), "url.dll,FileProtocolHandler"}, {opener.program()}},
       true,
       "http://127.0.0.1:18089/",
       {"url.dll,FileProtocolHandler", "http://127.0.0.1:18089/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that waiting for one call cannot be satisfied by a record of the
    // case before.
    std::filesystem::remove_all(opener.dir() / "calls");
    std::filesystem::create_directory(opener.dir() / "calls");
    Status st = c.url ? c.launcher.openUrl(c.target) : c.launcher.openFolder(c.target);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto calls = opener.waitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.want);
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(LauncherTest, ProgramIsDetachedAndLeavesNoChildBehind) {
  FakeOpener opener;
  // A descriptor of ours without close-on-exec, like a listening socket opened by a library.
  int probe = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  // dup2 gives the copy a fixed number, which the fake opener can test for, and leaves
  // close-on-exec off on it.
  ASSERT_EQ(::dup2(probe, testkit::kLeakProbeFd), testkit::kLeakProbeFd);
  ::close(probe);
  // The test process may already have children, so the checks compare with this set and do not
  // expect an empty one.
  std::set<long> before = childrenOfThisProcess();

  ASSERT_TRUE(Launcher::withProgram(opener.program()).openFolder("/srv").has_value());
  // Right after the start the program is no child of ours: nothing to reap, nothing to become a zombie.
  EXPECT_EQ(childrenOfThisProcess(), before);

  // The program runs on its own after openFolder returns, so its record has to be waited for.
  auto calls = opener.waitCalls(1);
  ::close(testkit::kLeakProbeFd);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"/srv"});
  EXPECT_EQ(calls[0].stdoutTarget, "/dev/null");  // its output stays out of the JSON log
  EXPECT_FALSE(calls[0].probeFdOpen);
  EXPECT_NE(calls[0].ppid, ::getpid());
  EXPECT_EQ(calls[0].sid, calls[0].pid);  // a session of its own: console signals of ours miss it
  // Compared again once the program has run, in case a child turned up after the first look.
  EXPECT_EQ(childrenOfThisProcess(), before);
}

TEST(LauncherTest, ReportsProgramsThatCannotStart) {
  FakeOpener opener;
  auto write = [&](const char* name, const char* text, std::filesystem::perms perms) {
    auto path = opener.dir() / name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the permissions are narrowed.
    std::ofstream(path) << text;
    std::filesystem::permissions(path, perms);
    return path.string();
  };
  std::string notExecutable = write("plain", "#!/bin/sh\n", std::filesystem::perms::owner_read);
  // The script itself exists and may be executed, but the system cannot find its interpreter,
  // hence "no such file or directory" for a file that is there.
  std::string badInterpreter =
      write("broken", "#!/nonexistent/interpreter\n", std::filesystem::perms::owner_all);
  // The rows cover a failed PATH search, a folder, a file without execute permission and a failing
  // exec; an empty list and a list holding an empty name give different messages.
  struct Case {
    std::vector<std::string> opener;
    std::string want;
  } cases[] = {
      {{"inkfold-no-such-opener"}, "exec: \"inkfold-no-such-opener\": executable file not found in $PATH"},
      {{opener.dir().string()}, "exec: " + quote(opener.dir().string()) + ": permission denied"},
      {{notExecutable}, "exec: " + quote(notExecutable) + ": permission denied"},
      // Found and executable, but the exec itself fails in the child: reported all the same.
      {{badInterpreter}, "fork/exec " + badInterpreter + ": no such file or directory"},
      {{}, "no opener program configured"},
      {{""}, "exec: no command"},
  };
  for (const auto& c : cases) {
    // Both openers get the same list, so openUrl and openFolder must report the same error.
    Launcher launcher{c.opener, c.opener};
    Status url = launcher.openUrl("http://127.0.0.1:18089/");
    ASSERT_FALSE(url.has_value()) << c.want;
    EXPECT_EQ(url.error().message(), c.want);
    Status folder = launcher.openFolder("/srv");
    ASSERT_FALSE(folder.has_value()) << c.want;
    EXPECT_EQ(folder.error().message(), c.want);
  }
  // No wait is needed, as every start has already returned an error.
  EXPECT_TRUE(opener.calls().empty());
}

TEST(LauncherTest, DefaultOpenerIsTheDesktopsOwn) {
  Launcher l = Launcher::platformDefault();
  EXPECT_THAT(l.urlOpener, ElementsAre("xdg-open"));
  EXPECT_THAT(l.folderOpener, ElementsAre("xdg-open"));
}

}  // namespace
}  // namespace inkfold
