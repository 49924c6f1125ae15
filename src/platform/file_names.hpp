// The name rules of base/safe_names.hpp under the running platform's file system.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <optional>

#include "base/safe_names.hpp"

namespace inkfold {

#ifdef _WIN32
inline constexpr bool kWindowsFileNames = true;
#else
inline constexpr bool kWindowsFileNames = false;
#endif

inline Result<std::filesystem::path> safeWorkDir(const std::filesystem::path& root, std::string_view assignmentID) {
  return safeWorkDirFor(root, assignmentID, kWindowsFileNames);
}

inline std::string safeLocalFilename(std::string_view filename) {
  return safeLocalFilenameFor(filename, kWindowsFileNames);
}

// `base` joined with `value` and normalised ("." and ".." resolved, doubled and trailing
// separators removed); an absolute `value` is kept as written. Absolute means the Windows sense
// (a drive letter with a separator, or a UNC path), and on POSIX hosts also the platform's own
// absolute form; on Windows a leading separator alone is relative.
std::string resolvePath(const std::filesystem::path& base, const std::string& value);

// The folder of per-machine data when neither LOCALAPPDATA nor ProgramData names one:
// C:\ProgramData on Windows; elsewhere the XDG data folder (XDG_DATA_HOME, else
// $HOME/.local/share, else .local/share), given the variable lookup to use.
std::filesystem::path fallbackDataFolder(const std::function<std::optional<std::string>(const char*)>& nonEmptyEnv);

}  // namespace inkfold
