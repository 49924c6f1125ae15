// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace inkfold::testkit {

class TempDir {
 public:
  // A random name, created exclusively (create_directory reports an existing one), like mkdtemp.
  TempDir() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 gen(seed());
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "inkfold-test-";
      for (int i = 0; i < 10; ++i) name += kLetters[pick(gen)];
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = base / name;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        return;
      }
      if (ec) throw std::runtime_error("create temporary folder: " + ec.message());
    }
    throw std::runtime_error("create temporary folder: no free name");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The variables that give a child `dir` as its temporary folder (TMPDIR on POSIX; TMP and TEMP,
// which GetTempPath reads, on Windows), so that what a killed child leaves there (the published
// MinerU's `mineru-api-client-*` copies of its documents) goes with the test's own folder.
inline std::vector<std::pair<std::string, std::string>> tempFolderEnv(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::u8string text = dir.u8string();
  const std::string value(text.begin(), text.end());
  return {{"TMPDIR", value}, {"TMP", value}, {"TEMP", value}};
}

}  // namespace inkfold::testkit
