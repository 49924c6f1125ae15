// MinerU detection in command-line and API mode: program lookup, version query, service health,
// suggested slots and the result's JSON form.
#include <httplib.h>  // first: it brings winsock2.h, which must come before windows.h
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "engine/engine_fixture.hpp"
#include "engine/mineru.hpp"
#include "testkit/sockets.hpp"

namespace inkfold {
namespace {

using enginetest::cmdSleep;
using enginetest::EnvGuard;
using enginetest::pathList;
using enginetest::StandinService;
using enginetest::TempDir;
using enginetest::writeScript;
namespace fs = std::filesystem;

// Leaves APIURL unset, which selects command-line mode. The API tests start from this
// configuration too, and the backend "pipeline" is what the argument tests see unless they replace
// it.
EngineConfig cliEngine(const fs::path& command) {
  EngineConfig c;
  c.Type = "mineru";
  c.Command = pathToUtf8(command);
  c.Method = "auto";
  c.Backend = "pipeline";
  return c;
}

TEST(MinerUDetectTest, CommandLineModeWithTheStandin) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  EnvGuard slots("MINERU_API_MAX_CONCURRENT_REQUESTS", "8");  // ignored without a service
  auto adapter = NewMinerUAdapter(cliEngine(mineru));
  // Before the first detection both the program and its version are empty; the end of this test
  // checks that Detect filled them in.
  EXPECT_EQ(adapter->detected(), (std::pair<std::string, std::string>{"", ""}));
  auto result = adapter->Detect(Context::background());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Name, "mineru");
  EXPECT_EQ(result->Version, "mineru, version 2.5.4-standin");
  EXPECT_EQ(result->SuggestedSlots, 1);
  Capability want{"document_parse", "mineru", "mineru, version 2.5.4-standin",
                  {"pdf", "png", "jpg", "jpeg", "docx", "pptx", "xlsx"}, {"raw_archive", "markdown", "structured_json"}, {}};
  ASSERT_TRUE(result->Capabilities.has_value());
  EXPECT_EQ(*result->Capabilities, std::vector<Capability>{want});
  // The whole text is compared, so the order of the keys counts as well as the values. The command
  // goes through dumpJson because a Windows path has backslashes, which JSON escapes.
  EXPECT_EQ(dumpJson(toJson(*result)),
            "{\"name\":\"mineru\",\"version\":\"mineru, version 2.5.4-standin\",\"suggested_slots\":1,"
            "\"capabilities\":[{\"task_type\":\"document_parse\",\"engine\":\"mineru\",\"engine_version\":\"mineru, version "
            "2.5.4-standin\",\"input_formats\":[\"pdf\",\"png\",\"jpg\",\"jpeg\",\"docx\",\"pptx\",\"xlsx\"],"
            "\"output_formats\":[\"raw_archive\",\"markdown\",\"structured_json\"]}],"
            "\"details\":{\"api_url\":\"\",\"backend\":\"pipeline\",\"command\":" +
                dumpJson(Json(pathToUtf8(mineru))) + ",\"version_check_error\":\"\"}}");
  // What detected() remembers is the resolved program with the version text as the program printed
  // it, the same text as in the result.
  EXPECT_EQ(adapter->detected(),
            (std::pair<std::string, std::string>{pathToUtf8(mineru), "mineru, version 2.5.4-standin"}));
}

TEST(MinerUDetectTest, BlankCommandLooksForMineruOnPath) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  // The program lies in the last folder. The search has to get past a folder that does not exist
  // and an empty element before it finds it.
  EnvGuard path("PATH", pathList({t / "empty", "", t / "bin"}));
  // A command of nothing but spaces counts as blank, like the empty one, and is not looked up as a
  // program name.
  for (const char* command : {"", "   "}) {
    auto adapter = NewMinerUAdapter(cliEngine(command));
    auto result = adapter->Detect(Context::background());
    ASSERT_TRUE(result.has_value()) << command << ": " << result.error().message();
    EXPECT_EQ(result->Details.at("command"), pathToUtf8(mineru));
  }
}

TEST(MinerUDetectTest, CommandLineFailures) {
  TempDir t;
  auto missing = NewMinerUAdapter(cliEngine(t / "nope"))->Detect(Context::background());
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 tests for a prefix. The text after "exec: " contains the temporary path
  // and the system's reason, so it is left open.
  EXPECT_EQ(missing.error().message().rfind("mineru executable not found: exec: ", 0), 0u) << missing.error().message();

  {
    // The guard lives in its own block, so the narrowed PATH is gone before the scripts below run;
    // the slow one needs `sleep` from the real PATH.
    EnvGuard path("PATH", pathToUtf8(t / "empty"));
    auto notOnPath = NewMinerUAdapter(cliEngine(""))->Detect(Context::background());
    ASSERT_FALSE(notOnPath.has_value());
    EXPECT_EQ(notOnPath.error().message(), std::string("mineru executable not found: exec: \"mineru\": executable file "
                                                       "not found in ") + enginetest::kPathVariable);
  }

  // The blanks around the output are there to be trimmed: "  broken install  " appears in the
  // error as "broken install", after the exit status.
  auto failing = writeScript(t / "failing", "echo '  broken install  '; exit 2", "echo   broken install  \nexit /b 2");
  auto failed = NewMinerUAdapter(cliEngine(failing))->Detect(Context::background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "mineru --version failed: exit status 2: broken install");

  // `exec` replaces the shell by `sleep`, so killing the one process ends the script and no child
  // is left holding its output open. "starting" is printed first to show that output from before
  // the kill reaches the error.
  auto slow = writeScript(t / "slow", "echo starting; exec sleep 30", "echo starting\n" + cmdSleep());
  auto adapter = NewMinerUAdapter(cliEngine(slow));
#ifdef _WIN32
  adapter->versionTimeoutCLI = std::chrono::milliseconds(2000);  // cmd.exe alone takes a while to start under Wine
#else
  adapter->versionTimeoutCLI = std::chrono::milliseconds(200);
#endif
  auto timedOut = adapter->Detect(Context::background());
  ASSERT_FALSE(timedOut.has_value());
  // The message tells how the process ended, while the error still matches errDeadlineExceeded.
  // Callers can therefore tell a timeout from a program that was killed for another reason.
  EXPECT_EQ(timedOut.error().message(), "mineru --version failed: signal: killed: starting");
  EXPECT_TRUE(timedOut.error().is(errDeadlineExceeded()));
}

TEST(MinerUDetectTest, EmptyVersionIsUnknownAndFailedQueryKeepsExecutable) {
  TempDir t;
  // Exits with success and prints nothing. That is not a failure: the version becomes "unknown"
  // and detection goes on.
  auto silent = writeScript(t / "silent", "exit 0", "exit /b 0");
  auto result = NewMinerUAdapter(cliEngine(silent))->Detect(Context::background());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Version, "unknown");

  fs::path flag = t / "broken";
  // The flag file decides the outcome: without it the script prints v1, with it the script exits
  // with 1. The script itself stays the same, so a new answer cannot be put down to a changed
  // program file.
  auto flaky = writeScript(t / "flaky", "if [ -e '" + pathToUtf8(flag) + "' ]; then exit 1; fi; echo v1",
                           "if exist \"" + pathToUtf8(flag) + "\" exit /b 1\necho v1");
  auto adapter = NewMinerUAdapter(cliEngine(flaky));
  ASSERT_TRUE(adapter->Detect(Context::background()).has_value());
  EXPECT_EQ(adapter->detected(), (std::pair<std::string, std::string>{pathToUtf8(flaky), "v1"}));
  enginetest::writeText(flag, "");
  // The remembered answer holds for ten minutes; then the program is asked again.
  auto later = Clock::now() + std::chrono::minutes(10);
  // `later` was taken after the first Detect, so it lies at least ten minutes past that query and
  // the remembered version no longer counts. The lambda returns a fixed time, which keeps the test
  // from waiting.
  adapter->now = [later] { return later; };
  ASSERT_FALSE(adapter->Detect(Context::background()).has_value());
  // The failed query clears the version, but the program was found and stays known. Health,
  // checked next, fails as well.
  EXPECT_EQ(adapter->detected(), (std::pair<std::string, std::string>{pathToUtf8(flaky), ""}));
  EXPECT_FALSE(adapter->Health(Context::background()).has_value());
}

// An address in APIURL switches the adapter to API mode. The command is still set, because the
// local program is asked for its version when the service does not give a usable one.
EngineConfig apiEngine(const fs::path& command, const std::string& url) {
  EngineConfig c = cliEngine(command);
  c.APIURL = url;
  c.Backend = "vlm-http-client";
  return c;
}

TEST(MinerUDetectTest, ApiModeWithTheStandinService) {
  TempDir t;
  // A marker that the program creates when it is called with --version. Its absence at the end
  // proves that the program was not asked.
  fs::path ran = t / "version-ran";
  auto program = writeScript(t / "mineru", "[ \"$1\" = --version ] && touch '" + pathToUtf8(ran) + "'; echo local-1.0",
                             "if \"%~1\"==\"--version\" type nul > \"" + pathToUtf8(ran) + "\"\necho local-1.0");
  // Both the service's version and the slot setting below carry blanks, which must be trimmed: "
  // 3.1.0  " gives 3.1.0 and " 6 " gives 6.
  StandinService service({"STANDIN_SERVICE_VERSION=  3.1.0  "});
  EnvGuard slots("MINERU_API_MAX_CONCURRENT_REQUESTS", " 6 ");
  // The extra slashes must not end up in the request path, or the health check would miss its
  // route. The details further down still show the address as it was configured.
  auto adapter = NewMinerUAdapter(apiEngine(program, service.url() + "///"));
  auto result = adapter->Detect(Context::background());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Version, "3.1.0");
  EXPECT_EQ(result->SuggestedSlots, 6);
  EXPECT_FALSE(fs::exists(ran));  // the service told the version
  EXPECT_EQ(result->Details.at("api_url"), service.url() + "///");
  EXPECT_EQ(result->Details.at("backend"), "vlm-http-client");
  EXPECT_EQ(result->Details.at("version_check_error"), "");
  // Exactly api_url, backend, command and version_check_error; a new detail has to be added to
  // this count and to the JSON text in the command-line test.
  EXPECT_EQ(result->Details.size(), 4u);
}

TEST(MinerUDetectTest, ApiModeServiceAnswers) {
  TempDir t;
  fs::path ran = t / "version-ran";
  // Creates the marker like the program in the test above, but prints its version with blanks
  // around it, so the fallback version is seen to be trimmed too.
  auto program = writeScript(t / "mineru", "[ \"$1\" = --version ] && touch '" + pathToUtf8(ran) + "'; echo ' local-1.0 '",
                             "if \"%~1\"==\"--version\" type nul > \"" + pathToUtf8(ran) + "\"\necho  local-1.0 ");
  auto silent = writeScript(t / "silent", "exit 0", "exit /b 0");
  auto failing = writeScript(t / "failing", "echo 'no cuda'; exit 1", "echo no cuda\nexit /b 1");
  struct Case {
    const char* name;
    std::vector<std::string> serviceEnv;
    fs::path program;
    std::string wantVersion;      // or the error text when wantError
    bool wantError;
    // Whether the marker file exists afterwards. Only `program` writes it, so the cases with
    // `silent` and `failing` say false although those scripts are asked as well.
    bool versionRuns;
    std::string versionCheckError;
  };
  // A 503 ends detection before the local program is asked. A 200 whose body gives no usable
  // version falls back to the program. If that query fails too, detection still succeeds: the
  // output "no cuda" becomes the version and "exit status 1" goes to version_check_error. In
  // command-line mode the same failure would be an error.
  std::vector<Case> cases = {
      {"503 fails without version query", {"STANDIN_HEALTH_STATUS=503"}, program, "MinerU API health check returned HTTP 503", true, false, ""},
      {"body not JSON", {"STANDIN_HEALTH_BODY=<html>ok</html>"}, program, "local-1.0", false, true, ""},
      {"body not JSON, program silent", {"STANDIN_HEALTH_BODY=<html>ok</html>"}, silent, "unknown", false, false, ""},
      {"version empty", {"STANDIN_HEALTH_BODY={\"version\":\"  \"}"}, program, "local-1.0", false, true, ""},
      {"version not text", {"STANDIN_HEALTH_BODY={\"version\":3}"}, program, "local-1.0", false, true, ""},
      {"text after the object is ignored", {"STANDIN_HEALTH_BODY={\"version\":\"2.0\"} trailing"}, program, "2.0", false, false, ""},
      {"version query fails", {"STANDIN_HEALTH_BODY={}"}, failing, "no cuda", false, false, "exit status 1"},
  };
  for (const auto& c : cases) {
    // The cases share the marker, so one left by an earlier case would make this one look as if it
    // had asked the program.
    fs::remove(ran);
    // The answers are set through the service's environment, which is fixed when it starts, so
    // each case needs a service of its own.
    StandinService service(c.serviceEnv);
    auto result = NewMinerUAdapter(apiEngine(c.program, service.url()))->Detect(Context::background());
    if (c.wantError) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.wantVersion) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->Version, c.wantVersion) << c.name;
      EXPECT_EQ(result->Details.at("version_check_error"), c.versionCheckError) << c.name;
    }
    EXPECT_EQ(fs::exists(ran), c.versionRuns) << c.name;
  }
}

TEST(MinerUDetectTest, ApiModeUnreachableOrInvalidAddress) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    testkit::SocketHandle fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(fd, testkit::kNoSocket);
    // Zeroed, so the port is 0 and bind lets the system choose a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Reads back the port that bind chose; it comes in network byte order, hence the ntohs below.
    // The socket never listens and is closed before the request, so the connection is refused.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    testkit::closeSocket(fd);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto refused = NewMinerUAdapter(apiEngine(mineru, url))->Detect(Context::background());
  ASSERT_FALSE(refused.has_value());
  // Only the part up to the address is compared. The reason that follows comes from the system and
  // differs between platforms.
  EXPECT_EQ(refused.error().message().rfind("MinerU API health check failed: Get \"" + url + "/health\": ", 0), 0u)
      << refused.error().message();

  // An address without a scheme, one with a scheme other than HTTP and one with an unclosed IPv6
  // bracket. They fail while the request is being built, which the other prefix shows: "create
  // MinerU API health request" and not "health check failed".
  for (std::string bad : {"127.0.0.1:8000", "ftp://127.0.0.1/", "http://[::1"}) {
    auto invalid = NewMinerUAdapter(apiEngine(mineru, bad))->Detect(Context::background());
    ASSERT_FALSE(invalid.has_value()) << bad;
    EXPECT_EQ(invalid.error().message().rfind("create MinerU API health request: ", 0), 0u) << invalid.error().message();
  }
}

TEST(MinerUDetectTest, ApiHealthTimeLimitAndBodyLimit) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  httplib::Server server;
  // Tells the slow handler to give up early; without it the server's shutdown would wait for the
  // handler to run its full time.
  std::atomic<bool> stop{false};
  std::string paths;
  std::mutex mu;
  server.Get("/slow/health", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back for up to 100 * 20 ms = 2 s, far beyond the 150 ms limit the adapter
    // gets below. Short sleeps let it notice `stop` soon.
    for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_content("{\"version\":\"late\"}", "application/json");
  });
  server.Get("/big/health", [&](const httplib::Request& req, httplib::Response& res) {
    // Handlers run on the server's own threads, so the shared record of paths is written under the
    // lock.
    std::lock_guard lock(mu);
    paths += req.path + " ";
    // A version far beyond 64 KiB: the cut-off body does not decode, so the version is unknown.
    res.set_content("{\"version\":\"" + std::string(200000, 'v') + "\"}", "application/json");
  });
  // Binding on this thread gives the port before the serving thread exists, so the address below
  // can be built without waiting for it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto slow = NewMinerUAdapter(apiEngine(mineru, base + "/slow"));
  // Only the health request is meant to run into this limit; the second adapter below keeps its
  // default time.
  slow->apiTimeout = std::chrono::milliseconds(150);
  auto timedOut = slow->Detect(Context::background());
  ASSERT_FALSE(timedOut.has_value());
  // The address in the error is the full health address, with /health joined to the configured
  // path.
  EXPECT_EQ(timedOut.error().message(), "MinerU API health check failed: Get \"" + base + "/slow/health\": context deadline exceeded");
  EXPECT_TRUE(timedOut.error().is(errDeadlineExceeded()));

  auto big = NewMinerUAdapter(apiEngine(mineru, base + "/big/"))->Detect(Context::background());
  ASSERT_TRUE(big.has_value()) << big.error().message();
  // The service answered with 200, so detection goes on, and the local program supplies the
  // version that the cut-off body could not.
  EXPECT_EQ(big->Version, "mineru, version 2.5.4-standin");
  // One request, and with a single slash: the configured "/big/" and "/health" are not joined to
  // "/big//health".
  EXPECT_EQ(paths, "/big/health ");
  // Set before the server is stopped, so a handler still sleeping for the request that timed out
  // returns and the join below does not have to wait for it.
  stop = true;
  server.stop();
  serving.join();
}

// The health request goes through an HTTP transport: the one the adapter is given (here one that
// knows the service under a made-up name), following the service's redirects.
TEST(MinerUDetectTest, ApiHealthThroughTheGivenTransportFollowsRedirects) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  httplib::Server server;
  // The target has no host, so the redirected request goes to the same made-up name and port and
  // needs the fixed address again.
  server.Get("/old/health", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new/health"); });
  server.Get("/new/health", [](const httplib::Request& req, httplib::Response& res) {
    // Puts the Host header into the version, so the test can see which name the request carried
    // after the redirect: the made-up one, not 127.0.0.1.
    res.set_content("{\"version\":\" 3.4.4 via " + req.get_header_value("Host") + "\"}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string host = "mineru-service.test:" + std::to_string(port);

  HttpSettings settings;
  // The entry reads name:port:address. It sends connections for that name and port to the loopback
  // address, without asking a resolver.
  settings.fixedAddresses = {host + ":127.0.0.1"};
  auto adapter = NewMinerUAdapter(apiEngine(mineru, "http://" + host + "/old"));
  // Set before Detect, which is what sends the health request. The adapter holds the only lasting
  // reference, so dropping the adapter also drops the transport.
  adapter->transport = std::make_shared<HttpTransport>(settings);
  auto result = adapter->Detect(Context::background());
  // The result is a separate value and stays valid after the adapter is gone.
  adapter.reset();  // closes the transport's kept connection, which the server's stop would wait out
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Version, "3.4.4 via " + host);

  // Without it the shared transport is used, which cannot resolve the made-up name.
  auto plain = NewMinerUAdapter(apiEngine(mineru, "http://" + host + "/old"));
  plain->apiTimeout = std::chrono::seconds(3);  // a resolver that does not answer
  // Depending on the resolver this ends as a failed lookup or as a timeout, so only the start of
  // the message is checked.
  auto unresolved = plain->Detect(Context::background());
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().message().starts_with("MinerU API health check failed: Get \"http://" + host +
                                                      "/old/health\": "))
      << unresolved.error().message();
  server.stop();
  serving.join();
}

TEST(MinerUDetectTest, SuggestedSlotsTable) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  // One service does for all cases, because the setting is read from this process's environment
  // and not from the service's.
  StandinService service;
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
  // Only a whole number above zero counts; blanks around it and a plus sign are accepted. Anything
  // else gives 1: "2.5" is no whole number, and the twenty nines exceed the largest int64_t,
  // 9223372036854775807.
  std::vector<Case> cases = {{std::nullopt, 1}, {"0", 1}, {"-3", 1}, {"many", 1}, {" 6 ", 6},
                             {"+4", 4},          {"2.5", 1}, {"", 1},   {"99999999999999999999", 1}};
  for (const auto& c : cases) {
    EnvGuard slots("MINERU_API_MAX_CONCURRENT_REQUESTS", c.value);
    EngineConfig config = apiEngine(mineru, service.url());
    config.Environment["MINERU_API_MAX_CONCURRENT_REQUESTS"] = "5";  // the engine's own section does not count
    auto result = NewMinerUAdapter(config)->Detect(Context::background());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->SuggestedSlots, c.want) << (c.value ? *c.value : "(absent)");
  }
}

TEST(MinerUDetectTest, ConcurrentDetectionsSeeWholeValues) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  // One adapter shared by all the threads, so that they compete for the same remembered program,
  // version and help.
  auto adapter = NewMinerUAdapter(cliEngine(mineru));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The first detections may overlap before anything is remembered. Each must succeed by itself,
  // and what is kept afterwards must be a complete version text.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (adapter->Detect(Context::background()).has_value()) ++ok;
    });
  }
  // After the joins nothing writes to the adapter any more, so the checks below see its final
  // state.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(adapter->detected().second, "mineru, version 2.5.4-standin");
}

// ---- what the program's help and version say ----

// `mineru --help` of the published MinerU 3.4.4, as click prints it (abridged texts).
constexpr const char* kPublishedHelp =
    "Usage: mineru [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -v, --version                   display the version and exit\n"
    "  -p, --path PATH                 local filepath or directory. support pdf,\n"
    "                                  image, docx, pptx, xlsx files  [required]\n"
    "  -o, --output PATH               output local directory  [required]\n"
    "  --api-url TEXT                  MinerU FastAPI base URL.\n"
    "  -m, --method [auto|txt|ocr]     the method for parsing pdf:\n"
    "                                    auto: Automatically determine the method\n"
    "  -b, --backend [pipeline|vlm-engine|hybrid-engine|vlm-http-client|hybrid-http-client]\n"
    "                                  the backend for parsing pdf:\n"
    "                                    pipeline: More general.\n"
    "  --effort [medium|high]          Hybrid parsing effort:\n"
    "  -s, --start INTEGER             The starting page for PDF parsing, beginning\n"
    "                                  from 0.\n"
    "  --help                          Show this message and exit.\n";

TEST(MinerUDetectTest, HelpTable) {
  // In the order in which the help lists them; the names are compared as a list, so another order
  // would fail.
  const std::vector<std::string> current = {"pipeline", "vlm-engine", "hybrid-engine", "vlm-http-client",
                                            "hybrid-http-client"};
  struct Case {
    const char* name;
    std::string text;
    // nullopt means that the text is not a help at all. That differs from a help that names no
    // backends and no record option, which is MinerUHelp{false, {}}.
    std::optional<MinerUHelp> want;
  };
  // A text counts as help only with both a usage line and an options section, so the garbage with
  // --progress-jsonl in it gives nothing. Within the section an option counts only where an entry
  // begins: not inside a description, and not at the start of a continued one, which is told apart
  // by its deep indentation.
  std::vector<Case> cases = {
      {"published 3.4.4", kPublishedHelp, MinerUHelp{false, current}},
      {"published 3.0 with the older names",
       "Usage: mineru [OPTIONS]\n\nOptions:\n  -p, --path PATH  input\n"
       "  -b, --backend [pipeline|vlm-http-client|hybrid-http-client|vlm-auto-engine|hybrid-auto-engine]\n"
       "                                  the backend\n",
       MinerUHelp{false, {"pipeline", "vlm-http-client", "hybrid-http-client", "vlm-auto-engine", "hybrid-auto-engine"}}},
      {"the contract build", std::string(kPublishedHelp) + "  --progress-jsonl                progress records\n",
       MinerUHelp{true, current}},
      {"Windows line ends", "Usage: mineru [OPTIONS]\r\n\r\nOptions:\r\n  --progress-jsonl  records\r\n",
       MinerUHelp{true, {}}},
      {"backend without a list", "Usage: mineru [OPTIONS]\n\nOptions:\n  -b, --backend TEXT  the backend\n",
       MinerUHelp{false, {}}},
      {"option named only in a text", "Usage: mineru [OPTIONS]\n\nOptions:\n  -p, --path PATH  see --progress-jsonl\n",
       MinerUHelp{false, {}}},
      {"option named at the start of a continued text",
       "Usage: mineru [OPTIONS]\n\nOptions:\n  -p, --path PATH                 the input; unlike\n"
       "                                  --progress-jsonl, which this has not\n",
       MinerUHelp{false, {}}},
      {"empty", "", std::nullopt},
      {"garbage", "\x01\x02 segmentation fault\n--progress-jsonl\n", std::nullopt},
      {"version text", "mineru, version 3.4.4", std::nullopt},
      {"options without usage", "Options:\n  --progress-jsonl  records\n", std::nullopt},
      {"usage without options", "Usage: mineru [OPTIONS] COMMAND [ARGS]...\n\nCommands:\n  parse  Parse documents\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMinerUHelp(c.text), c.want) << c.name;
  }
}

TEST(MinerUDetectTest, BackendForProgramTable) {
  // The two generations of names: "vlm-engine" and "hybrid-engine" here are "vlm-auto-engine" and
  // "hybrid-auto-engine" in the older list. The other three are the same in both.
  MinerUHelp published{false, {"pipeline", "vlm-engine", "hybrid-engine", "vlm-http-client", "hybrid-http-client"}};
  MinerUHelp older{false, {"pipeline", "vlm-http-client", "hybrid-http-client", "vlm-auto-engine", "hybrid-auto-engine"}};
  struct Case {
    std::string backend;
    std::optional<MinerUHelp> help;
    std::string want;  // the name passed, or the error
  };
  // Without a help, or with one that lists no backends, there is nothing to check against and the
  // name passes unchanged. With a list, a name found in it is kept, and one missing from it is
  // replaced by its older form if that is listed: "hybrid-engine" becomes "hybrid-auto-engine". If
  // neither is listed, the error names what is accepted.
  std::vector<Case> cases = {
      {"hybrid-engine", std::nullopt, "hybrid-engine"},
      {"hybrid-engine", MinerUHelp{true, {}}, "hybrid-engine"},
      {"vlm-engine", published, "vlm-engine"},
      {"hybrid-engine", older, "hybrid-auto-engine"},
      {"vlm-engine", older, "vlm-auto-engine"},
      {"pipeline", older, "pipeline"},
      {"hybrid-engine", MinerUHelp{false, {"pipeline"}},
       "unsupported backend \"hybrid-engine\": the installed mineru accepts pipeline"},
  };
  for (const auto& c : cases) {
    auto got = backendForProgram(c.backend, c.help);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.backend;
  }
}

TEST(MinerUDetectTest, VersionTable) {
  struct Case {
    const char* text;
    // The major version if it is one that is refused; nullopt for a supported version and for a
    // text in which no such version is found.
    std::optional<int64_t> major;
  };
  // The wording counts as well as the number: "MinerU version: " has to begin a line, though not
  // the first one, so a warning before it does no harm while "see MinerU version: 4.0" is passed
  // over. 3.9.0 has the right wording but a major version below 4.
  std::vector<Case> cases = {
      {"MinerU version: 4.0.0a3\nPython version: 3.12.3", 4},
      {"MinerU version: 5.1.0", 5},
      {"MinerU version: 3.9.0", std::nullopt},
      {"mineru, version 3.4.4", std::nullopt},
      {"mineru, version 2.5.4-standin", std::nullopt},
      {"warning: xyz\nMinerU version: 4.0.0\nPython version: 3.11", 4},
      {"see MinerU version: 4.0", std::nullopt},
      {"MinerU version: next", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unsupportedMinerUMajor(c.text), c.major) << c.text;
}

// A program that answers like MinerU would, and notes every question in `log`. Its answers lie
// in files beside it (`path`.version and `path`.help), so they can change while the program file
// stays the same; `build` changes the program file itself.
fs::path answeringProgram(const fs::path& path, const fs::path& log, const std::string& version,
                          const std::string& help, const std::string& build = "1") {
  // Named after `path` and not after the script, which on Windows has .cmd added. A test can thus
  // rewrite an answer through the same base path on either platform.
  const std::string helpFile = pathToUtf8(enginetest::withSuffix(path, ".help"));
  const std::string versionFile = pathToUtf8(enginetest::withSuffix(path, ".version"));
  enginetest::writeText(pathFromUtf8(helpFile), help);
  enginetest::writeText(pathFromUtf8(versionFile), version + "\n");
  // The build number stands in a comment line, so it changes the file's content but not what the
  // program does. The question is logged before it is answered, so questions that fail are logged
  // as well.
  return writeScript(path,
                     "# build " + build + "\n"
                     "echo \"$1\" >> '" + pathToUtf8(log) + "'\n"
                     "case \"$1\" in\n"
                     "  --version) cat '" + versionFile + "' ;;\n"
                     "  --help) cat '" + helpFile + "' ;;\n"
                     "  *) exit 2 ;;\n"
                     "esac",
                     "rem build " + build + "\n"
                     "echo %~1>>\"" + pathToUtf8(log) + "\"\n"
                     "if \"%~1\"==\"--version\" type \"" + versionFile + "\"\n"
                     "if \"%~1\"==\"--version\" exit /b 0\n"
                     "if \"%~1\"==\"--help\" type \"" + helpFile + "\"\n"
                     "if \"%~1\"==\"--help\" exit /b 0\n"
                     "exit /b 2");
}

// The questions in `log`, one a line (a batch file's echo ends them with CR LF).
std::vector<std::string> askedQuestions(const fs::path& log) {
  // A log that does not exist reads as empty text and gives an empty list, so "nothing was asked"
  // needs no special case.
  std::vector<std::string> lines;
  std::istringstream in(enginetest::readText(log));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(MinerUDetectTest, HelpDecidesTheArguments) {
  TempDir t;
  ExecuteRequest request;
  request.InputPath = "in.pdf";
  request.OutputDir = "out";
  struct Case {
    const char* name;
    std::string help;   // the script's --help; "HANG" sleeps instead
    bool progressJsonl;
    std::string backendArg;
  };
  // The cases separate two kinds of missing help. A program that answers with something unreadable
  // still gets --progress-jsonl; one that does not answer in time does not. In both the backend
  // name is passed as configured, since there is no list to check it against.
  std::vector<Case> cases = {
      {"published: no progress records", kPublishedHelp, false, "hybrid-engine"},
      {"contract build", std::string(kPublishedHelp) + "  --progress-jsonl  records\n", true, "hybrid-engine"},
      {"garbage keeps the contract", "\x7f\x45\x4c\x46 not a help", true, "hybrid-engine"},
      // A help that runs out of time (torch imported at a cold start) says nothing of the options:
      // never the record option, which the published MinerU would hand to its model engine.
      {"hanging help: no progress records", "HANG", false, "hybrid-engine"},
      {"older names", "Usage: mineru [OPTIONS]\n\nOptions:\n  -b, --backend [pipeline|hybrid-auto-engine]\n", false,
       "hybrid-auto-engine"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the program, its answer files and its log apart from those of
    // the others.
    fs::path dir = t / std::to_string(index++);
    fs::path program;
    if (c.help == "HANG") {
      // Only --help hangs. The version is answered at once, so detection has what it needs and the
      // test shows that a lost help alone does not make it fail.
      program = writeScript(dir / "mineru", "[ \"$1\" = --version ] && { echo 'mineru, version 3.4.4'; exit 0; }; exec sleep 30",
                            "if \"%~1\"==\"--version\" echo mineru, version 3.4.4\n"
                            "if \"%~1\"==\"--version\" exit /b 0\n" + cmdSleep());
    } else {
      program = answeringProgram(dir / "mineru", dir / "log", "mineru, version 3.4.4", c.help);
    }
    EngineConfig config = cliEngine(program);
    config.Backend = "hybrid-engine";
    auto adapter = NewMinerUAdapter(config);
    adapter->versionTimeoutCLI = std::chrono::milliseconds(1500);
    // Short enough to give up long before the script's 30 s of sleep; the 10 s bound below shows
    // that detection did not wait for the script to end.
    adapter->helpTimeout = std::chrono::milliseconds(1500);
    auto started = Clock::now();
    auto result = adapter->Detect(Context::background());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    // The plan gets what the adapter learned in Detect, so the order matters: before a detection
    // there would be no help to go by.
    auto plan = planMinerURun(config, request, adapter->help());
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // The record option is placed last in the arguments, so looking at the last one is enough.
    EXPECT_EQ(plan->Args.back() == "--progress-jsonl", c.progressJsonl);
    auto b = std::find(plan->Args.begin(), plan->Args.end(), "-b");
    ASSERT_NE(b, plan->Args.end());
    EXPECT_EQ(*(b + 1), c.backendArg);
    // Only the argument is translated. The plan keeps the configured name, even where
    // "hybrid-auto-engine" is what the program is given.
    EXPECT_EQ(plan->Backend, "hybrid-engine");
  }

  // A backend the program does not know is refused before it starts, naming the ones it knows.
  fs::path dir = t / "unknown-backend";
  // Lists vlm-engine alone, while the configuration from cliEngine asks for "pipeline", which has
  // no older name to fall back on.
  auto narrow = answeringProgram(dir / "narrow", dir / "log", "mineru, version 3.4.4",
                                 "Usage: mineru [OPTIONS]\n\nOptions:\n  -b, --backend [vlm-engine]\n");
  EngineConfig config = cliEngine(narrow);
  auto adapter = NewMinerUAdapter(config);
  // Detection does not look at the backend and succeeds; the mismatch shows only when a run is
  // planned.
  ASSERT_TRUE(adapter->Detect(Context::background()).has_value());
  auto refused = planMinerURun(config, request, adapter->help());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported backend \"pipeline\": the installed mineru accepts vlm-engine");
}

TEST(MinerUDetectTest, FailedHelpIsAskedAgainAndAddsNoRecordOption) {
  TempDir t;
  fs::path log = t / "log";
  // While this file exists --help fails with exit status 1, whereas --version keeps working.
  // Removing it repairs the program without touching the script.
  fs::path flag = t / "help-fails";
  auto program = writeScript(t / "mineru",
                             "echo \"$1\" >> '" + pathToUtf8(log) + "'\n"
                             "[ \"$1\" = --version ] && { echo 'mineru, version 3.4.4'; exit 0; }\n"
                             "[ -e '" + pathToUtf8(flag) + "' ] && { echo 'ImportError: torch'; exit 1; }\n"
                             "echo 'Usage: mineru [OPTIONS]'; echo; echo 'Options:'; echo '  --progress-jsonl  x'",
                             "echo %~1>>\"" + pathToUtf8(log) + "\"\n"
                             "if \"%~1\"==\"--version\" echo mineru, version 3.4.4\n"
                             "if \"%~1\"==\"--version\" exit /b 0\n"
                             "if exist \"" + pathToUtf8(flag) + "\" echo ImportError: torch\n"
                             "if exist \"" + pathToUtf8(flag) + "\" exit /b 1\n"
                             "echo Usage: mineru [OPTIONS]\necho.\necho Options:\necho   --progress-jsonl  x");
  EngineConfig config = cliEngine(program);
  auto adapter = NewMinerUAdapter(config);
  ExecuteRequest request;
  request.InputPath = "in.pdf";
  request.OutputDir = "out";
  // Plans a run from what the adapter knows at the moment and tells whether the record option was
  // added. The second has_value check keeps a failed plan from being dereferenced, since
  // EXPECT_TRUE does not stop the test.
  auto recordOption = [&] {
    auto plan = planMinerURun(config, request, adapter->help());
    EXPECT_TRUE(plan.has_value());
    return plan.has_value() && plan->Args.back() == "--progress-jsonl";
  };
  enginetest::writeText(flag, "");
  // Two detections with the failing help: each succeeds and each asks for the help again, because
  // a failure is not remembered.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(adapter->Detect(Context::background()).has_value());
    EXPECT_FALSE(recordOption()) << i;
  }
  fs::remove(flag);
  ASSERT_TRUE(adapter->Detect(Context::background()).has_value());
  EXPECT_TRUE(recordOption());
  ASSERT_TRUE(adapter->Detect(Context::background()).has_value());  // a good answer is remembered
  // The version is asked once and then remembered. The help is asked by the first three
  // detections, failing twice and then succeeding; the fourth detection asks nothing.
  EXPECT_EQ(askedQuestions(log), (std::vector<std::string>{"--version", "--help", "--help", "--help"}));
}

TEST(MinerUDetectTest, MinerU4IsUnhealthyWithItsReason) {
  TempDir t;
  // The version query succeeds, so the refusal comes from the version text itself. The help has
  // commands but no options section, and is never asked for.
  auto program = answeringProgram(t / "mineru", t / "log", "MinerU version: 4.0.0a3\nPython version: 3.12.3",
                                  "Usage: mineru [OPTIONS] COMMAND [ARGS]...\n\nCommands:\n  parse\n");
  auto adapter = NewMinerUAdapter(cliEngine(program));
  // The second round must give the same error from memory; the log at the end holds a single
  // question for both.
  for (int i = 0; i < 2; ++i) {
    auto result = adapter->Detect(Context::background());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "MinerU 4 command line is not supported yet");
  }
  EXPECT_EQ(adapter->detected().first, "");  // nothing of it is used
  EXPECT_EQ(askedQuestions(t / "log"), std::vector<std::string>{"--version"});  // and it is asked once
}

TEST(MinerUDetectTest, QueriesAreRememberedPerProgramFile) {
  TempDir t;
  fs::path log = t / "log";
  // Kept apart from `program`, which has .cmd added on Windows. The answer files are named after
  // this path, and rewriting the program has to start from it too.
  const fs::path base = t / "bin" / "mineru";
  auto program = answeringProgram(base, log, "mineru, version 3.4.4", kPublishedHelp);
  auto adapter = NewMinerUAdapter(cliEngine(program));
  Clock::time_point clock = Clock::now();
  // Captures the clock by reference, so moving `clock` forward ages the remembered answers without
  // any waiting.
  adapter->now = [&] { return clock; };
  auto detect = [&] {
    auto result = adapter->Detect(Context::background());
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result.has_value() ? result->Version : "";
  };
  const std::vector<std::string> both = {"--version", "--help"};
  // Returns the questions asked since the last call and deletes the log, so each check below sees
  // only what its own step caused. Deleting a log that does not exist is no error.
  auto asked = [&] {
    auto lines = askedQuestions(log);
    fs::remove(log);
    return lines;
  };

  EXPECT_EQ(detect(), "mineru, version 3.4.4");
  EXPECT_EQ(asked(), both);
  // Nine minutes after the questions the answers still hold, and the program is not started at
  // all.
  clock += std::chrono::minutes(9);
  detect();
  EXPECT_TRUE(asked().empty());
  ASSERT_TRUE(adapter->help().has_value());
  // Still known from the first detection, since the one just before asked nothing.
  EXPECT_FALSE(adapter->help()->ListsProgressJsonl);

  clock += std::chrono::minutes(1);  // ten minutes after the questions
  detect();
  // The version is asked again; the same answer from the same file means the same options.
  EXPECT_EQ(asked(), std::vector<std::string>{"--version"});
  // Ten minutes later the same file answers another version: its options are asked too.
  enginetest::writeText(enginetest::withSuffix(base, ".version"), "mineru, version 3.4.5\n");
  // The query at ten minutes started a new period. Five minutes into it the changed answer goes
  // unnoticed; after five more the version is asked again, and because it differs the help is
  // asked too.
  clock += std::chrono::minutes(5);
  detect();
  EXPECT_TRUE(asked().empty());
  clock += std::chrono::minutes(5);
  EXPECT_EQ(detect(), "mineru, version 3.4.5");
  EXPECT_EQ(asked(), both);

  // A new program file (an upgrade) is asked at once.
  answeringProgram(base, log, "mineru, version 3.5.10", std::string(kPublishedHelp) + "  --progress-jsonl  x\n",
                   "upgraded");
  // The clock has not moved since the last questions, so only the changed program file can have
  // caused these.
  EXPECT_EQ(detect(), "mineru, version 3.5.10");
  EXPECT_EQ(asked(), both);
  EXPECT_TRUE(adapter->help()->ListsProgressJsonl);

  // After a failed run.
  detect();
  EXPECT_TRUE(asked().empty());
  // Drops the answers although they are fresh and the file is unchanged. The detection just before
  // asked nothing, so both questions after it are due to this call.
  adapter->forgetQueries();
  detect();
  EXPECT_EQ(asked(), both);

  // A program that is gone makes detection fail at once, however fresh the answers.
  fs::rename(program, t / "elsewhere");
  // The program is looked up before the remembered answers are used, so they cannot hide that it
  // is missing.
  auto gone = adapter->Detect(Context::background());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message().rfind("mineru executable not found: ", 0), 0u) << gone.error().message();
  EXPECT_TRUE(asked().empty());

  // A failed version query is not remembered.
  fs::rename(t / "elsewhere", program);
  fs::path flag = t / "broken";
  // Logs first and then fails while the flag exists, so the failed question shows in the log too.
  // Otherwise it prints v1 to any question, so its help is not readable, which does not make
  // detection fail.
  auto flaky = writeScript(t / "flaky",
                           "echo \"$1\" >> '" + pathToUtf8(log) + "'; [ -e '" + pathToUtf8(flag) + "' ] && exit 1; echo v1",
                           "echo %~1>>\"" + pathToUtf8(log) + "\"\nif exist \"" + pathToUtf8(flag) + "\" exit /b 1\necho v1");
  auto second = NewMinerUAdapter(cliEngine(flaky));
  enginetest::writeText(flag, "");
  EXPECT_FALSE(second->Detect(Context::background()).has_value());
  fs::remove(flag);
  EXPECT_TRUE(second->Detect(Context::background()).has_value());
  // The first detection stops at the failed version query and never reaches the help. The second,
  // with no time passed, asks the version again and then the help.
  EXPECT_EQ(asked(), (std::vector<std::string>{"--version", "--version", "--help"}));
}

TEST(MinerUDetectTest, ServiceLimitSuggestsSlots) {
  TempDir t;
  auto program = answeringProgram(t / "mineru", t / "log", "mineru, version 3.4.4", kPublishedHelp);
  struct Case {
    const char* name;
    std::string body;
    // The agent's own setting, in this process's environment; nullopt leaves it out.
    std::optional<std::string> env;
    int64_t want;
  };
  // A setting that is not blank decides alone, so "many" gives 1 and the service's 3 is not
  // consulted. Otherwise the service's limit counts if it is a JSON integer above zero that fits:
  // 2.5, "3" and true give 1, and so does 18446744073709551615, which is beyond int64_t. The limit
  // is read apart from the version, so a version of the wrong type does not spoil it.
  std::vector<Case> cases = {
      {"service limit", R"({"status":"healthy","version":"3.4.4","protocol_version":2,"max_concurrent_requests":3})",
       std::nullopt, 3},
      {"agent's setting wins", R"({"version":"3.4.4","max_concurrent_requests":3})", "5", 5},
      {"agent's bad setting still wins", R"({"version":"3.4.4","max_concurrent_requests":3})", "many", 1},
      {"blank setting is no setting", R"({"version":"3.4.4","max_concurrent_requests":4})", "  ", 4},
      {"zero", R"({"version":"3.4.4","max_concurrent_requests":0})", std::nullopt, 1},
      {"negative", R"({"version":"3.4.4","max_concurrent_requests":-2})", std::nullopt, 1},
      {"fraction", R"({"version":"3.4.4","max_concurrent_requests":2.5})", std::nullopt, 1},
      {"text", R"({"version":"3.4.4","max_concurrent_requests":"3"})", std::nullopt, 1},
      {"true", R"({"version":"3.4.4","max_concurrent_requests":true})", std::nullopt, 1},
      {"object", R"({"version":"3.4.4","max_concurrent_requests":{"n":3}})", std::nullopt, 1},
      {"too large", R"({"version":"3.4.4","max_concurrent_requests":18446744073709551615})", std::nullopt, 1},
      {"version of the wrong type, limit kept", R"({"version":[1],"max_concurrent_requests":2})", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started anew in each round, since the body it answers with comes from the environment it was
    // started with.
    StandinService service({"STANDIN_HEALTH_BODY=" + c.body});
    EnvGuard slots("MINERU_API_MAX_CONCURRENT_REQUESTS", c.env);
    auto result = NewMinerUAdapter(apiEngine(program, service.url()))->Detect(Context::background());
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->SuggestedSlots, c.want);
  }
  // An unhealthy service is a failed detection, whatever limit it names.
  StandinService unhealthy({"STANDIN_HEALTH_STATUS=503",
                            R"(STANDIN_HEALTH_BODY={"status":"unhealthy","version":"3.4.4","max_concurrent_requests":3})"});
  // The body is well formed and names a limit of 3, so the failure can only come from the status.
  auto failed = NewMinerUAdapter(apiEngine(program, unhealthy.url()))->Detect(Context::background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "MinerU API health check returned HTTP 503");
}

}  // namespace
}  // namespace inkfold
