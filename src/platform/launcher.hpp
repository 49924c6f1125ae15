// Opens a web address in the default browser and a folder in the file manager by starting the
// platform's opener program, without waiting for what it opens.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace inkfold {

// Starts `argv` (UTF-8 texts; argv[0] looked up along PATH unless it holds a slash) as a program of its own:
// no shell, standard streams on the null device, no descriptors of ours inherited, in a session
// of its own so it outlives the agent, and never left behind as a zombie. Returns once the
// program has been started, or the reason it could not be.
Status startDetached(const std::vector<std::string>& argv);

struct Launcher {
  // The argument lists put before the address and before the folder.
  std::vector<std::string> urlOpener;
  std::vector<std::string> folderOpener;

  // The desktop's own openers ("xdg-open" for both on Linux).
  static Launcher platformDefault();
  // One program for both (tests put a recording script here).
  static Launcher withProgram(std::string program);

  Status openUrl(std::string_view url) const;
  Status openFolder(const std::filesystem::path& folder) const;
};

}  // namespace inkfold
