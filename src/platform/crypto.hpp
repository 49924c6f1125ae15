// SHA-256 and the system's cryptographic random source, behind one small interface
// (libcrypto on Linux), and Ed25519 signatures.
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

// Ed25519 with raw keys: 32-byte public and private keys, 64-byte signatures.
inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  std::string privateKey;  // raw 32 bytes (the seed)
  std::string publicKey;   // raw 32 bytes
};

// Whether this build can check Ed25519 signatures at all.
bool ed25519Available();
Result<Ed25519KeyPair> ed25519Generate();
Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message);
// Success only when `signature` is a valid signature of exactly `message` under `publicKey`.
Status ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Lower-case hexadecimal text of `data`.
std::string hexEncode(const void* data, size_t size);

}  // namespace inkfold
