// The test FTP servers themselves, driven by plain blocking sockets, so that
// a fault of theirs is never taken for a fault of the client: the scripted
// server's dialogue, its rules, both data modes, its transfer faults, and
// the real servers' greeting and a file over PASV.
#include "ftp/FtpServers.h"
#include "ftp/FtpServersPosix.h"
#include "support/TlsPeers.h"
#include "support/CaseNames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

using ftptest::LoopbackAddress;
using ftptest::Reply;
using ftptest::ScriptedFtpServer;
using ftptest::Transfer;

// One blocking connection of the test to 127.0.0.1. Reads give up after a
// few seconds, so a missing answer fails the test instead of hanging it.
class Peer {
 public:
  // Delegates to the descriptor constructor so the receive time-out is set before connecting. A
  // failed connect is only an expectation, with the port in the message, so the test carries on
  // and later reads on the unconnected socket come back empty.
  explicit Peer(std::uint16_t port) : Peer(::socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in a = LoopbackAddress(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << port;
  }
  // Takes ownership of the descriptor, which the destructor closes; copying is deleted so only one
  // Peer ever closes it. The five-second SO_RCVTIMEO makes a blocked recv return -1, which Read
  // and ReadToEnd treat as the end.
  explicit Peer(int fd) : fd_(fd) {
    const timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising SIGPIPE,
  // which would end the whole test process. The ASSERT leaves only SendLine, not the calling test.
  void SendLine(const std::string& line) {
    const std::string bytes = line + "\r\n";
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Exactly n bytes, or what came before the end, a reset or the time-out.
  std::string Read(std::size_t n) {
    // Each round asks only for the bytes still missing, so nothing of a following reply is
    // consumed: for n = 10, a first recv of 4 bytes leads to a second request for 6.
    std::string got;
    while (got.size() < n) {
      const std::size_t want = n - got.size();
      std::string buffer(want, '\0');
      const ssize_t r = ::recv(fd_, buffer.data(), want, 0);
      if (r <= 0) break;
      got.append(buffer, 0, static_cast<std::size_t>(r));
    }
    return got;
  }

  // One whole reply: lines up to the one that starts with the code and a
  // blank, each with its CR LF.
  std::string Reply() {
    // Reads one byte at a time so nothing after the reply's final CR LF is taken off the socket.
    // If the connection ends or times out first, whatever was read, including a partial line, is
    // returned.
    std::string text, line;
    for (;;) {
      const std::string c = Read(1);
      if (c.empty()) return text + line;
      line += c;
      if (!line.ends_with("\r\n")) continue;
      text += line;
      // text already holds the current line, so this compares the reply's first three characters
      // with this line's. In "421-Service\r\n421 going down.\r\n" the first line has '-' at index
      // 3 and the second matches "421" with a blank, which ends the reply.
      const bool last = line.size() >= 4 && line[3] == ' ' && text.compare(0, 3, line, 0, 3) == 0;
      line.clear();
      if (last) return text;
    }
  }

  // Expects exactly one reply. A command scripted to be answered with nothing would wait out the
  // five-second time-out here, so the tests send those with SendLine instead.
  std::string Command(const std::string& line) {
    SendLine(line);
    return Reply();
  }

  // Everything up to the peer's end; reset says whether it ended in a reset.
  std::string ReadToEnd(bool* reset = nullptr) {
    // Loops until recv returns 0 (orderly close) or -1 (reset or time-out). errno is read straight
    // after the failing recv, and only ECONNRESET counts as a reset, so a time-out reports false.
    std::string got;
    char buffer[65536];
    for (;;) {
      const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
      if (r > 0) {
        got.append(buffer, static_cast<std::size_t>(r));
        continue;
      }
      if (reset != nullptr) *reset = r < 0 && errno == ECONNRESET;
      return got;
    }
  }

  // Whether nothing arrives within ms (the connection still open and quiet).
  bool QuietFor(int ms) {
    // poll returns 0 only on time-out. Data or an end of stream makes the socket readable and
    // gives 1, and an error gives -1, so both of those yield false.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }

  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply, 0 when there is none.
std::uint16_t PassivePort(const std::string& reply) {
  // The two last numbers are the port's high and low byte: "(127,0,0,1,4,1)" gives 4 * 256 + 1 =
  // 1025. The four address numbers are ignored, so callers always connect to loopback. Zero is
  // returned when "(" is missing or fewer than six numbers follow.
  unsigned v[6] = {};
  const std::size_t open = reply.find('(');
  if (open == std::string::npos || std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &v[0],
                                               &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return 0;
  return static_cast<std::uint16_t>(v[4] * 256 + v[5]);
}

// Bytes that differ from position to position, so a lost or shifted block
// shows.
std::string Pattern(std::size_t n) {
  // i * 7 alone repeats every 256 bytes, because 7 * 256 is a multiple of 256, and the i / 251
  // term breaks that. Byte 0 is 0 and byte 256 is (1792 + 1) & 0xFF = 1, so a block shifted by 256
  // bytes no longer matches.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// A peer that has read the greeting and logged in with the built-in answers.
std::unique_ptr<Peer> LoggedIn(ScriptedFtpServer& server) {
  // Uses EXPECT rather than ASSERT, so a wrong greeting or login answer is reported and the peer
  // is still returned for the rest of the test.
  auto peer = std::make_unique<Peer>(server.Port());
  EXPECT_EQ(peer->Reply(), "220 Scripted FTP server ready.\r\n");
  EXPECT_EQ(peer->Command("USER tkvdemo"), "331 Password required.\r\n");
  EXPECT_EQ(peer->Command("PASS demo2026"), "230 Logged in.\r\n");
  return peer;
}

// Commands keeps each line as sent, lowercase "quit" included, yet CountOf("QUIT") finds it, while
// a whole line such as "USER other" must match exactly.
TEST(ScriptedFtpServerTest, AnswersTheLoginDialogueAndRecordsEveryLine) {
  ScriptedFtpServer server;
  {
    std::unique_ptr<Peer> peer = LoggedIn(server);
    EXPECT_EQ(peer->Command("FEAT"), "502 Command not implemented.\r\n");
    EXPECT_EQ(peer->Command("PWD"), "257 \"/\" is the current directory.\r\n");
    EXPECT_EQ(peer->Command("quit"), "221 Goodbye.\r\n");
    // Starts as true so that the EXPECT_FALSE below proves ReadToEnd wrote it: the server's close
    // after 221 is orderly, not a reset.
    bool reset = true;
    EXPECT_EQ(peer->ReadToEnd(&reset), "");
    EXPECT_FALSE(reset);
  }
  // Checked after the block, once the Peer has been destroyed and its connection closed.
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"USER tkvdemo", "PASS demo2026", "FEAT", "PWD", "quit"}));
  EXPECT_EQ(server.CountOf("QUIT"), 1u);
  EXPECT_EQ(server.CountOf("USER tkvdemo"), 1u);
  EXPECT_EQ(server.CountOf("USER other"), 0u);
  EXPECT_EQ(server.Connections(), 1);
}

// Several answers for one command are used in turn and the last repeats. A command-word rule
// ignores case ("cwd" answers "CWD /open"), while a whole-line rule wins over it ("CWD /locked"
// answers "cwd /locked"). An empty answer sends nothing, and kClose closes the connection after
// its reply.
TEST(ScriptedFtpServerTest, SendsTheScriptedBytesAsTheyAre) {
  ScriptedFtpServer server;
  const std::string greeting = "220-Welcome\r\n\xFF\xF4\xFF\xFF more\r\n220 Ready\r\n";
  server.SetGreeting(greeting);
  server.On("USER", "331 First.\r\n");
  server.On("USER", "230 Then this, every time.\r\n");
  server.On("cwd", "250 Any folder.\r\n");
  server.On("CWD /locked", "550 Not this one.\r\n");
  server.On("PASS", "");
  server.On("NOOP", Reply("421 Closing.\r\n", Reply::Then::kClose));

  Peer peer(server.Port());
  // Reading the exact byte count compares every byte of the greeting without depending on Reply's
  // line parsing.
  EXPECT_EQ(peer.Read(greeting.size()), greeting);
  EXPECT_EQ(peer.Command("USER a"), "331 First.\r\n");
  EXPECT_EQ(peer.Command("USER b"), "230 Then this, every time.\r\n");
  EXPECT_EQ(peer.Command("USER c"), "230 Then this, every time.\r\n");
  EXPECT_EQ(peer.Command("CWD /open"), "250 Any folder.\r\n");
  EXPECT_EQ(peer.Command("cwd /locked"), "550 Not this one.\r\n");
  // Because nothing answers this line, the next reply on the connection has to be NOOP's.
  peer.SendLine("PASS silent");  // answered with nothing
  EXPECT_EQ(peer.Command("NOOP"), "421 Closing.\r\n");
  // An empty read shows the server closed the control connection right after its 421 reply.
  EXPECT_EQ(peer.ReadToEnd(), "");
}

TEST(ScriptedFtpServerTest, ServesAFileOverPassiveByteForByteFromTheRestartOffset) {
  ScriptedFtpServer server;
  // The extra 17 bytes leave the transfer with a short final block after the whole megabytes.
  const std::string file = Pattern(3 * 1024 * 1024 + 17);
  server.SetFile("Setup.exe", file);
  std::unique_ptr<Peer> control = LoggedIn(server);
  EXPECT_EQ(control->Command("TYPE I"), "200 OK.\r\n");

  const std::string pasv = control->Command("PASV");
  EXPECT_EQ(pasv.rfind("227 Entering Passive Mode (127,0,0,1,", 0), 0u) << pasv;
  // The data peer connects after PASV and before RETR. The server accepts it and starts sending
  // only on RETR.
  Peer whole(PassivePort(pasv));
  EXPECT_EQ(control->Command("RETR Setup.exe"), "150 Opening data connection.\r\n");
  EXPECT_EQ(whole.ReadToEnd(), file);
  EXPECT_EQ(control->Reply(), "226 Transfer complete.\r\n");

  const std::string pasv2 = control->Command("PASV");
  Peer rest(PassivePort(pasv2));
  // The second transfer starts at byte 1000001, so it carries the file's size minus 1000001 bytes.
  EXPECT_EQ(control->Command("REST 1000001"), "350 Restarting at 1000001.\r\n");
  EXPECT_EQ(control->Command("RETR Setup.exe"), "150 Opening data connection.\r\n");
  EXPECT_EQ(rest.ReadToEnd(), file.substr(1000001));
  EXPECT_EQ(control->Reply(), "226 Transfer complete.\r\n");

  // Each PASV serves one transfer; unknown names are refused.
  EXPECT_EQ(control->Command("RETR Setup.exe"), "425 Use PORT or PASV first.\r\n");
  // This RETR also has no PASV before it, yet gets 550 rather than 425, so the file name is
  // checked before the data connection.
  EXPECT_EQ(control->Command("RETR Other.exe"), "550 No such file or directory.\r\n");
}

TEST(ScriptedFtpServerTest, ConnectsToThePortAddressForAListing) {
  ScriptedFtpServer server;
  const std::string listing = "Setup.exe\r\nreadme.txt\r\n";
  server.SetListing("NLST", listing);
  std::unique_ptr<Peer> control = LoggedIn(server);

  // Binding to port 0 lets the system pick a free port, which getsockname then reads back into a.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const unsigned port = ntohs(a.sin_port);

  // A PORT naming any host but loopback is refused with 501.
  EXPECT_EQ(control->Command("PORT 10,0,0,1,4,1"), "501 Only 127.0.0.1 is served.\r\n");
  // The port is split into its high and low byte, so port 1025 is sent as "4,1".
  EXPECT_EQ(control->Command("PORT 127,0,0,1," + std::to_string(port >> 8) + "," +
                             std::to_string(port & 0xFF)),
            "200 PORT command successful.\r\n");
  EXPECT_EQ(control->Command("NLST"), "150 Opening data connection.\r\n");
  pollfd p{listener, POLLIN, 0};
  // Waiting at most five seconds for the server's connect turns a missing connect into a failure
  // instead of a hang in accept.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // The accepted socket belongs to the data Peer; the listener is no longer needed once the single
  // connection has arrived.
  Peer data(::accept(listener, nullptr, nullptr));
  ::close(listener);
  EXPECT_EQ(data.ReadToEnd(), listing);
  EXPECT_EQ(control->Reply(), "226 Transfer complete.\r\n");
}

TEST(ScriptedFtpServerTest, PassiveReplyNamesTheTemplateAddressWithTheListenerPort) {
  // The fixed passive port fills {p1} and {p2} with its high and low byte. The template's address
  // text is sent as written, while the test itself connects to that port on loopback.
  ScriptedFtpServer server;
  const std::uint16_t port = FreeLoopbackPort();
  server.SetPassivePort(port);
  server.SetPassiveReply("227 Entering Passive Mode (192,168,1,2,{p1},{p2}).\r\n");
  server.SetListing("LIST /pub", "-rw-r--r-- 1 ftp ftp 5 Jan 1 00:00 a\r\n");
  std::unique_ptr<Peer> control = LoggedIn(server);
  const std::string pasv = control->Command("PASV");
  EXPECT_EQ(pasv, "227 Entering Passive Mode (192,168,1,2," + std::to_string(port >> 8) + "," +
                      std::to_string(port & 0xFF) + ").\r\n");
  Peer data(port);
  EXPECT_EQ(control->Command("LIST /pub"), "150 Opening data connection.\r\n");
  EXPECT_EQ(data.ReadToEnd(), "-rw-r--r-- 1 ftp ftp 5 Jan 1 00:00 a\r\n");
  EXPECT_EQ(control->Reply(), "226 Transfer complete.\r\n");
}

// What the client sees of one retrieve with a given transfer option.
struct FaultCase {
  // setUp edits the Transfer before it is handed to SetFile. bytesBefore counts from the file's
  // start, so the expected data is always a prefix of the file.
  const char* name;
  std::function<void(Transfer&)> setUp;
  std::size_t bytesBefore;  // the file's bytes that arrive before the end
  bool dataReset;           // the data connection ends in a reset
  std::string finalReply;   // what the control connection brings next
  bool controlReset;        // the control connection ends in a reset instead
};

class ScriptedTransferFaultTest : public ::testing::TestWithParam<FaultCase> {};

// A control reset must give an empty read that ends in a reset. An empty finalReply means the
// control connection stays quiet for 300 ms and still answers NOOP, so it is left usable.
// Otherwise the next reply must equal finalReply.
TEST_P(ScriptedTransferFaultTest, EndsTheTransferAsScripted) {
  const FaultCase& c = GetParam();
  ScriptedFtpServer server;
  const std::string file = Pattern(200000);
  Transfer how;
  c.setUp(how);
  server.SetFile("f.bin", file, how);
  std::unique_ptr<Peer> control = LoggedIn(server);
  Peer data(PassivePort(control->Command("PASV")));
  EXPECT_EQ(control->Command("RETR f.bin"), "150 Opening data connection.\r\n");
  bool reset = false;
  EXPECT_EQ(data.ReadToEnd(&reset), file.substr(0, c.bytesBefore));
  EXPECT_EQ(reset, c.dataReset);
  if (c.controlReset) {
    bool controlReset = false;
    EXPECT_EQ(control->ReadToEnd(&controlReset), "");
    EXPECT_TRUE(controlReset);
    return;
  }
  if (c.finalReply.empty()) {
    EXPECT_TRUE(control->QuietFor(300));
    EXPECT_EQ(control->Command("NOOP"), "200 OK.\r\n");
  } else {
    EXPECT_EQ(control->Reply(), c.finalReply);
  }
}

// ResetData resets the data after 70000 bytes and then answers 426. ResetControl resets the
// control after 1000 bytes, and the data connection then ends in a reset too. NoFinalReply clears
// the optional reply, so the whole file arrives and nothing follows. FinalBeforeClose sends 451
// before closing the data connection, and the full file still arrives.
INSTANTIATE_TEST_SUITE_P(
    Options, ScriptedTransferFaultTest,
    ::testing::Values(FaultCase{"ResetData",
                                [](Transfer& t) {
                                  t.resetDataAfter = 70000;
                                  t.finalReply = "426 Connection reset.\r\n";
                                },
                                70000, true, "426 Connection reset.\r\n", false},
                      FaultCase{"ResetControl", [](Transfer& t) { t.resetControlAfter = 1000; },
                                1000, true, "", true},
                      FaultCase{"NoFinalReply", [](Transfer& t) { t.finalReply.reset(); }, 200000,
                                false, "", false},
                      FaultCase{"FinalBeforeClose",
                                [](Transfer& t) {
                                  t.finalBeforeClose = true;
                                  t.finalReply = "451 Local error.\r\n";
                                },
                                200000, false, "451 Local error.\r\n", false}),
    RowName());

TEST(ScriptedFtpServerTest, AborStopsAHeldTransfer) {
  ScriptedFtpServer server;
  Transfer how;
  // With hold set, the data connection stays open and silent after 150 until ABOR. ABOR is then
  // answered by two replies, 426 and 226, and the data connection closes having sent none of the
  // file.
  how.hold = true;
  server.SetFile("f.bin", "never sent", how);
  std::unique_ptr<Peer> control = LoggedIn(server);
  Peer data(PassivePort(control->Command("PASV")));
  EXPECT_EQ(control->Command("RETR f.bin"), "150 Opening data connection.\r\n");
  EXPECT_TRUE(data.QuietFor(200));
  EXPECT_EQ(control->Command("ABOR"), "426 Transfer aborted.\r\n");
  EXPECT_EQ(control->Reply(), "226 Abort successful.\r\n");
  EXPECT_EQ(data.ReadToEnd(), "");
}

TEST(ScriptedFtpServerTest, SendAndCloseReachTheClientWhileItWaits) {
  ScriptedFtpServer server;
  // The silent NOOP rule keeps the peer waiting, so the Send below is the only thing it can
  // receive.
  server.On("NOOP", "");
  std::unique_ptr<Peer> peer = LoggedIn(server);
  peer->SendLine("noop");
  // The lowercase "noop" is found as NOOP. The second wait, with an extra argument of 2, comes
  // back false within 50 ms after the first succeeded.
  EXPECT_TRUE(server.WaitForCommand("NOOP", 5000));
  EXPECT_FALSE(server.WaitForCommand("NOOP", 50, 2));
  server.Send("421-Service\r\n421 going down.\r\n");
  EXPECT_EQ(peer->Reply(), "421-Service\r\n421 going down.\r\n");
  // CloseControl ends the connection in order, so ReadToEnd returns empty.
  server.CloseControl();
  EXPECT_EQ(peer->ReadToEnd(), "");
}

// A client that leaves in the middle of a dripped file, and one that stays
// connected while the server is destroyed: neither stalls the server.
TEST(ScriptedFtpServerTest, OutlivesClientsThatLeaveAndStopsUnderOneThatStays) {
  // Leaving the block closes the first client's control and data sockets in the middle of the
  // dripped file. The server still takes a second login, and Connections counts both.
  auto server = std::make_unique<ScriptedFtpServer>();
  Transfer drip;
  drip.dripMs = 20;
  server->SetFile("slow.bin", Pattern(1000), drip);
  {
    std::unique_ptr<Peer> control = LoggedIn(*server);
    Peer data(PassivePort(control->Command("PASV")));
    EXPECT_EQ(control->Command("RETR slow.bin"), "150 Opening data connection.\r\n");
    EXPECT_EQ(data.Read(3), Pattern(3));
  }
  std::unique_ptr<Peer> staying = LoggedIn(*server);
  EXPECT_EQ(server->Connections(), 2);
  Peer data(PassivePort(staying->Command("PASV")));
  staying->SendLine("RETR slow.bin");
  EXPECT_EQ(data.Read(2), Pattern(2));
  // Destroying the server while the second transfer is still dripping must return, and the data
  // connection must end short of the 1000 bytes.
  server.reset();
  EXPECT_NE(data.ReadToEnd().size(), 1000u);
}

// The real servers: each greets, logs the account in and serves a file
// from a folder over PASV byte for byte.
using Launch = std::function<std::unique_ptr<ftptest::RealFtpServer>()>;

class RealFtpServerTest : public ::testing::TestWithParam<std::pair<const char*, Launch>> {};

TEST_P(RealFtpServerTest, GreetsAndServesAFileOverPassive) {
  const std::unique_ptr<ftptest::RealFtpServer> server = GetParam().second();
  // A server that could not be started skips the case and prints its Error, so a missing server
  // does not fail the test.
  if (!server->Running()) GTEST_SKIP() << server->Error();
  const std::string file = Pattern(1024 * 1024 + 3);
  server->AddFile("Program_TKV1/Setup.exe", file);
  EXPECT_EQ(server->Greeting().rfind("220", 0), 0u) << server->Greeting();

  Peer control(server->Port());
  EXPECT_EQ(control.Reply().substr(0, 3), "220");
  EXPECT_EQ(control.Command("USER " + server->User()).substr(0, 3), "331");
  EXPECT_EQ(control.Command("PASS " + server->Password()).substr(0, 3), "230");
  EXPECT_EQ(control.Command("CWD //Program_TKV1").substr(0, 3), "250");
  EXPECT_EQ(control.Command("TYPE I").substr(0, 3), "200");
  const std::string pasv = control.Command("PASV");
  EXPECT_NE(pasv.find("(127,0,0,1,"), std::string::npos) << pasv;
  {
    Peer data(PassivePort(pasv));
    const std::string start = control.Command("RETR Setup.exe");
    // Either 150 or 125 is accepted as the start of the transfer.
    EXPECT_TRUE(start.starts_with("150") || start.starts_with("125")) << start;
    EXPECT_EQ(data.ReadToEnd(), file);
  }
  // proftpd sends its 226 only once the client has closed the data connection.
  EXPECT_EQ(control.Reply().substr(0, 3), "226");
  EXPECT_EQ(control.Command("QUIT").substr(0, 3), "221");
}

// Each instance is named after the pair's string, which gtest requires to hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Servers, RealFtpServerTest,
    ::testing::Values(
        std::pair<const char*, Launch>{"pyftpdlib",
                                       [] { return std::make_unique<ftptest::PyFtpdServer>(); }},
        std::pair<const char*, Launch>{"vsftpd",
                                       [] { return std::make_unique<ftptest::VsftpdServer>(); }},
        std::pair<const char*, Launch>{"pureftpd",
                                       [] { return std::make_unique<ftptest::PureFtpdServer>(); }},
        std::pair<const char*, Launch>{"proftpd",
                                       [] { return std::make_unique<ftptest::ProftpdServer>(); }}),
    [](const auto& info) { return std::string(info.param.first); });

// The FTPS setups of the real servers, checked with a reference client:
// Python's ftplib, which starts a data connection's handshake only after the
// transfer command (pyftpdlib resets one that starts earlier, as curl's
// does), made to resume the control connection's session on each data
// connection (which vsftpd and proftpd require). The server's certificate
// is checked against the test authority, and clear text is refused before
// any password.
constexpr const char* kReferenceFtpsClient = R"(
import ftplib, ssl, sys
port, user, password, path, authority = sys.argv[1:6]
class Client(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                        session=self.sock.session)
        return conn, size
client = Client(context=ssl.create_default_context(cafile=authority))
client.connect("127.0.0.1", int(port), timeout=20)
client.login(user, password)
client.prot_p()
client.voidcmd("TYPE I")
client.retrbinary("RETR " + path, sys.stdout.buffer.write)
client.quit()
)";

using SecuredLaunch =
    std::function<std::unique_ptr<ftptest::RealFtpServer>(const ftptest::FtpsFiles&)>;

class SecuredRealFtpServerTest
    : public ::testing::TestWithParam<std::pair<const char*, SecuredLaunch>> {};

TEST_P(SecuredRealFtpServerTest, ServesTheReferenceClientOverTlsAndRefusesClearText) {
  const TlsCertificates& certificates = TlsCertificates::Get();
  // The server gets the signed certificate and its key, while the client checks that certificate
  // against ca.pem.
  const ftptest::FtpsFiles files{certificates.Path(std::string(TlsCertificates::Signed) + ".pem"),
                                 certificates.Path(std::string(TlsCertificates::Signed) + ".key")};
  const std::unique_ptr<ftptest::RealFtpServer> server = GetParam().second(files);
  if (!server->Running()) GTEST_SKIP() << server->Error();
  const std::string file = Pattern(256 * 1024 + 7);
  server->AddFile("Program_TKV1/Setup.exe", file);
  const std::string script = certificates.Path("reference-ftps.py");
  {
    // The block closes the stream, which flushes the script to disk before python3 reads it.
    // Truncating replaces any script left by an earlier case.
    std::ofstream out(script, std::ios::trunc);
    out << kReferenceFtpsClient;
  }
  // 2>&1 merges the client's error output into received, so a failure shows its first 400
  // characters. Each argument is wrapped in single quotes for the shell.
  const std::string received = TlsCertificates::Command(
      "/usr/bin/python3 '" + script + "' " + std::to_string(server->Port()) + " '" +
      server->User() + "' '" + server->Password() + "' Program_TKV1/Setup.exe '" +
      certificates.Path("ca.pem") + "' 2>&1");
  EXPECT_EQ(received.size(), file.size()) << received.substr(0, 400);
  // EXPECT_TRUE reports a mismatch without printing both 256 KiB strings, as EXPECT_EQ would.
  EXPECT_TRUE(received == file);

  Peer control(server->Port());
  EXPECT_EQ(control.Reply().substr(0, 3), "220");
  // A plain USER sent before any TLS negotiation must get a 4xx or 5xx reply.
  const std::string refused = control.Command("USER " + server->User());
  EXPECT_TRUE(refused.starts_with("5") || refused.starts_with("4")) << refused;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SecuredRealFtpServerTest,
    ::testing::Values(
        std::pair<const char*, SecuredLaunch>{"pyftpdlib",
                                              [](const ftptest::FtpsFiles& f) {
                                                // Every factory passes 0 and the certificate files
                                                // to its server's constructor.
                                                return std::make_unique<ftptest::PyFtpdServer>(0,
                                                                                               f);
                                              }},
        std::pair<const char*, SecuredLaunch>{"vsftpd",
                                              [](const ftptest::FtpsFiles& f) {
                                                return std::make_unique<ftptest::VsftpdServer>(0,
                                                                                               f);
                                              }},
        std::pair<const char*, SecuredLaunch>{"pureftpd",
                                              [](const ftptest::FtpsFiles& f) {
                                                return std::make_unique<ftptest::PureFtpdServer>(0,
                                                                                                 f);
                                              }},
        std::pair<const char*, SecuredLaunch>{"proftpd",
                                              [](const ftptest::FtpsFiles& f) {
                                                return std::make_unique<ftptest::ProftpdServer>(0,
                                                                                                f);
                                              }}),
    [](const auto& info) { return std::string(info.param.first); });

}  // namespace
