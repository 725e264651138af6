// Secured sockets of the socket library against openssl s_server on
// 127.0.0.1: the notifications above the TLS layer, its failures as the
// connection's end, blocking use, and the refusals of WSAStartTls.
#include "platform/winsock/Winsock.h"
#include "support/Pump.h"
#include "support/TlsPeers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Messages.h"

namespace platform {
namespace {

// The window procedure records only this message number; the sockets are told to notify with it.
constexpr UINT kSocketMessage = 0x0B12;
constexpr std::int32_t kAllEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

// One notification: the socket from wParam, plus the event and error split out of lParam.
struct Note {
  WPARAM s;
  int event;
  int error;
};

// Port 0 lets bind choose a free port.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class WinsockTlsTest : public ::testing::Test {
 protected:
  // Run once per suite, so certificates signed by the test authority verify.
  static void SetUpTestSuite() { TlsCertificates::TrustTestAuthority(); }

  void SetUp() override {
    ResetMessageLoopForTesting();
    WSADATA data;
    // Asks for version 1.1. Each test balances this with the WSACleanup in TearDown.
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    // Appends every socket notification to notes_ in arrival order. Tests read it through Count,
    // Last or their own cursors.
    window_ = AllocateHWnd([this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
      if (msg == kSocketMessage)
        notes_.push_back({wParam, WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam)});
      return 0;
    });
  }
  void TearDown() override {
    EXPECT_EQ(WSACleanup(), 0);
    ResetMessageLoopForTesting();
  }

  // A selected socket connected to 127.0.0.1:port, its notices so far
  // forgotten.
  SOCKET Connected(int port) {
    // The socket is selected before connect, which makes the connect nonblocking. Its result is
    // not checked; completion shows up as FD_WRITE. Clearing notes_ afterwards means later counts
    // start at the TLS layer.
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(WSAAsyncSelect(s, window_, kSocketMessage, kAllEvents), 0);
    const sockaddr_in a = Loopback(port);
    connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    EXPECT_TRUE(PumpUntil([&] { return Count(s, FD_WRITE) > 0; }));
    notes_.clear();
    return s;
  }

  int Count(SOCKET s, int event) const {
    int n = 0;
    for (const Note& note : notes_)
      n += note.s == s && note.event == event ? 1 : 0;
    return n;
  }
  // Searches backwards, so it returns the most recent matching notice, or null when there is none.
  const Note* Last(SOCKET s, int event) const {
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it)
      if (it->s == s && it->event == event) return &*it;
    return nullptr;
  }

  // Reads on every FD_READ, at most `chunk` bytes a time, until the text
  // ends with a line break or the connection ends.
  std::string ReadLine(SOCKET s, int chunk) {
    // handled is a cursor into notes_, so each FD_READ leads to exactly one recv across repeated
    // pump rounds. With a small chunk, bytes left over are read only if FD_READ is posted again.
    std::string text;
    std::size_t handled = 0;
    PumpUntil([&] {
      for (; handled < notes_.size(); ++handled) {
        const Note& note = notes_[handled];
        if (note.s != s || note.event != FD_READ) continue;
        std::vector<char> buffer(static_cast<std::size_t>(chunk));
        const int n = recv(s, buffer.data(), chunk, 0);
        if (n > 0) text.append(buffer.data(), static_cast<std::size_t>(n));
      }
      return (!text.empty() && text.back() == '\n') || Count(s, FD_CLOSE) > 0;
    });
    return text;
  }

  HWND window_ = 0;
  std::vector<Note> notes_;
};

TEST_F(WinsockTlsTest, HandshakeEndsWithWriteAndDataFollowsAsPlaintext) {
  TlsEchoServer server(TlsCertificates::Signed);
  ASSERT_NE(server.Port(), 0);
  const SOCKET s = Connected(server.Port());
  // WSAStartTls returns at once. The handshake continues in the background and signals its end
  // with FD_WRITE, or with FD_CLOSE on failure.
  ASSERT_EQ(WSAStartTls(s, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), 0);
  // Until the handshake is over nothing can be sent.
  EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_WRITE) > 0 || Count(s, FD_CLOSE) > 0; }));
  ASSERT_EQ(Count(s, FD_CLOSE), 0) << WSAGetTlsDetail(s);
  // Handshake traffic posts no FD_READ; only application data does.
  EXPECT_EQ(Count(s, FD_READ), 0);
  ASSERT_EQ(send(s, "hello\n", 6, 0), 6);
  // The echo server returns each line reversed, so "hello" comes back as "olleh".
  EXPECT_EQ(ReadLine(s, 64), "olleh\n");
  EXPECT_EQ(closesocket(s), 0);
}

TEST_F(WinsockTlsTest, DecryptedBytesLeftByASmallReceiveAreNotifiedAgain) {
  TlsEchoServer server(TlsCertificates::Signed);
  const SOCKET s = Connected(server.Port());
  ASSERT_EQ(WSAStartTls(s, tls::Settings{"localhost", ""}, INVALID_SOCKET), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_WRITE) > 0; }));
  // One line of 12000 bytes comes back as one record; 100 bytes a notice
  // take it all only when each receive that leaves some posts FD_READ again.
  std::string line;
  for (int i = 0; i < 12000; ++i)
    line += static_cast<char>('a' + i % 26);
  std::string sent = line + "\n";
  std::size_t done = 0;
  // send may accept only part of the data, so it is retried from done until every byte has gone.
  ASSERT_TRUE(PumpUntil([&] {
    const int n = send(s, sent.data() + done, static_cast<int>(sent.size() - done), 0);
    if (n > 0) done += static_cast<std::size_t>(n);
    return done == sent.size();
  }));
  const std::string answer = ReadLine(s, 100);
  EXPECT_EQ(answer, std::string(line.rbegin(), line.rend()) + "\n");
  // 12001 bytes taken 100 at a time need 121 receives, each one prompted by its own FD_READ.
  EXPECT_GE(Count(s, FD_READ), 120);
  u_long waiting = 1;
  EXPECT_EQ(ioctlsocket(s, FIONREAD, &waiting), 0);
  // waiting starts at 1, so it reads 0 only if the call wrote it: no decrypted bytes are left
  // behind.
  EXPECT_EQ(waiting, 0u);
}

// One refused server: its certificate, the host name to verify, whether the Signed certificate's
// pin is required, and the error expected.
struct RefusedCase {
  const char* name;
  const char* certificate;
  const char* host;
  bool pinOfSigned;
  int error;
};

// gtest prints parameters through this function, so failures show the case's name.
void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

class WinsockTlsRefusalTest : public WinsockTlsTest,
                              public ::testing::WithParamInterface<RefusedCase> {};

// The handshake ends in FD_CLOSE carrying the case's TLS error, never in FD_WRITE. Afterwards both
// recv and send fail with that same code.
TEST_P(WinsockTlsRefusalTest, RefusedServerEndsTheConnectionWithItsError) {
  const RefusedCase& c = GetParam();
  TlsEchoServer server(c.certificate);
  const SOCKET s = Connected(server.Port());
  // For OtherKey the Signed certificate's pin is required while the server presents Self, so the
  // pin check is what fails.
  const std::string pin =
      c.pinOfSigned ? TlsCertificates::Get().PinByCommand(TlsCertificates::Signed) : "";
  ASSERT_EQ(WSAStartTls(s, tls::Settings{c.host, pin}, INVALID_SOCKET), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) > 0 || Count(s, FD_WRITE) > 0; }));
  ASSERT_NE(Last(s, FD_CLOSE), nullptr);
  EXPECT_EQ(Last(s, FD_CLOSE)->error, c.error);
  EXPECT_EQ(Count(s, FD_WRITE), 0);
  EXPECT_EQ(Count(s, FD_READ), 0);
  EXPECT_FALSE(WSAGetTlsDetail(s).empty());
  // Later calls report the same error; nothing goes out in clear.
  char b[4];
  EXPECT_EQ(recv(s, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), c.error);
  EXPECT_EQ(send(s, "USER x\r\n", 8, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), c.error);
}

// SelfSigned is not issued by the trusted authority. OtherName's certificate does not match
// 127.0.0.1. OtherKey is refused by the pin.
INSTANTIATE_TEST_SUITE_P(
    Servers, WinsockTlsRefusalTest,
    ::testing::Values(
        RefusedCase{"SelfSigned", TlsCertificates::Self, "127.0.0.1", false, WSATLS_UNTRUSTED},
        RefusedCase{"OtherName", TlsCertificates::Foreign, "127.0.0.1", false, WSATLS_WRONGNAME},
        RefusedCase{"OtherKey", TlsCertificates::Self, "127.0.0.1", true, WSATLS_WRONGPIN}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(WinsockTlsTest, PeerThatClosesDuringTheHandshakeEndsTheConnection) {
  // A plain listener that accepts and then closes without speaking TLS.
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int length = sizeof a;
  // getsockname reads back the port bind chose.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const SOCKET s = Connected(ntohs(a.sin_port));
  const SOCKET peer = accept(listener, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);
  ASSERT_EQ(WSAStartTls(s, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), 0);
  // Closed after WSAStartTls, so the handshake is cut off midway and reported as WSATLS_HANDSHAKE.
  closesocket(peer);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) > 0; }));
  EXPECT_EQ(Last(s, FD_CLOSE)->error, WSATLS_HANDSHAKE);
  EXPECT_EQ(Count(s, FD_WRITE), 0);
}

TEST_F(WinsockTlsTest, PeersEndAfterItsDataIsNotifiedAfterTheData) {
  // With -www the server answers one HTTP request with a page, then closes.
  TlsEchoServer server(TlsCertificates::Signed, 1, "-www");
  const SOCKET s = Connected(server.Port());
  ASSERT_EQ(WSAStartTls(s, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_WRITE) > 0; }));
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(s, request.data(), static_cast<int>(request.size()), 0),
            static_cast<int>(request.size()));
  std::string page;
  std::size_t handled = 0;
  ASSERT_TRUE(PumpUntil([&] {
    for (; handled < notes_.size(); ++handled) {
      // Stops at the first FD_CLOSE. Every notice before it triggers a recv, so all data notified
      // before the close is read first. A recv that has nothing to give adds nothing.
      if (notes_[handled].event == FD_CLOSE) return true;
      char buffer[512];
      const int n = recv(s, buffer, sizeof buffer, 0);
      if (n > 0) page.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }));
  // Error 0: the connection ended cleanly after the data.
  EXPECT_EQ(Last(s, FD_CLOSE)->error, 0);
  EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page.substr(0, 60);
  EXPECT_NE(page.find("</HTML>"), std::string::npos) << page.size();
}

// A peer that sends its bytes in one write, closes its TLS and then waits
// for the client's TLS close before it closes the connection, as vsftpd
// does at the end of a data connection.
constexpr const char* kClosingPeerScript = R"(
import socket, ssl, sys
certificate, key, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
listener = socket.create_server(("127.0.0.1", 0))
print("ACCEPT 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
connection = context.wrap_socket(listener.accept()[0], server_side=True)
connection.sendall(bytes(i % 251 for i in range(size)))
try:
    connection.unwrap()
except (OSError, ssl.SSLError):
    pass
)";

TEST_F(WinsockTlsTest, ReceiveTakesTheArrivedRecordsAndThePeersTlsCloseBehindThem) {
  constexpr int kSize = 1000000;  // 62 records of at most 16 KiB
  const TlsCertificates& c = TlsCertificates::Get();
  // Runs the script with the Signed certificate, its key and the size as arguments. The script
  // announces its port in its ACCEPT line.
  TlsEchoServer server({"/usr/bin/python3", "-c", kClosingPeerScript,
                        c.Path(std::string(TlsCertificates::Signed) + ".pem"),
                        c.Path(std::string(TlsCertificates::Signed) + ".key"),
                        std::to_string(kSize)});
  ASSERT_NE(server.Port(), 0);
  const SOCKET s = Connected(server.Port());
  ASSERT_EQ(WSAStartTls(s, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), 0);
  std::string data;
  int largest = 0;
  std::size_t handled = 0;
  // The peer's connection stays open until this side closes: only the TLS
  // close, read behind the last bytes, can bring FD_CLOSE.
  ASSERT_TRUE(PumpUntil([&] {
    for (; handled < notes_.size(); ++handled) {
      if (notes_[handled].event == FD_CLOSE) return true;
      if (notes_[handled].event != FD_READ) continue;
      // 32769 bytes is one more than two full 16384-byte records, so a single receive can take
      // several records at once.
      std::vector<char> buffer(32769);
      const int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
      if (n > 0) data.append(buffer.data(), static_cast<std::size_t>(n));
      largest = std::max(largest, n);
    }
    return false;
  })) << data.size()
      << " bytes, " << WSAGetTlsDetail(s);
  // 0 means the peer's TLS close came through as a normal end.
  EXPECT_EQ(Last(s, FD_CLOSE)->error, 0);
  ASSERT_EQ(data.size(), static_cast<std::size_t>(kSize));
  // Byte i must equal i mod 251. 251 does not divide 16384, so a record out of place breaks the
  // pattern.
  for (int i = 0; i < kSize; ++i)
    ASSERT_EQ(static_cast<unsigned char>(data[i]), i % 251) << "at " << i;
  // The records sent in one write are taken together, not one a notice.
  EXPECT_GT(largest, 16384);
  EXPECT_EQ(closesocket(s), 0);
}

TEST_F(WinsockTlsTest, BlockingSocketRunsTheHandshakeInItsFirstCall) {
  TlsEchoServer server(TlsCertificates::Signed);
  // Never passed to WSAAsyncSelect, so the socket stays blocking. connect completes before
  // returning, and the handshake runs inside the first send.
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(server.Port());
  ASSERT_EQ(connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(WSAStartTls(s, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), 0);
  ASSERT_EQ(send(s, "abc\n", 4, 0), 4) << WSAGetLastError();
  std::string answer;
  char buffer[16];
  // A blocking recv may return fewer bytes than asked, so it loops until the line break arrives.
  while (answer.find('\n') == std::string::npos) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << WSAGetLastError();
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer, "cba\n");
}

TEST_F(WinsockTlsTest, StartTlsRefusesWhatCannotBeSecured) {
  const SOCKET unconnected = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(WSAStartTls(unconnected, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  const SOCKET datagram = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(WSAStartTls(datagram, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
  // 12345678 is not a socket created by this test.
  EXPECT_EQ(WSAStartTls(12345678, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  TlsEchoServer server(TlsCertificates::Signed);
  const SOCKET s = Connected(server.Port());
  // A malformed pin is refused before anything starts and leaves the socket unsecured, which is
  // why the next WSAStartTls succeeds.
  EXPECT_EQ(WSAStartTls(s, tls::Settings{"127.0.0.1", "sha256//short="}, INVALID_SOCKET),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSATLS_SETTINGS);
  ASSERT_EQ(WSAStartTls(s, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), 0);
  // Starting TLS a second time on a secured socket fails with WSAEISCONN.
  EXPECT_EQ(WSAStartTls(s, tls::Settings{"127.0.0.1", ""}, INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);
  char b[1];
  // Out-of-band receives are refused on a secured socket.
  EXPECT_EQ(recv(s, b, 1, MSG_OOB), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
}

}  // namespace
}  // namespace platform
