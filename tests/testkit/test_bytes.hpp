// Reproducible test payloads and their SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace inkfold::testkit {

// `n` pseudo-random bytes, the same for the same seed.
inline std::string bytesOf(size_t n, uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Lower-case hex SHA-256 of `data`.
inline std::string sha(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

}  // namespace inkfold::testkit
