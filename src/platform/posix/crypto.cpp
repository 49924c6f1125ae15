// SHA-256 and random bytes from libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/crypto.hpp"

namespace inkfold {

// Wraps libcrypto's EVP interface for SHA-256 hashing, random bytes, and Ed25519 key making,
// signing and verifying. A Sha256 object keeps one digest context for its whole life: the
// constructor starts it, update feeds it, and hexDigest finishes it and starts it again. The
// Ed25519 functions keep nothing between calls; each builds its key object from raw bytes, and the
// unique_ptr aliases free the libcrypto objects on every return path.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { reset(); }
Sha256::~Sha256() = default;

void Sha256::reset() { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  // A finished context takes no more data until it is initialised again, so this lets the same
  // object hash another message from the start.
  reset();
  return hexEncode(md, len);
}

Status randomBytes(void* out, size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) {
    return fail("read system random source: RAND_bytes failed");
  }
  return {};
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const auto* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

bool ed25519Available() { return true; }

Result<Ed25519KeyPair> ed25519Generate() {
  // An Ed25519 private key is simply 32 random bytes. libcrypto derives the public key from them,
  // so the seed itself goes into the pair.
  std::string seed(kEd25519KeySize, '\0');
  if (auto st = randomBytes(seed.data(), seed.size()); !st) return std::unexpected(st.error());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) return fail("make Ed25519 key: libcrypto refused the key");
  Ed25519KeyPair pair{seed, std::string(kEd25519KeySize, '\0')};
  size_t len = pair.publicKey.size();
  // len goes in as the room in the buffer and comes back as the bytes written, so both the return
  // code and the length are checked.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.publicKey.data()), &len) != 1 ||
      len != kEd25519KeySize) {
    return fail("make Ed25519 key: public key not available");
  }
  return pair;
}

Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != kEd25519KeySize) return fail("Ed25519 private key must be 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateKey), privateKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; libcrypto refuses a
  // digest named here.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("sign: libcrypto refused the Ed25519 key");
  }
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  // Ed25519 needs the whole message in one call, so there is no update step to feed it in pieces.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return fail("sign: Ed25519 signing failed");
  }
  return sig;
}

Status ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519KeySize) return fail("Ed25519 public key must be 32 bytes");
  if (signature.size() != kEd25519SignatureSize) return fail("signature must be 64 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), publicKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("verify: libcrypto refused the Ed25519 public key");
  }
  // Only 1 means a match. A wrong signature gives 0 and other failures may give a negative value,
  // so testing for non-zero would accept errors.
  if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) != 1) {
    return fail("signature does not match");
  }
  return {};
}

}  // namespace inkfold
