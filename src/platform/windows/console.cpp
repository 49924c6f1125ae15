// Echo-free line reading on the Windows console: echo is switched off through the console mode
// and the line is read as UTF-16, so a key typed in any script arrives intact as UTF-8.
#include "platform/console.hpp"

#include "platform/windows/win_util.hpp"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace inkfold {

namespace {
// Puts the console mode back however the read ends.
class ModeGuard {
 public:
  ModeGuard(HANDLE h, DWORD saved) : h_(h), saved_(saved) {}
  ~ModeGuard() { ::SetConsoleMode(h_, saved_); }
  ModeGuard(const ModeGuard&) = delete;
  ModeGuard& operator=(const ModeGuard&) = delete;

 private:
  HANDLE h_;
  DWORD saved_;
};
}  // namespace

Result<std::string> readConsoleLineNoEcho() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) {
    return fail("read console: standard input is not a console");
  }
  ModeGuard restore(in, mode);
  DWORD quiet = (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!::SetConsoleMode(in, quiet)) return fail("read console: switch off echo: " + win::errorText(::GetLastError()));
  std::wstring line;
  wchar_t buf[256];
  for (;;) {
    DWORD n = 0;
    if (!::ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr)) {
      return fail("read console: " + win::errorText(::GetLastError()));
    }
    if (n == 0) {
      if (line.empty()) return fail("read console: end of input");
      break;
    }
    line.append(buf, n);
    if (line.back() == L'\n') break;
  }
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  return win::narrow(line);
}

void useUtf8Console() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // Output goes out byte for byte, as on Linux: a log line or usage text ends in "\n" whether it
  // lands in a console (which starts a new line for it), a pipe or a file.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::vector<std::string> utf8Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace inkfold
