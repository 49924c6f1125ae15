// The start-up task of a Windows installation: a scheduled task (platform/windows_startup_task.hpp).
#include "platform/startup_task.hpp"

#include "platform/windows_startup_task.hpp"

namespace inkfold {

std::unique_ptr<StartupTask> systemStartupTask(CommandRunner& runner, bool restoresUpdateBackup) {
  return std::make_unique<WindowsStartupTask>(runner, std::string(kSchtasksProgram), restoresUpdateBackup);
}

}  // namespace inkfold
