// The built agent on a real pseudo-terminal: the wizard and the "install" token prompt read the
// key without echo; a redirected standard input is refused before anything is written. Every
// path the agent touches (home, data folder, systemd units) is a temporary folder, and
// "systemctl" is a stand-in script on PATH that only records its arguments.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "install_testkit.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::listTree;
using testing::modeOf;
using testing::readAll;
using testing::TempDir;
using testing::writeText;

using Clock = std::chrono::steady_clock;
// Bounds every wait, so a broken build fails instead of hanging; no assertion depends on it.
constexpr auto kLimit = std::chrono::seconds(30);

// A terminal's output processing turns each line feed into a carriage return and a line feed;
// dropping the former lets transcripts be compared with ordinary text.
std::string withoutCarriageReturns(std::string s) {
  std::erase(s, '\r');
  return s;
}

// The result points into the strings of items, so items must stay alive and unchanged while it is
// used. The null pointer at the end is what execve and posix_spawn need to find the end of the
// list.
std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The agent binary running on the slave side of a fresh pseudo-terminal.
class PtyAgent {
 public:
  PtyAgent(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), INKFOLD_AGENT_BINARY);
    // Both pointer lists are built before the fork, so that the child has nothing left to do but
    // execve. Allocating memory between fork and exec can deadlock if another thread held the
    // allocator's lock.
    auto argv = cStrings(args);
    auto envp = cStrings(env);
    // The child gets the slave side as its standard streams and controlling terminal, which is
    // what makes echo control and Ctrl+C behave as in a real window.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    // If execve returns, it has failed; _exit then ends the child without running the test
    // program's exit handlers or continuing with its tests.
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyAgent() {
    // A process that was already waited for must not be signalled, since its number may belong to
    // another process by now. One still running is killed and then reaped, so that no zombie stays
    // behind.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads output until `text` has appeared; false at end of output or after the limit.
  bool waitFor(const std::string& text) {
    // One deadline covers the whole wait, however many pieces the output arrives in.
    auto deadline = Clock::now() + kLimit;
    // The search covers everything read so far, so a text split over two reads is found, and one
    // seen earlier matches at once. The raw transcript still holds carriage returns, so the text
    // waited for should contain no line feed.
    while (transcript_.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Waits until the program has switched echo off on its terminal.
  bool waitEchoOff() {
    // A change of terminal settings raises no event to wait for, so they are polled. A test must
    // call this before typing a secret: keys sent while echo is still on would be shown by the
    // terminal and end up in the transcript.
    auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline) {
      // On Linux the master side reports the settings the two sides share, so the parent can see
      // what the program did to its own terminal.
      struct termios t {};
      if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool echoOn() const {
    struct termios t {};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  // A failed ASSERT leaves this function alone, not the test that called it. The terminal hands
  // input over by the line, so a typed answer needs "\n" at its end.
  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Waits for the exit and collects the remaining output; the raw wait status, or -1 after the limit.
  int wait() {
    // The output is drained before waiting, because a program blocked on a full terminal buffer
    // could never exit. Reading stops when the program closes the terminal, and the same deadline
    // covers both loops.
    auto deadline = Clock::now() + kLimit;
    while (readSome(deadline)) {
    }
    while (Clock::now() < deadline) {
      int status = 0;
      // WNOHANG keeps the limit in force; a blocking waitpid would hang with a program that never
      // exits.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // In -1 the low seven bits are all set, so neither WIFEXITED nor WIFSIGNALED holds for it and
    // the caller's assertion fails.
    return -1;
  }

  std::string transcript() const { return withoutCarriageReturns(transcript_); }

 private:
  bool readSome(Clock::time_point deadline) {
    // Whole milliseconds are what poll takes; less than one millisecond left counts as expired.
    // The limit of 30 seconds gives at most 30000, which fits an int.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p {master_, POLLIN, 0};
    // Zero means that the time ran out and a negative value is an error; both end the reading. A
    // hang-up gives a positive result and shows itself in the read below.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has closed the terminal
    transcript_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // The start values of -1 keep the destructor from closing or killing anything when forkpty
  // fails.
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string transcript_;
};

// Runs the agent with standard input from a pipe holding `input`; returns the wait status and
// the combined output.
std::pair<int, std::string> runRedirected(std::vector<std::string> args, std::vector<std::string> env,
                                          const std::string& input) {
  args.insert(args.begin(), INKFOLD_AGENT_BINARY);
  auto argv = cStrings(args);
  auto envp = cStrings(env);
  int in[2], out[2];
  // With close-on-exec the child keeps just the duplicates made by the adddup2 actions below. If
  // it inherited the write end of its own input as well, it would never see the end of that input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so zero is the success value
  // tested below.
  int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (err == 0) {
    (void)!::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  std::string output;
  char buf[4096];
  // Reading goes on until the child's copies of the write end are closed, and waitpid comes after
  // it. The other order could deadlock on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // Stays -1 when the spawn failed, which a WIFEXITED check in the caller rejects.
  int status = -1;
  if (err == 0) ::waitpid(pid, &status, 0);
  return {status, output};
}

class InstallPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root() / "fakebin");
    std::filesystem::create_directories(root() / "home");
    std::filesystem::create_directories(root() / "run");
    // The script appends one line for each call, with the arguments separated by blanks. A missing
    // log file therefore means that systemctl was not called.
    writeText(root() / "fakebin" / "systemctl", "#!/bin/sh\necho \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n");
    std::filesystem::permissions(root() / "fakebin" / "systemctl", std::filesystem::perms::owner_all);
  }
  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path appData() const { return root() / "appdata"; }

  // The whole environment of the agent: nothing of the real account's home or session bus.
  std::vector<std::string> env() const {
    return {"HOME=" + (root() / "home").string(),
            "LOCALAPPDATA=" + appData().string(),
            "PATH=" + (root() / "fakebin").string() + ":/usr/bin:/bin",
            "FAKE_SYSTEMCTL_LOG=" + (root() / "systemctl.log").string(),
            "XDG_RUNTIME_DIR=" + (root() / "run").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root() / "run" / "no-bus").string(),
            "TERM=dumb"};
  }

  TempDir tmp_;
};

// The texts passed to waitFor stop before any line feed, because the raw output has a carriage
// return there.
constexpr const char* kPrompt = "一次性节点接入 Key：";
constexpr const char* kDone = "安装完成。INKFOLD Agent 已加入开机登录自启动，并正在尝试注册节点。\n";
constexpr const char* kSharingNote =
    "默认情况下，全屏程序（游戏、演示）运行或电脑使用电池时，Agent 暂停领取新任务，MinerU 以较低优先级运行；"
    "可在托盘菜单中暂停 1 小时，或在 agent.yaml 的 pause_when 中修改。\n";
constexpr const char* kEnter = "按 Enter 键关闭窗口……";

TEST_F(InstallPtyTest, WizardInstallsWithAKeyTypedWithoutEchoAndRefusesASecondRun) {
  const std::string key = "wizard-secret-9";
  {
    // Without arguments the agent starts the wizard.
    PtyAgent agent({}, env());
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.waitFor(kPrompt)) << agent.transcript();
    ASSERT_TRUE(agent.waitEchoOff());
    // The blanks in front check the trimming: the token file further down must hold the key
    // without them.
    agent.type("  " + key + "\n");
    ASSERT_TRUE(agent.waitFor(kEnter)) << agent.transcript();
    // Echo has to be back while the program still waits for Enter, not merely after it has ended.
    EXPECT_TRUE(agent.echoOn());
    agent.type("bye\n");
    int status = agent.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << agent.transcript();

    // The expected line follows the profile built into the binary under test; a name that is
    // neither production nor test gives the local development text.
    std::string profileLine = "当前环境：本地开发环境（连接信息已自动配置）\n";
    std::string profile = INKFOLD_DEFAULT_PROFILE;
    if (profile == "production" || profile == "prod") profileLine = "当前环境：正式环境（连接信息已自动配置）\n";
    if (profile == "test") profileLine = "当前环境：测试环境（连接信息已自动配置）\n";
    // The typed key never shows; the Enter line is echoed again.
    EXPECT_EQ(agent.transcript(), std::string("Inkfold 节点安装向导\n") + profileLine +
                                      "请输入管理员提供的一次性节点接入 Key，其他配置将自动完成。\n" + kPrompt + "\n" +
                                      kDone + kSharingNote + kEnter + "bye\n");
  }

  const auto data = appData() / "Inkfold";
  // The listing is exact, so a leftover temporary file or a state file created too early would
  // fail here.
  EXPECT_EQ(listTree(appData()),
            (std::set<std::string>{"Inkfold/", "Inkfold/agent.yaml", "Inkfold/join.token", "Inkfold/inkfold-agent"}));
  EXPECT_EQ(listTree(root() / "home"),
            (std::set<std::string>{".config/", ".config/systemd/", ".config/systemd/user/",
                                   ".config/systemd/user/inkfold-agent.service"}));
  EXPECT_EQ(readAll(data / "join.token"), key + "\n");
  EXPECT_EQ(modeOf(data / "join.token"), 0600u);
  EXPECT_EQ(modeOf(data / "agent.yaml"), 0600u);
  EXPECT_EQ(modeOf(data / "inkfold-agent"), 0700u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binaries.
  EXPECT_TRUE(readAll(data / "inkfold-agent") == readAll(INKFOLD_AGENT_BINARY));
  // The order matters: systemd must reload its units before it can enable the new one, and the
  // start comes last.
  EXPECT_EQ(readAll(root() / "systemctl.log"),
            "--user daemon-reload\n--user enable inkfold-agent.service\n--user start inkfold-agent.service\n");
  // The paths are quoted in the unit because systemd would split an unquoted path at a blank.
  EXPECT_THAT(readAll(root() / "home" / ".config" / "systemd" / "user" / "inkfold-agent.service"),
              HasSubstr("ExecStart=\"" + (data / "inkfold-agent").string() + "\" run --config \"" +
                        (data / "agent.yaml").string() + "\"\n"));

  YAML::Node config = YAML::LoadFile((data / "agent.yaml").string());
  char host[256] = {};
  // The array starts as zeros and its last byte is held back, so the name ends with a null even if
  // it was cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(config["node_name"].as<std::string>(), host);
  EXPECT_EQ(config["server_url"].as<std::string>(), INKFOLD_DEFAULT_SERVER_URL);
  EXPECT_EQ(config["join_token_file"].as<std::string>(), (data / "join.token").string());
  EXPECT_EQ(config["slots"]["mode"].as<std::string>(), "auto");
  EXPECT_FALSE(config["allow_insecure_http"].IsDefined());
  EXPECT_THAT(readAll(data / "agent.yaml"), Not(HasSubstr(key)));

  // A second run is refused by the existing configuration; the first installation stays.
  PtyAgent again({}, env());
  ASSERT_TRUE(again.started());
  // The second run asks for the key as well; the existing configuration is noticed when the
  // installer runs.
  ASSERT_TRUE(again.waitFor(kPrompt));
  ASSERT_TRUE(again.waitEchoOff());
  again.type("other-key\n");
  ASSERT_TRUE(again.waitFor(kEnter)) << again.transcript();
  again.type("\n");
  int status = again.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string transcript = again.transcript();
  // The error line must come before the closing prompt, so that the user can read it while the
  // window is still open.
  EXPECT_THAT(transcript, HasSubstr("\"msg\":\"agent stopped\",\"error\":\"config already exists: " +
                                    (data / "agent.yaml").string() + " (use --force to replace)\"}\n" + kEnter));
  EXPECT_THAT(transcript, Not(HasSubstr("other-key")));
  EXPECT_THAT(transcript, Not(HasSubstr(kDone)));
  EXPECT_EQ(readAll(data / "join.token"), key + "\n");
}

TEST_F(InstallPtyTest, InstallCommandAsksForTheTokenWithoutEcho) {
  // The folder name contains a blank and the folder does not exist yet, so the command has to
  // create it.
  const auto config = root() / "cfg dir" / "agent.yaml";
  PtyAgent agent({"install", "--server", "https://pool.example", "--config", config.string(), "--no-service"}, env());
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitFor("One-time join token: "));
  ASSERT_TRUE(agent.waitEchoOff());
  agent.type("cmd-secret-5\n");
  int status = agent.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << agent.transcript();
  // The whole transcript is the prompt and its line feed: the command has neither the wizard's
  // success text nor its pause for Enter.
  EXPECT_EQ(agent.transcript(), "One-time join token: \n");
  EXPECT_TRUE(agent.echoOn());
  EXPECT_EQ(listTree(root() / "cfg dir"), (std::set<std::string>{"agent.yaml", "join.token"}));
  EXPECT_EQ(readAll(root() / "cfg dir" / "join.token"), "cmd-secret-5\n");
  EXPECT_FALSE(std::filesystem::exists(root() / "systemctl.log"));
  auto loaded = LoadConfig(config);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The fallback "?" turns a token that cannot be resolved into a readable mismatch.
  EXPECT_EQ(loaded->ResolveJoinToken().value_or("?"), "cmd-secret-5");
}

// A token pasted before the prompt appears is kept: switching echo off must not discard input
// that is already waiting.
TEST_F(InstallPtyTest, ATokenTypedAheadOfThePromptIsKept) {
  const auto config = root() / "ahead" / "agent.yaml";
  PtyAgent agent({"install", "--server", "https://pool.example", "--config", config.string(), "--no-service"}, env());
  ASSERT_TRUE(agent.started());
  // Typed without waiting for the prompt or for echo to go off. The terminal may echo the token in
  // that case, so this test makes no claim about the transcript.
  agent.type("ahead-secret-7\n");
  int status = agent.wait();
  ASSERT_TRUE(WIFEXITED(status)) << agent.transcript();
  EXPECT_EQ(WEXITSTATUS(status), 0) << agent.transcript();
  EXPECT_TRUE(agent.echoOn());
  EXPECT_EQ(readAll(root() / "ahead" / "join.token"), "ahead-secret-7\n");
}

TEST_F(InstallPtyTest, InterruptAtThePromptPutsEchoBack) {
  PtyAgent agent({"install", "--server", "https://pool.example", "--config", (root() / "c" / "agent.yaml").string()},
                 env());
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitFor("One-time join token: "));
  ASSERT_TRUE(agent.waitEchoOff());
  // The terminal turns this byte into SIGINT for the program in the foreground.
  agent.type("half-typed\x03");  // Ctrl+C
  int status = agent.wait();
  // The program has to die by the signal and not exit with a code, so that a calling shell sees
  // the interruption. Echo must be restored before that.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(agent.echoOn());
  EXPECT_THAT(agent.transcript(), Not(HasSubstr("half-typed")));
  EXPECT_FALSE(std::filesystem::exists(root() / "c"));
}

TEST_F(InstallPtyTest, RedirectedInputIsRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"install command", {"install", "--server", "https://pool.example", "--config", (root() / "c" / "agent.yaml").string()}},
      {"wizard", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pipe holds a complete line, so a program that merely read its standard input would
    // accept it; the refusal has to come from checking for a terminal.
    auto [status, output] = runRedirected(c.args, env(), "piped-secret\n");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(output, HasSubstr("\"msg\":\"agent stopped\",\"error\":\"read console: standard input is not a console\"}"));
    EXPECT_THAT(output, Not(HasSubstr("piped-secret")));
    EXPECT_FALSE(std::filesystem::exists(root() / "c"));
    EXPECT_FALSE(std::filesystem::exists(appData()));
    // SetUp creates the home folder, so it is checked for being empty, while the other places must
    // not exist at all.
    EXPECT_EQ(listTree(root() / "home"), std::set<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(root() / "systemctl.log"));
  }
}

}  // namespace
}  // namespace inkfold
