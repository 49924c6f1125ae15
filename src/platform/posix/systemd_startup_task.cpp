// The systemd user unit: its text, its quoting and the "systemctl --user" calls.
#include "platform/systemd_startup_task.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/files.hpp"

namespace inkfold {

// Makes one double-quoted word for a unit file's command line, so that spaces do not split it and
// special characters stay literal. For example, the nine characters of 50% "a" b come out as "50%%
// \"a\" b".
std::string systemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char ch : word) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;  // unit specifiers
      case '$': out += "$$"; break;  // environment variable expansion
      default:
        // A raw line break would end the ExecStart line, so it becomes \x0a. The test uses the
        // unsigned value: where char is signed, UTF-8 bytes from 0x80 up would be negative and be
        // escaped as well.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string systemdUnitText(const std::filesystem::path& executable, const std::filesystem::path& configPath) {
  std::string text;
  text += "# Written by the Inkfold Agent installer: runs the agent whenever this account logs on.\n";
  text += "[Unit]\n";
  text += "Description=Inkfold Agent\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  // An update's new agent is named the main process by the old one (MAINPID=) before it exits.
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + systemdQuote(executable.string()) + " run --config " + systemdQuote(configPath.string()) + "\n";
  text += "\n";
  text += "[Install]\n";
  // This is the target that "enable" links the unit to; without an [Install] entry, enabling would
  // not make it start by itself.
  text += "WantedBy=default.target\n";
  return text;
}

std::vector<std::string> systemctlReloadArgs() { return {"--user", "daemon-reload"}; }
std::vector<std::string> systemctlEnableArgs() { return {"--user", "enable", std::string(kSystemdUnitName)}; }
std::vector<std::string> systemctlStartArgs() { return {"--user", "start", std::string(kSystemdUnitName)}; }

// A variable that is unset, empty or relative is passed over. XDG_CONFIG_HOME=/cfg gives
// /cfg/systemd/user; with XDG_CONFIG_HOME=cfg and HOME=/home/u the result is
// /home/u/.config/systemd/user.
Result<std::filesystem::path> systemdUserUnitDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    return std::filesystem::path(x) / "systemd" / "user";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
    return std::filesystem::path(h) / ".config" / "systemd" / "user";
  }
  return fail("systemd user unit folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
}

Status SystemdUserStartupTask::install(const std::filesystem::path& executable,
                                       const std::filesystem::path& configPath) {
  // The steps run in a lambda so that a failure in finding the folder, creating it or writing the
  // file gets the same prefix below.
  auto written = [&]() -> Status {
    auto dir = unitDir_ ? Result<std::filesystem::path>(*unitDir_) : systemdUserUnitDir();
    if (!dir) return std::unexpected(dir.error());
    if (auto st = makeDirs(*dir); !st) return st;
    return writeFileAtomic(*dir / kSystemdUnitName, systemdUnitText(executable, configPath));
  }();
  if (!written) return failWrap("write hidden startup script", written.error());

  // Creating the task is reload plus enable: a replaced unit file must be read before it is used.
  for (const auto& args : {systemctlReloadArgs(), systemctlEnableArgs()}) {
    CommandOutcome created = runner_->run("systemctl", args);
    if (!created.status) return fail(toolFailure("create startup task", created));
  }
  // Starting comes last and has its own error text: when it fails, the unit is already written and
  // enabled. For a unit that is already active, "start" does nothing, so a running agent is not
  // restarted.
  CommandOutcome started = runner_->run("systemctl", systemctlStartArgs());
  if (!started.status) return fail(toolFailure("start agent task", started));
  return {};
}

// The unnamed flag has no effect here.
std::unique_ptr<StartupTask> systemStartupTask(CommandRunner& runner, bool) {
  return std::make_unique<SystemdUserStartupTask>(runner);
}

}  // namespace inkfold
