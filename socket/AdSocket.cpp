/*
 * TApdSocket wraps the Winsock entry table filled by LoadWinsock. The constructor loads and starts
 * the library and makes a hidden window. Each socket call gets its entry through Entry, which
 * raises when start-up failed or the entry is missing, and passes its result through Checked,
 * which hands SOCKET_ERROR to DoError. WSAAsyncSelect sends socket notices to the hidden window.
 * WindowProc drops notices for closed sockets and routes the rest by event type to the OnWs
 * handlers, catching anything they raise.
 */
#include "socket/AdSocket.h"

#include <cstring>

#include "dispatch/AdExcept.h"
#include "platform/ExceptionSink.h"
#include "socket/AdWUtil.h"

namespace {

// The version asked of WSAStartup; the constructor compares the version it gets against this one.
constexpr platform::WORD kWinsockVersion = platform::MAKEWORD(1, 1);
// Address text longer than this is cut to this length before it reaches inet_addr.
constexpr std::size_t kAddressTextLength = 15;  // "255.255.255.255"
// Host and service names are cut to this length before they are looked up.
constexpr std::size_t kNameLength = 255;

}  // namespace

// ---------------------------------------------------------------------------

EApdSocketException::EApdSocketException(int code) : EApdSocketException(ErrorText(code), code) {}

// Builds the text of ecWsNotInit with its first "%s" replaced by the text of the given code. The
// exception carries the given code, so NotInitialized(-ecWsLoadError) reports -ecWsLoadError, not
// ecWsNotInit.
EApdSocketException EApdSocketException::NotInitialized(int code) {
  std::string text = ErrorText(-ecWsNotInit);
  if (const auto at = text.find("%s"); at != std::string::npos)
    text.replace(at, 2, ErrorText(code));
  return EApdSocketException(text, code);
}

// ---------------------------------------------------------------------------

TApdSocket::TApdSocket(TComponent* owner) : TComponent(owner) {
  // Each failed step stores its code in initError_ and returns before the window is made, so every
  // later Entry call raises.
  winsockLoaded_ = LoadWinsock();
  if (!winsockLoaded_) {
    initError_ = -ecWsLoadError;
    return;
  }
  // A nonzero WSAStartup result is itself kept as the init error.
  const int started = WinsockFunctions.WSAStartup(kWinsockVersion, &startupData_);
  if (started != 0) {
    initError_ = started;
    return;
  }
  started_ = true;
  // A version mismatch still counts as started, so the destructor cleans up, and the window is
  // still made. Every call through Entry raises all the same.
  if (startupData_.wVersion != kWinsockVersion) initError_ = -ecWsVersionError;
  // This window receives the WSAAsyncSelect notices; it holds this object's pointer.
  handle_ = platform::AllocateHWnd(
      [this](platform::HWND, platform::UINT msg, platform::WPARAM wParam, platform::LPARAM lParam) {
        return WindowProc(msg, wParam, lParam);
      });
}

TApdSocket::~TApdSocket() {
  // Only a successful start-up is matched: a clean-up without one would end
  // the start-up of another object and close that object's sockets. The
  // table may have been emptied by an unload since this object was made.
  if (winsockLoaded_ && started_) {
    // Any blocking call is cancelled before the clean-up.
    if (WinsockFunctions.WSACancelBlockingCall != nullptr) WinsockFunctions.WSACancelBlockingCall();
    if (WinsockFunctions.WSACleanup != nullptr) WinsockFunctions.WSACleanup();
  }
  if (handle_ != 0) platform::DestroyWindow(handle_);
}

// Any nonzero init error raises, including a version mismatch left by the constructor.
void TApdSocket::CheckLoaded() const {
  if (initError_ != 0) throw EApdSocketException::NotInitialized(initError_);
}

// Returns the entry itself, so calls read Entry(fn)(args). A missing entry raises as a load error.
template <class Fn>
Fn TApdSocket::Entry(Fn entry) const {
  CheckLoaded();
  if (entry == nullptr) throw EApdSocketException::NotInitialized(-ecWsLoadError);
  return entry;
}

// Returns the result unchanged, SOCKET_ERROR included. A would-block failure reaches DoError only
// when wouldBlockIsError is set; otherwise the caller must read the error itself. When an
// OnWsError handler exists, the caller still gets SOCKET_ERROR back.
int TApdSocket::Checked(platform::SOCKET s, int result, bool wouldBlockIsError) {
  if (result != platform::SOCKET_ERROR) return result;
  const int error = LastSocketError();
  if (wouldBlockIsError || error != platform::WSAEWOULDBLOCK) DoError(s, error);
  return result;
}

// ---------------------------------------------------------------------------
// Conversions and lookups

int TApdSocket::LastSocketError() {
  return Entry(WinsockFunctions.WSAGetLastError)();
}

platform::u_short TApdSocket::HostToNetPort(platform::u_short port) {
  return Entry(WinsockFunctions.htons)(port);
}

platform::u_short TApdSocket::NetToHostPort(platform::u_short port) {
  return Entry(WinsockFunctions.ntohs)(port);
}

std::string TApdSocket::NetAddressToString(platform::u_long address) {
  // A null result from inet_ntoa gives an empty string.
  const char* text = Entry(WinsockFunctions.inet_ntoa)(platform::in_addr{address});
  return text != nullptr ? std::string(text) : std::string();
}

platform::u_long TApdSocket::StringToNetAddress(const std::string& text) {
  return Entry(WinsockFunctions.inet_addr)(text.substr(0, kAddressTextLength).c_str());
}

platform::u_long TApdSocket::LookupHostName(const std::string& name) {
  const platform::hostent* host =
      Entry(WinsockFunctions.gethostbyname)(name.substr(0, kNameLength).c_str());
  // Returns 0 when no address is found or when its length differs from u_long. Only the first
  // address in the list is used.
  if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr ||
      host->h_length != static_cast<short>(sizeof(platform::u_long)))
    return 0;
  platform::u_long address = 0;
  std::memcpy(&address, host->h_addr_list[0], sizeof address);
  return address;
}

platform::u_short TApdSocket::LookupService(const std::string& name) {
  const platform::servent* service =
      Entry(WinsockFunctions.getservbyname)(name.substr(0, kNameLength).c_str(), "tcp");
  if (service == nullptr) return 0;
  // s_port comes in network order; only "tcp" services are looked up, and an unknown one gives 0.
  return NetToHostPort(static_cast<platform::u_short>(service->s_port));
}

// ---------------------------------------------------------------------------
// Socket calls

platform::SOCKET TApdSocket::CreateSocket() {
  const platform::SOCKET s =
      Entry(WinsockFunctions.socket)(platform::AF_INET, platform::SOCK_STREAM, 0);
  // This failure raises directly and does not call OnWsError.
  if (s == platform::INVALID_SOCKET) throw EApdSocketException(LastSocketError());
  return s;
}

platform::SOCKET TApdSocket::AcceptSocket(platform::SOCKET listening,
                                          platform::sockaddr_in& address) {
  int length = sizeof address;
  const platform::SOCKET s = Entry(WinsockFunctions.accept)(
      listening, reinterpret_cast<platform::sockaddr*>(&address), &length);
  // Any accept failure is reported, would-block included; INVALID_SOCKET is still returned to the
  // caller.
  if (s == platform::INVALID_SOCKET) Checked(listening, platform::SOCKET_ERROR, true);
  return s;
}

int TApdSocket::BindSocket(platform::SOCKET s, const platform::sockaddr_in& address) {
  const platform::sockaddr_in copy = address;
  return Checked(s,
                 Entry(WinsockFunctions.bind)(s, reinterpret_cast<const platform::sockaddr*>(&copy),
                                              sizeof copy),
                 true);
}

int TApdSocket::CloseSocket(platform::SOCKET s) {
  return Checked(s, Entry(WinsockFunctions.closesocket)(s), true);
}

int TApdSocket::AsyncSelect(platform::SOCKET s, std::int32_t events) {
  // Each selected event arrives at the hidden window as SocketNotifyMessage, with the socket in
  // wParam.
  return Checked(s, Entry(WinsockFunctions.WSAAsyncSelect)(s, handle_, SocketNotifyMessage, events),
                 true);
}

int TApdSocket::SetSocketOptions(platform::SOCKET s, int level, int option, const void* value,
                                 int length) {
  return Checked(
      s,
      Entry(WinsockFunctions.setsockopt)(s, level, option, static_cast<const char*>(value), length),
      true);
}

int TApdSocket::ConnectSocket(platform::SOCKET s, const platform::sockaddr_in& address) {
  const platform::sockaddr_in copy = address;
  return Checked(s,
                 Entry(WinsockFunctions.connect)(
                     s, reinterpret_cast<const platform::sockaddr*>(&copy), sizeof copy),
                 false);
}

int TApdSocket::ListenSocket(platform::SOCKET s, int backlog) {
  return Checked(s, Entry(WinsockFunctions.listen)(s, backlog), false);
}

int TApdSocket::ReadSocket(platform::SOCKET s, void* buffer, int size, int flags) {
  return Checked(s, Entry(WinsockFunctions.recv)(s, static_cast<char*>(buffer), size, flags),
                 false);
}

int TApdSocket::WriteSocket(platform::SOCKET s, const void* buffer, int size, int flags) {
  return Checked(s, Entry(WinsockFunctions.send)(s, static_cast<const char*>(buffer), size, flags),
                 false);
}

int TApdSocket::ShutdownSocket(platform::SOCKET s, int how) {
  return Checked(s, Entry(WinsockFunctions.shutdown)(s, how), false);
}

int TApdSocket::StartTls(platform::SOCKET s, const platform::tls::Settings& settings,
                         platform::SOCKET resumeFrom) {
  CheckLoaded();
  // Without the TLS extension, the failure goes through DoError with WSAEOPNOTSUPP, like any other
  // failed call.
  if (WinsockExtensions.WSAStartTls == nullptr) {
    DoError(s, platform::WSAEOPNOTSUPP);
    return platform::SOCKET_ERROR;
  }
  return Checked(s, WinsockExtensions.WSAStartTls(s, settings, resumeFrom), true);
}

std::string TApdSocket::TlsDetail(platform::SOCKET s) {
  // Gives an empty string instead of raising when start-up failed or the extension is missing.
  if (initError_ != 0 || WinsockExtensions.WSAGetTlsDetail == nullptr) return {};
  return WinsockExtensions.WSAGetTlsDetail(s);
}

// ---------------------------------------------------------------------------
// Notifications

void TApdSocket::DoAccept(platform::SOCKET s) {
  if (OnWsAccept) OnWsAccept(this, s);
}

void TApdSocket::DoConnect(platform::SOCKET s) {
  if (OnWsConnect) OnWsConnect(this, s);
}

void TApdSocket::DoDisconnect(platform::SOCKET s) {
  if (OnWsDisconnect) OnWsDisconnect(this, s);
}

void TApdSocket::DoError(platform::SOCKET s, int errorCode) {
  // With no handler the code is raised. With a handler the error is only passed on, and the caller
  // goes on.
  if (!OnWsError) throw EApdSocketException(errorCode);
  OnWsError(this, s, errorCode);
}

void TApdSocket::DoRead(platform::SOCKET s) {
  if (OnWsRead) OnWsRead(this, s);
}

void TApdSocket::DoWrite(platform::SOCKET s) {
  if (OnWsWrite) OnWsWrite(this, s);
}

void TApdSocket::Notify(platform::SOCKET s, int event, int error) {
  // A notice carrying an error is reported as that error only; its event is not dispatched.
  if (error != 0) {
    DoError(s, error);
    return;
  }
  switch (event) {
    case platform::FD_READ:
      DoRead(s);
      break;
    case platform::FD_WRITE:
      DoWrite(s);
      break;
    case platform::FD_ACCEPT:
      DoAccept(s);
      break;
    case platform::FD_CONNECT:
      DoConnect(s);
      break;
    case platform::FD_CLOSE:
      DoDisconnect(s);
      break;
    default:
      break;  // out-of-band data and anything else
  }
}

bool TApdSocket::IsOpenSocket(platform::SOCKET s) const {
  // Without the entry nothing can be told; the notice is passed on.
  const auto getsockopt = WinsockFunctions.getsockopt;
  if (initError_ != 0 || getsockopt == nullptr || WinsockFunctions.WSAGetLastError == nullptr ||
      WinsockFunctions.WSASetLastError == nullptr)
    return true;
  // The question must not change the error a handler may still read.
  const int lastError = WinsockFunctions.WSAGetLastError();
  std::int32_t type = 0;
  int length = sizeof type;
  // Only a WSAENOTSOCK failure marks the socket as closed; any other getsockopt failure counts as
  // open.
  const bool open = getsockopt(s, platform::SOL_SOCKET, platform::SO_TYPE,
                               reinterpret_cast<char*>(&type), &length) == 0 ||
                    WinsockFunctions.WSAGetLastError() != platform::WSAENOTSOCK;
  WinsockFunctions.WSASetLastError(lastError);
  return open;
}

platform::LRESULT TApdSocket::WindowProc(platform::UINT msg, platform::WPARAM wParam,
                                         platform::LPARAM lParam) {
  // A handler may free this object; nothing of it is touched after the
  // handler returns, and the sender handed on is only a pointer.
  TObject* const sender = this;
  // Exceptions from handlers stop here and never reach the library's message dispatch.
  try {
    if (msg == SocketNotifyMessage) {
      // A notice still queued when its socket was closed names a handle
      // that the library never hands out again; nothing is left to report.
      if (!IsOpenSocket(wParam)) return 0;
      Notify(wParam, platform::WSAGETSELECTEVENT(lParam), platform::WSAGETSELECTERROR(lParam));
    } else if (msg == platform::WM_QUERYENDSESSION) {
      // Answering 1 lets the session end.
      return 1;
    }
  } catch (...) {
    platform::ReportException(sender);
  }
  return 0;
}
