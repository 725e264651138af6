// Keys, manifests and signatures made by the vendor's stock tools,
// minisign and sha256sum, for the tests of signed releases.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace minisign_tools {

namespace fs = std::filesystem;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a shell command line; its output goes nowhere unless it fails.
inline bool Run(const std::string& command) {
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// A key pair without a password, in folder/<name>.pub and folder/<name>.key.
struct KeyPair {
  fs::path SecretKey;
  std::string PublicKey;  // the base64 line of the .pub file
};

inline KeyPair MakeKeyPair(const fs::path& folder, const std::string& name) {
  const fs::path pub = folder / (name + ".pub");
  const fs::path key = folder / (name + ".key");
  EXPECT_TRUE(Run("minisign -G -W -f -p '" + pub.string() + "' -s '" + key.string() + "'"));
  const std::string text = ReadText(pub);
  const std::size_t second = text.find('\n') + 1;
  return {key, text.substr(second, text.find('\n', second) - second)};
}

// What sha256sum prints for the files, in the order of their names.
inline std::string Sha256Sums(const fs::path& folder,
                              const std::map<std::string, std::string>& files) {
  fs::create_directories(folder);
  std::string names;
  for (const auto& [name, bytes] : files) {
    WriteText(folder / name, bytes);
    names += " '" + name + "'";
  }
  const fs::path out = folder / "sums.out";
  EXPECT_TRUE(Run("cd '" + folder.string() + "' && sha256sum --" + names + " > sums.out"));
  return ReadText(out);
}

// The minisign signature of text, with the trusted comment given; the
// older "Ed" form when legacy.
inline std::string Sign(const fs::path& folder, const KeyPair& key, const std::string& text,
                        const std::string& trustedComment, bool legacy = false) {
  fs::create_directories(folder);
  const fs::path file = folder / "SHA256SUMS";
  WriteText(file, text);
  EXPECT_TRUE(Run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" +
                  key.SecretKey.string() + "' -m '" + file.string() + "' -t '" + trustedComment +
                  "'"));
  return ReadText(folder / "SHA256SUMS.minisig");
}

}  // namespace minisign_tools
