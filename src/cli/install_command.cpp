// The "install" command (flags, join token typed without echo) and the install wizard.
#include "cli/install_command.hpp"

#include <iostream>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "cli/flags.hpp"
#include "config/config.hpp"
#include "platform/console.hpp"
#include "platform/system_info.hpp"

namespace inkfold {

// Blanks and letter case are ignored, so " PROD " is production. An empty or unknown profile gets
// the local development name.
std::string deploymentProfileName(std::string_view profile) {
  std::string p = lowerAscii(trimSpace(profile));
  if (p == "prod" || p == "production") return "正式环境";
  if (p == "test") return "测试环境";
  return "本地开发环境";
}

InstallConsole processInstallConsole() {
  return InstallConsole{&std::cout, &std::cerr, readConsoleLineNoEcho, hostName,
                        [](const InstallOptions& options) { return Install(options); }};
}

WizardSettings builtInWizardSettings() { return {INKFOLD_DEFAULT_SERVER_URL, INKFOLD_DEFAULT_PROFILE}; }

Status install(const std::vector<std::string>& args, const InstallConsole& console) {
  InstallOptions options;
  // Defaults go in before the flags are registered, because registration copies the current value
  // into the usage text.
  options.ConfigPath = pathToUtf8(DefaultConfigPath());
  options.SlotsText = "auto";
  bool noService = false;
  FlagSet flags("install", *console.err);
  flags.stringFlag("server", &options.ServerURL, "resource pool HTTPS URL");
  flags.stringFlag("join-token-file", &options.JoinTokenFile, "file containing one-time join token");
  flags.stringFlag("config", &options.ConfigPath, "config destination");
  flags.stringFlag("node-name", &options.NodeName, "node display name");
  flags.stringFlag("engine-command", &options.EngineCommand, "MinerU command; auto-detected by default");
  flags.stringFlag("mineru-api-url", &options.MinerUAPIURL, "existing MinerU API URL");
  flags.stringFlag("slots", &options.SlotsText, "auto or a fixed positive number");
  flags.boolFlag("allow-insecure-http", &options.AllowInsecureHTTP, "allow HTTP for local development");
  flags.stringFlag("update-manifest-url", &options.UpdateManifestURL, "signed release manifest URL (enables updates)");
  flags.stringFlag("update-public-key", &options.UpdatePublicKey, "base64 Ed25519 public key of the releases");
  flags.boolFlag("no-service", &noService, "write config without installing startup service");
  flags.boolFlag("force", &options.Force, "replace an existing config");
  // A request for help also returns here as an error, before any prompt or installation.
  if (auto parsed = flags.parse(args); !parsed) return parsed;
  // The flag is negative and the option positive, so the value is turned round once parsing has
  // settled it.
  options.InstallService = !noService;

  // With a token file given, nothing is prompted for and standard input is not read here.
  if (options.JoinTokenFile.empty()) {
    *console.err << "One-time join token: " << std::flush;
    // The typed Enter is not echoed, so a line break is printed afterwards. It comes before the
    // error check so that a failure message also starts on its own line.
    auto token = console.readSecretLine();
    *console.err << "\n" << std::flush;
    if (!token) return std::unexpected(token.error());
    options.JoinToken = *token;
  }
  return console.install(options);
}

// What the agent does by default to stay out of the owner's way (agent.yaml's pause_when).
constexpr std::string_view kWizardSharingNote =
    "默认情况下，全屏程序（游戏、演示）运行或电脑使用电池时，Agent 暂停领取新任务，MinerU 以较低优先级运行；"
    "可在托盘菜单中暂停 1 小时，或在 agent.yaml 的 pause_when 中修改。\n";

Status installWizard(const WizardSettings& settings, const InstallConsole& console) {
  std::ostream& out = *console.out;
  out << "Inkfold 节点安装向导\n";
  out << "当前环境：" << deploymentProfileName(settings.profile) << "（连接信息已自动配置）\n";
  out << "请输入管理员提供的一次性节点接入 Key，其他配置将自动完成。\n";

  std::string nodeName;
  // A failed host name lookup does not stop the wizard; the node name is then passed on empty.
  if (auto host = console.hostName(); host) nodeName = *host;

  out << "一次性节点接入 Key：" << std::flush;
  auto key = console.readSecretLine();
  out << "\n" << std::flush;
  if (!key) return std::unexpected(key.error());
  // Trimming serves this check alone: a key of blanks is refused before the installer runs, while
  // an accepted key is handed over as it was read.
  if (trimSpace(*key).empty()) return fail("节点接入 Key 不能为空");

  InstallOptions options;
  options.ServerURL = settings.serverURL;
  options.JoinToken = *key;
  options.NodeName = nodeName;
  options.SlotsText = "auto";
  // Plain HTTP is allowed just when the built-in address uses it, with the scheme in any letter
  // case. An HTTPS address does not match, since its "s" stands where the prefix has the colon.
  // The person at the prompt is not asked about this.
  options.AllowInsecureHTTP = lowerAscii(settings.serverURL).starts_with("http://");
  options.InstallService = true;
  // The success text follows only when the installer reports no error; otherwise its error goes to
  // the caller unchanged.
  if (auto st = console.install(options); !st) return st;
  out << "安装完成。INKFOLD Agent 已加入开机登录自启动，并正在尝试注册节点。\n";
  out << kWizardSharingNote << std::flush;
  return {};
}

// These two bind the real console and built-in settings; the overloads taking an InstallConsole do
// the work.
Status install(const std::vector<std::string>& args) { return install(args, processInstallConsole()); }
Status installWizard() { return installWizard(builtInWizardSettings(), processInstallConsole()); }

}  // namespace inkfold
