// The data packet matcher fed the same bytes at once and in random pieces:
// a packet's conditions describe the stream, not the way it arrived, so
// both feeds must deliver the same packets in the same order.
//
// Input: byte 0 the conditions (bit 0 any data at the start, bits 1-2 the
// end conditions, bit 3 case ignored, bit 4 strings included, bit 5 a small
// bound on the packet size), byte 1 the packet size, bytes 2 and 3 the
// lengths (0 to 7) of the start and end strings, byte 4 the seed of the
// pieces' sizes, then the two strings and the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/AdExcept.h"
#include "dispatch/TestDevices.h"
#include "ftp/AdPacket.h"
#include "platform/Messages.h"
#include "socket/MemoryPort.h"

namespace {

struct Setup {
  TPacketStartCond start = scString;
  TPacketEndConds end;
  bool ignoreCase = true;
  bool includeStrings = true;
  int packetSize = 0;
  std::int32_t maxPacketSize = DefaultMaxPacketSize;
  std::string startString;
  std::string endString;
};

// The packets one feed delivers, each as "P<size>:<bytes>" followed by its
// string form; "refused" when the packet cannot be armed so.
std::vector<std::string> Run(const Setup& setup, std::string_view stream,
                             const std::vector<std::size_t>& pieces) {
  std::vector<std::string> seen;
  // One port serves every feed: opening one waits for its line settings.
  // Each feed's packet reads all it is given, so the port starts empty.
  static MemoryPort* port = [] {
    auto* p = new MemoryPort;
    p->SetOpen(true);
    return p;
  }();
  MemoryDispatcher* device = port->Device();
  if (device == nullptr || device->InputCount() != 0 || !device->Incoming.empty()) std::abort();
  {
    TApdDataPacket packet(nullptr);
    packet.SetStartCond(setup.start);
    packet.SetStartString(setup.startString);
    packet.SetEndCond(setup.end);
    packet.SetEndString(setup.endString);
    packet.SetPacketSize(setup.packetSize);
    packet.SetIncludeStrings(setup.includeStrings);
    packet.SetIgnoreCase(setup.ignoreCase);
    packet.SetMaxPacketSize(setup.maxPacketSize);
    packet.SetTimeOut(0);
    packet.OnPacket = [&seen](TObject*, const void* data, int size) {
      if (size < 0) std::abort();
      seen.push_back("P" + std::to_string(size) + ":" +
                     std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)));
    };
    packet.OnStringPacket = [&seen](TObject*, const std::string& data) { seen.push_back(data); };
    packet.SetComPort(port);
    try {
      packet.SetEnabled(true);
    } catch (const EInvalidProperty&) {
      seen.assign(1, "refused");
      return seen;
    }
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
      device->Feed(stream.substr(at, piece));
      at += piece;
      do
        device->DispatchPass();
      while (!device->Incoming.empty());
    }
  }
  // A refused packet or one still collecting leaves bytes behind.
  while (device->InputCount() > 0) {
    std::uint8_t sink[256];
    const std::int32_t n = std::min<std::int32_t>(sizeof sink, device->InputCount());
    device->ReadBlock(sink, static_cast<std::uint32_t>(n));
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  Setup setup;
  setup.start = (data[0] & 1) != 0 ? scAnyData : scString;
  setup.end = TPacketEndConds::FromBits((data[0] >> 1) & 3u);
  setup.ignoreCase = (data[0] & 8) != 0;
  setup.includeStrings = (data[0] & 16) != 0;
  if ((data[0] & 32) != 0) setup.maxPacketSize = 1 + data[1] % 32;
  setup.packetSize = data[1];
  const std::size_t startLength = data[2] % 8;
  const std::size_t endLength = data[3] % 8;
  std::uint32_t seed = data[4] * 2654435761u + 7;
  std::size_t at = 5;
  if (size - at < startLength + endLength) return 0;
  setup.startString.assign(reinterpret_cast<const char*>(data + at), startLength);
  at += startLength;
  setup.endString.assign(reinterpret_cast<const char*>(data + at), endLength);
  at += endLength;
  const std::string_view stream(reinterpret_cast<const char*>(data + at), size - at);

  std::vector<std::size_t> pieces;
  for (std::size_t left = stream.size(); left > 0;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(left, (seed >> 16) % 17 + 1);
    pieces.push_back(piece);
    left -= piece;
  }
  const std::vector<std::string> whole = Run(setup, stream, {stream.size()});
  const std::vector<std::string> split = Run(setup, stream, pieces);
  if (whole != split) std::abort();
  return 0;
}
