// The emulator of the published MinerU, where a fault in it would mislead the agent's tests: its
// command line, the temporary service in a session of its own, and the HTTP flow of API mode.
#include <httplib.h>  // first: it brings winsock2.h, which must come before windows.h
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "platform/process.hpp"
#include "testkit/pdf_fixture.hpp"
#include "testkit/process_alive.hpp"
#include "testkit/sockets.hpp"
#include "testkit/subprocess.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path emulatorDir() { return fs::path(INKFOLD_TOOLS_DIR) / "tools" / "mineru-published"; }
#ifdef _WIN32
fs::path mineru() { return emulatorDir() / "mineru.exe"; }
fs::path mineruApi() { return emulatorDir() / "mineru-api.exe"; }
#else
fs::path mineru() { return emulatorDir() / "mineru"; }
fs::path mineruApi() { return emulatorDir() / "mineru-api"; }
#endif

// A file that can't be opened reads as an empty string, the same as an empty file; waitForPidFile
// relies on this to poll for a file that isn't there yet. Binary mode keeps line ends as they are
// on Windows, so exact comparisons of the text hold.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
// A program started in the background (in a job object of its own), killed with everything it
// started when the test ends; its output is read and dropped.
struct Background {
  std::optional<inkfold::ChildProcess> child;
  std::thread drain;
  Background(const fs::path& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env) {
    inkfold::ProcessLaunch launch;
    launch.program = program;
    launch.args = args;
    launch.env = inkfold::currentEnvironment();
    // The comparison takes in the equals sign, so replacing TMP leaves an entry such as TMPDIR=...
    // alone, and it ignores case, as Windows does for variable names.
    for (const auto& [k, v] : env) {
      // Replaces an inherited entry: Windows reads the first of two entries of one name.
      std::erase_if(*launch.env, [&](const std::string& e) { return _strnicmp(e.c_str(), (k + "=").c_str(), k.size() + 1) == 0; });
      launch.env->push_back(k + "=" + v);
    }
    auto started = inkfold::ChildProcess::start(launch);
    EXPECT_TRUE(started.has_value()) << started.error().message();
    // EXPECT_TRUE records the failure but doesn't leave the constructor, so this return keeps the
    // code below from using a child that isn't there.
    if (!started) return;
    child.emplace(std::move(*started));
    // Output has to be read even though nobody wants it: a child can block on writing once its
    // pipe is full. The thread holds this object's address, which stays valid because a Background
    // can be neither copied nor moved.
    drain = std::thread([this] {
      char buf[4096];
      for (auto n = child->read(buf, sizeof buf); n && *n > 0; n = child->read(buf, sizeof buf)) {
      }
    });
  }
  ~Background() {
    if (!child) return;
    // The order matters: the tree is killed first so that the reading thread runs out of input,
    // and the thread is joined before the members go away. Destroying a std::thread that is still
    // joinable ends the whole program.
    child->killTree();
    child->wake();
    drain.join();
    (void)child->wait();
  }
};
#else
// A program started in the background, killed with its process group when the test ends.
struct Background {
  // -1 means there is nothing to kill or wait for. A test that has reaped the process itself must
  // put -1 back here, or the destructor would signal a number the system may have given to another
  // process.
  pid_t pid = -1;
  Background(const fs::path& program, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env) {
    pid = fork();
    if (pid == 0) {
      // Makes the child the leader of a new process group whose number is its own pid, which lets
      // the destructor reach the group through -pid. It happens before execv, so processes the
      // program starts inherit the group unless they leave it.
      setpgid(0, 0);
      int quiet = open("/dev/null", O_WRONLY);  // its log lines would only clutter the test's output
      dup2(quiet, 1);
      dup2(quiet, 2);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> all = {program.string()};
      all.insert(all.end(), args.begin(), args.end());
      // The pointers lead into the strings of all, so that vector has to be complete before this
      // loop: a later insertion could move the strings. execv finds the end of the list by the
      // null pointer.
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
      // test program, which exit would run and flush a second time; 127 is the shell's code for a
      // command not found.
      _exit(127);
    }
  }
  ~Background() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};
#endif

#ifndef _WIN32
// (For the session test, POSIX only.)
long waitForPidFile(const fs::path& file) {
  // Waits at most 200 times 25 ms, about 5 seconds. The final line end tells that the number is
  // complete: a file caught at 12 while 1234 is being written is read again. A timeout gives -1,
  // which the caller rules out by asking for a pid above 0.
  for (int i = 0; i < 200; ++i) {
    std::string text = readText(file);
    if (!text.empty() && text.back() == '\n') return std::stol(text);
    std::this_thread::sleep_for(25ms);
  }
  return -1;
}

bool waitGone(long pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (!inkfold::testkit::processAlive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !inkfold::testkit::processAlive(pid);
}
#endif

// A port nobody listens on: bound to port 0, read, closed.
int freePort() {
  // The address is loopback, the one the service is told to listen on, and port 0 lets the system
  // choose. getsockname reads the choice back in network byte order. A failure at any step gives
  // -1, which the caller checks.
  inkfold::testkit::SocketHandle s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == inkfold::testkit::kNoSocket) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  inkfold::testkit::closeSocket(s);
  return port;
}

class MineruPublishedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = dir_.path() / "report.pdf";
    // The stream is a temporary, closed at the end of this statement, so the whole PDF is on disk
    // before a test starts the emulator. Its three pages are where the 3/3 in the expected
    // progress lines comes from.
    std::ofstream(input_, std::ios::binary) << inkfold::testkit::makePdf({"Alpha page", "Beta page", "Gamma page"});
  }

  inkfold::testkit::SubprocessResult run(std::vector<std::string> args,
                                         std::map<std::string, std::optional<std::string>> env = {}) {
    inkfold::testkit::SubprocessOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    // This entry and the temporary folder are set after the caller's env, so they win over the
    // same names in it.
    o.env["MINERU_EMU_POLL_MS"] = "50";
    for (const auto& [name, value] : inkfold::testkit::tempFolderEnv(dir_.path() / "tmp")) o.env[name] = value;
    auto r = inkfold::testkit::runSubprocess(mineru(), o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : inkfold::testkit::SubprocessResult{};
  }

  // `env` with the test's own temporary folder: a killed `mineru` leaves its client's folder there.
  std::vector<std::pair<std::string, std::string>> withTempFolder(std::vector<std::pair<std::string, std::string>> env) {
    for (auto& var : inkfold::testkit::tempFolderEnv(dir_.path() / "tmp")) env.push_back(std::move(var));
    return env;
  }

  inkfold::testkit::TempDir dir_;
  fs::path input_;
};

TEST_F(MineruPublishedTest, CommandLineAsClickPrintsIt) {
  for (const char* flag : {"--version", "-v"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exitCode, 0) << flag;
    EXPECT_EQ(r.out, "mineru, version 3.4.4\n") << flag;
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("  -b, --backend [pipeline|vlm-engine|hybrid-engine|vlm-http-client|hybrid-http-client]\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("  -m, --method [auto|txt|ocr]"), std::string::npos);
  EXPECT_EQ(help.out.find("progress"), std::string::npos) << "the published program has no progress option";

  // Each case has one mistake: the two about -m and -b pass the real input, so a missing file
  // can't be what is reported.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-p", "missing.pdf", "-o", "out"}, "Error: Invalid value for '-p' / '--path': Path 'missing.pdf' does not exist.\n"},
      {{"-o", "out"}, "Error: Missing option '-p' / '--path'.\n"},
      {{"-p", inkfold::pathToUtf8(input_), "-o", "out", "-m", "fast"},
       "Error: Invalid value for '-m' / '--method': 'fast' is not one of 'auto', 'txt', 'ocr'.\n"},
      {{"-p", inkfold::pathToUtf8(input_), "-o", "out", "-b", "vlm-transformers"},
       "Error: Invalid value for '-b' / '--backend': Invalid backend. Allowed values: pipeline, vlm-engine, "
       "hybrid-engine, vlm-http-client, hybrid-http-client\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.error;
    EXPECT_EQ(r.err, "Usage: mineru [OPTIONS]\nTry 'mineru --help' for help.\n\n" + c.error);
  }
}

TEST_F(MineruPublishedTest, LocalRunWritesTheLayoutAndTheProgressOptionBreaksTheModelEngine) {
  fs::path out = dir_.path() / "out";
  auto ok = run({"-p", inkfold::pathToUtf8(input_), "-o", inkfold::pathToUtf8(out), "-b", "pipeline", "--progress-jsonl"});
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  // The output goes to a folder named after the input without its extension, then one for the
  // method, which is auto because no -m is given.
  fs::path sub = out / "report" / "auto";
  for (const char* f : {"report.md", "report_content_list.json", "report_content_list_v2.json", "report_middle.json",
                        "report_model.json", "report_origin.pdf", "report_layout.pdf", "report_span.pdf", "images"}) {
    EXPECT_TRUE(fs::exists(sub / f)) << f;
  }
  EXPECT_EQ(readText(sub / "report.md"), "Alpha page\n\nBeta page\n\nGamma page\n\n");
  EXPECT_NE(ok.err.find("\rProcessing pages: 100%|##########| 3/3 ["), std::string::npos) << ok.err;
  EXPECT_NE(ok.err.find(" - Pipeline processing window batch 1/1: 3/3 pages,"), std::string::npos);
  EXPECT_NE(ok.err.find(" - Completed batch 1/1 | Processed 3/3 pages |"), std::string::npos);

  // The default backend hands the unknown option to the model engine, which refuses it.
  auto broken = run({"-p", inkfold::pathToUtf8(input_), "-o", inkfold::pathToUtf8(dir_.path() / "out2"), "--progress-jsonl"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.err.find("\nTypeError: AsyncEngineArgs.__init__() got an unexpected keyword argument 'progress_jsonl'\n"),
            std::string::npos)
      << broken.err;
  size_t last = broken.err.rfind("\nError: 1 task(s) failed while processing documents:\n- task#1 (report): ");
  ASSERT_NE(last, std::string::npos) << broken.err;
  // The search starts at the last summary, finds its task line and then that line's end, which
  // must be the final character: with 900 characters of output, index 899. A further line after
  // the failure would fail the test.
  EXPECT_EQ(broken.err.find('\n', broken.err.find("- task#1", last)), broken.err.size() - 1) << "failure not last";

  auto oom = run({"-p", inkfold::pathToUtf8(input_), "-o", inkfold::pathToUtf8(dir_.path() / "out3")},
                 {{"MINERU_EMU_OOM_AFTER_BYTES", "200000"}});
  EXPECT_EQ(oom.exitCode, 1);
  EXPECT_GT(oom.err.size(), 200000u);
  EXPECT_NE(oom.err.find("torch.OutOfMemoryError: CUDA out of memory."), std::string::npos);
  EXPECT_NE(oom.err.rfind("\"error\": \"CUDA out of memory."), std::string::npos);
}

#ifndef _WIN32
// The temporary service leaves the CLI's session: killing the CLI's process group misses it. It
// still stops when its standard input closes, unless told to ignore that too. (Sessions are
// POSIX's, and so is the watch on standard input, which MinerU sets up only there; on Windows the
// service stays in the job object the agent starts the CLI in: engine/process_test's
// StoppedPublishedMinerULeavesNoServiceRunning.)
TEST_F(MineruPublishedTest, TemporaryServiceRunsInASessionOfItsOwn) {
  for (const char* stubborn : {"0", "2"}) {
    SCOPED_TRACE(stubborn);
    fs::path pidFile = dir_.path() / (std::string("service-") + stubborn + ".pid");
    // Declared inside the loop, so each round has a CLI of its own, cleaned up even when an ASSERT
    // leaves the test early. The page delay is there to have the conversion still under way when
    // the group is killed.
    Background cli(mineru(), {"-p", inkfold::pathToUtf8(input_), "-o", (dir_.path() / "slow").string(), "-b", "pipeline"},
                   withTempFolder({{"MINERU_EMU_PAGE_DELAY_MS", "5000"},
                                   {"MINERU_EMU_SERVICE_PID_FILE", pidFile.string()},
                                   {"MINERU_EMU_SERVICE_STUBBORN", stubborn}}));
    long service = waitForPidFile(pidFile);
    ASSERT_GT(service, 0);
    // A process whose session number equals its own pid leads that session. Background gave the
    // CLI a new group but no new session.
    EXPECT_EQ(getsid(static_cast<pid_t>(service)), service);
    EXPECT_NE(getsid(static_cast<pid_t>(service)), getsid(cli.pid));

    // Killed by hand and not by the destructor, so that the service can be watched afterwards.
    // Once waitpid has collected the CLI its pid may be used again, hence the -1.
    kill(-cli.pid, SIGKILL);
    waitpid(cli.pid, nullptr, 0);
    cli.pid = -1;
    if (std::string(stubborn) == "0") {
      EXPECT_TRUE(waitGone(service, 5s)) << "service outlived the end of its input";
    } else {
      // Gives the service time to notice the closed input, so being alive afterwards means it
      // ignored it. It is then killed by its own pid, because killing the CLI's group doesn't
      // reach it.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(inkfold::testkit::processAlive(service)) << "a stubborn service should survive";
      kill(static_cast<pid_t>(service), SIGKILL);
      EXPECT_TRUE(waitGone(service, 5s));
    }
  }
}
#endif

TEST_F(MineruPublishedTest, ApiModeAgainstARunningService) {
  int port = freePort();
  ASSERT_GT(port, 0);
#ifdef _WIN32
  // The load time has to outlast the start of the service and the first answered /health, or the
  // 503 below would be missed.
  const char* modelLoad = "2000";  // a start under Wine takes a good part of a second
#else
  const char* modelLoad = "600";
#endif
  // Its output under the test's folder, not "./output" of the test's working folder.
  Background api(mineruApi(), {"--host", "127.0.0.1", "--port", std::to_string(port)},
                 withTempFolder({{"MINERU_EMU_MODEL_LOAD_MS", modelLoad},
                                 {"MINERU_API_MAX_CONCURRENT_REQUESTS", "4"},
                                 {"MINERU_API_OUTPUT_ROOT", inkfold::pathToUtf8(dir_.path() / "service-output")}}));
  httplib::Client client("127.0.0.1", port);
  auto health = client.Get("/health");
  // Waits for any answer at all: until the service listens, the request fails and health is false.
  // The 10 ms pause is short against the load time, so the first answer should fall in the loading
  // phase.
  for (auto end = std::chrono::steady_clock::now() + 10s; !health && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    health = client.Get("/health");
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503) << "models still loading";
  EXPECT_EQ(health->body, R"({"status":"unhealthy","version":"3.4.4","error":"Task manager is not initialized"})");
  // Waits for the models. A request that fails ends the loop too, which is why health is asserted
  // again after it.
  for (auto end = std::chrono::steady_clock::now() + 10s; health && health->status != 200 &&
                                                          std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    health = client.Get("/health");
  }
  ASSERT_TRUE(health);
  ASSERT_EQ(health->status, 200);
  EXPECT_NE(health->body.find(R"("status":"healthy","version":"3.4.4","protocol_version":2,)"), std::string::npos);
  EXPECT_NE(health->body.find(R"("max_concurrent_requests":4,)"), std::string::npos);

  fs::path out = dir_.path() / "api-out";
  auto r = run({"-p", inkfold::pathToUtf8(input_), "-o", inkfold::pathToUtf8(out), "--api-url", "http://127.0.0.1:" + std::to_string(port),
                "-m", "txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readText(out / "report" / "hybrid_txt" / "report.md"), "Alpha page\n\nBeta page\n\nGamma page\n\n");
  EXPECT_TRUE(fs::exists(out / "report" / "hybrid_txt" / "report_layout.pdf"));
  EXPECT_FALSE(fs::exists(out / "report" / "hybrid_txt" / "report_span.pdf"));
  EXPECT_EQ(r.err.find("Processing pages"), std::string::npos) << "the service's bars stay with the service";

  // No cancel route: 404 for the path, 405 for a known path asked with another method.
  EXPECT_EQ(client.Post("/tasks/any/cancel", "", "text/plain")->status, 404);
  EXPECT_EQ(client.Delete("/tasks/any")->status, 405);

  // The port is the one the running service holds, yet the error expected is the limit's, so the
  // limit has to be refused before the port matters. 0 is the nearest value below the allowed
  // range.
  inkfold::testkit::SubprocessOptions badLimit;
  badLimit.args = {"--port", std::to_string(port)};
  badLimit.env = {{"MINERU_API_MAX_CONCURRENT_REQUESTS", "0"}};
  auto bad = inkfold::testkit::runSubprocess(mineruApi(), badLimit);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->exitCode, 1);
  EXPECT_TRUE(bad->err.ends_with(
      "ValueError: Invalid MINERU_API_MAX_CONCURRENT_REQUESTS value: 0. Expected a positive integer.\n"))
      << bad->err;
}

}  // namespace
