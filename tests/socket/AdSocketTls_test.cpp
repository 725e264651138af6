// The socket wrapper's TLS against openssl s_server on 127.0.0.1: a secured
// conversation through the wrapper's calls and events, the refusals as
// reports, and a library without the extension.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SocketSupport.h"
#include "support/TlsPeers.h"
#include "socket/AdSocket.h"

namespace {

using platform::SOCKET;
using socket_test::Loopback;
using socket_test::PumpUntil;
using socket_test::SocketLayerTest;

constexpr std::int32_t kEvents =
    platform::FD_READ | platform::FD_WRITE | platform::FD_CONNECT | platform::FD_CLOSE;

class SocketTlsTest : public SocketLayerTest {
 protected:
  static void SetUpTestSuite() { TlsCertificates::TrustTestAuthority(); }

  // A socket of the wrapper on its way to 127.0.0.1:port; each connect
  // starts TLS with the settings, each write after that sends `line` once,
  // and what arrives is kept.
  SOCKET Start(TApdSocket& socket, int port, const platform::tls::Settings& settings,
               const std::string& line) {
    socket.OnWsConnect = [&, settings](TObject*, SOCKET s) {
      startResult_ = socket.StartTls(s, settings, platform::INVALID_SOCKET);
    };
    socket.OnWsWrite = [&, line](TObject*, SOCKET s) {
      ++writes_;
      if (!sent_) sent_ = socket.WriteSocket(s, line.data(), static_cast<int>(line.size()), 0) > 0;
    };
    socket.OnWsRead = [&](TObject*, SOCKET s) {
      char buffer[256];
      const int n = socket.ReadSocket(s, buffer, sizeof buffer, 0);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    };
    socket.OnWsError = [&](TObject*, SOCKET, int code) { errors_.push_back(code); };
    const SOCKET s = socket.CreateSocket();
    EXPECT_EQ(socket.AsyncSelect(s, kEvents), 0);
    socket.ConnectSocket(s, Loopback(platform::htons(static_cast<platform::u_short>(port))));
    return s;
  }

  int startResult_ = 1;
  int writes_ = 0;
  bool sent_ = false;
  std::string received_;
  std::vector<int> errors_;
};

TEST_F(SocketTlsTest, ConversationRunsInPlaintextAboveTheTls) {
  TlsEchoServer server(TlsCertificates::Signed);
  ASSERT_NE(server.Port(), 0);
  TApdSocket socket(nullptr);
  Start(socket, server.Port(), {"127.0.0.1", ""}, "secret\n");
  ASSERT_TRUE(PumpUntil([&] { return received_.size() >= 7 || !errors_.empty(); }));
  EXPECT_EQ(startResult_, 0);
  EXPECT_EQ(errors_, std::vector<int>{});
  EXPECT_EQ(received_, "terces\n");
}

TEST_F(SocketTlsTest, RefusedCertificateIsReportedWithItsError) {
  TlsEchoServer server(TlsCertificates::Self);
  TApdSocket socket(nullptr);
  const SOCKET s = Start(socket, server.Port(), {"127.0.0.1", ""}, "USER secret\r\n");
  ASSERT_TRUE(PumpUntil([&] { return !errors_.empty(); }));
  EXPECT_EQ(startResult_, 0);
  EXPECT_EQ(errors_, std::vector<int>{platform::WSATLS_UNTRUSTED});
  // The write notice queued with the connect found the handshake under way
  // and sent nothing; none came after it.
  EXPECT_FALSE(sent_);
  EXPECT_LE(writes_, 1);
  EXPECT_FALSE(socket.TlsDetail(s).empty());
}

TEST_F(SocketTlsTest, StartTlsOnASocketNotConnectedIsReported) {
  TApdSocket socket(nullptr);
  socket.OnWsError = [&](TObject*, SOCKET, int code) { errors_.push_back(code); };
  const SOCKET s = socket.CreateSocket();
  EXPECT_EQ(socket.StartTls(s, {"127.0.0.1", ""}, platform::INVALID_SOCKET),
            platform::SOCKET_ERROR);
  EXPECT_EQ(errors_, std::vector<int>{platform::WSAENOTCONN});
  EXPECT_EQ(socket.TlsDetail(s), "");
}

TEST_F(SocketTlsTest, LibraryWithoutTheExtensionRefusesTls) {
  socket_test::ReplaceWinsockModule(platform::WinsockEntryPoints());
  TApdSocket socket(nullptr);
  ASSERT_EQ(socket.InitError(), 0);
  socket.OnWsError = [&](TObject*, SOCKET, int code) { errors_.push_back(code); };
  const SOCKET s = socket.CreateSocket();
  EXPECT_EQ(socket.StartTls(s, {"127.0.0.1", ""}, platform::INVALID_SOCKET),
            platform::SOCKET_ERROR);
  EXPECT_EQ(errors_, std::vector<int>{platform::WSAEOPNOTSUPP});
}

}  // namespace
