// The cryptography of signed releases, against the published test vectors
// of its three algorithms.
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Parses exactly 2N hex digits into N bytes, two digits per byte read by std::stoi in base 16; for
// example "d7" gives 0xd7. A length other than 2N is reported through EXPECT_EQ, and parsing still
// goes on.
template <std::size_t N>
std::array<std::uint8_t, N> Hex(std::string_view hex) {
  std::array<std::uint8_t, N> bytes{};
  EXPECT_EQ(hex.size(), 2 * N);
  for (std::size_t i = 0; i < N; ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return bytes;
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Ed25519Vector {
  std::string_view publicKey;
  std::string_view message;
  std::string_view signature;
};
// The first vector signs the empty message and the second signs the single byte 0x72.
const Ed25519Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, VerifiesTheRfcVectorsAndNothingChanged) {
  for (const Ed25519Vector& v : kRfc8032) {
    const auto key = Hex<32>(v.publicKey);
    const auto signature = Hex<64>(v.signature);
    EXPECT_TRUE(platform::VerifyEd25519(key, signature, v.message));
    // Appending one character changes the message, so the same signature must no longer verify.
    EXPECT_FALSE(platform::VerifyEd25519(key, signature, std::string(v.message) + "x"));
    // Flips the low bit of the first and last byte of each 32-byte half of the 64-byte signature,
    // so a change to either half must make verification fail.
    for (std::size_t at : {0u, 31u, 32u, 63u}) {
      auto bent = signature;
      bent[at] ^= 0x01;
      EXPECT_FALSE(platform::VerifyEd25519(key, bent, v.message)) << "byte " << at;
    }
    auto otherKey = key;
    // A one-bit change in the public key must also reject an otherwise valid signature.
    otherKey[5] ^= 0x40;
    EXPECT_FALSE(platform::VerifyEd25519(otherKey, signature, v.message));
  }
  // The two vectors do not stand in for each other.
  EXPECT_FALSE(platform::VerifyEd25519(Hex<32>(kRfc8032[0].publicKey),
                                       Hex<64>(kRfc8032[1].signature), kRfc8032[1].message));
}

TEST(Blake2b512, DigestOfAbcIsTheRfcOne) {
  // RFC 7693, appendix A.
  EXPECT_EQ(platform::Blake2b512("abc"),
            Hex<64>("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                    "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
}

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndFinalStartsAfresh) {
  // FIPS 180-4 examples: "abc" and the 448-bit message.
  const auto abc = Hex<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This is the 448-bit message, which is 56 bytes, so the loop below cuts it at 0, 7, … 56.
  const std::string_view two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const auto twoDigest =
      Hex<32>("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  platform::Sha256 hash;
  hash.Update("abc", 3);
  EXPECT_EQ(hash.Final(), abc);
  // Each pass feeds the message in two pieces around one empty piece. Because the same object is
  // reused after every Final, each pass also checks that Final restarts the state. At cut 56 the
  // whole message goes into the first piece and the last piece is empty.
  for (std::size_t cut = 0; cut <= two.size(); cut += 7) {
    hash.Update(two.data(), cut);
    hash.Update(two.data() + cut, 0);
    hash.Update(two.data() + cut, two.size() - cut);
    EXPECT_EQ(hash.Final(), twoDigest) << "cut at " << cut;
  }
  // Reset must discard the pending "zzz", so only "abc" is hashed afterwards.
  hash.Update("zzz", 3);
  hash.Reset();
  hash.Update("abc", 3);
  EXPECT_EQ(hash.Final(), abc);
}

}  // namespace
