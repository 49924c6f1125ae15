// Windows child processes for tests: CreateProcessW in a job object (so a time-out ends the whole
// tree), three pipes served by one thread each, arguments quoted for CommandLineToArgvW.
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h along
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <thread>

#include "testkit/subprocess.hpp"

namespace inkfold::testkit {

namespace {

// Called twice, first with a null buffer to learn the length and then to fill it. The explicit
// byte count keeps a terminating null out of the result. Empty input returns early because the API
// treats a length of 0 as an error.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

Error systemError(const std::string& what) {
  // Read before FormatMessageW or the conversions below can replace the thread's last error.
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text != nullptr ? narrow(text) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Error(what + ": " + message);
}

// Sole owner of a kernel handle. A move leaves null behind, so each handle is closed once;
// declaring the moves also rules out copies.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  // Windows calls report failure with either value, so both count as empty and neither reaches
  // CloseHandle.
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quoteArg(const std::wstring& arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  // Backslashes alone need none: C:\a\b passes unchanged.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Before a quote, n backslashes become 2n + 1: the doubled ones read back as n, the odd one
      // escapes the quote. One backslash and a quote thus give three backslashes and a quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  return out + L"\"";
}

// The inherited environment with the changes, as a sorted UTF-16 block (names compare without
// regard to case on Windows).
std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
  auto lessNoCase = [](const std::wstring& a, const std::wstring& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  };
  // With this order "Path" and "PATH" are one key, so a change replaces the inherited variable
  // instead of adding a second one; the inherited spelling of the name stays.
  std::map<std::wstring, std::wstring, decltype(lessNoCase)> env(lessNoCase);
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring entry = e;
      size_t eq = entry.find(L'=', 1);  // names such as "=C:" start with '='
      if (eq == std::wstring::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    // No value removes the variable, whereas an empty string keeps it with an empty value.
    if (value) {
      env[wide(name)] = wide(*value);
    } else {
      env.erase(wide(name));
    }
  }
  std::wstring out;
  for (const auto& [name, value] : env) out += name + L"=" + value + L'\0';
  // Each entry ends in its own null; this extra one ends the block.
  return out + L'\0';
}

struct Pipe {
  Handle read, write;
};

// A pipe whose `childEnd` end ("read" or "write") the child inherits.
Result<Pipe> makePipe(bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return std::unexpected(systemError("CreatePipe"));
  Pipe p{Handle(r), Handle(w)};
  // Both ends were created inheritable, so the parent's end is taken back here. A child holding
  // the write end of its own standard input would never see it end.
  SetHandleInformation(childReads ? p.write.get() : p.read.get(), HANDLE_FLAG_INHERIT, 0);
  return p;
}

}  // namespace

Result<SubprocessResult> runSubprocess(const std::filesystem::path& program, const SubprocessOptions& options) {
  auto in = makePipe(true);
  if (!in) return std::unexpected(in.error());
  auto out = makePipe(false);
  if (!out) return std::unexpected(out.error());
  auto err = makePipe(false);
  if (!err) return std::unexpected(err.error());

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(systemError("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last job handle kills whatever still runs in it, so descendants do not outlive
  // this function's return.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring commandLine = quoteArg(program.wstring());
  for (const auto& a : options.args) commandLine += L" " + quoteArg(wide(a));
  std::wstring env = environmentBlock(options.env);
  std::wstring workDir = options.workDir.wstring();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in->read.get();
  si.hStdOutput = out->write.get();
  si.hStdError = err->write.get();
  PROCESS_INFORMATION pi{};
  // The child starts suspended so that it joins the job before it can run or start processes of
  // its own. CreateProcessW may write into the command line, hence the mutable buffer.
  if (!CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(),
                      workDir.empty() ? nullptr : workDir.c_str(), &si, &pi)) {
    return std::unexpected(systemError("exec " + narrow(program.wstring())));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  // The parent must drop its copies of the child's ends: while a write end stays open here,
  // ReadFile never reports the end of the output and the readers would not finish.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  SubprocessResult result;
  // Counts the two output readers only; the writer is not waited for by deadline.
  std::atomic<int> readersLeft{2};
  auto reader = [&readersLeft](HANDLE h, std::string* sink) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
    --readersLeft;
  };
  std::thread outReader(reader, out->read.get(), &result.out);
  std::thread errReader(reader, err->read.get(), &result.err);
  // Standard input on its own thread, so a child that does not read cannot block the rest.
  std::thread writer([&in, text = options.stdinText] {
    // WriteFile may take only part of the text, so the loop resumes at the offset. It fails once
    // no reader is left, which ends the thread.
    size_t off = 0;
    while (off < text.size()) {
      DWORD n = 0;
      if (!WriteFile(in->write.get(), text.data() + off, static_cast<DWORD>(text.size() - off), &n, nullptr)) break;
      off += n;
    }
    // Closing the write end is what gives the child end-of-file, also when there was no text to
    // send.
    in->write.reset();
  });

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto leftMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative count would wrap in a DWORD: -1 would become 4294967295,
    // which is INFINITE.
    return static_cast<DWORD>(std::max<int64_t>(0, left.count()));
  };
  if (WaitForSingleObject(process.get(), leftMs()) == WAIT_TIMEOUT) {
    result.timedOut = true;
    TerminateJobObject(job.get(), 1);
    // Termination is asynchronous; waiting here makes the exit code read below final.
    WaitForSingleObject(process.get(), INFINITE);
  }
  // A worker left running in the job may still hold the pipes until the deadline.
  while (readersLeft > 0 && leftMs() > 0) Sleep(10);
  // The process itself may have exited in time while a descendant kept an output pipe open. The
  // run then counts as timed out, though exitCode is still the process's own.
  if (readersLeft > 0) {
    result.timedOut = true;
    TerminateJobObject(job.get(), 1);
  }
  // The threads write into result and use the local pipes, so all three are joined before result
  // is returned.
  outReader.join();
  errReader.join();
  writer.join();  // the child's end is closed once the job's processes are gone
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  // Large codes turn negative: an access violation, 0xC0000005, is reported as -1073741819.
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace inkfold::testkit
#endif
