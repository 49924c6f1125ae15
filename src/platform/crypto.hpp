// SHA-256 and the system's cryptographic random source, behind one small interface
// (libcrypto on Linux).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace inkfold {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 64 lower-case hexadecimal digits; the object can be reused after reset().
  std::string hexDigest();
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills `out` from the system's cryptographic random source.
Status randomBytes(void* out, size_t size);

// Lower-case hexadecimal text of `data`.
std::string hexEncode(const void* data, size_t size);

}  // namespace inkfold
