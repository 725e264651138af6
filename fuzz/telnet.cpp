// The telnet decoder of the Winsock device layer. The bytes arrive from a
// real loopback peer in pieces and are read out with varying counts; what
// the connection delivers and the answers it sends back must be what a
// plain reading of the whole stream gives: IAC IAC is one 255, CR NUL a
// bare CR (outside binary mode), WILL / WONT / DO / DONT answered at once,
// a subnegotiation skipped up to IAC SE (a terminal-type request answered)
// or given up after its bound, any other command dropped.
//
// Input: byte 0 picks where the ring starts, byte 1 seeds the sizes of the
// pieces and of the reads; the rest is the stream. A piece never ends just
// after a CR, since a CR that ends what has arrived goes out before its NUL
// can be seen, by design.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/winsock/Winsock.h"
#include "socket/AwWnsock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t RingSize = 8192;
constexpr std::size_t MaxStream = 4096;

struct Decoded {
  Bytes data;
  Bytes answers;
};

// The reading of the whole stream at once.
Decoded Reference(const Bytes& s, const std::string& termType) {
  using namespace telnet;
  Decoded out;
  bool binary = false;
  bool sub = false;
  std::uint8_t subOption = 0;
  std::uint32_t subLength = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto answer = [&](std::uint8_t command, std::uint8_t option) {
    out.answers.insert(out.answers.end(), {IAC, command, option});
  };
  while (i < n) {
    const std::uint8_t c = s[i];
    if (sub) {
      if (c == IAC) {
        if (i + 1 >= n) break;
        const bool end = s[i + 1] == SE;
        i += 2;
        if (end) {
          sub = false;
          if (subOption == OptTerminalType) {
            out.answers.insert(out.answers.end(), {IAC, SB, OptTerminalType, TermTypeIs});
            out.answers.insert(out.answers.end(), termType.begin(), termType.end());
            out.answers.insert(out.answers.end(), {IAC, SE});
          }
          continue;
        }
      } else {
        ++i;
      }
      if (++subLength >= WsSubnegotiationLimit) sub = false;
      continue;
    }
    if (c != IAC && (binary || c != 13)) {
      out.data.push_back(c);
      ++i;
      continue;
    }
    if (c == 13) {
      out.data.push_back(c);
      ++i;
      if (i < n && s[i] == 0) ++i;
      continue;
    }
    if (i + 1 >= n) break;
    const std::uint8_t command = s[i + 1];
    if (command == IAC) {
      out.data.push_back(IAC);
      i += 2;
    } else if (command >= WILL && command <= DONT) {
      if (i + 2 >= n) break;
      const std::uint8_t option = s[i + 2];
      i += 3;
      switch (command) {
        case WILL:
          if (option == OptBinary) binary = true;
          answer(
              option == OptBinary || option == OptEcho || option == OptSuppressGoAhead ? DO : DONT,
              option);
          break;
        case WONT:
          if (option == OptBinary) binary = false;
          answer(DONT, option);
          break;
        case DO:
          if (option == OptBinary) binary = true;
          answer(option == OptBinary || option == OptTerminalType ? WILL : WONT, option);
          break;
        default:
          if (option == OptBinary) binary = false;
          answer(WONT, option);
          break;
      }
    } else if (command == SB) {
      if (i + 2 >= n) break;
      subOption = s[i + 2];
      subLength = 0;
      sub = true;
      i += 3;
    } else {
      i += 2;
    }
  }
  return out;
}

// A connected loopback pair and a connection reading from one end; made
// once, put back to a fresh state for every input.
struct Rig {
  Rig() {
    WinsockDispatcherStartup();
    const platform::SOCKET listener = platform::socket(platform::AF_INET, platform::SOCK_STREAM, 0);
    platform::sockaddr_in a{};
    a.sin_family = platform::AF_INET;
    a.sin_addr.s_addr = platform::htonl(platform::INADDR_LOOPBACK);
    int length = sizeof a;
    if (platform::bind(listener, reinterpret_cast<const platform::sockaddr*>(&a), sizeof a) != 0 ||
        platform::listen(listener, 1) != 0 ||
        platform::getsockname(listener, reinterpret_cast<platform::sockaddr*>(&a), &length) != 0)
      std::abort();
    const platform::SOCKET ours = platform::socket(platform::AF_INET, platform::SOCK_STREAM, 0);
    if (platform::connect(ours, reinterpret_cast<const platform::sockaddr*>(&a), sizeof a) != 0)
      std::abort();
    peer = platform::accept(listener, nullptr, nullptr);
    if (peer == platform::INVALID_SOCKET) std::abort();
    platform::closesocket(listener);
    platform::u_long on = 1;
    platform::ioctlsocket(ours, platform::FIONBIO, &on);
    platform::ioctlsocket(peer, platform::FIONBIO, &on);
    // The answers are a few bytes each: without this the stack would hold
    // them back until the peer acknowledges the first.
    const int noDelay = 1;
    for (const platform::SOCKET s : {ours, peer})
      platform::setsockopt(s, platform::IPPROTO_TCP, platform::TCP_NODELAY,
                           reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    connection = new TWsConnection(&DeviceSocket(), ours, RingSize, 1024);
    connection->PeerSocket = ours;
    connection->Connected = 1;
  }

  void Reset(std::uint32_t start) {
    TWsConnection& c = *connection;
    c.FlushReceiveRing();
    c.RxHead = c.RxScan = c.RxTail = start % RingSize;
    c.BinaryMode = false;
    c.Telnet = true;
    Answers(0);
  }

  // Sends a piece from the peer and waits until all of it can be read on
  // our side, so that every piece is one fill of the ring.
  void Send(const std::uint8_t* bytes, int length) const {
    if (platform::send(peer, reinterpret_cast<const char*>(bytes), length, 0) != length)
      std::abort();
    for (int waits = 0;; ++waits) {
      platform::u_long queued = 0;
      platform::ioctlsocket(connection->PeerSocket, platform::FIONREAD, &queued);
      if (queued >= static_cast<platform::u_long>(length)) {
        // What the read notice of a selected socket does.
        connection->InputMayWait = true;
        return;
      }
      if (waits > 1000) std::abort();
      platform::fd_set set;
      platform::FdZero(set);
      platform::FdSet(connection->PeerSocket, set);
      platform::timeval wait{0, 1000};
      platform::select(0, &set, nullptr, nullptr, &wait);
    }
  }

  // What reached the peer; waits up to a second for `want` bytes, since
  // the last answer may still be on its way.
  Bytes Answers(std::size_t want) const {
    Bytes got;
    std::uint8_t buffer[4096];
    for (int waits = 0;;) {
      const int r = platform::recv(peer, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
      if (r > 0) {
        got.insert(got.end(), buffer, buffer + r);
        continue;
      }
      if (got.size() >= want || ++waits > 10) break;
      platform::fd_set set;
      platform::FdZero(set);
      platform::FdSet(peer, set);
      platform::timeval wait{0, 100000};
      platform::select(0, &set, nullptr, nullptr, &wait);
    }
    return got;
  }

  TWsConnection* connection = nullptr;
  platform::SOCKET peer = platform::INVALID_SOCKET;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig* rig = new Rig;
  if (size < 2 || size - 2 > MaxStream) return 0;
  const Bytes stream(data + 2, data + size);
  std::uint32_t seed = data[1] * 2654435761u + 1;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound + 1;
  };
  rig->Reset(data[0] * 37u);

  Decoded got;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = std::min(stream.size(), at + next(64));
    while (end < stream.size() && stream[end - 1] == 13)
      ++end;
    rig->Send(stream.data() + at, static_cast<int>(end - at));
    at = end;
    // Read until the connection holds nothing it can still deliver.
    for (;;) {
      std::uint8_t buffer[64];
      const std::int32_t count = static_cast<std::int32_t>(next(sizeof buffer));
      const std::int32_t placed = rig->connection->ReadData(buffer, count);
      if (placed < 0 || placed > count) std::abort();
      got.data.insert(got.data.end(), buffer, buffer + placed);
      if (placed < count) break;
    }
  }
  const Decoded expected = Reference(stream, DeviceSocket().TermType);
  got.answers = rig->Answers(expected.answers.size());
  if (got.data != expected.data || got.answers != expected.answers) std::abort();
  return 0;
}
