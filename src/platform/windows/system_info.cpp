// Host name, account and executable path from the Win32 interfaces, as UTF-8.
#include "platform/system_info.hpp"

#include "platform/windows/win_util.hpp"

namespace inkfold {

Result<std::string> hostName() {
  // The first call has no buffer and is expected to fail; it leaves the needed size, terminator
  // included.
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size + 1, L'\0');
  if (size == 0 || !::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    // The NetBIOS name is there even where DNS names are not configured.
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    name.assign(n, L'\0');
    if (!::GetComputerNameW(name.data(), &n)) return fail("hostname: " + win::errorText(::GetLastError()));
    size = n;
  }
  // On success both name calls report the length without the terminator, so this cuts the spare
  // characters off.
  name.resize(size);
  return win::narrow(name);
}

Result<std::string> currentAccountName() {
  DWORD size = 0;
  ::GetUserNameW(nullptr, &size);
  if (size == 0) return fail("user: current: " + win::errorText(::GetLastError()));
  std::wstring name(size, L'\0');
  if (!::GetUserNameW(name.data(), &size)) return fail("user: current: " + win::errorText(::GetLastError()));
  // Unlike the computer name calls, GetUserNameW counts the terminator: "anna" gives size 5 and is
  // cut to 4.
  name.resize(size > 0 ? size - 1 : 0);
  return win::narrow(name);
}

Result<std::filesystem::path> runningExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  // A path that does not fit is truncated and n equals the buffer size, so only a smaller n proves
  // the path whole. Otherwise the buffer doubles, from 260 to 520 and so on.
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail("executable path: " + win::errorText(::GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);  // wide text
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool runningUnderWine() {
  // Wine's ntdll exports this function and Windows' own does not. The static keeps the answer
  // after the first call.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

bool tlsUsesSystemStore() { return true; }

}  // namespace inkfold
