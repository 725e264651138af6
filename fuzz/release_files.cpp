// The readers of a signed edition folder: the manifest, the signature file
// and base64. The input is a manifest, a NUL byte and a signature file (a
// missing NUL gives both the whole input), and each reader must keep its
// promises:
//   - base64 is strict: what decodes encodes back to the same text;
//   - a manifest that reads names plain files only, and written back the
//     way sha256sum writes it, reads again as the same manifest;
//   - a signature file that reads has a trusted comment of one line, and
//     written back reads again as the same signature;
//   - the decision over any manifest and signature names a file and the
//     installer to delete exactly when it refuses.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ReleaseCheck.h"

namespace {

std::string EncodeBase64(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i)
      group = group << 8 | (i < count ? static_cast<std::uint8_t>(bytes[at + i]) : 0u);
    for (std::size_t i = 0; i < 4; ++i)
      text += i <= count ? kAlphabet[group >> (18 - 6 * i) & 0x3F] : '=';
  }
  return text;
}

template <std::size_t N>
std::string_view Bytes(const std::array<std::uint8_t, N>& array) {
  return {reinterpret_cast<const char*>(array.data()), N};
}

void Require(bool promise) {
  if (!promise) std::abort();
}

void CheckBase64(std::string_view text) {
  if (const std::optional<std::string> bytes = DecodeBase64(text))
    Require(EncodeBase64(*bytes) == text);
}

void CheckManifest(std::string_view text) {
  const std::optional<TManifest> manifest = ParseManifest(text);
  if (!manifest) return;
  std::string written;
  static const char kHex[] = "0123456789abcdef";
  for (const auto& [name, digest] : *manifest) {
    Require(IsPlainFileName(name) && text.find(name) != std::string_view::npos);
    for (const std::uint8_t b : digest) {
      written += kHex[b >> 4];
      written += kHex[b & 0xF];
    }
    written += "  " + name + "\n";
  }
  Require(ParseManifest(written) == manifest);
}

void CheckSignature(std::string_view text) {
  const std::optional<TReleaseSignature> signature = ParseSignature(text);
  if (!signature) return;
  Require(signature->TrustedComment.find('\n') == std::string::npos);
  const std::string written = "untrusted comment: x\n" +
                              EncodeBase64(std::string(signature->Prehashed ? "ED" : "Ed") +
                                           std::string(Bytes(signature->KeyId)) +
                                           std::string(Bytes(signature->Signature))) +
                              "\ntrusted comment: " + signature->TrustedComment + "\n" +
                              EncodeBase64(Bytes(signature->GlobalSignature)) + "\n";
  const std::optional<TReleaseSignature> again = ParseSignature(written);
  Require(again && again->Prehashed == signature->Prehashed && again->KeyId == signature->KeyId &&
          again->Signature == signature->Signature &&
          again->TrustedComment == signature->TrustedComment &&
          again->GlobalSignature == signature->GlobalSignature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view manifest = nul == std::string_view::npos ? input : input.substr(0, nul);
  const std::string_view signature = nul == std::string_view::npos ? input : input.substr(nul + 1);
  CheckBase64(input);
  CheckManifest(manifest);
  CheckSignature(signature);

  // A key whose id is that of the signature, when it reads, so that the
  // signature checks themselves run; they fail for all but a real one.
  TReleaseKey key;
  if (const std::optional<TReleaseSignature> read = ParseSignature(signature))
    key.KeyId = read->KeyId;
  key.PublicKey[0] = 1;
  const std::vector<TReceivedFile> received = {{"Data.bin", {}}, {kInstallerRemoteName, {}}};
  const TReleaseVerdict verdict =
      CheckRelease({key}, "TKV1", std::string(manifest), std::string(signature), received);
  const bool refused = verdict.Failure != TReleaseFailure::None;
  Require(refused != verdict.FileName.empty());
  Require(refused == (std::find(verdict.Untrusted.begin(), verdict.Untrusted.end(),
                                kInstallerRemoteName) != verdict.Untrusted.end()));
  return 0;
}
