// Whether a process of this id still runs, for tests that must see a child tree gone.
#pragma once

#ifdef _WIN32
// Winsock 2 before windows.h, which would otherwise bring the old winsock.h along.
#include <winsock2.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>
#endif

namespace inkfold::testkit {

// True while a process with this id exists and has not finished (a zombie counts as gone).
#ifdef _WIN32
inline bool processAlive(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}
#else
inline bool processAlive(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}
#endif

// The stand-in engine's executable name in the build folder.
#ifdef _WIN32
inline constexpr const char* kStandinName = "mineru-standin.exe";
#else
inline constexpr const char* kStandinName = "mineru-standin";
#endif

}  // namespace inkfold::testkit
