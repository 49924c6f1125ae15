// Replacing a file with a copy of another in one step (the installed executable).
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace inkfold {

// Copies `source` to `destination` + ".tmp" created with `mode` and renames it over `destination`,
// so a running copy of an older file keeps its own bytes and a failed copy leaves nothing
// half-written (the ".tmp" file is removed). Errors are the system's.
Status copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& destination,
                         unsigned mode);

}  // namespace inkfold
