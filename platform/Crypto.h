// The cryptography the program needs to check a signed release, and nothing
// more: Ed25519 verification, BLAKE2b-512 and streamed SHA-256. The
// project's only user of libcrypto; callers see plain bytes.
//
// Every function here may be called from any thread; one Sha256 object
// belongs to one thread at a time. A failure of the library itself (no
// memory) raises std::bad_alloc; a signature that does not verify is a false
// result, never an exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace platform {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// True when signature is a valid Ed25519 signature (RFC 8032, the plain
// form) of message under publicKey.
bool VerifyEd25519(const Ed25519PublicKey& publicKey, const Ed25519Signature& signature,
                   std::string_view message);

// The unkeyed BLAKE2b digest of 64 bytes (RFC 7693) of data.
Blake2b512Digest Blake2b512(std::string_view data);

// SHA-256 (FIPS 180-4) of bytes given in any number of pieces. Final gives
// the digest of everything since construction or the last Reset, and
// starts afresh.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Reset();
  void Update(const void* data, std::size_t count);
  Sha256Digest Final();

 private:
  struct Context;
  struct ContextFree {
    void operator()(Context* context) const;
  };
  std::unique_ptr<Context, ContextFree> context_;
};

}  // namespace platform
