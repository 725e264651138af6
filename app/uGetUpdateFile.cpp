#include "app/uGetUpdateFile.h"

#include <cerrno>
#include <utility>

#include "app/ReleaseCheck.h"
#include "dispatch/AdExcept.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/SysUtils.h"
#include "resources/GetUpdateFileForm.h"
#include "socket/AdWUtil.h"

const TEdition kEditionTKV = {"TKV", "//Program_TKV", "C:\\Program_TKV", "SetupTKV.exe"};
const TEdition kEditionTKV1 = {"TKV1", "//Program_TKV1", "C:\\Program_TKV1", "SetupTKV1.exe"};

std::unique_ptr<TStrings> WorkList;
std::string RemoteFolder;
std::string LocalFolder;
std::string TargetFolder;
std::string FileMask;
std::string ExeFolder;
std::uint8_t LanguageFlag = 0;
const char kPartialFile[] = ".tkv-setup:partial";

std::string_view GetUpdateFileForm() {
  return resources::GetUpdateFileForm;
}

TGetUpdateFile* StartApplication(TApplication& application, TDistributionServer server) {
  application.Initialize();
  application.SetTitle("TKV/TKV1 Setup");
  return application.CreateForm<TGetUpdateFile>(std::string(GetUpdateFileForm()),
                                                "uGetUpdateFile.form", std::move(server));
}

TGetUpdateFile::TGetUpdateFile(TComponent* owner, TDistributionServer server)
    : TForm(owner), server_(std::move(server)) {
  PublishField("ProgramIcon", ProgramIcon);
  PublishField("Label3", Label3);
  PublishField("BitBtn1", BitBtn1);
  PublishField("TKV1", TKV1);
  PublishField("TKV", TKV);
  PublishField("Label4", Label4);
  PublishField("Label5", Label5);
  PublishField("Label6", Label6);
  PublishField("InfoMemo", InfoMemo);
  PublishField("Memo1", Memo1);
  PublishField("FileListBox1", FileListBox1);
  PublishField("Label1", Label1);
  PublishField("StatusBar1", StatusBar1);
  PublishField("btnFileDownload", btnFileDownload);
  PublishField("btnInstall", btnInstall);
  PublishField("btnExit", btnExit);
  PublishField("Timer1", Timer1);
  PublishField("Timer2", Timer2);
  PublishField("Timer3", Timer3);
  PublishField("MultiLang1", MultiLang1);
  PublishField("ApdFtpClient1", ApdFtpClient1);
  PublishField("ApdFtpLog1", ApdFtpLog1);

  auto notify = [this](const std::string& name, void (TGetUpdateFile::*handler)(TObject*)) {
    PublishMethod<void(TObject*)>(name,
                                  [this, handler](TObject* sender) { (this->*handler)(sender); });
  };
  notify("FormCreate", &TGetUpdateFile::FormCreate);
  notify("TKVClick", &TGetUpdateFile::TKVClick);
  notify("TKV1Click", &TGetUpdateFile::TKV1Click);
  notify("BitBtn1Click", &TGetUpdateFile::BitBtn1Click);
  notify("FormDestroy", &TGetUpdateFile::FormDestroy);
  notify("btnFileDownloadClick", &TGetUpdateFile::btnFileDownloadClick);
  notify("btnInstallClick", &TGetUpdateFile::btnInstallClick);
  notify("btnExitClick", &TGetUpdateFile::btnExitClick);
  notify("Timer1Timer", &TGetUpdateFile::Timer1Timer);
  notify("Timer2Timer", &TGetUpdateFile::Timer2Timer);
  notify("Timer3Timer", &TGetUpdateFile::Timer3Timer);
  PublishMethod<void(TObject*, TFtpStatusCode, const char*)>(
      "ApdFtpClient1FtpStatus", [this](TObject* sender, TFtpStatusCode code, const char* info) {
        ApdFtpClient1FtpStatus(sender, code, info);
      });
  PublishMethod<void(TObject*, std::int32_t, const char*)>(
      "ApdFtpClient1FtpError", [this](TObject* sender, std::int32_t code, const char* text) {
        ApdFtpClient1FtpError(sender, code, text);
      });
  PublishMethod<void(TObject*, TCloseAction&)>(
      "FormClose", [this](TObject* sender, TCloseAction& action) { FormClose(sender, action); });
}

const TEdition& TGetUpdateFile::SelectedEdition() const {
  return TKV != nullptr && TKV->Checked() ? kEditionTKV : kEditionTKV1;
}

const TEdition& TGetUpdateFile::RunEdition() const {
  return runEdition_ != nullptr ? *runEdition_ : SelectedEdition();
}

void TGetUpdateFile::TakeEditionFolders() {
  const TEdition& edition = SelectedEdition();
  RemoteFolder = edition.RemoteFolder;
  LocalFolder = edition.LocalFolder;
  FileMask = LocalFolder + "\\*.*";
  Label6->SetCaption(LocalFolder);
}

bool TGetUpdateFile::UseTargetFolder(const std::string& folder, const std::string& target) {
  if (!platform::SetCurrentDirectory(target)) return false;
  TargetFolder = target;
  FileListBox1->SetDirectory(folder);
  return true;
}

void TGetUpdateFile::RefreshFileList() {
  FileListBox1->Update();
  FileListBox1->Repaint();
}

void TGetUpdateFile::SetStatusText(const std::string& text) {
  StatusBar1->SetSimpleText(text);
}

void TGetUpdateFile::AfterLoad() {
  TForm::AfterLoad();
  if (ProgramIcon != nullptr) Icon().Assign(ProgramIcon->Picture());
}

void TGetUpdateFile::FormCreate(TObject*) {
  platform::SetShortDateFormat("yyyy/mm/dd");
  UpdateDate = "2019/03/25";
  LanguageFlag = 0;
  TakeEditionFolders();
  SwitchAllLanguages(LanguageFlag);
  ExeFolder = platform::ProgramFolder();

  if (!platform::DirectoryExists(LocalFolder)) platform::ForceDirectories(LocalFolder);
  // A local folder that cannot be made, or entered, leaves the program's own
  // folder as the target. If even that cannot be entered, the current
  // directory is somebody else's: no installer is deleted there.
  bool entered =
      platform::DirectoryExists(LocalFolder) && UseTargetFolder(LocalFolder, LocalFolder + "\\");
  if (!entered) entered = UseTargetFolder(ExeFolder, ExeFolder);
  if (!entered) {
    TargetFolder = ExeFolder;
    FileListBox1->SetDirectory(ExeFolder);
  }
  if (entered) {
    // Both editions' installers go, whichever edition is selected: a run
    // must never find an installer that it did not download itself.
    for (const TEdition* edition : {&kEditionTKV, &kEditionTKV1})
      if (platform::FileExists(edition->InstallerFile))
        platform::DeleteFile(edition->InstallerFile);
  }
  // Each edition's own folder loses its installer too, as a run of that
  // edition looks for it there, and the partial file a program that was
  // killed during a retrieve left behind.
  for (const TEdition* edition : {&kEditionTKV, &kEditionTKV1}) {
    const std::string folder = std::string(edition->LocalFolder) + "\\";
    for (const std::string name : {edition->InstallerFile, kPartialFile})
      if (platform::FileExists(folder + name)) platform::DeleteFile(folder + name);
  }

  SetStatusText(ExeFolder);
  FileListBox1->SetMask(FileMask);
  RefreshFileList();

  WorkList = std::make_unique<TStrings>();
  QueueReady = false;
  QueueDone = false;
  ListingWanted = false;
  ReceivedCount = 0;

  SetCaption(Caption() + "  (Updated on " + UpdateDate + ")");
  SavedCaption = Caption();
}

void TGetUpdateFile::TKVClick(TObject*) {
  TakeEditionFolders();
}

void TGetUpdateFile::TKV1Click(TObject*) {
  TakeEditionFolders();
}

void TGetUpdateFile::BitBtn1Click(TObject*) {
  LanguageFlag = static_cast<std::uint8_t>(1 - LanguageFlag);
  SwitchAllLanguages(LanguageFlag);
  Repaint();
}

void TGetUpdateFile::FormClose(TObject*, TCloseAction&) {
  // Closing, by Exit or by the close box, leaves no partial file.
  DropPartialFile();
  if (Application != nullptr) Application->Terminate();
}

void TGetUpdateFile::FormDestroy(TObject*) {
  DropPartialFile();
  WorkList.reset();
}

// ---------------------------------------------------------------------------
// The download run

namespace {

// Space, tab, line feed and carriage return, from the right end, then from
// the left end.
std::string TrimBlanks(const std::string& line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t last = line.size();
  while (last > 0 && blank(line[last - 1]))
    --last;
  std::size_t first = 0;
  while (first < last && blank(line[first]))
    ++first;
  return line.substr(first, last - first);
}

}  // namespace

const char* TGetUpdateFile::Say(const char* english, const char* chinese) {
  return LanguageFlag == 1 ? chinese : english;
}

bool TGetUpdateFile::IsPlainFileName(const std::string& name) {
  return ::IsPlainFileName(name);
}

std::vector<std::string> TGetUpdateFile::ListedNames(const TStrings& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines.Lines()) {
    std::string name = TrimBlanks(line);
    // A name that would leave the target folder is never fetched.
    if (IsPlainFileName(name)) names.push_back(std::move(name));
  }
  return names;
}

void TGetUpdateFile::btnFileDownloadClick(TObject*) {
  // The press that starts a login fixes the run's edition and folder; a
  // press while connected keeps those of the run under way.
  const bool newRun = !ApdFtpClient1->Connected();
  if (newRun && !TakeRunFolder()) return;
  SetStatusText(Say("Please wait.....", "請稍候....."));
  Memo1->Clear();
  // A new run first takes away the installer of an earlier one, so that a
  // run that fails leaves none to start. A run under way may have received
  // its installer already; it stays.
  const char* installer = RunEdition().InstallerFile;
  if (newRun && platform::FileExists(installer)) platform::DeleteFile(installer);
  StartRun();
}

bool TGetUpdateFile::TakeRunFolder() {
  const TEdition& edition = SelectedEdition();
  const std::string folder = edition.LocalFolder;
  // Never a fall-back into another folder: the files of an edition belong
  // in its own folder, or nowhere.
  if (!platform::ForceDirectories(folder) || !UseTargetFolder(folder, folder + "\\")) {
    MessageBox(Say("Cannot create folder ", "無法建立資料夾 ") + folder,
               Application != nullptr ? Application->Title() : std::string(),
               platform::MB_OK | platform::MB_ICONWARNING);
    return false;
  }
  runEdition_ = &edition;
  FileListBox1->SetMask(folder + "\\*.*");
  RefreshFileList();
  return true;
}

void TGetUpdateFile::ConfigureClient() {
  // A press while a run waits at the gate keeps what its login has seen:
  // nothing would set it again, and the gate would wait until the server
  // ended the session. A press after the gate clears it, so the gate never
  // opens a second time under the run's fetches.
  if (!(ApdFtpClient1->Connected() && Timer3->Enabled())) {
    LoggedIn = false;
    DataAvailSeen = false;
  }
  ApdFtpClient1->SetUserName(server_.UserName);
  ApdFtpClient1->SetPassword(server_.Password);
  ApdFtpClient1->SetServerAddress(server_.ServerAddress);
  ApdFtpClient1->SetWsPort(server_.WsPort);
  ApdFtpClient1->SetPassiveMode(true);
  ApdFtpClient1->SetTransferTimeout(3000);
  ApdFtpClient1->SetRestartAt(0);
  ApdFtpClient1->SetFileType(ftBinary);
  ApdFtpClient1->SetTlsMode(server_.TlsRequired ? tmRequired : tmOff);
  ApdFtpClient1->SetTlsPin(server_.TlsPin);
  // Each received file is hashed as its blocks arrive.
  if (VerifiesReleases())
    ApdFtpClient1->OnRetrieveBlock = [this](const char* block, std::size_t count) {
      received_.Block(block, count);
    };
}

void TGetUpdateFile::StartRun() {
  if (!ApdFtpClient1->Connected()) {
    // A run whose session ended under it leaves its timers and flags
    // behind. A new login starts without them, or the home folder's listing
    // would be taken for the edition's and fetched before the gate.
    Timer1->SetEnabled(false);
    Timer2->SetEnabled(false);
    ListingWanted = false;
    QueueReady = false;
    QueueDone = false;
  }
  ConfigureClient();
  platform::Sleep(1000);
  if (ApdFtpClient1->Connected() || ApdFtpClient1->Login()) Timer3->SetEnabled(true);
}

void TGetUpdateFile::Timer3Timer(TObject*) {
  if (!ApdFtpClient1->Connected() || !LoggedIn || !DataAvailSeen) return;
  Timer3->SetEnabled(false);
  WorkList->Clear();
  received_.Clear();
  QueueReady = false;
  QueueDone = false;
  ListingWanted = true;
  Timer1->SetEnabled(true);
  // The run's edition, even if another was selected since the press.
  ApdFtpClient1->ChangeDir(RunEdition().RemoteFolder);
  Timer2->SetEnabled(true);
}

void TGetUpdateFile::ApdFtpClient1FtpStatus(TObject*, TFtpStatusCode StatusCode,
                                            const char* InfoText) {
  if ((StatusCode == scProgress || StatusCode == scTransferOK) && WorkList->Count() == 0) {
    // A file the window does not count is not kept either.
    if (StatusCode == scTransferOK) DropPartialFile();
    return;
  }
  switch (StatusCode) {
    case scClose:
      SetCaption(SavedCaption);
      break;
    case scOpen:
      SetStatusText(Say("Connected to Main Server", "已連接主伺服器"));
      break;
    case scLogout:
      SetStatusText(Say("Logged out", "已登出系統"));
      // The connection went away under a fetch: that file is not complete.
      DropPartialFile();
      WorkList->Clear();
      break;
    case scLogin:
      SetStatusText(Say("Login success", "已成功登入"));
      ApdFtpClient1->CurrentDir();
      LoggedIn = true;
      break;
    case scComplete:
      InfoMemo->Lines().Add("operation complete");
      ApdFtpClient1->CurrentDir();
      break;
    case scCurrentDir:
      if (!ApdFtpClient1->ListDir("", false)) ReportRefusedTransfer();
      break;
    case scDataAvail:
      if (ListingWanted) {
        InfoMemo->SetText(InfoText != nullptr ? InfoText : "");
        ParseListing();
      }
      DataAvailSeen = true;
      break;
    case scProgress:
      SetStatusText(WorkList->Strings(0) + " " + Say("Downloading...", "下載中...") +
                    std::to_string(ApdFtpClient1->BytesTransferred()));
      break;
    case scTransferOK:
      if (const int error = KeepReceivedFile(); error != 0) {
        // Shown and skipped as any file that failed.
        ApdFtpClient1FtpError(ApdFtpClient1, -error, ErrorText(-error).c_str());
        break;
      }
      received_.Done();
      SetStatusText(WorkList->Strings(0) + " " + Say("Download completed", "下載完成"));
      Memo1->Lines().Add(WorkList->Strings(0));
      ++ReceivedCount;
      WorkList->Delete(0);
      DownloadNext();
      break;
    case scTimeout:
      DropPartialFile();
      ShowMessage("Transfer timed out");
      break;
  }
}

void TGetUpdateFile::ParseListing() {
  const char* text = Say("Login", "登入");
  WorkList->Clear();
  for (const std::string& name : ListedNames(InfoMemo->Lines()))
    WorkList->Add(name);
  SetStatusText(text);
  platform::Sleep(1000);
  ListingWanted = false;
  QueueReady = true;
}

void TGetUpdateFile::Timer2Timer(TObject*) {
  if (!QueueReady) return;
  Timer2->SetEnabled(false);
  DownloadNext();
}

void TGetUpdateFile::DownloadNext() {
  if (WorkList->Count() == 0) {
    QueueDone = true;
    return;
  }
  const std::string name = WorkList->Strings(0);
  const std::string localName = name == "Setup.exe" ? RunEdition().InstallerFile : name;
  SetStatusText(name);
  // The file is received under the partial name and takes its own name only
  // once whole, so no incomplete file ever stands under a name that the user,
  // a file manager or the install action would take for the real one.
  const std::string partial = TargetFolder + kPartialFile;
  if (platform::DirectoryExists(TargetFolder + localName)) {
    // A folder in the way: the file could never take its name, so it is not
    // asked for. Shown and skipped as a file that cannot be written.
    const int error = platform::RunTimeError(EISDIR);
    ApdFtpClient1FtpError(ApdFtpClient1, -error, ErrorText(-error).c_str());
    return;
  }
  try {
    if (VerifiesReleases()) received_.Begin(name, TargetFolder + localName);
    if (ApdFtpClient1->Retrieve(name, partial, rmReplace)) {
      fetching_ = TargetFolder + localName;
      partial_ = partial;
      platform::RemoveFileOnSignal(partial_);
    } else {
      // Shown and skipped as any failed file.
      if (partial_.empty() && platform::FileExists(partial)) platform::DeleteFile(partial);
      ReportRefusedTransfer();
    }
  } catch (const EInOutError& e) {
    // The local file cannot be written: shown as any failed file, and the
    // run goes on with the next one.
    ApdFtpClient1FtpError(ApdFtpClient1, -e.ErrorCode(), e.what());
  }
}

void TGetUpdateFile::ReportRefusedTransfer() {
  // The client refuses a listing or a file with no report of its own when
  // no data connection can be set up (a socket cannot be had). The run would
  // wait for a report that never comes, so it gets one, with the socket
  // library's reason where it left one.
  const int socketError =
      WinsockFunctions.WSAGetLastError != nullptr ? WinsockFunctions.WSAGetLastError() : 0;
  const int error = socketError > 0 ? -socketError : ecWSAENOTCONN;
  ApdFtpClient1FtpError(ApdFtpClient1, error, ErrorText(error).c_str());
}

int TGetUpdateFile::KeepReceivedFile() {
  if (partial_.empty()) return 0;
  const int error = platform::RenameFile(partial_, fetching_);
  // Renamed, the partial file is gone; not renamed, it goes as a failed one.
  DropPartialFile();
  return error;
}

void TGetUpdateFile::DropPartialFile() {
  if (partial_.empty()) return;
  platform::RemoveFileOnSignal("");
  if (platform::FileExists(partial_)) platform::DeleteFile(partial_);
  fetching_.clear();
  partial_.clear();
}

void TGetUpdateFile::ApdFtpClient1FtpError(TObject*, std::int32_t ErrorCode,
                                           const char* ErrorText) {
  // The client is idle when it reports a failure. Fetching now, it fetches
  // a file asked for after this report was made (a line the server sent
  // after the last file's 226): the report is shown, and that file is left
  // to arrive.
  const bool staleForThisFile = ApdFtpClient1->State() == TApdCustomFtpClient::psRetrieving;
  if (!staleForThisFile) DropPartialFile();
  MessageBox(ErrorText != nullptr ? ErrorText : "", "FTP Error: " + std::to_string(ErrorCode),
             platform::MB_OK | platform::MB_ICONWARNING);
  if (staleForThisFile) return;
  if (!LoggedIn && ApdFtpClient1->Connected()) {
    // A login the server refused leaves a session that cannot go on: it is
    // ended, so that the next press logs in afresh instead of waiting on it.
    Timer3->SetEnabled(false);
    ApdFtpClient1->Logout();
  }
  if (LoggedIn && !DataAvailSeen && Timer3->Enabled()) {
    // The listing of the home folder, which only opens the way to the
    // edition's folder, failed (some servers answer 450 or 550 for an empty
    // folder): the run goes on to the edition's folder all the same.
    DataAvailSeen = true;
  }
  if (WorkList->Count() > 0) WorkList->Delete(0);
  DownloadNext();
}

void TGetUpdateFile::Timer1Timer(TObject*) {
  if (!QueueDone) return;
  Timer1->SetEnabled(false);
  ListingWanted = false;
  QueueReady = false;
  ApdFtpClient1->Logout();
  FinishRun();
}

void TGetUpdateFile::FinishRun() {
  ApdFtpClient1->Logout();
  if (ReceivedCount == 0) return;
  const bool trusted = !VerifiesReleases() || RunFilesTrusted();
  RefreshFileList();
  if (!trusted) return;
  const int answer =
      MessageDlg(Say("Required files had been completely downloaded, install "
                     "program now?",
                     "所需檔案已下載完成, 現在開始安裝軟件?"),
                 mtConfirmation, {platform::IDYES, platform::IDNO, platform::IDCANCEL});
  if (answer == platform::IDYES) btnInstallClick(this);
}

void TGetUpdateFile::btnInstallClick(TObject*) {
  const char* text = Say("Required files not complete !", "所需檔案不完整!");
  const TEdition& edition = RunEdition();
  // The file checked is the file started. The base name alone would be
  // looked up as given before ".exe" is tried, so a file of that bare name
  // in the folder (a server may list one) would run in place of the
  // checked installer.
  if (platform::FileExists(edition.InstallerFile) && InstallerTrusted(edition))
    platform::WinExec(edition.InstallerFile, platform::SW_SHOW);
  else
    ShowMessage(text);
  if (Application != nullptr) Application->Terminate();
}

bool TGetUpdateFile::RunFilesTrusted() {
  // The manifest and its signature count only as received in this run:
  // an older signed set left in the folder could vouch for an older
  // installer.
  const auto readReceived = [this](const char* name, std::size_t limit) {
    const TReceivedFile* file = received_.Find(name);
    return file != nullptr ? ReadReleaseFile(platform::NativePath(file->LocalName), limit)
                           : std::nullopt;
  };
  const TReleaseVerdict verdict =
      CheckRelease(ParseReleaseKeys(server_.ReleaseKeys), RunEdition().Name,
                   readReceived(kManifestName, kMaxManifestSize),
                   readReceived(kSignatureName, kMaxSignatureSize), received_.Files());
  if (verdict.Failure == TReleaseFailure::None) return true;
  for (const std::string& name : verdict.Untrusted)
    for (const TReceivedFile& file : received_.Files())
      if (file.RemoteName == name && platform::FileExists(file.LocalName))
        platform::DeleteFile(file.LocalName);
  MessageBox(std::string(Say("The downloaded files could not be verified. The installer will "
                             "not be started.",
                             "下載的檔案未能通過驗證，不會啟動安裝程式。")) +
                 "\n" + verdict.FileName + ": " + ReleaseFailureText(verdict.Failure, LanguageFlag),
             Say("Verification failed", "驗證失敗"), platform::MB_OK | platform::MB_ICONWARNING);
  return false;
}

bool TGetUpdateFile::InstallerTrusted(const TEdition& edition) const {
  if (!VerifiesReleases()) return true;
  // The installer is read again here: it may have been replaced since it
  // was received.
  const std::optional<platform::Sha256Digest> digest =
      Sha256OfFile(platform::NativePath(edition.InstallerFile));
  if (!digest) return false;
  const TReleaseVerdict verdict =
      CheckRelease(ParseReleaseKeys(server_.ReleaseKeys), edition.Name,
                   ReadReleaseFile(platform::NativePath(kManifestName), kMaxManifestSize),
                   ReadReleaseFile(platform::NativePath(kSignatureName), kMaxSignatureSize),
                   {{kInstallerRemoteName, *digest, edition.InstallerFile}});
  return verdict.Failure == TReleaseFailure::None;
}

void TGetUpdateFile::btnExitClick(TObject*) {
  if (ApdFtpClient1 != nullptr) ApdFtpClient1->Logout();
  InfoMemo->Clear();
  if (WorkList) WorkList->Clear();
  Close();
}
