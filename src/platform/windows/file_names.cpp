// Configured paths under Windows' rules.
#include "platform/file_names.hpp"

#include "base/paths.hpp"

namespace inkfold {

// Joins configured values to a base folder by Windows path rules, in UTF-8.
std::string resolvePath(const std::filesystem::path& base, const std::string& value) {
  return joinWindowsPath(pathToUtf8(base), value);
}

// The lookup passed in is never called.
std::filesystem::path fallbackDataFolder(const std::function<std::optional<std::string>(const char*)>&) {
  return "C:\\ProgramData";
}

}  // namespace inkfold
