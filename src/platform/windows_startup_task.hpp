// The Windows start-up task: the hidden "run-agent.vbs" script and the "schtasks.exe" logon task.
// Plain text and argument lists, so the same code is checked on every build host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/command_runner.hpp"
#include "platform/startup_task.hpp"

namespace inkfold {

inline constexpr std::string_view kWindowsTaskName = "InkfoldAgent";
inline constexpr std::string_view kWindowsScriptName = "run-agent.vbs";

// One line of script that runs `executable run --config configPath` in a hidden window without
// waiting; double quotes in the paths are doubled, the line ends with CR LF. With agent updates
// (`restoresUpdateBackup`) a line before it first puts `executable` + ".old" back when the
// executable itself is missing, as a power cut in the middle of an update's swap leaves it.
std::string windowsStartupScript(std::string_view executable, std::string_view configPath,
                                 bool restoresUpdateBackup = false);

// wscript.exe and the script's path in double quotes.
std::string windowsTaskCommand(std::string_view scriptPath);

// "schtasks.exe" arguments: create (or replace) the logon task, and run it now.
std::vector<std::string> schtasksCreateArgs(std::string_view taskCommand);
std::vector<std::string> schtasksStartArgs();

inline constexpr std::string_view kSchtasksProgram = "schtasks.exe";

// Writes the script next to the configuration file, then creates and starts the task with
// `tool` (the system's "schtasks.exe"; tests name a stand-in).
Status installWindowsTask(const std::filesystem::path& executable, const std::filesystem::path& configPath,
                          CommandRunner& runner, std::string_view tool = kSchtasksProgram,
                          bool restoresUpdateBackup = false);

class WindowsStartupTask final : public StartupTask {
 public:
  explicit WindowsStartupTask(CommandRunner& runner, std::string tool = std::string(kSchtasksProgram),
                              bool restoresUpdateBackup = false)
      : runner_(&runner), tool_(std::move(tool)), restoresUpdateBackup_(restoresUpdateBackup) {}
  std::string executableName() const override { return "inkfold-agent.exe"; }
  bool namesIgnoreCase() const override { return true; }
  Status install(const std::filesystem::path& executable, const std::filesystem::path& configPath) override {
    return installWindowsTask(executable, configPath, *runner_, tool_, restoresUpdateBackup_);
  }

 private:
  CommandRunner* runner_;
  std::string tool_;
  bool restoresUpdateBackup_;
};

}  // namespace inkfold
