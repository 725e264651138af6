// The dispatcher's buffers, triggers and line settings.
#include "dispatch/AwUser.h"

#include <algorithm>
#include <cstring>

#include "dispatch/AwUserInternal.h"
#include "platform/Clock.h"

using Lock = std::lock_guard<std::recursive_mutex>;

// ---------------------------------------------------------------------------
// The dispatch ring

std::uint32_t TApdBaseDispatcher::BytesInUse() const {
  // Ring of DispatchBufferSize bytes: DispTail is the oldest unread byte and DispHead the next
  // write slot. Equal indices mean empty or full, and BufferFull decides which. For example, with
  // size 100, tail 90 and head 10, 10 + 100 - 90 = 20 bytes are in use.
  if (!DispBuffer) return 0;
  const std::uint32_t head = DispHead;
  if (head == DispTail) return BufferFull ? DispatchBufferSize : 0;
  if (DispTail < head) return head - DispTail;
  return head + DispatchBufferSize - DispTail;
}

std::int32_t TApdBaseDispatcher::DeviceError() {
  Lock output(OutputLock);
  // DeviceStatus is shared, so it is refreshed only under the output lock.
  return DeviceGetError(DeviceStatus);
}

void TApdBaseDispatcher::ClearLineErrors() {
  Lock output(OutputLock);
  LineErrors = 0;
}

TDeviceStatus TApdBaseDispatcher::PollDeviceStatus() {
  Lock output(OutputLock);
  // Only the low five error bits are kept, and they are ORed in. They pile up until
  // ClearLineErrors, WriteBlock, TakeLineError or TakeBreakFlag clears them.
  LineErrors |= static_cast<std::uint32_t>(DeviceGetError(DeviceStatus)) & 0x1F;
  return DeviceStatus;
}

// Returns false when there is no buffer or no input waiting, and true when the ring is already
// full or a read was attempted, even if that read got nothing.
bool TApdBaseDispatcher::FillDispatchBuffer() {
  Lock buffer(BufferLock);
  if (!DispBuffer) return false;
  if (BufferFull) return true;
  const std::uint32_t waiting = PollDeviceStatus().InQue;
  if (waiting == 0) return false;

  // freeRoom is the total free space, and room is the contiguous space from head to the buffer end
  // or to the tail. For example, with size 100, tail 30, head 80 and 40 bytes waiting: freeRoom is
  // 50, room is 20, n is 40 and second is 20. That means up to 20 bytes at 80, then a wrap and 20
  // at 0.
  std::uint32_t head = DispHead;
  std::uint32_t freeRoom, room;
  if (head == DispTail) {
    freeRoom = DispatchBufferSize;
    room = DispatchBufferSize - head;
  } else if (DispTail < head) {
    freeRoom = DispTail + DispatchBufferSize - head;
    room = DispatchBufferSize - head;
  } else {
    // When the tail is ahead, room equals freeRoom, which is at least n, so no second read
    // happens.
    freeRoom = room = DispTail - head;
  }
  const std::uint32_t n = std::min(freeRoom, waiting);
  std::uint32_t second = room < n ? n - room : 0;

  // A negative device result is reported through DeviceReadFailed and counted as zero. The count
  // is clamped to size, so head never passes the slice it asked for.
  auto readInto = [this](std::uint32_t at, std::uint32_t size) -> std::uint32_t {
    std::int32_t got = DeviceRead(DispBuffer.get() + at, static_cast<std::int32_t>(size));
    if (got < 0) {
      got = 0;
      DeviceReadFailed(-1);
    }
    got = std::min<std::int32_t>(got, static_cast<std::int32_t>(size));
    LogEvent(dtDispatch, dstReadCom, static_cast<std::uint32_t>(got),
             got > 0 ? DispBuffer.get() + at : nullptr, static_cast<std::uint32_t>(got));
    return static_cast<std::uint32_t>(got);
  };

  std::uint32_t got = 0;
  if (room > 0) {
    // The request is the whole contiguous room, not only what waits.
    got = readInto(head, room);
    head += got;
    // A short first read means the device held no more, so the wrapped read is skipped.
    if (got < room) second = 0;
  }
  if (head >= DispatchBufferSize) head = 0;
  DispHead = head;
  // Only a read that added bytes can fill the ring; head meeting tail after zero bytes still means
  // empty.
  if (got > 0) BufferFull = (head == DispTail);
  if (second > 0) {
    const std::uint32_t got2 = readInto(head, second);
    head += got2;
    if (head >= DispatchBufferSize) head = 0;
    DispHead = head;
    BufferFull = (head == DispTail);
    got += got2;
  }
  // Bytes that bring the head all the way round to where the last avail
  // event was offered are new bytes all the same: a reader that drained the
  // ring and had it refilled in one read must be offered them again.
  if (got > 0) {
    Lock data(DataLock);
    if (LastAvailPos == static_cast<std::int32_t>(head)) LastAvailPos = -1;
  }
  return true;
}

// All or nothing: this fails with ecBufferIsEmpty unless Len bytes remain beyond those already
// read in the current data event. Inside an event, reads peek from tail + EventReadCount and leave
// the tail alone; outside one, they consume by advancing the tail.
std::int32_t TApdBaseDispatcher::ReadBlock(std::uint8_t* Buf, std::uint32_t Len) {
  {
    Lock buffer(BufferLock);
    const std::uint32_t offset = InDataEvent ? EventReadCount : 0;
    const std::uint32_t inUse = BytesInUse();
    if (!DispBuffer || Len > inUse - std::min(inUse, offset)) return ecBufferIsEmpty;
    const std::uint32_t start = DispNext(DispTail, offset);
    // The copy is done in two pieces to cross the wrap. For example, with size 100, start 95 and
    // Len 10, 5 bytes come from 95 and 5 from 0. Without a wrap the second memcpy copies zero
    // bytes.
    const std::uint32_t first = std::min(Len, DispatchBufferSize - start);
    std::memcpy(Buf, DispBuffer.get() + start, first);
    std::memcpy(Buf + first, DispBuffer.get(), Len - first);
    if (InDataEvent) {
      EventReadCount += Len;
    } else {
      DispTail = DispNext(DispTail, Len);
      BufferFull = false;
    }
  }
  // Tracing happens after the buffer lock is released, under the data lock only.
  Lock data(DataLock);
  if (TraceOn)
    for (std::uint32_t i = 0; i < Len; ++i)
      RecordTraceByte('R', Buf[i]);
  return static_cast<std::int32_t>(Len);
}

std::int32_t TApdBaseDispatcher::InputCount() {
  Lock buffer(BufferLock);
  const std::uint32_t inUse = BytesInUse();
  // Same arithmetic as ReadBlock: bytes already taken inside the current data event are not
  // counted, and the result never goes below zero.
  if (InDataEvent) return static_cast<std::int32_t>(inUse - std::min(inUse, EventReadCount));
  return static_cast<std::int32_t>(inUse);
}

std::int32_t TApdBaseDispatcher::DiscardInput() {
  Lock buffer(BufferLock);
  const std::int32_t result = DeviceFlush(1);
  if (InDataEvent) {
    // The end of the event consumes everything that is in use now.
    EventMaxRead = BytesInUse();
  } else {
    // Moving the tail to the head empties the ring.
    DispTail = DispHead;
    EventReadCount = 0;
  }
  BufferFull = false;
  // Partial pattern progress is reset, so discarded bytes cannot complete a data match.
  ClearDataMatches();
  return result;
}

std::int32_t TApdBaseDispatcher::WriteBlock(const std::uint8_t* Buf, std::uint32_t Len) {
  // Returns 0 or an error code, never a byte count.
  if (Len == 0) return 0;
  std::int32_t result = 0;
  std::int32_t written = 0;
  {
    // The output lock also guards the status and the line errors.
    Lock output(OutputLock);
    // Replaces the error bits; PollDeviceStatus adds to them.
    LineErrors = static_cast<std::uint32_t>(DeviceGetError(DeviceStatus));
    const std::uint32_t outQue = DeviceStatus.OutQue;
    // Worked in 64 bits, so a queue count larger than OutQueueSize gives negative room instead of
    // wrapping. A block that does not fit is refused whole.
    const std::int64_t room =
        static_cast<std::int64_t>(OutQueueSize) - static_cast<std::int64_t>(outQue);
    if (static_cast<std::int64_t>(Len) > room) return ecOutputBufferTooSmall;
    // An exact fit marks the output ring full.
    if (static_cast<std::int64_t>(Len) == room) OutRingFull = true;
    // This platform is of the NT family: the device raises RTS around each
    // transmission itself in RS-485 mode, so the base address is not needed.
    written = DeviceWrite(Buf, static_cast<std::int32_t>(Len));
    // On failure the result becomes ecPutBlockFail, the error bits are refreshed, and written is
    // clamped to 0, so nothing is logged or traced as sent.
    if (written <= 0) {
      result = ecPutBlockFail;
      LineErrors = static_cast<std::uint32_t>(DeviceGetError(DeviceStatus));
      written = std::max(written, 0);
    }
    written = std::min<std::int32_t>(written, static_cast<std::int32_t>(Len));
    // Set after every attempt that reached the device; the stOutSent status trigger reads and
    // clears it.
    OutputSent = true;
  }
  Lock data(DataLock);
  if (LogOn)
    RecordLogEntry(dtDispatch, dstWriteCom, static_cast<std::uint32_t>(written),
                   written > 0 ? Buf : nullptr, static_cast<std::uint32_t>(written));
  if (TraceOn)
    for (std::int32_t i = 0; i < written; ++i)
      RecordTraceByte('T', Buf[i]);
  return result;
}

std::int32_t TApdBaseDispatcher::OutputCount() {
  Lock output(OutputLock);
  // PollDeviceStatus refreshes the status and adds to the line errors; the recursive mutex lets it
  // take the output lock again.
  return static_cast<std::int32_t>(PollDeviceStatus().OutQue);
}

std::int32_t TApdBaseDispatcher::OutputRoom() {
  Lock output(OutputLock);
  // This can be negative when the device reports more queued than OutQueueSize.
  return static_cast<std::int32_t>(OutQueueSize) -
         static_cast<std::int32_t>(PollDeviceStatus().OutQue);
}

std::int32_t TApdBaseDispatcher::DiscardOutput() {
  return DeviceFlush(0);
}

std::int32_t TApdBaseDispatcher::TakeLineError() {
  Lock output(OutputLock);
  // The order of this table sets priority: only the first error bit found is reported, as 1 to 4.
  static constexpr struct {
    std::uint32_t bit;
    std::int32_t result;
  } errors[] = {{leOverflow, 1}, {leOverrun, 2}, {leParity, 3}, {leFraming, 4}};
  for (const auto& e : errors) {
    if (LineErrors & e.bit) {
      // Reporting one error clears the low four bits, so lower-priority errors set at the same
      // time are dropped.
      LineErrors &= ~0x0Fu;
      return e.result;
    }
  }
  if (LineErrors & leBreak) {
    LineErrors &= ~0x0Fu;
    // A break alone yields 9. TakeBreakFlag is what clears the break bit.
    return 9;
  }
  return 0;
}

bool TApdBaseDispatcher::TakeBreakFlag() {
  Lock output(OutputLock);
  const bool set = (LineErrors & leBreak) != 0;
  LineErrors &= ~leBreak;
  return set;
}

// ---------------------------------------------------------------------------
// Triggers

void TApdBaseDispatcher::SetAvailThreshold(std::int32_t Length) {
  Lock data(DataLock);
  // Zero turns avail events off, since ScanNewData skips them when the threshold is 0.
  AvailThreshold = Length;
  LogEvent(dtTriggerDataChange, dstAvailTrigger, static_cast<std::uint32_t>(Length));
}

std::int32_t TApdBaseDispatcher::NewTriggerHandle() {
  Lock data(DataLock);
  // Handles are multiples of 8, leaving the low three bits free: status triggers add their Kind
  // there, and LookupTrigger logs Handle & 7. While the counter is below 4096 it gives 8, 16, …
  // 32760; after that the smallest multiple of 8 that no list holds is searched for.
  if (NextHandleCounter < 4096) return NextHandleCounter++ * 8;
  auto used = [this](std::int32_t h) {
    for (const auto& t : TimerTriggerList)
      if (t->Handle == h) return true;
    for (const auto& t : StatusTriggerList)
      if (t->Handle == h) return true;
    for (const auto& t : DataTriggerList)
      if (t->Handle == h) return true;
    return false;
  };
  std::int32_t h = 8;
  while (used(h))
    h += 8;
  return h;
}

std::int32_t TApdBaseDispatcher::NewTimerTrigger() {
  Lock data(DataLock);
  auto trigger = std::make_unique<TTimerTrigger>();
  trigger->Handle = NewTriggerHandle();
  const std::int32_t handle = trigger->Handle;
  TimerTriggerList.push_back(std::move(trigger));
  LogEvent(dtTriggerAlloc, dstTimerTrigger, static_cast<std::uint32_t>(handle));
  return handle;
}

// Ticks of 0 re-arms with the trigger's earlier tick count, and deactivating keeps the count. The
// request is logged before the handle is checked.
std::int32_t TApdBaseDispatcher::ArmTimerTrigger(std::int32_t Handle, std::int32_t Ticks,
                                                 bool Activate) {
  Lock data(DataLock);
  if (Activate) {
    LogEvent(dtTriggerDataChange, dstTimerTrigger, static_cast<std::uint32_t>(Handle), &Ticks,
             sizeof Ticks);
  } else {
    LogEvent(dtTriggerDataChange, dstTimerTrigger, static_cast<std::uint32_t>(Handle),
             "Deactivated", 11);
  }
  for (auto& t : TimerTriggerList) {
    if (t->Handle != Handle) continue;
    if (Activate) {
      if (Ticks != 0) t->Ticks = Ticks;
      StartEventTimer(t->Timer, t->Ticks);
    }
    t->Active = Activate;
    return 0;
  }
  return ecBadTriggerHandle;
}

// Searches the timer, status and data lists in that order and sets Kind. Without Delete it hands
// out a raw pointer to the record, valid while the record stays in its list; with Delete it erases
// the record and leaves the pointer null. Handles below 2 are refused without a search.
std::int32_t TApdBaseDispatcher::LookupTrigger(std::int32_t Handle, bool Delete,
                                               TTriggerRef& Trigger) {
  Lock data(DataLock);
  Trigger = TTriggerRef{};
  if (Handle < 2) return ecBadTriggerHandle;
  auto search = [&](auto& list, std::int32_t kind, std::uint8_t subType, auto TTriggerRef::*field,
                    bool statusPayload) -> bool {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)->Handle != Handle) continue;
      Trigger.Kind = kind;
      if (Delete) {
        // Only status triggers log this byte, which holds the Kind that InternalAddStatusTrigger
        // added into the handle.
        const std::uint8_t kindByte = static_cast<std::uint8_t>(Handle & 7);
        LogEvent(dtTriggerDispose, subType, static_cast<std::uint32_t>(Handle),
                 statusPayload ? &kindByte : nullptr, statusPayload ? 1 : 0);
        list.erase(it);
      } else {
        Trigger.*field = it->get();
      }
      return true;
    }
    return false;
  };
  if (search(TimerTriggerList, TriggerKindTimer, dstTimer, &TTriggerRef::Timer, false) ||
      search(StatusTriggerList, TriggerKindStatus, dstStatusTrigger, &TTriggerRef::Status, true) ||
      search(DataTriggerList, TriggerKindData, dstData, &TTriggerRef::Data, false))
    return 0;
  return ecBadTriggerHandle;
}

std::int32_t TApdBaseDispatcher::DeleteTrigger(std::int32_t Handle) {
  Lock data(DataLock);
  // The avail trigger has no record; deleting its handle just zeroes the threshold.
  if (Handle == AvailTriggerHandle) {
    AvailThreshold = 0;
    return 0;
  }
  TTriggerRef found;
  return LookupTrigger(Handle, true, found);
}

void TApdBaseDispatcher::DeleteAllTriggers() {
  Lock data(DataLock);
  AvailThreshold = 0;
  TimerTriggerList.clear();
  DataTriggerList.clear();
  StatusTriggerList.clear();
  // Resetting the counter makes new handles start again from 8.
  NextHandleCounter = 1;
}

namespace {

// Copies each record by value, so the saved set shares nothing with the live lists.
template <class T>
std::vector<T> CopyRecords(const std::vector<std::unique_ptr<T>>& list) {
  std::vector<T> copy;
  copy.reserve(list.size());
  for (const auto& record : list)
    copy.push_back(*record);
  return copy;
}

template <class T>
void AppendRecords(std::vector<std::unique_ptr<T>>& list,
                   const std::optional<std::vector<T>>& saved) {
  // An absent saved list adds nothing.
  if (!saved) return;
  for (const auto& record : *saved)
    list.push_back(std::make_unique<T>(record));
}

}  // namespace

void TApdBaseDispatcher::CopyTriggersOut(TTriggerSave& Saved) {
  Lock data(DataLock);
  // Any earlier copy is dropped first, so Saved always holds one snapshot.
  FreeTriggerCopy(Saved);
  Saved.AvailThreshold = AvailThreshold;
  Saved.TimerTriggers = CopyRecords(TimerTriggerList);
  Saved.DataTriggers = CopyRecords(DataTriggerList);
  Saved.StatusTriggers = CopyRecords(StatusTriggerList);
}

// Replaces every live trigger with copies of the saved ones, keeping their handles. Saved is left
// intact, so the same set can be restored again, and NextHandleCounter is not touched.
void TApdBaseDispatcher::CopyTriggersIn(TTriggerSave& Saved) {
  Lock data(DataLock);
  AvailThreshold = Saved.AvailThreshold;
  TimerTriggerList.clear();
  DataTriggerList.clear();
  StatusTriggerList.clear();
  AppendRecords(TimerTriggerList, Saved.TimerTriggers);
  AppendRecords(DataTriggerList, Saved.DataTriggers);
  AppendRecords(StatusTriggerList, Saved.StatusTriggers);
}

void TApdBaseDispatcher::FreeTriggerCopy(TTriggerSave& Saved) {
  Saved.TimerTriggers.reset();
  Saved.DataTriggers.reset();
  Saved.StatusTriggers.reset();
}

void TApdBaseDispatcher::ClearStatusFired() {
  Lock data(DataLock);
  for (auto& t : StatusTriggerList)
    t->Fired = false;
  StatusFired = false;
}

void TApdBaseDispatcher::ClearDataMatches() {
  Lock data(DataLock);
  for (auto& t : DataTriggerList)
    std::fill(std::begin(t->MatchState), std::end(t->MatchState), 0);
}

bool TApdBaseDispatcher::RunTriggerChecks() {
  // Each check fires at most one event; the first that fires ends the
  // round. A close from inside a handler ends it as well, before the next
  // check touches the closed device.
  if (CheckTimers()) return true;
  if (ClosePending) return false;
  if (CheckStatusConditions()) return true;
  if (ClosePending) return false;
  return ScanNewData();
}

// Fires only the first active timer found expired and deactivates it, so each arming fires once.
// The handler runs outside the lock, and its result is returned.
bool TApdBaseDispatcher::CheckTimers() {
  std::int32_t handle = 0;
  {
    Lock data(DataLock);
    for (auto& t : TimerTriggerList) {
      if (t->Active && EventTimerExpired(t->Timer)) {
        t->Active = false;
        handle = t->Handle;
        LogEvent(dtTrigger, dstTimer, static_cast<std::uint32_t>(handle));
        break;
      }
    }
  }
  if (handle == 0) return false;
  return NotifyTriggerHandlers(TriggerTimerMsg, static_cast<std::uint32_t>(handle), 0);
}

bool TApdBaseDispatcher::CheckStatusConditions() {
  // The output counts are taken before the general lock, since the output
  // lock is never taken inside it.
  bool wantOutput = false;
  {
    Lock data(DataLock);
    for (const auto& t : StatusTriggerList)
      if (t->Active && !t->Fired && (t->Kind == stOutBuffFree || t->Kind == stOutBuffUsed))
        wantOutput = true;
  }
  std::int32_t used = 0;
  // The output queue is polled only when some output trigger needs it; otherwise used stays 0.
  if (wantOutput) used = OutputCount();
  const std::int32_t room = static_cast<std::int32_t>(OutQueueSize) - used;
  // And the line errors, under the output lock too.
  std::uint32_t lineErrors;
  {
    Lock output(OutputLock);
    lineErrors = LineErrors;
  }

  std::int32_t handle = 0;
  std::uint32_t value = 0;
  {
    Lock data(DataLock);
    // The list's length is read afresh after every record.
    for (std::size_t i = 0; i < StatusTriggerList.size() && handle == 0; ++i) {
      TStatusTrigger& t = *StatusTriggerList[i];
      if (!t.Active || t.Fired) continue;
      bool fires = false;
      switch (t.Kind) {
        case stModem:
          // The low byte is the wanted state of the modem bits and the high byte a mask of bits to
          // watch; the trigger fires when any watched bit differs from the wanted state. For
          // example, with Value 0x1000 and ModemBits 0x10, (0x00 ^ 0x10) & 0x10 is non-zero, so it
          // fires.
          fires = (((t.Value & 0xFF) ^ (ModemBits & 0xFF)) & (t.Value >> 8)) != 0;
          break;
        case stLine:
          fires = (t.Value & lineErrors) != 0;
          // The record's Value is overwritten with the errors actually seen.
          if (fires) t.Value = static_cast<std::uint16_t>(lineErrors);
          break;
        case stOutBuffFree:
          fires = room >= static_cast<std::int32_t>(t.Value);
          // The room or count that met the limit is passed to the handler as its value.
          if (fires) value = static_cast<std::uint32_t>(room);
          break;
        case stOutBuffUsed:
          fires = used <= static_cast<std::int32_t>(t.Value);
          if (fires) value = static_cast<std::uint32_t>(used);
          break;
        case stOutSent:
          fires = OutputSent;
          if (fires) OutputSent = false;
          break;
        default:
          break;
      }
      if (!fires) continue;
      // A fired trigger is both deactivated and marked Fired; ClearStatusFired clears the mark.
      t.Active = false;
      t.Fired = true;
      StatusFired = true;
      handle = t.Handle;
      LogEvent(dtTrigger, dstStatus, static_cast<std::uint32_t>(handle));
    }
  }
  if (handle == 0) return false;
  return NotifyTriggerHandlers(TriggerStatusMsg, static_cast<std::uint32_t>(handle), value);
}

bool TApdBaseDispatcher::DeliverAvail(std::uint32_t Count, std::uint32_t ScanPos) {
  {
    Lock data(DataLock);
    LogEvent(dtTrigger, dstAvail, Count);
  }
  // The handler runs without any lock. LastAvailPos is recorded afterwards, so the same scan
  // position is not offered twice.
  const bool result = NotifyTriggerHandlers(TriggerAvailMsg, Count, 0);
  Lock data(DataLock);
  LastAvailPos = static_cast<std::int32_t>(ScanPos);
  return result;
}

bool TApdBaseDispatcher::ScanNewData() {
  if (!DispBuffer) return false;
  std::uint32_t p;
  {
    // A scan position that points at bytes a reader has already taken (or
    // that were discarded) restarts at the oldest byte still in the ring, so
    // consumed bytes are never matched.
    Lock buffer(BufferLock);
    p = DataScanPos;
    const std::uint32_t behind = (p + DispatchBufferSize - DispTail) % DispatchBufferSize;
    if (p != DispHead && behind >= BytesInUse()) p = DispTail;
  }
  bool matched = false;
  std::int32_t longest = 0;
  {
    Lock data(DataLock);
    // Each byte from p up to the head goes to every data trigger with a pattern. Matched stays set
    // until its event goes out, and the scan stops at the first byte that completes any pattern,
    // so several triggers can match on one byte.
    while (p != DispHead) {
      const std::uint8_t c = DispBuffer[p];
      for (auto& t : DataTriggerList) {
        if (t->Length <= 0) continue;
        const bool m =
            t->Matched || MatchDataTrigger(t->MatchState, c, t->Length, t->IgnoreCase, t->Pattern);
        t->Matched = m;
        if (m) {
          matched = true;
          longest = std::max(longest, t->Length);
        }
      }
      if (matched) break;
      p = DispNext(p);
    }
    // With no match, the next scan resumes at the head.
    if (!matched) DataScanPos = p;
  }

  if (matched) {
    bool result = true;
    std::int32_t threshold;
    std::int32_t lastAvail;
    {
      Lock data(DataLock);
      threshold = AvailThreshold;
      lastAvail = LastAvailPos;
    }
    if (threshold > 0 && static_cast<std::int32_t>(p) != lastAvail) {
      std::int64_t before;
      {
        Lock buffer(BufferLock);
        // Counts bytes from the tail through the matching byte, minus the longest matched pattern
        // and minus bytes already read in the event. For example, with tail 0, p 9 and longest 3,
        // that is 10 - 3 = 7 bytes before the pattern; a threshold of 5 sends an avail event of 7
        // ahead of the data events.
        const std::uint32_t throughP = (p + DispatchBufferSize - DispTail) % DispatchBufferSize + 1;
        before = static_cast<std::int64_t>(throughP) - longest;
        if (InDataEvent) before -= EventReadCount;
      }
      if (before >= threshold) result = DeliverAvail(static_cast<std::uint32_t>(before), p);
    }
    // The data events go out from the last trigger to the first.
    for (std::size_t i =
             [&] {
               Lock data(DataLock);
               return DataTriggerList.size();
             }();
         i-- > 0;) {
      std::int32_t handle = 0;
      std::int32_t length = 0;
      {
        Lock data(DataLock);
        // Handlers may delete triggers, so the index is checked again under the lock at each step.
        if (i >= DataTriggerList.size()) break;
        TDataTrigger& t = *DataTriggerList[i];
        if (!t.Matched) continue;
        t.Matched = false;
        handle = t.Handle;
        length = t.Length;
        LogEvent(dtTrigger, dstData, static_cast<std::uint32_t>(handle));
      }
      // The returned result is that of the last handler called.
      result = NotifyTriggerHandlers(TriggerDataMsg, static_cast<std::uint32_t>(handle),
                                     static_cast<std::uint32_t>(length));
    }
    Lock data(DataLock);
    // The next scan starts just after the matching byte.
    DataScanPos = DispNext(p);
    return result;
  }

  std::int32_t threshold;
  std::int32_t lastAvail;
  {
    Lock data(DataLock);
    threshold = AvailThreshold;
    lastAvail = LastAvailPos;
  }
  // Without a match, an avail event goes out once the unread input reaches the threshold at a
  // position not offered before.
  if (threshold == 0 || static_cast<std::int32_t>(p) == lastAvail) return false;
  const std::int32_t count = InputCount();
  if (count < threshold) return false;
  return DeliverAvail(static_cast<std::uint32_t>(count), p);
}

// Each State entry counts the pattern bytes one candidate has matched. Slots holding progress are
// visited in order, and at most one idle slot per byte may open a new candidate when C equals the
// pattern's first byte. For example, "aab" against "aaab": slot 0 reaches 2, slot 1 opens, slot 0
// fails and reopens, and on "b" slot 1 completes. A completed match clears all MaxTrigData
// entries.
bool MatchDataTrigger(std::int32_t* State, std::uint8_t C, std::int32_t Length, bool IgnoreCase,
                      const char* Pattern) {
  if (IgnoreCase) C = ApdUpCase(C);
  const auto pat = [Pattern](std::int32_t i) { return static_cast<std::uint8_t>(Pattern[i]); };
  bool started = false;
  bool result = false;
  bool active = true;
  for (std::int32_t i = 0; i < Length; ++i) {
    if (active) {
      const std::int32_t p = State[i];
      if (pat(p) == C) {
        if (p == Length - 1) {
          result = true;
          std::fill(State, State + MaxTrigData, 0);
        } else {
          State[i] = p + 1;
        }
      } else if (pat(0) == C) {
        State[i] = 1;
        started = true;
      } else {
        State[i] = 0;
      }
    }
    if (State[i] == 1) started = true;
    if (i == Length - 1)
      active = false;
    else if (started)
      active = State[i + 1] != 0;
    else
      active = State[i + 1] != 0 || pat(0) == C;
  }
  return result;
}

// ---------------------------------------------------------------------------
// The internal seam: data and status triggers, procedure handlers

std::int32_t TApdBaseDispatcher::InternalAddDataTrigger(std::string_view Pattern, bool IgnoreCase) {
  // Length is checked before emptiness. With IgnoreCase the pattern is stored upper-cased, because
  // MatchDataTrigger upper-cases each incoming byte.
  if (Pattern.size() > static_cast<std::size_t>(MaxTrigData)) return ecTriggerTooLong;
  if (Pattern.empty()) return ecBadArgument;
  Lock data(DataLock);
  auto trigger = std::make_unique<TDataTrigger>();
  trigger->Handle = NewTriggerHandle();
  trigger->Length = static_cast<std::int32_t>(Pattern.size());
  trigger->IgnoreCase = IgnoreCase;
  for (std::size_t i = 0; i < Pattern.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(Pattern[i]);
    trigger->Pattern[i] = static_cast<char>(IgnoreCase ? ApdUpCase(c) : c);
  }
  const std::int32_t handle = trigger->Handle;
  DataTriggerList.push_back(std::move(trigger));
  LogEvent(dtTriggerAlloc, dstDataTrigger, static_cast<std::uint32_t>(handle));
  return handle;
}

std::int32_t TApdBaseDispatcher::InternalAddStatusTrigger(std::int32_t Kind, std::uint16_t Value) {
  // Kind must lie from stModem to stOutSent.
  if (Kind < stModem || Kind > stOutSent) return ecBadArgument;
  Lock data(DataLock);
  auto trigger = std::make_unique<TStatusTrigger>();
  // Kind is added into the free low bits of the multiple-of-8 handle. Unlike data triggers, status
  // triggers start active.
  trigger->Handle = NewTriggerHandle() + Kind;
  trigger->Kind = Kind;
  trigger->Value = Value;
  trigger->Active = true;
  const std::int32_t handle = trigger->Handle;
  StatusTriggerList.push_back(std::move(trigger));
  const auto kindByte = static_cast<std::uint8_t>(Kind);
  LogEvent(dtTriggerAlloc, dstStatusTrigger, static_cast<std::uint32_t>(handle), &kindByte, 1);
  return handle;
}

// ---------------------------------------------------------------------------
// Line settings

std::int32_t TApdBaseDispatcher::ApplySettings(bool WaitForOutput) {
  if (WaitForOutput) {
    // Let the output drain (every 2 ms, at most 5000 times), then give the
    // last characters time to leave at the old settings: 18 characters of
    // start bit, data bits, parity and stop bits.
    for (int polls = 0; polls < 5000 && OutputCount() > 0; ++polls)
      platform::Sleep(2);
    // For example, 8 data bits, no parity and one stop bit give 1 + 8 + 0 + 1 = 10 bits; at 9600
    // baud that is 18 × 10 × 1000 / 9600 = 18 in integer maths, plus 1, so 19 ms. Any non-zero
    // StopBits counts as two bits.
    if (CurrentBaud > 0) {
      const std::uint32_t bits = 1u + LineSettings.ByteSize + (LineSettings.Parity ? 1u : 0u) +
                                 (LineSettings.StopBits ? 2u : 1u);
      platform::Sleep(18u * bits * 1000u / CurrentBaud + 1u);
    }
  }
  return 0;
}

std::int32_t TApdBaseDispatcher::SetLine(std::int32_t Baud, std::uint8_t Parity,
                                         std::uint16_t DataBits, std::uint16_t StopBits) {
  TLineSettings settings;
  {
    Lock data(DataLock);
    if (std::int32_t r = DeviceGetState(settings); r < 0) return r;
  }
  // A StopBits of 2 maps to field value 2 and anything else to 0.
  const std::uint8_t stopField = StopBits == 2 ? 2 : 0;
  const bool changed = settings.BaudRate != static_cast<std::uint32_t>(Baud) ||
                       settings.Parity != Parity || settings.ByteSize != DataBits ||
                       settings.StopBits != stopField;
  // The drain wait runs only when something changes, and without holding the data lock.
  if (changed) ApplySettings(true);
  Lock data(DataLock);
  settings.BaudRate = static_cast<std::uint32_t>(Baud);
  settings.Parity = Parity;
  settings.ByteSize = static_cast<std::uint8_t>(DataBits);
  settings.StopBits = stopField;
  settings.DtrOn = DtrOn;
  settings.DtrAuto = DtrAuto;
  // In RS-485 mode RTS is written off in the state, whatever RtsOn holds.
  settings.RtsOn = RtsOn && !Rs485;
  settings.RtsAuto = RtsAuto;
  if (std::int32_t r = DeviceSetState(settings); r < 0) return r;
  // The cached settings and baud change only after the device accepted them.
  LineSettings = settings;
  CurrentBaud = static_cast<std::uint32_t>(Baud);
  return 0;
}

// Reads the settings, lets change() edit them, applies them again and
// re-asserts DTR and (unless in RS-485 mode) RTS.
template <class Change>
std::int32_t TApdBaseDispatcher::EditSettings(Change change) {
  std::lock_guard<std::recursive_mutex> data(DataLock);
  TLineSettings settings;
  if (std::int32_t r = DeviceGetState(settings); r < 0) return r;
  change(settings);
  if (std::int32_t r = DeviceSetState(settings); r < 0) return r;
  LineSettings = settings;
  // DTR and RTS are driven explicitly only when not under automatic control.
  if (!DtrAuto) DeviceEscape(DtrOn ? escSetDtr : escClrDtr);
  if (!RtsAuto && !Rs485) DeviceEscape(RtsOn ? escSetRts : escClrRts);
  // A reported baud of 0 leaves CurrentBaud as it was.
  if (settings.BaudRate != 0) CurrentBaud = settings.BaudRate;
  return 0;
}

std::int32_t TApdBaseDispatcher::SetDtr(bool On) {
  return EditSettings([&](TLineSettings& s) {
    DtrOn = On;
    // An explicit DTR level switches automatic DTR off, so EditSettings re-asserts the chosen
    // level.
    DtrAuto = false;
    s.DtrOn = On;
    s.DtrAuto = false;
  });
}

std::int32_t TApdBaseDispatcher::SetRts(bool On) {
  return EditSettings([&](TLineSettings& s) {
    RtsOn = On;
    RtsAuto = false;
    s.RtsOn = On;
    s.RtsAuto = false;
  });
}

std::int32_t TApdBaseDispatcher::SetHardwareFlow(std::uint16_t BufferFull_,
                                                 std::uint16_t BufferResume,
                                                 std::uint32_t Options) {
  return EditSettings([&](TLineSettings& s) {
    DtrAuto = (Options & hfUseDTR) != 0;
    RtsAuto = (Options & hfUseRTS) != 0;
    s.DtrAuto = DtrAuto;
    s.RtsAuto = RtsAuto;
    s.OutxDsrFlow = (Options & hfRequireDSR) != 0;
    s.OutxCtsFlow = (Options & hfRequireCTS) != 0;
    // The device limit counts free room, so the limit is InQueueSize minus BufferFull_, clamped at
    // 0. For example, 4096 - 3000 gives 1096.
    s.XoffLim =
        static_cast<std::uint16_t>(InQueueSize > BufferFull_ ? InQueueSize - BufferFull_ : 0);
    s.XonLim = BufferResume;
  });
}

std::int32_t TApdBaseDispatcher::SetSoftwareFlow(std::uint16_t BufferFull_,
                                                 std::uint16_t BufferResume,
                                                 std::uint32_t Options) {
  return EditSettings([&](TLineSettings& s) {
    s.OutX = (Options & sfTransmitFlow) != 0;
    s.InX = (Options & sfReceiveFlow) != 0;
    s.XoffLim =
        static_cast<std::uint16_t>(InQueueSize > BufferFull_ ? InQueueSize - BufferFull_ : 0);
    s.XonLim = BufferResume;
  });
}

std::int32_t TApdBaseDispatcher::SoftwareFlowDisable() {
  return EditSettings([](TLineSettings& s) {
    s.OutX = false;
    s.InX = false;
  });
}

std::int32_t TApdBaseDispatcher::SetFlowChars(char XOn, char XOff) {
  return EditSettings([&](TLineSettings& s) {
    s.XonChar = XOn;
    s.XoffChar = XOff;
  });
}

std::int32_t TApdBaseDispatcher::SetRs485Mode(bool On) {
  // Turning RS-485 on also turns automatic RTS off. While Rs485 is set, EditSettings and SetLine
  // leave RTS to the device's toggle.
  return EditSettings([&](TLineSettings& s) {
    Rs485 = On;
    s.RtsToggle = On;
    if (On) {
      RtsAuto = false;
      s.RtsAuto = false;
    }
  });
}
