// Fuzzes the name rules that keep files where they belong: safeWorkDir (the assignment's folder
// in the work root), safeLocalFilename (the input file's name in it) and archiveEntrySteps (an
// entry of a service's result archive below the output folder). Input: the work root, a line
// feed, then the text used as assignment id, as claimed file name and as entry name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/paths.hpp"
#include "fuzz_support.hpp"
#include "platform/file_names.hpp"

namespace fs = std::filesystem;
using inkfold::fuzz::check;

namespace {

bool hasSeparatorOrNul(std::string_view s) { return s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos; }

void checkWorkDir(const fs::path& root, std::string_view id) {
  auto dir = inkfold::safeWorkDir(root, id);
  // Refused exactly when the id is not one plain name on this platform.
  const bool plainName = !id.empty() && !hasSeparatorOrNul(id) && id != "." && id != "..";
  check(dir.has_value() == plainName, "safeWorkDir accepts exactly the plain names",
        dir ? dir->string() : dir.error().message());
  if (!dir) {
    const std::string& msg = dir.error().message();
    const bool unsafe = id.empty() || hasSeparatorOrNul(id);
    check(msg == (unsafe ? "unsafe assignment id" : "assignment work directory escapes root"), "safeWorkDir error text", msg);
    return;
  }
  // One new element directly below the cleaned root, and that element is the id itself.
  fs::path clean = root.lexically_normal();
  if (clean.empty()) clean = ".";
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  // A root of "." cleans away: the directory is then the bare id.
  check(dir->parent_path() == (clean == "." ? fs::path() : clean), "work directory sits directly in the root",
        dir->string());
  check(dir->filename().string() == id, "work directory is named after the id", dir->string());
  fs::path rel = dir->lexically_relative(clean);
  check(rel.string() == id, "work directory relative to the root is the id", rel.string());
}

void checkLocalFilename(std::string_view name) {
  std::string local = inkfold::safeLocalFilename(name);
  // One plain name under every platform's rules: no separator, no NUL, not "." or "..", and no
  // drive prefix (on Windows "D:x" joined to a folder names a file on drive D instead).
  check(!local.empty(), "local file name is not empty");
  check(!hasSeparatorOrNul(local), "local file name holds no separator or NUL", local);
  check(local != "." && local != "..", "local file name is not . or ..", local);
  check(!inkfold::hasDrivePrefix(local), "local file name carries no drive prefix", local);
  const fs::path root = "/work/asg";
  fs::path joined = (root / local).lexically_normal();
  check(joined.parent_path() == root, "input file stays in the work directory", joined.string());
  // The name comes from the claim: either its last element (NUL bytes made visible) or the fallback.
  if (local != "input.bin") {
    std::string shown(name);
    for (auto& c : shown) {
      if (c == '\\') c = '/';
      if (c == '\0') c = '_';
    }
    // A name too long for the file system is cut in its stem: what is left is a beginning of the
    // claimed name and its extension.
    bool taken = shown.find(local) != std::string::npos;
    for (size_t k = 1; !taken && k < local.size(); ++k) {
      taken = shown.find(local.substr(0, k)) != std::string::npos &&
              shown.find(local.substr(k)) != std::string::npos;
    }
    check(taken, "local file name is taken from the claimed name", local);
  }
  check(local.size() <= inkfold::kMaxLocalFilename, "local file name fits the file system", local);
  // Taking the name again changes nothing.
  check(inkfold::safeLocalFilename(local) == local, "safeLocalFilename is idempotent", local);
}


// An accepted archive entry lands below the output folder as plain steps, and judging its steps
// joined again gives the same steps; a refused one gives a reason.
void checkArchiveEntry(std::string_view name) {
  // libarchive hands names over as C strings: no entry name holds a NUL.
  if (name.find('\0') != std::string_view::npos) return;
  for (bool windows : {true, false}) {
    auto steps = inkfold::archiveEntrySteps(name, windows);
    if (!steps) {
      check(!steps.error().empty(), "a refused entry says why");
      continue;
    }
    std::string joined;
    fs::path placed = "/out";
    for (const auto& step : *steps) {
      check(!step.empty() && step != "." && step != "..", "entry step is a plain name", step);
      check(!hasSeparatorOrNul(step), "entry step holds no separator", step);
      check(!inkfold::hasDrivePrefix(step), "entry step carries no drive prefix", step);
      check(!windows || !inkfold::isWindowsDeviceName(step), "entry step is no device under Windows' rules", step);
      placed /= inkfold::pathFromUtf8(step);
      joined += (joined.empty() ? "" : "/") + step;
    }
    fs::path rel = placed.lexically_normal().lexically_relative("/out");
    check(rel.empty() || *rel.begin() != "..", "entry stays in the output folder", placed.string());
    if (!steps->empty()) {
      auto again = inkfold::archiveEntrySteps(joined, windows);
      check(again.has_value() && *again == *steps, "entry steps are stable", joined);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view rootText = nl == std::string_view::npos ? std::string_view("/srv/agent/work") : input.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? input : input.substr(nl + 1);
  // A NUL cannot be part of a configured path; the root comes from the configuration.
  if (rootText.find('\0') != std::string_view::npos) return 0;
  checkWorkDir(fs::path(std::string(rootText)), rest);
  checkLocalFilename(rest);
  checkArchiveEntry(rest);
  return 0;
}
