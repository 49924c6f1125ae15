// Replacing the agent's executable on Windows: a running image may be renamed but never
// overwritten, so the running file is moved aside first and the new one moved into its name.
#include "platform/self_update.hpp"

#include "platform/windows/win_util.hpp"

namespace inkfold {

std::string_view releasePlatformName() { return "windows-x86_64"; }

std::string_view agentExecutableName() { return "inkfold-agent.exe"; }

Status moveFileDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  return win::replaceFile(from, to);
}

Status keepRunningExecutable(const std::filesystem::path& executable, const std::filesystem::path& backup) {
  return win::replaceFile(executable, backup);
}

// Starting the new agent and watching it are not built for Windows yet; the Windows build has no
// Ed25519 either, so no release is ever staged there and none of this is reached.
Result<AgentProcess> AgentProcess::start(const std::filesystem::path&, const std::vector<std::string>&) {
  return fail("agent handover is not available in the Windows build");
}
AgentProcess::~AgentProcess() = default;
std::optional<int> AgentProcess::exited() { return exit_; }
void AgentProcess::kill() {}
int64_t currentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }
bool processAlive(int64_t) { return false; }
Status tellServiceManagerMainPid(int64_t) { return {}; }
Status execAgentInPlace(const std::filesystem::path&, const std::vector<std::string>&) {
  return fail("agent handover is not available in the Windows build");
}

}  // namespace inkfold
