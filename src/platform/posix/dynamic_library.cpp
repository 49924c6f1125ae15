// Shared libraries through dlopen.
#include "platform/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

#include "base/paths.hpp"

namespace inkfold {

// Holds a dlopen handle for as long as its object lives: open makes it, symbol looks names up in
// it, and the destructor or a move assignment closes it. A moved-from object has a null handle, so
// it closes nothing and symbol answers null.
Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& nameOrPath) {
  const std::string name = pathToUtf8(nameOrPath);
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message once read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return fail("load " + name + ": " + (why != nullptr ? why : "unknown error"));
  }
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ == nullptr ? nullptr : ::dlsym(handle_, name); }

std::filesystem::path nvmlLibraryName() { return "libnvidia-ml.so.1"; }

}  // namespace inkfold
