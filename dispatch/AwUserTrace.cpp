// The trace, the dispatch log and their dump files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "dispatch/AdSrMgr.h"
#include "dispatch/AwUser.h"
#include "dispatch/AwUserInternal.h"
#include "platform/Files.h"

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// ---------------------------------------------------------------------------
// The dump file: a text file with a 512-byte buffer and CR LF line ends.
// Failures are run-time input/output error numbers.

class DumpFile {
 public:
  // 0, or the negative run-time error of the open.
  std::int32_t Open(const std::string& fileName, bool append) {
    const std::string path = platform::NativePath(fileName);
    const bool exists = platform::FileExists(fileName);
    // The file is appended to only when Append is set and the file already exists; otherwise "wb"
    // creates or truncates it, so appending to a missing file starts a new one.
    file_ = std::fopen(path.c_str(), append && exists ? "ab" : "wb");
    // Failures come back negated, so any error is below zero and success is 0.
    if (!file_) return -platform::RunTimeError(errno);
    // Full buffering with 512 bytes, set before the first write on the stream.
    std::setvbuf(file_, nullptr, _IOFBF, 512);
    return 0;
  }
  void Write(std::string_view text) {
    // Only the first failing write's errno is kept; later writes still run, and the error is
    // reported by Close.
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size() &&
        error_ == 0)
      error_ = errno;
  }
  void EndLine() { Write("\r\n"); }
  void WriteLine(std::string_view text) {
    Write(text);
    EndLine();
  }
  // 0, or the negative run-time error of the writes and the close.
  std::int32_t Close() {
    // An error from an earlier write takes precedence; a failed close that leaves errno at 0
    // counts as EIO, so it never returns 0.
    if (std::fclose(file_) != 0 && error_ == 0) error_ = errno ? errno : EIO;
    file_ = nullptr;
    return error_ ? -platform::RunTimeError(error_) : 0;
  }
  ~DumpFile() {
    // Closes a file whose Close was not reached; any error from this close goes unreported.
    if (file_) std::fclose(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  int error_ = 0;
};

// A byte as the dumps show it, and the columns it takes.
std::string RenderByte(std::uint8_t b, bool inHex, bool allHex) {
  static const char digits[] = "0123456789ABCDEF";
  // In hex mode printable starts at '!', so a space is shown as a code; in decimal mode a space
  // prints as itself.
  const std::uint8_t low = inHex ? '!' : ' ';
  // Examples: 0x0A gives "[0A]" with inHex and "[10]" without; 'A' gives "[41]" with allHex and
  // "A" without.
  if (allHex || ((b < low || b > '~') && inHex))
    return std::string{'[', digits[b >> 4], digits[b & 15], ']'};
  if (b < low || b > '~') return "[" + std::to_string(b) + "]";
  return std::string(1, static_cast<char>(b));
}

// An entry of the error-text resource; empty when it has none (or the
// resource cannot be read).
std::string ResourceText(int id) {
  try {
    return Utf8Prefix(ErrorStringResource().GetString(static_cast<std::uint32_t>(id)), 255);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string Formatted(const char* format, const char* a, const char* b, const char* c,
                      std::uint32_t d) {
  char line[512];
  // Output longer than 511 characters is cut by snprintf; d is passed as unsigned for the format's
  // numeric conversion.
  std::snprintf(line, sizeof line, format, a, b, c, static_cast<unsigned>(d));
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------
// Trace

std::int32_t TApdBaseDispatcher::BeginTrace(std::uint32_t Count) {
  Lock data(DataLock);
  // An allocated trace is only rewound and switched on again; Count is then ignored and the old
  // size kept.
  if (TraceAllocated) {
    TracePos = 0;
    TraceWrapped = false;
  } else {
    // Too large a Count leaves the trace off and unallocated; a Count of 0 is accepted and gives a
    // trace that records nothing.
    if (Count > MaxTraceEntries) return ecBadArgument;
    TraceBuffer.assign(Count, TTraceEntry{});
    TraceAllocated = true;
    TraceMax = Count;
    TracePos = 0;
    TraceWrapped = false;
  }
  TraceOn = true;
  return 0;
}

void TApdBaseDispatcher::RecordTraceByte(char Kind, std::uint8_t Data) {
  Lock data(DataLock);
  // A trace of no entries records nothing.
  if (!TraceAllocated || TraceMax == 0) return;
  // TracePos is the next slot to fill; once the trace has wrapped, it is also the oldest entry.
  TraceBuffer[static_cast<std::size_t>(TracePos)] = TTraceEntry{Kind, Data};
  // Example: with TraceMax 4 the fourth byte sets TracePos back to 0 and TraceWrapped, so the
  // fifth byte overwrites the first.
  if (static_cast<std::uint32_t>(++TracePos) >= TraceMax) {
    TracePos = 0;
    TraceWrapped = true;
  }
}

std::int32_t TApdBaseDispatcher::EmptyTrace() {
  Lock data(DataLock);
  // The buffer and TraceOn stay as they are; only the recorded entries are forgotten.
  TracePos = 0;
  TraceWrapped = false;
  return 0;
}

void TApdBaseDispatcher::DiscardTrace() {
  Lock data(DataLock);
  TraceOn = false;
  TraceBuffer.clear();
  // Releases the memory; the next BeginTrace allocates again with its own Count.
  TraceBuffer.shrink_to_fit();
  TraceAllocated = false;
  TraceMax = 0;
  TracePos = 0;
  TraceWrapped = false;
}

void TApdBaseDispatcher::ResumeTrace() {
  Lock data(DataLock);
  // Needs a buffer from BeginTrace; after DiscardTrace this does nothing.
  if (TraceAllocated) TraceOn = true;
}

void TApdBaseDispatcher::PauseTrace() {
  Lock data(DataLock);
  TraceOn = false;
}

std::int32_t TApdBaseDispatcher::WriteTraceFile(const std::string& FileName, bool InHex,
                                                bool AllHex) {
  return WriteTrace(FileName, InHex, AllHex, false);
}

std::int32_t TApdBaseDispatcher::AppendTraceFile(const std::string& FileName, bool InHex,
                                                 bool AllHex) {
  return WriteTrace(FileName, InHex, AllHex, true);
}

std::int32_t TApdBaseDispatcher::WriteTrace(const std::string& FileName, bool InHex, bool AllHex,
                                            bool Append) {
  Lock data(DataLock);
  // Without BeginTrace there is nothing to dump, and the file is not touched.
  if (!TraceAllocated) return 0;
  TraceOn = false;
  // The oldest entry sits at TracePos when wrapped, else at 0. Example: TraceMax 4, wrapped,
  // TracePos 1 gives the order 1, 2, 3, 0.
  const std::uint32_t start = TraceWrapped ? static_cast<std::uint32_t>(TracePos) : 0;
  // An empty trace creates no file and is released like a written one.
  if (!TraceWrapped && TracePos == 0) {
    DiscardTrace();
    return 0;
  }
  DumpFile file;
  if (std::int32_t r = file.Open(FileName, Append); r < 0) {
    DiscardTrace();
    return r;
  }
  char previous = 0;
  bool first = true;
  std::uint32_t column = 0;
  std::uint32_t i = start;
  // A do-while because in a wrapped trace start equals TracePos; the loop still visits all
  // TraceMax entries before it stops.
  do {
    const TTraceEntry& e = TraceBuffer[i];
    // Each run of entries of one Kind gets a single heading, and a change of Kind ends the run
    // with a blank line.
    if (first || e.Kind != previous) {
      if (!first) {
        file.EndLine();
        file.EndLine();
      }
      column = 0;
      if (e.Kind == 'R')
        file.WriteLine("Receive: ");
      else if (e.Kind == 'T')
        file.WriteLine("Transmit: ");
      else
        file.WriteLine(std::string("Special-") + e.Kind + ": ");
      previous = e.Kind;
      first = false;
    }
    const std::string text = RenderByte(e.Data, InHex, AllHex);
    column += static_cast<std::uint32_t>(text.size());
    // Wraps before a byte whose text would pass column 78; the new line then starts with that
    // byte's width.
    if (column > 78) {
      file.EndLine();
      column = static_cast<std::uint32_t>(text.size());
    }
    file.Write(text);
    i = (i + 1) % TraceMax;
  } while (i != static_cast<std::uint32_t>(TracePos));
  const std::int32_t result = file.Close();
  // The trace is released even after a write error; the result carries the first write or close
  // error.
  DiscardTrace();
  return result;
}

// ---------------------------------------------------------------------------
// Dispatch log

void TApdBaseDispatcher::BeginLog(std::uint32_t Size) {
  Lock data(DataLock);
  // An allocated log is emptied but not switched on again, and Size is ignored.
  if (LogAllocated) {
    LogHead = LogTail = 0;
    LogFree = LogBufSize;
    return;
  }
  LogBuffer.assign(Size, 0);
  // Scratch for one payload during the dump; WriteLog grows it if an entry's payload is longer.
  LogScratch.assign(std::max(InQueueSize, OutQueueSize), 0);
  LogAllocated = true;
  LogBufSize = Size;
  LogFree = Size;
  LogHead = LogTail = 0;
  LogOn = true;
}

bool TApdBaseDispatcher::AppendLogPiece(const void* Src, std::uint32_t N) {
  // A piece as large as the whole buffer, or larger than the free space, is refused and nothing is
  // copied.
  if (N >= LogBufSize || N > LogFree) return false;
  const auto* src = static_cast<const std::uint8_t*>(Src);
  // The copy is split at the buffer's end. Example: LogBufSize 100, LogHead 90, N 20 writes 10
  // bytes at 90 to 99 and 10 at 0 to 9, and LogHead becomes 10.
  const std::uint32_t first = std::min(N, LogBufSize - LogHead);
  std::memcpy(LogBuffer.data() + LogHead, src, first);
  std::memcpy(LogBuffer.data(), src + first, N - first);
  LogHead = (LogHead + N) % LogBufSize;
  LogFree -= N;
  return true;
}

bool TApdBaseDispatcher::TakeLogBytes(void* Dest, std::uint32_t N) {
  auto* dest = static_cast<std::uint8_t*>(Dest);
  // Mirrors AppendLogPiece from LogTail; callers read only what was stored: a header, then exactly
  // its PayloadLength bytes.
  const std::uint32_t first = std::min(N, LogBufSize - LogTail);
  std::memcpy(dest, LogBuffer.data() + LogTail, first);
  std::memcpy(dest + first, LogBuffer.data(), N - first);
  LogTail = (LogTail + N) % LogBufSize;
  LogFree += N;
  return true;
}

void TApdBaseDispatcher::RecordLogEntry(std::uint8_t Type, std::uint8_t SubType, std::uint32_t Data,
                                        const void* Payload, std::uint32_t PayloadLength) {
  Lock data(DataLock);
  if (!LogAllocated) return;
  // A null Payload records a header with no payload, whatever length was given.
  if (!Payload) PayloadLength = 0;
  DispatchLogEntry header;
  header.Type = Type;
  header.SubType = SubType;
  header.Time = MsClock() - TimeBase;
  header.Data = Data;
  header.PayloadLength = PayloadLength;
  // An entry that cannot fit whole is dropped whole, so no header is left
  // claiming a payload that is not there.
  const std::uint64_t total = sizeof header + static_cast<std::uint64_t>(PayloadLength);
  if (sizeof header >= LogBufSize || PayloadLength >= LogBufSize || total > LogBufSize) return;
  // Room for the whole entry first, so that the header just written is
  // never the oldest entry that the payload pushes out.
  while (LogFree < total) {
    DispatchLogEntry oldest;
    TakeLogBytes(&oldest, sizeof oldest);
    // The oldest payload is skipped, not copied, by moving LogTail past it; each pass frees one
    // whole entry, and total never exceeds LogBufSize, so the loop ends.
    LogTail = (LogTail + oldest.PayloadLength) % LogBufSize;
    LogFree += oldest.PayloadLength;
  }
  // The size test above keeps both pieces smaller than the buffer and the loop made room, so both
  // appends succeed.
  AppendLogPiece(&header, sizeof header);
  if (PayloadLength > 0) AppendLogPiece(Payload, PayloadLength);
}

bool TApdBaseDispatcher::Logging() const {
  Lock data(DataLock);
  return LogOn;
}

void TApdBaseDispatcher::LogEvent(std::uint8_t Type, std::uint8_t SubType, std::uint32_t Data,
                                  const void* Payload, std::uint32_t PayloadLength) {
  Lock data(DataLock);
  // Unlike a direct RecordLogEntry, nothing is recorded while paused; the recursive mutex lets
  // RecordLogEntry lock again.
  if (LogOn) RecordLogEntry(Type, SubType, Data, Payload, PayloadLength);
}

void TApdBaseDispatcher::EmptyLog() {
  Lock data(DataLock);
  LogHead = LogTail = 0;
  // The buffer and LogOn are kept.
  LogFree = LogBufSize;
}

void TApdBaseDispatcher::DiscardLog() {
  Lock data(DataLock);
  LogOn = false;
  LogBuffer.clear();
  LogBuffer.shrink_to_fit();
  LogScratch.clear();
  LogScratch.shrink_to_fit();
  LogAllocated = false;
  LogBufSize = 0;
  LogFree = 0;
  LogHead = LogTail = 0;
}

void TApdBaseDispatcher::ResumeLog() {
  Lock data(DataLock);
  if (LogAllocated) LogOn = true;
}

void TApdBaseDispatcher::PauseLog() {
  Lock data(DataLock);
  LogOn = false;
}

std::int32_t TApdBaseDispatcher::WriteLogFile(const std::string& FileName, bool InHex,
                                              bool AllHex) {
  return WriteLog(FileName, InHex, AllHex, false);
}

std::int32_t TApdBaseDispatcher::AppendLogFile(const std::string& FileName, bool InHex,
                                               bool AllHex) {
  return WriteLog(FileName, InHex, AllHex, true);
}

std::int32_t TApdBaseDispatcher::WriteLog(const std::string& FileName, bool InHex, bool AllHex,
                                          bool Append) {
  Lock data(DataLock);
  // An unallocated or empty log writes no file and releases the log.
  if (!LogAllocated || LogFree == LogBufSize) {
    DiscardLog();
    return 0;
  }
  LogOn = false;
  DumpFile file;
  if (std::int32_t r = file.Open(FileName, Append); r < 0) return r;

  file.WriteLine(std::string("VORN ") + ApdVersionStr);
  file.WriteLine("Compiler : " + CompilerDescription());
  file.WriteLine("Operating System : " + Utf8Prefix(SystemDescription(), 80));
  file.WriteLine(ResourceText(dlColumnHeadings));
  file.WriteLine(ResourceText(dlColumnRule));

  // Each pass takes one whole entry, header then payload, until every byte is free again.
  while (LogFree < LogBufSize) {
    DispatchLogEntry e;
    TakeLogBytes(&e, sizeof e);
    if (LogScratch.size() < e.PayloadLength) LogScratch.resize(e.PayloadLength);
    TakeLogBytes(LogScratch.data(), e.PayloadLength);

    // Milliseconds as seconds with three decimals: 1234 gives 0001.234.
    char digits[16];
    // Zero-padding to seven digits makes position 4 exist for the decimal point.
    std::snprintf(digits, sizeof digits, "%07u", static_cast<unsigned>(e.Time));
    std::string time(digits);
    time.insert(4, ".");
    const std::string type = ResourceText(dlTypeNameBase + e.Type);
    const std::string subType =
        e.SubType == 0 ? std::string() : ResourceText(dlSubTypeNameBase + e.SubType);
    std::string line =
        Formatted("%8s  %-8s  %-12s  %08X  ", time.c_str(), type.c_str(), subType.c_str(), e.Data);

    if (e.PayloadLength == 0) {
      // A Telnet entry without payload shows the option named by Data in brackets; Data past
      // dlTelnetOptionMax shows "[]".
      if (e.Type == dtTelnet)
        line += "[" +
                (e.Data <= static_cast<std::uint32_t>(dlTelnetOptionMax)
                     ? ResourceText(dlTelnetOptionBase + static_cast<int>(e.Data))
                     : std::string()) +
                "]";
      file.WriteLine(line);
      continue;
    }
    if (e.SubType == dstStatusTrigger && (e.Type == dtTriggerAlloc || e.Type == dtTriggerDispose)) {
      static const char* const kinds[] = {"(Not active)",         "(Modem status)",
                                          "(Line status)",        "(Output buffer free)",
                                          "(Output buffer used)", "(Output sent)"};
      // The first payload byte picks the trigger kind; a value past the table adds nothing, and
      // the rest of the payload is not shown.
      if (LogScratch[0] < std::size(kinds)) line += kinds[LogScratch[0]];
      file.WriteLine(line);
      continue;
    }
    file.Write(line);
    // Entries of the user's own type are written as characters.
    const bool allHex = AllHex && e.Type != dtUser;
    // The payload starts at column 45 and wraps past column 78, so a line
    // holds 33 columns of bytes.
    std::uint32_t column = 45;
    for (std::uint32_t i = 0; i < e.PayloadLength; ++i) {
      const std::string text = RenderByte(LogScratch[i], InHex, allHex);
      column += static_cast<std::uint32_t>(text.size());
      if (column > 78) {
        file.EndLine();
        file.Write(std::string(44, ' '));
        // Continuation lines are indented 44 spaces. Example: "[41]" is 4 columns, so 45 plus 8
        // bytes reaches 77 and the ninth byte, at 81, wraps.
        column = static_cast<std::uint32_t>(text.size()) + 45;
      }
      file.Write(text);
    }
    if (e.SubType == dstModemStatus) {
      std::string bits;
      for (int bit = 0; bit < 8; ++bit)
        if (e.Data & (1u << bit)) bits += ResourceText(dlModemStatusBitBase + bit);
      // One trailing space is dropped so the names close tightly in the parentheses.
      if (!bits.empty() && bits.back() == ' ') bits.pop_back();
      file.Write("(" + bits + ")");
    }
    file.EndLine();
  }
  const std::int32_t result = file.Close();
  // The log is released even after a write error; the result is Close's.
  DiscardLog();
  return result;
}

// ---------------------------------------------------------------------------
// Descriptions of the build and the system

std::string CompilerDescription() {
#if defined(__clang__)
  return std::string("Clang C++ ") + __clang_version__;
#elif defined(__GNUC__)
  return "GNU C++ " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "C++";
#endif
}

std::string SystemDescription() {
  // The kernel's name and release, as "Linux 6.1 6.1.0-18-amd64": the name,
  // the major and minor version and the full release in the place of the
  // service-pack text.
  auto read = [](const char* path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  };
  const std::string name = read("/proc/sys/kernel/ostype");
  const std::string release = read("/proc/sys/kernel/osrelease");
  // "Unknown" when either file cannot be read or is empty.
  if (name.empty() || release.empty()) return "Unknown";
  unsigned major = 0, minor = 0;
  // A release that does not begin with numbers leaves major and minor at 0, giving "0.0".
  std::sscanf(release.c_str(), "%u.%u", &major, &minor);
  return name + " " + std::to_string(major) + "." + std::to_string(minor) + " " + release;
}
