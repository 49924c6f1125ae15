// SHA-256 and random bytes from Windows CNG (bcrypt.dll), Ed25519 from libsodium, behind the same
// interface as libcrypto.
#include "platform/crypto.hpp"

#include "platform/windows/win_util.hpp"

#include <bcrypt.h>
#include <sodium.h>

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

// BCrypt has no Ed25519 on the Windows versions the agent supports: libsodium (built statically
// by scripts/windows-build.sh) signs and verifies. Keys and signatures are the same raw bytes as
// libcrypto's on Linux (RFC 8032 Ed25519; the private key is the 32-byte seed).
namespace {

const auto* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
auto* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// sodium_init picks the fastest implementations and opens the random source; it may be called
// from any thread, any number of times.
bool sodiumReady() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

}  // namespace

bool ed25519Available() { return sodiumReady(); }

Result<Ed25519KeyPair> ed25519Generate() {
  if (!sodiumReady()) return fail("make Ed25519 key: libsodium could not start");
  Ed25519KeyPair pair{std::string(kEd25519KeySize, '\0'), std::string(kEd25519KeySize, '\0')};
  if (auto st = randomBytes(pair.privateKey.data(), pair.privateKey.size()); !st) return std::unexpected(st.error());
  unsigned char secret[crypto_sign_ed25519_SECRETKEYBYTES];
  const int rc = ::crypto_sign_ed25519_seed_keypair(bytes(pair.publicKey), secret, bytes(pair.privateKey));
  ::sodium_memzero(secret, sizeof secret);
  if (rc != 0) return fail("make Ed25519 key: libsodium refused the key");
  return pair;
}

Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != kEd25519KeySize) return fail("Ed25519 private key must be 32 bytes");
  if (!sodiumReady()) return fail("sign: libsodium could not start");
  unsigned char publicKey[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_ed25519_SECRETKEYBYTES];
  if (::crypto_sign_ed25519_seed_keypair(publicKey, secret, bytes(privateKey)) != 0) {
    ::sodium_memzero(secret, sizeof secret);
    return fail("sign: libsodium refused the Ed25519 key");
  }
  std::string sig(kEd25519SignatureSize, '\0');
  const int rc = ::crypto_sign_ed25519_detached(bytes(sig), nullptr, bytes(message), message.size(), secret);
  ::sodium_memzero(secret, sizeof secret);
  if (rc != 0) return fail("sign: Ed25519 signing failed");
  return sig;
}

Status ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519KeySize) return fail("Ed25519 public key must be 32 bytes");
  if (signature.size() != kEd25519SignatureSize) return fail("signature must be 64 bytes");
  if (!sodiumReady()) return fail("verify: libsodium could not start");
  if (::crypto_sign_ed25519_verify_detached(bytes(signature), bytes(message), message.size(), bytes(publicKey)) != 0) {
    return fail("signature does not match");
  }
  return {};
}

}  // namespace inkfold
