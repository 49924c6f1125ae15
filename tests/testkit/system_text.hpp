// The system's own wording of common failures, as the agent's errors quote it.
#pragma once

#include <string>

#ifdef _WIN32
#include "platform/windows/win_util.hpp"
#else
#include <cerrno>
#include <cstring>
#endif

namespace inkfold::testkit {

// Why opening a missing file failed; `folderMissing`: its folder is missing as well (Windows tells
// the two apart).
inline std::string notFoundReason(bool folderMissing = false) {
#ifdef _WIN32
  return win::errorText(folderMissing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
#else
  (void)folderMissing;
  return std::strerror(ENOENT);
#endif
}

// Why a folder could not be made where a file stands (the Windows layer words it itself).
inline std::string notADirectoryReason() {
#ifdef _WIN32
  return "not a directory";
#else
  return std::strerror(ENOTDIR);
#endif
}

}  // namespace inkfold::testkit
