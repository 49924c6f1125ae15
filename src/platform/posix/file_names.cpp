// Configured paths under POSIX's rules, with Windows' absolute forms kept as written.
#include "platform/file_names.hpp"

#include "base/paths.hpp"

namespace inkfold {

std::string resolvePath(const std::filesystem::path& base, const std::string& value) {
  if (isAbsoluteWindowsPath(value) || pathFromUtf8(value).is_absolute()) return value;
  std::filesystem::path joined = (base / pathFromUtf8(value)).lexically_normal();
  if (!joined.has_filename() && joined.has_relative_path()) joined = joined.parent_path();
  if (joined.empty()) joined = ".";
  return pathToUtf8(joined);
}

std::filesystem::path fallbackDataFolder(const std::function<std::optional<std::string>(const char*)>& nonEmptyEnv) {
  // No Windows folders here: the XDG data folder instead of C:\ProgramData.
  if (auto x = nonEmptyEnv("XDG_DATA_HOME")) return pathFromUtf8(*x);
  if (auto h = nonEmptyEnv("HOME")) return pathFromUtf8(*h + "/.local/share");
  return ".local/share";
}

}  // namespace inkfold
