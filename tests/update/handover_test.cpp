// The handover with stand-in agents (shell scripts): one that confirms itself is handed over and
// made the service's main process; one that exits at once, and one that never confirms, are
// rolled back (old executable back, new one aside and rejected, the reason logged).
#include "update/handover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/file.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;

// Runs handOver() in a temporary directory where shell scripts play the old and the new agent,
// then checks the files, the outcome and the log it leaves. SetUp writes the old executable and
// makes the folder for the staged 1.2.0, but not the staged script: a test has to write that
// before it calls handOver(). checker() and options() point the code under test at those same
// paths. The logger in the options writes into the fixture's string stream, which logLines() reads
// back as one JSON value per line.
class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / "inkfold-agent";
    updates_ = dir_.path() / "updates";
    staged_ = updates_ / "1.2.0" / "inkfold-agent";
    // Makes updates_ as well, since the staged build's folder lies inside it.
    ASSERT_TRUE(makeDirs(staged_.parent_path()));
    writeScript(exe_, "#!/bin/sh\necho old\n");
    // Keeps the tests off the socket of a service manager they may run under; the success test
    // sets one of its own.
    env_.set("NOTIFY_SOCKET", std::nullopt);
  }
  void writeScript(const std::filesystem::path& p, const std::string& text) {
    ASSERT_TRUE(writeFilePrivate(p, text));
    // The scripts are started as programs, so they need the execute bit; this replaces the mode
    // with 0700.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  UpdateChecker checker() {
    UpdateCheckerOptions o;
    o.manifestURL = "http://127.0.0.1:9/m.json";
    o.updatesDir = updates_;
    return UpdateChecker(o);
  }
  HandoverOptions options() {
    HandoverOptions o;
    o.executable = exe_;
    o.args = {"run", "--config", (dir_.path() / "agent.yaml").string()};
    o.updatesDir = updates_;
    // The case that never confirms uses up this whole limit, and its expected error text names it
    // ("within 2s"), so change both together.
    o.goodWithin = std::chrono::seconds(2);
    o.watchEvery = std::chrono::milliseconds(20);
    o.logger = &logger_;
    return o;
  }
  std::vector<Json> logLines() {
    std::vector<Json> out;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) out.push_back(*parseJson(line));
    return out;
  }

  testkit::TempDir dir_;
  testkit::EnvGuard env_;
  std::filesystem::path exe_, updates_, staged_;
  std::ostringstream log_;
  // Has to stay below log_: members are built in the order they are declared, and the logger takes
  // the stream.
  Logger logger_{log_};
};

TEST_F(HandoverTest, ANewAgentThatConfirmsItselfIsHandedOverAndBecomesTheMainProcess) {
  // The new agent confirms as the real one does after its first accepted heartbeat, and records
  // the arguments it was given.
  writeScript(staged_, "#!/bin/sh\necho \"$@\" > \"" + (dir_.path() / "args").string() + "\"\nprintf 1.2.0 > \"" +
                           (updates_ / "handover-confirmed").string() + "\"\n");
  // A service manager's notification socket.
  const auto sockPath = dir_.path() / "notify";
  int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct supplies the terminator.
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  // Bound before handOver() runs, so that a datagram sent meanwhile waits in the socket until recv
  // below.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  env_.set("NOTIFY_SOCKET", sockPath.string());
  auto checkerObj = checker();
  auto outcome = handOver(Context::background(), {"1.2.0", staged_}, checkerObj, options());
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, HandoverOutcome::kHandedOver);
  // Only the new script contains this file name, so finding it tells the two builds apart.
  EXPECT_THAT(*readFile(exe_), HasSubstr("handover-confirmed")) << "the new build is the executable";
  EXPECT_EQ(*readFile(dir_.path() / "inkfold-agent.old"), "#!/bin/sh\necho old\n") << "the old one is kept beside it";
  EXPECT_EQ(*readFile(dir_.path() / "args"), "run --config " + (dir_.path() / "agent.yaml").string() + "\n");
  EXPECT_FALSE(fileFacts(updates_ / "handover.json", false)) << "the swap is finished";
  char buf[128] = {};
  // Without MSG_DONTWAIT a missing notification would hang the test; with it recv returns -1 and
  // the check on n fails.
  ssize_t n = ::recv(sock, buf, sizeof buf - 1, MSG_DONTWAIT);
  ::close(sock);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, size_t(n)), testing::StartsWith("MAINPID="));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u) << log_.str();
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["msg"], "agent update handed over");
  EXPECT_EQ(lines[0]["version"], "1.2.0");
}

TEST_F(HandoverTest, FailingNewAgentsAreRolledBack) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  } cases[] = {
      {"exits at once", "#!/bin/sh\nexit 3\n", "new agent exited with code 3"},
      {"starts but never confirms", "#!/bin/sh\nexec sleep 30\n", "no successful heartbeat within 2s"},
      {"not even a program", "not a program\n", "new agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by the cases; emptying it lets the count below expect exactly one line.
    log_.str("");
    // Each case uses version 1.2.0, so a rejection left by the case before could satisfy the
    // isRejected check.
    std::filesystem::remove(updates_ / "rejected.json");
    writeScript(staged_, c.script);
    auto checkerObj = checker();
    auto outcome = handOver(Context::background(), {"1.2.0", staged_}, checkerObj, options());
    // A rollback is a normal result, not an error: the outcome holds kRolledBack and the reason is
    // read from the log.
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, HandoverOutcome::kRolledBack);
    EXPECT_EQ(*readFile(exe_), "#!/bin/sh\necho old\n") << "the old executable is back";
    EXPECT_EQ(*readFile(staged_), c.script) << "the new one is kept aside";
    EXPECT_TRUE(checkerObj.isRejected("1.2.0"));
    EXPECT_FALSE(fileFacts(updates_ / "handover.json", false));
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u) << log_.str();
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["msg"], "agent update rolled back");
    EXPECT_EQ(lines[0]["version"], "1.2.0");
    EXPECT_THAT(lines[0]["error"].get<std::string>(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace inkfold
