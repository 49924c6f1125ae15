// The "update" section of agent.yaml: absent means no updates; both keys required when present;
// clocks with defaults and lower bounds; each bad value named as update.<key>.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.hpp"
#include "config/config.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;

// Base64 of 32 bytes, each 0x07, which is the key length the section accepts. DefaultsAndValues
// compares the decoded bytes with the same 32-byte string.
const std::string kKey = encodeBase64(std::string(32, '\x07'));
const std::string kBase = "server_url: https://coord.example\nnode_name: n1\n";

class UpdateConfigTest : public ::testing::Test {
 protected:
  // Keeps a value set in the environment of the test run from reaching LoadConfig, so the YAML
  // text alone decides the server URL.
  void SetUp() override { env_.unset("INKFOLD_SERVER_URL"); }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before LoadConfig opens it. A second call in the same test truncates and rewrites the
  // same agent.yaml.
  Result<Config> load(const std::string& yaml) {
    auto path = dir_.path() / "agent.yaml";
    std::ofstream(path, std::ios::binary) << yaml;
    return LoadConfig(path);
  }
  testkit::TempDir dir_;
  testkit::EnvGuard env_;
};

TEST_F(UpdateConfigTest, AbsentSectionMeansNoUpdates) {
  auto cfg = load(kBase);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_FALSE(cfg->Update.Present);
  EXPECT_TRUE(cfg->Update.PublicKeyBytes.empty());
}

TEST_F(UpdateConfigTest, DefaultsAndValues) {
  // The key is quoted here and plain in the next load, so both YAML spellings of a base64 value
  // with its trailing "=" are covered.
  auto cfg = load(kBase + "update:\n  manifest_url: https://pool.example/agent/manifest.json\n  public_key: \"" + kKey + "\"\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(cfg->Update.Present);
  EXPECT_EQ(cfg->Update.PublicKeyBytes, std::string(32, '\x07'));
  EXPECT_EQ(cfg->Update.CheckEvery, std::chrono::hours(6));
  EXPECT_EQ(cfg->Update.DrainTimeout, std::chrono::minutes(30));
  // Both clocks sit exactly on their lower bounds: 10m is accepted while FailureTable rejects
  // 9m59s, and 0s is accepted while -1s is rejected.
  auto set = load(kBase + "update:\n  manifest_url: https://pool.example/m.json\n  public_key: " + kKey +
                  "\n  check_every: 10m\n  drain_timeout: 0s\n");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Update.CheckEvery, std::chrono::minutes(10));
  EXPECT_EQ(set->Update.DrainTimeout, std::chrono::nanoseconds(0));
  // With allow_insecure_http set at the top level, a plain http manifest URL loads. The same
  // scheme without that switch is an error in FailureTable.
  auto http = load(kBase + "allow_insecure_http: true\nupdate:\n  manifest_url: http://127.0.0.1:9/m.json\n  public_key: " + kKey + "\n");
  ASSERT_TRUE(http) << http.error().message();
}

// With both keys missing, manifest_url is the one reported. A key of 31 bytes is valid base64 but
// gets the same message as text that is not base64, and a bare "6" without a unit gets the
// lower-bound message. Unknown keys and wrong node types are reported by line: update on 3, the
// URL on 4, the key on 5, so the misspelled check_evry is on 6.
TEST_F(UpdateConfigTest, FailureTable) {
  const std::string url = "  manifest_url: https://pool.example/m.json\n";
  const std::string key = "  public_key: " + kKey + "\n";
  struct Case {
    std::string yaml;
    std::string message;  // the text must contain it
  } cases[] = {
      {"update:\n", "update.manifest_url is required"},
      {"update:\n" + key, "update.manifest_url is required"},
      {"update:\n" + url, "update.public_key is required"},
      {"update:\n  manifest_url: http://pool.example/m.json\n" + key, "update.manifest_url must be an absolute HTTPS URL"},
      {"update:\n  manifest_url: pool.example/m.json\n" + key, "update.manifest_url must be an absolute HTTPS URL"},
      {"update:\n" + url + "  public_key: " + encodeBase64(std::string(31, 'k')) + "\n", "update.public_key must be base64 of a 32-byte"},
      {"update:\n" + url + "  public_key: not-base64!\n", "update.public_key must be base64 of a 32-byte"},
      {"update:\n" + url + key + "  check_every: 9m59s\n", "update.check_every must be at least 10m"},
      {"update:\n" + url + key + "  check_every: 6\n", "update.check_every must be at least 10m"},
      {"update:\n" + url + key + "  drain_timeout: -1s\n", "update.drain_timeout must be a duration"},
      {"update:\n" + url + key + "  drain_timeout: soon\n", "update.drain_timeout must be a duration"},
      {"update:\n" + url + key + "  check_evry: 1h\n", "line 6"},
      {"update:\n" + url + "  public_key: [a]\n", "line 5"},
      {"update: [1]\n", "line 3"},
  };
  for (const auto& c : cases) {
    auto cfg = load(kBase + c.yaml);
    // Stops the whole table at the first text that loads, because error() is read on the next line
    // and needs a failed result.
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.message)) << c.yaml;
  }
}

}  // namespace
}  // namespace inkfold
