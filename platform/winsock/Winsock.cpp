// The socket library's core: start-up, errors, blocking, and the socket
// calls themselves. Notifications are in WinsockAsync.cpp, name services in
// WinsockLookup.cpp.
#include "platform/winsock/WinsockPosix.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>

namespace platform {
namespace wsock {
namespace {

// Last Winsock error code of the calling thread. SetLastError writes it and WSAGetLastError reads
// it, so threads never see each other's errors.
thread_local int t_lastError = 0;
// Set per thread by WSASetBlockingHook. BlockingWait calls it before each poll, and its result
// picks how long that poll may wait.
thread_local FARPROC t_hook = nullptr;  // nullptr: the default hook
// True only while BlockingWait runs on this thread. Enter then refuses every other socket call
// with WSAEINPROGRESS, and WSACancelBlockingCall refuses unless it is set.
thread_local bool t_blocking = false;
// Set by WSACancelBlockingCall and read by BlockingWait after each hook call. Because it is per
// thread, a cancel can only come from this thread's own hook.
thread_local bool t_cancelled = false;

// Serialises the start-up count's decrement with the last clean-up's emptying of the table.
// WSACleanup takes this lock before the table's lock.
std::mutex g_startLock;
// Atomic so that Enter can read it without taking g_startLock.
std::atomic<int> g_startups{0};

// While a hook is installed, a blocking call waits in slices of this length
// and calls the hook in between.
constexpr int kHookSliceMs = 50;

// Highest handle Adopt gives out. Once the counter reaches it, every further Adopt fails with
// WSAEMFILE.
constexpr SOCKET kLastHandle = 0x7FFFFFFF;

// One pair: a system errno or resolver code, and the Winsock code reported for it.
struct ErrorMapping {
  int system;
  int winsock;
};

// WinsockError scans this table front to back and takes the first match. Several system codes may
// share one Winsock code, e.g. EACCES and EPERM both give WSAEACCES. A code absent from the table
// gives WSASYSCALLFAILURE.
constexpr ErrorMapping kErrors[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},  // also EWOULDBLOCK
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // A send after the connection broke; a send after our own shutdown is
    // refused before it reaches the system (WSAESHUTDOWN).
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    // The resolver's codes.
    {EAI_NONAME, WSAHOST_NOT_FOUND},
    {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},
    {EAI_NODATA, WSANO_DATA},
    {EAI_ADDRFAMILY, WSANO_DATA},
    {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
    {EAI_MEMORY, WSAENOBUFS},
    {EAI_OVERFLOW, WSAEFAULT},
    {EAI_BADFLAGS, WSAEINVAL},
};

// Handed out by WSASetBlockingHook as the previous hook when none was installed. Passing it back
// stores nullptr, so BlockingWait never calls it.
BOOL DefaultBlockingHook() {
  return 0;
}

// Waits until the descriptor is ready for `events`, on behalf of a
// blocking call. Returns 0, or WSAEINTR when the call was cancelled.
int BlockingWait(int fd, short events) {
  // Set before the first hook call so that the hook can see WSAIsBlocking true and may call
  // WSACancelBlockingCall.
  t_blocking = true;
  // Clears any cancel left from an earlier wait, so that it cannot end this one.
  t_cancelled = false;
  int result = 0;
  for (;;) {
    // With no hook the poll waits indefinitely, as nothing on this thread could cancel it.
    int timeoutMs = -1;
    if (t_hook != nullptr) {
      // A hook that returns nonzero had work to do, so it is called again at once with a 0 ms
      // poll. A hook returning 0 lets the poll wait up to kHookSliceMs. Example: a hook always
      // returning 0 gets one call per 50 ms slice until the descriptor is ready.
      timeoutMs = t_hook() ? 0 : kHookSliceMs;
      if (t_cancelled) {
        result = WSAEINTR;
        break;
      }
    }
    // revents is not inspected. Readiness, POLLERR or POLLHUP all end the wait, and the caller
    // repeats its system call, which then reports any error.
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    // n == 0 only ends a slice. The loop calls the hook again and polls anew.
    if (n > 0) break;
    if (n < 0 && errno != EINTR) {
      result = WinsockError(errno);
      break;
    }
  }
  // Both flags are reset on every way out, so the next call on this thread is accepted by Enter.
  t_blocking = false;
  t_cancelled = false;
  return result;
}

// Records the code for WSAGetLastError and returns SOCKET_ERROR, so int-returning calls can write
// return Fail(code). Calls returning SOCKET use SetLastError and INVALID_SOCKET instead.
int Fail(int winsockError) {
  SetLastError(winsockError);
  return SOCKET_ERROR;
}

// What a call needs of its socket, copied under the lock.
struct SocketView {
  int fd = -1;
  int type = SOCK_STREAM;
  bool nonBlocking = false;
  // True when the table's window is nonzero. Several calls then leave progress to the notifier
  // instead of waiting or polling themselves.
  bool selected = false;
  bool listening = false;
  Socket::Link link = Socket::Link::Idle;
  bool recvShut = false;
  bool sendShut = false;
  // First hard error recorded by FailFromErrno or FailTls. Receive, Send and SO_ERROR report it
  // before touching the system again.
  int hardError = 0;
  bool peerEnded = false;
  // Shared, so the channel stays alive for the rest of a call even when closesocket erases the
  // table entry meanwhile.
  std::shared_ptr<tls::Channel> tls;
};

// Copies the socket's state under the table lock so that the rest of the call runs unlocked. The
// copy can go stale, which is why writes go through Modify, which looks the handle up again.
bool View(SOCKET s, SocketView& view) {
  std::lock_guard<std::mutex> guard(Sockets().lock);
  const Socket* k = FindSocket(s);
  if (k == nullptr) {
    SetLastError(WSAENOTSOCK);
    return false;
  }
  view = SocketView{k->fd,       k->type,     k->nonBlocking, k->window != 0, k->listening, k->link,
                    k->recvShut, k->sendShut, k->hardError,   k->peerEnded,   k->tls};
  return true;
}

// Applies change to the live entry under the table lock. It does nothing when the handle was
// closed since View, so a late update is dropped rather than written to an erased entry.
template <class Change>
void Modify(SOCKET s, Change change) {
  std::lock_guard<std::mutex> guard(Sockets().lock);
  if (Socket* k = FindSocket(s)) change(*k);
}

// The notifier learns the end of a selected socket's connect; for any other
// socket it is looked up when a call depends on it.
void RefreshLink(SOCKET s, SocketView& v) {
  // Only an unselected socket still marked Connecting needs this. Example: a non-blocking connect
  // returned WSAEWOULDBLOCK; a later listen or shutdown calls this first, sees the descriptor
  // writable, and reads SO_ERROR to decide.
  if (v.link != Socket::Link::Connecting || v.selected) return;
  pollfd p{v.fd, POLLOUT, 0};
  // Not writable yet (or poll failed): the connect is still under way, so the link stays
  // Connecting.
  if (::poll(&p, 1, 0) <= 0) return;
  // SO_ERROR 0 means the connect succeeded. Any other value means it failed and the socket is
  // usable again as Idle. The read also clears the system's pending error.
  v.link = PendingSystemError(v.fd) == 0 ? Socket::Link::Connected : Socket::Link::Idle;
  Modify(s, [&](Socket& k) { k.link = v.link; });
}

// Errors after which the connection is gone for good.
bool IsHardError(int winsockError) {
  // Other errors, such as WSAEWOULDBLOCK or WSAEINVAL, leave the socket usable and are not
  // recorded.
  return winsockError == WSAECONNRESET || winsockError == WSAECONNABORTED ||
         winsockError == WSAENETRESET || winsockError == WSAETIMEDOUT;
}

// Maps the error, keeps the first hard one in the table, and fails. Example: recv gets ECONNRESET,
// which is recorded as WSAECONNRESET; a later send then fails with it at the hardError check
// without calling sendto.
int FailFromErrno(SOCKET s, int systemError) {
  const int error = WinsockError(systemError);
  if (IsHardError(error)) {
    Modify(s, [&](Socket& k) {
      if (k.hardError == 0) k.hardError = error;
    });
  }
  return Fail(error);
}

// Adds a new descriptor to the table under a fresh handle, or refuses it
// when it is too high. Handles count up and are never reused while the
// process runs, so a notice still queued for a closed socket can never be
// taken for one of a later socket. They stay below 2^31, since the layers
// above keep a handle in a signed 32-bit device number.
SOCKET Adopt(int fd, int type, Socket::Link link) {
  // The limit is on the descriptor's value, matching the iMaxSockets that WSAStartup reports. The
  // descriptor belongs to Adopt from here on, so every refusal closes it.
  if (fd >= kDescriptorLimit) {
    ::close(fd);
    Fail(WSAEMFILE);
    return INVALID_SOCKET;
  }
  SocketTable& table = Sockets();
  std::lock_guard<std::mutex> guard(table.lock);
  // Handle space used up. The descriptor is closed, as the caller has handed it over.
  if (table.lastHandle >= kLastHandle) {
    ::close(fd);
    Fail(WSAEMFILE);
    return INVALID_SOCKET;
  }
  // Fields not set here keep Socket's defaults, e.g. blocking and not selected.
  Socket k;
  k.fd = fd;
  k.type = type;
  k.link = link;
  // Pre-increment under the table lock, so concurrent Adopts get distinct handles.
  const SOCKET handle = ++table.lastHandle;
  table.sockets[handle] = k;
  return handle;
}

// Converts the caller's Winsock IPv4 address into the system's layout. namelen must cover the
// whole Winsock sockaddr_in; only AF_INET passes. Port and address are copied unchanged, staying
// in network byte order, and the rest of the system record is zeroed.
bool ToSystemAddress(const sockaddr* name, int namelen, ::sockaddr_in& out) {
  if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) {
    SetLastError(WSAEFAULT);
    return false;
  }
  sockaddr_in in;
  // Copied by value because the caller's pointer may point at another sockaddr type or be
  // unaligned.
  std::memcpy(&in, name, sizeof in);
  if (in.sin_family != AF_INET) {
    SetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  out = ::sockaddr_in{};
  out.sin_family = sys::kAfInet;
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  return true;
}

// Fills a caller's address record; false (WSAEFAULT) when it is too short.
bool CheckAddressBuffer(const sockaddr* name, const int* namelen) {
  // A null name passes, meaning the caller wants no address back. A non-null name needs a length
  // at least the size of sockaddr_in, e.g. *namelen of 8 fails before any system call.
  if (name != nullptr && (namelen == nullptr || *namelen < static_cast<int>(sizeof(sockaddr_in)))) {
    SetLastError(WSAEFAULT);
    return false;
  }
  return true;
}

// A null name leaves *namelen untouched. Otherwise *namelen is set to the record's size even when
// the caller's buffer was larger. Callers check the buffer with CheckAddressBuffer first.
void FromSystemAddress(const ::sockaddr_in& in, sockaddr* name, int* namelen) {
  if (name == nullptr) return;
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  std::memcpy(name, &out, sizeof out);
  *namelen = sizeof out;
}

bool SystemFlags(int flags, int allowed, int& out) {
  // Any bit outside allowed is refused, e.g. MSG_DONTROUTE on a receive, which allows only MSG_OOB
  // and MSG_PEEK.
  if ((flags & ~allowed) != 0) {
    SetLastError(WSAEOPNOTSUPP);
    return false;
  }
  // Each Winsock flag is translated bit by bit, since the two sides may number them differently.
  out = ((flags & MSG_OOB) ? sys::kMsgOob : 0) | ((flags & MSG_PEEK) ? sys::kMsgPeek : 0) |
        ((flags & MSG_DONTROUTE) ? sys::kMsgDontRoute : 0);
  return true;
}

// What a secured socket's step that did not finish asks a blocking call to
// wait for.
short WaitFor(tls::Step step) {
  // WantRead and any other step that did not finish wait for readable data.
  return step == tls::Step::WantWrite ? POLLOUT : POLLIN;
}

// recv on a secured socket: plaintext, after the handshake. A record holds
// at most 16 KiB, so a receive goes on to the records that have already
// arrived until the buffer is full: a reader asking for 32 KiB gets them
// with one notice, as it would from a plain socket, not with two.
int ReceiveTls(SOCKET s, const SocketView& v, char* buf, int len, bool peek) {
  tls::Channel& channel = *v.tls;
  int got = 0;
  for (;;) {
    tls::Step step = tls::Step::Done;
    // The handshake is driven from here when nothing else moved it, so a plain recv on a fresh
    // secured socket first completes it.
    if (!channel.HandshakeDone()) {
      // A selected socket's handshake is the notifier's to move on.
      if (v.selected) return Fail(WSAEWOULDBLOCK);
      step = channel.Handshake();
      // Handshake finished: the loop goes on to read plaintext.
      if (step == tls::Step::Done) continue;
    } else {
      // A zero-length receive returns 0 only after the handshake, which it still drives.
      if (len == 0) return 0;
      if (peek) {
        // A peek never accumulates: it returns what a single Peek gives, always at the start of
        // buf.
        const std::size_t n = channel.Peek(buf, static_cast<std::size_t>(len), step);
        if (step == tls::Step::Done) return static_cast<int>(n);
      } else {
        // Reads into the space left. Example: len 32768, first Read gives 16384, so it reads
        // again; if the next Read wants more input, the got > 0 check below returns 16384 rather
        // than waiting.
        const std::size_t n = channel.Read(buf + got, static_cast<std::size_t>(len - got), step);
        if (step == tls::Step::Done) {
          got += static_cast<int>(n);
          if (got < len) continue;
          return got;
        }
      }
      // The end is noted even behind data, so that the notice that follows
      // this receive is the close: the peer may wait for ours.
      if (step == tls::Step::Closed) {
        // got may be 0 here, which the caller takes as the orderly end of the stream.
        Modify(s, [](Socket& k) { k.tlsEnded = true; });
        return got;
      }
      // What was read is the answer; a failure that stopped it stays with
      // the channel and fails the next receive, which a read notice calls.
      if (got > 0) return got;
    }
    // Reached only with got == 0, so the failure is reported and recorded as the socket's hard
    // error.
    if (step == tls::Step::Failed) return FailTls(s, channel);
    // Non-blocking with nothing read: the caller retries when a notice arrives.
    if (v.nonBlocking) return Fail(WSAEWOULDBLOCK);
    // Blocks in the direction the channel asked for, then tries again. A cancel returns WSAEINTR.
    if (const int error = BlockingWait(v.fd, WaitFor(step))) return Fail(error);
  }
}

// send on a secured socket: plaintext, after the handshake.
int SendTls(SOCKET s, const SocketView& v, const char* buf, int len) {
  tls::Channel& channel = *v.tls;
  int sent = 0;
  for (;;) {
    tls::Step step = tls::Step::Done;
    if (!channel.HandshakeDone()) {
      if (v.selected) {
        // FD_WRITE follows the handshake's end.
        Reenable(s, FD_WRITE);
        return Fail(WSAEWOULDBLOCK);
      }
      // Unselected sockets drive the handshake themselves, waiting on its direction below when
      // blocking.
      step = channel.Handshake();
      if (step == tls::Step::Done) continue;
    } else {
      // All bytes taken. With len 0 this returns 0 as soon as the handshake is done.
      if (sent == len) return sent;
      const std::size_t n = channel.Write(buf + sent, static_cast<std::size_t>(len - sent), step);
      if (step == tls::Step::Done) {
        sent += static_cast<int>(n);
        // Non-blocking returns after the first accepted write, however partial; blocking keeps
        // writing until len is reached.
        if (v.nonBlocking || sent == len) return sent;
        continue;
      }
    }
    // Bytes already sent are reported as a success, so the error surfaces only on a later call.
    if (step == tls::Step::Failed || step == tls::Step::Closed)
      return sent > 0 ? sent : FailTls(s, channel);
    // FD_WRITE is re-enabled only when nothing was sent, so that the notifier announces when
    // writing is possible again.
    if (v.nonBlocking) {
      if (sent > 0) return sent;
      Reenable(s, FD_WRITE);
      return Fail(WSAEWOULDBLOCK);
    }
    // A cancel or wait failure after partial progress still reports the partial count.
    if (const int error = BlockingWait(v.fd, WaitFor(step))) return sent > 0 ? sent : Fail(error);
  }
}

int Receive(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  // Refuses before start-up and during this thread's blocking wait.
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!View(s, v)) return SOCKET_ERROR;
  int sysFlags = 0;
  // The order of checks fixes which error wins: unknown handle, then unsupported flag, then bad
  // buffer.
  if (!SystemFlags(flags, MSG_OOB | MSG_PEEK, sysFlags)) return SOCKET_ERROR;
  // A zero length with a null buffer is accepted.
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  // Only datagram sockets report the sender. On a stream socket from and fromlen are ignored and
  // left untouched.
  const bool wantsFrom = v.type == SOCK_DGRAM && from != nullptr;
  if (wantsFrom && !CheckAddressBuffer(from, fromlen)) return SOCKET_ERROR;
  // Any receive, also a failing one, enables FD_READ again.
  struct Rearm {
    SOCKET s;
    ~Rearm() { Reenable(s, FD_READ); }
  } rearm{s};
  // A recorded hard error is reported before a shutdown, and before any system call.
  if (v.hardError != 0) return Fail(v.hardError);
  if (v.recvShut) return Fail(WSAESHUTDOWN);
  // A secured socket has no urgent data. MSG_PEEK becomes a peek on the channel's plaintext.
  if (v.tls) {
    if (flags & MSG_OOB) return Fail(WSAEOPNOTSUPP);
    return ReceiveTls(s, v, buf, len, (flags & MSG_PEEK) != 0);
  }
  // A TCP stream whose FIN came reads 0 ahead of any later error.
  if (v.peerEnded && (flags & MSG_OOB) == 0) return 0;
  for (;;) {
    ::sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    // MSG_DONTWAIT is always used; blocking is emulated by BlockingWait so that the hook runs and
    // a cancel works. On a stream, n == 0 is the peer's end and is returned as 0.
    const ssize_t n = ::recvfrom(v.fd, buf, static_cast<size_t>(len), sysFlags | MSG_DONTWAIT,
                                 wantsFrom ? reinterpret_cast<::sockaddr*>(&peer) : nullptr,
                                 wantsFrom ? &peerLen : nullptr);
    if (n >= 0) {
      if (wantsFrom) FromSystemAddress(peer, from, fromlen);
      return static_cast<int>(n);
    }
    // An interrupted call is simply repeated.
    if (errno == EINTR) continue;
    // A non-blocking EAGAIN maps to WSAEWOULDBLOCK. Other errors may record a hard error.
    if (errno != EAGAIN || v.nonBlocking) return FailFromErrno(s, errno);
    // Waits for input and repeats the receive. A cancel gives WSAEINTR.
    if (const int error = BlockingWait(v.fd, POLLIN)) return Fail(error);
  }
}

int Send(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!View(s, v)) return SOCKET_ERROR;
  int sysFlags = 0;
  // Send allows MSG_OOB and MSG_DONTROUTE; MSG_PEEK fails with WSAEOPNOTSUPP.
  if (!SystemFlags(flags, MSG_OOB | MSG_DONTROUTE, sysFlags)) return SOCKET_ERROR;
  if (len < 0 || (buf == nullptr && len > 0)) return Fail(WSAEFAULT);
  ::sockaddr_in target{};
  // to counts only on datagram sockets. Without it, a datagram goes to the connected peer and a
  // stream ignores it.
  const bool hasTarget = v.type == SOCK_DGRAM && to != nullptr;
  // The target is validated before the hard error and shutdown checks.
  if (hasTarget && !ToSystemAddress(to, tolen, target)) return SOCKET_ERROR;
  if (v.hardError != 0) return Fail(v.hardError);
  if (v.sendShut) return Fail(WSAESHUTDOWN);
  if (v.tls) return (flags & MSG_OOB) ? Fail(WSAEOPNOTSUPP) : SendTls(s, v, buf, len);
  int sent = 0;
  for (;;) {
    // MSG_NOSIGNAL keeps a write to a broken connection from raising SIGPIPE, so it fails with
    // EPIPE instead, reported as WSAECONNRESET.
    const ssize_t n = ::sendto(v.fd, buf + sent, static_cast<size_t>(len - sent),
                               sysFlags | MSG_DONTWAIT | MSG_NOSIGNAL,
                               hasTarget ? reinterpret_cast<const ::sockaddr*>(&target) : nullptr,
                               hasTarget ? sizeof target : 0);
    if (n >= 0) {
      // Example: a blocking send of 100000 bytes where the system takes 65536, then EAGAIN, then
      // waits for POLLOUT, takes the remaining 34464 and returns 100000.
      sent += static_cast<int>(n);
      // A non-blocking send takes what fits; a blocking one all of it.
      if (v.nonBlocking || sent == len) return sent;
      continue;
    }
    if (errno == EINTR) continue;
    // FD_WRITE is re-enabled only when nothing was sent, as in SendTls.
    if (errno == EAGAIN && v.nonBlocking) {
      if (sent > 0) return sent;
      Reenable(s, FD_WRITE);
      return Fail(WSAEWOULDBLOCK);
    }
    // Once anything was sent, the count is returned and the error is left to the next call.
    if (errno != EAGAIN) return sent > 0 ? sent : FailFromErrno(s, errno);
    if (const int error = BlockingWait(v.fd, POLLOUT)) return sent > 0 ? sent : Fail(error);
  }
}

// Socket options: Winsock's (level, name) and the system's, and how the
// value is carried. The type is fixed when the socket is made and kept in
// the table, so it is answered without a system call: the socket layer asks
// for it on every notification to tell a live handle from a closed one.
enum class OptionKind { Bool, Int, Linger, DontLinger, Error, ReadOnlyBool, Type };
// Row of kOptions: the Winsock level and name looked up, the system pair used in the call, and the
// kind that picks the value conversion.
struct OptionMapping {
  int level;
  int name;
  int sysLevel;
  int sysName;
  OptionKind kind;
};
// SO_LINGER and SO_DONTLINGER both act on the system's linger option; DontLinger inverts its
// l_onoff.
constexpr OptionMapping kOptions[] = {
    {SOL_SOCKET, SO_DEBUG, sys::kSolSocket, sys::kSoDebug, OptionKind::Bool},
    {SOL_SOCKET, SO_ACCEPTCONN, sys::kSolSocket, sys::kSoAcceptConn, OptionKind::ReadOnlyBool},
    {SOL_SOCKET, SO_REUSEADDR, sys::kSolSocket, sys::kSoReuseAddr, OptionKind::Bool},
    {SOL_SOCKET, SO_KEEPALIVE, sys::kSolSocket, sys::kSoKeepAlive, OptionKind::Bool},
    {SOL_SOCKET, SO_DONTROUTE, sys::kSolSocket, sys::kSoDontRoute, OptionKind::Bool},
    {SOL_SOCKET, SO_BROADCAST, sys::kSolSocket, sys::kSoBroadcast, OptionKind::Bool},
    {SOL_SOCKET, SO_LINGER, sys::kSolSocket, sys::kSoLinger, OptionKind::Linger},
    {SOL_SOCKET, SO_DONTLINGER, sys::kSolSocket, sys::kSoLinger, OptionKind::DontLinger},
    {SOL_SOCKET, SO_OOBINLINE, sys::kSolSocket, sys::kSoOobInline, OptionKind::Bool},
    {SOL_SOCKET, SO_SNDBUF, sys::kSolSocket, sys::kSoSndBuf, OptionKind::Int},
    {SOL_SOCKET, SO_RCVBUF, sys::kSolSocket, sys::kSoRcvBuf, OptionKind::Int},
    {SOL_SOCKET, SO_SNDLOWAT, sys::kSolSocket, sys::kSoSndLowat, OptionKind::Int},
    {SOL_SOCKET, SO_RCVLOWAT, sys::kSolSocket, sys::kSoRcvLowat, OptionKind::Int},
    {SOL_SOCKET, SO_ERROR, sys::kSolSocket, sys::kSoError, OptionKind::Error},
    {SOL_SOCKET, SO_TYPE, sys::kSolSocket, sys::kSoType, OptionKind::Type},
    {IPPROTO_TCP, TCP_NODELAY, sys::kIpprotoTcp, sys::kTcpNoDelay, OptionKind::Bool},
};

const OptionMapping* FindOption(int level, int name) {
  // IPPROTO_IP passes as a level but has no rows, so its options end with WSAENOPROTOOPT. Unknown
  // levels get WSAEINVAL.
  if (level != SOL_SOCKET && level != IPPROTO_TCP && level != IPPROTO_IP) {
    SetLastError(WSAEINVAL);
    return nullptr;
  }
  for (const OptionMapping& o : kOptions)
    if (o.level == level && o.name == name) return &o;
  SetLastError(WSAENOPROTOOPT);
  return nullptr;
}

}  // namespace

// A failure the channel cannot name is reported as WSATLS_CONNECTION, so a failed channel never
// reports 0. The code is also kept as the hard error, so later calls fail with it without touching
// the channel.
int FailTls(SOCKET s, const tls::Channel& channel) {
  const int error = tls::FailureError(channel.LastFailure());
  const int reported = error != 0 ? error : WSATLS_CONNECTION;
  Modify(s, [&](Socket& k) {
    if (k.hardError == 0) k.hardError = reported;
  });
  return Fail(reported);
}

// Reads SO_ERROR, which also clears it. The result is a system code, 0 when none is pending; a
// failure to read it returns the getsockopt errno instead.
int PendingSystemError(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, sys::kSolSocket, sys::kSoError, &error, &len) != 0) return errno;
  return error;
}

// Function-local static: built on first use, also when called during static initialisation in
// other objects.
SocketTable& Sockets() {
  static SocketTable table;
  return table;
}

// The caller must hold Sockets().lock. The pointer stays valid only while it does.
Socket* FindSocket(SOCKET s) {
  auto& sockets = Sockets().sockets;
  auto it = sockets.find(s);
  return it == sockets.end() ? nullptr : &it->second;
}

int WinsockError(int systemError) {
  // EAI_SYSTEM means the resolver's real cause is in errno.
  if (systemError == EAI_SYSTEM) systemError = errno;
  for (const ErrorMapping& m : kErrors)
    if (m.system == systemError) return m.winsock;
  return WSASYSCALLFAILURE;
}

void SetLastError(int winsockError) {
  t_lastError = winsockError;
}

// WSACancelBlockingCall, WSAIsBlocking and WSAGetLastError skip this check, so that a blocking
// hook can still call them.
bool Enter() {
  if (g_startups.load() == 0) {
    SetLastError(WSANOTINITIALISED);
    return false;
  }
  if (t_blocking) {
    SetLastError(WSAEINPROGRESS);
    return false;
  }
  return true;
}

}  // namespace wsock

using wsock::Enter;
using wsock::Fail;
using wsock::SetLastError;
using wsock::Socket;
using wsock::SocketView;

// Empty for an unknown handle or a plain socket. It takes the table lock itself and never sets the
// last error.
std::string WSAGetTlsDetail(SOCKET s) {
  std::lock_guard<std::mutex> guard(wsock::Sockets().lock);
  const Socket* k = wsock::FindSocket(s);
  return k != nullptr && k->tls ? k->tls->Detail() : std::string();
}

// Reports errors by return value, not through the last error. WSADATA is filled before the version
// check, so even a refused caller learns that 1.1 is offered.
int WSAStartup(WORD wVersionRequested, WSADATA* lpWSAData) {
  if (lpWSAData == nullptr) return WSAEFAULT;
  // Low byte major, high byte minor. MAKEWORD(1,1) is accepted, 1.0 is refused, and 2.0 is
  // accepted and answered with 1.1.
  const unsigned major = wVersionRequested & 0xFF;
  const unsigned minor = (wVersionRequested >> 8) & 0xFF;
  *lpWSAData = WSADATA{};
  lpWSAData->wVersion = MAKEWORD(1, 1);
  lpWSAData->wHighVersion = MAKEWORD(1, 1);
  std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription,
                "TKV Setup Windows Sockets 1.1 over POSIX sockets");
  std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
  lpWSAData->iMaxSockets = wsock::kDescriptorLimit;
  lpWSAData->iMaxUdpDg = 65467;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  std::lock_guard<std::mutex> guard(wsock::g_startLock);
  // Counted only on success. Each counted start-up needs its own WSACleanup.
  ++wsock::g_startups;
  return 0;
}

int WSACleanup() {
  // Fails before start-up, and inside a blocking wait.
  if (!Enter()) return SOCKET_ERROR;
  std::vector<Socket> closing;
  {
    std::lock_guard<std::mutex> guard(wsock::g_startLock);
    // Earlier clean-ups only decrement; the table is emptied only when the count reaches zero.
    if (--wsock::g_startups > 0) return 0;
    // The last clean-up closes what is still open, as Winsock does.
    wsock::SocketTable& table = wsock::Sockets();
    // Both locks are held in this order while the table is copied and cleared, so no call finds a
    // socket that is about to close.
    std::lock_guard<std::mutex> tableGuard(table.lock);
    for (auto& [s, k] : table.sockets)
      closing.push_back(k);
    table.sockets.clear();
  }
  // Closing happens after both locks are released, using the copies taken above.
  for (const Socket& k : closing) {
    if (k.registered) UnwatchFd(k.fd);
    ::close(k.fd);
  }
  return 0;
}

void WSASetLastError(int iError) {
  SetLastError(iError);
}

int WSAGetLastError() {
  return wsock::t_lastError;
}

// Nonzero only while BlockingWait runs on this thread, that is, from within the hook.
BOOL WSAIsBlocking() {
  return wsock::t_blocking ? 1 : 0;
}

// Enter refuses during a blocking wait, so a hook cannot replace itself mid-call. The previous
// value is DefaultBlockingHook when none was set, so handing it back removes the hook.
FARPROC WSASetBlockingHook(FARPROC lpBlockFunc) {
  if (!Enter()) return nullptr;
  if (lpBlockFunc == nullptr) {
    SetLastError(WSAEFAULT);
    return nullptr;
  }
  FARPROC previous = wsock::t_hook ? wsock::t_hook : &wsock::DefaultBlockingHook;
  wsock::t_hook = lpBlockFunc == &wsock::DefaultBlockingHook ? nullptr : lpBlockFunc;
  return previous;
}

// Only this thread's hook is removed; other threads keep theirs.
int WSAUnhookBlockingHook() {
  if (!Enter()) return SOCKET_ERROR;
  wsock::t_hook = nullptr;
  return 0;
}

// Enter is skipped on purpose, as this is only valid while t_blocking is set. BlockingWait notices
// the flag after the hook returns and ends with WSAEINTR.
int WSACancelBlockingCall() {
  if (wsock::g_startups.load() == 0) return Fail(WSANOTINITIALISED);
  if (!wsock::t_blocking) return Fail(WSAEINVAL);
  wsock::t_cancelled = true;
  return 0;
}

SOCKET socket(int af, int type, int protocol) {
  if (!Enter()) return INVALID_SOCKET;
  // Only IPv4 is supported.
  if (af != AF_INET) {
    SetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  int sysType = 0;
  // Protocol 0 takes the type's default. A mismatch on a known type, e.g. SOCK_STREAM with
  // IPPROTO_UDP, gives WSAEPROTONOSUPPORT; an unknown type gives WSAESOCKTNOSUPPORT.
  if (type == SOCK_STREAM && (protocol == 0 || protocol == IPPROTO_TCP)) {
    sysType = sys::kSockStream;
  } else if (type == SOCK_DGRAM && (protocol == 0 || protocol == IPPROTO_UDP)) {
    sysType = sys::kSockDgram;
  } else {
    SetLastError(type == SOCK_STREAM || type == SOCK_DGRAM ? WSAEPROTONOSUPPORT
                                                           : WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  // The descriptor is always non-blocking; blocking calls wait themselves.
  const int fd = ::socket(sys::kAfInet, sysType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Descriptor exhaustion surfaces here as EMFILE or ENFILE, both mapped to WSAEMFILE.
  if (fd < 0) {
    SetLastError(wsock::WinsockError(errno));
    return INVALID_SOCKET;
  }
  // Adopt may still refuse, after closing the descriptor.
  return wsock::Adopt(fd, type, Socket::Link::Idle);
}

int closesocket(SOCKET s) {
  if (!Enter()) return SOCKET_ERROR;
  // The entry is copied and erased under one lock, so no other call can find the handle
  // afterwards. The copy's shared tls pointer keeps the channel alive for the steps below.
  Socket k;
  {
    std::lock_guard<std::mutex> guard(wsock::Sockets().lock);
    Socket* found = wsock::FindSocket(s);
    if (found == nullptr) return Fail(WSAENOTSOCK);
    k = *found;
    wsock::Sockets().sockets.erase(s);
  }
  if (k.registered) UnwatchFd(k.fd);
  // A resumeOwner is checked only after a finished handshake. The owner is looked up again under
  // the lock, since it may have been closed already; then nothing is stored.
  if (k.tls && k.tls->HandshakeDone() && k.resumeOwner != INVALID_SOCKET) {
    // The session this connection ends with (a new ticket, under TLS 1.3)
    // is the one the next resumption must offer.
    if (tls::SessionRef latest = k.tls->CurrentSession()) {
      std::lock_guard<std::mutex> guard(wsock::Sockets().lock);
      if (Socket* owner = wsock::FindSocket(k.resumeOwner)) owner->latestSession = latest;
    }
  }
  // The secured session is ended before the descriptor closes.
  if (k.tls) k.tls->Shutdown();
  ::close(k.fd);
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  ::sockaddr_in address;
  // The address is validated before the system sees it, so a short record or a non-IPv4 family
  // fails here.
  if (!wsock::ToSystemAddress(name, namelen, address)) return SOCKET_ERROR;
  if (::bind(v.fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) != 0)
    return wsock::FailFromErrno(s, errno);
  return 0;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  ::sockaddr_in address;
  // Address errors take precedence over state errors.
  if (!wsock::ToSystemAddress(name, namelen, address)) return SOCKET_ERROR;
  const bool stream = v.type == SOCK_STREAM;
  // Lets a finished non-blocking connect count as Connected or Idle before the state checks.
  wsock::RefreshLink(s, v);
  if (stream) {
    if (v.listening) return Fail(WSAEINVAL);
    if (v.link == Socket::Link::Connected) return Fail(WSAEISCONN);
    if (v.link == Socket::Link::Connecting) return Fail(WSAEALREADY);
    // The system would take "any" as this host; Winsock refuses it.
    if (address.sin_addr.s_addr == 0 || address.sin_port == 0) return Fail(WSAEADDRNOTAVAIL);
  }
  const auto setLink = [&](Socket::Link link) {
    wsock::Modify(s, [&](Socket& k) { k.link = link; });
  };
  // On datagram sockets this only sets a default peer and succeeds at once. A stream may also
  // succeed at once.
  if (::connect(v.fd, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) == 0) {
    // A selected socket still learns of the connection through FD_CONNECT.
    setLink(stream && v.selected ? Socket::Link::Connecting : Socket::Link::Connected);
    wsock::UpdateWatch(s);
    return 0;
  }
  // Any error other than EINPROGRESS fails the call immediately.
  if (errno != EINPROGRESS) return wsock::FailFromErrno(s, errno);
  // Marked before any wait, so that select and RefreshLink treat the socket as connecting.
  setLink(Socket::Link::Connecting);
  // Completion is learned later through RefreshLink, select or the notifier.
  if (v.nonBlocking) {
    wsock::UpdateWatch(s);
    return Fail(WSAEWOULDBLOCK);
  }
  // A cancel or wait failure puts the link back to Idle.
  if (const int error = wsock::BlockingWait(v.fd, POLLOUT)) {
    setLink(Socket::Link::Idle);
    return Fail(error);
  }
  // POLLOUT also comes after a failed connect, so SO_ERROR decides, e.g. ECONNREFUSED becomes
  // WSAECONNREFUSED.
  if (const int error = wsock::PendingSystemError(v.fd)) {
    setLink(Socket::Link::Idle);
    return Fail(wsock::WinsockError(error));
  }
  setLink(Socket::Link::Connected);
  return 0;
}

int listen(SOCKET s, int backlog) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  if (v.type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  wsock::RefreshLink(s, v);
  // Both a connected socket and one still connecting are refused.
  if (v.link != Socket::Link::Idle) return Fail(WSAEISCONN);
  // Winsock listens only on a bound socket; the system would bind it.
  ::sockaddr_in local{};
  socklen_t len = sizeof local;
  // Port 0 means the socket was never bound.
  if (::getsockname(v.fd, reinterpret_cast<::sockaddr*>(&local), &len) != 0 || local.sin_port == 0)
    return Fail(WSAEINVAL);
  // A backlog of 0 or below is raised to 1, e.g. -5 becomes 1.
  if (::listen(v.fd, std::max(backlog, 1)) != 0) return wsock::FailFromErrno(s, errno);
  wsock::Modify(s, [](Socket& k) { k.listening = true; });
  wsock::UpdateWatch(s);
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  if (!Enter()) return INVALID_SOCKET;
  SocketView v;
  if (!wsock::View(s, v)) return INVALID_SOCKET;
  // Only a socket that listen accepted can accept.
  if (!v.listening) {
    SetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  if (!wsock::CheckAddressBuffer(addr, addrlen)) return INVALID_SOCKET;
  // Every return after this point, including failures, re-enables FD_ACCEPT.
  struct Rearm {
    SOCKET s;
    ~Rearm() { wsock::Reenable(s, FD_ACCEPT); }
  } rearm{s};
  for (;;) {
    ::sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    // The new descriptor gets the same non-blocking and close-on-exec setup as one from socket().
    const int fd = ::accept4(v.fd, reinterpret_cast<::sockaddr*>(&peer), &peerLen,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      const SOCKET accepted = wsock::Adopt(fd, SOCK_STREAM, Socket::Link::Connected);
      // Adopt has already closed the descriptor and set WSAEMFILE.
      if (accepted == INVALID_SOCKET) return INVALID_SOCKET;
      wsock::InheritSelection(s, accepted);
      // A null addr leaves addrlen untouched.
      wsock::FromSystemAddress(peer, addr, addrlen);
      return accepted;
    }
    if (errno == EINTR) continue;
    // Non-blocking with no pending connection gives WSAEWOULDBLOCK; other errors are mapped.
    if (errno != EAGAIN || v.nonBlocking) {
      wsock::FailFromErrno(s, errno);
      return INVALID_SOCKET;
    }
    // Waits until a connection is pending and accepts again. A cancel gives WSAEINTR.
    if (const int error = wsock::BlockingWait(v.fd, POLLIN)) {
      SetLastError(error);
      return INVALID_SOCKET;
    }
  }
}

int recv(SOCKET s, char* buf, int len, int flags) {
  // A null from means no sender address is returned, even on datagram sockets.
  return wsock::Receive(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  return wsock::Receive(s, buf, len, flags, from, fromlen);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  // With no target, a datagram socket sends to its connected peer.
  return wsock::Send(s, buf, len, flags, nullptr, 0);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  return wsock::Send(s, buf, len, flags, to, tolen);
}

int shutdown(SOCKET s, int how) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  int sysHow = 0;
  // An unknown how fails before the system is called.
  switch (how) {
    case SD_RECEIVE:
      sysHow = SHUT_RD;
      break;
    case SD_SEND:
      sysHow = SHUT_WR;
      break;
    case SD_BOTH:
      sysHow = SHUT_RDWR;
      break;
    default:
      return Fail(WSAEINVAL);
  }
  // Brings the link up to date, so that the ENOTCONN allowance below also covers a finished
  // non-blocking connect.
  wsock::RefreshLink(s, v);
  if (::shutdown(v.fd, sysHow) != 0) {
    // The system forgets the connection once both sides closed it or it was
    // reset; for Winsock a socket that was connected stays so until it is
    // closed, and shutting it down then is no error.
    if (errno != ENOTCONN || v.link != Socket::Link::Connected)
      return wsock::FailFromErrno(s, errno);
  }
  // SD_RECEIVE marks receiving only, SD_SEND sending only, SD_BOTH both. Later receives or sends
  // then fail with WSAESHUTDOWN before any system call.
  wsock::Modify(s, [&](Socket& k) {
    if (how != SD_SEND) k.recvShut = true;
    if (how != SD_RECEIVE) k.sendShut = true;
  });
  wsock::UpdateWatch(s);
  return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  // Unlike recvfrom, a null name is an error here.
  if (name == nullptr || !wsock::CheckAddressBuffer(name, namelen)) return Fail(WSAEFAULT);
  ::sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(v.fd, reinterpret_cast<::sockaddr*>(&local), &len) != 0)
    return wsock::FailFromErrno(s, errno);
  // An unbound socket has no name under Winsock.
  if (local.sin_port == 0) return Fail(WSAEINVAL);
  wsock::FromSystemAddress(local, name, namelen);
  return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  // A null name is an error here too; an unconnected socket fails through the system's ENOTCONN.
  if (name == nullptr || !wsock::CheckAddressBuffer(name, namelen)) return Fail(WSAEFAULT);
  ::sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(v.fd, reinterpret_cast<::sockaddr*>(&peer), &len) != 0)
    return wsock::FailFromErrno(s, errno);
  wsock::FromSystemAddress(peer, name, namelen);
  return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  const wsock::OptionMapping* o = wsock::FindOption(level, optname);
  if (o == nullptr) return SOCKET_ERROR;
  // SO_ERROR, SO_ACCEPTCONN and SO_TYPE can only be read.
  if (o->kind == wsock::OptionKind::Error || o->kind == wsock::OptionKind::ReadOnlyBool ||
      o->kind == wsock::OptionKind::Type)
    return Fail(WSAENOPROTOOPT);
  int result = 0;
  if (o->kind == wsock::OptionKind::Linger) {
    // The caller's record is Winsock's linger, converted field by field to the system's, with
    // l_onoff normalised to 0 or 1.
    if (optval == nullptr || optlen < static_cast<int>(sizeof(linger))) return Fail(WSAEFAULT);
    linger in;
    std::memcpy(&in, optval, sizeof in);
    ::linger out{in.l_onoff != 0 ? 1 : 0, in.l_linger};
    result = ::setsockopt(v.fd, o->sysLevel, o->sysName, &out, sizeof out);
  } else {
    // A longer optlen is accepted; only the first int is read.
    if (optval == nullptr || optlen < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
    int value = 0;
    std::memcpy(&value, optval, sizeof value);
    if (o->kind == wsock::OptionKind::DontLinger) {
      ::linger out{value != 0 ? 0 : 1, 0};
      result = ::setsockopt(v.fd, o->sysLevel, o->sysName, &out, sizeof out);
    } else {
      // Booleans are normalised to 0 or 1. Int options, such as buffer sizes, pass through
      // unchanged.
      if (o->kind == wsock::OptionKind::Bool) value = value != 0 ? 1 : 0;
      result = ::setsockopt(v.fd, o->sysLevel, o->sysName, &value, sizeof value);
    }
  }
  return result == 0 ? 0 : wsock::FailFromErrno(s, errno);
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  const wsock::OptionMapping* o = wsock::FindOption(level, optname);
  if (o == nullptr) return SOCKET_ERROR;
  // Every option but SO_LINGER needs an int-sized buffer.
  const int need =
      o->kind == wsock::OptionKind::Linger ? static_cast<int>(sizeof(linger)) : sizeof(int);
  if (optval == nullptr || optlen == nullptr || *optlen < need) return Fail(WSAEFAULT);
  if (o->kind == wsock::OptionKind::Linger || o->kind == wsock::OptionKind::DontLinger) {
    ::linger in{};
    socklen_t len = sizeof in;
    if (::getsockopt(v.fd, o->sysLevel, o->sysName, &in, &len) != 0)
      return wsock::FailFromErrno(s, errno);
    if (o->kind == wsock::OptionKind::Linger) {
      // The system's int fields are narrowed to Winsock's u_short fields.
      const linger out{static_cast<u_short>(in.l_onoff != 0 ? 1 : 0),
                       static_cast<u_short>(in.l_linger)};
      std::memcpy(optval, &out, sizeof out);
    } else {
      // SO_DONTLINGER reads TRUE when lingering is off.
      const BOOL out = in.l_onoff == 0 ? 1 : 0;
      std::memcpy(optval, &out, sizeof out);
    }
    *optlen = need;
    return 0;
  }
  int value = 0;
  if (o->kind == wsock::OptionKind::Error) {
    // A recorded hard error takes precedence. Otherwise the system's pending error is read, which
    // also clears it, and is mapped.
    value = v.hardError;
    if (value == 0) {
      const int pending = wsock::PendingSystemError(v.fd);
      value = pending == 0 ? 0 : wsock::WinsockError(pending);
    }
  } else if (o->kind == wsock::OptionKind::Type) {
    // SOCK_STREAM and SOCK_DGRAM have the same numbers on both sides.
    value = v.type;
  } else {
    socklen_t len = sizeof value;
    if (::getsockopt(v.fd, o->sysLevel, o->sysName, &value, &len) != 0)
      return wsock::FailFromErrno(s, errno);
    // Boolean options read as exactly 0 or 1.
    if (o->kind == wsock::OptionKind::Bool || o->kind == wsock::OptionKind::ReadOnlyBool)
      value = value != 0 ? 1 : 0;
  }
  // *optlen is set to the size written, even when the caller's buffer was larger.
  std::memcpy(optval, &value, sizeof value);
  *optlen = need;
  return 0;
}

int ioctlsocket(SOCKET s, std::int32_t cmd, u_long* argp) {
  if (!Enter()) return SOCKET_ERROR;
  SocketView v;
  if (!wsock::View(s, v)) return SOCKET_ERROR;
  if (argp == nullptr) return Fail(WSAEFAULT);
  switch (cmd) {
    case FIONBIO: {
      bool refused = false;
      // Only the table's flag changes; the descriptor is always non-blocking, and the flag decides
      // whether calls wait.
      wsock::Modify(s, [&](Socket& k) {
        // A selected socket stays non-blocking.
        if (*argp == 0 && k.window != 0)
          refused = true;
        else
          k.nonBlocking = *argp != 0;
      });
      return refused ? Fail(WSAEINVAL) : 0;
    }
    case FIONREAD: {
      int waiting = 0;
      // A secured socket reports plaintext already held by the channel, not raw bytes. A listening
      // socket reports 0 without asking the system.
      if (v.tls)
        waiting = static_cast<int>(v.tls->Pending());
      else if (!v.listening && ::ioctl(v.fd, sys::kFionRead, &waiting) != 0)
        return wsock::FailFromErrno(s, errno);
      *argp = static_cast<u_long>(waiting);
      return 0;
    }
    case SIOCATMARK: {
      // Winsock answers TRUE when no urgent data is waiting to be read.
      int atMark = 0;
      // Traced: no urgent data gives TRUE, urgent data at the mark gives TRUE, and urgent data
      // before the mark gives FALSE.
      if (::ioctl(v.fd, sys::kSiocAtMark, &atMark) != 0) return wsock::FailFromErrno(s, errno);
      pollfd p{v.fd, POLLPRI, 0};
      const bool urgent = ::poll(&p, 1, 0) > 0 && (p.revents & POLLPRI) != 0;
      *argp = (!urgent || atMark != 0) ? 1 : 0;
      return 0;
    }
    default:
      return Fail(WSAEINVAL);
  }
}

int select(int /*nfds: ignored, as by Winsock*/, fd_set* readfds, fd_set* writefds,
           fd_set* exceptfds, const timeval* timeout) {
  if (!Enter()) return SOCKET_ERROR;
  struct Watched {
    SOCKET s;
    bool connecting;
  };
  std::vector<pollfd> polls;
  std::vector<Watched> watched;
  {
    std::lock_guard<std::mutex> guard(wsock::Sockets().lock);
    for (fd_set* set : {readfds, writefds, exceptfds}) {
      if (set == nullptr) continue;
      // Checked under the table lock. An oversized set or an unknown handle fails before anything
      // is polled.
      if (set->fd_count > WS_FD_SETSIZE) return Fail(WSAEINVAL);
      for (u_int i = 0; i < set->fd_count; ++i) {
        const SOCKET s = set->fd_array[i];
        const Socket* k = wsock::FindSocket(s);
        if (k == nullptr) return Fail(WSAENOTSOCK);
        // A socket listed in several sets gets one pollfd whose events are merged.
        auto it = std::find_if(watched.begin(), watched.end(),
                               [&](const Watched& w) { return w.s == s; });
        // Taken before any push_back, so for a new socket it equals the index of the entry about
        // to be added.
        std::size_t index = static_cast<std::size_t>(it - watched.begin());
        if (it == watched.end()) {
          // The link is read once here, so a connect that ends during the wait is still judged as
          // connecting.
          watched.push_back({s, k->link == Socket::Link::Connecting});
          polls.push_back(pollfd{k->fd, 0, 0});
        }
        polls[index].events |= set == readfds ? POLLIN : set == writefds ? POLLOUT : POLLPRI;
      }
    }
  }
  // All sets null or empty is an error rather than a sleep.
  if (polls.empty()) return Fail(WSAEINVAL);
  int timeoutMs = -1;
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Microseconds are rounded up, e.g. 1 s 1500 µs gives 1002 ms; the total is capped at INT_MAX.
    // A null timeout waits indefinitely, and zero returns at once.
    const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 +
                         (static_cast<long long>(timeout->tv_usec) + 999) / 1000;
    timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
  }
  int n;
  do {
    n = ::poll(polls.data(), polls.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  // EINTR restarts the poll; other failures are mapped.
  if (n < 0) return Fail(wsock::WinsockError(errno));
  // A failed connect shows in the exception set, not as writable.
  const auto ready = [&](const fd_set* set, std::size_t i) {
    const short r = polls[i].revents;
    const bool failed = (r & POLLERR) != 0;
    // A connecting socket never shows as readable, since a failed connect's POLLERR would
    // otherwise make it look readable.
    if (set == readfds) return (r & (POLLIN | POLLHUP | POLLERR)) != 0 && !watched[i].connecting;
    if (set == writefds) return (r & POLLOUT) != 0 && !(watched[i].connecting && failed);
    return (r & POLLPRI) != 0 || (watched[i].connecting && failed);
  };
  int count = 0;
  for (fd_set* set : {readfds, writefds, exceptfds}) {
    if (set == nullptr) continue;
    // Each set is rebuilt to hold only its ready sockets.
    fd_set result{};
    for (u_int i = 0; i < set->fd_count; ++i) {
      const SOCKET s = set->fd_array[i];
      // Always found, since every listed socket was added above.
      const auto it =
          std::find_if(watched.begin(), watched.end(), [&](const Watched& w) { return w.s == s; });
      if (ready(set, static_cast<std::size_t>(it - watched.begin()))) FdSet(s, result);
    }
    *set = result;
    // Counts are summed over the sets, so a socket ready in two sets counts twice.
    count += static_cast<int>(result.fd_count);
  }
  return count;
}

// Export names paired with function addresses, including functions defined in the notification and
// name-service files. The _fn type given to ProcAddressOf fixes the signature each address is
// taken with.
std::vector<ProcEntry> WinsockEntryPoints() {
  return {
      {"accept", ProcAddressOf<accept_fn>(&accept)},
      {"bind", ProcAddressOf<bind_fn>(&bind)},
      {"closesocket", ProcAddressOf<closesocket_fn>(&closesocket)},
      {"connect", ProcAddressOf<connect_fn>(&connect)},
      {"ioctlsocket", ProcAddressOf<ioctlsocket_fn>(&ioctlsocket)},
      {"getpeername", ProcAddressOf<getpeername_fn>(&getpeername)},
      {"getsockname", ProcAddressOf<getsockname_fn>(&getsockname)},
      {"getsockopt", ProcAddressOf<getsockopt_fn>(&getsockopt)},
      {"htonl", ProcAddressOf<htonl_fn>(&htonl)},
      {"htons", ProcAddressOf<htons_fn>(&htons)},
      {"inet_addr", ProcAddressOf<inet_addr_fn>(&inet_addr)},
      {"inet_ntoa", ProcAddressOf<inet_ntoa_fn>(&inet_ntoa)},
      {"listen", ProcAddressOf<listen_fn>(&listen)},
      {"ntohl", ProcAddressOf<ntohl_fn>(&ntohl)},
      {"ntohs", ProcAddressOf<ntohs_fn>(&ntohs)},
      {"recv", ProcAddressOf<recv_fn>(&recv)},
      {"recvfrom", ProcAddressOf<recvfrom_fn>(&recvfrom)},
      {"select", ProcAddressOf<select_fn>(&select)},
      {"send", ProcAddressOf<send_fn>(&send)},
      {"sendto", ProcAddressOf<sendto_fn>(&sendto)},
      {"setsockopt", ProcAddressOf<setsockopt_fn>(&setsockopt)},
      {"shutdown", ProcAddressOf<shutdown_fn>(&shutdown)},
      {"socket", ProcAddressOf<socket_fn>(&socket)},
      {"gethostbyaddr", ProcAddressOf<gethostbyaddr_fn>(&gethostbyaddr)},
      {"gethostbyname", ProcAddressOf<gethostbyname_fn>(&gethostbyname)},
      {"gethostname", ProcAddressOf<gethostname_fn>(&gethostname)},
      {"getservbyport", ProcAddressOf<getservbyport_fn>(&getservbyport)},
      {"getservbyname", ProcAddressOf<getservbyname_fn>(&getservbyname)},
      {"getprotobynumber", ProcAddressOf<getprotobynumber_fn>(&getprotobynumber)},
      {"getprotobyname", ProcAddressOf<getprotobyname_fn>(&getprotobyname)},
      {"WSAStartup", ProcAddressOf<WSAStartup_fn>(&WSAStartup)},
      {"WSACleanup", ProcAddressOf<WSACleanup_fn>(&WSACleanup)},
      {"WSASetLastError", ProcAddressOf<WSASetLastError_fn>(&WSASetLastError)},
      {"WSAGetLastError", ProcAddressOf<WSAGetLastError_fn>(&WSAGetLastError)},
      {"WSAIsBlocking", ProcAddressOf<WSAIsBlocking_fn>(&WSAIsBlocking)},
      {"WSAUnhookBlockingHook", ProcAddressOf<WSAUnhookBlockingHook_fn>(&WSAUnhookBlockingHook)},
      {"WSASetBlockingHook", ProcAddressOf<WSASetBlockingHook_fn>(&WSASetBlockingHook)},
      {"WSACancelBlockingCall", ProcAddressOf<WSACancelBlockingCall_fn>(&WSACancelBlockingCall)},
      {"WSAAsyncGetServByName", ProcAddressOf<WSAAsyncGetServByName_fn>(&WSAAsyncGetServByName)},
      {"WSAAsyncGetServByPort", ProcAddressOf<WSAAsyncGetServByPort_fn>(&WSAAsyncGetServByPort)},
      {"WSAAsyncGetProtoByName", ProcAddressOf<WSAAsyncGetProtoByName_fn>(&WSAAsyncGetProtoByName)},
      {"WSAAsyncGetProtoByNumber",
       ProcAddressOf<WSAAsyncGetProtoByNumber_fn>(&WSAAsyncGetProtoByNumber)},
      {"WSAAsyncGetHostByName", ProcAddressOf<WSAAsyncGetHostByName_fn>(&WSAAsyncGetHostByName)},
      {"WSAAsyncGetHostByAddr", ProcAddressOf<WSAAsyncGetHostByAddr_fn>(&WSAAsyncGetHostByAddr)},
      {"WSACancelAsyncRequest", ProcAddressOf<WSACancelAsyncRequest_fn>(&WSACancelAsyncRequest)},
      {"WSAAsyncSelect", ProcAddressOf<WSAAsyncSelect_fn>(&WSAAsyncSelect)},
  };
}

// Functions beyond the standard set, kept apart so that RegisterWinsockModule appends them after
// the standard ones.
std::vector<ProcEntry> WinsockExtensionPoints() {
  return {
      {"WSAStartTls", ProcAddressOf<WSAStartTls_fn>(&WSAStartTls)},
      {"WSAGetTlsDetail", ProcAddressOf<WSAGetTlsDetail_fn>(&WSAGetTlsDetail)},
  };
}

// Registers both lists together under one module name, with the standard names first.
void RegisterWinsockModule() {
  std::vector<ProcEntry> entries = WinsockEntryPoints();
  const std::vector<ProcEntry> extensions = WinsockExtensionPoints();
  entries.insert(entries.end(), extensions.begin(), extensions.end());
  RegisterModule("WSOCK32", entries);
}

namespace {
// The module is in the table before main runs, as a system DLL is always
// there to be loaded. The library is linked whole (platform/winsock's
// CMakeLists.txt), so this object is kept although nothing names it.
const bool g_registered = (RegisterWinsockModule(), true);
}  // namespace

}  // namespace platform
