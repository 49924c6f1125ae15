// Child processes on Win32: PATH and PATHEXT lookup, CreateProcessW inside a job object that
// kills the whole tree when it is closed, one pipe for stdout and stderr read with overlapped
// I/O (so a read can be woken), and only the two standard handles inherited.
#include "platform/process.hpp"

#include <atomic>
#include <cwctype>
#include <mutex>
#include <set>
#include <vector>

#include "base/paths.hpp"
#include "platform/environment.hpp"
#include "platform/windows/batch_args.hpp"
#include "platform/windows/win_util.hpp"

#include <tlhelp32.h>  // after windows.h (win_util.hpp), which it needs

namespace inkfold {

namespace {

Error lookupError(std::string_view name, std::string_view reason) {
  return Error("exec: " + quote(name) + ": " + std::string(reason));
}

std::wstring lowerW(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

std::vector<std::wstring> pathExtensions() {
  std::string raw = lookupEnv("PATHEXT").value_or("");
  std::vector<std::wstring> exts;
  size_t begin = 0;
  while (begin <= raw.size()) {
    size_t end = raw.find(';', begin);
    if (end == std::string::npos) end = raw.size();
    std::string e = raw.substr(begin, end - begin);
    begin = end + 1;
    if (e.empty()) continue;
    if (e[0] != '.') e = "." + e;
    exts.push_back(lowerW(win::widen(e)));
  }
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  return exts;
}

bool isProgramFile(const std::filesystem::path& p) {
  DWORD attrs = ::GetFileAttributesW(win::longPath(p).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `base` itself when it already ends in one of the extensions, else `base` with each appended.
std::optional<std::filesystem::path> findWithExtensions(const std::filesystem::path& base,
                                                        const std::vector<std::wstring>& exts) {
  const std::wstring ext = lowerW(base.extension().wstring());
  for (const auto& e : exts) {
    if (ext == e) {
      if (isProgramFile(base)) return base;
      return std::nullopt;
    }
  }
  for (const auto& e : exts) {
    std::filesystem::path candidate = base;
    candidate += e;
    if (isProgramFile(candidate)) return candidate;
  }
  return std::nullopt;
}

bool isBatchFile(const std::filesystem::path& p) {
  std::wstring ext = lowerW(p.extension().wstring());
  return ext == L".bat" || ext == L".cmd";
}

// Always quoted, so cmd.exe leaves & | < > ( ) ^ alone; the argument holds no double quote (refused
// before), so only backslashes before the closing quote need doubling for the program behind %*.
std::wstring quotedForBatch(std::wstring_view arg) {
  std::wstring out = L"\"";
  out += arg;
  size_t backslashes = 0;
  while (backslashes < arg.size() && arg[arg.size() - 1 - backslashes] == L'\\') ++backslashes;
  out.append(backslashes, L'\\');
  out += L'"';
  return out;
}

}  // namespace

namespace win {

std::string batchArgumentRefusal(std::string_view arg) {
  if (arg.find('%') != std::string_view::npos) return "cmd.exe expands \"%\" even inside double quotes";
  if (arg.find('!') != std::string_view::npos) return "cmd.exe expands \"!\" where delayed expansion is on";
  if (arg.find('"') != std::string_view::npos) return "cmd.exe cannot carry a double quote inside double quotes";
  if (arg.find_first_of("\r\n") != std::string_view::npos) return "cmd.exe ends the command at a line break";
  if (arg.find('\0') != std::string_view::npos) return "a command line cannot hold a NUL character";
  return {};
}

std::wstring batchCommandLine(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line = quotedForBatch(program.wstring());
  for (const auto& a : args) {
    line += L' ';
    line += quotedForBatch(widen(a));
  }
  return line;
}

}  // namespace win

Result<std::filesystem::path> lookPathIn(std::string_view name, std::string_view pathList) {
  const auto exts = pathExtensions();
  if (name.find_first_of(":\\/") != std::string_view::npos) {
    auto found = findWithExtensions(pathFromUtf8(name), exts);
    if (found) return *found;
    return std::unexpected(lookupError(name, "file does not exist"));
  }
  if (name.empty()) return std::unexpected(lookupError(name, "executable file not found in %PATH%"));
  bool refusedRelative = false;
  size_t begin = 0;
  while (begin <= pathList.size()) {
    size_t end = pathList.find(';', begin);
    if (end == std::string_view::npos) end = pathList.size();
    std::string dir(pathList.substr(begin, end - begin));
    begin = end + 1;
    // Entries may be quoted so that a ';' can be part of a folder name.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    auto found = findWithExtensions(pathFromUtf8(dir) / pathFromUtf8(name), exts);
    if (!found) continue;
    // A program found through "." or another relative entry depends on where the agent was
    // started; running it would let the current folder decide what runs.
    if (found->is_relative()) {
      refusedRelative = true;
      continue;
    }
    return *found;
  }
  if (refusedRelative) {
    return std::unexpected(lookupError(name, "cannot run executable found relative to current directory"));
  }
  return std::unexpected(lookupError(name, "executable file not found in %PATH%"));
}

bool childStdinPipeSupported() { return false; }

Result<std::filesystem::path> lookPath(std::string_view name) {
  return lookPathIn(name, lookupEnv("PATH").value_or(""));
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    out.push_back(win::narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// The job object already holds every descendant, and closes with the agent.
void becomeChildSubreaper(bool) {}

struct ChildProcess::State {
  std::mutex mu;
  win::UniqueHandle process;
  win::UniqueHandle job;
  win::UniqueHandle outPipe;   // our overlapped read end
  win::UniqueHandle readDone;  // event of the pending read
  win::UniqueHandle wakeEvent;
  DWORD pid = 0;
  bool waited = false;
  bool killed = false;
  bool sharesConsole = false;  // in our console, where its process group can get CTRL_BREAK

  // False when the event cannot be sent (no shared console, or a console that does not pass
  // events to one process group, as Wine's): then there is nothing to wait for before the kill.
  bool interrupt() {
    std::lock_guard lock(mu);
    if (!job || waited || !sharesConsole) return false;
    return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid) != 0;
  }

  // Threads this object suspended, each held open (so its id is not reused) until resumed.
  std::vector<win::UniqueHandle> suspendedThreads;
  std::set<DWORD> suspendedIDs;

  // Suspends or resumes the threads of every process in the job. Suspending looks again until a
  // look finds no thread left to suspend: a thread may have started another thread or process
  // between the snapshot and its own suspension.
  void setSuspended(bool suspend) {
    std::lock_guard lock(mu);
    if (!suspend) {
      for (auto& t : suspendedThreads) ::ResumeThread(t.get());
      suspendedThreads.clear();
      suspendedIDs.clear();
      return;
    }
    if (!job || waited) return;
    for (int round = 0; round < 20; ++round) {
      if (suspendNewThreads() == 0) return;
    }
  }

  // The ids of the processes in the job now.
  std::set<DWORD> jobProcesses() const {
    std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    std::set<DWORD> ids;
    if (!::QueryInformationJobObject(job.get(), JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()),
                                     nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA) {
      return ids;
    }
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) ids.insert(static_cast<DWORD>(list->ProcessIdList[i]));
    return ids;
  }

  // Suspends the threads of the job's processes not suspended yet; how many it suspended.
  int suspendNewThreads() {
    std::set<DWORD> processes = jobProcesses();
    processes.insert(pid);
    win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL ok = ::Thread32First(snapshot.get(), &entry); ok; ok = ::Thread32Next(snapshot.get(), &entry)) {
      if (processes.count(entry.th32OwnerProcessID) == 0 || suspendedIDs.count(entry.th32ThreadID) != 0) continue;
      win::UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
      if (!thread || ::SuspendThread(thread.get()) == static_cast<DWORD>(-1)) continue;
      suspendedIDs.insert(entry.th32ThreadID);
      suspendedThreads.push_back(std::move(thread));
      ++count;
    }
    return count;
  }

  void kill() {
    std::lock_guard lock(mu);
    if (job && !waited) {
      // A main process that already ended by itself keeps its own exit status.
      if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) killed = true;
      ::TerminateJobObject(job.get(), 1);
    }
  }

  ~State() {
    std::lock_guard lock(mu);
    if (job && !waited) {
      ::TerminateJobObject(job.get(), 1);
      if (process) ::WaitForSingleObject(process.get(), 5000);
    }
    // Closing the job (kill on close) ends anything of the tree still alive.
  }
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return state_ ? static_cast<int>(state_->pid) : -1; }

Result<ChildProcess> ChildProcess::start(const ProcessLaunch& launch) {
  const std::string program = pathToUtf8(launch.program);
  auto startError = [&](DWORD code) { return fail("start " + program + ": " + win::errorText(code)); };
  const bool batch = isBatchFile(launch.program);
  if (batch) {
    for (const auto& a : launch.args) {
      if (std::string why = win::batchArgumentRefusal(a); !why.empty()) {
        return fail("start " + program + ": argument " + quote(a) + " cannot be passed to a batch file: " + why);
      }
    }
  }
  auto state = std::make_shared<State>();

  // The output pipe: a uniquely named one, so our end can be read with overlapped I/O.
  static std::atomic<uint64_t> serial{0};
  const std::wstring pipeName = L"\\\\.\\pipe\\inkfold-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  state->outPipe.reset(::CreateNamedPipeW(pipeName.c_str(),
                                          PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                          1, 65536, 65536, 0, nullptr));
  if (!state->outPipe) return fail("create output pipe: " + win::errorText(::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueHandle writeEnd(::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!writeEnd) return fail("create output pipe: " + win::errorText(::GetLastError()));
  win::UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return fail("open NUL: " + win::errorText(::GetLastError()));
  state->readDone.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->wakeEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->readDone || !state->wakeEvent) return fail("create output pipe: " + win::errorText(::GetLastError()));

  // MinerU starts workers of its own: all of them go into one job that dies with its handle.
  state->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!state->job) return fail("create job object: " + win::errorText(::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(state->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail("create job object: " + win::errorText(::GetLastError()));
  }

  // Only the two standard handles are inherited, whatever other threads have open meanwhile.
  HANDLE inherited[2] = {nul.get(), writeEnd.get()};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 2, 0, &attrSize);
  std::vector<unsigned char> attrStore(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrStore.data());
  if (!::InitializeProcThreadAttributeList(attrs, 2, 0, &attrSize)) return startError(::GetLastError());
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)> attrGuard(
      attrs, ::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    return startError(::GetLastError());
  }
  // Made inside the job (Windows 10 1607 and later), so there is no moment in which the agent could
  // die with the engine outside it, suspended for good. Older systems put it there right after.
  HANDLE jobs[1] = {state->job.get()};
  (void)::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = attrs;

  std::wstring cmd = batch ? win::batchCommandLine(launch.program, launch.args)
                          : win::commandLine(launch.program, launch.args);
  std::wstring env;
  if (launch.env) env = win::environmentBlock(*launch.env);
  const std::wstring application = win::longPath(launch.program);
  // A working folder takes no long-path prefix: the child's current folder is an ordinary path.
  const std::wstring workingDir = launch.workingDir.wstring();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so no worker can be started outside it. A console process
  // group of its own: the agent's Ctrl+C is not the engine's, and CTRL_BREAK_EVENT can be sent to
  // the engine and its workers alone. That event reaches only processes of the sender's console,
  // so the child shares the agent's console (hidden when the agent runs hidden); an agent without
  // a console gives it one of its own without a window, so nothing flashes up (then it can only
  // be killed).
  const bool hasConsole = ::GetConsoleWindow() != nullptr || ::GetConsoleCP() != 0;
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
  if (!hasConsole) flags |= CREATE_NO_WINDOW;
  if (launch.lowPriority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  if (!::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                        launch.env ? env.data() : nullptr,
                        launch.workingDir.empty() ? nullptr : workingDir.c_str(), &si.StartupInfo,
                        &pi)) {
    return startError(::GetLastError());
  }
  state->process.reset(pi.hProcess);
  win::UniqueHandle thread(pi.hThread);
  state->pid = pi.dwProcessId;
  state->sharesConsole = hasConsole;
  BOOL inJob = FALSE;
  if ((!::IsProcessInJob(pi.hProcess, state->job.get(), &inJob) || !inJob) &&
      !::AssignProcessToJobObject(state->job.get(), pi.hProcess)) {
    DWORD err = ::GetLastError();
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    state->job.reset();
    return fail("start " + program + ": assign to job object: " + win::errorText(err));
  }
  // Set again while it is still suspended: not every Windows layer honours the class given to
  // CreateProcess (Wine keeps the parent's).
  if (launch.lowPriority) ::SetPriorityClass(pi.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
  ::ResumeThread(thread.get());
  return ChildProcess(std::move(state));
}

Result<size_t> ChildProcess::read(char* buffer, size_t size) {
  State& s = *state_;
  if (::WaitForSingleObject(s.wakeEvent.get(), 0) == WAIT_OBJECT_0) return 0;
  OVERLAPPED ov{};
  ov.hEvent = s.readDone.get();
  ::ResetEvent(ov.hEvent);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!::ReadFile(s.outPipe.get(), buffer, want, &got, &ov)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE) return 0;
    if (err != ERROR_IO_PENDING) return fail("read output: " + win::errorText(err));
    HANDLE events[2] = {ov.hEvent, s.wakeEvent.get()};
    DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + 1) {
      ::CancelIoEx(s.outPipe.get(), &ov);
      ::GetOverlappedResult(s.outPipe.get(), &ov, &got, TRUE);
      return 0;
    }
    if (!::GetOverlappedResult(s.outPipe.get(), &ov, &got, TRUE)) {
      err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) return 0;
      return fail("read output: " + win::errorText(err));
    }
  }
  return static_cast<size_t>(got);
}

bool ChildProcess::interrupt() { return state_ && state_->interrupt(); }

void ChildProcess::killTree() {
  if (state_) state_->kill();
}

std::function<void()> ChildProcess::treeKiller() const {
  return [s = state_] {
    if (s) s->kill();
  };
}

void ChildProcess::suspendTree(bool suspend) {
  if (state_) state_->setSuspended(suspend);
}

void ChildProcess::wake() {
  if (state_) ::SetEvent(state_->wakeEvent.get());
}

Status ChildProcess::wait() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.waited) return fail("wait: child already waited for");
  }
  if (::WaitForSingleObject(s.process.get(), INFINITE) != WAIT_OBJECT_0) {
    return fail("wait: " + win::errorText(::GetLastError()));
  }
  DWORD code = 0;
  bool killed = false;
  {
    std::lock_guard lock(s.mu);
    // Workers the engine started and left behind must not outlive it.
    ::TerminateJobObject(s.job.get(), 1);
    ::GetExitCodeProcess(s.process.get(), &code);
    s.waited = true;
    killed = s.killed;
  }
  if (killed) return fail("signal: killed");
  if (code == 0) return {};
  return fail("exit status " + std::to_string(code));
}

}  // namespace inkfold
