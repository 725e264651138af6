// A connection of the Winsock device layer: the receive and send rings and
// the telnet coding between them and the socket.
#include <algorithm>
#include <cstring>

#include "socket/AwWnsock.h"

using platform::SOCKET;

// Names the connection whose send or receive runs, for the report of a
// failure on its missing peer socket.
class TWsIoScope {
 public:
  // The slot is the device socket's ioConnection_; the previous value is kept and put back by the
  // destructor, so a scope opened inside another leaves the outer connection named when it ends.
  TWsIoScope(TWsConnection*& slot, TWsConnection* c) : slot_(slot), previous_(slot) { slot_ = c; }
  ~TWsIoScope() { slot_ = previous_; }
  TWsIoScope(const TWsIoScope&) = delete;
  TWsIoScope& operator=(const TWsIoScope&) = delete;

 private:
  TWsConnection*& slot_;
  TWsConnection* const previous_;
};

// The send ring gets WsSendRingExtra more bytes than the port's out-size; an in-size of 0 makes
// FillReceiveRing do nothing.
TWsConnection::TWsConnection(TApdDeviceSocket* owner, SOCKET mainSocket, std::uint32_t inSize,
                             std::uint32_t outSize)
    : TComponent(owner),
      MainSocket(mainSocket),
      RxRing(inSize),
      TxRing(static_cast<std::size_t>(outSize) + WsSendRingExtra) {}

TApdDeviceSocket& TWsConnection::Sock() const {
  return *static_cast<TApdDeviceSocket*>(Owner());
}

// Head == Tail is both empty and full, so RxFull decides. Wrapped example: size 8, Head 6, Tail 2
// gives 2 + 8 - 6 = 4 bytes.
std::uint32_t TWsConnection::RxCount() const {
  const auto size = static_cast<std::uint32_t>(RxRing.size());
  if (RxFull) return size;
  return RxTail >= RxHead ? RxTail - RxHead : RxTail + size - RxHead;
}

std::uint32_t TWsConnection::TxCount() const {
  const auto size = static_cast<std::uint32_t>(TxRing.size());
  if (TxFull) return size;
  return TxTail >= TxHead ? TxTail - TxHead : TxTail + size - TxHead;
}

// Offset counts from the oldest byte, wrapping at the ring's end.
std::uint8_t TWsConnection::RxAt(std::uint32_t offset) const {
  return RxRing[(RxHead + offset) % RxRing.size()];
}

// Only a change to or from 1 touches carrier detect, so any State other than 1 shows as no
// carrier.
void TWsConnection::SetConnected(std::uint8_t State) {
  if (State == Connected) return;
  if (Connected == 1 && Dispatcher) Dispatcher->SetCarrierDetect(false);
  Connected = State;
  if (State == 1 && Dispatcher) Dispatcher->SetCarrierDetect(true);
}

void TWsConnection::FlushSendRing() {
  TxHead = TxTail = 0;
  TxFull = false;
}

// A half-taken subnegotiation is dropped too, so later bytes are not read as its content.
void TWsConnection::FlushReceiveRing() {
  RxHead = RxScan = RxTail = 0;
  RxFull = false;
  InSubnegotiation = false;
}

// ---------------------------------------------------------------------------
// Receiving

void TWsConnection::FillReceiveRing() {
  const auto size = static_cast<std::uint32_t>(RxRing.size());
  // Without InputMayWait the socket is known to be empty until the next read or close notice, so
  // no receive is tried.
  if (RxFull || size == 0 || !InputMayWait) return;
  TApdDeviceSocket& sock = Sock();
  const TWsIoScope io(sock.ioConnection_, this);
  auto receive = [&](std::uint32_t at, std::uint32_t length) -> std::uint32_t {
    const int got = sock.ReadSocket(PeerSocket, RxRing.data() + at, static_cast<int>(length), 0);
    const std::uint32_t taken = got > 0 ? std::min(static_cast<std::uint32_t>(got), length) : 0;
    if (taken < length) InputMayWait = false;
    return taken;
  };
  // The free run starts at Tail and ends at Head, or at the ring's end when Head is behind Tail.
  // Example: size 8, Head 3, Tail 5 gives run 3; if all 3 arrive, Tail wraps to 0 and the second
  // receive may fill 0..2.
  const std::uint32_t run = RxHead > RxTail ? RxHead - RxTail : size - RxTail;
  std::uint32_t arrived = receive(RxTail, run);
  RxTail = (RxTail + arrived) % size;
  // The front part is asked for only when the first receive filled its whole run and wrapped, and
  // space lies before Head.
  if (arrived == run && RxTail == 0 && RxHead > 0) {
    const std::uint32_t more = receive(0, RxHead);
    RxTail += more;
    arrived += more;
  }
  // Tail reaching Head after bytes arrived can only mean the ring is full.
  if (arrived > 0 && RxTail == RxHead) RxFull = true;
  // No read notice follows a receive that emptied the socket, so bytes
  // taken outside a pass would wait for the next timer pass, or be
  // overtaken by the close notice.
  if (arrived > 0 && Dispatcher) Dispatcher->PostWake();
}

// A full ring is reported without a fill; otherwise ReadData with Count 0 only fills, so no
// destination is written.
std::uint32_t TWsConnection::InQueueCount() {
  if (RxFull) return static_cast<std::uint32_t>(RxRing.size());
  if (Connected) ReadData(nullptr, 0);
  return RxCount();
}

std::int32_t TWsConnection::ReadData(std::uint8_t* Dest, std::int32_t Count) {
  if (Connected) FillReceiveRing();
  if (Count <= 0 || Closed) return 0;

  const std::uint32_t available = RxCount();
  std::uint32_t pos = 0;
  std::int32_t placed = 0;
  auto deliver = [&](std::uint8_t c) { Dest[placed++] = c; };
  // pos counts raw ring bytes used and placed counts delivered bytes; telnet bytes advance pos
  // without placing anything.
  while (placed < Count && pos < available) {
    const std::uint8_t c = RxAt(pos);
    if (InSubnegotiation) {
      // Taken as it arrives, so that one that never ends cannot fill the
      // ring; past the bound it is given up and what follows is data.
      if (c == telnet::IAC) {
        // An IAC that ends what has arrived stays in the ring until its second byte comes.
        if (pos + 1 >= available) break;
        const bool end = RxAt(pos + 1) == telnet::SE;
        pos += 2;
        if (end) {
          EndSubnegotiation();
          continue;
        }
      } else {
        ++pos;
      }
      // Each byte or IAC pair counts once toward the limit.
      if (++SubnegotiationLength >= WsSubnegotiationLimit) {
        InSubnegotiation = false;
        Log(dstWsockCommand, telnet::SB);
      }
      continue;
    }
    // Taken as plain data: everything when telnet is off, otherwise any byte but IAC, and CR too
    // in binary mode.
    if (!Telnet || (c != telnet::IAC && (BinaryMode || c != 13))) {
      deliver(c);
      ++pos;
      continue;
    }
    if (c == 13) {
      // CR NUL is a bare CR; a CR that ends what has arrived goes out at once.
      deliver(c);
      ++pos;
      // Only a NUL is dropped after CR; a following LF is delivered as an ordinary byte on the
      // next turn.
      if (pos < available && RxAt(pos) == 0) ++pos;
      continue;
    }
    // An IAC sequence is taken only once it has arrived whole.
    if (pos + 1 >= available) break;
    const std::uint8_t command = RxAt(pos + 1);
    if (command == telnet::IAC) {
      deliver(telnet::IAC);
      pos += 2;
    } else if (command >= telnet::WILL && command <= telnet::DONT) {
      // Option commands need all three bytes present before any is used.
      if (pos + 2 >= available) break;
      const std::uint8_t option = RxAt(pos + 2);
      pos += 3;
      Negotiate(command, option);
    } else if (command == telnet::SB) {
      // Its option first; the rest, up to IAC SE (an escaped IAC IAC inside
      // is part of it), is taken above as it comes.
      if (pos + 2 >= available) break;
      SubnegotiationOption = RxAt(pos + 2);
      SubnegotiationLength = 0;
      InSubnegotiation = true;
      pos += 3;
    } else {
      pos += 2;
      Log(dstWsockCommand, command);
    }
  }
  // Head moves past every raw byte used; an incomplete sequence stays at Head for the next call.
  if (pos > 0) {
    RxHead = (RxHead + pos) % static_cast<std::uint32_t>(RxRing.size());
    RxFull = false;
  }
  RxScan = RxHead;
  return placed;
}

void TWsConnection::EndSubnegotiation() {
  InSubnegotiation = false;
  // Only a terminal-type subnegotiation is answered; the content of any other is discarded.
  if (SubnegotiationOption != telnet::OptTerminalType) return;
  const std::string& term = Sock().TermType;
  // With TermType "vt100" the reply is IAC SB 24 0, the five letters, IAC SE: 11 bytes.
  std::vector<std::uint8_t> reply = {telnet::IAC, telnet::SB, telnet::OptTerminalType,
                                     telnet::TermTypeIs};
  reply.insert(reply.end(), term.begin(), term.end());
  reply.push_back(telnet::IAC);
  reply.push_back(telnet::SE);
  SendNow(reply.data(), static_cast<int>(reply.size()));
  Log(dstWsockTermType, 0, term.data(), static_cast<std::uint32_t>(term.size()));
}

void TWsConnection::Negotiate(std::uint8_t command, std::uint8_t option) {
  using namespace telnet;
  // command - WILL maps WILL..DONT to 0..3 as an offset from the first received-command log type.
  Log(static_cast<std::uint8_t>(dstWsockRecvWill + (command - WILL)), option);
  std::uint8_t reply = 0;
  // The peer may enable binary, echo and suppress-go-ahead; this side agrees to binary and
  // terminal type only. Every received command gets a reply, repeats included.
  switch (command) {
    case WILL:
      if (option == OptBinary) BinaryMode = true;
      reply =
          (option == OptBinary || option == OptEcho || option == OptSuppressGoAhead) ? DO : DONT;
      break;
    case WONT:
      if (option == OptBinary) BinaryMode = false;
      reply = DONT;
      break;
    case DO:
      if (option == OptBinary) BinaryMode = true;
      reply = (option == OptBinary || option == OptTerminalType) ? WILL : WONT;
      break;
    default:  // DONT
      if (option == OptBinary) BinaryMode = false;
      reply = WONT;
      break;
  }
  const std::uint8_t bytes[3] = {IAC, reply, option};
  SendNow(bytes, 3);
  Log(static_cast<std::uint8_t>(dstWsockSentWill + (reply - WILL)), option);
}

// These bytes bypass the send ring, so they can go out ahead of data still queued there.
void TWsConnection::SendNow(const std::uint8_t* bytes, int length) {
  TApdDeviceSocket& sock = Sock();
  const TWsIoScope io(sock.ioConnection_, this);
  sock.WriteSocket(PeerSocket, bytes, length, 0);
}

void TWsConnection::Log(std::uint8_t subType, std::uint32_t data, const void* payload,
                        std::uint32_t length) {
  if (Dispatcher) Dispatcher->LogEvent(dtTelnet, subType, data, payload, length);
}

// ---------------------------------------------------------------------------
// Sending

void TWsConnection::QueueTx(std::uint8_t c) {
  // No room check here; WriteData counts room before each call.
  TxRing[TxTail] = c;
  TxTail = (TxTail + 1) % static_cast<std::uint32_t>(TxRing.size());
}

std::int32_t TWsConnection::WriteData(const std::uint8_t* Src, std::int32_t Count) {
  SentCount += Count;
  std::int32_t taken = 0;
  const auto size = static_cast<std::uint32_t>(TxRing.size());
  if (Count > 0 && !TxFull && size > 0) {
    const std::uint8_t* end = Src + Count;
    // Src needs no escaping when it holds no IAC and, outside binary mode, no CR; it is then
    // copied in at most two pieces.
    const bool plain = !Telnet || (std::find(Src, end, telnet::IAC) == end &&
                                   (BinaryMode || std::find(Src, end, 13) == end));
    std::uint32_t room = size - TxCount();
    if (plain) {
      const auto n = std::min<std::uint32_t>(room, static_cast<std::uint32_t>(Count));
      // Example: size 10, Tail 8, n 5 puts 2 bytes at 8..9 and 3 at 0..2, leaving Tail 3.
      const std::uint32_t first = std::min(n, size - TxTail);
      std::memcpy(TxRing.data() + TxTail, Src, first);
      std::memcpy(TxRing.data(), Src + first, n - first);
      TxTail = (TxTail + n) % size;
      taken = static_cast<std::int32_t>(n);
    } else {
      for (; taken < Count; ++taken) {
        const std::uint8_t c = Src[taken];
        // A CR not followed by LF in this Src is sent as CR NUL; a CR that is the last byte of Src
        // counts as bare.
        const bool bareCr = !BinaryMode && c == 13 && !(taken + 1 < Count && Src[taken + 1] == 10);
        const std::uint32_t need = (c == telnet::IAC || bareCr) ? 2 : 1;
        // Stops before a doubled IAC or CR NUL would be split across a full ring.
        if (need > room) break;
        QueueTx(c);
        if (c == telnet::IAC) QueueTx(telnet::IAC);
        if (bareCr) QueueTx(0);
        room -= need;
      }
    }
    if (taken > 0 && TxTail == TxHead) TxFull = true;
  }
  // Runs even when nothing was queued, so a Count of 0 only sends.
  SendTxRing();
  return taken;
}

void TWsConnection::SendTxRing() {
  if (TxCount() == 0) return;
  const auto size = static_cast<std::uint32_t>(TxRing.size());
  TApdDeviceSocket& sock = Sock();
  const TWsIoScope io(sock.ioConnection_, this);
  auto send = [&](std::uint32_t at, std::uint32_t length) -> std::uint32_t {
    const int sent = sock.WriteSocket(PeerSocket, TxRing.data() + at, static_cast<int>(length), 0);
    return sent > 0 ? std::min(static_cast<std::uint32_t>(sent), length) : 0;
  };
  std::uint32_t sent;
  if (TxHead < TxTail) {
    sent = send(TxHead, TxTail - TxHead);
  } else {
    const std::uint32_t run = size - TxHead;
    sent = send(TxHead, run);
    // The front part is sent only when the tail run went out whole; a short send leaves the rest
    // for a later call.
    if (sent == run && TxTail > 0) sent += send(0, TxTail);
  }
  if (sent > 0) {
    TxHead = (TxHead + sent) % size;
    TxFull = false;
  }
}

// SentCount goes back to 0 only when connected and the ring is found empty; otherwise its running
// total is returned.
std::uint32_t TWsConnection::OutQueueCount() {
  if (!Connected) return static_cast<std::uint32_t>(SentCount);
  if (TxCount() > 0) {
    WriteData(nullptr, 0);
    return static_cast<std::uint32_t>(SentCount);
  }
  SentCount = 0;
  return 0;
}
