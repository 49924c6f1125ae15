// The test build's stand-in for NVML (tests/fake_nvml), loaded through the agent's own loader,
// and its switches.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/paths.hpp"
#include "platform/dynamic_library.hpp"

namespace inkfold::testkit {

class FakeNvml {
 public:
  static std::filesystem::path path() { return pathFromUtf8(INKFOLD_FAKE_NVML); }

  FakeNvml() {
    auto lib = DynamicLibrary::open(path());
    if (!lib) {
      ADD_FAILURE() << lib.error().message();
      return;
    }
    lib_.emplace(std::move(*lib));
    set_ = reinterpret_cast<void (*)(const char*, int, int)>(lib_->symbol("fakeNvmlSet"));
    inits_ = reinterpret_cast<int (*)()>(lib_->symbol("fakeNvmlInits"));
    EXPECT_NE(set_, nullptr);
  }
  ~FakeNvml() { set("", 0, 0); }

  // "name|total|free" entries joined by ";"; fail 1: init fails, 2: every later call fails;
  // `extra` devices are counted but do not answer.
  void set(const std::string& layout, int fail = 0, int extra = 0) {
    if (set_ != nullptr) set_(layout.c_str(), fail, extra);
  }
  // Initialisations not yet shut down.
  int open() const { return inits_ != nullptr ? inits_() : -1; }

 private:
  std::optional<DynamicLibrary> lib_;
  void (*set_)(const char*, int, int) = nullptr;
  int (*inits_)() = nullptr;
};

}  // namespace inkfold::testkit
