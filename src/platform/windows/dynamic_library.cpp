// DLLs through LoadLibraryExW: a bare name from the system folder only, so no DLL placed in
// the current or the agent's folder is loaded in its stead.
#include "platform/dynamic_library.hpp"

#include <utility>

#include "base/paths.hpp"
#include "platform/windows/win_util.hpp"

namespace inkfold {

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& nameOrPath) {
  const bool bare = !nameOrPath.has_parent_path();
  HMODULE handle = bare ? ::LoadLibraryExW(nameOrPath.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)
                        : ::LoadLibraryExW(nameOrPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) return std::unexpected(win::windowsError("load", nameOrPath, ::GetLastError()));
  return DynamicLibrary(reinterpret_cast<void*>(handle));
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

std::filesystem::path nvmlLibraryName() { return L"nvml.dll"; }

}  // namespace inkfold
