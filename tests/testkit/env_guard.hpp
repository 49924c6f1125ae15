// Sets and removes environment variables for one test and restores the previous values after it.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#ifdef _WIN32
// Winsock 2 before windows.h, which would otherwise bring the old winsock.h along.
#include <winsock2.h>
#include <windows.h>
#endif

namespace inkfold::testkit {

#ifdef _WIN32
// Names and values are UTF-8; the process keeps its environment in UTF-16, and the C runtime
// keeps a copy of its own, so both are changed.
inline std::wstring envWide(const std::string& text) {
  std::wstring out(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()));
  return out;
}
inline void setEnv(const std::string& name, const std::string& value) {
  _wputenv_s(envWide(name).c_str(), envWide(value).c_str());
  SetEnvironmentVariableW(envWide(name).c_str(), envWide(value).c_str());
}
inline void unsetEnv(const std::string& name) {
  _wputenv_s(envWide(name).c_str(), L"");
  SetEnvironmentVariableW(envWide(name).c_str(), nullptr);
}
inline std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wideName = envWide(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(wideName.c_str(), value.data(), size));
  std::string out(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}
#else
inline void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
inline void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }
inline std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}
#endif

// Sets (or, with nullopt, removes) environment variables and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  // One variable, for a guard that stands for it alone.
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setEnv(name, *value);
      } else {
        unsetEnv(name);
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    remember(name);
    if (value) {
      setEnv(name, *value);
    } else {
      unsetEnv(name);
    }
  }
  void unset(const std::string& name) {
    remember(name);
    unsetEnv(name);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    saved_[name] = getEnv(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace inkfold::testkit
