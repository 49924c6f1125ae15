// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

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

}  // namespace inkfold::testkit
