// The FTP client against the scripted server on 127.0.0.1: the order of its
// events for login, directory commands, closes, listings and retrieves, and
// the sound endings of failed transfers.
#include "ftp/AdFtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FtpClientSupport.h"
#include "dispatch/AdExcept.h"
#include "support/CaseNames.h"

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

using ftp_test::FtpClientTest;
using ftptest::Reply;
using ftptest::ScriptedFtpServer;
using ftptest::Transfer;
using Events = std::vector<std::string>;

// --- Login -----------------------------------------------------------------

TEST_F(FtpClientTest, MultiLineGreetingOpensOnceAndLogsIn) {
  ScriptedFtpServer server;
  // The third line starts with a blank, so it does not close the reply even though it holds 220
  // and a blank.
  server.SetGreeting("220-Welcome\r\n220-second line\r\n 220 not the end\r\n220 ready\r\n");
  client->RecordReplies = true;
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpToEvent("status 3")) << Joined();
  // With RecordReplies on, each line is reported, and the line with a leading blank reports code
  // 0. The greeting's status text runs from after the first "220-" up to the closing line.
  EXPECT_EQ(client->Events, (Events{"reply 220", "reply 220", "reply 0", "reply 220",
                                    "status 1 [Welcome\r\n220-second line\r\n 220 not the end\r\n]",
                                    "reply 331", "reply 230", "status 3"}));
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER tkvdem", "PASS demo2026"}));
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);
  // Login answers false once the client is idle after a login.
  EXPECT_FALSE(client->Login()) << "a logged-in client does not log in again";
}

struct LoginCase {
  const char* name;
  // Pairs of command prefix and reply, handed to the scripted server in order.
  std::vector<std::pair<std::string, std::string>> rules;
  Events events;
  std::vector<std::string> commands;
};

class FtpLoginTest : public FtpClientTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(FtpLoginTest, EventsAndCommands) {
  ScriptedFtpServer server;
  for (const auto& [pattern, reply] : GetParam().rules)
    server.On(pattern, reply);
  // The account is what the client sends after a 332.
  client->SetAccount("acct1");
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  const std::size_t expected = GetParam().events.size();
  // Waits up to 5000 ms for the expected count, then keeps pumping a while so that any extra event
  // shows up too.
  PumpUntil([&] { return client->Events.size() >= expected; }, 5000);
  SettleQuiet();
  EXPECT_EQ(client->Events, GetParam().events);
  EXPECT_EQ(server.Commands(), GetParam().commands);
}

// A 202 to ACCT gives no "status 3"; a 530 to PASS gives one error with its reply text; a 421 to
// USER gives two closes.
INSTANTIATE_TEST_SUITE_P(
    Replies, FtpLoginTest,
    ::testing::Values(LoginCase{"UserAloneLogsIn",
                                {{"USER", "230 Welcome.\r\n"}},
                                {"status 1 [Scripted FTP server ready.\r\n]", "status 3"},
                                {"USER tkvdem"}},
                      LoginCase{"AccountAskedAfterPassword",
                                {{"PASS", "332 Account?\r\n"}, {"ACCT", "202 Not needed.\r\n"}},
                                {"status 1 [Scripted FTP server ready.\r\n]"},
                                {"USER tkvdem", "PASS demo2026", "ACCT acct1"}},
                      LoginCase{"RefusedPasswordStaysInLogin",
                                {{"PASS", "530 Login incorrect.\r\n"}},
                                {"status 1 [Scripted FTP server ready.\r\n]",
                                 "error 530 [530 Login incorrect.\r\n]"},
                                {"USER tkvdem", "PASS demo2026"}},
                      LoginCase{
                          "ServiceClosingAtLoginClosesTwice",
                          {{"USER", "421 Too many users.\r\n"}},
                          {"status 1 [Scripted FTP server ready.\r\n]", "status 0", "status 0"},
                          {"USER tkvdem"}}),
    RowName());

TEST_F(FtpClientTest, LoginWhileLoggingInSendsUserAgain) {
  ScriptedFtpServer server;
  server.On("PASS", "530 No.\r\n");
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpUntil([&] { return client->HasPrefix("error 530"); }));
  // A refused password leaves the client in psLogin, where Login may be called again and sends
  // USER a second time.
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psLogin);
  EXPECT_TRUE(client->Login());
  ASSERT_TRUE(server.WaitForCommand("USER", 0, 1));
  ASSERT_TRUE(PumpUntil([&] { return server.CountOf("USER") == 2; }));
}

TEST_F(FtpClientTest, ConnectTimerEndsALoginThatNeverConnects) {
  // The listener's queue is full: the connect neither succeeds nor fails,
  // and only the connect timer ends the login.
  ftptest::FullListener listener;
  client->SetWsPort(std::to_string(listener.Port()));
  // A connect timeout of 2 ticks is the only way this login ends.
  client->SetConnectTimeout(2);
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpUntil([&] { return client->HasPrefix("error -1"); }, 5000)) << Joined();
  // The error is raised at once; the two close reports were posted.
  EXPECT_EQ(client->Events, (Events{"error -1", "status 0", "status 0"}));
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psClosed);
}

// A control connection that fails before the login is through ends the
// login with its error, whether or not a connect timer runs, and the next
// Login starts afresh.
class FtpLoginFailureTest : public FtpClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(FtpLoginFailureTest, RefusedConnectIsOneErrorAndAClose) {
  const std::uint16_t port = FreeLoopbackPort();
  client->SetWsPort(std::to_string(port));
  // The parameter is the connect timeout in ticks, 0 or 4. The refused connect must give the same
  // events either way.
  client->SetConnectTimeout(GetParam());
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpToEvent("status 0", 5000)) << Joined();
  // Longer than the connect timer: it must not fire after the close.
  SettleQuiet(400);
  EXPECT_EQ(client->Events, (Events{"error 10061 [The attempt to connect was forcibly refused]",
                                    "status 0", "status 0"}));
  EXPECT_FALSE(client->Connected());

  // The server is back: the next Login is a whole new login.
  client->Events.clear();
  ScriptedFtpServer server;
  // A fresh server and the same client must reach idle again, so nothing of the failed login
  // remains.
  LogIn(server.Port());
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);
}

// The cases are named "Ticks0" and "Ticks4".
INSTANTIATE_TEST_SUITE_P(ConnectTimeout, FtpLoginFailureTest, ::testing::Values(0, 4),
                         [](const auto& info) { return "Ticks" + std::to_string(info.param); });

TEST_F(FtpClientTest, ResetDuringTheGreetingIsOneErrorAndAClose) {
  ScriptedFtpServer server;
  // The server sends part of a greeting line and then resets the connection.
  server.SetGreeting(Reply("220-Wel", Reply::Then::kReset));
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpToEvent("status 0", 5000)) << Joined();
  SettleQuiet();
  ASSERT_FALSE(client->Events.empty());
  EXPECT_TRUE(client->Events[0].starts_with("error 10054 [")) << Joined();
  // Exactly one error, whatever close events follow it.
  EXPECT_EQ(std::count_if(client->Events.begin(), client->Events.end(),
                          [](const std::string& e) { return e.starts_with("error"); }),
            1)
      << Joined();
  EXPECT_FALSE(client->Connected());
  // The client never got a whole greeting, so it sent no command.
  EXPECT_TRUE(server.Commands().empty());
}

TEST_F(FtpClientTest, LoginRetriedOnALiveConnectionIsNotEndedByTheConnectTimer) {
  ScriptedFtpServer server;
  server.On("PASS", "530 Login incorrect.\r\n");
  // The first PASS is refused and the second is accepted.
  server.On("PASS", "230 Welcome.\r\n");
  client->SetWsPort(std::to_string(server.Port()));
  client->SetConnectTimeout(6);  // about a third of a second
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpUntil([&] { return client->HasPrefix("error 530"); })) << Joined();
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpToEvent("status 3")) << Joined();
  // Waits well past the 6-tick connect timer. The timer must not end a login that is already
  // through on a live connection.
  SettleQuiet(700);
  EXPECT_FALSE(client->HasPrefix("error -1")) << Joined();
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);
}

TEST_F(FtpClientTest, SilentServerEndsInTheTransferTimeout) {
  ScriptedFtpServer server;
  // An empty greeting means the server never answers, so only the transfer timeout of 3 ends the
  // login.
  server.SetGreeting("");
  client->SetTransferTimeout(3);
  client->SetWsPort(std::to_string(server.Port()));
  ASSERT_TRUE(client->Login());
  ASSERT_TRUE(PumpToEvent("status 9", 5000)) << Joined();
  // The time-out is raised at once; the close reports were posted.
  EXPECT_EQ(client->Events, (Events{"status 9", "status 0", "status 0"}));
  EXPECT_FALSE(client->Connected());
}

// --- Directory commands --------------------------------------------------------

struct DirCase {
  const char* name;
  // The command the client must send for the argument; its first three letters are the key for the
  // server's reply.
  std::string argument;  // "" is CurrentDir through ChangeDir("")
  std::string command;
  std::string reply;
  std::string event;
};

class FtpDirTest : public FtpClientTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(FtpDirTest, OneCommandOneOutcome) {
  ScriptedFtpServer server;
  const DirCase& c = GetParam();
  server.On(c.command.substr(0, 3), c.reply);
  LogIn(server.Port());
  // ChangeDir("") is what sends PWD in the cases below.
  ASSERT_TRUE(client->ChangeDir(c.argument));
  ASSERT_TRUE(PumpToOutcome());
  SettleQuiet();
  EXPECT_EQ(client->Events, Events{c.event});
  EXPECT_EQ(server.Commands().back(), c.command);
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);
}

// A 257 gives only the path between quotes. Without quotes, or with one quote, the path is empty.
// A 211 gives "status 6" with the text after the code.
INSTANTIATE_TEST_SUITE_P(
    Replies, FtpDirTest,
    ::testing::Values(DirCase{"Changed", "//Program_TKV1", "CWD //Program_TKV1", "250 OK.\r\n",
                              "status 4"},
                      DirCase{"Refused", "nowhere", "CWD nowhere", "550 No such folder.\r\n",
                              "error 550 [550 No such folder.\r\n]"},
                      DirCase{"QuotedPath", "", "PWD", "257 \"/Program_TKV1\" is current.\r\n",
                              "status 5 [/Program_TKV1]"},
                      DirCase{"UnquotedPath", "", "PWD", "257 /pub is current.\r\n", "status 5 []"},
                      DirCase{"OneQuote", "", "PWD", "257 \"/pub is current.\r\n", "status 5 []"},
                      DirCase{"StatusText", "", "PWD", "211 System status.\r\n",
                              "status 6 [System status.\r\n]"}),
    RowName());

TEST_F(FtpClientTest, OperationsRefuseTheWrongState) {
  // Before a login every operation answers false.
  EXPECT_FALSE(client->ChangeDir("x"));
  EXPECT_FALSE(client->CurrentDir());
  EXPECT_FALSE(client->ListDir("", false));
  EXPECT_FALSE(client->Retrieve("a", "b", rmReplace));
  EXPECT_FALSE(client->Abort());
  EXPECT_FALSE(client->Logout());
  ScriptedFtpServer server;
  LogIn(server.Port());
  // After login, Abort has nothing to stop while idle, and a retrieve needs both a remote and a
  // local name.
  EXPECT_FALSE(client->Abort()) << "nothing to abort while idle";
  EXPECT_FALSE(client->Retrieve("", "b", rmReplace));
  EXPECT_FALSE(client->Retrieve("a", "", rmReplace));
  SettleQuiet(100);
  // None of the refused calls may reach the server or raise an event.
  EXPECT_EQ(server.CountOf("ABOR"), 0u);
  EXPECT_TRUE(client->Events.empty()) << Joined();
}

// --- Closing --------------------------------------------------------------------

TEST_F(FtpClientTest, ServiceClosingWhileIdleLogsOutWithoutError) {
  ScriptedFtpServer server;
  LogIn(server.Port());
  // A 421 while idle closes like a logout, with no error.
  server.Send("421 Service closing.\r\n");
  ExpectEventsAndNoMore(Events{"status 2", "log 2", "status 0"});
  EXPECT_FALSE(client->Connected());
}

TEST_F(FtpClientTest, LogoutAnsweredWithinTheWaitReportsTwice) {
  ScriptedFtpServer server;
  LogIn(server.Port());
  EXPECT_TRUE(client->Logout());
  // When the 221 comes back quickly, the close report "status 0" follows the logout.
  ExpectEventsAndNoMore(Events{"status 2", "log 2", "status 0"});
  EXPECT_EQ(server.Commands().back(), "QUIT");
}

TEST_F(FtpClientTest, LogoutOfASlowServerReportsOnce) {
  ScriptedFtpServer server;
  Reply slow("221 Goodbye.\r\n");
  // The 221 comes after a delay of 1000 ms, and no "status 0" follows.
  slow.delayMs = 1000;
  server.On("QUIT", slow);
  LogIn(server.Port());
  EXPECT_TRUE(client->Logout());
  ExpectEventsAndNoMore(Events{"status 2", "log 2"});
}

TEST_F(FtpClientTest, ServerClosingTheConnectionLogsOut) {
  ScriptedFtpServer server;
  LogIn(server.Port());
  // The server closes the control connection unasked. This gives the logout events and no "status
  // 0".
  server.CloseControl();
  ExpectEventsAndNoMore(Events{"status 2", "log 2"});
}

TEST_F(FtpClientTest, NoEventsWhileDestroying) {
  ScriptedFtpServer server;
  LogIn(server.Port());
  Events seen;
  client->OnFtpStatus = [&](TObject*, TFtpStatusCode code, const char*) {
    seen.push_back("status " + std::to_string(code));
  };
  client->OnFtpReply = [&](TObject*, std::int32_t code, const char*) {
    seen.push_back("reply " + std::to_string(code));
  };
  client->OnFtpError = [&](TObject*, std::int32_t code, const char*) {
    seen.push_back("error " + std::to_string(code));
  };
  // The reply is read and its message is waiting for the client's window
  // when the client goes: neither it nor the logout may reach a handler.
  bool lineRead = false;
  // The client's own string handler is wrapped, so the test knows when the late reply line has
  // been read.
  TApdDataPacket* packet = client->ReplyPacket();
  auto deliver = packet->OnStringPacket;
  packet->OnStringPacket = [&](TObject* sender, const std::string& line) {
    deliver(sender, line);
    lineRead = true;
  };
  server.Send("250 A late reply.\r\n");
  const std::uint32_t start = platform::timeGetTime();
  // Dispatches window messages for up to 5000 ms until the line is read.
  while (!lineRead && platform::timeGetTime() - start < 5000) {
    platform::MSG msg;
    if (platform::PeekMessage(msg, true))
      platform::DispatchMessage(msg);
    else
      platform::WaitForWork(20);
  }
  ASSERT_TRUE(lineRead);
  // The client is freed while the message for that line is still waiting. No handler may run after
  // this.
  client->Free();
  client = nullptr;
  SettleQuiet();
  EXPECT_TRUE(seen.empty()) << seen.front();
}

// --- Settings ---------------------------------------------------------------------

TEST_F(FtpClientTest, AddressAndServiceCannotChangeWhileConnected) {
  EXPECT_EQ(client->WsPort(), "ftp");
  // The defaults: service "ftp", a transfer timeout of 1092, no connect timeout, binary type and
  // active mode.
  EXPECT_EQ(client->TransferTimeout(), 1092);
  EXPECT_EQ(client->ConnectTimeout(), 0);
  EXPECT_EQ(client->FileType(), ftBinary);
  EXPECT_FALSE(client->PassiveMode());
  client->SetServerAddress("  127.0.0.1  ");
  // Blanks around the address are trimmed.
  EXPECT_EQ(client->ServerAddress(), "127.0.0.1");
  ScriptedFtpServer server;
  LogIn(server.Port());
  try {
    client->SetServerAddress("127.0.0.2");
    FAIL() << "no exception";
  } catch (const EApdSocketException& e) {
    // Changing the address while connected raises with code 9006.
    EXPECT_EQ(e.ErrorCode(), 9006);
  }
  EXPECT_THROW(client->SetWsPort("21"), EApdSocketException);
  // Setting the address it already has does not raise.
  EXPECT_NO_THROW(client->SetServerAddress("127.0.0.1"));
}

TEST_F(FtpClientTest, TheThirtyThirdPushOverflowsAndEmptiesTheStack) {
  // 32 pushes fit.
  for (int i = 0; i < 32; ++i)
    client->PushCommand("NOOP");
  try {
    client->PushCommand("NOOP");
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    // The 33rd push raises with this message.
    EXPECT_STREQ(e.what(), "FTP Command stack full");
  }
  // The overflow emptied the stack, so a push works again.
  EXPECT_NO_THROW(client->PushCommand("NOOP")) << "the stack was emptied";
}

TEST_F(FtpClientTest, TransferTimeoutEndsACommandWithoutAnswerAndTheConnection) {
  ScriptedFtpServer server;
  // An empty reply means the server never answers the CWD.
  server.On("CWD", "");
  LogIn(server.Port());
  client->SetTransferTimeout(3);
  ASSERT_TRUE(client->ChangeDir("slow"));
  ASSERT_TRUE(PumpToOutcome(5000)) << Joined();
  ASSERT_TRUE(PumpToEvent("status 0")) << Joined();
  SettleQuiet();
  // The time-out is raised at once; the close reports were posted.
  EXPECT_EQ(client->Events, (Events{"status 9", "status 2", "log 2", "status 0"}));
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psClosed);
}

TEST_F(FtpClientTest, TransferTimeoutOfZeroNeverExpires) {
  ScriptedFtpServer server;
  server.On("CWD", "");
  LogIn(server.Port());
  // 0 turns the timeout off, so after 600 ms the client is still waiting in psCommand with no
  // event.
  client->SetTransferTimeout(0);
  ASSERT_TRUE(client->ChangeDir("slow"));
  SettleQuiet(600);
  EXPECT_TRUE(client->Events.empty()) << Joined();
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psCommand);
}

// --- Listings --------------------------------------------------------------------

struct ListCase {
  const char* name;
  bool passive;
  bool full;
  std::string folder;
  // PORT is left out because its numbers change between runs.
  std::vector<std::string> commands;  // after the login
};

class FtpListTest : public FtpClientTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(FtpListTest, CommandsAndListing) {
  const ListCase& c = GetParam();
  ScriptedFtpServer server;
  const std::string line = c.commands.back();
  // The listing is kept under the last expected command, so the server sends it only for that
  // exact line.
  server.SetListing(line, "Setup.exe\r\nreadme.txt\r\n");
  LogIn(server.Port());
  client->SetPassiveMode(c.passive);
  client->SetFileType(ftBinary);
  ASSERT_TRUE(client->ListDir(c.folder, c.full));
  ExpectEventsAndNoMore(Events{"status 6 [Setup.exe\r\nreadme.txt\r\n]"});
  std::vector<std::string> commands = server.Commands();
  commands.erase(commands.begin(), commands.begin() + 2);
  if (!c.passive) {
    ASSERT_FALSE(commands.empty());
    EXPECT_TRUE(commands.front().starts_with("PORT 127,0,0,1,")) << commands.front();
    commands.erase(commands.begin());
  }
  EXPECT_EQ(commands, c.commands);
  // "Setup.exe\r\n" is 11 bytes and "readme.txt\r\n" is 12, so 23 bytes.
  EXPECT_EQ(client->BytesTransferred(), 23);
}

// Listings ask for TYPE A although the file type is binary. Only passive mode sends PASV.
INSTANTIATE_TEST_SUITE_P(
    Modes, FtpListTest,
    ::testing::Values(ListCase{"PassiveNames", true, false, "", {"TYPE A", "PASV", "NLST"}},
                      ListCase{"PassiveFolder", true, true, "pub", {"TYPE A", "PASV", "LIST pub"}},
                      ListCase{"ActiveNames", false, false, "", {"TYPE A", "NLST"}},
                      ListCase{"ActiveFull", false, true, "", {"TYPE A", "LIST"}}),
    RowName());

TEST_F(FtpClientTest, EmptyListingEndsWithEmptyText) {
  ScriptedFtpServer server;
  server.SetListing("NLST", "");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  ASSERT_TRUE(client->ListDir("", false));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  EXPECT_EQ(client->Events, Events{"status 6 []"});
}

TEST_F(FtpClientTest, ListingLongerThanTheBufferArrivesWhole) {
  std::string names;
  // Names are added until there are at least 5 MiB of them.
  for (int i = 0; names.size() < 5u * 1024 * 1024; ++i)
    names += "file_" + std::to_string(i) + ".dat\r\n";
  ScriptedFtpServer server;
  server.SetListing("NLST", names);
  LogIn(server.Port());
  client->SetPassiveMode(true);
  std::string listing;
  client->OnFtpStatus = [&](TObject*, TFtpStatusCode code, const char* info) {
    // Keeps the text of the "data available" status, which must be the whole listing in one piece.
    if (code == scDataAvail) listing = info;
  };
  ASSERT_TRUE(client->ListDir("", false));
  ASSERT_TRUE(PumpUntil([&] { return !listing.empty(); }));
  EXPECT_EQ(listing.size(), names.size());
  EXPECT_TRUE(listing == names);
}

// --- Retrieves --------------------------------------------------------------------

TEST_F(FtpClientTest, PassiveReplyAddressIsNotTrustedButItsPortIs) {
  // The 227 names 127.0.0.2 with the port of the server's own listener on
  // 127.0.0.1; a witness on 127.0.0.2 with that port sees whether the
  // client went where the reply said.
  const std::uint16_t port = FreeLoopbackPort();
  ftptest::ConnectionWitness witness("127.0.0.2", port);
  ScriptedFtpServer server;
  server.SetPassivePort(port);
  server.SetPassiveReply("227 Entering Passive Mode (127,0,0,2,{p1},{p2}).\r\n");
  server.SetFile("a.bin", "abc");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  ASSERT_TRUE(client->Retrieve("a.bin", "a.bin", rmReplace));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  EXPECT_EQ(client->Events, (Events{"log 6", "status 8"}));
  EXPECT_EQ(ReadFile("a.bin"), "abc");
  EXPECT_EQ(witness.Connections(), 0);
}

// The 227 port as the client reads it: the first six numbers of 0..255
// after the code, wherever they stand in the reply.
TEST(FtpReplyTexts, PassivePort) {
  // The port is the fifth number times 256 plus the sixth: 4,1 gives 1025, and 255,255 gives
  // 65535. Blanks after the commas are read too. A run with a number above 255 is skipped, so the
  // later (…,0,9) gives 9. Five numbers, letters, a huge number or a negative give no port.
  const struct {
    const char* reply;
    int port;  // -1: no port
  } cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,4,1).", 1025},
      {"227 Entering Passive Mode 127,0,0,1,4,1", 1025},
      {"227 =127,0,0,1,255,255", 65535},
      {"227 Entering Passive Mode (127, 0, 0, 1, 4, 1)", 1025},
      {"227-Entering Passive Mode\r\n227 127,0,0,1,4,1\r\n", 1025},
      {"227 Mode 2 of 3: (127,0,0,1,0,7)", 7},
      {"227 (1,2,3,4,256,0) then (127,0,0,1,0,9)", 9},
      {"227 (1,2,3,4,5)", -1},
      {"227 (a,b,c,d,e,f)", -1},
      {"227 (127,0,0,1,99999999999999999999,3)", -1},
      {"227 (127,0,0,1,-4,1)", -1},
      {"227", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    platform::u_short port = 0;
    // The port is printed as -1 when none was found, so each case is a single comparison.
    const bool found = TApdCustomFtpClient::PassivePort(c.reply, port);
    EXPECT_EQ(found ? port : -1, c.port) << c.reply;
  }
}

TEST(FtpReplyTexts, QuotedPath) {
  // The path is what stands between the two quotes. Without a closing quote, or without quotes, it
  // is empty.
  EXPECT_EQ(TApdCustomFtpClient::QuotedPath("257 \"/a b\" is current."), "/a b");
  EXPECT_EQ(TApdCustomFtpClient::QuotedPath("257 \"\" is current."), "");
  EXPECT_EQ(TApdCustomFtpClient::QuotedPath("257 \"/a is current."), "");
  EXPECT_EQ(TApdCustomFtpClient::QuotedPath("257 /a is current."), "");
}

struct RetrieveCase {
  const char* name;
  bool passive;
  TFtpRetrieveMode mode;
  // "-" means no local file exists before the retrieve.
  std::string before;  // the local file before; "-" for none
  std::int32_t restartAt;
  std::string after;
  std::vector<std::string> commands;  // after the login, PORT left out
  // RestartAt as the client holds it after the transfer.
  std::int32_t restartAfter;
};

class FtpRetrieveTest : public FtpClientTest, public ::testing::WithParamInterface<RetrieveCase> {};

TEST_P(FtpRetrieveTest, LocalFileAndCommands) {
  const RetrieveCase& c = GetParam();
  ScriptedFtpServer server;
  server.SetFile("Setup.exe", "0123456789");
  if (c.before != "-") WriteFile("local.bin", c.before);
  LogIn(server.Port());
  client->SetPassiveMode(c.passive);
  client->SetRestartAt(c.restartAt);
  ASSERT_TRUE(client->Retrieve("Setup.exe", "local.bin", c.mode));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  SettleQuiet();
  EXPECT_TRUE(client->Has("status 8")) << Joined();
  EXPECT_FALSE(client->HasPrefix("error")) << Joined();
  EXPECT_EQ(ReadFile("local.bin"), c.after);
  std::vector<std::string> commands = server.Commands();
  // Drops USER and PASS, and any PORT, which active mode sends with changing numbers.
  commands.erase(commands.begin(), commands.begin() + 2);
  std::erase_if(commands, [](const std::string& s) { return s.starts_with("PORT "); });
  EXPECT_EQ(commands, c.commands);
  EXPECT_EQ(client->RestartAt(), c.restartAfter);
  // Modes at or above rmRestart count as a restart. For a restart at 4, 10 - 4 = 6 bytes come
  // over; 10 is the length of "0123456789".
  const std::int32_t fetched = c.mode == rmRestart || c.mode > rmRestart ? 10 - c.restartAfter : 10;
  EXPECT_EQ(client->BytesTransferred(), fetched) << "only the bytes of this transfer count";
}

// A restart offset beyond the local file (99 against 4 bytes) or a negative one (-5 against 5
// bytes) becomes the file's size. An offset of 2 inside a 6-byte file is used as given, and the
// bytes after it are overwritten. Mode 7 behaves as a restart.
INSTANTIATE_TEST_SUITE_P(
    Modes, FtpRetrieveTest,
    ::testing::Values(RetrieveCase{"ReplaceCutsALongerFile",
                                   true,
                                   rmReplace,
                                   "a much longer old file",
                                   0,
                                   "0123456789",
                                   {"TYPE I", "PASV", "RETR Setup.exe"},
                                   0},
                      RetrieveCase{"ReplaceActive",
                                   false,
                                   rmReplace,
                                   "-",
                                   0,
                                   "0123456789",
                                   {"TYPE I", "RETR Setup.exe"},
                                   0},
                      RetrieveCase{"AppendAddsAfterTheOldBytes",
                                   true,
                                   rmAppend,
                                   "old",
                                   0,
                                   "old0123456789",
                                   {"TYPE I", "PASV", "RETR Setup.exe"},
                                   0},
                      RetrieveCase{"RestartBeyondTheFileUsesItsSize",
                                   true,
                                   rmRestart,
                                   "0123",
                                   99,
                                   "0123456789",
                                   {"TYPE I", "PASV", "REST 4", "RETR Setup.exe"},
                                   4},
                      RetrieveCase{"RestartNegativeUsesTheSize",
                                   false,
                                   rmRestart,
                                   "01234",
                                   -5,
                                   "0123456789",
                                   {"TYPE I", "REST 5", "RETR Setup.exe"},
                                   5},
                      RetrieveCase{"RestartWithinTheFile",
                                   true,
                                   static_cast<TFtpRetrieveMode>(7),
                                   "01xxxx",
                                   2,
                                   "0123456789",
                                   {"TYPE I", "PASV", "REST 2", "RETR Setup.exe"},
                                   2}),
    RowName());

TEST_F(FtpClientTest, RetrieveOfABigFileArrivesByteForByte) {
  const std::string bytes = Pattern(8 * 1024 * 1024 + 17);
  ScriptedFtpServer server;
  server.SetFile("big.bin", bytes);
  LogIn(server.Port());
  client->SetPassiveMode(true);
  ASSERT_TRUE(client->Retrieve("big.bin", "big.bin", rmReplace));
  ASSERT_TRUE(PumpToOutcome(60000)) << Joined();
  EXPECT_EQ(client->Events, (Events{"log 6", "status 8"}));
  EXPECT_TRUE(ReadFile("big.bin") == bytes);
  EXPECT_EQ(client->BytesTransferred(), static_cast<std::int32_t>(bytes.size()));
  // Progress must have ticked at least once for each whole buffer the file fills.
  EXPECT_GE(client->Progress, static_cast<int>(bytes.size() / FtpBufferSize));
}

TEST_F(FtpClientTest, FinalReplyBeforeTheDataCloseStillWaitsForAllBytes) {
  const std::string bytes = Pattern(300000);
  Transfer how;
  // The server sends its final reply before it closes the data connection.
  how.finalBeforeClose = true;
  ScriptedFtpServer server;
  server.SetFile("f", bytes, how);
  LogIn(server.Port());
  client->SetPassiveMode(true);
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  EXPECT_EQ(client->Events, (Events{"log 6", "status 8"}));
  // The early final reply must not end the transfer before all 300000 bytes are in the file.
  EXPECT_TRUE(ReadFile("f") == bytes);
}

// A failed transfer gives one error, and the client is in step with the
// server for the next operation.
struct FailureCase {
  const char* name;
  Transfer how;
  std::string local;
  std::string errorPrefix;
};

class FtpFailureTest : public FtpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FtpFailureTest, OneErrorAndInStepAfterwards) {
  const FailureCase& c = GetParam();
  ScriptedFtpServer server;
  // "next" is fetched after the failure to show the client is in step with the server.
  server.SetFile("f", Pattern(200000), c.how);
  server.SetFile("next", "next file");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  // 40 leaves the transfer enough time, so the endings below come from the server or the disk and
  // not from a timeout.
  client->SetTransferTimeout(40);
  ASSERT_TRUE(client->Retrieve("f", c.local, rmReplace));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  SettleQuiet(500);
  EXPECT_FALSE(client->Has("status 8")) << Joined();
  int errors = 0;
  for (const std::string& e : client->Events)
    errors += e.starts_with("error");
  EXPECT_EQ(errors, 1) << Joined();
  EXPECT_TRUE(client->HasPrefix(c.errorPrefix)) << Joined();
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);

  ExpectNextFileWhole();
}

Transfer Finally(const char* reply) {
  Transfer t;
  // Replaces the server's final reply for a transfer.
  t.finalReply = reply;
  return t;
}
Transfer ResetAfter(std::size_t n) {
  Transfer t;
  // Resets the data connection after n bytes and then sends 426.
  t.resetDataAfter = n;
  t.finalReply = "426 Connection closed; transfer aborted.\r\n";
  return t;
}

// Writing to /dev/full fails for lack of space, which the client reports as -101.
INSTANTIATE_TEST_SUITE_P(
    Endings, FtpFailureTest,
    ::testing::Values(
        FailureCase{"AbortedAfterAllData", Finally("426 Transfer aborted.\r\n"), "f", "error 426"},
        FailureCase{"LocalErrorAfterAllData", Finally("451 Local error.\r\n"), "f", "error 451"},
        FailureCase{"DataReset", ResetAfter(70000), "f", "error "},
        FailureCase{"DiskFull", Transfer{}, "/dev/full", "error -101 [Disk is full"}),
    RowName());

// Blocks are written to the file a few at a time while they arrive faster
// than they are read. A transfer cut off after several of them still leaves
// every byte the client received in the file, so a restart can go on from
// the file's size.
TEST_F(FtpClientTest, TransferCutOffKeepsEveryReceivedByteInTheFile) {
  ScriptedFtpServer server;
  const std::string bytes = Pattern(400000);
  // The cut lies 9 buffers into the 400000 bytes.
  const std::size_t cut = 9 * FtpBufferSize;
  Transfer how = ResetAfter(cut);
  // The reset waits for this gate, so it comes only after the client has counted every byte sent
  // before it.
  how.resetGate = std::make_shared<std::atomic<bool>>(false);
  server.SetFile("f", bytes, how);
  LogIn(server.Port());
  client->SetPassiveMode(true);
  client->SetTransferTimeout(40);
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  // The reset comes once the client has read everything sent before it.
  ASSERT_TRUE(PumpUntil(
      [&] { return client->BytesTransferred() >= static_cast<std::int32_t>(cut); }, 10000))
      << Joined();
  *how.resetGate = true;
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  EXPECT_FALSE(client->Has("status 8")) << Joined();
  const std::string kept = ReadFile("f");
  // The file holds exactly what the client counted, more than 4 buffers of it, and the same bytes
  // as the start of the source.
  EXPECT_EQ(static_cast<std::int64_t>(kept.size()), client->BytesTransferred());
  EXPECT_GT(kept.size(), std::size_t{4 * FtpBufferSize});
  EXPECT_TRUE(kept == bytes.substr(0, kept.size()));
}

// A server that refuses the transfer may reset the passive data connection
// it never accepted just before its refusal (proftpd does). The refusal is
// what the user must hear, once, and the client stays in step.
TEST_F(FtpClientTest, RefusedTransferReportsTheReplyNotTheDataReset) {
  ScriptedFtpServer server;
  server.SetFile("next", "next file");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  // Even rounds retrieve and odd rounds list a missing name. Only retrieves log "log 6" first.
  // Each round must give the 550 alone, with no error for the data connection.
  for (int round = 0; round < 5; ++round) {
    client->Events.clear();
    ASSERT_TRUE(round % 2 == 0 ? client->Retrieve("gone", "gone", rmReplace)
                               : client->ListDir("gone", false));
    ASSERT_TRUE(PumpToOutcome()) << Joined();
    SettleQuiet(100);
    const std::string log = round % 2 == 0 ? "log 6" : "";
    Events expected{"error 550 [550 No such file or directory.\r\n]"};
    if (!log.empty()) expected.insert(expected.begin(), log);
    EXPECT_EQ(client->Events, expected) << "round " << round;
  }
  ExpectNextFileWhole();
}

TEST_F(FtpClientTest, MissingFinalReplyEndsInTheTransferTimeout) {
  Transfer how;
  // The server sends no final reply after the data. Only the 10-tick transfer timeout ends the
  // transfer, and the connection closes after it.
  how.finalReply.reset();
  ScriptedFtpServer server;
  server.SetFile("f", "all the bytes", how);
  LogIn(server.Port());
  client->SetPassiveMode(true);
  client->SetTransferTimeout(10);
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace));
  ExpectEventsAndNoMore(Events{"log 6", "status 9", "status 2", "log 2", "status 0"});
}

TEST_F(FtpClientTest, UnopenableLocalFileLeavesTheClientIdle) {
  ScriptedFtpServer server;
  server.SetFile("f", "bytes");
  LogIn(server.Port());
  client->SetPassiveMode(true);
  // The local file cannot be opened, so Retrieve raises before anything reaches the server; one
  // RETR in all shows the failed call sent none.
  EXPECT_THROW(client->Retrieve("f", "missing_folder/f", rmReplace), EInOutError);
  EXPECT_EQ(client->State(), TApdCustomFtpClient::psIdle);
  ASSERT_TRUE(client->Retrieve("f", "f", rmReplace)) << "the next operation runs at once";
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  EXPECT_EQ(client->Events, (Events{"log 6", "status 8"}));
  EXPECT_EQ(server.CountOf("RETR"), 1u);
}

// --- Replies a server should not send ----------------------------------------------

TEST_F(FtpClientTest, HugeReplyKeepsItsStartAndTheClientInStep) {
  // A multi-line reply of 1 MiB in lines of 1 KiB.
  std::string reply;
  for (int i = 0; i < 1024; ++i)
    reply += "250-" + std::string(1018, 'x') + "\r\n";
  reply += "250 done\r\n";
  ScriptedFtpServer server;
  server.On("CWD", reply);
  LogIn(server.Port());
  ASSERT_TRUE(client->ChangeDir("big"));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  // Only the code counts for a CWD. The PWD after it getting its own answer shows the huge reply
  // was read to its end.
  EXPECT_EQ(client->Events, Events{"status 4"});
  client->Events.clear();
  ASSERT_TRUE(client->CurrentDir());
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  EXPECT_EQ(client->Events, Events{"status 5 [/]"});
}

TEST_F(FtpClientTest, EndlessReplyLineEndsTheConnectionWithOneError) {
  ScriptedFtpServer server;
  // 200000 bytes with no CR LF: the client gives up past 65536 bytes with one error of code 0 and
  // closes.
  server.On("CWD", std::string(200000, 'x'));
  LogIn(server.Port());
  ASSERT_TRUE(client->ChangeDir("x"));
  ExpectEventsAndNoMore(
      Events{"error 0 [Reply line too long: the server sent more than 65536 bytes "
             "without CR LF]",
             "status 2", "log 2", "status 0"});
  EXPECT_FALSE(client->Connected());
}

TEST_F(FtpClientTest, OverlongReplyTextIsCutAtTheBuffer) {
  ScriptedFtpServer server;
  server.On("CWD", "550 " + std::string(40000, 'y') + "\r\n");
  LogIn(server.Port());
  std::string text;
  client->OnFtpError = [&](TObject*, std::int32_t, const char* t) { text = t; };
  ASSERT_TRUE(client->ChangeDir("x"));
  ASSERT_TRUE(PumpUntil([&] { return !text.empty(); }));
  // The error text is cut to MaxReplyText and keeps its start, the code included.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(MaxReplyText));
  EXPECT_EQ(text.substr(0, 5), "550 y");
}

}  // namespace
