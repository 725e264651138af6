// The client's explicit FTPS: the four real servers serving TLS only, in
// passive and active mode (login, listing, a large file byte for byte, the
// data connections resuming the control connection's session); the
// server's identity refused three ways and accepted by its pin; and
// servers that refuse AUTH TLS, close during the handshake or answer in
// clear text after 234, where the login must end without a word of it sent;
// and a server that refuses a data connection with 522, where the transfer
// fails once and the login stays usable.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FtpClientSupport.h"
#include "support/CaseNames.h"
#include "support/TlsPeers.h"

namespace {

using ::PrintTo;

using ftp_test::FtpClientTest;
using ftptest::FtpsFiles;
using ftptest::RealFtpServer;
using ftptest::Reply;
using ftptest::ScriptedFtpServer;

FtpsFiles Files(const char* certificate) {
  const TlsCertificates& c = TlsCertificates::Get();
  return FtpsFiles{c.Path(std::string(certificate) + ".pem"),
                   c.Path(std::string(certificate) + ".key")};
}

class FtpsTest : public FtpClientTest {
 protected:
  static void SetUpTestSuite() { TlsCertificates::TrustTestAuthority(); }

  void SetUp() override {
    FtpClientTest::SetUp();
    client->SetTlsMode(tmRequired);
  }

  // Starts the login and pumps until it is through or has failed and the
  // client has closed.
  void TryLogIn(std::uint16_t port) {
    client->SetWsPort(std::to_string(port));
    ASSERT_TRUE(client->Login());
    ASSERT_TRUE(PumpUntil([&] {
      return client->Has("status 3") || (client->HasPrefix("error") && !client->Connected());
    })) << Joined();
  }

  std::vector<std::string> Run(const std::function<bool()>& operation) {
    client->Events.clear();
    EXPECT_TRUE(operation());
    EXPECT_TRUE(PumpToOutcome(60000)) << Joined();
    return client->Events;
  }
};

struct SecuredServerCase {
  const char* name;
  std::function<std::unique_ptr<RealFtpServer>(const FtpsFiles&)> start;
  bool passive;
};

class FtpsRealServerTest : public FtpsTest,
                           public ::testing::WithParamInterface<SecuredServerCase> {};

TEST_P(FtpsRealServerTest, LoginListingAndALargeFileOverTls) {
  const std::unique_ptr<RealFtpServer> server = GetParam().start(Files(TlsCertificates::Signed));
  if (!server->Running()) GTEST_SKIP() << server->Error();
  const std::string big = Pattern(64u * 1024 * 1024 + 5);
  server->AddFile("Program_TKV1/Setup.exe", "#!/bin/sh\necho installed\n");
  server->AddFile("Program_TKV1/big.bin", big);
  client->SetUserName(server->User());
  client->SetPassword(server->Password());
  TryLogIn(server->Port());
  ASSERT_TRUE(client->Has("status 3")) << Joined();
  client->SetPassiveMode(GetParam().passive);

  EXPECT_EQ(Run([&] { return client->ChangeDir("//Program_TKV1"); }),
            std::vector<std::string>{"status 4"});
  const auto names = Run([&] { return client->ListDir("", false); });
  ASSERT_EQ(names.size(), 1u) << Joined();
  EXPECT_NE(names[0].find("Setup.exe"), std::string::npos) << names[0];
  EXPECT_NE(names[0].find("big.bin"), std::string::npos) << names[0];
  // Two data connections in a row, each resuming the control session.
  EXPECT_EQ(Run([&] { return client->Retrieve("big.bin", "big.bin", rmReplace); }),
            (std::vector<std::string>{"log 6", "status 8"}));
  EXPECT_TRUE(ReadFile("big.bin") == big);
  EXPECT_EQ(Run([&] { return client->Retrieve("Setup.exe", "Setup.exe", rmReplace); }),
            (std::vector<std::string>{"log 6", "status 8"}));
  EXPECT_EQ(ReadFile("Setup.exe"), "#!/bin/sh\necho installed\n");
}

std::unique_ptr<RealFtpServer> SecuredPyFtpd(const FtpsFiles& f) {
  return std::make_unique<ftptest::PyFtpdServer>(0, f);
}
std::unique_ptr<RealFtpServer> SecuredVsftpd(const FtpsFiles& f) {
  return std::make_unique<ftptest::VsftpdServer>(0, f);
}
std::unique_ptr<RealFtpServer> SecuredPureFtpd(const FtpsFiles& f) {
  return std::make_unique<ftptest::PureFtpdServer>(0, f);
}
std::unique_ptr<RealFtpServer> SecuredProftpd(const FtpsFiles& f) {
  return std::make_unique<ftptest::ProftpdServer>(0, f);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpsRealServerTest,
    ::testing::Values(SecuredServerCase{"PyftpdlibPassive", SecuredPyFtpd, true},
                      SecuredServerCase{"PyftpdlibActive", SecuredPyFtpd, false},
                      SecuredServerCase{"VsftpdPassive", SecuredVsftpd, true},
                      SecuredServerCase{"VsftpdActive", SecuredVsftpd, false},
                      SecuredServerCase{"PureFtpdPassive", SecuredPureFtpd, true},
                      SecuredServerCase{"PureFtpdActive", SecuredPureFtpd, false},
                      SecuredServerCase{"ProftpdPassive", SecuredProftpd, true},
                      SecuredServerCase{"ProftpdActive", SecuredProftpd, false}),
    RowName());

struct IdentityCase {
  const char* name;
  const char* certificate;  // what the server shows
  const char* pinOf;        // the certificate whose key is pinned, or nullptr
  std::int32_t error;       // 0: the login goes through
};

class FtpsIdentityTest : public FtpsTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(FtpsIdentityTest, ServerIsCheckedBeforeTheLogin) {
  const IdentityCase& c = GetParam();
  ftptest::PyFtpdServer server(0, Files(c.certificate));
  if (!server.Running()) GTEST_SKIP() << server.Error();
  client->SetUserName(server.User());
  client->SetPassword(server.Password());
  if (c.pinOf != nullptr) client->SetTlsPin(TlsCertificates::Get().PinByCommand(c.pinOf));
  TryLogIn(server.Port());
  if (c.error == 0) {
    EXPECT_TRUE(client->Has("status 3")) << Joined();
    EXPECT_FALSE(client->HasPrefix("error")) << Joined();
    return;
  }
  EXPECT_FALSE(client->Has("status 3")) << Joined();
  EXPECT_TRUE(client->HasPrefix("error " + std::to_string(c.error) + " [")) << Joined();
  EXPECT_FALSE(client->Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, FtpsIdentityTest,
    ::testing::Values(IdentityCase{"ForAnotherHostName", TlsCertificates::Foreign, nullptr, 11503},
                      IdentityCase{"SelfSignedWithoutPin", TlsCertificates::Self, nullptr, 11502},
                      IdentityCase{"WrongPin", TlsCertificates::Self, TlsCertificates::Signed,
                                   11504},
                      IdentityCase{"RightPin", TlsCertificates::Self, TlsCertificates::Self, 0},
                      IdentityCase{"TrustedAndNamed", TlsCertificates::Signed, nullptr, 0}),
    RowName());

struct RefusalCase {
  const char* name;
  Reply answer;       // to AUTH TLS
  std::string error;  // how the one error begins
};

class FtpsRefusalTest : public FtpsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FtpsRefusalTest, LoginEndsWithoutSendingTheAccount) {
  ScriptedFtpServer server;
  server.On("AUTH TLS", GetParam().answer);
  TryLogIn(server.Port());
  ASSERT_TRUE(PumpUntil([&] { return !client->Connected(); })) << Joined();
  SettleQuiet();
  std::size_t errors = 0;
  for (const std::string& e : client->Events)
    errors += e.starts_with("error") ? 1 : 0;
  EXPECT_EQ(errors, 1u) << Joined();
  EXPECT_TRUE(client->HasPrefix(GetParam().error)) << Joined();
  EXPECT_FALSE(client->Has("status 3")) << Joined();
  // Nothing after AUTH TLS reached the server in clear text.
  EXPECT_EQ(server.Commands(), std::vector<std::string>{"AUTH TLS"});
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FtpsRefusalTest,
    ::testing::Values(
        RefusalCase{"AuthRefused", Reply("500 AUTH not understood.\r\n"),
                    "error 500 [The server refused AUTH TLS: 500 AUTH not understood.]"},
        RefusalCase{"AuthNotImplemented", Reply("502 Command not implemented.\r\n"),
                    "error 502 [The server refused AUTH TLS"},
        RefusalCase{"ClosesDuringTheHandshake", Reply("234 AUTH TLS ok.\r\n", Reply::Then::kClose),
                    "error 11501 [The secure connection could not be set up]"},
        RefusalCase{"ClearTextAfter234", Reply("234 AUTH TLS ok.\r\n331 Password required.\r\n"),
                    "error 11501 [The server sent clear text after accepting AUTH TLS]"}),
    RowName());

// A server that, like vsftpd with its default require_ssl_reuse=YES, takes
// a data connection only when its TLS session resumes the control
// connection's. Its data connections are secured with a context of their
// own, whose session tickets the control connection never saw, so no
// resumption can succeed: each data handshake completes in full, the
// server closes that connection and answers the command with 522.
constexpr const char* kReuseRequiredScript = R"(
import socket, ssl, sys
port, certfile, keyfile = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def context():
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(certfile, keyfile)
    return c
control_context, data_context = context(), context()
listener = socket.create_server(("127.0.0.1", port))

def serve(conn):
    pending = b""
    passive = active = None
    def send(line):
        conn.sendall(line.encode() + b"\r\n")
    def data_connection():
        if passive is not None:
            passive.settimeout(10)
            return passive.accept()[0]
        return socket.create_connection(active, timeout=10)
    send("220 reuse-required peer ready")
    while True:
        while b"\r\n" not in pending:
            chunk = conn.recv(4096)
            if not chunk:
                return
            pending += chunk
        line, pending = pending.split(b"\r\n", 1)
        verb, _, argument = line.decode().partition(" ")
        verb = verb.upper()
        if verb == "AUTH":
            send("234 AUTH TLS ok.")
            conn = control_context.wrap_socket(conn, server_side=True)
        elif verb == "USER":
            send("331 Password required.")
        elif verb == "PASS":
            send("230 Logged in.")
        elif verb in ("PBSZ", "PROT", "TYPE"):
            send("200 OK.")
        elif verb == "CWD":
            send("250 Directory changed.")
        elif verb == "PASV":
            passive, active = socket.create_server(("127.0.0.1", 0)), None
            p = passive.getsockname()[1]
            send("227 Entering Passive Mode (127,0,0,1,%d,%d)." % (p >> 8, p & 255))
        elif verb == "PORT":
            parts = argument.split(",")
            passive, active = None, (".".join(parts[:4]), int(parts[4]) * 256 + int(parts[5]))
            send("200 PORT command successful.")
        elif verb in ("RETR", "LIST", "NLST"):
            send("150 Opening BINARY mode data connection.")
            data = data_context.wrap_socket(data_connection(), server_side=True)
            reused = data.session_reused
            data.close()
            if not reused:
                send("522 SSL connection failed: session reuse required")
            else:
                send("226 Transfer complete.")
        elif verb == "QUIT":
            send("221 Goodbye.")
            return
        else:
            send("502 Command not implemented.")

while True:
    conn, _ = listener.accept()
    try:
        serve(conn)
    except (OSError, ssl.SSLError) as e:
        print("connection ended:", e, flush=True)
    finally:
        conn.close()
)";

class ReuseRequiredServer : public RealFtpServer {
 public:
  explicit ReuseRequiredServer(const FtpsFiles& files) : RealFtpServer("tkvdemo", "demo2026") {
    for (int attempt = 0; attempt < 3 && !Running(); ++attempt) {
      ChoosePorts(0);
      Launch("/usr/bin/python3",
             {"-c", kReuseRequiredScript, std::to_string(Port()), files.certificate, files.key});
    }
  }
};

class FtpsDataRefusalTest : public FtpsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FtpsDataRefusalTest, RefusedDataConnectionFailsTheTransferOnce) {
  ReuseRequiredServer server(Files(TlsCertificates::Signed));
  if (!server.Running()) GTEST_SKIP() << server.Error();
  client->SetUserName(server.User());
  client->SetPassword(server.Password());
  TryLogIn(server.Port());
  ASSERT_TRUE(client->Has("status 3")) << Joined();
  client->SetPassiveMode(GetParam());

  client->Events.clear();
  ASSERT_TRUE(client->Retrieve("Setup.exe", "Setup.exe", rmReplace));
  // The server's reason is the one report, not the broken TLS stream of
  // the dropped data connection before it.
  ExpectEventsAndNoMore(
      {"log 6", "error 522 [522 SSL connection failed: session reuse required\r\n]"});
  // The refusal ends the transfer, not the login.
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(Run([&] { return client->ChangeDir("//Program_TKV1"); }),
            std::vector<std::string>{"status 4"});
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpsDataRefusalTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Passive" : "Active");
                         });

}  // namespace
