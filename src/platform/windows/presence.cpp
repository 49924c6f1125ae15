// Presence on Windows, in the owner's session (the agent runs from a logon task): last input
// (GetLastInputInfo), the shell's notification state for full-screen programs, games and
// presentations, the power status, and a process snapshot.
#include "platform/presence.hpp"

#include "platform/windows/win_util.hpp"

#include <tlhelp32.h>

namespace inkfold {

namespace {

// SHQueryUserNotificationState's answers that mean "leave the owner alone": busy (a full-screen
// program), a full-screen Direct3D program, presentation mode.
constexpr int kNotificationBusy = 2;
constexpr int kNotificationD3DFullScreen = 3;
constexpr int kNotificationPresentation = 4;

using QueryNotificationState = HRESULT(WINAPI*)(int*);

class WindowsPresence : public PresenceSource {
 public:
  WindowsPresence() {
    // Looked up at run time: the function is not in every shell32.
    shell_ = ::LoadLibraryW(L"shell32.dll");
    if (shell_ != nullptr) {
      query_ = reinterpret_cast<QueryNotificationState>(
          reinterpret_cast<void*>(::GetProcAddress(shell_, "SHQueryUserNotificationState")));
    }
  }
  ~WindowsPresence() override {
    if (shell_ != nullptr) ::FreeLibrary(shell_);
  }
  WindowsPresence(const WindowsPresence&) = delete;
  WindowsPresence& operator=(const WindowsPresence&) = delete;

  std::optional<std::chrono::milliseconds> idleTime() override {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!::GetLastInputInfo(&info)) return std::nullopt;
    // Both are tick counts of 32 bits; the difference survives their wrap after 49.7 days.
    const DWORD idle = ::GetTickCount() - info.dwTime;
    return std::chrono::milliseconds(idle);
  }

  std::optional<bool> fullScreen() override {
    if (query_ == nullptr) return std::nullopt;
    int state = 0;
    if (FAILED(query_(&state))) return std::nullopt;
    return state == kNotificationBusy || state == kNotificationD3DFullScreen || state == kNotificationPresentation;
  }

  std::optional<bool> onBattery() override {
    SYSTEM_POWER_STATUS status{};
    if (!::GetSystemPowerStatus(&status)) return std::nullopt;
    if (status.ACLineStatus == 255) return std::nullopt;  // unknown
    return status.ACLineStatus == 0;
  }

  std::optional<std::vector<std::string>> programNames() override {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<std::string> names;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
      names.push_back(win::narrow(entry.szExeFile));
    }
    ::CloseHandle(snapshot);
    return names;
  }

 private:
  HMODULE shell_ = nullptr;
  QueryNotificationState query_ = nullptr;
};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  const std::wstring wa = win::widen(a), wb = win::widen(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::unique_ptr<PresenceSource> newSystemPresence() { return std::make_unique<WindowsPresence>(); }

bool programNameMatches(std::string_view running, std::string_view wanted) {
  if (sameIgnoringCase(running, wanted)) return true;
  // "game" names "game.exe" too.
  constexpr std::string_view kExe = ".exe";
  return running.size() == wanted.size() + kExe.size() && sameIgnoringCase(running.substr(0, wanted.size()), wanted) &&
         sameIgnoringCase(running.substr(wanted.size()), kExe);
}

}  // namespace inkfold
