/*
 * Opens the Winsock port by resolving WsAddress and WsPort through the device socket, then hands
 * the result to the Winsock dispatcher. While the port is open, HookProc sits in front of the
 * trigger window's procedure and turns the dispatcher's notices into the four Ws events. A close
 * is never run inside a notice: PostClose queues SocketCloseMessage, and the close happens when
 * that message comes back through HookProc.
 */
#include "socket/AdWnPort.h"

#include <charconv>

#include "dispatch/AdExcept.h"
#include "platform/ExceptionSink.h"
#include "socket/AdSocket.h"
#include "socket/AwWnsock.h"

namespace {

// The value without leading and trailing blanks and control characters.
std::string TrimBlanks(const std::string& value) {
  // Every byte at or below the space counts as a blank, so tab, CR, LF and NUL are cut too: "
  // host\r\n" becomes "host". The cast keeps bytes above 127 from reading as negative and being
  // cut.
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  std::size_t first = 0;
  std::size_t last = value.size();
  while (first < last && isBlank(value[first]))
    ++first;
  while (last > first && isBlank(value[last - 1]))
    --last;
  return value.substr(first, last - first);
}

}  // namespace

TApdCustomWinsockPort::TApdCustomWinsockPort(TComponent* owner) : TApdCustomComPort(owner) {
  PublishProperty("WsAddress", this, &TApdCustomWinsockPort::WsAddress,
                  &TApdCustomWinsockPort::SetWsAddress);
  PublishProperty("WsMode", this, &TApdCustomWinsockPort::WsMode, &TApdCustomWinsockPort::SetWsMode,
                  {{"wsClient", wsClient}, {"wsServer", wsServer}});
  PublishProperty("WsPort", this, &TApdCustomWinsockPort::WsPort,
                  &TApdCustomWinsockPort::SetWsPort);
  PublishProperty("WsTelnet", this, &TApdCustomWinsockPort::WsTelnet,
                  &TApdCustomWinsockPort::SetWsTelnet);
  PublishEvent("OnWsAccept", OnWsAccept);
  PublishEvent("OnWsConnect", OnWsConnect);
  PublishEvent("OnWsDisconnect", OnWsDisconnect);
  PublishEvent("OnWsError", OnWsError);
}

TApdCustomWinsockPort::~TApdCustomWinsockPort() {
  // Free closed the port already; a plain delete closes it here, while this
  // class's close notifications still run.
  if (PortState() == psOpen) {
    try {
      SetOpen(false);
    } catch (...) {
      platform::ReportException(this);
    }
  }
}

void TApdCustomWinsockPort::CheckNotConnected() const {
  if (PortState() == psOpen) throw EApdSocketException(-ecWsConnected);
}

void TApdCustomWinsockPort::SetWsAddress(const std::string& value) {
  // The comparison uses the untrimmed value, so a text that differs from the stored one only in
  // blanks still goes through the open check.
  if (value == wsAddress_) return;
  CheckNotConnected();
  wsAddress_ = TrimBlanks(value);
}

void TApdCustomWinsockPort::SetWsPort(const std::string& value) {
  if (value == wsPort_) return;
  CheckNotConnected();
  wsPort_ = TrimBlanks(value);
}

std::unique_ptr<TApdBaseDispatcher> TApdCustomWinsockPort::CreateDispatcher() {
  if (DeviceLayer() == dlWinsock) return std::make_unique<TApdWinsockDispatcher>(this);
  return TApdCustomComPort::CreateDispatcher();
}

void TApdCustomWinsockPort::ValidateComNumber() {
  // A socket needs no port number.
  if (DeviceLayer() != dlWinsock) TApdCustomComPort::ValidateComNumber();
}

std::int32_t TApdCustomWinsockPort::OpenDevice() {
  if (DeviceLayer() != dlWinsock) return TApdCustomComPort::OpenDevice();
  TApdDeviceSocket& sock = DeviceSocket();
  const bool client = wsMode_ == wsClient;

  platform::u_long address = 0;
  if (client) {
    // A server keeps address 0 and never resolves anything.
    if (wsAddress_.empty()) throw EApdSocketException(platform::WSAEDESTADDRREQ);
    address = sock.StringToNetAddress(wsAddress_);
    // A dotted address is tried first; only when it is not one does the host lookup run, and that
    // lookup answers 0 on failure.
    if (address == platform::INADDR_NONE) address = sock.LookupHostName(wsAddress_);
    if (address == 0) throw EApdSocketException(-ecWsCantResolve);
  }

  // A number only counts when the whole text is one.
  std::int64_t number = 0;
  const char* begin = wsPort_.data();
  const char* end = begin + wsPort_.size();
  const auto [at, ec] = std::from_chars(begin, end, number);
  std::uint32_t port = 0;
  // For example, "23" gives 23, while "23x" or an empty text goes to the service lookup, which
  // answers 0 for an unknown name.
  if (!wsPort_.empty() && ec == std::errc() && at == end)
    port = static_cast<std::uint32_t>(number);
  else
    port = sock.LookupService(wsPort_);
  // Only the low 16 bits are kept, so 65536 becomes 0 and is refused, and 65559 becomes 23.
  const auto port16 = static_cast<platform::u_short>(port & 0xFFFF);
  if (port16 == 0) throw EApdSocketException(-ecWsInvalidPort);

  auto* dispatcher = static_cast<TApdWinsockDispatcher*>(Dispatcher());
  dispatcher->SetupAddress(address, sock.HostToNetPort(port16), wsTelnet_, client);
  const std::int32_t code = dispatcher->OpenSocketDevice(InSize(), OutSize());
  // OpenSocketDevice reports a failure as a negative code, which is turned back into the positive
  // one here. The port state is left unchanged.
  if (code < 0) throw EApdSocketException(-code);
  // The port is marked open only after the device has opened.
  SetPortState(psOpen);
  return code;
}

void TApdCustomWinsockPort::NotifyPortOpen() {
  // The hook sees the socket notices before the com port's own procedure;
  // everything else still goes there.
  previousProc_ = platform::SetWindowProc(
      TriggerWindow(),
      [this](platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam,
             platform::LPARAM lParam) { return HookProc(hwnd, msg, wParam, lParam); });
  // The hook is installed before the base notifications run, so any socket notice sent during them
  // already reaches HookProc.
  TApdCustomComPort::NotifyPortOpen();
}

void TApdCustomWinsockPort::NotifyPortClose() {
  TApdCustomComPort::NotifyPortClose();
  // The disconnect event fires after all of the base class's close notifications.
  DoWsDisconnect();
}

platform::LRESULT TApdCustomWinsockPort::HookProc(platform::HWND hwnd, platform::UINT msg,
                                                  platform::WPARAM wParam,
                                                  platform::LPARAM lParam) {
  if (msg == SocketNotifyMessage || msg == SocketCloseMessage) {
    // A handler's exception must not reach the dispatcher that sent the
    // notice.
    try {
      if (msg == SocketCloseMessage) {
        // The Open check makes a second queued close message, or one that arrives after the port
        // was already closed, do nothing.
        if (Open()) SetOpen(false);
        return 0;
      }
      // Notices of a port that is closing have no one to go to.
      if (PortState() != psOpen) return 0;
      // wParam carries the event or error code and lParam its value, such as a caller's address.
      return HandleSocketNotice(static_cast<std::int32_t>(wParam), lParam);
    } catch (...) {
      platform::ReportException(this);
      return 0;
    }
  }
  return previousProc_ ? platform::CallWindowProc(previousProc_, hwnd, msg, wParam, lParam) : 0;
}

platform::LRESULT TApdCustomWinsockPort::HandleSocketNotice(std::int32_t event,
                                                            platform::LPARAM lParam) {
  switch (event) {
    case wsnAccept:
      // A result of 1 accepts the caller; the device socket closes the caller's socket on any
      // other answer.
      return DoWsAccept(static_cast<std::uint32_t>(lParam)) ? 1 : 0;
    case wsnConnect:
      DoWsConnect();
      break;
    case wsnMainClosed:
      // The main socket is gone, but the close is queued, because the dispatcher is still inside
      // the call that sent this notice.
      PostClose();
      break;
    case wsnPeerClosed:
      DoWsDisconnect();
      break;
    default:
      // Any value that is not one of the four notices is a socket error code.
      DoWsError(event);
      break;
  }
  return 0;
}

void TApdCustomWinsockPort::PostClose() {
  platform::PostMessage(TriggerWindow(), SocketCloseMessage, 0, 0);
}

bool TApdCustomWinsockPort::DoWsAccept(std::uint32_t Addr) {
  // A caller is accepted when no handler is assigned or the handler leaves Accept unchanged.
  bool accept = true;
  if (OnWsAccept) OnWsAccept(this, Addr, accept);
  return accept;
}

void TApdCustomWinsockPort::DoWsConnect() {
  if (OnWsConnect) OnWsConnect(this);
}

void TApdCustomWinsockPort::DoWsDisconnect() {
  if (OnWsDisconnect) OnWsDisconnect(this);
}

bool TApdCustomWinsockPort::IsConnectionLost(std::int32_t ErrorCode) {
  return ErrorCode == platform::WSAENETRESET || ErrorCode == platform::WSAECONNABORTED ||
         ErrorCode == platform::WSAECONNRESET;
}

void TApdCustomWinsockPort::DoWsError(std::int32_t ErrorCode) {
  if (IsConnectionLost(ErrorCode)) {
    // A client closes itself; a server only reports the disconnect and keeps listening. OnWsError
    // fires in both cases.
    if (wsMode_ == wsClient)
      PostClose();
    else
      DoWsDisconnect();
  }
  if (OnWsError) OnWsError(this, ErrorCode);
}
