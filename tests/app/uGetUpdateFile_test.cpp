// The installation window on the headless backend: its stored description,
// its creation, the edition choice, the language button and closing.
#include "app/uGetUpdateFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lang/RecordingMultiLang.h"
#include "platform/Files.h"
#include "platform/Messages.h"
#include "platform/SysUtils.h"
#include "platform/toolkit/FormReader.h"
#include "platform/toolkit/Headless.h"
#include "support/WindowFixture.h"

namespace {

namespace fs = std::filesystem;

// The window's title in language 0 of the language table; the stored form carries it, and toggling
// the language back to 0 restores exactly this text without the date.
const char kEnglishTitle[] = "Program Installation System";
const char kChineseTitle[] = "軟件安裝糸統";
// The caption a started window shows: the English title followed by the date the start stores in
// UpdateDate, in the yyyy/mm/dd short date format the start also sets.
const char kStartCaption[] = "Program Installation System  (Updated on 2019/03/25)";

class WindowTest : public HeadlessWindowTest {
 protected:
  // Runs the window's real creation through the fixture with a loopback server description, so the
  // folder, file list and caption set-up happen as in the program; the tests then read the started
  // form through the fixture's window member.
  TGetUpdateFile* Start() {
    return StartWindow(TDistributionServer{"127.0.0.1", "demo", "x", "21"});
  }

  // ExeFolder ends in '/' while the current directory is compared without it, so one trailing
  // slash is dropped; a lone "/" is kept because the size must exceed 1.
  static std::string WithoutSlash(std::string folder) {
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }

  // Every text of the window that the language table does not name.
  std::map<std::string, std::string> OtherTexts() const {
    // Snapshot of every text the language toggle must leave alone. The file list joins directory,
    // mask and items with '|' so one string changes if any of the three does.
    return {
        {"TKV", window->TKV->Caption()},
        {"TKV1", window->TKV1->Caption()},
        {"Label6", window->Label6->Caption()},
        {"InfoMemo", window->InfoMemo->Text()},
        {"Memo1", window->Memo1->Text()},
        {"StatusBar1", window->StatusBar1->SimpleText()},
        {"FileListBox1", window->FileListBox1->Directory() + "|" + window->FileListBox1->Mask() +
                             "|" + window->FileListBox1->Items().Text()},
        {"BitBtn1", window->BitBtn1->Caption()}};
  }

  // Keys are the component names of the MultiLang word table, with "%Form%" standing for the
  // window's own caption, so one map comparison checks every translated group at once.
  std::map<std::string, std::string> TableTexts() const {
    return {{"%Form%", window->Caption()},
            {"btnExit", window->btnExit->Caption()},
            {"Label1", window->Label1->Caption()},
            {"Label3", window->Label3->Caption()},
            {"Label4", window->Label4->Caption()},
            {"Label5", window->Label5->Caption()},
            {"btnInstall", window->btnInstall->Caption()},
            {"btnFileDownload", window->btnFileDownload->Caption()}};
  }
};

// ---------------------------------------------------------------------------
// The stored description, read without running the window's creation.

class StoredFormTest : public WindowTest {
 protected:
  // Constructs the window with an empty server and only reads the stored description, so the
  // values checked are those of the form file, before the creation code rewrites folders and
  // captions.
  void SetUp() override {
    WindowTest::SetUp();
    form_ = new TGetUpdateFile(application, TDistributionServer{});
    ReadStoredForm(*form_, GetUpdateFileForm(), "uGetUpdateFile.form");
  }
  // WorkList is shared global state that outlives the form; resetting it keeps a list from one
  // test out of the next, where Start is expected to leave it empty.
  void TearDown() override {
    form_->Free();
    WorkList.reset();
    WindowTest::TearDown();
  }
  // Owned by the test; made in SetUp and freed in TearDown.
  TGetUpdateFile* form_ = nullptr;
};

// The stored size is the client area, 559 by 349, and the dialog cannot be resized.
TEST_F(StoredFormTest, WindowIsAFixedCentredDialog) {
  EXPECT_EQ(form_->ClientWidth(), 559);
  EXPECT_EQ(form_->ClientHeight(), 349);
  EXPECT_FALSE(form_->Resizable());
  EXPECT_EQ(form_->Position(), poScreenCenter);
  EXPECT_TRUE(form_->Visible());
  EXPECT_EQ(form_->Caption(), kEnglishTitle);
  EXPECT_EQ(form_->Font().Name(), "MS Sans Serif");
  EXPECT_EQ(form_->Font().PixelHeight(), 11);
}

struct TPlace {
  const char* Name;
  // Both Width and Height are skipped whenever Width is negative, so such entries check only Left
  // and Top.
  int Left, Top, Width, Height;  // a negative size: not stored
};

// The client and the log refer to each other, and logging and tracing are both off, so the stored
// log and trace file names stay unused unless code turns them on.
TEST_F(StoredFormTest, FtpClientAndLogKeepTheirStoredSettings) {
  TApdFtpClient* client = form_->ApdFtpClient1;
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->ConnectTimeout(), 0);
  EXPECT_EQ(client->FileType(), ftBinary);
  EXPECT_FALSE(client->PassiveMode());
  EXPECT_EQ(client->TransferTimeout(), 5000);
  EXPECT_EQ(client->LogName(), "VORN.LOG");
  EXPECT_EQ(client->TraceName(), "VORN.TRC");
  EXPECT_EQ(client->WsPort(), "ftp");
  EXPECT_EQ(client->Tracing(), tlOff);
  EXPECT_EQ(client->Logging(), tlOff);
  // Only checks that the error and status handlers are assigned in the stored form, not what they
  // do.
  EXPECT_TRUE(client->OnFtpError);
  EXPECT_TRUE(client->OnFtpStatus);
  TApdFtpLog* log = form_->ApdFtpLog1;
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(client->FtpLog(), log);
  EXPECT_EQ(log->FtpClient(), client);
  EXPECT_FALSE(log->Enabled());
  EXPECT_EQ(log->FtpHistoryName(), "VORNFTP.HIS");
}

TEST_F(StoredFormTest, ControlsSitInTheirPlaces) {
  // Listed in the order the form creates its components; the sixteen controls come first and the
  // six non-visual components follow them.
  const TPlace places[] = {{"ProgramIcon", 16, 12, 33, 33},
                           {"Label3", 72, 18, 241, 15},
                           {"BitBtn1", 494, 16, 50, 22},
                           {"TKV1", 16, 64, 153, 17},
                           {"TKV", 208, 64, 153, 17},
                           {"Label4", 16, 96, -1, -1},
                           {"Label5", 176, 96, -1, -1},
                           {"Label6", 368, 96, -1, -1},
                           {"InfoMemo", 16, 120, 140, 137},
                           {"Memo1", 176, 120, 140, 137},
                           {"FileListBox1", 368, 120, 177, 137},
                           {"Label1", 16, 276, -1, -1},
                           {"StatusBar1", 88, 272, 457, 19},
                           {"btnFileDownload", 16, 312, 90, 25},
                           {"btnInstall", 320, 312, 90, 25},
                           {"btnExit", 452, 312, 90, 25}};
  std::vector<std::string> order;
  for (int i = 0; i < form_->ComponentCount(); ++i)
    order.push_back(form_->Components(i)->Name());
  // Guards the indexing below: the form must hold exactly these sixteen controls plus six more,
  // twenty-two in all.
  ASSERT_EQ(order.size(), std::size(places) + 6);
  for (std::size_t i = 0; i < std::size(places); ++i) {
    const TPlace& p = places[i];
    SCOPED_TRACE(p.Name);
    EXPECT_EQ(order[i], p.Name);
    // A name that is not a control fails the ASSERT, which ends the whole test, so later places go
    // unchecked.
    auto* control = dynamic_cast<TControl*>(form_->FindComponent(p.Name));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->Parent(), form_);
    EXPECT_EQ(control->Left(), p.Left);
    EXPECT_EQ(control->Top(), p.Top);
    if (p.Width >= 0) {
      EXPECT_EQ(control->Width(), p.Width);
      EXPECT_EQ(control->Height(), p.Height);
    }
  }
  // The last six components carry no place; only their order is checked.
  EXPECT_EQ(std::vector<std::string>(order.end() - 6, order.end()),
            (std::vector<std::string>{"ApdFtpClient1", "ApdFtpLog1", "Timer1", "Timer2", "Timer3",
                                      "MultiLang1"}));
}

TEST_F(StoredFormTest, StoredContentsAndTabOrder) {
  EXPECT_EQ(form_->Label3->Caption(), "Program (Download / Installation) System");
  EXPECT_EQ(form_->BitBtn1->Caption(), "");
  EXPECT_GT(form_->BitBtn1->Glyph().Count(), 0);
  EXPECT_GT(form_->ProgramIcon->Picture().Count(), 0);
  EXPECT_EQ(form_->TKV1->Caption(), "TKV1 (Simplified Chinese)");
  EXPECT_TRUE(form_->TKV1->Checked());
  EXPECT_EQ(form_->TKV->Caption(), "TKV (Traditional Chinese)");
  EXPECT_FALSE(form_->TKV->Checked());
  EXPECT_EQ(form_->Label4->Caption(), "Files List");
  EXPECT_EQ(form_->Label5->Caption(), "Received Files");
  // The stored folder and mask name Program_TKV even though TKV1 is the checked edition; Start
  // rewrites both to the TKV1 folder.
  EXPECT_EQ(form_->Label6->Caption(), "C:\\Program_TKV");
  EXPECT_FALSE(form_->InfoMemo->WordWrap());
  EXPECT_TRUE(form_->Memo1->WordWrap());
  EXPECT_EQ(form_->InfoMemo->Lines().Count(), 0);
  EXPECT_EQ(form_->Memo1->Lines().Count(), 0);
  EXPECT_EQ(form_->FileListBox1->Mask(), "C:\\Program_TKV\\*.*");
  EXPECT_EQ(form_->Label1->Caption(), "Status:");
  EXPECT_TRUE(form_->StatusBar1->SimplePanel());
  EXPECT_EQ(form_->StatusBar1->SimpleText(), "");
  EXPECT_EQ(form_->btnFileDownload->Caption(), "Download File");
  EXPECT_EQ(form_->btnInstall->Caption(), "Install Program");
  EXPECT_EQ(form_->btnExit->Caption(), "Exit");

  // Only these nine windowed controls are compared, so other entries in the tab list do not affect
  // the result; only their relative order counts.
  const std::vector<std::string> order = {"InfoMemo",   "btnExit",      "Memo1",
                                          "btnInstall", "FileListBox1", "btnFileDownload",
                                          "BitBtn1",    "TKV",          "TKV1"};
  std::vector<std::string> tabs;
  for (TWinControl* control : form_->TabList())
    if (std::find(order.begin(), order.end(), control->Name()) != order.end())
      tabs.push_back(control->Name());
  EXPECT_EQ(tabs, order);
}

// Labels and buttons carry a Big5 character set so that the language-1 texts can be shown; Label3
// is the larger blue heading.
TEST_F(StoredFormTest, FontsLetTheChineseTextsShow) {
  for (TControl* control :
       std::initializer_list<TControl*>{form_->Label1, form_->Label4, form_->Label5, form_->Label6,
                                        form_->btnExit, form_->btnInstall}) {
    SCOPED_TRACE(control->Name());
    EXPECT_EQ(control->Font().Name(), "MS Sans Serif");
    EXPECT_EQ(control->Font().PixelHeight(), 12);
    EXPECT_EQ(control->Font().CharSet(), CHINESEBIG5_CHARSET);
  }
  EXPECT_EQ(form_->Label3->Font().PixelHeight(), 15);
  EXPECT_EQ(form_->Label3->Font().CharSet(), CHINESEBIG5_CHARSET);
  EXPECT_EQ(form_->Label3->Font().Color(), clBlue);
  EXPECT_EQ(form_->btnFileDownload->Font().Color(), clBlue);
}

// Stored disabled, with intervals of 2000, 3000 and 5000 ms; each timer's handler is assigned, so
// something must enable the timer for that handler to run.
TEST_F(StoredFormTest, TimersAreStoredDisabled) {
  const std::pair<TTimer*, unsigned> timers[] = {
      {form_->Timer1, 2000}, {form_->Timer2, 3000}, {form_->Timer3, 5000}};
  for (const auto& [timer, interval] : timers) {
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->Enabled());
    EXPECT_EQ(timer->Interval(), interval);
    EXPECT_TRUE(static_cast<bool>(timer->OnTimer));
  }
}

TEST_F(StoredFormTest, LanguageComponentHoldsTheTableInOrder) {
  TMultiLang* lang = form_->MultiLang1;
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(lang->Languages(), 2);
  // One charset line per language, matching Languages() == 2.
  EXPECT_EQ(lang->CharSets().Lines(),
            (std::vector<std::string>{"MS Sans Serif,1", "MS Sans Serif,1"}));
  EXPECT_EQ(lang->Words().Lines(),
            (std::vector<std::string>{"%Form%",
                                      "Program Installation System",
                                      "軟件安裝糸統",  //
                                      "btnExit",
                                      "Exit",
                                      "離開",  //
                                      "Label1",
                                      "Status:",
                                      "工作狀態:",  //
                                      "Label3",
                                      "Program (Download / Installation) System",  //
                                      "軟件 (下載 / 安裝) 系統",                   //
                                      "Label4",
                                      "Files List",
                                      "檔案列表",  //
                                      "Label5",
                                      "Received Files",
                                      "成功下載之檔案",  //
                                      "btnInstall",
                                      "Install Program",
                                      "安裝軟件",  //
                                      "btnFileDownload",
                                      "Download File",
                                      "下載檔案"}));
  EXPECT_EQ(lang->ActiveLanguage(), 0);
  EXPECT_EQ(lang->TranslateEdits(), teReadOnly);
  EXPECT_EQ(lang->SwitchPositions(), spNone);
  EXPECT_FALSE(lang->DefaultEnabled());
}

// ---------------------------------------------------------------------------
// Start and creation.

TEST_F(WindowTest, FreshStartSelectsTKV1AndPreparesItsFolder) {
  // A fresh start with no files on disk picks the TKV1 edition, creates its local folder and makes
  // it the current directory.
  Start();
  EXPECT_EQ(application->Title(), "TKV/TKV1 Setup");
  EXPECT_EQ(application->MainForm(), window);
  EXPECT_TRUE(window->Showing());
  EXPECT_EQ(window->Caption(), kStartCaption);
  EXPECT_EQ(window->SavedCaption, kStartCaption);
  EXPECT_EQ(window->UpdateDate, "2019/03/25");
  EXPECT_EQ(platform::ShortDateFormat(), "yyyy/mm/dd");
  EXPECT_EQ(LanguageFlag, 0);

  EXPECT_TRUE(window->TKV1->Checked());
  EXPECT_EQ(&window->SelectedEdition(), &kEditionTKV1);
  EXPECT_EQ(RemoteFolder, "//Program_TKV1");
  EXPECT_EQ(LocalFolder, "C:\\Program_TKV1");
  EXPECT_EQ(FileMask, "C:\\Program_TKV1\\*.*");
  EXPECT_EQ(window->Label6->Caption(), "C:\\Program_TKV1");
  // Unlike LocalFolder, TargetFolder ends with a backslash.
  EXPECT_EQ(TargetFolder, "C:\\Program_TKV1\\");

  // DriveC() is where the window's "C:\" paths land on disk; the file list reports the
  // Windows-style path and, separately, this native one.
  const fs::path local = DriveC() / "Program_TKV1";
  EXPECT_TRUE(fs::is_directory(local));
  EXPECT_EQ(platform::GetCurrentDirectory(), local.string());
  EXPECT_EQ(window->FileListBox1->Directory(), "C:\\Program_TKV1");
  EXPECT_EQ(window->FileListBox1->NativeDirectory(), local.string());
  EXPECT_EQ(window->FileListBox1->Mask(), "C:\\Program_TKV1\\*.*");
  EXPECT_EQ(ExeFolder, platform::ProgramFolder());
  EXPECT_EQ(ExeFolder.back(), '/');
  EXPECT_EQ(window->StatusBar1->SimpleText(), ExeFolder);

  // The start creates an empty WorkList and clears the queue flags and the received count.
  ASSERT_NE(WorkList, nullptr);
  EXPECT_EQ(WorkList->Count(), 0);
  EXPECT_FALSE(window->QueueReady);
  EXPECT_FALSE(window->QueueDone);
  EXPECT_FALSE(window->ListingWanted);
  EXPECT_EQ(window->ReceivedCount, 0);
}

// Both edition folders are cleaned at start, not only the selected one.
TEST_F(WindowTest, StaleInstallersAndPartialFilesOfBothEditionsAreDeleted) {
  const fs::path local = DriveC() / "Program_TKV1";
  const fs::path other = DriveC() / "Program_TKV";
  fs::create_directories(local);
  fs::create_directories(other);
  for (const char* name : {"SetupTKV.exe", "SetupTKV1.exe", "readme", "data.bin", kPartialFile})
    WriteFile((local / name).string(), "x");
  // A program killed while it received a TKV file left these.
  for (const char* name : {"SetupTKV.exe", "readme", kPartialFile})
    WriteFile((other / name).string(), "x");
  Start();
  EXPECT_FALSE(fs::exists(local / "SetupTKV.exe"));
  EXPECT_FALSE(fs::exists(local / "SetupTKV1.exe"));
  EXPECT_FALSE(fs::exists(local / kPartialFile));
  EXPECT_FALSE(fs::exists(other / "SetupTKV.exe"));
  EXPECT_FALSE(fs::exists(other / kPartialFile));
  // Files other than the installers and the partial file survive in both folders.
  EXPECT_TRUE(fs::exists(other / "readme"));
  EXPECT_TRUE(fs::exists(local / "readme"));
  // The list shows what is left, names with and without a dot.
  EXPECT_EQ(window->FileListBox1->Items().Lines(),
            (std::vector<std::string>{"data.bin", "readme"}));
}

// Making DriveC() a plain file makes every folder creation under it fail.
TEST_F(WindowTest, LocalFolderThatCannotBeMadeFallsBackToTheProgramsFolder) {
  // The drive itself is a file, so no folder can be made on it.
  fs::create_directories(DriveC().parent_path());
  WriteFile(DriveC().string(), "not a folder");
  Start();
  // On that failure the target, current directory and file list all use the program's folder
  // instead.
  EXPECT_EQ(TargetFolder, ExeFolder);
  EXPECT_EQ(platform::GetCurrentDirectory(), WithoutSlash(ExeFolder));
  EXPECT_EQ(window->FileListBox1->Directory(), ExeFolder);
  EXPECT_EQ(window->StatusBar1->SimpleText(), ExeFolder);
  // Label6 still names the edition's folder even though nothing was made there.
  EXPECT_EQ(window->Label6->Caption(), "C:\\Program_TKV1");
  EXPECT_EQ(window->Caption(), kStartCaption);
  ASSERT_NE(WorkList, nullptr);
}

// ---------------------------------------------------------------------------
// Edition choice and language.

TEST_F(WindowTest, EditionChoiceChangesOnlyTheFolderNames) {
  Start();
  const std::string directory = platform::GetCurrentDirectory();
  window->TKV->UserClick();
  EXPECT_TRUE(window->TKV->Checked());
  EXPECT_FALSE(window->TKV1->Checked());
  EXPECT_EQ(&window->SelectedEdition(), &kEditionTKV);
  EXPECT_EQ(RemoteFolder, "//Program_TKV");
  EXPECT_EQ(LocalFolder, "C:\\Program_TKV");
  EXPECT_EQ(FileMask, "C:\\Program_TKV\\*.*");
  EXPECT_EQ(window->Label6->Caption(), "C:\\Program_TKV");
  // The file list, the target and the current directory stay as made.
  EXPECT_EQ(window->FileListBox1->Directory(), "C:\\Program_TKV1");
  EXPECT_EQ(window->FileListBox1->Mask(), "C:\\Program_TKV1\\*.*");
  EXPECT_EQ(TargetFolder, "C:\\Program_TKV1\\");
  EXPECT_EQ(platform::GetCurrentDirectory(), directory);
  EXPECT_FALSE(fs::exists(DriveC() / "Program_TKV"));

  // Clicking the checked edition again keeps it selected rather than toggling it.
  window->TKV->UserClick();
  EXPECT_EQ(LocalFolder, "C:\\Program_TKV");
  window->TKV1->UserClick();
  EXPECT_EQ(RemoteFolder, "//Program_TKV1");
  EXPECT_EQ(window->Label6->Caption(), "C:\\Program_TKV1");
}

// BitBtn1 flips LanguageFlag between 0 and 1 and the global language follows it; only the texts
// named in the table change.
TEST_F(WindowTest, LanguageButtonTogglesTheTextsAndDropsTheDate) {
  Start();
  const auto others = OtherTexts();
  window->BitBtn1->Click();
  EXPECT_EQ(LanguageFlag, 1);
  EXPECT_EQ(GlobalLanguage(), 1);
  EXPECT_EQ(TableTexts(), (std::map<std::string, std::string>{{"%Form%", kChineseTitle},
                                                              {"btnExit", "離開"},
                                                              {"Label1", "工作狀態:"},
                                                              {"Label3", "軟件 (下載 / 安裝) 系統"},
                                                              {"Label4", "檔案列表"},
                                                              {"Label5", "成功下載之檔案"},
                                                              {"btnInstall", "安裝軟件"},
                                                              {"btnFileDownload", "下載檔案"}}));
  EXPECT_EQ(OtherTexts(), others);

  window->BitBtn1->Click();
  EXPECT_EQ(LanguageFlag, 0);
  // Returning to language 0 shows the table's title, so the date from the start is gone, while
  // SavedCaption still holds the dated caption.
  EXPECT_EQ(window->Caption(), kEnglishTitle);
  EXPECT_EQ(window->btnExit->Caption(), "Exit");
  EXPECT_EQ(window->Label3->Caption(), "Program (Download / Installation) System");
  EXPECT_EQ(OtherTexts(), others);
  EXPECT_EQ(window->SavedCaption, kStartCaption);
}

TEST_F(WindowTest, LanguageOneConsumesEveryGroupOnce) {
  // The factory is replaced before Start so that reading the form creates the recording subclass;
  // the plain class is registered again right after Start so later tests get the normal component.
  RegisterComponentClass("TMultiLang", [](TComponent* owner) -> TComponent* {
    return new TRecordingMultiLang(owner);
  });
  Start();
  RegisterComponentClass<TMultiLang>();
  auto* lang = dynamic_cast<TRecordingMultiLang*>(window->MultiLang1);
  ASSERT_NE(lang, nullptr);
  // Clears the calls made during creation, so only those caused by the click are counted.
  lang->Calls.clear();
  window->BitBtn1->Click();
  const std::vector<std::string> names = {"btnExit", "Label1",     "Label3",         "Label4",
                                          "Label5",  "btnInstall", "btnFileDownload"};
  ASSERT_EQ(lang->Calls.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lang->Calls[i].Name, names[i]);
    EXPECT_EQ(lang->Calls[i].Start, 3 * static_cast<int>(i + 1));
    EXPECT_EQ(lang->Calls[i].End, 3 * static_cast<int>(i + 2));
  }
}

// ---------------------------------------------------------------------------
// Closing.

TEST_F(WindowTest, ExitClosesTheWindowAndEndsTheProgram) {
  // Exit empties both the info memo and WorkList before the program ends.
  Start();
  window->InfoMemo->Lines().Add("Setup.exe");
  WorkList->Add("Setup.exe");
  window->btnExit->Click();
  EXPECT_TRUE(application->Terminated());
  EXPECT_EQ(window->InfoMemo->Lines().Count(), 0);
  EXPECT_EQ(WorkList->Count(), 0);
}

TEST_F(WindowTest, CloseBoxEndsTheProgram) {
  Start();
  window->Close();
  EXPECT_TRUE(application->Terminated());
  // The loop ends on the termination.
  application->Run();
}

}  // namespace
