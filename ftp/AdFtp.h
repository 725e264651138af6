// The FTP client and its history log.
//
// TApdCustomFtpClient is the client side of FTP (RFC 959) built on the
// Winsock port: the port's own connection is the control connection; the
// client adds command sequencing, reply parsing, one data connection at a
// time and reports. TApdFtpClient is the published form and adds nothing.
//
// Every operation checks the client's state, sends or queues commands and
// returns at once; a false result means the state did not allow it. The
// outcome arrives later as events, all raised from the client's own hidden
// window in the order they were posted: within one handled message the
// client changes its state first and the report follows as a later message.
// Texts handed to the events live only for the call.
//
// Ownership: the client owns its reply packet, its socket object for the
// data connection, its hidden window and, while the port is open, the
// port's dispatcher. A linked TApdFtpLog is not owned.
//
// Thread: the main thread, for every call and every event. Nothing locks.
//
// Where this client is sounder than a plain reading of the protocol:
//   - a passive data connection goes to the control connection's peer
//     address with the port of the 227 reply, found anywhere in the whole
//     reply; the address in the reply is not trusted;
//   - an error of the control connection before the login is through (a
//     refused connect, a reset greeting) ends the login with one
//     OnFtpError and a close, whatever ConnectTimeout is;
//   - a time-out closes the connection: a late reply can then never be
//     taken as the answer to a later command;
//   - lines that answer no command give at most one OnFtpError per
//     operation, and a repeated 220, 200, 227 or 350 changes nothing;
//   - a transfer succeeds only when both the server closed the data
//     connection (everything read) and a positive final reply (226 or 250)
//     arrived, in either order; a 4xx or 5xx reply instead is an error;
//   - one failed operation gives exactly one OnFtpError: the final reply
//     that still belongs to a transfer already reported as failed is
//     absorbed;
//   - a failed write to the local file ends the retrieve with OnFtpError
//     (ecDiskFull and the like, negative, with the file layer's text);
//   - a Retrieve whose local file cannot be opened returns the client to
//     psIdle with an empty command stack before the exception passes on;
//   - memory is bounded: a reply keeps its first MaxReplyText characters, a
//     reply line longer than MaxReplyLine without CR LF ends the connection
//     with OnFtpError (code 0), and a listing is kept up to MaxListing bytes,
//     cut at its last line break beyond that.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ftp/AdFtpReply.h"
#include "ftp/AdPacket.h"
#include "platform/Messages.h"
#include "platform/winsock/Winsock.h"
#include "socket/AdSocket.h"
#include "socket/AdWnPort.h"

class TApdFtpLog;

enum TFtpStatusCode : std::uint8_t {
  scClose = 0,
  scOpen = 1,
  scLogout = 2,
  scLogin = 3,
  scComplete = 4,
  scCurrentDir = 5,
  scDataAvail = 6,
  scProgress = 7,
  scTransferOK = 8,
  scTimeout = 9
};

enum TFtpLogCode : std::uint8_t {
  lcClose = 0,
  lcOpen = 1,
  lcLogout = 2,
  lcLogin = 3,
  lcDelete = 4,
  lcRename = 5,
  lcReceive = 6,
  lcStore = 7,
  lcComplete = 8,
  lcRestart = 9,
  lcTimeout = 10,
  lcUserAbort = 11
};

// Values above rmRestart behave as rmRestart.
enum TFtpRetrieveMode : std::uint8_t { rmAppend = 0, rmReplace = 1, rmRestart = 2 };

enum TFtpFileType : std::uint8_t { ftAscii = 0, ftBinary = 1 };

// Explicit FTPS (RFC 4217): tmOff is plain FTP; tmRequired secures the
// control connection before the login and every data connection, and
// never falls back to clear text.
enum TFtpTlsMode : std::uint8_t { tmOff = 0, tmRequired = 1 };

// The private messages of the client's hidden window.
constexpr platform::UINT FtpErrorMsg = 2845;
constexpr platform::UINT FtpLogMsg = 2846;
constexpr platform::UINT FtpReplyMsg = 2847;
constexpr platform::UINT FtpStatusMsg = 2848;
constexpr platform::UINT FtpTimeoutMsg = 2849;
// The client's own note that the reply packet overflowed.
constexpr platform::UINT FtpOverflowMsg = 2850;
// Posted when the control connection's TLS starts: reply lines handled
// before it were read in clear text.
constexpr platform::UINT FtpTlsFenceMsg = 2851;

// The size of a listing's block buffer inside the client, and the bound of
// the listing a server can make it hold (the bounds of replies are the
// reply reader's).
constexpr int FtpBufferSize = 32769;
constexpr std::size_t MaxListing = 8 * 1024 * 1024;
constexpr int FtpCommandStackSize = 32;

class TApdCustomFtpClient : public TApdCustomWinsockPort {
  TKV_CLASS(TApdCustomFtpClient, TApdCustomWinsockPort)
 public:
  // The numbers order the states; "busy" is any state above psIdle.
  enum TFtpProcessState : std::uint8_t {
    psClosed = 0,
    psLogin = 1,
    psIdle = 2,
    psListing = 3,
    psRetrieving = 4,
    psCommand = 7
  };

  using TFtpStatusEvent =
      std::function<void(TObject* Sender, TFtpStatusCode StatusCode, const char* InfoText)>;
  using TFtpErrorEvent =
      std::function<void(TObject* Sender, std::int32_t ErrorCode, const char* ErrorText)>;
  using TFtpReplyEvent =
      std::function<void(TObject* Sender, std::int32_t ReplyCode, const char* ReplyText)>;
  using TFtpLogEvent = std::function<void(TObject* Sender, TFtpLogCode LogCode)>;

  explicit TApdCustomFtpClient(TComponent* owner);
  ~TApdCustomFtpClient() override;

  // --- Operations. -------------------------------------------------------
  // Opens the connection (psClosed) or sends USER again (psLogin); lets the
  // port's open exceptions pass.
  bool Login();
  // Sends QUIT when the port is open, handles messages for 5 ticks, closes.
  bool Logout();
  // CWD, or PWD for an empty name.
  bool ChangeDir(const std::string& RemotePathName);
  bool CurrentDir();
  bool ListDir(const std::string& RemotePathName, bool FullList);
  // Raises the file layer's exception when the local file cannot be opened;
  // the client is then idle again.
  bool Retrieve(const std::string& RemotePathName, const std::string& LocalPathName,
                TFtpRetrieveMode RetrieveMode);
  bool Abort();

  // --- Properties. -------------------------------------------------------
  const std::string& ServerAddress() const { return WsAddress(); }
  void SetServerAddress(const std::string& value);
  // WsPort and SetWsPort of the port: "ftp" by default.
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& value) { userName_ = value; }
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value) { password_ = value; }
  const std::string& Account() const { return account_; }
  void SetAccount(const std::string& value) { account_ = value; }
  bool PassiveMode() const { return passiveMode_; }
  void SetPassiveMode(bool value) { passiveMode_ = value; }
  TFtpFileType FileType() const { return fileType_; }
  void SetFileType(TFtpFileType value) { fileType_ = value; }
  // Ticks of 55 ms; 0 is no limit.
  std::int32_t ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(std::int32_t value) { connectTimeout_ = value; }
  std::int32_t TransferTimeout() const { return transferTimeout_; }
  void SetTransferTimeout(std::int32_t value) { transferTimeout_ = value; }
  TApdFtpLog* FtpLog() const { return ftpLog_; }
  void SetFtpLog(TApdFtpLog* value);
  // Explicit FTPS (docs/ftps.md). With tmRequired the greeting is answered
  // with AUTH TLS, and only its 234 lets the login go on, over TLS; after
  // the 230 come PBSZ 0 and PROT P, and scLogin is reported once PROT P is
  // accepted. Each data connection is secured after its command went out,
  // resuming the control connection's session. Any refusal or TLS failure
  // is one OnFtpError and the connection's close.
  TFtpTlsMode TlsMode() const { return tlsMode_; }
  void SetTlsMode(TFtpTlsMode value) { tlsMode_ = value; }
  // "sha256//<base64>" of the server's public key: only that key is
  // accepted. Empty: the system's CA store and ServerAddress decide.
  const std::string& TlsPin() const { return tlsPin_; }
  void SetTlsPin(const std::string& value) { tlsPin_ = value; }

  bool Connected() const { return FtpState != psClosed; }
  // The bytes of the current or last transfer; a transfer past 2 GiB - 1
  // reads INT32_MAX from then on, never a negative or wrapped count.
  std::int32_t BytesTransferred() const { return bytesTransferred_; }
  std::int32_t RestartAt() const { return restartAt_; }
  void SetRestartAt(std::int32_t value) { restartAt_ = value; }
  const std::string& LocalFile() const { return localFile_; }
  const std::string& RemoteFile() const { return remoteFile_; }
  TFtpProcessState State() const { return FtpState; }
  platform::HWND WindowHandle() const { return windowHandle_; }
  TApdDataPacket* ReplyPacket() const { return replyPacket_; }

  // --- Reply texts. ------------------------------------------------------
  // The data port of a 227 reply, read as RFC 1123 (4.1.2.6) advises: the
  // first six comma-separated numbers of 0..255 after the code, wherever
  // they stand and whether or not parentheses surround them; Port is the
  // fifth * 256 + the sixth. False when the reply holds no such numbers.
  // The host part is not used: the client connects to its control peer.
  static bool PassivePort(const std::string& Reply, platform::u_short& Port);
  // The path of a 257 reply: the text between its first two double quotes,
  // empty when it has fewer than two.
  static std::string QuotedPath(const std::string& Reply);

  TFtpStatusEvent OnFtpStatus;
  TFtpErrorEvent OnFtpError;
  TFtpReplyEvent OnFtpReply;
  TFtpLogEvent OnFtpLog;
  // Called, when set, with each block of a retrieve as soon as it is
  // received and before it goes to the local file, so that its owner can
  // look at the file's bytes (hash them) without reading the file again.
  // Raised directly, not posted: Block lives only for the call, which must
  // not call the client.
  std::function<void(const char* Block, std::size_t Count)> OnRetrieveBlock;

  void AfterLoad() override;
  void ComponentNotify(TComponent* component, TOperation operation) override;

 protected:
  void BeforeDestruction() override;
  void DoWsConnect() override;
  void DoWsDisconnect() override;
  // A control connection that fails under a transfer fails the transfer,
  // reported before the close that follows.
  void DoWsError(std::int32_t ErrorCode) override;

  // --- The parts of the protocol machine. --------------------------------
  void ChangeState(TFtpProcessState NewState);
  // Raises "FTP Command stack full" (after emptying the stack) on the 33rd.
  void PushCommand(const std::string& S);
  void PopCommand();
  void SendCommand(const std::string& S);
  // Acts on one complete reply, as the reply reader puts it together.
  void ProcessReply(const TFtpReply& Reply);
  void UnexpectedReply(std::int32_t Code, const char* Text);
  void PostStatus(TFtpStatusCode Code, const char* Text);
  void PostError(std::int32_t Code, const char* Text);
  void PostLog(TFtpLogCode Code);

  bool InitDataConnection();
  // Connects the passive data socket to the port of the whole 227 reply,
  // its closing line included; false, with the transfer failed and
  // reported, when the reply holds no port or the control connection's
  // peer is unknown.
  bool ConnectPassive(const TFtpReply& Reply);
  std::int32_t ReceiveData();
  void CloseDataConnection();
  void ResetDataSockets();

  void StartTransferTimer();
  void RestartTransferTimer();
  void StopTransferTimer();

  // Fields that carry behaviour.
  // Abort was called: the reads of a retrieve stop, its data errors stay
  // quiet, and it can no longer succeed. Cleared when a transfer begins.
  bool AbortFlag = false;
  std::array<std::string, FtpCommandStackSize> CommandStack;
  std::uint8_t CommandCount = 0;
  platform::sockaddr_in PeerAddress{};
  platform::SOCKET DataSocket = platform::INVALID_SOCKET;
  // A listing's blocks; a retrieve's go straight into the local file's stage.
  std::array<char, FtpBufferSize> DataBuffer{};
  platform::SOCKET ListenerSocket = platform::INVALID_SOCKET;
  platform::sockaddr_in ListenAddress{};
  bool Destroying = false;
  TFtpProcessState FtpState = psClosed;
  TApdSocket* SocketObject = nullptr;
  std::int32_t TransferTimer = 0;

 private:
  struct TLocalFile;
  struct TLocalFileCloser {
    void operator()(TLocalFile* file) const;
  };

  // The first steps of destruction: no more reports, the data connection
  // and the port closed while this class's notifications still run.
  void CloseForDestruction();
  platform::LRESULT WindowProc(platform::UINT msg, platform::WPARAM wParam,
                               platform::LPARAM lParam);
  void ReplyLine(const std::string& line);
  void ReplyOverflow();
  void TriggerHandler(std::uint32_t msg, std::uint32_t wParam, std::int32_t lParam);
  // Keeps a text for a posted message; its number goes in lParam (0: none).
  platform::LPARAM KeepText(const char* text);
  std::string TakeText(platform::LPARAM id, bool& present);
  void Post(platform::UINT msg, platform::WPARAM wParam, const char* text);

  // --- Explicit FTPS. ---------------------------------------------------
  // How far the securing of the login has come.
  enum TTlsStep : std::uint8_t {
    tsNone,      // plain FTP, or the greeting has not come
    tsAuthSent,  // AUTH TLS is on its way: only 234 lets the login go on
    tsSecured,   // the control connection's TLS started; USER and PASS follow in it
    tsPbszSent,  // the login was accepted; PBSZ 0 is on its way
    tsProtSent,  // PROT P is on its way; its 200 ends the login
    tsReady      // the login and every data connection are secured
  };
  platform::tls::Settings TlsSettings() const;
  // Answers the 234: starts TLS on the control connection and sends USER
  // into it (it goes out once the handshake is over).
  void StartControlTls();
  // Ends the current operation with one error report and closes the
  // connection: after it the server can no longer be followed (a refused
  // step of a secured login, clear text after 234, a reply line without
  // end, a failed login connection).
  void FailAndClose(std::int32_t code, const std::string& text);
  // A login step of FTPS answered by this reply; false when it is none.
  bool SecuredLoginReply(std::int32_t code, const char* text);
  // Secures a data connection once it is up (after its command went out).
  void SecureDataConnection(platform::SOCKET s);

  // Data-connection handlers on SocketObject.
  void DataConnected(platform::SOCKET s);
  void DataAccept(platform::SOCKET s);
  void DataRead(platform::SOCKET s);
  void DataClosed(platform::SOCKET s);
  void DataError(platform::SOCKET s, int errorCode);

  // Starts the data connection of a queued operation; when that fails the
  // client is idle again.
  bool StartDataConnection();

  // --- The progress of a transfer. ---------------------------------------
  // What a listing or retrieve waits for. Apart from tpNone a phase is
  // only ever held in psListing or psRetrieving.
  enum TTransferPhase : std::uint8_t {
    tpNone,       // no transfer is under way
    tpPreparing,  // TYPE, PASV or PORT and REST go out, each on the answer to the one before
    tpSent,       // RETR, NLST or LIST is on its way: the server's start (1xx), its close
                  // of the data connection or its final reply
    tpStarted,    // the server said it starts: its close or its final reply
    tpDataDone,   // the server closed the data connection, all of it read: the final reply
    tpFinalIn     // a final reply came (226 or 250; a refusal ends the transfer at once):
                  // the server's close of the data connection
  };
  // What moves a transfer on; see AdvanceTransfer.
  enum TTransferEvent : std::uint8_t {
    teBegin,        // ListDir or Retrieve queued its commands
    teReply,        // any reply of 200 or above, in any state (code), before it is acted on
    teCommandSent,  // a command went out (code: the reply that lets the next one go)
    teStepReply,    // 200, 227 or 350 (code)
    teStartReply,   // a 1xx reply
    teFinalReply,   // 226 or 250
    teRefusal,      // any other reply of the transfer states (code)
    teDataClosed,   // the server closed the data connection, all of it read
    teDataError,    // an error of the data connection (code)
    teControlLost,  // the control connection was reset or aborted (code)
    teWriteFailed,  // a write to the local file failed; the reader reports it
    teTimedOut,     // the transfer timer ran out
    teEnd,          // the client is on its way to psIdle
    teClosed        // the client is on its way to psClosed
  };
  // The progress of the transfer, in one value. Only AdvanceTransfer and
  // FailTransfer change it.
  struct TTransfer {
    TTransferPhase Phase = tpNone;
    // The positive reply (200, 227 or 350) that lets the next queued
    // command go out; 0 while none is awaited.
    std::int32_t AwaitedReply = 0;
    // An error of the data connection that came before the server said
    // whether the transfer starts: the server's reply decides what is
    // reported.
    std::int32_t HeldError = 0;
    // The transfer failed and its error is reported (or, for a failed
    // write, about to be): the reads stop and later errors of the data
    // connection stay quiet. Kept after the transfer until the next begins.
    bool Failed = false;
    // A transfer ended before its final reply came: the next reply of 200
    // or above is taken for that reply when it is one (226, 250, 4xx or
    // 5xx but 421), and absorbed.
    bool FinalOwed = false;
  };
  // Moves the transfer on by one event and acts on it: the state changes
  // first, then the report follows. The transfer table of docs/ftp.md
  // reads off its cases. The result is false only for a teStepReply that
  // is not the awaited reply and for a teReply that was absorbed as a
  // failed transfer's final reply: either is then not acted on.
  bool AdvanceTransfer(TTransferEvent event, std::int32_t code = 0, const char* text = nullptr);
  // Ends a busy transfer with one error report.
  void FailTransfer(std::int32_t code, const char* text);
  // Ends the current operation with one error report, on the way to psIdle
  // when busy.
  void FailOperation(std::int32_t code, const char* text);
  // Reads one block of the data connection (see ReceiveData); a failed
  // write to the local file stops the reads and is handed back in
  // writeError for the caller to report.
  std::int32_t ReceiveBlock(std::int32_t& writeError);

  void AppendListing(const char* bytes, int count);
  std::string ListingText() const;
  // The control connection's peer address (network order), 0 when unknown.
  // Asked of the system once per connection: every passive transfer
  // connects there.
  platform::u_long ControlPeerAddress();
  platform::SOCKET ControlSocket();
  bool IsFinalTransferReply(std::int32_t code) const;
  // Adds received bytes to BytesTransferred, which stops at INT32_MAX.
  void CountTransferred(int count);

  std::string account_;
  std::int32_t bytesTransferred_ = 0;
  std::int32_t connectTimeout_ = 0;
  TFtpFileType fileType_ = ftBinary;
  TApdFtpLog* ftpLog_ = nullptr;
  std::string localFile_;
  std::string password_;
  bool passiveMode_ = false;
  std::int32_t transferTimeout_ = 1092;
  std::string remoteFile_;
  std::int32_t restartAt_ = 0;
  std::string userName_;
  TFtpTlsMode tlsMode_ = tmOff;
  std::string tlsPin_;
  TTlsStep tlsStep_ = tsNone;
  // Set from the control connection's TLS start until FtpTlsFenceMsg comes.
  bool clearTextFence_ = false;
  // The data connection is up and waits for its command to go out before
  // its handshake.
  bool dataTlsDeferred_ = false;

  platform::HWND windowHandle_ = 0;
  TApdDataPacket* replyPacket_ = nullptr;
  // Puts the reply packet's lines together into replies; its MultiLine()
  // says that a multi-line reply is open.
  TFtpReplyReader replyReader_;
  std::unique_ptr<TLocalFile, TLocalFileCloser> fileStream_;
  bool handlerRegistered_ = false;

  // The state of the transfer in progress.
  std::string listing_;
  bool listingCut_ = false;
  TTransfer transfer_;
  platform::u_long controlPeer_ = 0;  // see ControlPeerAddress; 0 after each connect
  // The connection's greeting has been taken; another 220 is not one.
  bool greetingSeen_ = false;
  // The current operation has had its OnFtpError; lines that answer no
  // command add none.
  bool errorReported_ = false;

  std::map<platform::LPARAM, std::string> texts_;
  platform::LPARAM lastText_ = 0;
};

class TApdFtpClient : public TApdCustomFtpClient {
  TKV_CLASS(TApdFtpClient, TApdCustomFtpClient)
 public:
  explicit TApdFtpClient(TComponent* owner);
};

// Writes one line per history event to a text file, opened, appended to and
// closed for each line. Lines read the linked client's values when they are
// written. An I/O failure raises EInOutError out of UpdateLog; an existing
// history file is never emptied.
class TApdFtpLog : public TApdBaseComponent {
  TKV_CLASS(TApdFtpLog, TApdBaseComponent)
 public:
  explicit TApdFtpLog(TComponent* owner);
  ~TApdFtpLog() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value) { enabled_ = value; }
  const std::string& FtpHistoryName() const { return ftpHistoryName_; }
  void SetFtpHistoryName(const std::string& value) { ftpHistoryName_ = value; }
  // Stored directly: setting it does not link the client back.
  TApdCustomFtpClient* FtpClient() const { return ftpClient_; }
  void SetFtpClient(TApdCustomFtpClient* value) { ftpClient_ = value; }

  virtual void UpdateLog(TFtpLogCode LogCode);

  // The text after " : " of a history line.
  std::string EventText(TFtpLogCode LogCode) const;

  void ComponentNotify(TComponent* component, TOperation operation) override;

 protected:
  void BeforeDestruction() override;

 private:
  bool enabled_ = false;
  std::string ftpHistoryName_ = "VORNFTP.HIS";
  TApdCustomFtpClient* ftpClient_ = nullptr;
};
