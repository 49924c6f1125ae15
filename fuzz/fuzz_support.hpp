// Shared pieces of the fuzz targets: a property check that stops the run with a message, and a
// private scratch folder per process for the loaders that read a file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace inkfold::fuzz {

// A broken property is a finding: print it and abort so libFuzzer keeps the input.
[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "PROPERTY BROKEN: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

// One folder per process, created on first use (in /dev/shm when there is one, so the file
// round trips stay in memory) and removed at exit.
inline const std::filesystem::path& scratchDir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "inkfold-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) broken("cannot create the scratch folder", pattern);
    static std::filesystem::path made = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return made;
  }();
  return dir;
}

// Writes `data` to `path`, replacing it; aborts on failure (the harness, not the code, broke).
inline void writeScratch(const std::filesystem::path& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) broken("cannot write the scratch file", path.string());
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) broken("short write", path.string());
  std::fclose(f);
}

}  // namespace inkfold::fuzz
