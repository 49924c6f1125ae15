// Replacing the agent's executable on Windows: a running image may be renamed but never
// overwritten, so the running file is moved aside first and the new one moved into its name.
// The new agent is a new process (Windows has no exec), watched through its handle.
#include "platform/self_update.hpp"

#include <cstdlib>
#include <memory>

#include "base/paths.hpp"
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

namespace {

// Inheritable copies of our standard handles, so the new agent writes where we write. A handle
// that is not there (no console, a closed stream) is left out.
struct StandardHandles {
  win::UniqueHandle in, out, err;
  std::vector<HANDLE> list;
};

void inheritableCopy(DWORD which, win::UniqueHandle& into, std::vector<HANDLE>& list) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  HANDLE copy = nullptr;
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, h, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return;
  into.reset(copy);
  list.push_back(copy);
}

struct AttributeList {
  std::vector<unsigned char> store;
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(store.data()); }
  ~AttributeList() {
    if (!store.empty()) ::DeleteProcThreadAttributeList(get());
  }
};

}  // namespace

Result<AgentProcess> AgentProcess::start(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  const std::string prefix = "start " + pathToUtf8(executable) + ": ";
  StandardHandles handles;
  inheritableCopy(STD_INPUT_HANDLE, handles.in, handles.list);
  inheritableCopy(STD_OUTPUT_HANDLE, handles.out, handles.list);
  inheritableCopy(STD_ERROR_HANDLE, handles.err, handles.list);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  AttributeList attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!handles.list.empty()) {
    // Only these handles are inherited, whatever other threads have open meanwhile.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.store.resize(size);
    if (!::InitializeProcThreadAttributeList(attrs.get(), 1, 0, &size)) {
      attrs.store.clear();
      return fail(prefix + win::errorText(::GetLastError()));
    }
    if (!::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.list.data(),
                                     handles.list.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(prefix + win::errorText(::GetLastError()));
    }
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = handles.in.get();
    si.StartupInfo.hStdOutput = handles.out.get();
    si.StartupInfo.hStdError = handles.err.get();
    si.lpAttributeList = attrs.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  std::wstring cmd = win::commandLine(executable, args);
  const std::wstring application = win::longPath(executable);
  const BOOL inherit = handles.list.empty() ? FALSE : TRUE;
  PROCESS_INFORMATION pi{};
  // The same environment and working folder (inherited), the same console. Out of any job of
  // ours where that is allowed: the new agent outlives us.
  BOOL ok = ::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, inherit,
                             flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si.StartupInfo, &pi);
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) {
    ok = ::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                          &si.StartupInfo, &pi);
  }
  if (!ok) return fail(prefix + win::errorText(::GetLastError()));
  ::CloseHandle(pi.hThread);
  return AgentProcess(static_cast<int64_t>(pi.dwProcessId), reinterpret_cast<intptr_t>(pi.hProcess));
}

AgentProcess::~AgentProcess() {
  // A handed-over agent keeps running; only our handle to it is closed.
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<int> AgentProcess::exited() {
  if (exit_ || handle_ == 0) return exit_;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return exit_;
  DWORD code = 0;
  exit_ = ::GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
  return exit_;
}

void AgentProcess::kill() {
  if (handle_ == 0 || exited()) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  ::TerminateProcess(h, 1);
  ::WaitForSingleObject(h, INFINITE);
  exit_ = 1;
}

int64_t currentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > static_cast<int64_t>(MAXDWORD)) return false;
  win::UniqueHandle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

// No service manager to tell: the logon task starts the agent and does not watch it.
Status tellServiceManagerMainPid(int64_t) { return {}; }

Status execAgentInPlace(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  auto agent = AgentProcess::start(executable, args);
  if (!agent) return std::unexpected(agent.error());
  // The caller has flushed the log; nothing of ours may run on beside the new agent.
  std::_Exit(0);
}

}  // namespace inkfold
