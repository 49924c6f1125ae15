// Crossing between UTF-8 texts (configuration, state, history, messages) and file system paths.
// A narrow std::string given to std::filesystem::path is read in the Windows ANSI code page, and
// path::string() fails on names outside it (Chinese account folders); these go through UTF-8 on
// every platform, and are plain byte copies on POSIX.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace inkfold {

inline std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string pathToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace inkfold
