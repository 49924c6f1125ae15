// The hidden start-up script and the scheduled task of a Windows installation.
#include "platform/windows_startup_task.hpp"

#include "base/files.hpp"
#include "base/paths.hpp"

namespace inkfold {

namespace {
std::string doubleQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}
}  // namespace

std::string windowsStartupScript(std::string_view executable, std::string_view configPath) {
  std::string script = R"(CreateObject("Wscript.Shell").Run """)";
  script += doubleQuotes(executable);
  script += R"("" run --config "")";
  script += doubleQuotes(configPath);
  script += R"(""", 0, False)";
  script += "\r\n";
  return script;
}

std::string windowsTaskCommand(std::string_view scriptPath) {
  return "wscript.exe \"" + std::string(scriptPath) + "\"";
}

std::vector<std::string> schtasksCreateArgs(std::string_view taskCommand) {
  return {"/Create", "/TN", std::string(kWindowsTaskName), "/SC", "ONLOGON", "/RL", "LIMITED",
          "/TR",     std::string(taskCommand), "/F"};
}

std::vector<std::string> schtasksStartArgs() { return {"/Run", "/TN", std::string(kWindowsTaskName)}; }

Status installWindowsTask(const std::filesystem::path& executable, const std::filesystem::path& configPath,
                          CommandRunner& runner, std::string_view tool) {
  std::filesystem::path scriptPath = configPath.parent_path() / pathFromUtf8(kWindowsScriptName);
  if (auto st = writeFilePrivate(scriptPath, windowsStartupScript(pathToUtf8(executable), pathToUtf8(configPath))); !st) {
    return failWrap("write hidden startup script", st.error());
  }
  CommandOutcome created = runner.run(std::string(tool), schtasksCreateArgs(windowsTaskCommand(pathToUtf8(scriptPath))));
  if (!created.status) return fail(toolFailure("create startup task", created));
  CommandOutcome started = runner.run(std::string(tool), schtasksStartArgs());
  if (!started.status) return fail(toolFailure("start agent task", started));
  return {};
}

}  // namespace inkfold
