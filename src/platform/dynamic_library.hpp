// A shared library loaded at run time (dlopen; LoadLibraryExW on Windows), for system
// libraries the agent uses when present and does without otherwise (NVIDIA's NVML).
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace inkfold {

class DynamicLibrary {
 public:
  // A bare name is looked for where the system keeps its libraries (on Windows the system
  // folder only, never the current or the agent's folder); a path is loaded as it is.
  static Result<DynamicLibrary> open(const std::filesystem::path& nameOrPath);
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of an exported symbol; null when there is none.
  void* symbol(const char* name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// NVIDIA's management library as the driver installs it: "libnvidia-ml.so.1", "nvml.dll".
std::filesystem::path nvmlLibraryName();

}  // namespace inkfold
