// Stands in for the program that opens a URL or a folder, in tests on Windows: records its
// arguments and process id in calls/<pid> beside its own executable, then writes some noise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::vector<std::string> arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(utf8(wide[i]));
  LocalFree(wide);
  return args;
}

fs::path selfPath(char**) {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return fs::path(buffer);  // wide text
}

long processId() { return static_cast<long>(GetCurrentProcessId()); }
long parentId() { return 0; }

// What the starter left us: whether the handle numbered OPENER_PROBE_HANDLE (one the test made
// inheritable) is open here, and whether we have a console (a detached start gives none).
void recordStart(std::ostream& out) {
  if (const char* probe = std::getenv("OPENER_PROBE_HANDLE"); probe != nullptr && *probe != '\0') {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(probe, nullptr, 10)));
    DWORD flags = 0;
    out << "probe=" << (GetHandleInformation(h, &flags) ? "open" : "closed") << "\n";
  }
  out << "console=" << (GetConsoleWindow() != nullptr || GetConsoleCP() != 0 ? "yes" : "none") << "\n";
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }
fs::path selfPath(char**) { return fs::read_symlink("/proc/self/exe"); }
void recordStart(std::ostream&) {}
long processId() { return static_cast<long>(getpid()); }
long parentId() { return static_cast<long>(getppid()); }
#endif

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = selfPath(argv).parent_path();
  std::string id = std::to_string(processId());
  fs::path tmp = dir / ("tmp." + id);
  {
    std::ofstream out(tmp, std::ios::binary);
    for (const auto& a : arguments(argc, argv)) out << "arg=" << a << "\n";
    out << "pid=" << id << "\nppid=" << parentId() << "\n";
    recordStart(out);
  }
  std::cout << "noise on standard output\n";
  std::cerr << "noise on standard error\n";
  std::error_code ec;
  fs::rename(tmp, dir / "calls" / id, ec);  // complete records only
  return ec ? 1 : 0;
}
