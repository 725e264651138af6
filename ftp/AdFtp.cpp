// The FTP client: construction, the hidden window and its reports, the
// state machine, the command stack, the reply parser and the two time-outs.
// The data connection is in AdFtpData.cpp, the history log in AdFtpLog.cpp,
// the reply reader in AdFtpReply.cpp.
#include "ftp/AdFtp.h"

#include "dispatch/AdExcept.h"
#include "platform/ExceptionSink.h"
#include "socket/AwWnsock.h"

namespace {

[[maybe_unused]] const bool kRegistered =
    (RegisterComponentClass<TApdFtpClient>(), RegisterComponentClass<TApdFtpLog>(), true);

// The positive reply that lets a transfer's next command go out after s:
// 200 for TYPE and PORT, 227 for PASV, 350 for REST, 0 for the others.
constexpr const char* kClearTextAfterAuth = "The server sent clear text after accepting AUTH TLS";

std::int32_t AwaitedReply(const std::string& s) {
  if (s.starts_with("TYPE ") || s.starts_with("PORT ")) return 200;
  if (s == "PASV") return 227;
  if (s.starts_with("REST ")) return 350;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

TApdCustomFtpClient::TApdCustomFtpClient(TComponent* owner) : TApdCustomWinsockPort(owner) {
  passiveMode_ = false;
  SetDeviceLayer(dlWinsock);
  SetWsMode(wsClient);
  SetWsPort("ftp");
  // Reading the dispatcher must never open the port behind the client's
  // back.
  SetAutoOpen(false);

  windowHandle_ = platform::AllocateHWnd(
      [this](platform::HWND, platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
        return WindowProc(msg, wParam, lParam);
      });

  SocketObject = new TApdSocket(this);
  SocketObject->OnWsAccept = [this](TObject*, platform::SOCKET s) { DataAccept(s); };
  SocketObject->OnWsDisconnect = [this](TObject*, platform::SOCKET s) { DataClosed(s); };
  SocketObject->OnWsError = [this](TObject*, platform::SOCKET s, int code) { DataError(s, code); };
  SocketObject->OnWsRead = [this](TObject*, platform::SOCKET s) { DataRead(s); };
  SocketObject->OnWsConnect = [this](TObject*, platform::SOCKET s) { DataConnected(s); };

  ListenerSocket = platform::INVALID_SOCKET;
  DataSocket = platform::INVALID_SOCKET;
  FtpState = psClosed;
  transferTimeout_ = 1092;
  connectTimeout_ = 0;
  fileType_ = ftBinary;

  replyPacket_ = new TApdDataPacket(this);
  replyPacket_->SetComPort(this);
  replyPacket_->SetStartCond(scAnyData);
  replyPacket_->SetEndString("\r\n");
  replyPacket_->SetEndCond({ecString});
  replyPacket_->SetTimeOut(0);
  replyPacket_->SetMaxPacketSize(MaxReplyLine);
  // The overflow is noticed inside the packet's matching; the connection
  // is closed after it, from the window.
  replyPacket_->OnOverflow = [this](TObject*) {
    platform::PostMessage(windowHandle_, FtpOverflowMsg, 0, 0);
  };
  replyPacket_->OnStringPacket = [this](TObject*, const std::string& line) { ReplyLine(line); };
  replyPacket_->SetEnabled(false);

  PublishProperty("ServerAddress", this, &TApdCustomFtpClient::ServerAddress,
                  &TApdCustomFtpClient::SetServerAddress);
  PublishProperty("UserName", this, &TApdCustomFtpClient::UserName,
                  &TApdCustomFtpClient::SetUserName);
  PublishProperty("Password", this, &TApdCustomFtpClient::Password,
                  &TApdCustomFtpClient::SetPassword);
  PublishProperty("Account", this, &TApdCustomFtpClient::Account, &TApdCustomFtpClient::SetAccount);
  PublishProperty("PassiveMode", this, &TApdCustomFtpClient::PassiveMode,
                  &TApdCustomFtpClient::SetPassiveMode);
  PublishProperty("FileType", this, &TApdCustomFtpClient::FileType,
                  &TApdCustomFtpClient::SetFileType, {"ftAscii", "ftBinary"});
  PublishProperty("ConnectTimeout", this, &TApdCustomFtpClient::ConnectTimeout,
                  &TApdCustomFtpClient::SetConnectTimeout);
  PublishProperty("TransferTimeout", this, &TApdCustomFtpClient::TransferTimeout,
                  &TApdCustomFtpClient::SetTransferTimeout);
  PublishComponent("FtpLog", ftpLog_);
  PublishEvent("OnFtpStatus", OnFtpStatus);
  PublishEvent("OnFtpError", OnFtpError);
  PublishEvent("OnFtpReply", OnFtpReply);
  PublishEvent("OnFtpLog", OnFtpLog);
}

void TApdCustomFtpClient::CloseForDestruction() {
  Destroying = true;
  ResetDataSockets();
  // The disconnect notification runs here, while the reply packet and the
  // window still exist.
  try {
    if (Open()) SetOpen(false);
  } catch (...) {
    platform::ReportException(this);
  }
}

void TApdCustomFtpClient::BeforeDestruction() {
  CloseForDestruction();
  TApdCustomWinsockPort::BeforeDestruction();
}

TApdCustomFtpClient::~TApdCustomFtpClient() {
  // A plain delete skipped BeforeDestruction.
  CloseForDestruction();
  if (replyPacket_ != nullptr) {
    replyPacket_->Free();
    replyPacket_ = nullptr;
  }
  if (windowHandle_ != 0) platform::DestroyWindow(windowHandle_);
  windowHandle_ = 0;
  texts_.clear();
  if (SocketObject != nullptr) {
    SocketObject->Free();
    SocketObject = nullptr;
  }
  if (ftpLog_ != nullptr && ftpLog_->FtpClient() == this) ftpLog_->SetFtpClient(nullptr);
}

TApdFtpClient::TApdFtpClient(TComponent* owner) : TApdCustomFtpClient(owner) {}

// ---------------------------------------------------------------------------
// Properties and linking

void TApdCustomFtpClient::SetServerAddress(const std::string& value) {
  SetWsAddress(value);
}

void TApdCustomFtpClient::SetFtpLog(TApdFtpLog* value) {
  if (value == ftpLog_) return;
  ftpLog_ = value;
  if (ftpLog_ != nullptr) ftpLog_->SetFtpClient(this);
}

void TApdCustomFtpClient::AfterLoad() {
  TApdCustomWinsockPort::AfterLoad();
  // A stored reference to the log links it as the setter would.
  if (ftpLog_ != nullptr && ftpLog_->FtpClient() == nullptr) ftpLog_->SetFtpClient(this);
}

void TApdCustomFtpClient::ComponentNotify(TComponent* component, TOperation operation) {
  TApdCustomWinsockPort::ComponentNotify(component, operation);
  if (operation == TOperation::opRemove) {
    if (component == ftpLog_) ftpLog_ = nullptr;
    if (component == replyPacket_) replyPacket_ = nullptr;
    if (component == SocketObject) SocketObject = nullptr;
  } else if (ftpLog_ == nullptr && component != nullptr && component->InheritsFrom("TApdFtpLog")) {
    auto* log = static_cast<TApdFtpLog*>(component);
    if (log->FtpClient() == nullptr) SetFtpLog(log);
  }
}

// ---------------------------------------------------------------------------
// The hidden window and the reports

platform::LPARAM TApdCustomFtpClient::KeepText(const char* text) {
  if (text == nullptr) return 0;
  if (++lastText_ <= 0) lastText_ = 1;
  texts_[lastText_] = text;
  return lastText_;
}

std::string TApdCustomFtpClient::TakeText(platform::LPARAM id, bool& present) {
  present = false;
  auto it = texts_.find(id);
  if (it == texts_.end()) return {};
  present = true;
  std::string text = std::move(it->second);
  texts_.erase(it);
  return text;
}

void TApdCustomFtpClient::Post(platform::UINT msg, platform::WPARAM wParam, const char* text) {
  const platform::LPARAM id = KeepText(text);
  if (!platform::PostMessage(windowHandle_, msg, wParam, id) && id != 0) texts_.erase(id);
}

platform::LRESULT TApdCustomFtpClient::WindowProc(platform::UINT msg, platform::WPARAM wParam,
                                                  platform::LPARAM lParam) {
  bool present = false;
  switch (msg) {
    case platform::WM_TIMER:
      // The connection did not come up in time.
      ChangeState(psClosed);
      platform::KillTimer(windowHandle_, 1);
      if (OnFtpError) OnFtpError(this, -1, nullptr);
      return 0;
    case FtpErrorMsg: {
      const std::string text = TakeText(lParam, present);
      if (OnFtpError)
        OnFtpError(this, static_cast<std::int32_t>(wParam), present ? text.c_str() : nullptr);
      return 0;
    }
    case FtpLogMsg: {
      const auto code = static_cast<TFtpLogCode>(wParam & 0x7F);
      if (ftpLog_ != nullptr)
        ftpLog_->UpdateLog(code);
      else if (OnFtpLog)
        OnFtpLog(this, code);
      return 0;
    }
    case FtpReplyMsg: {
      const std::string line = TakeText(lParam, present);
      if (clearTextFence_) {
        // Read after the 234 and before the TLS began: nobody secured it.
        clearTextFence_ = false;
        FailAndClose(platform::WSATLS_HANDSHAKE, kClearTextAfterAuth);
        return 0;
      }
      replyReader_.Feed(line.data(), line.size());
      TFtpReply reply;
      while (replyReader_.Next(reply))
        ProcessReply(reply);
      if (OnFtpReply && !Destroying)
        OnFtpReply(this, static_cast<std::int32_t>(wParam), line.c_str());
      return 0;
    }
    case FtpStatusMsg: {
      const std::string text = TakeText(lParam, present);
      if (OnFtpStatus)
        OnFtpStatus(this, static_cast<TFtpStatusCode>(wParam), present ? text.c_str() : nullptr);
      return 0;
    }
    case FtpOverflowMsg:
      ReplyOverflow();
      return 0;
    case FtpTlsFenceMsg:
      clearTextFence_ = false;
      return 0;
    case FtpTimeoutMsg:
      // The time-out was posted when the timer ran out. A command sent
      // since (the timer runs again) or the end of the operation (idle)
      // means the awaited reply came after all: the message is stale.
      if (TransferTimer != 0 || FtpState == psIdle || FtpState == psClosed) return 0;
      AdvanceTransfer(teTimedOut);
      // The time-out is the operation's report: a late reply that was
      // already read adds no error.
      errorReported_ = true;
      // A reply that is late is still on its way, and any later command
      // would be taken as answered by it: the connection ends here.
      ChangeState(psClosed);
      if (OnFtpStatus) OnFtpStatus(this, scTimeout, nullptr);
      return 0;
    default:
      return 0;
  }
}

// The three reports only post: the state they report on has been changed
// by their caller already.
void TApdCustomFtpClient::PostStatus(TFtpStatusCode Code, const char* Text) {
  if (!Destroying) Post(FtpStatusMsg, Code, Text);
}

void TApdCustomFtpClient::PostError(std::int32_t Code, const char* Text) {
  if (!Destroying) Post(FtpErrorMsg, static_cast<platform::WPARAM>(Code), Text);
}

void TApdCustomFtpClient::PostLog(TFtpLogCode Code) {
  Post(FtpLogMsg, Code & 0x7F, nullptr);
}

// ---------------------------------------------------------------------------
// The state machine

void TApdCustomFtpClient::ChangeState(TFtpProcessState NewState) {
  if (NewState == psClosed) {
    StopTransferTimer();
    ResetDataSockets();
    // Closing the port runs the disconnect notification, which comes here
    // again and reports the state before the close first.
    if (Open()) SetOpen(false);
    CommandCount = 0;
    AdvanceTransfer(teClosed);
    if (FtpState >= psIdle) {
      PostStatus(scLogout, nullptr);
      PostLog(lcLogout);
    } else {
      PostStatus(scClose, nullptr);
    }
  } else if (NewState == psIdle) {
    CloseDataConnection();
    AdvanceTransfer(teEnd);
  }
  FtpState = NewState;
}

// ---------------------------------------------------------------------------
// The command stack and sending

void TApdCustomFtpClient::PushCommand(const std::string& S) {
  if (CommandCount == FtpCommandStackSize) {
    CommandCount = 0;
    throw platform::Exception("FTP Command stack full");
  }
  CommandStack[CommandCount++] = S;
}

void TApdCustomFtpClient::PopCommand() {
  if (CommandCount == 0) return;
  --CommandCount;
  SendCommand(CommandStack[CommandCount]);
}

void TApdCustomFtpClient::SendCommand(const std::string& S) {
  StartTransferTimer();
  AdvanceTransfer(teCommandSent, AwaitedReply(S), S.c_str());
  PutString(S + "\r\n");
  // A data connection that came up before its command went out is secured
  // now that the command is on its way.
  if (dataTlsDeferred_) SecureDataConnection(DataSocket);
}

// ---------------------------------------------------------------------------
// Operations of the control connection

bool TApdCustomFtpClient::Login() {
  if (FtpState > psLogin) return false;
  errorReported_ = false;
  bool result = true;
  if (FtpState == psClosed) {
    // The connect timer measures the connection only: a Login repeated on
    // a connection that is up must not close it later.
    if (connectTimeout_ > 0)
      platform::SetTimer(windowHandle_, 1, static_cast<platform::UINT>(connectTimeout_) * 55);
    try {
      SetOpen(true);
    } catch (...) {
      // The caller hears of the failed open from the exception alone.
      platform::KillTimer(windowHandle_, 1);
      throw;
    }
    result = Open();
    if (!result) platform::KillTimer(windowHandle_, 1);
  } else {
    SendCommand("USER " + userName_);
  }
  if (result) ChangeState(psLogin);
  return result;
}

bool TApdCustomFtpClient::Logout() {
  const bool wasOpen = Open();
  if (wasOpen) {
    try {
      SendCommand("QUIT");
    } catch (...) {
      // A connection that cannot take the command is closed below anyway.
    }
  }
  WaitTicks(5, true);
  if (Open()) SetOpen(false);
  return wasOpen;
}

bool TApdCustomFtpClient::ChangeDir(const std::string& RemotePathName) {
  if (FtpState != psIdle) return false;
  errorReported_ = false;
  ChangeState(psCommand);
  SendCommand(RemotePathName.empty() ? std::string("PWD") : "CWD " + RemotePathName);
  return true;
}

bool TApdCustomFtpClient::CurrentDir() {
  if (FtpState != psIdle) return false;
  errorReported_ = false;
  ChangeState(psCommand);
  SendCommand("PWD");
  return true;
}

bool TApdCustomFtpClient::Abort() {
  if (FtpState <= psIdle) return false;
  AbortFlag = true;
  SendCommand("ABOR");
  PostLog(lcUserAbort);
  return true;
}

// ---------------------------------------------------------------------------
// Port notifications

void TApdCustomFtpClient::DoWsConnect() {
  platform::KillTimer(windowHandle_, 1);
  if (replyPacket_ != nullptr) replyPacket_->SetEnabled(true);
  if (TApdBaseDispatcher* d = Dispatcher()) {
    d->AddMethodTriggerHandler(MakeTriggerMethod<&TApdCustomFtpClient::TriggerHandler>(this));
    handlerRegistered_ = true;
  }
  greetingSeen_ = false;
  controlPeer_ = 0;
  tlsStep_ = tsNone;
  clearTextFence_ = false;
  ChangeState(psLogin);
  // Waiting for the greeting is waiting for a reply: a server that accepts
  // and never speaks ends in the transfer time-out, not in a silent wait.
  StartTransferTimer();
}

void TApdCustomFtpClient::DoWsDisconnect() {
  platform::KillTimer(windowHandle_, 1);
  if (handlerRegistered_) {
    if (TApdBaseDispatcher* d = Dispatcher())
      d->RemoveMethodTriggerHandler(MakeTriggerMethod<&TApdCustomFtpClient::TriggerHandler>(this));
    handlerRegistered_ = false;
  }
  if (replyPacket_ != nullptr) replyPacket_->SetEnabled(false);
  ChangeState(psClosed);
}

// ---------------------------------------------------------------------------
// Replies

void TApdCustomFtpClient::ReplyLine(const std::string& line) {
  Post(FtpReplyMsg, static_cast<platform::WPARAM>(TFtpReplyReader::ReplyCode(line)), line.c_str());
}

void TApdCustomFtpClient::FailAndClose(std::int32_t code, const std::string& text) {
  if (FtpState == psClosed) return;
  CommandCount = 0;
  platform::KillTimer(windowHandle_, 1);
  FailOperation(code, text.c_str());
  ChangeState(psClosed);
}

void TApdCustomFtpClient::ReplyOverflow() {
  // A server that sends a line without end cannot be followed any more.
  FailAndClose(0, "Reply line too long: the server sent more than 65536 bytes without CR LF");
}

bool TApdCustomFtpClient::IsFinalTransferReply(std::int32_t code) const {
  return code == 226 || code == 250 || (code >= 400 && code < 600 && code != 421);
}

void TApdCustomFtpClient::ProcessReply(const TFtpReply& Reply) {
  const std::int32_t code = Reply.Code;
  const char* text = Reply.Text.c_str();
  const char* afterCode = Reply.Text.size() > 4 ? text + 4 : "";

  // The final reply of a transfer that already failed is not a new error.
  if (code >= 200 && !AdvanceTransfer(teReply, code)) return;

  switch (FtpState) {
    case psLogin:
      if (code >= 200 && SecuredLoginReply(code, text)) break;
      switch (code) {
        case 202:
          break;
        case 220:
          // One greeting per connection: a repeated 220 must not send USER
          // a second time, whose answer would then meet the wrong command.
          if (greetingSeen_) break;
          greetingSeen_ = true;
          PostStatus(scOpen, afterCode);
          if (tlsMode_ == tmRequired) {
            tlsStep_ = tsAuthSent;
            SendCommand("AUTH TLS");
          } else {
            SendCommand("USER " + userName_);
          }
          break;
        case 230:
          if (tlsStep_ == tsSecured) {
            tlsStep_ = tsPbszSent;
            SendCommand("PBSZ 0");
            break;
          }
          ChangeState(psIdle);
          PostStatus(scLogin, nullptr);
          break;
        case 331:
          SendCommand("PASS " + password_);
          break;
        case 332:
          SendCommand("ACCT " + account_);
          break;
        default:
          UnexpectedReply(code, text);
      }
      break;
    case psClosed:
    case psIdle:
      if (code == 125 || code == 150) break;
      if (code == 226) {
        CloseDataConnection();
        break;
      }
      UnexpectedReply(code, text);
      break;
    case psListing:
    case psRetrieving:
      if (code < 200) {
        // A line without a code is no start reply.
        if (code >= 100) AdvanceTransfer(teStartReply);
        break;
      }
      switch (code) {
        case 200:
        case 227:
        case 350:
          if (!AdvanceTransfer(teStepReply, code)) break;
          if (code == 227 && !ConnectPassive(Reply)) break;
          PopCommand();
          break;
        case 226:
        case 250:
          AdvanceTransfer(teFinalReply);
          break;
        default:
          AdvanceTransfer(teRefusal, code);
          UnexpectedReply(code, text);
      }
      break;
    case psCommand:
      if (code >= 211 && code <= 215) {
        ChangeState(psIdle);
        PostStatus(scDataAvail, afterCode);
      } else if (code == 225 || code == 226) {
        ChangeState(psIdle);
      } else if (code == 250) {
        ChangeState(psIdle);
        PostStatus(scComplete, nullptr);
      } else if (code == 257) {
        ChangeState(psIdle);
        PostStatus(scCurrentDir, QuotedPath(Reply.Text).c_str());
      } else {
        UnexpectedReply(code, text);
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Explicit FTPS

platform::tls::Settings TApdCustomFtpClient::TlsSettings() const {
  return platform::tls::Settings{ServerAddress(), tlsPin_};
}

bool TApdCustomFtpClient::SecuredLoginReply(std::int32_t code, const char* replyText) {
  // A repeated greeting is ignored as in a plain login.
  if (code == 220) return false;
  std::string text = replyText;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  switch (tlsStep_) {
    case tsAuthSent:
      if (code == 234)
        StartControlTls();
      else
        FailAndClose(code, std::string("The server refused AUTH TLS: ") + text);
      return true;
    case tsPbszSent:
      if (code == 200) {
        tlsStep_ = tsProtSent;
        SendCommand("PROT P");
      } else {
        FailAndClose(code, std::string("The server refused PBSZ 0: ") + text);
      }
      return true;
    case tsProtSent:
      if (code == 200) {
        tlsStep_ = tsReady;
        ChangeState(psIdle);
        PostStatus(scLogin, nullptr);
      } else {
        // Files in clear text are not what was asked for.
        FailAndClose(code, std::string("The server refused PROT P: ") + text);
      }
      return true;
    default:
      return false;
  }
}

void TApdCustomFtpClient::StartControlTls() {
  // Bytes behind the 234 came in clear text, where the server must wait for
  // the client's hello: a login that went on with them would act on lines
  // nobody secured.
  TApdBaseDispatcher* d = Dispatcher();
  if ((d != nullptr && d->InputCount() > 0) || replyReader_.MultiLine()) {
    FailAndClose(platform::WSATLS_HANDSHAKE, kClearTextAfterAuth);
    return;
  }
  // Lines already read and queued are clear text too; the fence's message
  // comes after them.
  clearTextFence_ = true;
  platform::PostMessage(windowHandle_, FtpTlsFenceMsg, 0, 0);
  const platform::SOCKET control = ControlSocket();
  // A refusal is reported through the port's error notice.
  if (control == platform::INVALID_SOCKET ||
      DeviceSocket().StartTls(control, TlsSettings(), platform::INVALID_SOCKET) != 0)
    return;
  tlsStep_ = tsSecured;
  // Held in the connection's send ring until the handshake is over; a
  // failed handshake ends the connection with it unsent.
  SendCommand("USER " + userName_);
}

void TApdCustomFtpClient::UnexpectedReply(std::int32_t Code, const char* Text) {
  CommandCount = 0;
  if (Code == 221 || Code == 421) {
    ChangeState(psClosed);
    return;
  }
  if (FtpState == psListing || FtpState == psRetrieving)
    FailTransfer(Code, Text);
  else if (!errorReported_)
    // Lines that answer no command can come in any number; the operation
    // they disturb is reported failed once.
    FailOperation(Code, Text);
}

void TApdCustomFtpClient::FailOperation(std::int32_t code, const char* text) {
  errorReported_ = true;
  if (FtpState > psIdle) ChangeState(psIdle);
  PostError(code, text);
}

// ---------------------------------------------------------------------------
// The transfer timer

void TApdCustomFtpClient::StartTransferTimer() {
  StopTransferTimer();
  if (transferTimeout_ <= 0) return;
  TApdBaseDispatcher* d = Dispatcher();
  if (d == nullptr) return;
  const std::int32_t handle = d->NewTimerTrigger();
  if (handle <= 0) return;
  TransferTimer = handle;
  d->ArmTimerTrigger(TransferTimer, transferTimeout_, true);
}

void TApdCustomFtpClient::RestartTransferTimer() {
  if (TransferTimer == 0 || transferTimeout_ <= 0) return;
  if (TApdBaseDispatcher* d = Dispatcher())
    d->ArmTimerTrigger(TransferTimer, transferTimeout_, true);
}

void TApdCustomFtpClient::StopTransferTimer() {
  if (TransferTimer == 0) return;
  if (TApdBaseDispatcher* d = Dispatcher()) {
    d->ArmTimerTrigger(TransferTimer, 0, false);
    d->DeleteTrigger(TransferTimer);
  }
  TransferTimer = 0;
}

void TApdCustomFtpClient::TriggerHandler(std::uint32_t msg, std::uint32_t wParam, std::int32_t) {
  if (msg != TriggerTimerMsg || TransferTimer == 0 ||
      wParam != static_cast<std::uint32_t>(TransferTimer))
    return;
  StopTransferTimer();
  if (FtpState != psIdle) Post(FtpTimeoutMsg, 0, nullptr);
}
