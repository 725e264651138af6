// The check of a signed release against keys, manifests and signatures
// made by the real minisign and sha256sum.
#include "app/ReleaseCheck.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Minisign.h"
#include "support/CaseNames.h"
#include "support/TempPath.h"

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

namespace fs = std::filesystem;
using namespace minisign_tools;

// The files of an edition folder as the vendor publishes them.
const std::map<std::string, std::string> kFiles = {
    {"Setup.exe", "#!/bin/sh\necho installing\n"},
    {"Data.bin", std::string("\x00\x01\xff\r\n\x1a", 6)},
    {"ReadMe.txt", "Read me first.\r\n"},
};

// Hashes bytes in memory with the program's own SHA-256, so expected digests never depend on
// sha256sum, which only writes the manifest text.
platform::Sha256Digest Digest(const std::string& bytes) {
  platform::Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.Final();
}

// The text is taken by value, so the caller's copy stays intact; at must be below the size. XOR
// with 0x20 always changes the byte, for example 'a' (0x61) becomes 'A' (0x41).
std::string ChangeOneByte(std::string text, std::size_t at) {
  text[at] = static_cast<char>(text[at] ^ 0x20);
  return text;
}

// Three key pairs made once: A and B may be compiled in, C never is.
class Keys {
 public:
  // The function-local static makes the three key pairs on first use, once per test process, and
  // later calls share them; the destructor removes the folder when the process ends.
  static Keys& Get() {
    static Keys keys;
    return keys;
  }
  fs::path Folder;
  KeyPair A, B, C;

 private:
  Keys() {
    Folder = MakeTempFolder("tkv-release-keys-");
    // Every test here depends on these keys, so the run stops outright when no folder can be made.
    if (Folder.empty()) std::abort();
    A = MakeKeyPair(Folder, "a");
    B = MakeKeyPair(Folder, "b");
    C = MakeKeyPair(Folder, "c");
  }
  // Errors are ignored here: no failure can be reported while statics are being destroyed.
  ~Keys() {
    std::error_code ignored;
    fs::remove_all(Folder, ignored);
  }
};

// On a refused line, the test records a failure and carries on with a default key, which cannot
// match any signature.
TReleaseKey Key(const KeyPair& pair) {
  std::optional<TReleaseKey> key = ParseReleaseKey(pair.PublicKey);
  EXPECT_TRUE(key.has_value()) << pair.PublicKey;
  return key.value_or(TReleaseKey{});
}

// One run's inputs to the check, starting from a good set signed with A
// for TKV1, and A compiled in.
struct TRunSet {
  // A fresh temporary folder for each test; Sums and SignWith write below it.
  fs::path Work;
  std::string Edition = "TKV1";
  std::vector<TReleaseKey> Keys;
  // An empty optional stands for a missing SHA256SUMS file, and likewise for the .minisig file
  // below.
  std::optional<std::string> Manifest;
  std::optional<std::string> Signature;
  // Starts as an exact copy of the published files; cases change, add or erase entries to model
  // what arrived on disk.
  std::map<std::string, std::string> Received = kFiles;

  std::string Sums(const std::map<std::string, std::string>& files) const {
    return Sha256Sums(Work / "sums", files);
  }
  // The default trusted comment is the edition, a blank, then a date. Cases that use another
  // edition or comment pass their own.
  std::string SignWith(const KeyPair& key, const std::string& text,
                       const std::string& comment = "TKV1 2026-12-13", bool legacy = false) const {
    return Sign(Work / "sign", key, text, comment, legacy);
  }
  std::vector<TReceivedFile> ReceivedFiles() const {
    std::vector<TReceivedFile> files;
    // The installer last: the check's first failing file is the first in
    // the order received, and the installer is seldom that.
    for (const auto& [name, bytes] : Received)
      if (name != "Setup.exe") files.push_back({name, Digest(bytes)});
    // When a case erases the installer, it is simply left out of the list.
    if (Received.count("Setup.exe") != 0)
      files.push_back({"Setup.exe", Digest(Received.at("Setup.exe"))});
    return files;
  }
};

// One table row: Change turns the good set into the case's set, and the last three fields are the
// expected verdict's failure, file name and list of untrusted files.
struct TCheckCase {
  const char* Name;
  std::function<void(TRunSet&)> Change;
  TReleaseFailure Failure;
  const char* FileName;
  std::vector<std::string> Untrusted;
};

class CheckReleaseTest : public ::testing::TestWithParam<TCheckCase> {
 protected:
  // The manifest must be made before the signature, because A signs the manifest's exact text.
  void SetUp() override {
    set_.Work = MakeTempFolder("tkv-release-");
    // ASSERT ends SetUp, and with it the test, when no work folder could be made.
    ASSERT_FALSE(set_.Work.empty());
    set_.Keys = {Key(Keys::Get().A)};
    set_.Manifest = set_.Sums(kFiles);
    set_.Signature = set_.SignWith(Keys::Get().A, *set_.Manifest);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(set_.Work, ignored);
  }
  TRunSet set_;
};

// Most failures of the manifest or signature as a whole expect the installer as the only untrusted
// file. A failure of one listed file adds that file before Setup.exe.
const std::vector<std::string> kInstallerOnly = {"Setup.exe"};

// The first row is the unchanged good set. Each later row changes one thing and expects the first
// reason the check gives for it.
const TCheckCase kCheckCases[] = {
    {"GoodSet", [](TRunSet&) {}, TReleaseFailure::None, "", {}},
    {"GoodSetOfTheOlderForm",
     [](TRunSet& s) { s.Signature = s.SignWith(Keys::Get().A, *s.Manifest, "TKV1 x", true); },
     TReleaseFailure::None,
     "",
     {}},
    {"GoodSetOfTheOtherEdition",
     [](TRunSet& s) {
       // The manifest stays the same; only the edition and the comment's leading name change,
       // together.
       s.Edition = "TKV";
       s.Signature = s.SignWith(Keys::Get().A, *s.Manifest, "TKV 2026-12-13");
     },
     TReleaseFailure::None,
     "",
     {}},
    {"ManifestChangedByOneByte", [](TRunSet& s) { s.Manifest = ChangeOneByte(*s.Manifest, 70); },
     TReleaseFailure::SignatureInvalid, "SHA256SUMS", kInstallerOnly},
    {"OtherFileChangedInstallerIntact",
     [](TRunSet& s) { s.Received["Data.bin"] = ChangeOneByte(s.Received["Data.bin"], 2); },
     TReleaseFailure::Altered,
     "Data.bin",
     {"Data.bin", "Setup.exe"}},
    {"InstallerChangedByOneByte",
     [](TRunSet& s) { s.Received["Setup.exe"] = ChangeOneByte(s.Received["Setup.exe"], 12); },
     TReleaseFailure::Altered, "Setup.exe", kInstallerOnly},
    {"InstallerNotInTheManifest",
     [](TRunSet& s) {
       // The set is re-signed, so the signature holds and only the missing line for the installer
       // is left to fail.
       auto files = kFiles;
       files.erase("Setup.exe");
       s.Manifest = s.Sums(files);
       s.Signature = s.SignWith(Keys::Get().A, *s.Manifest);
     },
     TReleaseFailure::NotListed, "Setup.exe", kInstallerOnly},
    {"ExtraFileReceived",
     [](TRunSet& s) { s.Received["Extra.dll"] = "MZ"; },
     TReleaseFailure::NotListed,
     "Extra.dll",
     {"Extra.dll", "Setup.exe"}},
    {"OtherEditionsSetInThisFolder", [](TRunSet& s) { s.Edition = "TKV"; },
     TReleaseFailure::SignatureInvalid, "SHA256SUMS", kInstallerOnly},
    {"EditionNameWithoutItsBlank",
     [](TRunSet& s) { s.Signature = s.SignWith(Keys::Get().A, *s.Manifest, "TKV1-2026"); },
     TReleaseFailure::SignatureInvalid, "SHA256SUMS", kInstallerOnly},
    {"KeyNotCompiledIn", [](TRunSet& s) { s.Signature = s.SignWith(Keys::Get().C, *s.Manifest); },
     TReleaseFailure::UnknownKey, "SHA256SUMS", kInstallerOnly},
    {"TrustedCommentEdited",
     [](TRunSet& s) {
       // Overwrites the four characters "TKV1" in the file's trusted comment line, giving "TKV
       // 2026-12-13". The edition is set to match, so the file parses and only the signature over
       // the comment can catch the edit.
       const std::size_t at = s.Signature->find("TKV1 2026");
       s.Signature->replace(at, 4, "TKV ");
       s.Edition = "TKV";
     },
     TReleaseFailure::SignatureInvalid, "SHA256SUMS", kInstallerOnly},
    {"TrustedCommentEditedSameEdition",
     [](TRunSet& s) { s.Signature->replace(s.Signature->find("2026-12-13"), 10, "2027-01-01"); },
     TReleaseFailure::SignatureInvalid, "SHA256SUMS", kInstallerOnly},
    {"SignatureLineOfAnotherSignature",
     [](TRunSet& s) {
       // The signature of another set by the same key, under this set's
       // trusted comment: the global signature no longer matches.
       const std::string other = s.SignWith(Keys::Get().A, "x\n");
       // Returns the second line of a signature file: the text between the first and second LF.
       const auto line2 = [](const std::string& t) {
         const std::size_t a = t.find('\n') + 1;
         return t.substr(a, t.find('\n', a) - a);
       };
       s.Signature->replace(s.Signature->find(line2(*s.Signature)), line2(*s.Signature).size(),
                            line2(other));
       // The manifest and the received files become the ones the borrowed line was made for.
       s.Manifest = "x\n";
       s.Received = {{"Setup.exe", "x"}};
     },
     TReleaseFailure::SignatureInvalid, "SHA256SUMS", kInstallerOnly},
    {"SignatureTruncated", [](TRunSet& s) { s.Signature->resize(s.Signature->size() / 2); },
     TReleaseFailure::SignatureInvalid, "SHA256SUMS", kInstallerOnly},
    {"SignatureGarbage", [](TRunSet& s) { s.Signature = std::string(300, '\x9c'); },
     TReleaseFailure::SignatureInvalid, "SHA256SUMS", kInstallerOnly},
    {"ManifestNamesDotDot",
     [](TRunSet& s) {
       // The extra line is re-signed, so the signature is good. The expected NotSigned then comes
       // from the manifest's name "../x" being refused.
       s.Manifest = *s.Manifest + std::string(64, 'a') + "  ../x\n";
       s.Signature = s.SignWith(Keys::Get().A, *s.Manifest);
     },
     TReleaseFailure::NotSigned, "SHA256SUMS", kInstallerOnly},
    {"ManifestNameWithBackslash",
     [](TRunSet& s) {
       // As above, but the refused name contains a backslash.
       s.Manifest = *s.Manifest + std::string(64, 'a') + "  sub\\x\n";
       s.Signature = s.SignWith(Keys::Get().A, *s.Manifest);
     },
     TReleaseFailure::NotSigned, "SHA256SUMS", kInstallerOnly},
    {"ManifestNameTwiceWithTwoHashes",
     [](TRunSet& s) {
       // Data.bin is now listed twice with two different digests, under a good signature.
       s.Manifest = *s.Manifest + std::string(64, 'a') + "  Data.bin\n";
       s.Signature = s.SignWith(Keys::Get().A, *s.Manifest);
     },
     TReleaseFailure::NotSigned, "SHA256SUMS", kInstallerOnly},
    {"NoManifest", [](TRunSet& s) { s.Manifest.reset(); }, TReleaseFailure::NotSigned, "SHA256SUMS",
     kInstallerOnly},
    {"NoSignature", [](TRunSet& s) { s.Signature.reset(); }, TReleaseFailure::NotSigned,
     "SHA256SUMS", kInstallerOnly},
    {"TwoKeysFirstSigning",
     [](TRunSet& s) { s.Keys.push_back(Key(Keys::Get().B)); },
     TReleaseFailure::None,
     "",
     {}},
    {"TwoKeysSecondSigning",
     [](TRunSet& s) {
       // Both keys are compiled in, and B signs; the order of the keys must not matter.
       s.Keys.push_back(Key(Keys::Get().B));
       s.Signature = s.SignWith(Keys::Get().B, *s.Manifest);
     },
     TReleaseFailure::None,
     "",
     {}},
    {"OnlyTheOtherKeyCompiledIn", [](TRunSet& s) { s.Keys = {Key(Keys::Get().B)}; },
     TReleaseFailure::UnknownKey, "SHA256SUMS", kInstallerOnly},
    {"NoKeyCompiledIn", [](TRunSet& s) { s.Keys.clear(); }, TReleaseFailure::UnknownKey,
     "SHA256SUMS", kInstallerOnly},
    {"InstallerNotReceivedDecidesNothing",
     [](TRunSet& s) {
       // The installer is absent, another file is altered and there is no signature. The expected
       // verdict is still None, with nothing untrusted.
       s.Received.erase("Setup.exe");
       s.Received["Data.bin"] = "altered";
       s.Signature.reset();
     },
     TReleaseFailure::None,
     "",
     {}},
    {"NamedFileNotReceivedIsNoError",
     [](TRunSet& s) { s.Received.erase("ReadMe.txt"); },
     TReleaseFailure::None,
     "",
     {}},
};

// Each row starts from the good set made in SetUp, applies its change, and compares all three
// parts of the verdict.
TEST_P(CheckReleaseTest, Decides) {
  const TCheckCase& c = GetParam();
  c.Change(set_);
  const TReleaseVerdict verdict =
      CheckRelease(set_.Keys, set_.Edition, set_.Manifest, set_.Signature, set_.ReceivedFiles());
  EXPECT_EQ(verdict.Failure, c.Failure);
  EXPECT_EQ(verdict.FileName, c.FileName);
  EXPECT_EQ(verdict.Untrusted, c.Untrusted);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckReleaseTest, ::testing::ValuesIn(kCheckCases), RowName());

TEST(CheckRelease, ManifestAndSignatureAmongTheReceivedAreNotChecked) {
  TReleaseVerdict verdict;
  const auto keys = std::vector<TReleaseKey>{Key(Keys::Get().A)};
  // The subfolder lies under the shared key folder, so it is removed with the keys at process
  // exit.
  fs::path work = Keys::Get().Folder / "self";
  const std::string manifest = Sha256Sums(work, kFiles);
  const std::string signature = Sign(work, Keys::Get().A, manifest, "TKV1 2026");
  // The manifest and the signature are hashed as received files, yet neither is named in the
  // manifest. A None verdict shows that the check passes over them.
  std::vector<TReceivedFile> received = {{"SHA256SUMS", Digest(manifest)},
                                         {"SHA256SUMS.minisig", Digest(signature)},
                                         {"Setup.exe", Digest(kFiles.at("Setup.exe"))}};
  verdict = CheckRelease(keys, "TKV1", manifest, signature, received);
  EXPECT_EQ(verdict.Failure, TReleaseFailure::None);
}

// ---------------------------------------------------------------------------
// The readers alone.

TEST(ReleaseKey, ReadsAPublicKeyLineAndRefusesOthers) {
  const std::string line = Keys::Get().A.PublicKey;
  const std::string pub = ReadText(Keys::Get().Folder / "a.pub");
  const std::optional<TReleaseKey> key = ParseReleaseKey(line);
  ASSERT_TRUE(key.has_value());
  // minisign names the key by its id, printed as a little-endian number in
  // hexadecimal without leading zeros (an id whose top digit is 0 has 15).
  char id[17];
  // Reads the bytes from index 7 down to 0, so byte 0 ends lowest. For example, bytes 34 12
  // followed by six zeros give 0x1234, which prints as "1234".
  std::uint64_t number = 0;
  for (int i = 7; i >= 0; --i)
    number = number << 8 | key->KeyId[static_cast<std::size_t>(i)];
  // %llX prints upper-case digits without leading zeros; the 17 chars hold 16 digits and the NUL.
  std::snprintf(id, sizeof id, "%llX", static_cast<unsigned long long>(number));
  EXPECT_NE(pub.find(std::string("minisign public key ") + id), std::string::npos) << pub;

  // 52 characters are still whole base64 groups, so this cut is refused for its decoded length
  // alone.
  EXPECT_FALSE(ParseReleaseKey(line.substr(0, 52)));
  EXPECT_FALSE(ParseReleaseKey(line + "AAAA"));
  // A blank in place of the first character must be refused, not skipped.
  EXPECT_FALSE(ParseReleaseKey(" " + line.substr(1)));
  // "ED" is a signature's algorithm, never a key's.
  std::string ed = line;
  // The line keeps its length and stays valid base64; only the decoded algorithm bytes change.
  ed[1] = 'U';
  EXPECT_FALSE(ParseReleaseKey(ed));
}

TEST(Base64, DecodesStrictlyTheStandardForm) {
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("TWFu"), "Man");
  EXPECT_EQ(DecodeBase64("TWE="), "Ma");
  EXPECT_EQ(DecodeBase64("TQ=="), "M");
  // These are the standard alphabet's last two symbols, '+' and '/'; the URL-safe '-' and '_' are
  // refused below.
  EXPECT_EQ(DecodeBase64("+/+/"), std::string("\xfb\xff\xbf", 3));
  // The bad forms are a length that is not a multiple of 4, padding in the middle, too much
  // padding, data after padding, the URL-safe symbols, non-zero leftover bits ("TR==", "TWF="), a
  // trailing LF and a leading blank.
  for (const char* bad :
       {"TWF", "TW=u", "T===", "TWE=TWFu", "TWF-", "TWF_", "TR==", "TWF=", "TWFu\n", " TWF"})
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

TEST(Manifest, ReadsWhatSha256sumWritesInBothModes) {
  const std::string text = Sha256Sums(Keys::Get().Folder / "modes", kFiles);
  const std::optional<TManifest> manifest = ParseManifest(text);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->size(), kFiles.size());
  for (const auto& [name, bytes] : kFiles)
    EXPECT_EQ(manifest->at(name), Digest(bytes)) << name;
  // Binary mode's "*", upper-case digits, CR LF line ends, a last line
  // without its LF, and a name repeated with the same digest all read the
  // same.
  std::string other;
  for (const auto& [name, bytes] : kFiles) {
    // The digest starts 66 characters before its name: 64 hex digits, then two blanks.
    std::string hex = text.substr(text.find(name) - 66, 64);
    for (char& c : hex)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    other += hex + " *" + name + "\r\n";
  }
  // The first line again, without its LF: the same name and digest, as the last line of the file.
  other += text.substr(0, text.find('\n'));
  EXPECT_EQ(ParseManifest(other), manifest);
  // An empty file is a valid manifest that lists nothing, unlike the refused inputs below.
  EXPECT_EQ(ParseManifest(""), TManifest{});
}

TEST(Manifest, RefusesLinesThatAreNotSha256sumsOwn) {
  const std::string hex(64, 'a');
  // Among the refused lines: one blank or a tab as the separator, 63 digits, a non-hex digit, an
  // escaped name, names ".", "..", "a/b" and "C:x", control characters in a name, an empty line,
  // and a stray CR.
  for (const std::string& bad :
       {hex + "  ", hex + " " + "Setup.exe", hex + "\tSetup.exe", hex.substr(1) + "  Setup.exe",
        "\\" + hex + "  a\\\\b", hex + "  Setup.exe\n\n", hex + "  .", hex + "  ..", hex + "  a/b",
        hex + "  C:x", hex + "  a\tb", hex + "  a\x7f", "g" + hex.substr(1) + "  Setup.exe",
        hex + "  Setup.exe\r\r\n", "\n" + hex + "  Setup.exe"})
    EXPECT_FALSE(ParseManifest(bad)) << bad;
}

TEST(Signature, ReadsBothFormsAndRefusesBrokenFiles) {
  fs::path work = Keys::Get().Folder / "forms";
  const std::string ed = Sign(work, Keys::Get().A, "m\n", "TKV1 a");
  const std::string legacy = Sign(work, Keys::Get().A, "m\n", "TKV1 b", true);
  // By these asserts, the default form is read as prehashed and the -l form as not.
  const std::optional<TReleaseSignature> prehashed = ParseSignature(ed);
  const std::optional<TReleaseSignature> plain = ParseSignature(legacy);
  ASSERT_TRUE(prehashed && plain);
  EXPECT_TRUE(prehashed->Prehashed);
  EXPECT_FALSE(plain->Prehashed);
  EXPECT_EQ(prehashed->TrustedComment, "TKV1 a");
  EXPECT_EQ(prehashed->KeyId, Key(Keys::Get().A).KeyId);
  // A missing last LF and CR LF line ends are tolerated.
  EXPECT_TRUE(ParseSignature(ed.substr(0, ed.size() - 1)));
  std::string crlf;
  for (char c : ed)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ParseSignature(crlf)->TrustedComment, "TKV1 a");

  // Bad files: a blank or any line more, a line less, no prefix, and an
  // unknown algorithm ("EX").
  const std::size_t line3 = ed.find("trusted comment: ", ed.find('\n') + 1);
  for (const std::string& bad :
       {ed + "\n", ed + "extra\n", ed.substr(0, line3), "x" + ed.substr(1),
        ed.substr(0, line3) + "Trusted comment: TKV1 a\n" + ed.substr(ed.find('\n', line3) + 1),
        ed.substr(0, ed.find('\n') + 2) + "X" + ed.substr(ed.find('\n') + 3)})
    EXPECT_FALSE(ParseSignature(bad)) << bad;
}

TEST(FailureTexts, AreTheWarningsOwnInBothLanguages) {
  // Language 0 gives the English texts and 1 the Chinese ones, for each failure other than None.
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::NotSigned, 0), "not signed");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::SignatureInvalid, 0),
               "the signature is not valid");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::UnknownKey, 0), "signed with an unknown key");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::Altered, 0), "altered");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::NotListed, 0), "not in the signed list");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::NotSigned, 1), "未簽署");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::SignatureInvalid, 1), "簽章無效");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::UnknownKey, 1), "簽章金鑰不明");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::Altered, 1), "檔案已被更改");
  EXPECT_STREQ(ReleaseFailureText(TReleaseFailure::NotListed, 1), "不在簽署清單中");
}

TEST(ReleaseFiles, ReadWithinTheirLimitAndHashFromDisk) {
  const fs::path file = Keys::Get().Folder / "big.bin";
  // 200000 bytes in a pattern with no period of 256, large enough for the hash to take more than
  // one read from disk.
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7 + i / 251);
  WriteText(file, bytes);
  EXPECT_EQ(ReadReleaseFile(file, bytes.size()), bytes);
  // The limit is inclusive: a file of exactly the limit is read, while a limit one byte smaller
  // refuses it.
  EXPECT_FALSE(ReadReleaseFile(file, bytes.size() - 1));
  EXPECT_EQ(Sha256OfFile(file), Digest(bytes));
  // A missing file gives an empty optional, both when hashing and when reading.
  EXPECT_FALSE(Sha256OfFile(Keys::Get().Folder / "none"));
  EXPECT_FALSE(ReadReleaseFile(Keys::Get().Folder / "none", 10));
}

}  // namespace

namespace {

// What scripts/sign-edition writes is what the program trusts, for the
// edition of the folder's name only.
TEST(SignEdition, ItsSignedFolderIsTrustedForItsEditionOnly) {
  // By this test's comment, the script takes the edition from the folder's name.
  const fs::path folder = Keys::Get().Folder / "signed" / "Program_TKV1";
  fs::create_directories(folder);
  for (const auto& [name, bytes] : kFiles)
    WriteText(folder / name, bytes);
  // The script is given the folder, A's secret key and the date that ends the trusted comment.
  ASSERT_TRUE(minisign_tools::Run(std::string(TKV_SOURCE_DIR) + "/scripts/sign-edition '" +
                                  folder.string() + "' '" + Keys::Get().A.SecretKey.string() +
                                  "' 2026-12-13"));
  const std::optional<std::string> manifest =
      ReadReleaseFile(folder / "SHA256SUMS", kMaxManifestSize);
  const std::optional<std::string> signature =
      ReadReleaseFile(folder / "SHA256SUMS.minisig", kMaxSignatureSize);
  ASSERT_TRUE(manifest && signature);
  EXPECT_EQ(ParseManifest(*manifest)->size(), kFiles.size());
  EXPECT_EQ(ParseSignature(*signature)->TrustedComment, "TKV1 2026-12-13");
  std::vector<TReceivedFile> received;
  for (const auto& [name, bytes] : kFiles)
    received.push_back({name, *Sha256OfFile(folder / name)});
  const std::vector<TReleaseKey> keys = {Key(Keys::Get().A)};
  // Passes with the folder's own edition. The same files checked as "TKV" fail, because the
  // trusted comment starts with "TKV1 ".
  EXPECT_EQ(CheckRelease(keys, "TKV1", manifest, signature, received).Failure,
            TReleaseFailure::None);
  EXPECT_EQ(CheckRelease(keys, "TKV", manifest, signature, received).Failure,
            TReleaseFailure::SignatureInvalid);
}

}  // namespace
