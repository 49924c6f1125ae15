// File helpers: whole-file reads, owner-only folders, and atomic owner-only writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace inkfold {

// The error a read returns when the file (or a folder on its path) does not exist.
bool isNotExist(const Error& e);

// Reads the whole file. Errors read "open PATH: reason" in the system's words.
Result<std::string> readFile(const std::filesystem::path& path);

// Creates `dir` and missing parents with owner-only permissions (0700).
Status makeDirs(const std::filesystem::path& dir);

// Writes `data` to `path` + ".tmp" (0600), syncs it, renames it over `path` in one step and syncs
// the folder; on a failed rename the ".tmp" file is removed. The folder must exist.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// Makes a rename into `dir` durable: the folder's own entry list is written to disk (POSIX), so a
// power cut after a save cannot bring back the old file or lose the new one. On Windows the
// rename itself is written through, and this does nothing.
Status syncFolder(const std::filesystem::path& dir);

// Writes `data` to `path` (created or truncated) with permission 0600.
Status writeFilePrivate(const std::filesystem::path& path, std::string_view data);

// An error built from errno: "OP PATH: strerror".
Error systemError(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace inkfold
