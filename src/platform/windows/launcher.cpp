// Starting the Windows openers ("rundll32.exe" for a web address, "explorer.exe" for a folder):
// looked up along PATH rather than in the current folder, started detached with no handle of
// ours inherited (a browser must not hold the dashboard's port), and never waited for.
#include "platform/launcher.hpp"

#include "base/paths.hpp"
#include "platform/process.hpp"
#include "platform/windows/win_util.hpp"

namespace inkfold {

Status startDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  auto program = lookPath(argv[0]);
  if (!program) return fail(program.error());
  const std::string prefix = "fork/exec " + pathToUtf8(*program) + ": ";
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  std::wstring cmd = win::commandLine(*program, args);
  const std::wstring application = win::longPath(*program);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Out of any job of ours where that is allowed, so the opened window outlives the agent.
  const DWORD base = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL ok = ::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, FALSE, base | CREATE_BREAKAWAY_FROM_JOB,
                             nullptr, nullptr, &si, &pi);
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) {
    ok = ::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, FALSE, base, nullptr, nullptr, &si, &pi);
  }
  if (!ok) return fail(prefix + win::errorText(::GetLastError()));
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

Launcher Launcher::platformDefault() {
  Launcher l;
  l.urlOpener = {"rundll32.exe", "url.dll,FileProtocolHandler"};
  l.folderOpener = {"explorer.exe"};
  return l;
}

}  // namespace inkfold
