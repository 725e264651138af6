/*
 * Reads a signed edition folder's manifest, its minisign signature and the vendor's keys from
 * bytes, and decides which received files may stay. CheckRelease drives the path:
 * VerifyManifestSignature reads the signature with ParseSignature, finds the key by its id and
 * checks both Ed25519 signatures, then ParseManifest maps names to digests, and each
 * TReceivedFile's digest is compared with that map. TReceivedFiles builds those digests one
 * retrieve at a time through Begin, Block and Done. ReadReleaseFile and Sha256OfFile are the only
 * functions here that open files.
 */
#include "app/ReleaseCheck.h"

#include <algorithm>
#include <fstream>
#include <utility>

namespace {

// The lines of a text: split at LF, one CR before each LF taken off. A
// final LF ends the last line rather than starting an empty one.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // Example: "a\r\nb" gives "a" and "b", "a\n" gives only "a", and "a\n\n" gives "a" and "". An
  // empty text gives no lines, so ParseManifest turns it into an empty manifest.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A CR is taken off only before an LF, so a CR that ends a text with no final LF stays in the
    // last line.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <std::size_t N>
std::array<std::uint8_t, N> Take(std::string_view bytes, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  // The caller must keep at + N within bytes. Every call here reads from a buffer whose length
  // Base64Line has already fixed, for example 10 + 32 = 42 for a key.
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}

// The base64 text of line, decoded, when it is exactly size bytes.
std::optional<std::string> Base64Line(std::string_view line, std::size_t size) {
  std::optional<std::string> bytes = DecodeBase64(line);
  // A line that is valid base64 of the wrong length is refused here, so the Take calls that follow
  // cannot read past the buffer.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // An empty text decodes to an empty string, which Base64Line then refuses for any nonzero size.
  // An "=" anywhere but in the last group reaches Base64Value and is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::size_t padding = 0;
    // Example: "TWE=" has padding 1, which makes the group 0x4D6100. That yields the bytes 0x4D
    // and 0x61, and its low byte, which must be zero, is dropped.
    if (last) padding = text[at + 3] == '=' ? (text[at + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int value = i >= 4 - padding ? 0 : Base64Value(text[at + i]);
      if (value < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // The bits that padding leaves unused must be zero, so that one byte
    // string has exactly one text.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
      return std::nullopt;
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::optional<TReleaseKey> ParseReleaseKey(std::string_view base64) {
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. A key must
  // be "Ed", while a signature may also be "ED".
  const std::optional<std::string> bytes = Base64Line(base64, 42);
  if (!bytes || !StartsWith(*bytes, "Ed")) return std::nullopt;
  TReleaseKey key;
  key.KeyId = Take<8>(*bytes, 2);
  key.PublicKey = Take<32>(*bytes, 10);
  return key;
}

std::vector<TReleaseKey> ParseReleaseKeys(const std::vector<std::string>& lines) {
  std::vector<TReleaseKey> keys;
  // Lines that are not keys are dropped without a word. If every line is dropped, the list is
  // empty and every signature check ends in UnknownKey.
  for (const std::string& line : lines)
    if (std::optional<TReleaseKey> key = ParseReleaseKey(line)) keys.push_back(*key);
  return keys;
}

std::optional<TManifest> ParseManifest(std::string_view text) {
  TManifest manifest;
  for (const std::string_view line : SplitLines(text)) {
    // The 67 characters are 64 hex digits, a blank, the mode mark and at least one character of
    // name, so the name begins at 66 and is never empty.
    if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
      return std::nullopt;
    platform::Sha256Digest digest{};
    // Each digest byte takes two characters, so a 32-byte digest reads columns 0 to 63 and nothing
    // further.
    for (std::size_t i = 0; i < digest.size(); ++i) {
      const int high = HexValue(line[2 * i]);
      const int low = HexValue(line[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    // An escaped name starts its line with "\", which is no hex digit and
    // so is refused above.
    const std::string_view name = line.substr(66);
    if (!IsPlainFileName(name)) return std::nullopt;
    const auto [at, added] = manifest.emplace(std::string(name), digest);
    // A name listed twice with the same digest is accepted, and only a conflicting second digest
    // rejects the whole manifest.
    if (!added && at->second != digest) return std::nullopt;
  }
  return manifest;
}

std::optional<TReleaseSignature> ParseSignature(std::string_view text) {
  const std::vector<std::string_view> lines = SplitLines(text);
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  // There must be exactly four lines, so a trailing blank line, which SplitLines keeps as a fifth,
  // is refused.
  if (lines.size() != 4 || !StartsWith(lines[0], kUntrusted) || !StartsWith(lines[2], kTrusted))
    return std::nullopt;
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
  // line is the bare 64-byte signature.
  const std::optional<std::string> signature = Base64Line(lines[1], 74);
  const std::optional<std::string> global = Base64Line(lines[3], 64);
  if (!signature || !global) return std::nullopt;
  TReleaseSignature result;
  if (StartsWith(*signature, "ED"))
    result.Prehashed = true;
  else if (StartsWith(*signature, "Ed"))
    result.Prehashed = false;
  else
    return std::nullopt;
  result.KeyId = Take<8>(*signature, 2);
  result.Signature = Take<64>(*signature, 10);
  result.TrustedComment = std::string(lines[2].substr(kTrusted.size()));
  result.GlobalSignature = Take<64>(*global, 0);
  return result;
}

const char* ReleaseFailureText(TReleaseFailure failure, std::uint8_t language) {
  // Any language value other than 1 gets the English text.
  const bool chinese = language == 1;
  switch (failure) {
    case TReleaseFailure::None:
      return "";
    case TReleaseFailure::NotSigned:
      return chinese ? "未簽署" : "not signed";
    case TReleaseFailure::SignatureInvalid:
      return chinese ? "簽章無效" : "the signature is not valid";
    case TReleaseFailure::UnknownKey:
      return chinese ? "簽章金鑰不明" : "signed with an unknown key";
    case TReleaseFailure::Altered:
      return chinese ? "檔案已被更改" : "altered";
    case TReleaseFailure::NotListed:
      return chinese ? "不在簽署清單中" : "not in the signed list";
  }
  return "";
}

TReleaseFailure VerifyManifestSignature(const std::vector<TReleaseKey>& keys,
                                        std::string_view edition, std::string_view manifestText,
                                        std::string_view signatureText) {
  const std::optional<TReleaseSignature> signature = ParseSignature(signatureText);
  if (!signature) return TReleaseFailure::SignatureInvalid;
  // Only the first key with a matching id is tried, so a second key with the same id is never
  // used.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const TReleaseKey& k) { return k.KeyId == signature->KeyId; });
  if (key == keys.end()) return TReleaseFailure::UnknownKey;
  bool valid = false;
  // For "ED" the verified message is the 64-byte BLAKE2b-512 digest of the manifest, not the
  // manifest text itself.
  if (signature->Prehashed) {
    const platform::Blake2b512Digest digest = platform::Blake2b512(manifestText);
    valid = platform::VerifyEd25519(
        key->PublicKey, signature->Signature,
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  } else {
    valid = platform::VerifyEd25519(key->PublicKey, signature->Signature, manifestText);
  }
  // The global signature binds the trusted comment, and with it the
  // edition's name, to this signature.
  std::string global(reinterpret_cast<const char*>(signature->Signature.data()),
                     signature->Signature.size());
  global += signature->TrustedComment;
  // The global signature must verify as well as the file signature, and both must hold before the
  // edition check counts.
  valid = valid && platform::VerifyEd25519(key->PublicKey, signature->GlobalSignature, global);
  // The trailing blank keeps a name from matching a longer one. Example: for edition "TKV" the
  // prefix is "TKV ", so a comment starting "TKV1 " fails.
  const std::string editionPrefix = std::string(edition) + " ";
  if (!valid || !StartsWith(signature->TrustedComment, editionPrefix))
    return TReleaseFailure::SignatureInvalid;
  return TReleaseFailure::None;
}

TReleaseVerdict CheckRelease(const std::vector<TReleaseKey>& keys, std::string_view edition,
                             const std::optional<std::string>& manifestText,
                             const std::optional<std::string>& signatureText,
                             const std::vector<TReceivedFile>& received) {
  TReleaseVerdict verdict;
  const auto isInstaller = [](const TReceivedFile& f) {
    return f.RemoteName == kInstallerRemoteName;
  };
  // Without an installer nothing would be started, so the verdict stays None even when the
  // manifest or its signature is missing.
  if (std::none_of(received.begin(), received.end(), isInstaller)) return verdict;

  // Nothing can be checked without a manifest that the vendor's key vouches
  // for: the installer goes, and the manifest is named.
  const auto failAll = [&](TReleaseFailure failure) {
    verdict.Failure = failure;
    verdict.FileName = kManifestName;
    verdict.Untrusted = {kInstallerRemoteName};
    return verdict;
  };
  if (!manifestText || !signatureText) return failAll(TReleaseFailure::NotSigned);
  const TReleaseFailure signatureFailure =
      VerifyManifestSignature(keys, edition, *manifestText, *signatureText);
  if (signatureFailure != TReleaseFailure::None) return failAll(signatureFailure);
  const std::optional<TManifest> manifest = ParseManifest(*manifestText);
  // A manifest whose signature verifies but whose lines do not read counts as NotSigned, not
  // SignatureInvalid.
  if (!manifest) return failAll(TReleaseFailure::NotSigned);

  for (const TReceivedFile& file : received) {
    // The manifest and its signature are skipped because no manifest can list its own digest.
    if (file.RemoteName == kManifestName || file.RemoteName == kSignatureName) continue;
    const auto listed = manifest->find(file.RemoteName);
    const TReleaseFailure failure = listed == manifest->end()       ? TReleaseFailure::NotListed
                                    : listed->second != file.Digest ? TReleaseFailure::Altered
                                                                    : TReleaseFailure::None;
    if (failure == TReleaseFailure::None) continue;
    // Only the first failing file is kept in Failure and FileName; later failures only add their
    // names to Untrusted.
    if (verdict.Failure == TReleaseFailure::None) {
      verdict.Failure = failure;
      verdict.FileName = file.RemoteName;
    }
    // A file retrieved twice under one remote name is listed once in Untrusted.
    if (std::find(verdict.Untrusted.begin(), verdict.Untrusted.end(), file.RemoteName) ==
        verdict.Untrusted.end())
      verdict.Untrusted.push_back(file.RemoteName);
  }
  // The installer is added last and only if not already listed, so it is always named when
  // anything failed.
  if (verdict.Failure != TReleaseFailure::None &&
      std::find(verdict.Untrusted.begin(), verdict.Untrusted.end(), kInstallerRemoteName) ==
          verdict.Untrusted.end())
    verdict.Untrusted.push_back(kInstallerRemoteName);
  return verdict;
}

void TReceivedFiles::Clear() {
  active_ = false;
  files_.clear();
}

void TReceivedFiles::Begin(std::string remoteName, std::string localName) {
  // Resetting the hash here drops whatever an earlier Begin that had no Done had hashed.
  hash_.Reset();
  current_ = TReceivedFile{std::move(remoteName), {}, std::move(localName)};
  active_ = true;
}

void TReceivedFiles::Block(const char* data, std::size_t count) {
  // Blocks that arrive while no retrieve is active, after Done, Clear or before any Begin, are not
  // hashed.
  if (active_) hash_.Update(data, count);
}

void TReceivedFiles::Done() {
  // A Done with no Begin, or a second Done, stores nothing.
  if (!active_) return;
  active_ = false;
  current_.Digest = hash_.Final();
  files_.push_back(std::move(current_));
}

const TReceivedFile* TReceivedFiles::Find(std::string_view remoteName) const {
  // The search runs backwards, so the latest retrieve under a name wins over older ones.
  for (auto file = files_.rbegin(); file != files_.rend(); ++file)
    if (file->RemoteName == remoteName) return &*file;
  return nullptr;
}

std::optional<std::string> ReadReleaseFile(const std::string& nativePath, std::size_t limit) {
  std::ifstream in(nativePath, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char block[4096];
  // The last short block makes read return false, but gcount is still above zero, so its bytes are
  // appended before the loop ends.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<std::size_t>(in.gcount()));
    // The size is checked after each block, so at most limit plus 4096 bytes are ever held. A file
    // of exactly limit bytes is accepted.
    if (text.size() > limit) return std::nullopt;
  }
  // Reaching end of file sets fail and eof but not bad, so only a real read error is refused here.
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<platform::Sha256Digest> Sha256OfFile(const std::string& nativePath) {
  std::ifstream in(nativePath, std::ios::binary);
  if (!in) return std::nullopt;
  platform::Sha256 hash;
  std::vector<char> block(1 << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    hash.Update(block.data(), static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return hash.Final();
}
