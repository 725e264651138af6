// The dispatcher list, the life of a dispatcher, its handlers and the
// delivery of trigger events.
#include <algorithm>
#include <type_traits>

#include "dispatch/AwUser.h"
#include "dispatch/AwUserInternal.h"

using Lock = std::lock_guard<std::recursive_mutex>;

// ---------------------------------------------------------------------------
// The process-wide list

namespace {

// Remembers the most recent successful device lookup; DeviceId -1 with a null Dispatcher is the
// empty state that ForgetCached restores.
struct LookupCache {
  std::int32_t DeviceId = -1;
  TApdBaseDispatcher* Dispatcher = nullptr;
};

// The list, its lock and the cache live as long as the process, so that a
// dispatcher destroyed late at exit still finds them.
LookupCache& Cache() {
  static auto* cache = new LookupCache;
  return *cache;
}

// Clears the cache only when it points at d, so forgetting one dispatcher keeps another's entry.
// The callers shown here hold ListLock around it.
void ForgetCached(TApdBaseDispatcher* d) {
  if (Cache().Dispatcher == d) Cache() = LookupCache{};
}

}  // namespace

// Recursive, so code already holding the list lock on this thread can call the lookups below
// without blocking itself.
std::recursive_mutex& ListLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// A dispatcher's handle is its index here. Null slots are free handles that the constructor hands
// out again.
std::vector<TApdBaseDispatcher*>& DispatcherList() {
  static auto* list = new std::vector<TApdBaseDispatcher*>;
  return *list;
}

// A cache hit returns the remembered dispatcher without calling IsOfClass. A miss scans in handle
// order, skips null slots, and caches the first match; a null IsOfClass accepts any class.
TApdBaseDispatcher* FindDispatcherByDevice(std::int32_t DeviceId, TDispatcherClassTest IsOfClass) {
  Lock list(ListLock());
  LookupCache& cache = Cache();
  if (DeviceId == cache.DeviceId && cache.Dispatcher) return cache.Dispatcher;
  for (TApdBaseDispatcher* d : DispatcherList()) {
    if (d && d->DeviceId() == DeviceId && (!IsOfClass || IsOfClass(d))) {
      cache = LookupCache{DeviceId, d};
      return d;
    }
  }
  return nullptr;
}

TApdBaseDispatcher* DispatcherByHandle(std::int32_t Handle) {
  Lock list(ListLock());
  const auto& l = DispatcherList();
  // Negative or too-large handles give nullptr, and so does a freed slot, since it holds nullptr.
  if (Handle < 0 || static_cast<std::size_t>(Handle) >= l.size()) return nullptr;
  return l[static_cast<std::size_t>(Handle)];
}

// ---------------------------------------------------------------------------
// Life

TApdBaseDispatcher::TApdBaseDispatcher(TApdBaseComponent* Owner) : port_(Owner) {
  Lock list(ListLock());
  auto& l = DispatcherList();
  // The lowest free slot is reused before the list grows. Example: [A, null, C] gives the new
  // dispatcher handle 1; [A, B] appends and gives handle 2.
  auto slot = std::find(l.begin(), l.end(), nullptr);
  if (slot == l.end()) slot = l.insert(l.end(), nullptr);
  *slot = this;
  handle_ = static_cast<std::int32_t>(slot - l.begin());
}

TApdBaseDispatcher::~TApdBaseDispatcher() {
  // The device layer has closed the device (CloseForDestruction). What can
  // still run here are worker threads that ended on their own; they are
  // joined before the dispatcher goes.
  for (TApdDispatcherThread* t : {static_cast<TApdDispatcherThread*>(comThreadObject_.get()),
                                  static_cast<TApdDispatcherThread*>(dispThreadObject_.get()),
                                  static_cast<TApdDispatcherThread*>(outThreadObject_.get())})
    if (t) t->Join();
  Lock list(ListLock());
  auto& l = DispatcherList();
  // Clears the slot only if it still names this dispatcher, so a stale handle cannot free another
  // dispatcher's slot.
  if (handle_ >= 0 && static_cast<std::size_t>(handle_) < l.size() &&
      l[static_cast<std::size_t>(handle_)] == this)
    l[static_cast<std::size_t>(handle_)] = nullptr;
  // Trailing empty slots are dropped so the list ends at the highest live handle. Example: [A,
  // null, this] becomes [A], and the next dispatcher gets handle 1.
  while (!l.empty() && l.back() == nullptr)
    l.pop_back();
  ForgetCached(this);
}

// A second call returns at once. When a close is already pending, the device close is skipped and
// only the release runs.
void TApdBaseDispatcher::CloseForDestruction() {
  if (closedForDestruction_) return;
  closedForDestruction_ = true;
  if (!ClosePending) CloseDispatcher();
  // Nothing runs after the destructor, so a release that a running handler
  // call would have done later happens now.
  ReleaseDispatcher();
}

// BufferLock keeps readers from seeing the new buffer with old indices. Head, tail and the scan
// position all restart at 0.
void TApdBaseDispatcher::NewDispatchBuffer() {
  Lock buffer(BufferLock);
  DispBuffer = std::make_unique<std::uint8_t[]>(DispatchBufferSize);
  DispHead = 0;
  DispTail = 0;
  BufferFull = false;
  DataScanPos = 0;
  LastAvailPos = -1;
}

std::int32_t TApdBaseDispatcher::OpenSocketDevice(std::uint32_t InSize, std::uint32_t OutSize) {
  // An empty name opens the socket device. A negative id is the error code and is returned after
  // the dispatcher is closed.
  deviceId_ = DeviceOpen(std::string(), InSize, OutSize);
  if (deviceId_ < 0) {
    const std::int32_t code = deviceId_;
    CloseDispatcher();
    return code;
  }
  if (!DeviceSetup(0, 0)) {
    const std::int32_t error = DeviceError();
    CloseDispatcher();
    // A failed set-up never reads as success, whatever the device reports.
    if (error > 0) return -error;
    // Examples: DeviceError 5 returns -5, -3 returns -3, and 0 returns ecCommNotOpen.
    return error < 0 ? error : ecCommNotOpen;
  }
  // The buffer and queue sizes must be in place before BeginDispatching, which starts work that
  // uses them.
  NewDispatchBuffer();
  InQueueSize = InSize;
  OutQueueSize = OutSize;
  ModemBits = 0;
  PollDeviceStatus();
  TimeBase = MsClock();
  BeginDispatching();
  return 0;
}

std::int32_t TApdBaseDispatcher::OpenSerialDevice(const std::string& Name, std::int32_t Baud,
                                                  std::uint8_t Parity, std::uint16_t DataBits,
                                                  std::uint16_t StopBits, std::uint32_t InSize,
                                                  std::uint32_t OutSize, std::uint32_t Options) {
  // Clears the handler-call state and event read counters before the events are created and the
  // device is opened.
  inHandlerCall_ = false;
  RemovalPending = false;
  ClosePending = false;
  InDataEvent = false;
  EventReadCount = 0;
  EventMaxRead = 0;
  CreateEvents();
  deviceId_ = DeviceOpen(Name, InSize, OutSize);
  if (deviceId_ < 0) {
    // The device's own code (-8 when it ran out of memory) is the result.
    const std::int32_t code = deviceId_;
    CloseDispatcher();
    CloseEvents();
    return code;
  }
  // Used once the device is open: it closes both the device and the events that CreateEvents made.
  auto fail = [this](std::int32_t code) {
    CloseDispatcher();
    CloseEvents();
    return code;
  };
  if (!DeviceSetup(InSize, OutSize)) {
    const std::int32_t error = DeviceError();
    if (error > 0) return fail(-error);
    // The serial path maps an error of 0 to ecMemory, while the socket path maps it to
    // ecCommNotOpen.
    return fail(error < 0 ? error : ecMemory);
  }
  NewDispatchBuffer();
  {
    Lock output(OutputLock);
    // The output ring holds exactly OutSize bytes. Head equal to tail means empty unless
    // OutRingFull is set.
    OutRing.assign(OutSize, 0);
    OutHead = 0;
    OutTail = 0;
    OutRingFull = false;
  }
  InQueueSize = InSize;
  OutQueueSize = OutSize;
  ClearLineErrors();
  OutputSent = false;
  Rs485 = false;
  UartBase = 0;
  // The line state read from the device goes into LineSettings; a failure undoes the whole open.
  if (std::int32_t r = DeviceGetState(LineSettings); r < 0) return fail(r);
  DtrAuto = (Options & doDtrAuto) != 0;
  // Auto wins over On: Options with both doDtrAuto and doDtrOn give DtrAuto true and DtrOn false.
  // RTS follows the same rule.
  DtrOn = !DtrAuto && (Options & doDtrOn) != 0;
  RtsAuto = (Options & doRtsAuto) != 0;
  RtsOn = !RtsAuto && (Options & doRtsOn) != 0;
  DeleteAllTriggers();
  // Only the upper four bits, the current line states, are kept, so no change bits are set at
  // open.
  ModemBits = DeviceModemStatus() & 0xF0;
  CurrentBaud = 115200;
  if (std::int32_t r = SetLine(Baud, Parity, DataBits, StopBits); r < 0) return fail(r);
  DiscardTrace();
  DiscardLog();
  TimeBase = MsClock();
  BeginDispatching();
  return 0;
}

// Output and input are discarded before DeviceClose. Setting the id to -1 makes a second close
// skip the device part.
void TApdBaseDispatcher::CloseDispatcher() {
  if (deviceId_ >= 0) {
    DiscardOutput();
    DiscardInput();
    DeviceClose();
    deviceId_ = -1;
  }
  {
    // A closed device's id may be reused at once by a new device; the cache
    // must not route it here.
    Lock list(ListLock());
    ForgetCached(this);
  }
  // During a handler call, only ClosePending is set. The delivery loop then stops, and
  // DispatchPass or the worker threads release the dispatcher after the call.
  if (inHandlerCall_)
    ClosePending = true;
  else
    ReleaseDispatcher();
}

void TApdBaseDispatcher::ReleaseDispatcher() {
  // ReleaseThread tries this same lock, so a release that is already running on another thread is
  // not repeated there.
  std::lock_guard<std::recursive_mutex> release(releaseLock_);
  // The workers are stopped before the rings they read and write are freed.
  if (started_) EndDispatching();
  {
    Lock output(OutputLock);
    OutRing.clear();
    // Frees the ring's memory. QueueOutput then sees a size of 0 and queues nothing.
    OutRing.shrink_to_fit();
    OutHead = 0;
    OutTail = 0;
    OutRingFull = false;
  }
  Lock buffer(BufferLock);
  DispBuffer.reset();
  DispHead = 0;
  DispTail = 0;
  BufferFull = false;
}

void TApdBaseDispatcher::CreateHiddenWindow() {
  dispatcherWindow_ = platform::CreateWindow("awDispatch");
}

// One polling pass: release if a close is pending, otherwise read new data and run the trigger
// checks. Checks are skipped during a handler call so handlers are not re-entered.
void TApdBaseDispatcher::DispatchPass() {
  if (ClosePending) {
    ReleaseDispatcher();
    return;
  }
  FillDispatchBuffer();
  if (!inHandlerCall_) {
    {
      Lock data(DataLock);
      StatusFired = false;
    }
    // RunTriggerChecks is called again as long as it reports a fire, so one pass drains every
    // trigger that is due.
    while (!ClosePending && RunTriggerChecks()) {
    }
    bool fired;
    {
      Lock data(DataLock);
      fired = StatusFired;
    }
    // ClearStatusFired runs at most once per pass, and only if a status trigger fired during the
    // checks.
    if (fired) ClearStatusFired();
  }
  // A handler run by the checks may have closed the dispatcher; the release then happens here.
  if (ClosePending) ReleaseDispatcher();
}

// ---------------------------------------------------------------------------
// Handlers

// Removes the first live record that matches: at once, or, during a handler
// call, by marking it for the end of that call.
template <class List, class Match>
void TApdBaseDispatcher::RemoveHandler(List& list, Match match, std::uint8_t subType,
                                       std::uint32_t data) {
  // With no live match, only the handler flags are recomputed and nothing is logged. Marking a
  // record Deleted instead of erasing it keeps the indices stable for the delivery loop that is
  // running.
  Lock lock(DataLock);
  auto it =
      std::find_if(list.begin(), list.end(), [&](const auto& h) { return !h.Deleted && match(h); });
  if (it == list.end()) {
    RecomputeHandlerFlags(huKeepPort);
    return;
  }
  LogEvent(dtTriggerHandlerDispose, subType, data);
  if (inHandlerCall_) {
    it->Deleted = true;
    RemovalPending = true;
  } else {
    list.erase(it);
  }
}

template <class List, class Record>
void TApdBaseDispatcher::AddHandler(List& list, Record record, std::uint8_t subType,
                                    std::uint32_t data) {
  // Records are appended, so handlers are called in the order they were added. A record added
  // during delivery is still reached in that pass, because the loop rereads the list size.
  Lock lock(DataLock);
  list.push_back(record);
  HandlersPresent = true;
  LogEvent(dtTriggerHandlerAlloc, subType, data);
}

// Returns the first record not marked Deleted, or 0 when none is left.
platform::HWND TApdBaseDispatcher::TriggerWindow() {
  Lock data(DataLock);
  for (const TWindowHandler& h : WindowHandlers)
    if (!h.Deleted) return h.Window;
  return 0;
}

void TApdBaseDispatcher::AddWindowTriggerHandler(platform::HWND Window) {
  AddHandler(WindowHandlers, TWindowHandler{Window, false}, dstWndHandler, Window);
}

void TApdBaseDispatcher::RemoveWindowTriggerHandler(platform::HWND Window) {
  RemoveHandler(
      WindowHandlers, [&](const TWindowHandler& h) { return h.Window == Window; }, dstWndHandler,
      Window);
}

void TApdBaseDispatcher::AddMethodTriggerHandler(const TTriggerMethod& Method) {
  AddHandler(MethodHandlers, TMethodHandler{Method, false, false}, dstMethodHandler, 0);
}

void TApdBaseDispatcher::InternalAddSyncMethodTriggerHandler(const TTriggerMethod& Method) {
  // The third field marks the record as synchronized, so delivery goes through SyncEvent instead
  // of a direct call.
  AddHandler(MethodHandlers, TMethodHandler{Method, false, true}, dstMethodHandler, 0);
}

void TApdBaseDispatcher::RemoveMethodTriggerHandler(const TTriggerMethod& Method) {
  // Found by the code address alone; the object is not compared.
  RemoveHandler(
      MethodHandlers, [&](const TMethodHandler& h) { return h.Method.Code == Method.Code; },
      dstMethodHandler, 0);
}

void TApdBaseDispatcher::InternalAddProcTriggerHandler(TTriggerProc Proc) {
  AddHandler(ProcHandlers, TProcHandler{Proc, false}, dstProcHandler, 0);
}

void TApdBaseDispatcher::InternalRemoveProcTriggerHandler(TTriggerProc Proc) {
  RemoveHandler(
      ProcHandlers, [&](const TProcHandler& h) { return h.Proc == Proc; }, dstProcHandler, 0);
}

// Example: one window record, no method or proc records and the port handler disabled gives
// HandlersPresent false under huKeepPort. A second window record makes it true.
void TApdBaseDispatcher::RecomputeHandlerFlags(THandlerUpdate Update) {
  Lock data(DataLock);
  const bool any = WindowHandlers.size() > 1 || !ProcHandlers.empty() || !MethodHandlers.empty();
  switch (Update) {
    case huKeepPort:
      HandlersPresent = any || PortHandlerEnabled;
      break;
    case huEnablePort:
      PortHandlerEnabled = true;
      HandlersPresent = true;
      break;
    case huDisablePort:
      PortHandlerEnabled = false;
      HandlersPresent = any;
      break;
  }
}

void TApdBaseDispatcher::FreeDeletedHandlers() {
  // Walks backwards so each erase shifts only entries already visited. It is called from finish
  // with DataLock held.
  auto sweep = [](auto& list) {
    for (auto i = list.size(); i-- > 0;)
      if (list[i].Deleted) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  };
  sweep(WindowHandlers);
  sweep(ProcHandlers);
  sweep(MethodHandlers);
}

// Delivers to method, then proc, then window records. Returns false when the dispatcher was closed
// during delivery, or when an avail event was not fully consumed.
bool TApdBaseDispatcher::NotifyTriggerHandlers(std::uint32_t Msg, std::uint32_t wParam,
                                               std::uint32_t Value) {
  // With no handlers, returns true without touching the buffer or the call state.
  if (!HandlersPresent) return true;
  bool result = true;
  {
    Lock data(DataLock);
    inHandlerCall_ = true;
  }
  const bool dataEvent = Msg == TriggerAvailMsg || Msg == TriggerDataMsg;
  {
    Lock buffer(BufferLock);
    EventMaxRead = 0;
    InDataEvent = dataEvent;
  }
  // The handle goes in the high 16 bits and Value is added. Example: handle 3 and Value 0x20 give
  // 0x00030020.
  const auto lParam =
      static_cast<std::int32_t>((static_cast<std::uint32_t>(handle_) << 16) + Value);
  bool closed = false;

  // Each handler starts reading at the tail; the event consumes what the
  // most eager handler took.
  auto startHandler = [this] {
    Lock buffer(BufferLock);
    EventReadCount = 0;
  };
  auto endHandler = [this, &closed] {
    if (ClosePending) {
      closed = true;
      return false;
    }
    Lock buffer(BufferLock);
    // Across handlers, the largest read count wins. Example: reads of 4 and 10 bytes consume 10.
    EventMaxRead = std::max(EventMaxRead, EventReadCount);
    return true;
  };
  // Restores the call state, also when a handler raised.
  auto finish = [this, &closed](bool raised) {
    if (raised || closed) {
      Lock buffer(BufferLock);
      if (InDataEvent && raised && DispBuffer) {
        // The bytes handed out before the exception are consumed, and the
        // reads after it are plain reads again.
        EventMaxRead = std::max(EventMaxRead, EventReadCount);
        // The advance is capped at the bytes in use, so the tail never passes the head.
        DispTail = DispNext(DispTail, std::min(EventMaxRead, BytesInUse()));
        if (EventMaxRead > 0) BufferFull = false;
      }
      InDataEvent = false;
      EventReadCount = 0;
    }
    Lock data(DataLock);
    inHandlerCall_ = false;
    if (RemovalPending) {
      FreeDeletedHandlers();
      RemovalPending = false;
      RecomputeHandlerFlags(huKeepPort);
    }
  };

  // Calls each live record of a list in order; the list may grow meanwhile.
  auto deliverTo = [&](auto& list, auto call) {
    for (std::size_t i = 0; !closed; ++i) {
      // The record is copied under the lock and called without it, so a handler may add or remove
      // handlers.
      typename std::decay_t<decltype(list)>::value_type h;
      {
        Lock data(DataLock);
        if (i >= list.size()) return;
        h = list[i];
      }
      startHandler();
      // Deleted records are not called, but the read count is still reset and checked for a close.
      if (!h.Deleted) call(h);
      if (!endHandler()) return;
    }
  };

  try {
    deliverTo(MethodHandlers, [&](const TMethodHandler& h) {
      if (h.Synchronized)
        SyncEvent(Msg, wParam, lParam, h.Method);
      else
        h.Method(Msg, wParam, lParam);
    });
    deliverTo(ProcHandlers, [&](const TProcHandler& h) {
      if (h.Proc) h.Proc(Msg, wParam, lParam);
    });
    bool toWindows;
    {
      Lock data(DataLock);
      // This is the same window test that RecomputeHandlerFlags uses: more than one window record,
      // or the port handler enabled.
      toWindows = WindowHandlers.size() > 1 || PortHandlerEnabled;
    }
    if (toWindows) {
      deliverTo(WindowHandlers, [&](const TWindowHandler& h) {
        // A window that does not answer in time is skipped.
        platform::LRESULT reply = 0;
        // The reply is not used; only the timeout matters.
        platform::SendMessageTimeout(h.Window, Msg, wParam, lParam, HandlerWindowTimeoutMs, &reply);
      });
    }
    if (closed) {
      result = false;
    } else if (dataEvent) {
      Lock buffer(BufferLock);
      InDataEvent = false;
      if (DispBuffer) DispTail = DispNext(DispTail, std::min(EventMaxRead, BytesInUse()));
      if (EventMaxRead > 0) BufferFull = false;
      // Example: an avail event announcing 10 bytes whose handlers read at most 4 returns false.
      if (Msg == TriggerAvailMsg && EventMaxRead != wParam) result = false;
    }
  } catch (...) {
    // The call state is restored before the exception goes on to the caller.
    finish(true);
    throw;
  }
  finish(false);
  {
    Lock buffer(BufferLock);
    // Later reads outside a handler start counting from 0.
    EventReadCount = 0;
  }
  return result;
}
