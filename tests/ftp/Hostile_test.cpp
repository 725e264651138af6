// The FTP client against servers that misbehave: replies that never end,
// garbage where numbers belong, connections that die or crawl, hosts that
// cannot be reached and telnet commands inside replies. Every case ends in
// a clear error or a time-out, and the client is closed or in step again
// afterwards. Cases that AdFtp_test.cpp already holds (a 1 MiB reply, an
// endless reply line after login, 426/451 after the data, no final reply,
// a data reset, /dev/full, a 227 naming another host, 421 and 530 at
// login, a refused connect, a silent server) are not repeated here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FtpClientSupport.h"
#include "dispatch/AdExcept.h"
#include "ftp/AdFtp.h"
#include "socket/AdWUtil.h"
#include "support/CaseNames.h"

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

namespace fs = std::filesystem;
using ftp_test::FtpClientTest;
using ftptest::Reply;
using ftptest::ScriptedFtpServer;
using ftptest::Transfer;
using Events = std::vector<std::string>;

class FtpHostileTest : public FtpClientTest {
 protected:
  int Errors() const {
    int errors = 0;
    for (const std::string& e : client->Events)
      errors += e.starts_with("error");
    return errors;
  }
  // The files the folder holds, so a test sees what a failure left behind.
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder()))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

// --- Replies that never end ------------------------------------------------------

TEST_F(FtpHostileTest, EndlessGreetingWithoutLineEndEndsTheConnection) {
  ScriptedFtpServer server;
  server.SetGreeting(std::string(300000, 'g'));
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpToEvent("status 0", 10000)) << Joined();
  SettleQuiet();
  EXPECT_EQ(Errors(), 1) << Joined();
  EXPECT_TRUE(client->HasPrefix("error 0 [Reply line too long")) << Joined();
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(server.Commands().empty()) << "USER never went to a server out of step";
}

TEST_F(FtpHostileTest, MultiLineReplyThatNeverEndsEndsInTheTimeout) {
  // Continuation lines keep coming, each one short, the closing line never;
  // the client keeps the first MaxReplyText characters and waits no longer
  // than its time-out.
  ScriptedFtpServer server;
  std::string endless = "250-start\r\n";
  for (int i = 0; i < 20000; ++i)
    endless += "250-more " + std::to_string(i) + "\r\n";
  server.On("CWD", endless);
  LogIn(server.Port());
  client->SetTransferTimeout(20);
  ASSERT_TRUE(client->ChangeDir("x"));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  SettleQuiet();
  EXPECT_EQ(client->Events[0], "status 9") << Joined();
  EXPECT_FALSE(client->HasPrefix("status 4")) << "the command never completed";
}

// --- Passive replies with garbage ----------------------------------------------------

struct GarbageCase {
  const char* name;
  std::string reply;
};

class FtpPassiveGarbageTest : public FtpHostileTest,
                              public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(FtpPassiveGarbageTest, FailsWithoutConnectingAnywhereElse) {
  ScriptedFtpServer server;
  server.SetPassiveReply(GetParam().reply);
  server.SetFile("f", "bytes");
  server.SetFile("next", "next file");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  client->SetTransferTimeout(20);
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  SettleQuiet();
  EXPECT_FALSE(client->Has("status 8")) << Joined();
  EXPECT_EQ(Errors() + (client->Has("status 9") ? 1 : 0), 1) << Joined();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FtpPassiveGarbageTest,
    ::testing::Values(GarbageCase{"NoNumbers", "227 Entering Passive Mode.\r\n"},
                      GarbageCase{"Letters", "227 Entering Passive Mode (a,b,c,d,e,f).\r\n"},
                      GarbageCase{"HugeNumbers",
                                  "227 (127,0,0,1,99999999999999999999,-7777777777777)\r\n"},
                      GarbageCase{"TooFewParts", "227 (127,0,0)\r\n"},
                      GarbageCase{"PortZero", "227 (127,0,0,1,0,0)\r\n"},
                      GarbageCase{"ControlBytes", std::string("227 (\x01\x02,\xfe,,,\x7f,)\r\n")}),
    RowName());

// --- Connections that die or crawl ---------------------------------------------------

TEST_F(FtpHostileTest, ControlResetMidFileIsOneFailureAndNoSuccess) {
  Transfer how;
  how.resetControlAfter = 70000;
  ScriptedFtpServer server;
  server.SetFile("f", Pattern(200000), how);
  LogIn(server.Port());
  client->SetPassiveMode(true);
  client->SetTransferTimeout(40);
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  ASSERT_TRUE(PumpToEvent("log 2", 10000)) << Joined();
  SettleQuiet(500);
  // The reset is the retrieve's one error; the lost connection then logs out.
  EXPECT_EQ(client->Events, (Events{"log 6", "error 10054", "status 2", "log 2"}));
  EXPECT_FALSE(client->Connected());
  EXPECT_LT(client->BytesTransferred(), 200000);
}

TEST_F(FtpHostileTest, ServerDrippingOneByteASecondEndsInTheTimeout) {
  Transfer how;
  how.dripMs = 1000;
  ScriptedFtpServer server;
  server.SetFile("f", std::string(100, 'd'), how);
  server.SetFile("next", "next file");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  client->SetTransferTimeout(9);  // about half a second
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  ExpectEventsAndNoMore(Events{"log 6", "status 9", "status 2", "log 2", "status 0"});
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psClosed);
  EXPECT_LT(ReadFile("f").size(), 100u);
}

TEST_F(FtpHostileTest, SlowListingThatKeepsComingDoesNotTimeOut) {
  // A byte every 40 ms for about a second and a half, with a time-out of
  // about a third of a second: each block restarts the timer.
  Transfer how;
  how.dripMs = 40;
  const std::string names = "a.txt\r\nb.txt\r\nc.txt\r\nd.txt\r\ne.txt\r\n";
  ScriptedFtpServer server;
  server.SetListing("NLST", names, how);
  LogIn(server.Port());
  client->SetPassiveMode(true);
  client->SetTransferTimeout(6);
  ASSERT_TRUE(client->ListDir("", false));
  ExpectEventsAndNoMore(Events{"status 6 [" + names + "]"});
}

// --- Replies that come too late ------------------------------------------------------

// Each case holds back the answer to one command until long after the
// time-out. The time-out ends the connection, so the late answer is never
// taken for a later command's, and the rest of the operation never goes
// out; the next login works.
struct LateCase {
  const char* name;
  std::string command;  // the pattern whose answer is late
  std::string answer;
  enum { kChangeDir, kCurrentDir, kPassive, kActive, kRestart } operation;
};

class FtpLateReplyTest : public FtpHostileTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(FtpLateReplyTest, TimeOutEndsTheConnectionAndNothingMoreIsSent) {
  const LateCase& c = GetParam();
  ScriptedFtpServer server;
  Reply late(c.answer);
  late.delayMs = 800;
  server.On(c.command, late);
  server.SetFile("f", "file bytes");
  server.SetFile("next", "next file");
  LogIn(server.Port());
  const std::size_t loginCommands = server.Commands().size();
  client->SetTransferTimeout(4);
  client->SetPassiveMode(c.operation != LateCase::kActive);
  switch (c.operation) {
    case LateCase::kChangeDir:
      ASSERT_TRUE(client->ChangeDir("x"));
      break;
    case LateCase::kCurrentDir:
      ASSERT_TRUE(client->CurrentDir());
      break;
    case LateCase::kPassive:
    case LateCase::kActive:
      ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
      break;
    case LateCase::kRestart:
      std::ofstream("f") << "file";
      client->SetRestartAt(4);
      ASSERT_TRUE(client->Retrieve("f", "f", rmRestart));
      break;
  }
  ASSERT_TRUE(PumpToEvent("status 0", 5000)) << Joined();
  // The late answer would have come and gone by now.
  SettleQuiet(1200);
  std::vector<std::string> events = client->Events;
  if (!events.empty() && events[0].starts_with("log ")) events.erase(events.begin());
  EXPECT_EQ(events, (Events{"status 9", "status 2", "log 2", "status 0"})) << Joined();
  const std::vector<std::string> commands = server.Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_TRUE(commands.back().starts_with(c.command))
      << "sent after the time-out: " << commands.back();
  EXPECT_EQ(server.CountOf("RETR"), 0u);
  EXPECT_GT(commands.size(), loginCommands);

  // A server without the held-back answers: the next login starts afresh.
  ScriptedFtpServer fresh;
  fresh.SetFile("next", "next file");
  client->Events.clear();
  LogIn(fresh.Port());
  client->SetTransferTimeout(1092);
  ExpectNextFileWhole();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FtpLateReplyTest,
    ::testing::Values(LateCase{"Cwd", "CWD", "250 OK.\r\n", LateCase::kChangeDir},
                      LateCase{"Pwd", "PWD", "257 \"/\"\r\n", LateCase::kCurrentDir},
                      LateCase{"Type", "TYPE", "200 OK.\r\n", LateCase::kPassive},
                      LateCase{"Pasv", "PASV", "227 (127,0,0,1,0,1)\r\n", LateCase::kPassive},
                      LateCase{"Port", "PORT", "200 OK.\r\n", LateCase::kActive},
                      LateCase{"Rest", "REST", "350 OK.\r\n", LateCase::kRestart}),
    RowName());

TEST_F(FtpHostileTest, TimeOutPostedBeforeTheAnswerDoesNotCancelTheNextOperation) {
  // The timer ran out just as the answer came: its message is already
  // waiting when the answer ends the operation and the next one starts.
  ScriptedFtpServer server;
  LogIn(server.Port());
  bool next = false;
  auto record = client->OnFtpReply;
  client->OnFtpReply = [&](TObject* sender, std::int32_t code, const char* text) {
    record(sender, code, text);
    if (code == 250 && !next) {
      next = true;
      platform::PostMessage(client->WindowHandle(), FtpTimeoutMsg, 0, 0);
      EXPECT_TRUE(client->ChangeDir("y"));
    }
  };
  ASSERT_TRUE(client->ChangeDir("x"));
  ASSERT_TRUE(PumpUntil([&] { return client->Events.size() >= 2; })) << Joined();
  // A stale time-out while idle changes nothing either.
  platform::PostMessage(client->WindowHandle(), FtpTimeoutMsg, 0, 0);
  SettleQuiet();
  EXPECT_EQ(client->Events, (Events{"status 4", "status 4"}));
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);
  EXPECT_EQ(server.CountOf("CWD"), 2u);
}

// --- Replies that belong to no command ------------------------------------------------

TEST_F(FtpHostileTest, PassiveNumbersOnTheLastLineOfATwoLineReplyAreRead) {
  ScriptedFtpServer server;
  server.SetPassiveReply("227-Entering Passive Mode\r\n227 127,0,0,1,{p1},{p2}\r\n");
  server.SetFile("f", "two-line passive");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  EXPECT_EQ(client->Events, (Events{"log 6", "status 8"}));
  EXPECT_EQ(ReadFile("f"), "two-line passive");
}

struct StrayCase {
  const char* name;
  std::string passiveReply;  // empty: the default
  Transfer how;
};

class FtpStrayReplyTest : public FtpHostileTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(FtpStrayReplyTest, TransferGoingWellIsNotFailed) {
  ScriptedFtpServer server;
  if (!GetParam().passiveReply.empty()) server.SetPassiveReply(GetParam().passiveReply);
  server.SetFile("f", "all of it", GetParam().how);
  server.SetFile("next", "next file");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  ExpectEventsAndNoMore(Events{"log 6", "status 8"});
  EXPECT_EQ(ReadFile("f"), "all of it");
  ExpectNextFileWhole();
}

Transfer StartAfterTheFinalReply() {
  Transfer how;
  how.finalReply = "226 Transfer complete.\r\n150 Late start.\r\n";
  return how;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FtpStrayReplyTest,
    ::testing::Values(StrayCase{"SecondPassiveReply",
                                "227 (127,0,0,1,{p1},{p2})\r\n227 (127,0,0,1,{p1},{p2})\r\n",
                                {}},
                      StrayCase{"StartReplyAfterTheFinalReply", "", StartAfterTheFinalReply()}),
    RowName());

struct GreetingCase {
  const char* name;
  std::string greeting;
};

class FtpGreetingTest : public FtpHostileTest,
                        public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(FtpGreetingTest, UserIsSentOnce) {
  ScriptedFtpServer server;
  server.SetGreeting(GetParam().greeting);
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpToEvent("status 3")) << Joined();
  SettleQuiet();
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER tkvdem", "PASS demo2026"}));
  EXPECT_EQ(Errors(), 0) << Joined();
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);
}

INSTANTIATE_TEST_SUITE_P(
    Greetings, FtpGreetingTest,
    ::testing::Values(GreetingCase{"Repeated", "220 Ready.\r\n220 Ready again.\r\n"},
                      GreetingCase{"ContinuationStartingLikeItsEnd",
                                   "220-Welcome\r\n220 to the server\r\n220 Ready.\r\n"}),
    RowName());

TEST_F(FtpHostileTest, LinesWithoutACodeWhileIdleAreOneError) {
  ScriptedFtpServer server;
  server.SetFile("next", "next file");
  LogIn(server.Port());
  std::string noise;
  for (int i = 0; i < 50; ++i)
    noise += "noise " + std::to_string(i) + "\r\n";
  server.Send(noise + "200 Nobody asked.\r\n");
  ASSERT_TRUE(PumpUntil([&] { return Errors() > 0; })) << Joined();
  SettleQuiet(500);
  EXPECT_EQ(Errors(), 1) << Joined();
  EXPECT_TRUE(client->HasPrefix("error 0 [noise 0")) << Joined();
  ExpectNextFileWhole();
}

TEST_F(FtpHostileTest, LinesWithoutACodeBeforeTheAnswerAreOneErrorForTheCommand) {
  ScriptedFtpServer server;
  server.On("CWD", "junk\r\nmore junk\r\n550 No such folder.\r\n");
  server.SetFile("next", "next file");
  LogIn(server.Port());
  ASSERT_TRUE(client->ChangeDir("x"));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  SettleQuiet(500);
  EXPECT_EQ(client->Events, (Events{"error 0 [junk\r\n]"}));
  ExpectNextFileWhole();
}

TEST_F(FtpHostileTest, LinesWithoutACodeBeforeTheGreetingAreOneErrorAndTheLoginGoesOn) {
  ScriptedFtpServer server;
  server.SetGreeting("Hello\r\nthere\r\n220 Ready.\r\n");
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpToEvent("status 3")) << Joined();
  EXPECT_EQ(client->Events, (Events{"error 0 [Hello\r\n]", "status 1 [Ready.\r\n]", "status 3"}));
}

// --- The socket layer failing under the client ------------------------------------------

// Replaces one entry of the socket library's table for the life of the
// object.
template <typename Function>
class EntryOverride {
 public:
  EntryOverride(Function& entry, Function replacement) : entry_(entry), saved_(entry) {
    entry_ = replacement;
  }
  ~EntryOverride() { entry_ = saved_; }
  EntryOverride(const EntryOverride&) = delete;
  EntryOverride& operator=(const EntryOverride&) = delete;
  Function Saved() const { return saved_; }

 private:
  Function& entry_;
  Function saved_;
};

TEST_F(FtpHostileTest, PassiveTransferWithoutAKnownPeerConnectsNowhere) {
  ScriptedFtpServer server;
  server.SetFile("f", "bytes");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  // The server's passive listener is on this machine: a client that took
  // an unknown peer as 0.0.0.0 would reach it and fetch the file.
  EntryOverride peer(
      WinsockFunctions.getpeername,
      +[](platform::SOCKET, platform::sockaddr*, int*) -> int { return platform::SOCKET_ERROR; });
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  ExpectEventsAndNoMore(Events{"log 6", "error 10057 [" + ErrorText(platform::WSAENOTCONN) + "]"});
  EXPECT_EQ(server.CountOf("RETR"), 0u);
}

namespace failing_read {
platform::SOCKET target = platform::INVALID_SOCKET;
int readsLeft = 0;
bool failed = false;
platform::recv_fn realRecv = nullptr;
platform::WSAGetLastError_fn realLastError = nullptr;

int Recv(platform::SOCKET s, char* buffer, int size, int flags) {
  if (s == target && readsLeft-- <= 0) {
    failed = true;
    return platform::SOCKET_ERROR;
  }
  return realRecv(s, buffer, size, flags);
}
int LastError() {
  if (failed) {
    failed = false;
    return platform::WSAECONNRESET;
  }
  return realLastError();
}
}  // namespace failing_read

TEST_F(FtpHostileTest, ReadFailingMidFileIsOneErrorAndTheClientStaysInStep) {
  ScriptedFtpServer server;
  server.SetFile("f", Pattern(4 << 20));
  server.SetFile("next", "next file");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  {
    EntryOverride recv(WinsockFunctions.recv, &failing_read::Recv);
    EntryOverride lastError(WinsockFunctions.WSAGetLastError, &failing_read::LastError);
    failing_read::realRecv = recv.Saved();
    failing_read::realLastError = lastError.Saved();
    failing_read::readsLeft = 3;
    ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
    failing_read::target = client->DataSocketForTest();
    ASSERT_TRUE(PumpToOutcome()) << Joined();
    SettleQuiet();
    failing_read::target = platform::INVALID_SOCKET;
  }
  EXPECT_EQ(Errors(), 1) << Joined();
  EXPECT_TRUE(client->HasPrefix("error 10054")) << Joined();
  EXPECT_FALSE(client->Has("status 8")) << Joined();
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);
  ExpectNextFileWhole();
}

// --- Hosts that cannot be reached ----------------------------------------------------

TEST_F(FtpHostileTest, UnresolvableHostRaisesAtLoginAndStaysClosed) {
  // The reserved top-level name never resolves.
  client->SetServerAddress("no-such-host.invalid");
  client->SetWsPort("21");
  client->SetConnectTimeout(4);
  // The name is looked up when the port opens, so Login raises at once;
  // its connect timer (about 220 ms) must not report later.
  EXPECT_ANY_THROW(client->Login());
  SettleQuiet(600);
  EXPECT_EQ(Errors(), 0) << Joined();
  EXPECT_FALSE(client->Connected()) << Joined();
}

// --- A file past 2 GiB ------------------------------------------------------------

TEST_F(FtpHostileTest, FilePastTwoGibibytesCountsUpToTheLargestCountAndArrives) {
  // 2.1 GiB through the loop takes tens of seconds, longer under the
  // address sanitizer, so the case runs only when asked for.
  if (std::getenv("TKV_BIG_FILE_TESTS") == nullptr)
    GTEST_SKIP() << "set TKV_BIG_FILE_TESTS=1 to retrieve a 2.1 GiB file";
  ftptest::PyFtpdServer server;
  if (!server.Running()) GTEST_SKIP() << server.Error();
  const std::uintmax_t size = 2100ull * 1024 * 1024;
  server.AddFile("big.bin", "");
  // A sparse file: the server reads zeros without the disk holding them.
  fs::resize_file(fs::path(server.Root()) / "big.bin", size);
  client->SetUserName(server.User());
  client->SetPassword(server.Password());
  LogIn(server.Port());
  client->SetPassiveMode(true);
  std::int32_t last = 0;
  bool decreased = false;
  const auto recorded = client->OnFtpStatus;
  client->OnFtpStatus = [&](TObject* sender, TFtpStatusCode code, const char* info) {
    if (code == scProgress) {
      decreased = decreased || client->BytesTransferred() < last;
      last = client->BytesTransferred();
    }
    recorded(sender, code, info);
  };
  // The bytes go nowhere: the count is what is looked at, and no disk
  // needs room for them.
  ASSERT_TRUE(client->Retrieve("big.bin", "/dev/null", rmReplace));
  ASSERT_TRUE(PumpToOutcome(600000)) << Joined();
  EXPECT_EQ(client->Events, (Events{"log 6", "status 8"}));
  EXPECT_FALSE(decreased) << "the count wrapped";
  EXPECT_EQ(client->BytesTransferred(), std::numeric_limits<std::int32_t>::max());
}

// --- Telnet commands inside replies ----------------------------------------------------

struct TelnetCase {
  const char* name;
  std::string greeting;
  std::string text;  // the greeting as the client reports it
};

class FtpTelnetTest : public FtpHostileTest, public ::testing::WithParamInterface<TelnetCase> {};

TEST_P(FtpTelnetTest, ReplyIsDecodedAndTheLoginGoesOn) {
  ScriptedFtpServer server;
  server.SetGreeting(GetParam().greeting);
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpUntil([&] { return client->Has("status 3") || client->HasPrefix("error"); }))
      << Joined();
  EXPECT_EQ(client->Events, (Events{"status 1 [" + GetParam().text + "]", "status 3"}));
  // The client's answers to the options travel before USER and the
  // server's telnet layer takes them out.
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER tkvdem", "PASS demo2026"}));
}

INSTANTIATE_TEST_SUITE_P(Sequences, FtpTelnetTest,
                         ::testing::Values(TelnetCase{"DoubledIac",
                                                      "220 a\xff\xff"
                                                      "b\r\n",
                                                      "a\xff"
                                                      "b\r\n"},
                                           TelnetCase{"WillEcho",
                                                      "220 a\xff\xfb\x01"
                                                      "b\r\n",
                                                      "ab\r\n"},
                                           TelnetCase{"DoTerminalType",
                                                      "220 a\xff\xfd\x18"
                                                      "b\r\n",
                                                      "ab\r\n"},
                                           TelnetCase{"Subnegotiation",
                                                      "220 a\xff\xfa\x18\x01\xff\xf0"
                                                      "b\r\n",
                                                      "ab\r\n"},
                                           TelnetCase{"InMultiLineReply",
                                                      "220-one\xff\xfb\x03\r\n220 two\xff\xff\r\n",
                                                      "one\r\n"}),
                         RowName());

}  // namespace
