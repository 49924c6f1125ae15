// Whether a process of this id still exists, for tests that must see a child tree gone.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#endif

namespace inkfold::testkit {

#ifdef _WIN32
inline bool processExists(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}
#else
inline bool processExists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }
#endif

// The stand-in engine's executable name in the build folder.
#ifdef _WIN32
inline constexpr const char* kStandinName = "mineru-standin.exe";
#else
inline constexpr const char* kStandinName = "mineru-standin";
#endif

}  // namespace inkfold::testkit
