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

std::string windowsStartupScript(std::string_view executable, std::string_view configPath, bool restoresUpdateBackup) {
  std::string script;
  if (restoresUpdateBackup) {
    // An update moves the running executable aside before it moves the new one into its name: a
    // power cut between the two leaves only the backup, which is put back before the start (the
    // agent then settles the rest of the interrupted update itself).
    const std::string exe = "\"" + doubleQuotes(executable) + "\"";
    const std::string backup = "\"" + doubleQuotes(executable) + ".old\"";
    script += R"(Set fs = CreateObject("Scripting.FileSystemObject"): If Not fs.FileExists()" + exe +
              ") And fs.FileExists(" + backup + ") Then fs.MoveFile " + backup + ", " + exe + "\r\n";
  }
  script += R"(CreateObject("Wscript.Shell").Run """)";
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
                          CommandRunner& runner, std::string_view tool, bool restoresUpdateBackup) {
  std::filesystem::path scriptPath = configPath.parent_path() / pathFromUtf8(kWindowsScriptName);
  const auto script = windowsStartupScript(pathToUtf8(executable), pathToUtf8(configPath), restoresUpdateBackup);
  if (auto st = writeFilePrivate(scriptPath, script); !st) {
    return failWrap("write hidden startup script", st.error());
  }
  CommandOutcome created = runner.run(std::string(tool), schtasksCreateArgs(windowsTaskCommand(pathToUtf8(scriptPath))));
  if (!created.status) return fail(toolFailure("create startup task", created));
  CommandOutcome started = runner.run(std::string(tool), schtasksStartArgs());
  if (!started.status) return fail(toolFailure("start agent task", started));
  return {};
}

}  // namespace inkfold
