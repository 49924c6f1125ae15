// The "install" command's flags and token prompt, and the wizard's dialogue, with the console,
// host name and installer replaced.
#include "cli/install_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/flags.hpp"
#include "config/config.hpp"
#include "install_testkit.hpp"

namespace inkfold {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::EnvGuard;
using testing::TempDir;

// A console whose typed line, host name and installer result are scripted, and which records
// the order of what happened.
struct ScriptedConsole {
  // Two separate streams let a test tell which one carries the dialogue: the command prompts on
  // err, the wizard talks on out.
  std::ostringstream out, err;
  // A Result and not a plain string, so a test can script a failed read by assigning
  // std::unexpected.
  Result<std::string> typed = std::string("typed-secret");
  Result<std::string> host = std::string("desk-17");
  Status installResult;
  std::vector<std::string> events;
  // Empty until the install callback runs, so ASSERT_TRUE(s.installed) both proves that the
  // installer was reached and guards the dereference after it.
  std::optional<InstallOptions> installed;

  // The callbacks capture this and the streams are passed by address, so the ScriptedConsole must
  // outlive the InstallConsole made from it. The scripted results are read when a callback runs,
  // not when console() is called.
  InstallConsole console() {
    return InstallConsole{&out, &err,
                          [this]() {
                            events.push_back("read");
                            return typed;
                          },
                          [this]() { return host; },
                          [this](const InstallOptions& o) {
                            events.push_back("install");
                            // The options are recorded before the scripted status is returned, so
                            // they can be inspected after a scripted failure too.
                            installed = o;
                            return installResult;
                          }};
  }
};

TEST(InstallCommandTest, FlagsGoToTheirOptions) {
  ScriptedConsole s;
  // The argument list mixes one and two dashes, and values given after "=" with values given as
  // the next argument; all four spellings must reach the same options.
  ASSERT_TRUE(install({"--server", "https://pool.example", "-join-token-file=tok.txt", "--config", "/x/agent.yaml",
                       "-node-name", "n1", "--engine-command=/opt/mineru", "-mineru-api-url", "http://127.0.0.1:8000",
                       "-slots", "3", "-allow-insecure-http", "--no-service", "-force", "-update-manifest-url",
                       "https://pool.example/m.json", "--update-public-key=a2V5"},
                      s.console())
                  .has_value());
  ASSERT_TRUE(s.installed);
  const InstallOptions& o = *s.installed;
  EXPECT_EQ(o.ServerURL, "https://pool.example");
  EXPECT_EQ(o.JoinTokenFile, "tok.txt");
  // A token file leaves the token itself empty; the command hands on the file's name as typed.
  EXPECT_EQ(o.JoinToken, "");
  EXPECT_EQ(o.ConfigPath, "/x/agent.yaml");
  EXPECT_EQ(o.NodeName, "n1");
  EXPECT_EQ(o.EngineCommand, "/opt/mineru");
  EXPECT_EQ(o.MinerUAPIURL, "http://127.0.0.1:8000");
  // The slot count is still text at this point, because the installer is the one that checks it
  // and words the error.
  EXPECT_EQ(o.SlotsText, "3");
  EXPECT_TRUE(o.AllowInsecureHTTP);
  // The flag is negative and the option positive, so giving --no-service has to turn
  // InstallService from its default true to false.
  EXPECT_FALSE(o.InstallService);
  EXPECT_TRUE(o.Force);
  EXPECT_EQ(o.UpdateManifestURL, "https://pool.example/m.json");
  EXPECT_EQ(o.UpdatePublicKey, "a2V5");
  // A token file means no prompt, and success prints nothing.
  EXPECT_EQ(s.events, (std::vector<std::string>{"install"}));
  EXPECT_EQ(s.out.str(), "");
  EXPECT_EQ(s.err.str(), "");
}

TEST(InstallCommandTest, DefaultsAndTheTokenPrompt) {
  EnvGuard env;
  // The default configuration path is derived from LOCALAPPDATA, so the variable is pinned here to
  // make the expected path predictable on any machine.
  env.set("LOCALAPPDATA", "/appdata");
  ScriptedConsole s;
  s.typed = std::string("  typed-secret  ");
  ASSERT_TRUE(install({"--server", "https://pool.example"}, s.console()).has_value());
  ASSERT_TRUE(s.installed);
  EXPECT_EQ(s.installed->ConfigPath, DefaultConfigPath().string());
  // Compared as paths and not as strings, because the separators may be spelled differently on
  // Windows.
  EXPECT_EQ(std::filesystem::path(s.installed->ConfigPath), std::filesystem::path("/appdata/Inkfold/agent.yaml"));
  EXPECT_EQ(s.installed->SlotsText, "auto");
  EXPECT_TRUE(s.installed->InstallService);
  EXPECT_FALSE(s.installed->Force);
  EXPECT_FALSE(s.installed->AllowInsecureHTTP);
  EXPECT_EQ(s.installed->JoinToken, "  typed-secret  ");  // the installer trims it
  EXPECT_EQ(s.events, (std::vector<std::string>{"read", "install"}));
  // The line feed after the prompt is the command's own output: the user's Enter is not echoed, so
  // the next output would otherwise continue on the prompt's line.
  EXPECT_EQ(s.err.str(), "One-time join token: \n");
  EXPECT_EQ(s.out.str(), "");
}

TEST(InstallCommandTest, TokenIsAskedBeforeTheServerCheck) {
  TempDir tmp;
  ScriptedConsole s;
  InstallConsole console = s.console();
  // The real Install takes the place of the scripted one, while the key is still read from the
  // script. This shows the order across both layers: --server is missing, yet the prompt comes
  // first.
  console.install = [&](const InstallOptions& o) {
    s.events.push_back("install");
    // The run ends at the URL check, before the executable path, the account name or the null
    // start-up task is needed.
    InstallPlatform platform{[] { return Result<std::filesystem::path>("/nonexistent"); },
                             [] { return Result<std::string>("tester"); }, nullptr};
    return Install(o, platform);
  };
  auto st = install({"--config", (tmp.path() / "d" / "agent.yaml").string()}, console);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "server URL is required");
  EXPECT_EQ(s.events, (std::vector<std::string>{"read", "install"}));
  // Not even the folder "d" for the configuration may be created when the URL is missing.
  EXPECT_EQ(testing::listTree(tmp.path()), std::set<std::string>{});
  EXPECT_THAT(s.err.str() + s.out.str(), Not(HasSubstr("typed-secret")));
}

TEST(InstallCommandTest, ErrorsComeBackUnchanged) {
  {
    ScriptedConsole s;
    auto st = install({"--server", "https://x", "--bogus"}, s.console());
    ASSERT_FALSE(st.has_value());
    // The message names the flag with one dash although it was typed with two.
    EXPECT_EQ(st.error().message(), "flag provided but not defined: -bogus");
    EXPECT_THAT(s.err.str(), HasSubstr("Usage of install:"));
    // The usage text with the flag descriptions goes to err, next to the error, and no token is
    // asked for.
    EXPECT_THAT(s.err.str(), HasSubstr("resource pool HTTPS URL"));
    EXPECT_THAT(s.err.str(), HasSubstr("write config without installing startup service"));
    EXPECT_TRUE(s.events.empty());
  }
  {
    ScriptedConsole s;
    auto st = install({"-h"}, s.console());
    ASSERT_FALSE(st.has_value());
    // Asking for help comes back as an error too, recognised by identity through is() and not by
    // its wording.
    EXPECT_TRUE(st.error().is(errHelpRequested()));
    EXPECT_TRUE(s.events.empty());
  }
  {
    ScriptedConsole s;
    Error notConsole("read console: standard input is not a console");
    s.typed = std::unexpected(notConsole);
    auto st = install({"--server", "https://x"}, s.console());
    ASSERT_FALSE(st.has_value());
    // Equality with the original error shows that the command adds no context of its own to a
    // failed read.
    EXPECT_TRUE(st.error() == notConsole);
    EXPECT_EQ(s.events, (std::vector<std::string>{"read"}));
    // The closing line feed is written even when the read fails, so a following error message
    // starts on its own line.
    EXPECT_EQ(s.err.str(), "One-time join token: \n");
  }
  {
    ScriptedConsole s;
    Error refused("config already exists: /x/agent.yaml (use --force to replace)");
    s.installResult = std::unexpected(refused);
    // Naming a token file skips the prompt, so the installer's refusal is the single source of
    // failure here.
    auto st = install({"--server", "https://x", "--join-token-file", "t"}, s.console());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error() == refused);
  }
}

// Ends with the line feed that follows the hidden key. It is kept apart from kWizardDone because a
// failed run prints this part and nothing more.
constexpr const char* kWizardHead =
    "Inkfold 节点安装向导\n"
    "当前环境：正式环境（连接信息已自动配置）\n"
    "请输入管理员提供的一次性节点接入 Key，其他配置将自动完成。\n"
    "一次性节点接入 Key：\n";
constexpr const char* kWizardDone =
    "安装完成。INKFOLD Agent 已加入开机登录自启动，并正在尝试注册节点。\n"
    "默认情况下，全屏程序（游戏、演示）运行或电脑使用电池时，Agent 暂停领取新任务，MinerU 以较低优先级运行；"
    "可在托盘菜单中暂停 1 小时，或在 agent.yaml 的 pause_when 中修改。\n";

TEST(InstallWizardTest, DialogueAndOptions) {
  ScriptedConsole s;
  s.typed = std::string("  key-42 ");
  ASSERT_TRUE(installWizard({"https://pool.example", "production"}, s.console()).has_value());
  // The whole output is compared, so an extra or missing line anywhere in the dialogue fails the
  // test.
  EXPECT_EQ(s.out.str(), std::string(kWizardHead) + kWizardDone);
  EXPECT_EQ(s.err.str(), "");
  ASSERT_TRUE(s.installed);
  const InstallOptions& o = *s.installed;
  EXPECT_EQ(o.ServerURL, "https://pool.example");
  // The wizard checks the key for blanks but passes it on untrimmed; trimming is left to the
  // installer.
  EXPECT_EQ(o.JoinToken, "  key-42 ");
  EXPECT_EQ(o.NodeName, "desk-17");
  EXPECT_EQ(o.SlotsText, "auto");
  EXPECT_TRUE(o.InstallService);
  EXPECT_FALSE(o.Force);
  EXPECT_FALSE(o.AllowInsecureHTTP);
  // The wizard chooses no value for these fields and leaves them empty for the installer.
  EXPECT_EQ(o.ConfigPath, "");
  EXPECT_EQ(o.JoinTokenFile, "");
  EXPECT_EQ(o.EngineCommand, "");
  EXPECT_EQ(o.MinerUAPIURL, "");
}

TEST(InstallWizardTest, PlainHttpOnlyForAnHttpBuiltInUrl) {
  struct Case {
    const char* url;
    bool allow;
  } cases[] = {{"https://pool.example", false}, {"http://127.0.0.1:8080", true}, {"HTTP://LOCALHOST", true},
               {"Http://x", true},              {"httpx://x", false},           {"HTTPS://x", false}};
  for (const auto& c : cases) {
    ScriptedConsole s;
    ASSERT_TRUE(installWizard({c.url, "test"}, s.console()).has_value());
    ASSERT_TRUE(s.installed);
    EXPECT_EQ(s.installed->AllowInsecureHTTP, c.allow) << c.url;
    EXPECT_EQ(s.installed->ServerURL, c.url);
  }
}

TEST(InstallWizardTest, FailuresStopBeforeTheSuccessLine) {
  {
    ScriptedConsole s;
    // Blanks count as no key in the wizard, while the installer itself accepts a blank token. The
    // check therefore has to happen here, before the installer is called.
    s.typed = std::string(" \t ");
    auto st = installWizard({"https://pool.example", "production"}, s.console());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "节点接入 Key 不能为空");
    EXPECT_EQ(s.out.str(), kWizardHead);
    EXPECT_EQ(s.events, (std::vector<std::string>{"read"}));
  }
  {
    ScriptedConsole s;
    Error eof("read console: end of input");
    s.typed = std::unexpected(eof);
    auto st = installWizard({"https://pool.example", "production"}, s.console());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error() == eof);
    EXPECT_EQ(s.out.str(), kWizardHead);
    EXPECT_EQ(s.events, (std::vector<std::string>{"read"}));
  }
  {
    ScriptedConsole s;
    Error exists("config already exists: /d/agent.yaml (use --force to replace)");
    s.installResult = std::unexpected(exists);
    auto st = installWizard({"https://pool.example", "production"}, s.console());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error() == exists);
    EXPECT_EQ(s.out.str(), kWizardHead);
  }
  {
    // No host name: the node name stays empty and the configuration's default applies.
    ScriptedConsole s;
    s.host = std::unexpected(Error("hostname: failure"));
    ASSERT_TRUE(installWizard({"https://pool.example", "production"}, s.console()).has_value());
    ASSERT_TRUE(s.installed);
    EXPECT_EQ(s.installed->NodeName, "");
  }
}

// Names are compared whole, after trimming and without regard to case. "prod" is a second name for
// production, and whatever is not recognised, including "" and "testing", gets the local
// development name.
TEST(InstallWizardTest, DeploymentProfileNames) {
  struct Case {
    const char* profile;
    const char* name;
  } cases[] = {{"production", "正式环境"}, {"  PRODUCTION \t", "正式环境"}, {"prod", "正式环境"},
               {"Prod", "正式环境"},       {"test", "测试环境"},          {" TEST ", "测试环境"},
               {"staging", "本地开发环境"}, {"", "本地开发环境"},          {"testing", "本地开发环境"}};
  for (const auto& c : cases) EXPECT_EQ(deploymentProfileName(c.profile), c.name) << c.profile;
}

}  // namespace
}  // namespace inkfold
