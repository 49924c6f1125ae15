// Helpers for the installation tests: temporary folders, environment and working-folder guards,
// a recording command runner and a listing of the files under a folder.
#pragma once


#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "platform/command_runner.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/file_mode.hpp"

namespace inkfold::testing {

// Removed with everything in it at the end of the test.
using TempDir = testkit::TempDir;

using testkit::EnvGuard;

class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Records every tool call and answers from a script keyed by the call's first non-option word.
class FakeRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // Calls whose argument list contains this word fail with `failure` and print `failureOutput`.
  std::string failOn;
  Error failure{"exit status 1"};
  std::string failureOutput;

  CommandOutcome run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args});
    for (const auto& a : args) {
      if (!failOn.empty() && a == failOn) return {std::unexpected(failure), failureOutput};
    }
    return {{}, ""};
  }
};

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned modeOf(const std::filesystem::path& p) { return testkit::fileMode(p); }

// Every file and folder under `root`, as relative paths with "/" between their elements; folders
// end with "/".
inline std::set<std::string> listTree(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = pathToUtf8(std::filesystem::relative(it->path(), root));
#ifdef _WIN32
    std::replace(rel.begin(), rel.end(), '\\', '/');  // the same listing on every platform
#endif
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

}  // namespace inkfold::testing
