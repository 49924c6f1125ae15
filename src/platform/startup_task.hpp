// The start-up task of an installation: start the installed agent hidden at every logon of the
// installing account, and once right away. Windows uses a scheduled task; Linux a systemd user unit.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "platform/command_runner.hpp"

namespace inkfold {

class StartupTask {
 public:
  virtual ~StartupTask() = default;

  // File name of the installed executable in the data folder.
  virtual std::string executableName() const = 0;
  // Whether file names on this platform match without regard to letter case.
  virtual bool namesIgnoreCase() const = 0;

  // Writes what starts `run --config configPath` with `executable`, registers it for every logon
  // and starts it now. Errors read "write hidden startup script: %w", "create startup task: %w: %s"
  // or "start agent task: %w: %s".
  virtual Status install(const std::filesystem::path& executable, const std::filesystem::path& configPath) = 0;
};

// This system's start-up task (a scheduled task on Windows, a systemd user unit elsewhere),
// running its commands through `runner`. `restoresUpdateBackup`: on Windows the start-up script
// first puts the executable's update backup back when a power cut left the name empty.
std::unique_ptr<StartupTask> systemStartupTask(CommandRunner& runner, bool restoresUpdateBackup);

}  // namespace inkfold
