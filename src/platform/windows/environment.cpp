// Environment variables from the process's UTF-16 block, handed on as UTF-8.
#include "platform/environment.hpp"

#include "platform/windows/win_util.hpp"

namespace inkfold {

std::optional<std::string> lookupEnv(const std::string& name) {
  const std::wstring wname = win::widen(name);
  DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The value may change between the two calls; ask again until it fits.
  for (;;) {
    std::wstring value(size, L'\0');
    DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < size) {
      value.resize(got);
      return win::narrow(value);
    }
    size = got;
  }
}

std::map<std::string, std::string> pythonUtf8Environment() {
  return {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
}

}  // namespace inkfold
