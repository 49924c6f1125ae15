// MinerU detection in command-line and API mode: program lookup, version query, service health,
// suggested slots and the result's JSON form.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "engine/engine_fixture.hpp"
#include "engine/mineru.hpp"

namespace inkfold {
namespace {

using enginetest::EnvGuard;
using enginetest::StandinService;
using enginetest::TempDir;
using enginetest::writeScript;
namespace fs = std::filesystem;

EngineConfig cliEngine(const fs::path& command) {
  EngineConfig c;
  c.Type = "mineru";
  c.Command = command.string();
  c.Method = "auto";
  c.Backend = "pipeline";
  return c;
}

TEST(MinerUDetectTest, CommandLineModeWithTheStandin) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  EnvGuard slots("MINERU_API_MAX_CONCURRENT_REQUESTS", "8");  // ignored without a service
  auto adapter = NewMinerUAdapter(cliEngine(mineru));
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
  EXPECT_EQ(dumpJson(toJson(*result)),
            "{\"name\":\"mineru\",\"version\":\"mineru, version 2.5.4-standin\",\"suggested_slots\":1,"
            "\"capabilities\":[{\"task_type\":\"document_parse\",\"engine\":\"mineru\",\"engine_version\":\"mineru, version "
            "2.5.4-standin\",\"input_formats\":[\"pdf\",\"png\",\"jpg\",\"jpeg\",\"docx\",\"pptx\",\"xlsx\"],"
            "\"output_formats\":[\"raw_archive\",\"markdown\",\"structured_json\"]}],"
            "\"details\":{\"api_url\":\"\",\"backend\":\"pipeline\",\"command\":\"" +
                mineru.string() + "\",\"version_check_error\":\"\"}}");
  EXPECT_EQ(adapter->detected(), (std::pair<std::string, std::string>{mineru.string(), "mineru, version 2.5.4-standin"}));
}

TEST(MinerUDetectTest, BlankCommandLooksForMineruOnPath) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  EnvGuard path("PATH", (t / "empty").string() + "::" + (t / "bin").string());
  for (const char* command : {"", "   "}) {
    auto adapter = NewMinerUAdapter(cliEngine(command));
    auto result = adapter->Detect(Context::background());
    ASSERT_TRUE(result.has_value()) << command << ": " << result.error().message();
    EXPECT_EQ(result->Details.at("command"), mineru.string());
  }
}

TEST(MinerUDetectTest, CommandLineFailures) {
  TempDir t;
  auto missing = NewMinerUAdapter(cliEngine(t / "nope"))->Detect(Context::background());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("mineru executable not found: exec: ", 0), 0u) << missing.error().message();

  {
    EnvGuard path("PATH", (t / "empty").string());
    auto notOnPath = NewMinerUAdapter(cliEngine(""))->Detect(Context::background());
    ASSERT_FALSE(notOnPath.has_value());
    EXPECT_EQ(notOnPath.error().message(), "mineru executable not found: exec: \"mineru\": executable file not found in $PATH");
  }

  auto failing = writeScript(t / "failing", "echo '  broken install  '; exit 2");
  auto failed = NewMinerUAdapter(cliEngine(failing))->Detect(Context::background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "mineru --version failed: exit status 2: broken install");

  auto slow = writeScript(t / "slow", "echo starting; exec sleep 30");
  auto adapter = NewMinerUAdapter(cliEngine(slow));
  adapter->versionTimeoutCLI = std::chrono::milliseconds(200);
  auto timedOut = adapter->Detect(Context::background());
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().message(), "mineru --version failed: signal: killed: starting");
  EXPECT_TRUE(timedOut.error().is(errDeadlineExceeded()));
}

TEST(MinerUDetectTest, EmptyVersionIsUnknownAndFailedQueryKeepsExecutable) {
  TempDir t;
  auto silent = writeScript(t / "silent", "exit 0");
  auto result = NewMinerUAdapter(cliEngine(silent))->Detect(Context::background());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Version, "unknown");

  fs::path flag = t / "broken";
  auto flaky = writeScript(t / "flaky", "if [ -e '" + flag.string() + "' ]; then exit 1; fi; echo v1");
  auto adapter = NewMinerUAdapter(cliEngine(flaky));
  ASSERT_TRUE(adapter->Detect(Context::background()).has_value());
  EXPECT_EQ(adapter->detected(), (std::pair<std::string, std::string>{flaky.string(), "v1"}));
  enginetest::writeText(flag, "");
  ASSERT_FALSE(adapter->Detect(Context::background()).has_value());
  EXPECT_EQ(adapter->detected(), (std::pair<std::string, std::string>{flaky.string(), ""}));
  EXPECT_FALSE(adapter->Health(Context::background()).has_value());
}

EngineConfig apiEngine(const fs::path& command, const std::string& url) {
  EngineConfig c = cliEngine(command);
  c.APIURL = url;
  c.Backend = "vlm-http-client";
  return c;
}

TEST(MinerUDetectTest, ApiModeWithTheStandinService) {
  TempDir t;
  fs::path ran = t / "version-ran";
  auto program = writeScript(t / "mineru", "touch '" + ran.string() + "'; echo local-1.0");
  StandinService service({"STANDIN_SERVICE_VERSION=  3.1.0  "});
  EnvGuard slots("MINERU_API_MAX_CONCURRENT_REQUESTS", " 6 ");
  auto adapter = NewMinerUAdapter(apiEngine(program, service.url() + "///"));
  auto result = adapter->Detect(Context::background());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Version, "3.1.0");
  EXPECT_EQ(result->SuggestedSlots, 6);
  EXPECT_FALSE(fs::exists(ran));  // the service told the version
  EXPECT_EQ(result->Details.at("api_url"), service.url() + "///");
  EXPECT_EQ(result->Details.at("backend"), "vlm-http-client");
  EXPECT_EQ(result->Details.at("version_check_error"), "");
  EXPECT_EQ(result->Details.size(), 4u);
}

TEST(MinerUDetectTest, ApiModeServiceAnswers) {
  TempDir t;
  fs::path ran = t / "version-ran";
  auto program = writeScript(t / "mineru", "touch '" + ran.string() + "'; echo ' local-1.0 '");
  auto silent = writeScript(t / "silent", "exit 0");
  auto failing = writeScript(t / "failing", "echo 'no cuda'; exit 1");
  struct Case {
    const char* name;
    std::vector<std::string> serviceEnv;
    fs::path program;
    std::string wantVersion;      // or the error text when wantError
    bool wantError;
    bool versionRuns;
    std::string versionCheckError;
  };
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
    fs::remove(ran);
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
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto refused = NewMinerUAdapter(apiEngine(mineru, url))->Detect(Context::background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("MinerU API health check failed: GET \"" + url + "/health\": ", 0), 0u)
      << refused.error().message();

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
  std::atomic<bool> stop{false};
  std::string paths;
  std::mutex mu;
  server.Get("/slow/health", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_content("{\"version\":\"late\"}", "application/json");
  });
  server.Get("/big/health", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    paths += req.path + " ";
    // A version far beyond 64 KiB: the cut-off body does not decode, so the version is unknown.
    res.set_content("{\"version\":\"" + std::string(200000, 'v') + "\"}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto slow = NewMinerUAdapter(apiEngine(mineru, base + "/slow"));
  slow->apiTimeout = std::chrono::milliseconds(150);
  auto timedOut = slow->Detect(Context::background());
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().message(), "MinerU API health check failed: GET \"" + base + "/slow/health\": context deadline exceeded");
  EXPECT_TRUE(timedOut.error().is(errDeadlineExceeded()));

  auto big = NewMinerUAdapter(apiEngine(mineru, base + "/big/"))->Detect(Context::background());
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->Version, "mineru, version 2.5.4-standin");
  EXPECT_EQ(paths, "/big/health ");
  stop = true;
  server.stop();
  serving.join();
}

TEST(MinerUDetectTest, SuggestedSlotsTable) {
  TempDir t;
  fs::path mineru = enginetest::installMineru(t / "bin");
  StandinService service;
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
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
  auto adapter = NewMinerUAdapter(cliEngine(mineru));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (adapter->Detect(Context::background()).has_value()) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(adapter->detected().second, "mineru, version 2.5.4-standin");
}

}  // namespace
}  // namespace inkfold
