// Certificates and TLS servers for tests, made with the openssl command:
// a test authority that the tests' processes trust in place of the
// system's store (SSL_CERT_FILE), a certificate it signed for "localhost"
// and 127.0.0.1, another for a foreign name only, and a self-signed one for
// 127.0.0.1. And "openssl s_server" on a free port of 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Tls.h"
#include "support/TempPath.h"

extern char** environ;

class TlsCertificates {
 public:
  // Made once per test program, in a folder removed at its end.
  static const TlsCertificates& Get() {
    static const TlsCertificates certificates;
    return certificates;
  }
  // The test authority becomes the only one trusted by this process's TLS
  // clients; call before the first channel is made.
  static void TrustTestAuthority() {
    const TlsCertificates& c = Get();
    setenv("SSL_CERT_FILE", c.Path("ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", c.Path("no-such-folder").c_str(), 1);
  }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  std::string Text(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The certificates, each with its key beside it as <name>.key: "signed"
  // (localhost and 127.0.0.1, by the authority), "foreign" (other.invalid
  // only, by the authority), "self" (127.0.0.1, self-signed).
  static constexpr const char* Signed = "signed";
  static constexpr const char* Foreign = "foreign";
  static constexpr const char* Self = "self";

  // The pin of a certificate as curl's documentation makes it, with the
  // openssl command, so that the program's own reading is checked against it.
  std::string PinByCommand(const std::string& name) const {
    return "sha256//" + Command("openssl x509 -in '" + Path(name + ".pem") +
                                "' -pubkey -noout | openssl pkey -pubin -outform der | "
                                "openssl dgst -sha256 -binary | base64");
  }

  static std::string Command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    return out;
  }

  ~TlsCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  TlsCertificates() {
    folder_ = MakeTempFolder("tkv-tls-");
    if (folder_.empty()) return;
    const std::string at = "cd '" + folder_.string() + "' && ";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    Run(at + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.pem -days 30 -subj '/CN=TKV test authority'" +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" + quiet);
    const auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san) {
      Run(at + "openssl req -new " + key + " -keyout " + name + ".key -out " + name +
          ".csr -subj '/CN=" + cn + "'" + quiet);
      Run(at + "printf 'subjectAltName=" + san + "\\nextendedKeyUsage=serverAuth\\n' > " + name +
          ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key " +
          "-CAcreateserial -days 30 -extfile " + name + ".ext -out " + name + ".pem" + quiet);
    };
    leaf(Signed, "localhost", "DNS:localhost,IP:127.0.0.1");
    leaf(Foreign, "other.invalid", "DNS:other.invalid");
    Run(at + "openssl req -x509 " + key + " -keyout self.key -out self.pem -days 30" +
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1" + quiet);
  }
  static void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
  }

  std::filesystem::path folder_;
};

// "openssl s_server" on a free port of 127.0.0.1 for the given number of
// connections (it ends after): by default it answers each line with the
// line reversed ("-rev"); with "-www" it answers an HTTP request and closes.
// Or any other peer program that prints "ACCEPT 127.0.0.1:<port>" once it
// listens, as s_server does.
class TlsEchoServer {
 public:
  TlsEchoServer(const std::string& certificate, int connections = 1, const char* mode = "-rev") {
    const TlsCertificates& c = TlsCertificates::Get();
    Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", c.Path(certificate + ".pem"),
           "-key", c.Path(certificate + ".key"), mode, "-naccept", std::to_string(connections)});
  }
  explicit TlsEchoServer(std::vector<std::string> program) { Start(std::move(program)); }
  ~TlsEchoServer() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  TlsEchoServer(const TlsEchoServer&) = delete;
  TlsEchoServer& operator=(const TlsEchoServer&) = delete;

  int Port() const { return port_; }

 private:
  void Start(std::vector<std::string> args) {
    const TlsCertificates& c = TlsCertificates::Get();
    log_ = c.Path("s_server-" + std::to_string(getpid()) + "-" + std::to_string(++count_) + ".log");
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The port is in its "ACCEPT 127.0.0.1:<port>" line.
    for (int i = 0; i < 400 && pid_ != 0 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(log_);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("ACCEPT 127.0.0.1:", 0) == 0) port_ = std::stoi(line.substr(17));
    }
  }

  static inline int count_ = 0;
  std::string log_;
  pid_t pid_ = 0;
  int port_ = 0;
};
