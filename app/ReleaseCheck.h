// The check of a signed release: whether the files of one edition folder
// are the ones the vendor signed.
//
// The vendor's tools write two files beside the others of the folder (the
// formats are those of sha256sum and minisign):
//   - "SHA256SUMS", the manifest: one line per file, the SHA-256 of the
//     file in 64 hex digits, a blank, a blank or "*", and the file's name;
//   - "SHA256SUMS.minisig", the manifest's signature: an untrusted comment
//     line, the signature line (algorithm, key id, Ed25519 signature, in
//     base64), a trusted comment line and the global signature line, the
//     Ed25519 signature of the signature bytes followed by the trusted
//     comment's text.
// A signature vouches for a manifest when its key id is that of a trusted
// key, both signatures verify with that key, and the trusted comment begins
// with the edition's name and a blank. The manifest then vouches for every
// file whose SHA-256 it gives under the file's remote name.
//
// Nothing here talks to a server or shows anything: the readers take bytes
// and the decision takes digests, so all of it is tested and fuzzed alone.
// The readers refuse what they do not fully understand; no input makes them
// read out of bounds or take memory beyond a few times its size.
//
// Threads: any; nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Crypto.h"

// The remote names of the two files of a signed edition folder.
inline constexpr const char* kManifestName = "SHA256SUMS";
inline constexpr const char* kSignatureName = "SHA256SUMS.minisig";
// The installer's remote name; it is checked under this name whatever the
// local name it is stored under.
inline constexpr const char* kInstallerRemoteName = "Setup.exe";

// A plain file name of an edition folder: not empty, not "." or "..", with
// no "/", "\", drive colon or control character (below 0x20, or 0x7F).
// Anything else would name a file outside the folder, or a name that a
// listing line or a manifest line cannot carry unchanged.
bool IsPlainFileName(std::string_view name);

// Strict standard base64 (RFC 4648, section 4): whole groups of four, "="
// only as the padding of the last group, and the unused bits of the last
// character zero. nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

// A minisign public key: the key id and the Ed25519 key.
struct TReleaseKey {
  std::array<std::uint8_t, 8> KeyId{};
  platform::Ed25519PublicKey PublicKey{};
};

// The base64 line of a minisign ".pub" file: 42 bytes, "Ed", the key id,
// the public key. nullopt for anything else.
std::optional<TReleaseKey> ParseReleaseKey(std::string_view base64);
// The keys of those lines that are keys; the others are left out, so that
// nothing verifies with them.
std::vector<TReleaseKey> ParseReleaseKeys(const std::vector<std::string>& lines);

// The manifest: remote name -> SHA-256. nullopt when any line is not of
// the form above, names a file that is no plain file name, starts with "\"
// (sha256sum's mark of an escaped name), or when a name stands twice with
// two different digests. Lines end in LF; a CR before it is taken off; the
// last line may lack its LF. Hex digits may be of either case.
using TManifest = std::map<std::string, platform::Sha256Digest, std::less<>>;
std::optional<TManifest> ParseManifest(std::string_view text);

// A minisign signature file, read but not yet verified.
struct TReleaseSignature {
  // True for the "ED" algorithm (the signature is over the BLAKE2b-512 of
  // the signed file), false for "Ed" (over the file itself).
  bool Prehashed = true;
  std::array<std::uint8_t, 8> KeyId{};
  platform::Ed25519Signature Signature{};
  std::string TrustedComment;  // without the "trusted comment: " prefix
  platform::Ed25519Signature GlobalSignature{};
};

// The four lines of a signature file (each ending in LF, a CR before it
// taken off; the last LF may be missing; nothing may follow). nullopt when
// a line is missing, lacks its prefix, is not base64 of the right length,
// or names an unknown algorithm.
std::optional<TReleaseSignature> ParseSignature(std::string_view text);

// Why a set of files is not trusted.
enum class TReleaseFailure : std::uint8_t {
  None,              // trusted
  NotSigned,         // no manifest, no signature, or a manifest that does not read
  SignatureInvalid,  // a signature that does not read or verify, or names another edition
  UnknownKey,        // signed with a key that is not trusted
  Altered,           // the file's SHA-256 is not the manifest's
  NotListed,         // the manifest does not name the file
};

// The reason as the warning box says it, in language 0 (English) or 1
// (Traditional Chinese).
const char* ReleaseFailureText(TReleaseFailure failure, std::uint8_t language);

// Whether signatureText is a signature, by one of keys, of manifestText,
// for edition: None, SignatureInvalid or UnknownKey.
TReleaseFailure VerifyManifestSignature(const std::vector<TReleaseKey>& keys,
                                        std::string_view edition, std::string_view manifestText,
                                        std::string_view signatureText);

// A file received from an edition folder and the SHA-256 of its bytes.
struct TReceivedFile {
  std::string RemoteName;
  platform::Sha256Digest Digest{};
  std::string LocalName = {};  // where it was stored; the check does not look at it
};

// The files of one run, each hashed in one pass while its blocks arrive,
// so that the check after the run reads none of them again. One retrieve
// at a time: Begin, any number of Block calls, then Done when it ended
// well; a Begin without Done forgets the unfinished file.
class TReceivedFiles {
 public:
  void Clear();
  void Begin(std::string remoteName, std::string localName);
  void Block(const char* data, std::size_t count);
  void Done();
  const std::vector<TReceivedFile>& Files() const { return files_; }
  // The latest file received under this remote name; nullptr when none.
  const TReceivedFile* Find(std::string_view remoteName) const;

 private:
  platform::Sha256 hash_;
  bool active_ = false;
  TReceivedFile current_;
  std::vector<TReceivedFile> files_;
};

// The decision over the files of one edition folder.
struct TReleaseVerdict {
  TReleaseFailure Failure = TReleaseFailure::None;
  // The file the warning names: the manifest's name when the manifest or
  // its signature failed, otherwise the first received file that failed.
  std::string FileName;
  // The remote names of the files that must not stay: the installer
  // whenever anything failed, and every file that failed its own check.
  // When the manifest or its signature failed nothing could be checked,
  // and only the installer is named.
  std::vector<std::string> Untrusted;
};

// Checks the files received from the folder of edition, in the order
// given. The manifest and its signature are given as received (nullopt
// when they did not arrive) and are not among the files checked. When the
// installer is not among received, nothing is decided: the verdict is
// None, since there is nothing to start. Otherwise the manifest's
// signature must verify (VerifyManifestSignature), the manifest must read,
// and each received file must be named in it with its digest.
TReleaseVerdict CheckRelease(const std::vector<TReleaseKey>& keys, std::string_view edition,
                             const std::optional<std::string>& manifestText,
                             const std::optional<std::string>& signatureText,
                             const std::vector<TReceivedFile>& received);

// Reads a whole file of at most limit bytes, by its native path; nullopt
// when it cannot be read or is larger.
std::optional<std::string> ReadReleaseFile(const std::string& nativePath, std::size_t limit);
// The SHA-256 of a file, by its native path; nullopt when it cannot be read.
std::optional<platform::Sha256Digest> Sha256OfFile(const std::string& nativePath);

// The largest manifest and signature file the program reads.
inline constexpr std::size_t kMaxManifestSize = 1 << 20;
inline constexpr std::size_t kMaxSignatureSize = 1 << 16;
