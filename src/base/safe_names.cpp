#include "base/safe_names.hpp"

#include "base/paths.hpp"
#include "base/text.hpp"

namespace inkfold {

namespace fs = std::filesystem;

namespace {

// Windows drops trailing dots and spaces from a name, so such a name means its folder.
bool onlyDotsAndSpaces(std::string_view name) {
  return !name.empty() && name.find_first_not_of(". ") == std::string_view::npos;
}

bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8(text, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool hasDrivePrefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

bool isEngineWorkFolderName(std::string_view name) {
  // Windows drops trailing dots and blanks and ignores letter case: "  .ENGINE. " is the folder
  // too there. The same names are refused everywhere, so an id means the same on every node.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.size() != kEngineWorkFolder.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kEngineWorkFolder[i]) return false;
  }
  return true;
}

Result<fs::path> safeWorkDirFor(const fs::path& root, std::string_view assignmentID, bool windows) {
  // A NUL byte would cut the name short in every system call, so "a\0b" would land in (and be
  // removed as) the directory of assignment "a".
  if (assignmentID.empty() || assignmentID.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail("unsafe assignment id");
  }
  // The engine's own folder in the work folder (the managed MinerU service's) is no assignment's.
  if (isEngineWorkFolderName(assignmentID)) return fail("unsafe assignment id");
  fs::path cleanRoot = root.lexically_normal();
  if (cleanRoot.empty()) cleanRoot = ".";
  if (!cleanRoot.has_filename() && cleanRoot.has_relative_path()) cleanRoot = cleanRoot.parent_path();
  fs::path dir = (cleanRoot / pathFromUtf8(assignmentID)).lexically_normal();
  fs::path rel = dir.lexically_relative(cleanRoot);
  // The directory must be exactly one new element below the root: this refuses ".", "..", and
  // whatever the platform would read as something else than a plain name.
  bool escapes = rel.empty() || rel == "." || rel.begin() == rel.end() || *rel.begin() == ".." ||
                 pathToUtf8(rel) != assignmentID;
  if (windows) {
    escapes = escapes || onlyDotsAndSpaces(assignmentID) || assignmentID.find(':') != std::string_view::npos;
  }
  if (escapes) return fail("assignment work directory escapes root");
  return dir;
}

std::string safeLocalFilenameFor(std::string_view filename, bool windows) {
  std::string name(filename);
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = name;
  // A network share ("//server/share") or a drive ("C:") in front names no file.
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' && (rest.size() == 2 || rest[2] != '/')) {
    size_t server = rest.find('/', 2);
    size_t share = server == std::string_view::npos ? std::string_view::npos : rest.find('/', server + 1);
    rest = share == std::string_view::npos ? std::string_view() : rest.substr(share);
  } else if (hasDrivePrefix(rest)) {
    rest.remove_prefix(2);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (size_t slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  // The last element may look like a drive too ("docs/D:evil.exe"): on Windows a folder joined
  // with "D:evil.exe" names a file in the current folder of drive D, outside the work directory.
  while (hasDrivePrefix(rest)) rest.remove_prefix(2);
  std::string element(rest);
  // A NUL byte would end the name early in the system calls; it becomes a visible character.
  // Windows refuses control characters and <>:"|?* in names (a colon would name a data stream of
  // another file), so they become visible characters too.
  for (auto& c : element) {
    const bool refused = c == '\0' || (windows && ((c > 0 && c < 0x20) || std::string_view("<>:\"|?*").find(c) !=
                                                                             std::string_view::npos));
    if (refused) c = '_';
  }
  // Windows drops trailing dots and spaces from a name: "report.pdf. " would be "report.pdf",
  // and a name of dots alone would mean the folder.
  auto dropTrailingDotsAndSpaces = [&] {
    if (!windows) return;
    while (!element.empty() && (element.back() == '.' || element.back() == ' ')) element.pop_back();
  };
  dropTrailingDotsAndSpaces();
  if (element.empty() || element == "." || element == "..") return "input.bin";
  if (windows && isWindowsDeviceName(element)) element = std::string(1, '_') + element;
  // A name must fit the file system's limit for one element (255 UTF-16 units on Windows, 255
  // bytes on Linux) with room for the partial download's suffix and for the longest name MinerU
  // derives from the stem ("<stem>_content_list_v2.json"): too long a name is shortened.
  element = fitFileName(element, kMaxLocalFilename, windows);
  dropTrailingDotsAndSpaces();
  return element;
}

std::expected<std::vector<std::string>, std::string> archiveEntrySteps(std::string_view name, bool windows) {
  if (!validUtf8(name)) return std::unexpected("has a name that is not valid UTF-8");
  if (name.empty()) return std::unexpected("has no name");
  if (name.front() == '/' || name.front() == '\\') return std::unexpected("is an absolute path");
  std::vector<std::string> steps;
  int64_t depth = 0;
  bool climbs = false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view step = name.substr(start, end - start);
    start = end + 1;
    if (step.empty() || step == ".") continue;
    // "C:x" names another folder on Windows, and a path joined with "C:" leaves for that drive.
    if (hasDrivePrefix(step)) return std::unexpected("has a drive prefix");
    // "CON.md" or "nul" would reach a device on Windows, not a file in the folder; elsewhere
    // they are plain names ("aux.pdf" is a document like any other).
    if (windows && isWindowsDeviceName(step)) return std::unexpected("is a Windows device name");
    if (step == "..") {
      if (--depth < 0) return std::unexpected("leaves the output folder");
      climbs = true;
      continue;
    }
    ++depth;
    steps.emplace_back(step);
  }
  if (climbs) return std::unexpected("has a \"..\" step");
  return steps;
}

}  // namespace inkfold
