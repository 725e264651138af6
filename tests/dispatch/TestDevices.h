// Device layers of the dispatcher tests: an in-memory device whose reads and
// writes the test controls, and a handler that records the events it gets.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/AwUser.h"

// The device holds the bytes "waiting in the device" in Incoming; DeviceRead
// takes at most MaxPerRead of them at a time. Written bytes collect in Sent.
class MemoryDispatcher : public TApdBaseDispatcher {
 public:
  // The owner may be left null, which is how the tests build a bare dispatcher.
  explicit MemoryDispatcher(TApdBaseComponent* owner = nullptr) : TApdBaseDispatcher(owner) {}
  // Closes through the base inside this destructor's body, where virtual calls still reach the
  // overrides below and the members they use (Incoming, Sent, the counters) are not yet destroyed.
  ~MemoryDispatcher() override { CloseForDestruction(); }

  // Opens through the base with 4096 and 4096 as its two sizes.
  std::int32_t Open() { return OpenSocketDevice(4096, 4096); }
  // Bytes fed here become readable only through DeviceRead, so MaxPerRead and FailReads shape how
  // the dispatcher sees them.
  void Feed(std::string_view bytes) { Incoming.insert(Incoming.end(), bytes.begin(), bytes.end()); }
  // Reads n bytes through the dispatcher's own ReadBlock, not from Incoming directly. The bytes
  // come back only when ReadBlock returned exactly n. Any other result comes back as its number in
  // angle brackets: asking for 5 when ReadBlock returns -2 gives "<-2>", which an equality check
  // then shows.
  std::string Take(std::uint32_t n) {
    std::string out(n, '\0');
    const std::int32_t r = ReadBlock(reinterpret_cast<std::uint8_t*>(out.data()), n);
    return r == static_cast<std::int32_t>(n) ? out : std::string("<") + std::to_string(r) + ">";
  }
  // Returns WriteBlock's own result, so the tests can check it next to SentText.
  std::int32_t Put(std::string_view bytes) {
    return WriteBlock(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()));
  }
  std::string SentText() const { return std::string(Sent.begin(), Sent.end()); }

  // Records every escape code in order and always reports success.
  std::int32_t DeviceEscape(std::int32_t Func) override {
    Escapes.push_back(Func);
    return 0;
  }
  // Queue 1 empties Incoming and Queue 0 zeroes OutWaiting. Flushes[1] counts calls with Queue 1,
  // and Flushes[0] counts all the others. A Queue of 2 clears nothing but still counts in
  // Flushes[0].
  std::int32_t DeviceFlush(std::int32_t Queue) override {
    if (Queue == 1) Incoming.clear();
    if (Queue == 0) OutWaiting = 0;
    ++Flushes[Queue == 1 ? 1 : 0];
    return 0;
  }
  // The input count is always the live size of Incoming, while the output count is only what the
  // test put in OutWaiting. The return value is DeviceError, so a test can inject a device error.
  std::int32_t DeviceGetError(TDeviceStatus& Status) override {
    Status.InQue = static_cast<std::uint32_t>(Incoming.size());
    Status.OutQue = OutWaiting;
    return DeviceError;
  }
  // Keeps every code the dispatcher reports as a failed read and always answers 0.
  std::int32_t DeviceReadFailed(std::int32_t Code) override {
    ReadFailures.push_back(Code);
    return 0;
  }
  std::int32_t DeviceGetState(TLineSettings& Settings) override {
    Settings = Device;
    return 0;
  }
  // Every request size is recorded, including the ones that fail. While FailReads is above zero,
  // each call uses up one failure and returns -1 without touching Incoming. Otherwise it moves the
  // smallest of Size, the bytes waiting and MaxPerRead: with Size 10, 25 bytes waiting and
  // MaxPerRead 4, it copies 4 bytes and leaves 21.
  std::int32_t DeviceRead(std::uint8_t* Buf, std::int32_t Size) override {
    ReadRequests.push_back(Size);
    if (FailReads > 0) {
      --FailReads;
      return -1;
    }
    const auto n =
        std::min<std::size_t>({static_cast<std::size_t>(Size), Incoming.size(), MaxPerRead});
    std::copy_n(Incoming.begin(), n, Buf);
    Incoming.erase(Incoming.begin(), Incoming.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<std::int32_t>(n);
  }
  std::int32_t DeviceSetState(TLineSettings& Settings) override {
    Device = Settings;
    ++SetStates;
    return 0;
  }
  // AcceptLimit -1 takes the whole block, and any other value caps it. With AcceptLimit 3, a write
  // of 8 bytes appends 3 and returns 3. AcceptLimit 0 accepts nothing.
  std::int32_t DeviceWrite(const std::uint8_t* Buf, std::int32_t Size) override {
    const std::int32_t n = AcceptLimit < 0 ? Size : std::min(Size, AcceptLimit);
    Sent.insert(Sent.end(), Buf, Buf + n);
    return n;
  }
  // Reports an event at once and leaves both arguments untouched.
  bool DeviceWaitEvent(std::uint32_t&, TApdEvent*) override { return true; }
  bool DeviceSetup(std::uint32_t, std::uint32_t) override { return SetupOk; }
  // started_ and the counters show how often the base began and ended dispatching.
  void BeginDispatching() override {
    started_ = true;
    ++Begins;
  }
  void EndDispatching() override {
    started_ = false;
    ++Ends;
  }
  // Ignores the name and sizes and hands back OpenResult.
  std::int32_t DeviceOpen(const std::string&, std::uint32_t, std::uint32_t) override {
    return OpenResult;
  }
  std::int32_t DeviceClose() override {
    ++Closes;
    return 0;
  }
  std::int32_t ServiceDevice() override { return 0; }

  // The dispatcher's own state, which the tests look at and set up.
  using TApdBaseDispatcher::AvailThreshold;
  using TApdBaseDispatcher::BufferFull;
  using TApdBaseDispatcher::ClosePending;
  using TApdBaseDispatcher::ComEvent;
  using TApdBaseDispatcher::ComThread;
  using TApdBaseDispatcher::CurrentBaud;
  using TApdBaseDispatcher::DataTriggerList;
  using TApdBaseDispatcher::DispBuffer;
  using TApdBaseDispatcher::DispHead;
  using TApdBaseDispatcher::DispTail;
  using TApdBaseDispatcher::DispThread;
  using TApdBaseDispatcher::DtrAuto;
  using TApdBaseDispatcher::DtrOn;
  using TApdBaseDispatcher::HandlersPresent;
  using TApdBaseDispatcher::InDataEvent;
  using TApdBaseDispatcher::InQueueSize;
  using TApdBaseDispatcher::LineErrors;
  using TApdBaseDispatcher::LineSettings;
  using TApdBaseDispatcher::LogAllocated;
  using TApdBaseDispatcher::LogBufSize;
  using TApdBaseDispatcher::LogFree;
  using TApdBaseDispatcher::LogOn;
  using TApdBaseDispatcher::MethodHandlers;
  using TApdBaseDispatcher::ModemBits;
  using TApdBaseDispatcher::NextHandleCounter;
  using TApdBaseDispatcher::OutputEvent;
  using TApdBaseDispatcher::OutputSent;
  using TApdBaseDispatcher::OutQueueSize;
  using TApdBaseDispatcher::OutRing;
  using TApdBaseDispatcher::OutRingFull;
  using TApdBaseDispatcher::OutThread;
  using TApdBaseDispatcher::PortHandlerEnabled;
  using TApdBaseDispatcher::Rs485;
  using TApdBaseDispatcher::RtsAuto;
  using TApdBaseDispatcher::RtsOn;
  using TApdBaseDispatcher::RunningThreads;
  using TApdBaseDispatcher::StatusTriggerList;
  using TApdBaseDispatcher::TimerTriggerList;
  using TApdBaseDispatcher::TraceAllocated;
  using TApdBaseDispatcher::TraceMax;
  using TApdBaseDispatcher::TraceOn;
  using TApdBaseDispatcher::TracePos;
  using TApdBaseDispatcher::TraceWrapped;
  using TApdBaseDispatcher::WindowHandlers;
  // A layer that stopped dispatching on its own.
  void SetStarted(bool on) { started_ = on; }

  std::deque<std::uint8_t> Incoming;
  // The default of 1 MiB lets a read take everything waiting; smaller values split the input over
  // several reads.
  std::size_t MaxPerRead = 1u << 20;
  // The number of DeviceRead calls still to fail with -1.
  int FailReads = 0;
  std::vector<std::int32_t> ReadRequests;
  std::vector<std::int32_t> ReadFailures;
  std::vector<std::uint8_t> Sent;
  std::int32_t AcceptLimit = -1;  // -1: every byte
  // The output count DeviceGetError reports, until a flush of queue 0 zeroes it.
  std::uint32_t OutWaiting = 0;
  std::int32_t DeviceError = 0;
  std::int32_t OpenResult = 7;
  bool SetupOk = true;
  int Flushes[2] = {0, 0};
  int Closes = 0;
  int Begins = 0;
  int Ends = 0;
  int SetStates = 0;
  std::vector<std::int32_t> Escapes;
  // DeviceSetState copies into it and DeviceGetState copies out of it, so the line settings the
  // dispatcher sets are the ones it reads back.
  TLineSettings Device;
};

// One event as a handler saw it, with the bytes it read.
struct SeenEvent {
  std::uint32_t Msg;
  std::uint32_t wParam;
  std::int32_t lParam;
  std::string Read;
  // The defaulted comparison checks all four fields, so an expected event must also match the
  // bytes that were read.
  bool operator==(const SeenEvent&) const = default;
};

// A method handler; Action runs inside each call and may read with Read().
struct Recorder {
  // Keeps a reference, so the dispatcher must outlive the recorder.
  explicit Recorder(TApdBaseDispatcher& d) : D(d) {}
  void OnTrigger(std::uint32_t msg, std::uint32_t wParam, std::int32_t lParam) {
    // The event is stored before Action runs, so a Read inside Action adds its bytes to this
    // event.
    Seen.push_back(SeenEvent{msg, wParam, lParam, {}});
    if (Action) Action(msg, wParam, lParam);
  }
  // Reads n bytes during the current event and notes them.
  std::int32_t Read(std::uint32_t n) {
    // Uses Seen.back(), so it may be called only from Action while an event is being handled.
    // Before the first event Seen is empty.
    std::string bytes(n, '\0');
    const std::int32_t r = D.ReadBlock(reinterpret_cast<std::uint8_t*>(bytes.data()), n);
    if (r > 0) Seen.back().Read += bytes;
    return r;
  }
  // Binds OnTrigger to this recorder, which must stay alive while the dispatcher holds the method.
  TTriggerMethod Method() { return MakeTriggerMethod<&Recorder::OnTrigger>(this); }

  TApdBaseDispatcher& D;
  std::vector<SeenEvent> Seen;
  std::function<void(std::uint32_t, std::uint32_t, std::int32_t)> Action;
};
