// The install flags of the "update" section: left out unless given, checked like the loader
// checks them, and written so that the configuration loads back with them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.hpp"
#include "config/config.hpp"
#include "install/config_yaml.hpp"
#include "install/install.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/temp_dir.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;

// Takes install options through installConfig, encodeConfigYaml and LoadConfig, and compares the
// update settings that come back with those given. One case gives no update options and expects no
// section; the other gives both and expects them whole. The second test stops at installConfig,
// which must refuse incomplete or malformed options with a message naming the setting.
TEST(UpdateInstallTest, SectionOnlyWhenGivenAndLoadsBack) {
  testkit::TempDir tmp;
  testkit::EnvGuard env;
  env.set("INKFOLD_SERVER_URL", std::nullopt);
  // 32 raw bytes give 44 base64 characters; the loader has to return the raw bytes, not this text.
  const std::string key = encodeBase64(std::string(32, 'k'));
  struct Case {
    std::string url, key;
    bool present;
  } cases[] = {{"", "", false}, {"https://pool.example/agent/manifest.json", key, true}};
  for (const auto& c : cases) {
    InstallOptions o;
    o.ServerURL = "https://pool.example";
    o.NodeName = "n1";
    o.SlotsText = "auto";
    o.UpdateManifestURL = c.url;
    o.UpdatePublicKey = c.key;
    const auto path = tmp.path() / "agent.yaml";
    auto cfg = installConfig(o, path, tmp.path() / "join.token");
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto yaml = encodeConfigYaml(*cfg);
    ASSERT_TRUE(yaml);
    // The search covers the whole text, so no other key or value written in the first case may
    // contain "update".
    EXPECT_EQ(yaml->find("update") != std::string::npos, c.present) << *yaml;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // LoadConfig reads it. The second case overwrites the first one's file.
    std::ofstream(path, std::ios::binary) << *yaml;
    auto loaded = LoadConfig(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Update.Present, c.present);
    EXPECT_EQ(loaded->Update.ManifestURL, c.url);
    EXPECT_EQ(loaded->Update.PublicKeyBytes, c.present ? std::string(32, 'k') : "");
  }
}

TEST(UpdateInstallTest, BadFlagsAreRefusedBeforeAnythingIsWritten) {
  const std::string key = encodeBase64(std::string(32, 'k'));
  // Each row breaks one rule: a URL without a key, a key without a URL, plain HTTP, and a key of
  // the wrong length. The last key is well-formed base64, but its four characters hold only 3
  // bytes, not 32.
  struct Case {
    std::string url, key;
    bool allowHttp;
    std::string error;
  } cases[] = {
      {"https://pool.example/m.json", "", false, "update.public_key is required"},
      {"", key, false, "update.manifest_url is required"},
      {"http://pool.example/m.json", key, false, "update.manifest_url must be an absolute HTTPS URL"},
      {"https://pool.example/m.json", "a2V5", false, "update.public_key must be base64 of a 32-byte"},
  };
  for (const auto& c : cases) {
    InstallOptions o;
    o.ServerURL = "https://pool.example";
    o.SlotsText = "auto";
    o.UpdateManifestURL = c.url;
    o.UpdatePublicKey = c.key;
    o.AllowInsecureHTTP = c.allowHttp;
    auto cfg = installConfig(o, "agent.yaml", "join.token");
    ASSERT_FALSE(cfg) << c.url;
    EXPECT_THAT(cfg.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace inkfold
