// The FTP client's data connection: listings, retrieves and their local
// file, passive and active connections, and the ends of a transfer.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "dispatch/AdExcept.h"
#include "ftp/AdFtp.h"
#include "platform/Files.h"
#include "socket/AdWUtil.h"

// The local file of a retrieve. Its stage is written without stdio's
// buffer, so a failing write (a full disk) is seen when the stage is
// written, at the latest when the data connection closes.
struct TApdCustomFtpClient::TLocalFile {
  std::FILE* File = nullptr;
  // A retrieve's blocks are received straight into this stage. While the
  // server sends faster than the client reads (every read fills a whole
  // block), the stage is written a few blocks at a time: a file write per
  // 32 KiB block costs about a third more kernel time than one per 128 KiB
  // (docs/performance.md). A short read means the client has caught up,
  // so the stage is written at once and the file grows as bytes arrive.
  // The stage always has room for one more whole block.
  static constexpr std::size_t kStageSize = 4 * FtpBufferSize;
  std::unique_ptr<char[]> Stage{new char[kStageSize]};
  std::size_t Staged = 0;

  ~TLocalFile() {
    if (File == nullptr) return;
    // A transfer that ended early keeps what arrived, so that a restart
    // can go on from the file's size.
    Flush();
    std::fclose(File);
  }
  // Raises the file layer's exception for the errno of a failed call.
  [[noreturn]] static void Raise(int error) {
    CheckResultCode(false, -platform::RunTimeError(error));
    throw EInOutError(ErrorText(ecFileNotFound), 2);  // not reached
  }
  void Open(const std::string& name, TFtpRetrieveMode mode) {
    const std::string path = platform::NativePath(name);
    if (mode == rmReplace) {
      File = std::fopen(path.c_str(), "wb");
    } else {
      if (!platform::FileExists(name)) {
        std::FILE* created = std::fopen(path.c_str(), "ab");
        if (created == nullptr) Raise(errno);
        std::fclose(created);
      }
      File = std::fopen(path.c_str(), "r+b");
    }
    if (File == nullptr) Raise(errno);
    std::setvbuf(File, nullptr, _IONBF, 0);
  }
  long long Size() {
    if (std::fseek(File, 0, SEEK_END) != 0) Raise(errno);
    const long long size = std::ftell(File);
    if (size < 0) Raise(errno);
    return size;
  }
  void Seek(long long offset) {
    if (std::fseek(File, static_cast<long>(offset), SEEK_SET) != 0) Raise(errno);
  }
  // Where the next block is received; there is room for FtpBufferSize.
  char* Space() { return Stage.get() + Staged; }
  // Takes count received bytes (0 at the end of the data or when nothing
  // waited); 0, or the negative run-time error of the write when the stage
  // had to be written.
  std::int32_t Commit(std::size_t count) {
    Staged += count;
    const bool caughtUp = count < static_cast<std::size_t>(FtpBufferSize);
    return caughtUp || Staged + FtpBufferSize > kStageSize ? Flush() : 0;
  }
  // Writes what is staged; 0, or the negative run-time error of the write.
  std::int32_t Flush() {
    const std::size_t count = Staged;
    Staged = 0;
    if (count == 0) return 0;
    errno = 0;
    if (std::fwrite(Stage.get(), 1, count, File) == count) return 0;
    return -platform::RunTimeError(errno != 0 ? errno : EIO);
  }
};

void TApdCustomFtpClient::TLocalFileCloser::operator()(TLocalFile* file) const {
  delete file;
}

namespace {

bool IsTransferState(std::uint8_t state) {
  return state == TApdCustomFtpClient::psListing || state == TApdCustomFtpClient::psRetrieving;
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations

bool TApdCustomFtpClient::ListDir(const std::string& RemotePathName, bool FullList) {
  if (FtpState != psIdle) return false;
  ChangeState(psListing);
  std::string command = FullList ? "LIST" : "NLST";
  if (!RemotePathName.empty()) command += " " + RemotePathName;
  PushCommand(command);
  DataBuffer.fill('\0');
  bytesTransferred_ = 0;
  // An error of an earlier transfer must not mute this listing's.
  AbortFlag = false;
  errorReported_ = false;
  AdvanceTransfer(teBegin);
  if (passiveMode_) PushCommand("PASV");
  PushCommand("TYPE A");
  return StartDataConnection();
}

bool TApdCustomFtpClient::Retrieve(const std::string& RemotePathName,
                                   const std::string& LocalPathName,
                                   TFtpRetrieveMode RetrieveMode) {
  if (FtpState != psIdle || RemotePathName.empty() || LocalPathName.empty()) return false;
  ChangeState(psRetrieving);
  PushCommand("RETR " + RemotePathName);
  remoteFile_ = RemotePathName;
  localFile_ = LocalPathName;
  const TFtpRetrieveMode mode = RetrieveMode > rmRestart ? rmRestart : RetrieveMode;
  try {
    std::unique_ptr<TLocalFile, TLocalFileCloser> file(new TLocalFile);
    file->Open(LocalPathName, mode);
    if (mode == rmReplace) {
      PostLog(lcReceive);
    } else if (mode == rmAppend) {
      file->Size();
      PostLog(lcReceive);
    } else {
      const long long size = file->Size();
      if (restartAt_ < 0 || size < restartAt_)
        restartAt_ = static_cast<std::int32_t>(size > INT_MAX ? INT_MAX : size);
      file->Seek(restartAt_);
      PushCommand("REST " + std::to_string(restartAt_));
      PostLog(lcRestart);
    }
    fileStream_ = std::move(file);
  } catch (...) {
    // Nothing was sent: the client is free for the next operation at once.
    CommandCount = 0;
    ChangeState(psIdle);
    throw;
  }
  bytesTransferred_ = 0;
  AbortFlag = false;
  errorReported_ = false;
  AdvanceTransfer(teBegin);
  if (passiveMode_) PushCommand("PASV");
  PushCommand(std::string("TYPE ") + (fileType_ == ftAscii ? "A" : "I"));
  return StartDataConnection();
}

bool TApdCustomFtpClient::StartDataConnection() {
  if (InitDataConnection()) return true;
  // Without a data connection the queued commands would wait for replies
  // that never come.
  CommandCount = 0;
  if (IsTransferState(FtpState)) ChangeState(psIdle);
  return false;
}

// ---------------------------------------------------------------------------
// Opening the data connection

platform::SOCKET TApdCustomFtpClient::ControlSocket() {
  TApdBaseDispatcher* d = Dispatcher();
  return d != nullptr ? static_cast<platform::SOCKET>(d->DeviceId()) : platform::INVALID_SOCKET;
}

platform::u_long TApdCustomFtpClient::ControlPeerAddress() {
  if (controlPeer_ != 0) return controlPeer_;
  platform::sockaddr_in peer{};
  int length = sizeof peer;
  const platform::SOCKET control = ControlSocket();
  if (control == platform::INVALID_SOCKET || WinsockFunctions.getpeername == nullptr ||
      WinsockFunctions.getpeername(control, reinterpret_cast<platform::sockaddr*>(&peer),
                                   &length) != 0)
    return 0;
  controlPeer_ = peer.sin_addr.s_addr;
  return controlPeer_;
}

namespace {

// The receive buffer a data socket asks for. With the system's own sizing a
// fast sender keeps a loopback connection's buffer full, so every block the
// client reads re-opens the window and the client's process ends up doing
// the sending side's work as well; with this much room the sender runs
// ahead on its own. For 1 GiB into tmpfs that was a quarter less CPU and
// wall time, for the client and for the machine as a whole
// (docs/performance.md).
constexpr int kDataReceiveBuffer = 2 << 20;

// Whether the system grants kDataReceiveBuffer whole. Linux caps a request
// at net.core.rmem_max (208 KiB on a stock system) and turns its automatic
// sizing off for that socket, which measured slightly worse than leaving it
// on, so a capped request is not made at all. A scratch socket answers once
// per process.
bool DataReceiveBufferGranted() {
  static const bool granted = [] {
    const TWinsockFunctions& w = WinsockFunctions;
    if (w.socket == nullptr || w.setsockopt == nullptr || w.getsockopt == nullptr ||
        w.closesocket == nullptr)
      return false;
    const platform::SOCKET probe = w.socket(platform::AF_INET, platform::SOCK_STREAM, 0);
    if (probe == platform::INVALID_SOCKET) return false;
    int size = kDataReceiveBuffer;
    int length = sizeof size;
    const bool set = w.setsockopt(probe, platform::SOL_SOCKET, platform::SO_RCVBUF,
                                  reinterpret_cast<const char*>(&size), sizeof size) == 0 &&
                     w.getsockopt(probe, platform::SOL_SOCKET, platform::SO_RCVBUF,
                                  reinterpret_cast<char*>(&size), &length) == 0;
    w.closesocket(probe);
    return set && size >= kDataReceiveBuffer;
  }();
  return granted;
}

// Sizes a data socket's receive buffer before it connects or listens: the
// window is agreed on when the connection opens, and an accepted socket
// takes its buffer from the listener. A refusal leaves the system's sizing,
// so its result is not looked at.
void SizeDataReceiveBuffer(platform::SOCKET s) {
  if (s == platform::INVALID_SOCKET || !DataReceiveBufferGranted()) return;
  const int size = kDataReceiveBuffer;
  WinsockFunctions.setsockopt(s, platform::SOL_SOCKET, platform::SO_RCVBUF,
                              reinterpret_cast<const char*>(&size), sizeof size);
}

}  // namespace

bool TApdCustomFtpClient::InitDataConnection() {
  try {
    if (passiveMode_) {
      DataSocket = SocketObject->CreateSocket();
      SizeDataReceiveBuffer(DataSocket);
      // A secured transfer hears of its connect, to start the TLS there.
      SocketObject->AsyncSelect(DataSocket, 1 + 2 + 32 + (tlsStep_ == tsReady ? 16 : 0));
      PopCommand();
      return DataSocket != platform::INVALID_SOCKET;
    }
    auto name = [](platform::sockaddr_in& address) {
      return reinterpret_cast<platform::sockaddr*>(&address);
    };
    int length = sizeof ListenAddress;
    if (WinsockFunctions.getsockname == nullptr ||
        WinsockFunctions.getsockname(ControlSocket(), name(ListenAddress), &length) != 0)
      return false;
    // The listener lives from one transfer to the next; it is sized once.
    if (ListenerSocket == platform::INVALID_SOCKET) {
      ListenerSocket = SocketObject->CreateSocket();
      SizeDataReceiveBuffer(ListenerSocket);
    }
    SocketObject->AsyncSelect(ListenerSocket, 1 + 2 + 8 + 32);
    ListenAddress.sin_family = platform::AF_INET;
    ListenAddress.sin_port = SocketObject->HostToNetPort(0);
    if (SocketObject->BindSocket(ListenerSocket, ListenAddress) != 0) return false;
    length = sizeof ListenAddress;
    if (WinsockFunctions.getsockname(ListenerSocket, name(ListenAddress), &length) != 0)
      return false;
    const auto* port = reinterpret_cast<const std::uint8_t*>(&ListenAddress.sin_port);
    std::string text = SocketObject->NetAddressToString(ListenAddress.sin_addr.s_addr) + "." +
                       std::to_string(port[0]) + "." + std::to_string(port[1]);
    std::replace(text.begin(), text.end(), '.', ',');
    // Listening comes before the announcement: a server may connect as soon
    // as it reads PORT.
    if (SocketObject->ListenSocket(ListenerSocket, 5) != 0) return false;
    SendCommand("PORT " + text);
    return true;
  } catch (...) {
    ResetDataSockets();
    CommandCount = 0;
    return false;
  }
}

std::string TApdCustomFtpClient::QuotedPath(const std::string& Reply) {
  const std::size_t first = Reply.find('"');
  if (first == std::string::npos) return {};
  const std::size_t second = Reply.find('"', first + 1);
  return second == std::string::npos ? std::string() : Reply.substr(first + 1, second - first - 1);
}

bool TApdCustomFtpClient::PassivePort(const std::string& Reply, platform::u_short& Port) {
  // Servers differ in what surrounds the numbers (parentheses or none, a
  // "=" before them, text after them, another line before them), so the
  // reply is scanned for the first six comma-separated numbers of 0..255
  // after its code.
  const std::size_t size = Reply.size();
  for (std::size_t at = std::min<std::size_t>(3, size); at < size; ++at) {
    if (!std::isdigit(static_cast<unsigned char>(Reply[at]))) continue;
    if (at > 0 && std::isdigit(static_cast<unsigned char>(Reply[at - 1]))) continue;
    int numbers[6] = {};
    std::size_t pos = at;
    int found = 0;
    while (found < 6) {
      int value = 0;
      const auto [end, ec] = std::from_chars(Reply.data() + pos, Reply.data() + size, value);
      if (ec != std::errc() || value < 0 || value > 255) break;
      numbers[found++] = value;
      pos = static_cast<std::size_t>(end - Reply.data());
      if (found == 6) break;
      if (pos >= size || Reply[pos] != ',') break;
      ++pos;
      while (pos < size && Reply[pos] == ' ')
        ++pos;
      if (pos >= size || !std::isdigit(static_cast<unsigned char>(Reply[pos]))) break;
    }
    if (found == 6) {
      Port = static_cast<platform::u_short>(numbers[4] * 256 + numbers[5]);
      return true;
    }
  }
  return false;
}

bool TApdCustomFtpClient::ConnectPassive(const TFtpReply& Reply) {
  // The numbers may stand on the closing line of a multi-line 227.
  platform::u_short port = 0;
  if (!PassivePort(Reply.Text + Reply.Last, port) || port == 0) {
    UnexpectedReply(227, Reply.Text.c_str());
    return false;
  }
  // The address in the reply is the server's to choose, but the client
  // only ever connects to the host it is talking to. Without that address
  // there is nowhere to connect: 0.0.0.0 would reach this machine.
  const platform::u_long peer = ControlPeerAddress();
  if (peer == 0 || SocketObject == nullptr || DataSocket == platform::INVALID_SOCKET) {
    FailTransfer(platform::WSAENOTCONN, ErrorText(platform::WSAENOTCONN).c_str());
    return false;
  }
  platform::sockaddr_in address{};
  address.sin_family = platform::AF_INET;
  address.sin_addr.s_addr = peer;
  address.sin_port = SocketObject->HostToNetPort(port);
  SocketObject->ConnectSocket(DataSocket, address);
  return true;
}

// ---------------------------------------------------------------------------
// The data socket's notifications

void TApdCustomFtpClient::DataAccept(platform::SOCKET s) {
  if (s != ListenerSocket) return;
  platform::sockaddr_in peer{};
  const platform::SOCKET accepted = SocketObject->AcceptSocket(ListenerSocket, peer);
  if (accepted == platform::INVALID_SOCKET) return;
  // One data connection per transfer: a second caller is turned away.
  if (DataSocket != platform::INVALID_SOCKET) {
    SocketObject->CloseSocket(accepted);
    return;
  }
  DataSocket = accepted;
  PeerAddress = peer;
  SecureDataConnection(accepted);
}

void TApdCustomFtpClient::DataConnected(platform::SOCKET s) {
  if (s == DataSocket) SecureDataConnection(s);
}

void TApdCustomFtpClient::SecureDataConnection(platform::SOCKET s) {
  // The handshake starts only once the transfer's command went out, as
  // some servers require: the passive connect follows the command anyway,
  // and a server's active connect waits here for it when it came early. The control
  // connection's session as it stands now is offered: servers refuse a data
  // connection that does not resume it. A refusal is reported through the
  // data socket's error notice.
  dataTlsDeferred_ = false;
  if (tlsStep_ != tsReady || !IsTransferState(FtpState) || s == platform::INVALID_SOCKET) return;
  // Some servers connect in active mode as soon as they have the PORT.
  if (transfer_.Phase < tpSent) {
    dataTlsDeferred_ = true;
    return;
  }
  SocketObject->StartTls(s, TlsSettings(), ControlSocket());
}

void TApdCustomFtpClient::DataRead(platform::SOCKET s) {
  if (s != DataSocket || !IsTransferState(FtpState)) return;
  std::int32_t writeError = 0;
  ReceiveBlock(writeError);
  if (writeError != 0) FailTransfer(writeError, ErrorText(writeError).c_str());
}

void TApdCustomFtpClient::DataClosed(platform::SOCKET s) {
  if (s != DataSocket || DataSocket == platform::INVALID_SOCKET || !IsTransferState(FtpState))
    return;
  // Everything the server sent before its close is still in the socket.
  std::int32_t writeError = 0;
  while (ReceiveBlock(writeError) > 0) {
  }
  if (writeError != 0) {
    FailTransfer(writeError, ErrorText(writeError).c_str());
    return;
  }
  // The file is complete and closed before anyone hears of it.
  ResetDataSockets();
  AdvanceTransfer(teDataClosed);
}

void TApdCustomFtpClient::DataError(platform::SOCKET, int errorCode) {
  AdvanceTransfer(teDataError, errorCode);
}

void TApdCustomFtpClient::DoWsError(std::int32_t ErrorCode) {
  // Before the login is through, any error of the control connection (a
  // refused or timed-out connect, an unreachable host, a reset during the
  // greeting) ends it: the port would otherwise stay open on a dead
  // connection and the login wait for ever.
  if (FtpState == psLogin) {
    FailAndClose(ErrorCode, ErrorText(ErrorCode));
    TApdCustomWinsockPort::DoWsError(ErrorCode);
    return;
  }
  // The reset may arrive before the data connection's own news, and the
  // close it brings would drop that news with the data socket: the user
  // hears of the lost transfer here, once.
  if (IsConnectionLost(ErrorCode)) AdvanceTransfer(teControlLost, ErrorCode);
  TApdCustomWinsockPort::DoWsError(ErrorCode);
}

// ---------------------------------------------------------------------------
// Receiving

void TApdCustomFtpClient::CountTransferred(int count) {
  // The count is 32 bits wide. Past 2 GiB it stays at its largest value:
  // a wrapped count would go negative and later pass small, true-looking
  // values, while the largest value reads as "at least this much".
  const std::int64_t sum = static_cast<std::int64_t>(bytesTransferred_) + count;
  bytesTransferred_ = static_cast<std::int32_t>(
      std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t TApdCustomFtpClient::ReceiveData() {
  // A failed write stops the reads; what follows decides the report.
  std::int32_t writeError = 0;
  return ReceiveBlock(writeError);
}

std::int32_t TApdCustomFtpClient::ReceiveBlock(std::int32_t& writeError) {
  if (DataSocket == platform::INVALID_SOCKET) return 0;
  if (FtpState == psRetrieving) {
    if (fileStream_ == nullptr || AbortFlag || transfer_.Failed) return 0;
    RestartTransferTimer();
    char* const block = fileStream_->Space();
    const int n = SocketObject->ReadSocket(DataSocket, block, FtpBufferSize, 0);
    // A failed read is reported at once, and the failure it causes closes
    // the data connection and the local file before the read returns.
    if (fileStream_ == nullptr || DataSocket == platform::INVALID_SOCKET) return -1;
    if (n > 0) CountTransferred(n);
    if (n > 0 && OnRetrieveBlock) OnRetrieveBlock(block, static_cast<std::size_t>(n));
    // A read short of a whole block, the end of the data included, writes
    // the stage: the file is whole before the close can report success.
    const std::int32_t error = fileStream_->Commit(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (error != 0) {
      writeError = error;
      AdvanceTransfer(teWriteFailed);
      return -1;
    }
    if (n > 0) PostStatus(scProgress, nullptr);
    return n;
  }
  if (FtpState != psListing) return 0;
  const int n = SocketObject->ReadSocket(DataSocket, DataBuffer.data(), FtpBufferSize - 1, 0);
  if (n > 0) {
    // A listing that is still arriving is alive, however long it is.
    RestartTransferTimer();
    CountTransferred(n);
    AppendListing(DataBuffer.data(), n);
  }
  return n;
}

void TApdCustomFtpClient::AppendListing(const char* bytes, int count) {
  if (listingCut_) return;
  const std::size_t room = MaxListing - listing_.size();
  if (static_cast<std::size_t>(count) <= room) {
    listing_.append(bytes, static_cast<std::size_t>(count));
    return;
  }
  // Beyond the bound the listing ends at its last complete line, so no
  // half name is ever handed on.
  listing_.append(bytes, room);
  listingCut_ = true;
  const std::size_t lineEnd = listing_.find_last_of("\r\n");
  listing_.resize(lineEnd == std::string::npos ? 0 : lineEnd + 1);
}

std::string TApdCustomFtpClient::ListingText() const {
  // The listing is a text: it ends at its first NUL.
  return std::string(listing_.c_str());
}

// ---------------------------------------------------------------------------
// The progress of a transfer

bool TApdCustomFtpClient::AdvanceTransfer(TTransferEvent event, std::int32_t code,
                                          const char* text) {
  TTransfer& t = transfer_;
  const bool stopped = AbortFlag || t.Failed;
  // The held-back error of the data connection, now that the server has
  // decided: it fails the transfer unless an abort or a failure came first.
  auto failHeld = [&] {
    const std::int32_t held = t.HeldError;
    t.HeldError = 0;
    if (held != 0 && !stopped) FailTransfer(held, nullptr);
  };
  // Both halves are in: the server closed the data connection and sent a
  // positive final reply.
  auto complete = [&] {
    t.Phase = tpFinalIn;
    if (FtpState == psListing) {
      const std::string listing = ListingText();
      ChangeState(psIdle);
      PostStatus(scDataAvail, listing.c_str());
    } else if (AbortFlag) {
      // The reads stopped at the abort: the file is not the server's file.
      FailTransfer(0, "Transfer aborted");
    } else {
      ChangeState(psIdle);
      PostStatus(scTransferOK, nullptr);
    }
  };
  switch (event) {
    case teBegin:
      t.Phase = tpPreparing;
      t.HeldError = 0;
      t.Failed = false;
      return true;
    case teReply:
      // The server answers in order, so the first reply of 200 or above
      // after a transfer failed is either its final reply or the answer to
      // a later command.
      if (!t.FinalOwed) return true;
      t.FinalOwed = false;
      return !IsFinalTransferReply(code);
    case teCommandSent:
      t.AwaitedReply = code;
      if (t.Phase == tpPreparing &&
          (std::strncmp(text, "RETR ", 5) == 0 || std::strncmp(text, "NLST", 4) == 0 ||
           std::strncmp(text, "LIST", 4) == 0))
        t.Phase = tpSent;
      return true;
    case teStepReply:
      // Only the answer to the command on its way lets the next one go; a
      // repeated one belongs to no command and changes nothing.
      if (code != t.AwaitedReply) return false;
      t.AwaitedReply = 0;
      return true;
    case teStartReply:
      if (t.Phase == tpSent)
        t.Phase = tpStarted;
      else if (t.Phase != tpDataDone)
        return true;
      // The transfer starts: a data connection that already failed fails it.
      failHeld();
      return true;
    case teFinalReply:
      // A positive final reply before the transfer command answers none.
      if (t.Phase == tpPreparing || t.Phase == tpNone) return true;
      if (t.HeldError != 0) {
        // A success over a data connection that failed: the data cannot be
        // whole.
        t.Phase = tpFinalIn;
        failHeld();
      } else if (t.Phase == tpDataDone) {
        complete();
      } else {
        t.Phase = tpFinalIn;
      }
      return true;
    case teRefusal:
      // The transfer's own final reply, refusing it: nothing more is owed.
      if (t.Phase != tpPreparing && t.Phase != tpNone && IsFinalTransferReply(code))
        t.Phase = tpFinalIn;
      return true;
    case teDataClosed:
      if (t.Phase == tpFinalIn)
        complete();
      else if (t.Phase != tpNone)
        t.Phase = tpDataDone;
      return true;
    case teDataError:
      // Only the first error of a transfer is reported; errors raised while
      // it is being closed stay quiet.
      if (stopped) return true;
      // A server that refuses the transfer may reset a passive connection
      // it never accepted just before its refusal; and a server that
      // refuses a secured data connection (vsftpd's 522 when its session is
      // not resumed) drops it before the first byte, after its 1xx. Its
      // final reply says why, and is the report.
      if (t.Phase == tpSent || t.Phase == tpDataDone ||
          (t.Phase == tpStarted && bytesTransferred_ == 0 &&
           platform::tls::ErrorText(code) != nullptr)) {
        if (t.HeldError == 0) t.HeldError = code;
        return true;
      }
      if (IsTransferState(FtpState)) {
        FailTransfer(code, nullptr);
      } else {
        t.Failed = true;
        FailOperation(code, nullptr);
      }
      return true;
    case teControlLost:
      // The close it brings would drop the data connection's news with the
      // data socket: the user hears of the lost transfer here, once.
      if (t.Phase == tpNone || t.Phase == tpPreparing) return true;
      if (t.HeldError == 0) t.HeldError = code;
      failHeld();
      return true;
    case teWriteFailed:
    case teTimedOut:
      t.Failed = true;
      return true;
    case teEnd:
      // A transfer that ends before its final reply still has it coming.
      if (t.Phase == tpSent || t.Phase == tpStarted || t.Phase == tpDataDone) t.FinalOwed = true;
      [[fallthrough]];
    case teClosed:
      if (event == teClosed) t.FinalOwed = false;
      t.Phase = tpNone;
      t.HeldError = 0;
      listing_.clear();
      listing_.shrink_to_fit();
      listingCut_ = false;
      return true;
  }
  return true;
}

void TApdCustomFtpClient::FailTransfer(std::int32_t code, const char* text) {
  transfer_.Failed = true;
  CommandCount = 0;
  FailOperation(code, text);
}

void TApdCustomFtpClient::CloseDataConnection() {
  try {
    if (DataSocket != platform::INVALID_SOCKET) {
      SocketObject->AsyncSelect(DataSocket, 0);
      SocketObject->ShutdownSocket(DataSocket, 1);
      if (IsTransferState(FtpState)) {
        while (DataSocket != platform::INVALID_SOCKET && ReceiveData() > 0) {
        }
      }
      if (DataSocket != platform::INVALID_SOCKET) SocketObject->ShutdownSocket(DataSocket, 2);
    }
  } catch (...) {
    ResetDataSockets();
    throw;
  }
  ResetDataSockets();
}

void TApdCustomFtpClient::ResetDataSockets() {
  dataTlsDeferred_ = false;
  auto close = [this](platform::SOCKET& s) {
    if (s == platform::INVALID_SOCKET) return;
    const platform::SOCKET closing = s;
    s = platform::INVALID_SOCKET;
    if (SocketObject == nullptr) return;
    try {
      SocketObject->CloseSocket(closing);
    } catch (...) {
      // A socket that cannot be closed is gone for the client all the same.
    }
  };
  close(DataSocket);
  close(ListenerSocket);
  fileStream_.reset();
}
