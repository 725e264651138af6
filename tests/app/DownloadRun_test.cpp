// The download run of the window on the headless backend, against the
// scripted FTP server on 127.0.0.1: the press, the three timers and the
// client's events driven through the message loop, the files that arrive,
// the boxes the user sees and the names that are never fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Minisign.h"
#include "app/uGetUpdateFile.h"
#include "dispatch/AdExcept.h"
#include "ftp/FtpServers.h"
#include "platform/Files.h"
#include "platform/toolkit/Headless.h"
#include "socket/AdWUtil.h"
#include "socket/AwWnsock.h"
#include "socket/SocketSupport.h"
#include "support/CaseNames.h"
#include "support/Pump.h"
#include "support/TlsPeers.h"
#include "support/WindowFixture.h"

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

namespace fs = std::filesystem;
using ftptest::ScriptedFtpServer;

const char kQuestion[] = "Required files had been completely downloaded, install program now?";

// The window on the headless backend with the socket layer and the message
// loop put back afterwards; the subclass starts it against its server.
class WindowRunFixture : public HeadlessWindowTest {
 protected:
  void SetUp() override {
    HeadlessWindowTest::SetUp();
    UnloadWinsock();
    WinsockDispatcherStartup();
  }
  void TearDown() override {
    CloseApplication();
    WinsockDispatcherShutdown();
    UnloadWinsock();
    platform::RegisterWinsockModule();
    HeadlessWindowTest::TearDown();
  }

  fs::path Target(const std::string& edition = "Program_TKV1") const { return DriveC() / edition; }
  fs::path Partial(const std::string& edition = "Program_TKV1") const {
    return Target(edition) / kPartialFile;
  }
  std::vector<std::string> Listed() const { return window->FileListBox1->Items().Lines(); }
  bool IsListed(const std::string& name) const {
    const std::vector<std::string> listed = Listed();
    return std::find(listed.begin(), listed.end(), name) != listed.end();
  }
  // A demo installer that writes its edition and the folder it started in
  // to the marker file.
  std::string Installer(const std::string& edition) const {
    return "#!/bin/sh\necho " + edition + " \"$(pwd)\" > '" + Marker().string() + "'\n";
  }
  fs::path Marker() const { return fs::path(Folder()) / "installer-ran"; }
  // What the installer wrote, once it has run.
  std::string InstallerSaid() {
    EXPECT_TRUE(
        PumpUntil([&] { return fs::exists(Marker()) && fs::file_size(Marker()) > 0; }, 10000))
        << "the installer never ran";
    return Read(Marker());
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::vector<std::string> Received() const { return window->Memo1->Lines().Lines(); }
  // Every box shown so far, as "caption|text".
  std::vector<std::string> Boxes() const {
    std::vector<std::string> boxes;
    for (const auto& box : platform::HeadlessBoxes().Shown())
      boxes.push_back(box.Caption + "|" + box.Text);
    return boxes;
  }
  bool BoxShown(const std::string& text) const {
    for (const auto& box : platform::HeadlessBoxes().Shown())
      if (box.Text == text) return true;
    return false;
  }

  // Presses "Download File" and runs the loop until ended() holds, the run's
  // timer is off and a scripted answer has been taken, then lets the last
  // reports of the logout arrive: nothing follows them to wait for.
  void PressAndRun(int answer, const std::function<bool()>& ended) {
    if (answer != 0) platform::HeadlessBoxes().Answer(answer);
    window->btnFileDownload->Click();
    ASSERT_TRUE(PumpUntil(
        [&] {
          return ended() && !window->Timer1->Enabled() &&
                 (answer == 0 || platform::HeadlessBoxes().Pending() == 0);
        },
        60000))
        << "status: " << window->StatusBar1->SimpleText();
    SettleQuiet();
  }
};

class DownloadRunTest : public WindowRunFixture {
 protected:
  void SetUp() override {
    WindowRunFixture::SetUp();
    server.On("CWD //Program_TKV1", "250 Folder changed.\r\n");
    server.On("CWD //Program_TKV", "250 Folder changed.\r\n");
    StartWindow(
        TDistributionServer{"127.0.0.1", "tkvdem", "demo2026", std::to_string(server.Port())});
  }

  // Presses "Download File" and runs the loop until the run has logged out
  // and finished (the question, when there is one, is answered by then).
  void Run(int answer = 0) {
    const std::size_t quits = server.CountOf("QUIT");
    PressAndRun(answer, [&] { return server.CountOf("QUIT") > quits; });
  }

  ScriptedFtpServer server;
};

TEST_F(DownloadRunTest, WholeRunFetchesTheListedFilesInServerOrder) {
  server.SetListing("NLST", "zeta.txt\r\n\r\n  Setup.exe \t\r\n\talpha.bin\rlast.dat");
  server.SetFile("zeta.txt", "z");
  server.SetFile("Setup.exe", "#!/bin/sh\n");
  server.SetFile("alpha.bin", std::string(100000, 'a'));
  server.SetFile("last.dat", "l");
  Run(platform::IDNO);
  EXPECT_EQ(Received(),
            (std::vector<std::string>{"zeta.txt", "Setup.exe", "alpha.bin", "last.dat"}));
  EXPECT_EQ(Read(Target() / "SetupTKV1.exe"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(Target() / "Setup.exe"));
  EXPECT_EQ(Read(Target() / "alpha.bin"), std::string(100000, 'a'));
  EXPECT_EQ(window->ReceivedCount, 4);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion)}));
  EXPECT_FALSE(application->Terminated()) << "No leaves the window open";
  const std::vector<std::string> listed = window->FileListBox1->Items().Lines();
  EXPECT_NE(std::find(listed.begin(), listed.end(), "SetupTKV1.exe"), listed.end());
  EXPECT_EQ(window->StatusBar1->SimpleText(), "Logged out");

  std::vector<std::string> commands = server.Commands();
  EXPECT_EQ(commands, (std::vector<std::string>{"USER tkvdem",
                                                "PASS demo2026",
                                                "PWD",
                                                "TYPE A",
                                                "PASV",
                                                "NLST",
                                                "CWD //Program_TKV1",
                                                "PWD",
                                                "TYPE A",
                                                "PASV",
                                                "NLST",
                                                "TYPE I",
                                                "PASV",
                                                "RETR zeta.txt",
                                                "TYPE I",
                                                "PASV",
                                                "RETR Setup.exe",
                                                "TYPE I",
                                                "PASV",
                                                "RETR alpha.bin",
                                                "TYPE I",
                                                "PASV",
                                                "RETR last.dat",
                                                "QUIT"}));
}

TEST_F(DownloadRunTest, InstallerNameFollowsTheEditionSelectedAndItsLetterCase) {
  window->TKV->SetChecked(true);
  window->TKV->Click();
  server.SetListing("NLST", "Setup.exe\r\nsetup.EXE\r\n");
  server.SetFile("Setup.exe", "installer");
  server.SetFile("setup.EXE", "other");
  Run(platform::IDCANCEL);
  EXPECT_EQ(server.CountOf("CWD //Program_TKV"), 1u);
  const fs::path target = fs::current_path();
  EXPECT_EQ(Read(target / "SetupTKV.exe"), "installer");
  EXPECT_EQ(Read(target / "setup.EXE"), "other");
}

TEST_F(DownloadRunTest, EmptyListAsksNothingButReceivedFilesCountAcrossRuns) {
  server.SetListing("NLST", "");
  Run();
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(window->ReceivedCount, 0);

  server.SetListing("NLST", "one.txt\r\n");
  server.SetFile("one.txt", "1");
  Run(platform::IDNO);
  EXPECT_EQ(window->ReceivedCount, 1);

  server.SetListing("NLST", "\r\n");
  Run(platform::IDNO);
  EXPECT_EQ(window->ReceivedCount, 1);
  EXPECT_TRUE(Received().empty()) << "a press clears the received list";
  EXPECT_EQ(Boxes().size(), 2u) << "the count is never reset, so the question comes again";
}

TEST_F(DownloadRunTest, FailedFileIsSkippedWithOneWarningAndLeavesNothingBehind) {
  server.SetListing("NLST", "first.txt\r\nSetup.exe\r\nthird.txt\r\n");
  server.SetFile("first.txt", "1");
  ftptest::Transfer broken;
  broken.finalReply = "426 Connection closed; transfer aborted.\r\n";
  server.SetFile("Setup.exe", std::string(50000, 's'), broken);
  server.SetFile("third.txt", "3");
  platform::HeadlessBoxes().Answer(platform::IDOK);
  Run(platform::IDNO);
  EXPECT_EQ(Received(), (std::vector<std::string>{"first.txt", "third.txt"}));
  EXPECT_EQ(window->ReceivedCount, 2);
  EXPECT_EQ(Boxes(),
            (std::vector<std::string>{"FTP Error: 426|426 Connection closed; transfer aborted.\r\n",
                                      "Confirm|" + std::string(kQuestion)}));
  EXPECT_FALSE(fs::exists(Target() / "SetupTKV1.exe")) << "no truncated installer stays";
  EXPECT_FALSE(fs::exists(Partial()));

  platform::HeadlessBoxes().Answer(platform::IDOK);
  window->btnInstall->Click();
  EXPECT_TRUE(BoxShown("Required files not complete !"));
  EXPECT_TRUE(application->Terminated());
}

TEST_F(DownloadRunTest, NamesThatLeaveTheFolderAreNeverFetched) {
  server.SetListing(
      "NLST", ".\r\n..\r\n../x\r\n/etc/passwd\r\na\\b\r\nC:x\r\nbell\x07.txt\r\ngood.txt\r\n");
  server.SetFile("good.txt", "g");
  Run(platform::IDNO);
  EXPECT_EQ(Received(), std::vector<std::string>{"good.txt"});
  EXPECT_EQ(server.CountOf("RETR"), 1u);
  EXPECT_TRUE(Boxes().size() == 1) << "no error for names passed over";
}

TEST_F(DownloadRunTest, TenThousandNamesAreSiftedAndThePlainOnesFetched) {
  // Fetching ten thousand files would take minutes; the listing holds that
  // many names, and all but three of them point into a folder.
  std::string listing = "first.txt\r\n";
  for (int i = 0; i < 10000; ++i) {
    listing += "sub/n" + std::to_string(i) + "\r\n";
    if (i == 5000) listing += "middle.txt\r\n";
  }
  listing += "last.txt\r\n";
  server.SetListing("NLST", listing);
  for (const char* name : {"first.txt", "middle.txt", "last.txt"})
    server.SetFile(name, name);
  Run(platform::IDNO);
  EXPECT_EQ(Received(), (std::vector<std::string>{"first.txt", "middle.txt", "last.txt"}));
  EXPECT_EQ(server.CountOf("RETR"), 3u);
  EXPECT_EQ(Read(Target() / "middle.txt"), "middle.txt");
  EXPECT_FALSE(fs::exists(Target() / "sub"));
}

TEST_F(DownloadRunTest, SilentServerTimesOutAndTheWindowStaysUsable) {
  server.SetGreeting("");
  platform::HeadlessBoxes().Answer(platform::IDOK);
  window->btnFileDownload->Click();
  // The window's own time-out is minutes long; the connection is not made
  // yet, so a short one still applies to this run.
  window->ApdFtpClient1->SetTransferTimeout(10);
  ASSERT_TRUE(PumpUntil([&] { return BoxShown("Transfer timed out"); }, 20000))
      << "status: " << window->StatusBar1->SimpleText();
  ASSERT_TRUE(PumpUntil([&] { return !window->ApdFtpClient1->Connected(); }, 5000));
  EXPECT_TRUE(Received().empty());

  // The next press, on a server that answers, is a whole run.
  server.SetGreeting("220 Back.\r\n");
  server.SetListing("NLST", "one.txt\r\n");
  server.SetFile("one.txt", "1");
  Run(platform::IDNO);
  EXPECT_EQ(Received(), std::vector<std::string>{"one.txt"});
}

// The distribution server is down at the first press and back at the
// second.
class ServerDownRunTest : public WindowRunFixture {
 protected:
  void SetUp() override {
    WindowRunFixture::SetUp();
    port = FreeLoopbackPort();
    StartWindow(TDistributionServer{"127.0.0.1", "tkvdem", "demo2026", std::to_string(port)});
  }
  std::uint16_t port = 0;
};

TEST_F(ServerDownRunTest, PressShowsTheConnectErrorAndThePressAfterTheServerIsBackRuns) {
  platform::HeadlessBoxes().Answer(platform::IDOK);
  window->btnFileDownload->Click();
  ASSERT_TRUE(PumpUntil([&] { return !platform::HeadlessBoxes().Shown().empty(); }, 10000))
      << "status: " << window->StatusBar1->SimpleText();
  EXPECT_EQ(
      Boxes(),
      (std::vector<std::string>{"FTP Error: 10061|The attempt to connect was forcibly refused"}));
  ASSERT_TRUE(PumpUntil([&] { return !window->ApdFtpClient1->Connected(); }, 5000));

  ScriptedFtpServer server(port);
  server.On("CWD //Program_TKV1", "250 Folder changed.\r\n");
  server.SetListing("NLST", "one.txt\r\n");
  server.SetFile("one.txt", "1");
  PressAndRun(platform::IDNO, [&] { return server.CountOf("QUIT") > 0; });
  EXPECT_EQ(Received(), std::vector<std::string>{"one.txt"});
  EXPECT_EQ(Read(Target() / "one.txt"), "1");
}

// A refused login ends its session, so the next press logs in afresh
// rather than waiting on a session that will never be logged in.
TEST_F(DownloadRunTest, RefusedLoginEndsTheSessionAndTheNextPressLogsIn) {
  server.On("PASS", "530 Login incorrect.\r\n");
  server.On("PASS", "230 Logged in.\r\n");
  server.SetListing("NLST", "one.txt\r\n");
  server.SetFile("one.txt", "1");
  platform::HeadlessBoxes().Answer(platform::IDOK);
  window->btnFileDownload->Click();
  ASSERT_TRUE(PumpUntil([&] { return !platform::HeadlessBoxes().Shown().empty(); }, 10000))
      << "status: " << window->StatusBar1->SimpleText();
  EXPECT_TRUE(Boxes()[0].starts_with("FTP Error: 530|")) << Boxes()[0];
  ASSERT_TRUE(PumpUntil([&] { return !window->ApdFtpClient1->Connected(); }, 5000))
      << "the refused session is still open";

  Run(platform::IDNO);
  EXPECT_EQ(Received(), std::vector<std::string>{"one.txt"});
  EXPECT_EQ(server.CountOf("PASS"), 2u);
}

// A second press after the login and before the gate opens does not make
// the run wait for a login that has already happened.
TEST_F(DownloadRunTest, SecondPressBeforeTheGateLeavesTheRunGoing) {
  server.SetListing("NLST", "one.txt\r\n");
  server.SetFile("one.txt", "1");
  const std::size_t quits = server.CountOf("QUIT");
  window->btnFileDownload->Click();
  ASSERT_TRUE(PumpUntil([&] { return window->LoggedIn && window->DataAvailSeen; }, 10000));
  ASSERT_EQ(server.CountOf("CWD"), 0u) << "the gate opened before the second press";
  PressAndRun(platform::IDNO, [&] { return server.CountOf("QUIT") > quits; });
  EXPECT_EQ(Received(), std::vector<std::string>{"one.txt"});
  EXPECT_EQ(server.CountOf("CWD //Program_TKV1"), 1u);
  EXPECT_EQ(server.CountOf("PASS"), 1u);
}

// A session that ends after the gate opened, before the edition's listing
// came, leaves nothing behind for the next press: its run asks for the
// edition's folder before it fetches anything.
TEST_F(DownloadRunTest, SessionLostAfterTheGateLeavesTheNextRunWhole) {
  server.On("PWD", "257 \"/\"\r\n");
  server.On("PWD", ftptest::Reply("", ftptest::Reply::Then::kClose));
  server.On("PWD", "257 \"/\"\r\n");
  server.SetListing("NLST", "one.txt\r\n");
  server.SetFile("one.txt", "1");
  window->btnFileDownload->Click();
  ASSERT_TRUE(PumpUntil([&] { return server.CountOf("PWD") >= 2; }, 20000))
      << "status: " << window->StatusBar1->SimpleText();
  ASSERT_TRUE(PumpUntil([&] { return !window->ApdFtpClient1->Connected(); }, 10000));
  SettleQuiet();
  const std::size_t before = server.Commands().size();

  Run(platform::IDNO);
  EXPECT_EQ(Received(), std::vector<std::string>{"one.txt"});
  const std::vector<std::string> commands = server.Commands();
  const auto second = commands.begin() + static_cast<std::ptrdiff_t>(before);
  const auto cwd = std::find(second, commands.end(), "CWD //Program_TKV1");
  const auto retr = std::find(second, commands.end(), "RETR one.txt");
  ASSERT_NE(retr, commands.end());
  EXPECT_LT(cwd - commands.begin(), retr - commands.begin())
      << "the file was fetched before the edition's folder was asked for";
}

// A line the server sends after a file's 226 is shown, but it is no
// failure of the file fetched next: that file arrives whole and counts, and
// no file is counted that was never fetched.
TEST_F(DownloadRunTest, StrayReplyAfterAFileIsNotBlamedOnTheNext) {
  server.SetListing("NLST", "a.txt\r\nb.txt\r\nc.txt\r\n");
  ftptest::Transfer stray;
  stray.finalReply = "226 Transfer complete.\r\n500 Stray line.\r\n";
  server.SetFile("a.txt", "A", stray);
  server.SetFile("b.txt", std::string(200000, 'b'));
  server.SetFile("c.txt", "C");
  platform::HeadlessBoxes().Answer(platform::IDOK);
  Run(platform::IDNO);
  EXPECT_EQ(Read(Target() / "a.txt"), "A");
  EXPECT_TRUE(Read(Target() / "b.txt") == std::string(200000, 'b')) << "b.txt is not whole";
  EXPECT_EQ(Read(Target() / "c.txt"), "C");
  EXPECT_EQ(Received(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// While it lives, the socket library's socket() refuses once, as with too
// many open files, the first socket asked for when `when` holds; the client
// then refuses the transfer that needed it, with no report of its own.
class SocketRefusal {
 public:
  explicit SocketRefusal(std::function<bool()> when) {
    real_ = WinsockFunctions.socket;
    when_ = std::move(when);
    refused_ = false;
    WinsockFunctions.socket = [](int family, int type, int protocol) {
      if (!refused_ && when_()) {
        refused_ = true;
        platform::WSASetLastError(platform::WSAEMFILE);
        return platform::INVALID_SOCKET;
      }
      return real_(family, type, protocol);
    };
  }
  ~SocketRefusal() {
    WinsockFunctions.socket = real_;
    when_ = nullptr;
  }
  bool Refused() const { return refused_; }

 private:
  static inline platform::socket_fn real_ = nullptr;
  static inline std::function<bool()> when_;
  static inline bool refused_ = false;
};

TEST_F(DownloadRunTest, FileWithoutADataConnectionIsAWarningAndTheRunGoesOn) {
  server.SetListing("NLST", "a.txt\r\nb.txt\r\n");
  server.SetFile("a.txt", "A");
  server.SetFile("b.txt", "B");
  // The home folder is listed at the login, the edition's folder after the
  // gate; a listing's data socket is made before its NLST goes out. So the
  // first socket asked for once the server has read two NLST is a.txt's.
  SocketRefusal refusal([&] { return server.CountOf("NLST") > 1; });
  platform::HeadlessBoxes().Answer(platform::IDOK);
  Run(platform::IDNO);
  EXPECT_TRUE(refusal.Refused());
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"FTP Error: -10024|" + ErrorText(-10024),
                                               "Confirm|" + std::string(kQuestion)}));
  EXPECT_EQ(Received(), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(server.CountOf("RETR"), 1u) << "a.txt was never asked for";
  EXPECT_FALSE(fs::exists(Target() / "a.txt"));
  EXPECT_FALSE(fs::exists(Partial()));
}

// The home folder's listing only opens the way to the edition's folder:
// when it fails, the run goes on there all the same.
TEST_F(DownloadRunTest, HomeListingWithoutADataConnectionStillLeadsToTheEditionsFiles) {
  server.SetListing("NLST", "a.txt\r\n");
  server.SetFile("a.txt", "A");
  // The first socket after the login's PWD is the home listing's.
  SocketRefusal refusal([&] { return server.CountOf("PWD") > 0; });
  platform::HeadlessBoxes().Answer(platform::IDOK);
  Run(platform::IDNO);
  EXPECT_TRUE(refusal.Refused());
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"FTP Error: -10024|" + ErrorText(-10024),
                                               "Confirm|" + std::string(kQuestion)}));
  EXPECT_EQ(Received(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Read(Target() / "a.txt"), "A");
}

TEST_F(DownloadRunTest, RefusedListingsEndTheRunWithTheirWarningsInsteadOfWaiting) {
  // Some servers answer NLST of an empty folder with 450.
  server.On("NLST", "450 No files found.\r\n");
  platform::HeadlessBoxes().Answer(platform::IDOK);
  platform::HeadlessBoxes().Answer(platform::IDOK);
  Run();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"FTP Error: 450|450 No files found.\r\n",
                                               "FTP Error: 450|450 No files found.\r\n"}));
  EXPECT_EQ(server.CountOf("CWD //Program_TKV1"), 1u) << "the edition's folder was not asked for";
  EXPECT_TRUE(Received().empty());
}

TEST_F(DownloadRunTest, UnwritableLocalFileIsAWarningAndTheRunGoesOn) {
  fs::create_directories(Target() / "blocked.txt");
  server.SetListing("NLST", "blocked.txt\r\nok.txt\r\n");
  server.SetFile("blocked.txt", "b");
  server.SetFile("ok.txt", "ok");
  platform::HeadlessBoxes().Answer(platform::IDOK);
  Run(platform::IDNO);
  ASSERT_EQ(platform::HeadlessBoxes().Shown().size(), 2u);
  EXPECT_TRUE(platform::HeadlessBoxes().Shown()[0].Caption.starts_with("FTP Error: -"));
  EXPECT_EQ(Received(), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(server.CountOf("RETR"), 1u) << "the unwritable file was never asked for";
}

TEST_F(DownloadRunTest, YesStartsTheInstallerAndEndsTheProgram) {
  const fs::path marker = fs::path(Folder()) / "installer-ran";
  server.SetListing("NLST", "Setup.exe\r\n");
  server.SetFile("Setup.exe", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
  Run(platform::IDYES);
  EXPECT_TRUE(application->Terminated());
  EXPECT_TRUE(PumpUntil([&] { return fs::exists(marker); }, 10000));
}

TEST_F(DownloadRunTest, InstallBeforeAnythingWasReceived) {
  platform::HeadlessBoxes().Answer(platform::IDOK);
  window->btnInstall->Click();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"TKV/TKV1 Setup|Required files not complete !"}));
  EXPECT_TRUE(application->Terminated());
}

TEST_F(DownloadRunTest, CloseRestoresTheEnglishCaptionInChinese) {
  window->BitBtn1->Click();
  ASSERT_NE(window->Caption(), window->SavedCaption);
  server.SetGreeting("421 Too busy.\r\n");
  window->btnFileDownload->Click();
  EXPECT_EQ(window->StatusBar1->SimpleText(), "請稍候.....");
  ASSERT_TRUE(PumpUntil([&] { return window->Caption() == window->SavedCaption; }, 10000));
  EXPECT_EQ(window->SavedCaption, "Program Installation System  (Updated on 2019/03/25)");
}

// ---------------------------------------------------------------------------
// The run's folder: the edition selected at the press that starts the login.

struct EditionCase {
  const char* edition;    // "TKV" or "TKV1"
  const char* installer;  // its installer file
};
std::ostream& operator<<(std::ostream& out, const EditionCase& c) {
  return out << c.edition;
}

class RunEditionTest : public DownloadRunTest, public ::testing::WithParamInterface<EditionCase> {};

TEST_P(RunEditionTest, FilesGoIntoTheFolderOfTheEditionSelectedAtThePress) {
  const std::string edition = GetParam().edition;
  const std::string folder = "Program_" + edition;
  const std::string other = edition == "TKV" ? "Program_TKV1" : "Program_TKV";
  TRadioButton* button = edition == "TKV" ? window->TKV : window->TKV1;
  button->UserClick();
  // Not even the drive is left: the press makes the folder with its parents.
  fs::remove_all(DriveC());
  server.SetListing("NLST", "Setup.exe\r\nreadme.txt\r\n");
  server.SetFile("Setup.exe", Installer(edition));
  server.SetFile("readme.txt", "read " + edition);
  Run(platform::IDYES);

  EXPECT_EQ(server.CountOf("CWD //" + folder), 1u);
  EXPECT_EQ(server.CountOf("CWD"), 1u);
  EXPECT_EQ(Read(Target(folder) / GetParam().installer), Installer(edition));
  EXPECT_EQ(Read(Target(folder) / "readme.txt"), "read " + edition);
  EXPECT_FALSE(fs::exists(Target(other))) << "nothing goes into the other edition's folder";
  EXPECT_EQ(platform::GetCurrentDirectory(), Target(folder).string());
  EXPECT_EQ(TargetFolder, "C:\\" + folder + "\\");
  EXPECT_EQ(window->FileListBox1->NativeDirectory(), Target(folder).string());
  EXPECT_EQ(Listed(), (std::vector<std::string>{"readme.txt", GetParam().installer}));
  EXPECT_EQ(&window->RunEdition(), &window->SelectedEdition());
  // Yes started this edition's installer, in its folder.
  EXPECT_EQ(InstallerSaid(), edition + " " + Target(folder).string() + "\n");
  EXPECT_TRUE(application->Terminated());
}

INSTANTIATE_TEST_SUITE_P(Editions, RunEditionTest,
                         ::testing::Values(EditionCase{"TKV", "SetupTKV.exe"},
                                           EditionCase{"TKV1", "SetupTKV1.exe"}),
                         [](const auto& info) { return std::string(info.param.edition); });

TEST_F(DownloadRunTest, SwitchBetweenTwoRunsKeepsEachEditionsFilesApart) {
  server.SetListing("NLST", "Setup.exe\r\nreadme.txt\r\n");
  server.SetFile("Setup.exe", Installer("TKV1"));
  server.SetFile("readme.txt", "TKV1's");
  Run(platform::IDNO);

  window->TKV->UserClick();
  // The switch alone changes the names only.
  EXPECT_EQ(window->Label6->Caption(), "C:\\Program_TKV");
  EXPECT_EQ(window->FileListBox1->NativeDirectory(), Target().string());
  EXPECT_FALSE(fs::exists(Target("Program_TKV")));

  server.SetFile("Setup.exe", Installer("TKV"));
  server.SetFile("readme.txt", "TKV's");
  Run(platform::IDNO);
  EXPECT_EQ(server.CountOf("CWD //Program_TKV1"), 1u);
  EXPECT_EQ(server.CountOf("CWD //Program_TKV"), 1u);
  EXPECT_EQ(Read(Target("Program_TKV") / "readme.txt"), "TKV's");
  EXPECT_EQ(Read(Target("Program_TKV") / "SetupTKV.exe"), Installer("TKV"));
  EXPECT_EQ(Read(Target() / "readme.txt"), "TKV1's") << "the first run's files stay as they were";
  EXPECT_EQ(Read(Target() / "SetupTKV1.exe"), Installer("TKV1"));
  EXPECT_EQ(window->FileListBox1->NativeDirectory(), Target("Program_TKV").string());

  // Back to TKV1 without a run: Install takes the last run's edition.
  window->TKV1->UserClick();
  window->btnInstall->Click();
  EXPECT_TRUE(application->Terminated());
  EXPECT_EQ(InstallerSaid(), "TKV " + Target("Program_TKV").string() + "\n");
}

TEST_F(DownloadRunTest, SwitchDuringARunKeepsTheRunsEditionAndFolder) {
  server.SetListing("NLST", "Setup.exe\r\nreadme.txt\r\n");
  server.SetFile("Setup.exe", Installer("TKV1"));
  server.SetFile("readme.txt", "TKV1's");
  const std::size_t quits = server.CountOf("QUIT");
  platform::HeadlessBoxes().Answer(platform::IDYES);
  window->btnFileDownload->Click();
  // Before the gate opens and changes the remote folder.
  window->TKV->UserClick();
  EXPECT_EQ(window->Label6->Caption(), "C:\\Program_TKV");
  ASSERT_TRUE(PumpUntil([&] { return server.CountOf("QUIT") > quits; }, 60000))
      << "status: " << window->StatusBar1->SimpleText();
  EXPECT_EQ(server.CountOf("CWD //Program_TKV1"), 1u);
  EXPECT_EQ(server.CountOf("CWD //Program_TKV"), 0u);
  EXPECT_EQ(Read(Target() / "SetupTKV1.exe"), Installer("TKV1"));
  EXPECT_EQ(Read(Target() / "readme.txt"), "TKV1's");
  EXPECT_FALSE(fs::exists(Target("Program_TKV")));
  EXPECT_EQ(&window->RunEdition(), &kEditionTKV1);
  EXPECT_EQ(InstallerSaid(), "TKV1 " + Target().string() + "\n");
}

TEST_F(DownloadRunTest, FolderThatCannotBeMadeIsNamedAndNoLoginStarts) {
  window->TKV->UserClick();
  // A file stands where the folder would be.
  WriteFile(Target("Program_TKV").string(), "in the way");
  const std::string status = window->StatusBar1->SimpleText();
  platform::HeadlessBoxes().Answer(platform::IDOK);
  window->btnFileDownload->Click();
  EXPECT_EQ(Boxes(),
            (std::vector<std::string>{"TKV/TKV1 Setup|Cannot create folder C:\\Program_TKV"}));
  EXPECT_FALSE(window->ApdFtpClient1->Connected());
  EXPECT_FALSE(window->Timer3->Enabled());
  EXPECT_EQ(window->StatusBar1->SimpleText(), status);
  EXPECT_EQ(platform::GetCurrentDirectory(), Target().string()) << "no fall-back anywhere";
  EXPECT_EQ(TargetFolder, "C:\\Program_TKV1\\");
  SettleQuiet(500);
  EXPECT_EQ(server.Connections(), 0);

  // In Chinese the box says it in Chinese.
  window->BitBtn1->Click();
  platform::HeadlessBoxes().Answer(platform::IDOK);
  window->btnFileDownload->Click();
  EXPECT_TRUE(BoxShown("無法建立資料夾 C:\\Program_TKV"));
  window->BitBtn1->Click();

  // The other edition's folder can be made: its run goes ahead.
  window->TKV1->UserClick();
  server.SetListing("NLST", "readme.txt\r\n");
  server.SetFile("readme.txt", "r");
  Run(platform::IDNO);
  EXPECT_EQ(Read(Target() / "readme.txt"), "r");
}

// ---------------------------------------------------------------------------
// The partial file: no incomplete file ever stands under its own name.

// A file that arrives one byte a millisecond, long enough to be caught
// half received.
ftptest::Transfer Slowly() {
  ftptest::Transfer how;
  how.dripMs = 1;
  return how;
}

std::string SlowInstaller(const std::string& script) {
  return script + "# " + std::string(2500, '.') + "\n";
}

TEST_F(DownloadRunTest, FileIsReceivedUnderThePartialNameAndTakesItsOwnOnlyWhole) {
  const std::string installer = SlowInstaller(Installer("TKV1"));
  server.SetListing("NLST", "Setup.exe\r\nreadme.txt\r\n");
  server.SetFile("Setup.exe", installer, Slowly());
  server.SetFile("readme.txt", "new text");
  fs::create_directories(Target());
  WriteFile((Target() / "readme.txt").string(), "an older text, whole");
  const fs::path history = fs::path(Folder()) / "VORNFTP.HIS";
  window->ApdFtpLog1->SetFtpHistoryName(history.string());
  window->ApdFtpLog1->SetEnabled(true);
  window->btnFileDownload->Click();
  ASSERT_TRUE(PumpUntil([&] { return window->ApdFtpClient1->BytesTransferred() > 100; }, 30000));
  EXPECT_EQ(window->ApdFtpClient1->LocalFile(), TargetFolder + kPartialFile);
  EXPECT_GT(fs::file_size(Partial()), 0u);
  EXPECT_FALSE(fs::exists(Target() / "SetupTKV1.exe"));
  window->RefreshFileList();
  EXPECT_FALSE(IsListed(kPartialFile)) << "the partial file is not shown";
  EXPECT_FALSE(TGetUpdateFile::IsPlainFileName(kPartialFile)) << "no listing can ask for it";

  // At every turn of the loop until the run ends, each name holds a whole
  // file or none.
  bool whole = true;
  const std::size_t quits = server.CountOf("QUIT");
  platform::HeadlessBoxes().Answer(platform::IDNO);
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (fs::exists(Target() / "SetupTKV1.exe") && Read(Target() / "SetupTKV1.exe") != installer)
          whole = false;
        const std::string readme = Read(Target() / "readme.txt");
        if (readme != "an older text, whole" && readme != "new text") whole = false;
        return server.CountOf("QUIT") > quits && platform::HeadlessBoxes().Pending() == 0;
      },
      60000));
  EXPECT_TRUE(whole);
  EXPECT_EQ(Read(Target() / "SetupTKV1.exe"), installer);
  EXPECT_EQ(Read(Target() / "readme.txt"), "new text");
  EXPECT_FALSE(fs::exists(Partial()));
  EXPECT_EQ(Received(), (std::vector<std::string>{"Setup.exe", "readme.txt"}));
  // The history names the files the server sent, as before.
  const std::string lines = Read(history);
  EXPECT_NE(lines.find(" : Downloading Setup.exe\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" : Downloading readme.txt\r\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(kPartialFile), std::string::npos) << lines;
}

// Each way a retrieve fails in the middle of the file: the partial file
// goes, the file's own name is not made, and an older whole file of that
// name stays as it was.
struct FailureCase {
  const char* name;
  std::function<void(ftptest::Transfer&)> how;
  std::vector<std::string> boxes;  // what the user is shown, as "caption|text" prefixes
  // The failure has been handled.
  std::function<bool(TGetUpdateFile&, ScriptedFtpServer&)> handled;
};

class MidFileFailureTest : public DownloadRunTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MidFileFailureTest, LeavesNoPartialFileAndNoIncompleteFile) {
  ftptest::Transfer how = Slowly();
  GetParam().how(how);
  server.SetListing("NLST", "data.bin\r\nSetup.exe\r\n");
  server.SetFile("data.bin", std::string(3000, 'd'), how);
  server.SetFile("Setup.exe", Installer("TKV1"));
  fs::create_directories(Target());
  WriteFile((Target() / "data.bin").string(), "older data.bin, whole");
  for (const std::string& box : GetParam().boxes)
    platform::HeadlessBoxes().Answer(box.starts_with("Confirm") ? platform::IDNO : platform::IDOK);
  window->btnFileDownload->Click();
  window->ApdFtpClient1->SetTransferTimeout(10);
  ASSERT_TRUE(PumpUntil([&] { return GetParam().handled(*window, server); }, 60000))
      << "status: " << window->StatusBar1->SimpleText();
  ASSERT_TRUE(PumpUntil([&] { return Boxes().size() >= GetParam().boxes.size(); }));
  SettleQuiet();
  ASSERT_EQ(Boxes().size(), GetParam().boxes.size());
  for (std::size_t i = 0; i < GetParam().boxes.size(); ++i)
    EXPECT_TRUE(Boxes()[i].starts_with(GetParam().boxes[i])) << Boxes()[i];
  EXPECT_FALSE(fs::exists(Partial()));
  EXPECT_EQ(Read(Target() / "data.bin"), "older data.bin, whole");
  const std::vector<std::string> received = Received();
  EXPECT_TRUE(std::find(received.begin(), received.end(), "data.bin") == received.end());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MidFileFailureTest,
    ::testing::Values(
        // An error event; the run goes on with the installer and asks.
        FailureCase{"DataConnectionReset",
                    [](ftptest::Transfer& how) {
                      how.resetDataAfter = 500;
                      how.finalReply = "426 Connection reset.\r\n";
                    },
                    {"FTP Error: ", "Confirm|"},
                    [](TGetUpdateFile&, ScriptedFtpServer& s) { return s.CountOf("QUIT") > 0; }},
        // The connection is lost: an error, and the window hears scLogout.
        FailureCase{"ServerGone",
                    [](ftptest::Transfer& how) { how.resetControlAfter = 500; },
                    {"FTP Error: 10054"},
                    [](TGetUpdateFile& w, ScriptedFtpServer& s) {
                      return s.CountOf("RETR data.bin") > 0 && !w.ApdFtpClient1->Connected();
                    }},
        FailureCase{"TimedOut",
                    [](ftptest::Transfer& how) {
                      how.dripMs = 0;
                      how.hold = true;
                    },
                    {"TKV/TKV1 Setup|Transfer timed out"},
                    [](TGetUpdateFile&, ScriptedFtpServer&) {
                      return !platform::HeadlessBoxes().Shown().empty();
                    }}),
    RowName());

// Leaving the window in the middle of a file leaves no partial file.
struct LeaveCase {
  const char* name;
  std::function<void(TGetUpdateFile&)> leave;
};

class LeaveMidFileTest : public DownloadRunTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeaveMidFileTest, RemovesThePartialFile) {
  server.SetListing("NLST", "Setup.exe\r\n");
  server.SetFile("Setup.exe", SlowInstaller(Installer("TKV1")), Slowly());
  window->btnFileDownload->Click();
  ASSERT_TRUE(PumpUntil([&] { return window->ApdFtpClient1->BytesTransferred() > 100; }, 30000));
  ASSERT_TRUE(fs::exists(Partial()));
  GetParam().leave(*window);
  EXPECT_TRUE(application->Terminated());
  EXPECT_FALSE(fs::exists(Partial()));
  CloseApplication();
  EXPECT_TRUE(fs::is_empty(Target())) << "neither the partial file nor the installer";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LeaveMidFileTest,
    ::testing::Values(LeaveCase{"Exit", [](TGetUpdateFile& w) { w.btnExit->Click(); }},
                      LeaveCase{"CloseBox", [](TGetUpdateFile& w) { w.Close(); }}),
    RowName());

TEST_F(DownloadRunTest, PressWhileTheInstallerArrivesDoesNotDeleteIt) {
  const std::string installer = SlowInstaller(Installer("TKV1"));
  server.SetListing("NLST", "Setup.exe\r\n");
  server.SetFile("Setup.exe", installer, Slowly());
  window->btnFileDownload->Click();
  ASSERT_TRUE(PumpUntil([&] { return window->ApdFtpClient1->BytesTransferred() > 100; }, 30000));
  const std::size_t quits = server.CountOf("QUIT");
  platform::HeadlessBoxes().Answer(platform::IDYES);
  window->btnFileDownload->Click();
  ASSERT_TRUE(
      PumpUntil([&] { return server.CountOf("QUIT") > quits && application->Terminated(); }, 60000))
      << "status: " << window->StatusBar1->SimpleText();
  EXPECT_EQ(Received(), std::vector<std::string>{"Setup.exe"});
  EXPECT_EQ(Read(Target() / "SetupTKV1.exe"), installer) << "what the window reports is on disk";
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion)}))
      << "no \"Required files not complete !\"";
  EXPECT_EQ(InstallerSaid(), "TKV1 " + Target().string() + "\n");
}

TEST_F(DownloadRunTest, PressAfterTheInstallerArrivedKeepsIt) {
  server.SetListing("NLST", "Setup.exe\r\nlater.txt\r\n");
  server.SetFile("Setup.exe", Installer("TKV1"));
  server.SetFile("later.txt", std::string(2500, 'l'), Slowly());
  window->btnFileDownload->Click();
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(Target() / "SetupTKV1.exe"); }, 30000));
  const std::size_t quits = server.CountOf("QUIT");
  platform::HeadlessBoxes().Answer(platform::IDYES);
  window->btnFileDownload->Click();
  EXPECT_TRUE(fs::exists(Target() / "SetupTKV1.exe")) << "the press deleted the run's installer";
  ASSERT_TRUE(
      PumpUntil([&] { return server.CountOf("QUIT") > quits && application->Terminated(); }, 60000))
      << "status: " << window->StatusBar1->SimpleText();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion)}));
  EXPECT_EQ(InstallerSaid(), "TKV1 " + Target().string() + "\n");
}

// The whole run against each real server, from the demo account's root:
// the edition's folder, its files byte for byte, the installer under its
// edition's name, the question, and the logout. pure-ftpd lists "." and
// "..", which the run passes over.
struct RealServerRun {
  const char* name;
  std::function<std::unique_ptr<ftptest::RealFtpServer>()> start;
};

class RealServerRunTest : public WindowRunFixture,
                          public ::testing::WithParamInterface<RealServerRun> {
 protected:
  void SetUp() override {
    WindowRunFixture::SetUp();
    server = GetParam().start();
    if (!server->Running()) GTEST_SKIP() << server->Error();
    StartWindow(TDistributionServer{"127.0.0.1", server->User(), server->Password(),
                                    std::to_string(server->Port())});
  }

  std::unique_ptr<ftptest::RealFtpServer> server;
};

TEST_P(RealServerRunTest, WholeRunFetchesTheEditionsFiles) {
  std::string data(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  server->AddFile("Program_TKV1/Setup.exe", "#!/bin/sh\necho installed\n");
  server->AddFile("Program_TKV1/data.bin", data);
  server->AddFile("Program_TKV1/readme.txt", "read me\n");
  server->AddFile("Program_TKV/other.txt", "another edition\n");
  PressAndRun(platform::IDNO, [&] { return window->StatusBar1->SimpleText() == "Logged out"; });
  std::vector<std::string> received = Received();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"Setup.exe", "data.bin", "readme.txt"}));
  EXPECT_EQ(window->ReceivedCount, 3);
  EXPECT_EQ(Read(Target() / "SetupTKV1.exe"), "#!/bin/sh\necho installed\n");
  EXPECT_TRUE(Read(Target() / "data.bin") == data) << "data.bin differs";
  EXPECT_EQ(Read(Target() / "readme.txt"), "read me\n");
  EXPECT_FALSE(fs::exists(Target() / "other.txt"));
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion)}));
  EXPECT_FALSE(application->Terminated());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServerRunTest,
    ::testing::Values(
        RealServerRun{"Pyftpdlib", [] { return std::make_unique<ftptest::PyFtpdServer>(); }},
        RealServerRun{"Vsftpd", [] { return std::make_unique<ftptest::VsftpdServer>(); }},
        RealServerRun{"PureFtpd", [] { return std::make_unique<ftptest::PureFtpdServer>(); }},
        RealServerRun{"Proftpd", [] { return std::make_unique<ftptest::ProftpdServer>(); }}),
    RowName());

// The whole run of a build with FTPS required, against each real server
// serving TLS only with a self-signed certificate whose key the build pins,
// as the demo build does.
struct SecuredServerRun {
  const char* name;
  std::function<std::unique_ptr<ftptest::RealFtpServer>(const ftptest::FtpsFiles&)> start;
};

class SecuredServerRunTest : public WindowRunFixture,
                             public ::testing::WithParamInterface<SecuredServerRun> {
 protected:
  std::unique_ptr<ftptest::RealFtpServer> server;
};

TEST_P(SecuredServerRunTest, WholeRunOverTlsFetchesTheEditionsFiles) {
  const TlsCertificates& certificates = TlsCertificates::Get();
  const std::string self = TlsCertificates::Self;
  server = GetParam().start({certificates.Path(self + ".pem"), certificates.Path(self + ".key")});
  if (!server->Running()) GTEST_SKIP() << server->Error();
  const std::string data(2 * 1024 * 1024 + 3, 'x');
  server->AddFile("Program_TKV1/Setup.exe", "#!/bin/sh\necho installed\n");
  server->AddFile("Program_TKV1/data.bin", data);
  TDistributionServer secured{"127.0.0.1", server->User(), server->Password(),
                              std::to_string(server->Port())};
  secured.TlsRequired = true;
  secured.TlsPin = certificates.PinByCommand(TlsCertificates::Self);
  StartWindow(secured);
  PressAndRun(platform::IDNO, [&] { return window->StatusBar1->SimpleText() == "Logged out"; });
  std::vector<std::string> received = Received();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<std::string>{"Setup.exe", "data.bin"}));
  EXPECT_EQ(Read(Target() / "SetupTKV1.exe"), "#!/bin/sh\necho installed\n");
  EXPECT_TRUE(Read(Target() / "data.bin") == data) << "data.bin differs";
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion)}));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SecuredServerRunTest,
    ::testing::Values(SecuredServerRun{"Pyftpdlib",
                                       [](const ftptest::FtpsFiles& f) {
                                         return std::make_unique<ftptest::PyFtpdServer>(0, f);
                                       }},
                      SecuredServerRun{"Vsftpd",
                                       [](const ftptest::FtpsFiles& f) {
                                         return std::make_unique<ftptest::VsftpdServer>(0, f);
                                       }},
                      SecuredServerRun{"PureFtpd",
                                       [](const ftptest::FtpsFiles& f) {
                                         return std::make_unique<ftptest::PureFtpdServer>(0, f);
                                       }},
                      SecuredServerRun{"Proftpd",
                                       [](const ftptest::FtpsFiles& f) {
                                         return std::make_unique<ftptest::ProftpdServer>(0, f);
                                       }}),
    RowName());

// ---------------------------------------------------------------------------
// Signed releases: a window with a release key against an edition folder
// signed with the real minisign.

const char kNotVerified[] =
    "The downloaded files could not be verified. The installer will not be started.";
const char kNotVerifiedChinese[] = "下載的檔案未能通過驗證，不會啟動安裝程式。";
const char kNotComplete[] = "TKV/TKV1 Setup|Required files not complete !";

class SignedRunTest : public WindowRunFixture {
 protected:
  void SetUp() override {
    WindowRunFixture::SetUp();
    key = minisign_tools::MakeKeyPair(fs::path(Folder()) / "keys", "vendor");
    marker = fs::path(Folder()) / "installer-ran";
    files = {{"Setup.exe", "#!/bin/sh\necho ran > '" + marker.string() + "'\n"},
             {"Data.bin", std::string("\x00\xff\r\n", 4)}};
    // Many blocks, each hashed as it arrives.
    for (std::size_t i = 0; i < 300000; ++i)
      files["Data.bin"] += static_cast<char>(i * 13 ^ i >> 8);
  }

  // Serves the files as signed for TKV1 by the vendor's key, after change
  // has altered what the server hands out, and starts the window with the
  // vendor's key compiled in.
  void Serve(const std::function<void()>& change = [] {}) {
    manifest = minisign_tools::Sha256Sums(fs::path(Folder()) / "vendor", files);
    signature = minisign_tools::Sign(fs::path(Folder()) / "vendor", key, manifest, "TKV1 2026");
    listing = "SHA256SUMS\r\nSHA256SUMS.minisig\r\nData.bin\r\nSetup.exe\r\n";
    change();
    server.On("CWD //Program_TKV1", "250 Folder changed.\r\n");
    server.SetListing("NLST", listing);
    for (const auto& [name, bytes] : files)
      server.SetFile(name, bytes);
    server.SetFile("SHA256SUMS", manifest);
    server.SetFile("SHA256SUMS.minisig", signature);
    TDistributionServer distribution{"127.0.0.1", "tkvdem", "demo2026",
                                     std::to_string(server.Port())};
    distribution.ReleaseKeys = {key.PublicKey};
    StartWindow(distribution);
  }

  void Run(int answer) {
    const std::size_t quits = server.CountOf("QUIT");
    PressAndRun(answer, [&] { return server.CountOf("QUIT") > quits; });
  }

  // Presses "Install Program", answering the box when one is expected.
  void Install(bool box) {
    if (box) platform::HeadlessBoxes().Answer(platform::IDOK);
    window->btnInstall->Click();
    EXPECT_TRUE(application->Terminated());
  }

  bool InstallerRan() {
    return PumpUntil([&] { return fs::exists(marker); }, 10000);
  }

 public:
  // What a case of the table below changes.
  fs::path Work() const { return Folder(); }
  ScriptedFtpServer server;
  minisign_tools::KeyPair key;
  fs::path marker;
  std::map<std::string, std::string> files;
  std::string manifest, signature, listing;
};

TEST_F(SignedRunTest, GoodSetAsksTheQuestionAndYesStartsTheInstaller) {
  Serve();
  Run(platform::IDYES);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion)}));
  EXPECT_TRUE(application->Terminated());
  EXPECT_TRUE(InstallerRan());
}

TEST_F(SignedRunTest, InstallChecksTheInstallerOnDiskAgain) {
  Serve();
  Run(platform::IDNO);
  ASSERT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion)}));
  // Replaced after the run, before the press.
  std::ofstream(Target() / "SetupTKV1.exe", std::ios::binary) << files["Setup.exe"] << "\n";
  Install(true);
  EXPECT_EQ(Boxes().back(), kNotComplete);
  EXPECT_FALSE(PumpUntil([&] { return fs::exists(marker); }, 500));
}

TEST_F(SignedRunTest, InstallAfterAGoodRunStartsTheInstaller) {
  Serve();
  Run(platform::IDNO);
  Install(false);
  EXPECT_EQ(Boxes().size(), 1u) << "no box but the question";
  EXPECT_TRUE(InstallerRan());
}

// A file named as the installer without ".exe", left by an earlier run (a
// server may list any plain name), is never what Yes starts: the file that
// was checked is.
TEST_F(SignedRunTest, YesStartsTheCheckedInstallerNotAFileOfItsBareName) {
  const fs::path impostor = fs::path(Folder()) / "impostor-ran";
  fs::create_directories(Target());
  std::ofstream(Target() / "SetupTKV1", std::ios::binary)
      << "#!/bin/sh\necho ran > '" << impostor.string() << "'\n";
  Serve();
  Run(platform::IDYES);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion)}));
  EXPECT_TRUE(InstallerRan());
  EXPECT_FALSE(fs::exists(impostor));
}

TEST_F(SignedRunTest, InstallerNotReceivedShowsNoVerificationBox) {
  Serve([&] {
    listing = "Data.bin\r\n";
    manifest = "not a manifest";
  });
  platform::HeadlessBoxes().Answer(platform::IDYES);
  Run(platform::IDOK);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Confirm|" + std::string(kQuestion), kNotComplete}));
}

// Runs whose files do not verify: the box names the first file that
// failed, no question is asked, the installer and the failed files are
// gone, and "Install Program" then finds nothing to start.
struct TUntrustedRun {
  const char* Name;
  std::function<void(SignedRunTest&)> Change;
  bool Chinese;
  const char* Line;
  std::vector<std::string> Gone;
  std::vector<std::string> Kept;
};

class UntrustedRunTest : public SignedRunTest,
                         public ::testing::WithParamInterface<TUntrustedRun> {};

TEST_P(UntrustedRunTest, WarnsAndDeletesAndNeverAsks) {
  const TUntrustedRun& c = GetParam();
  Serve([&] { c.Change(*this); });
  if (c.Chinese) window->BitBtn1->Click();
  Run(platform::IDOK);
  EXPECT_EQ(
      Boxes(),
      (std::vector<std::string>{std::string(c.Chinese ? "驗證失敗|" : "Verification failed|") +
                                (c.Chinese ? kNotVerifiedChinese : kNotVerified) + "\n" + c.Line}));
  for (const std::string& name : c.Gone)
    EXPECT_FALSE(fs::exists(Target() / name)) << name;
  for (const std::string& name : c.Kept)
    EXPECT_TRUE(fs::exists(Target() / name)) << name;
  EXPECT_FALSE(application->Terminated());
  platform::HeadlessBoxes().Reset();
  platform::HeadlessBoxes().Answer(platform::IDOK);
  window->btnInstall->Click();
  EXPECT_EQ(Boxes().back(), c.Chinese ? "TKV/TKV1 Setup|所需檔案不完整!" : kNotComplete);
  EXPECT_TRUE(application->Terminated());
  EXPECT_FALSE(PumpUntil([&] { return fs::exists(marker); }, 300));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UntrustedRunTest,
    ::testing::Values(TUntrustedRun{"InstallerAltered",
                                    [](SignedRunTest& t) { t.files["Setup.exe"] += "\n"; },
                                    false,
                                    "Setup.exe: altered",
                                    {"SetupTKV1.exe"},
                                    {"Data.bin", "SHA256SUMS"}},
                      TUntrustedRun{"OtherFileAlteredInChinese",
                                    [](SignedRunTest& t) { t.files["Data.bin"][0] = 'x'; },
                                    true,
                                    "Data.bin: 檔案已被更改",
                                    {"SetupTKV1.exe", "Data.bin"},
                                    {"SHA256SUMS"}},
                      TUntrustedRun{"SignatureNotListed",
                                    [](SignedRunTest& t) {
                                      t.listing = "SHA256SUMS\r\nData.bin\r\nSetup.exe\r\n";
                                    },
                                    false,
                                    "SHA256SUMS: not signed",
                                    {"SetupTKV1.exe"},
                                    {"Data.bin"}},
                      TUntrustedRun{"SignedByAnotherKey",
                                    [](SignedRunTest& t) {
                                      const auto other =
                                          minisign_tools::MakeKeyPair(t.Work() / "keys", "other");
                                      t.signature = minisign_tools::Sign(t.Work() / "other", other,
                                                                         t.manifest, "TKV1 2026");
                                    },
                                    false,
                                    "SHA256SUMS: signed with an unknown key",
                                    {"SetupTKV1.exe"},
                                    {"Data.bin"}},
                      TUntrustedRun{"FileNotInTheSignedList",
                                    [](SignedRunTest& t) {
                                      t.listing = "Extra.dll\r\n" + t.listing;
                                      t.server.SetFile("Extra.dll", "MZ");
                                    },
                                    false,
                                    "Extra.dll: not in the signed list",
                                    {"SetupTKV1.exe", "Extra.dll"},
                                    {"Data.bin"}}),
    RowName());

}  // namespace
