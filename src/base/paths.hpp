// Crossing between UTF-8 texts (configuration, state, history, messages) and file system paths.
// A narrow std::string given to std::filesystem::path is read in the Windows ANSI code page, and
// path::string() fails on names outside it (Chinese account folders); these go through UTF-8 on
// every platform, and are plain byte copies on POSIX. scripts/check-narrow-paths.sh keeps every
// other crossing out of src/.
#pragma once

#include <cstddef>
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

// ---- Windows path rules, as pure text functions (the same answer on every build host) ----

// Absolute in the Windows sense: a drive letter followed by a separator ("C:\x", "d:/x"), or two
// leading separators (a UNC share "\\server\share", and the "\\?\" and "\\.\" forms).
bool isAbsoluteWindowsPath(std::string_view p);

// `value` taken relative to the folder `base` the way a configured path is on Windows: an absolute
// value stays as written; a value with a root but no drive ("\jobs", "/jobs") and one with a drive
// but no root ("C:jobs", on the base's drive) are relative and joined to `base`. The result uses
// backslashes, with "." and ".." resolved (never above the base's root) and doubled separators
// removed. A drive without a root on another drive than the base's names that drive's current
// folder, which is not this program's to guess: it stays as written.
std::string joinWindowsPath(std::string_view base, std::string_view value);

// Whether Windows opens a device instead of a file for this name, whatever its extension
// ("CON.pdf", "nul.txt", "com1", "LPT9.md", trailing spaces before the dot included).
bool isWindowsDeviceName(std::string_view name);

// Number of UTF-16 code units the UTF-8 text takes (a four-byte sequence takes two).
std::size_t utf16Length(std::string_view utf8);

// A file name shortened to at most `limit` units, UTF-16 code units when `utf16` is true, bytes
// otherwise, cut on a character boundary. A short extension (the part from the last dot, at most
// 16 bytes) is kept whole; the cut falls in the part before it. A name that fits comes back as it is.
std::string fitFileName(std::string_view name, std::size_t limit, bool utf16);

}  // namespace inkfold
