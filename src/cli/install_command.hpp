// The "install" command and the interactive install wizard: two front ends of the installer.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "install/install.hpp"

namespace inkfold {

// "install" with its own flags.
Status install(const std::vector<std::string>& args);
// The start without arguments.
Status installWizard();

// The display name of a deployment profile: "正式环境", "测试环境" or "本地开发环境".
std::string deploymentProfileName(std::string_view profile);

// What the front ends talk to; the defaults are the process's console, host and installer.
struct InstallConsole {
  std::ostream* out;                                     // wizard texts
  std::ostream* err;                                     // token prompt and flag errors of "install"
  std::function<Result<std::string>()> readSecretLine;   // one line, not echoed
  std::function<Result<std::string>()> hostName;
  std::function<Status(const InstallOptions&)> install;
};
InstallConsole processInstallConsole();

// Settings built into the wizard when the program is built.
struct WizardSettings {
  std::string serverURL;
  std::string profile;
};
WizardSettings builtInWizardSettings();

Status install(const std::vector<std::string>& args, const InstallConsole& console);
Status installWizard(const WizardSettings& settings, const InstallConsole& console);

}  // namespace inkfold
