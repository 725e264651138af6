/*
 * Wraps OpenSSL's EVP interface for Ed25519 signature checks, one-shot BLAKE2b-512 digests and an
 * incremental SHA-256. A failed library call becomes std::bad_alloc through Require, while a key
 * or signature that does not verify just yields false. Sha256 keeps its EVP context behind a
 * pointer to a private struct, and Final reinitialises it so one object hashes message after
 * message.
 */
#include "platform/Crypto.h"

#include <openssl/evp.h>

#include <new>

namespace platform {

namespace {

// The library fails these calls only when it runs out of memory.
void Require(bool done) {
  if (!done) throw std::bad_alloc();
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtxPtr NewMdCtx() {
  MdCtxPtr context(EVP_MD_CTX_new());
  Require(context != nullptr);
  return context;
}

}  // namespace

bool VerifyEd25519(const Ed25519PublicKey& publicKey, const Ed25519Signature& signature,
                   std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  // A public key of the right length that is no point of the curve is
  // refused here: nothing verifies under it.
  if (key == nullptr) return false;
  MdCtxPtr context = NewMdCtx();
  // Ed25519 takes no separate digest, so the digest type is null and the message is checked in a
  // single EVP_DigestVerify call rather than through updates.
  Require(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1);
  // Any result but 1, whether a mismatch or an error, reports false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Blake2b512Digest Blake2b512(std::string_view data) {
  Blake2b512Digest digest{};
  unsigned int length = 0;
  Require(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) ==
              1 &&
          length == digest.size());
  return digest;
}

struct Sha256::Context {
  MdCtxPtr md = NewMdCtx();
};

void Sha256::ContextFree::operator()(Context* context) const {
  delete context;
}

Sha256::Sha256() : context_(new Context) {
  Reset();
}

Sha256::~Sha256() = default;

void Sha256::Reset() {
  Require(EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) == 1);
}

void Sha256::Update(const void* data, std::size_t count) {
  Require(EVP_DigestUpdate(context_->md.get(), data, count) == 1);
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest{};
  unsigned int length = 0;
  Require(EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) == 1 &&
          length == digest.size());
  // Without this reinitialisation a further Update or Final on the finalised context would fail;
  // with it the object starts a new message at once.
  Reset();
  return digest;
}

}  // namespace platform
