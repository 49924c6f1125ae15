// Names that come from outside (an assignment id, a claimed file name, an entry of a service's
// result archive) judged before any of them becomes a path. Each rule takes `windows`, so both
// platforms' rules are tested on every build; platform/file_names.hpp picks the running one.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// "C:" (a letter and a colon) at the start: joined to a folder on Windows it leaves for that drive.
bool hasDrivePrefix(std::string_view s);

// The folder inside the work folder that belongs to the engine (the managed service's working
// folder and output), never to an assignment: the runner refuses this name as an assignment id,
// also in other letter case and with trailing dots or blanks (which Windows drops from names).
inline constexpr std::string_view kEngineWorkFolder = ".engine";

// Whether an assignment id would name the engine's folder in the work folder.
bool isEngineWorkFolderName(std::string_view name);

// The assignment's directory under `root`: refused when the id is empty or holds a separator or
// NUL ("unsafe assignment id"), names the engine's folder (the same), or does not name a proper
// subdirectory of the root ("assignment work directory escapes root"; under Windows' rules also a
// name of dots and blanks alone, or one with a colon).
Result<std::filesystem::path> safeWorkDirFor(const std::filesystem::path& root, std::string_view assignmentID,
                                             bool windows);

// Longest local input name, in UTF-16 units on Windows and bytes elsewhere: 255 less the partial
// download's ".part" and MinerU's longest addition to the stem ("_content_list_v2.json").
inline constexpr std::size_t kMaxLocalFilename = 230;

// The last element of a file name from the claim, made safe for the file system under Windows'
// rules (`windows` true) or POSIX's; "input.bin" when there is none.
std::string safeLocalFilenameFor(std::string_view filename, bool windows);

// The steps of a result archive entry's name below the output folder (none for the folder
// itself), or why the name is refused ("has a drive prefix", "leaves the output folder", …).
// "/" and "\" both separate steps, as on Windows, so a name is judged and placed alike on every
// platform and a step never carries a separator or a root of its own into a path. Device names
// ("CON.md") are refused under Windows' rules only.
std::expected<std::vector<std::string>, std::string> archiveEntrySteps(std::string_view name, bool windows);

}  // namespace inkfold
