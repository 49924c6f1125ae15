// The Linux start-up task: a systemd user unit that runs the installed agent when the account's
// service manager starts (at logon), enabled and started through "systemctl --user".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/command_runner.hpp"
#include "platform/startup_task.hpp"

namespace inkfold {

inline constexpr std::string_view kSystemdUnitName = "inkfold-agent.service";

// One word of an ExecStart= line, in double quotes, so that blanks, quotes, backslashes, "%"
// specifiers and "$" variables in a path are taken literally by systemd.
std::string systemdQuote(std::string_view word);

// The unit file's text.
std::string systemdUnitText(const std::filesystem::path& executable, const std::filesystem::path& configPath);

// The "systemctl" argument lists, in the order they run: make the manager read the (new or
// replaced) unit file, register it for every logon, start it now.
std::vector<std::string> systemctlReloadArgs();
std::vector<std::string> systemctlEnableArgs();
std::vector<std::string> systemctlStartArgs();

// The account's unit folder: $XDG_CONFIG_HOME/systemd/user, else $HOME/.config/systemd/user.
Result<std::filesystem::path> systemdUserUnitDir();

class SystemdUserStartupTask final : public StartupTask {
 public:
  // Without `unitDir` the account's unit folder is looked up when the task is installed.
  explicit SystemdUserStartupTask(CommandRunner& runner, std::optional<std::filesystem::path> unitDir = std::nullopt)
      : runner_(&runner), unitDir_(std::move(unitDir)) {}

  std::string executableName() const override { return "inkfold-agent"; }
  bool namesIgnoreCase() const override { return false; }
  Status install(const std::filesystem::path& executable, const std::filesystem::path& configPath) override;

 private:
  CommandRunner* runner_;
  std::optional<std::filesystem::path> unitDir_;
};

}  // namespace inkfold
