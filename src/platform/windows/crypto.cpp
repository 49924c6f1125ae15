// SHA-256 and random bytes from Windows CNG (bcrypt.dll), behind the same interface as libcrypto.
#include "platform/crypto.hpp"

#include "platform/windows/win_util.hpp"

#include <bcrypt.h>

#include <vector>

namespace inkfold {

namespace {
// The algorithm provider is opened once and shared: opening it costs far more than a hash.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) h = nullptr;
    return h;
  }();
  return provider;
}
}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<unsigned char> object;
  ~Impl() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  DWORD objectSize = 0;
  ULONG got = 0;
  if (BCRYPT_ALG_HANDLE alg = sha256Provider(); alg != nullptr) {
    ::BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize, &got, 0);
  }
  impl_->object.resize(objectSize);
  reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() {
  if (impl_->hash != nullptr) {
    ::BCryptDestroyHash(impl_->hash);
    impl_->hash = nullptr;
  }
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (alg == nullptr) return;
  if (::BCryptCreateHash(alg, &impl_->hash, impl_->object.data(), static_cast<ULONG>(impl_->object.size()), nullptr, 0,
                         0) < 0) {
    impl_->hash = nullptr;
  }
}

void Sha256::update(const void* data, size_t size) {
  if (impl_->hash == nullptr) return;
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    ::BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    size -= chunk;
  }
}

std::string Sha256::hexDigest() {
  unsigned char md[32] = {};
  if (impl_->hash != nullptr) ::BCryptFinishHash(impl_->hash, md, sizeof md, 0);
  reset();
  return hexEncode(md, sizeof md);
}

Status randomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    NTSTATUS st = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return fail("read system random source: BCryptGenRandom failed with status " + std::to_string(st));
    p += chunk;
    size -= chunk;
  }
  return {};
}

// BCrypt has no Ed25519 on the Windows versions the agent supports, and the Windows build links
// no other cryptographic library: release signatures cannot be checked here, so nothing is
// ever taken as verified.
bool ed25519Available() { return false; }

Result<Ed25519KeyPair> ed25519Generate() { return fail("Ed25519 is not available in the Windows build"); }

Result<std::string> ed25519Sign(std::string_view, std::string_view) {
  return fail("Ed25519 is not available in the Windows build");
}

Status ed25519Verify(std::string_view, std::string_view, std::string_view) {
  return fail("Ed25519 is not available in the Windows build");
}

}  // namespace inkfold
