// The opener argument lists; starting the program is the platform's part.
#include "platform/launcher.hpp"

namespace inkfold {

namespace {

Status openWith(const std::vector<std::string>& opener, std::string target) {
  if (opener.empty()) return fail("no opener program configured");
  std::vector<std::string> argv = opener;
  argv.push_back(std::move(target));
  return startDetached(argv);
}

}  // namespace

Launcher Launcher::withProgram(std::string program) {
  Launcher l;
  l.urlOpener = {program};
  l.folderOpener = {std::move(program)};
  return l;
}

Status Launcher::openUrl(std::string_view url) const { return openWith(urlOpener, std::string(url)); }

Status Launcher::openFolder(const std::filesystem::path& folder) const {
  // UTF-8 on every platform: folders under user profiles often have non-ASCII names.
  std::u8string utf8 = folder.u8string();
  return openWith(folderOpener, std::string(utf8.begin(), utf8.end()));
}

}  // namespace inkfold
