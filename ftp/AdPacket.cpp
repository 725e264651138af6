/*
 * Matches bytes that arrive on a port against packet definitions. Each TApdDataPacket gives a
 * start condition (a string or any data) and end conditions (a string, a size, or both). One
 * TApdDataPacketManager per port, found through the global list, reads arriving bytes into a
 * growing buffer and hands them to its packets through Match. A packet moves between idle, waiting
 * for its start string, and collecting; only the manager's capturing_ packet collects, and its
 * timeout runs on the manager's timer trigger. A delivery disarms every packet, raises events on a
 * copy of the bytes, consumes them, and LeaveEvent re-arms the packets.
 */
#include "ftp/AdPacket.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "dispatch/AdExcept.h"
#include "platform/ExceptionSink.h"

namespace {

// The manager's buffer starts at this many bytes and doubles as it must.
constexpr std::int32_t BufferGrowth = 8192;

// Gives string sizes in the signed 32-bit type that the buffer indices use.
std::int32_t Length(const std::string& s) {
  return static_cast<std::int32_t>(s.size());
}

}  // namespace

TApdDataPacketManagerList& DataPacketManagerList() {
  // Created on first use and shared by every packet, so all packets on one port find the same
  // manager.
  static TApdDataPacketManagerList list;
  return list;
}

TApdDataPacketManager* TApdDataPacketManagerList::GetPortManager(
    const TApdCustomComPort* port) const {
  // Null when no manager exists yet for the port, which SetComPort takes as the cue to create one.
  for (auto* m : managers_)
    if (m->Port() == port) return m;
  return nullptr;
}

// ---------------------------------------------------------------------------
// The packet

TApdDataPacket::TApdDataPacket(TComponent* owner) : TApdBaseComponent(owner) {
  PublishProperties();
}

TApdDataPacket::~TApdDataPacket() {
  // Leaving the port also leaves the manager, which deletes itself when this was its last packet.
  SetComPort(nullptr);
}

void TApdDataPacket::BeforeDestruction() {
  SetComPort(nullptr);
  TApdBaseComponent::BeforeDestruction();
}

void TApdDataPacket::PublishProperties() {
  PublishProperty("Enabled", this, &TApdDataPacket::Enabled, &TApdDataPacket::SetEnabled);
  PublishProperty("AutoEnable", this, &TApdDataPacket::AutoEnable, &TApdDataPacket::SetAutoEnable);
  PublishProperty("StartCond", this, &TApdDataPacket::StartCond, &TApdDataPacket::SetStartCond,
                  {"scString", "scAnyData"});
  // EndCond is a set, so it is published as bits and rebuilt through FromBits on the way back.
  PublishSet(
      "EndCond", {"ecString", "ecPacketSize"}, [this] { return endCond_.Bits(); },
      [this](unsigned v) { SetEndCond(TPacketEndConds::FromBits(v)); });
  PublishProperty("StartString", this, &TApdDataPacket::StartString,
                  &TApdDataPacket::SetStartString);
  PublishProperty("EndString", this, &TApdDataPacket::EndString, &TApdDataPacket::SetEndString);
  PublishProperty("IgnoreCase", this, &TApdDataPacket::IgnoreCase, &TApdDataPacket::SetIgnoreCase);
  PublishProperty("PacketSize", this, &TApdDataPacket::PacketSize, &TApdDataPacket::SetPacketSize);
  PublishProperty("IncludeStrings", this, &TApdDataPacket::IncludeStrings,
                  &TApdDataPacket::SetIncludeStrings);
  PublishProperty("TimeOut", this, &TApdDataPacket::TimeOut, &TApdDataPacket::SetTimeOut);
  PublishProperty("MaxPacketSize", this, &TApdDataPacket::MaxPacketSize,
                  &TApdDataPacket::SetMaxPacketSize);
  PublishEvent("OnPacket", OnPacket);
  PublishEvent("OnStringPacket", OnStringPacket);
  PublishEvent("OnTimeout", OnTimeout);
  PublishEvent("OnOverflow", OnOverflow);
}

void TApdDataPacket::SetEnabled(bool value) {
  // enabled_ is set before Arm, so a packet whose arming is deferred still counts as enabled, and
  // AfterLoad, LeaveEvent or PortOpenClose arm it later.
  enabled_ = value;
  if (value)
    Arm();
  else
    Disarm();
}

void TApdDataPacket::SetEndCond(TPacketEndConds value) {
  const bool was = enabled_;
  // Disabling around the change makes the next Arm rebuild the resolved markers and the size from
  // the new value; the packet is re-enabled only if it was enabled.
  SetEnabled(false);
  endCond_ = value;
  if (was) SetEnabled(true);
}

void TApdDataPacket::SetEndString(const std::string& value) {
  const bool was = enabled_;
  SetEnabled(false);
  endString_ = value;
  if (was) SetEnabled(true);
}

void TApdDataPacket::SetMaxPacketSize(std::int32_t value) {
  // For example, 0 becomes 1, and anything above MaxPacketSizeLimit becomes the limit.
  maxPacketSize_ = std::clamp(value, std::int32_t{1}, MaxPacketSizeLimit);
}

void TApdDataPacket::SetComPort(TApdCustomComPort* value) {
  if (value == comPort_) return;
  if (manager_ != nullptr) {
    // Disarming first ends any capture, so the old manager clears capturing_ and stops its timer.
    Disarm();
    TApdDataPacketManager* old = manager_;
    // manager_ is cleared before Remove because Remove may delete the manager.
    manager_ = nullptr;
    old->Remove(this);
  }
  comPort_ = value;
  if (value == nullptr) return;
  TApdDataPacketManager* m = DataPacketManagerList().GetPortManager(value);
  if (m == nullptr) m = new TApdDataPacketManager(value);
  m->Insert(this);
  manager_ = m;
  // A packet that is already enabled starts watching its new port at once.
  if (enabled_ && m->Enabled()) Arm();
}

void TApdDataPacket::AfterLoad() {
  TApdBaseComponent::AfterLoad();
  // loaded_ is set first so that the pending Arm is not deferred again.
  loaded_ = true;
  if (manager_ != nullptr) manager_->AfterLoad();
  if (enablePending_) Arm();
}

void TApdDataPacket::ComponentNotify(TComponent* component, TOperation operation) {
  TApdBaseComponent::ComponentNotify(component, operation);
  if (operation == TOperation::opRemove && component == comPort_) {
    SetComPort(nullptr);
  } else if (operation == TOperation::opInsert && comPort_ == nullptr) {
    if (auto* port = dynamic_cast<TApdCustomComPort*>(component)) SetComPort(port);
  }
}

// A wildcard position matches any byte. With ignoreCase the incoming byte is upper-cased, and Work
// was already upper-cased by ResolveMarker.
bool TApdDataPacket::TMarker::Matches(std::size_t pos, std::uint8_t c, bool ignoreCase) const {
  if (Wild[pos]) return true;
  const auto want = static_cast<std::uint8_t>(Work[pos]);
  return ignoreCase ? ApdUpCase(c) == want : c == want;
}

TApdDataPacket::TMarker TApdDataPacket::ResolveMarker(const std::string& text) const {
  TMarker m;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool wild = false;
    if (c == '\\') {
      if (++i == text.size()) break;  // a lone backslash at the end is dropped
      c = text[i];
    } else if (c == '?') {
      wild = true;
    }
    if (ignoreCase_) c = static_cast<char>(ApdUpCase(static_cast<std::uint8_t>(c)));
    m.Work.push_back(c);
    m.Wild.push_back(wild);
  }
  return m;
}

void TApdDataPacket::Log(std::uint8_t subType, const std::string& text) {
  if (manager_ == nullptr || manager_->dispatcher_ == nullptr || !manager_->dispatcher_->Logging())
    return;
  // With no text the packet's label is logged; the local string keeps it alive while payload
  // refers to it.
  const std::string label = text.empty() ? LogLabel() : std::string();
  const std::string& payload = text.empty() ? label : text;
  manager_->dispatcher_->LogEvent(dtPacket, subType, 0, payload.data(),
                                  static_cast<std::uint32_t>(payload.size()));
}

void TApdDataPacket::Arm() {
  // While loading, or while the manager is inside an event, the arm is only recorded in
  // enablePending_. If the manager is disabled, nothing happens until the port opens.
  if (IsLoading() && !loaded_) {
    enablePending_ = true;
    return;
  }
  if (manager_ == nullptr || !manager_->Enabled()) return;
  if (manager_->inEvent_) {
    enablePending_ = true;
    return;
  }
  enablePending_ = false;
  Log(dstPacketEnable);

  // Every property is checked before anything changes, so that a packet
  // with a bad property keeps the mode it had.
  TMarker start;
  TMarker end;
  if (startCond_ == scString) {
    Log(dstPacketStartStr, startString_);
    start = ResolveMarker(startString_);
    // A string of a lone backslash resolves to no position at all: it is as
    // empty as no string, and matching it would look past its end.
    if (start.Work.empty()) throw EInvalidProperty(ecStartStringEmpty);
    // A start string longer than the packet size could never fit; for example, start "ABCD" with
    // size 3.
    if (endCond_.Contains(ecPacketSize) && Length(start.Work) > packetSize_)
      throw EInvalidProperty(ecPacketTooSmall);
  } else if (endCond_.Empty()) {
    // Any-data start with no end condition would never end.
    throw EInvalidProperty(ecNoEndCharCount);
  }
  if (endCond_.Contains(ecString)) {
    if (endString_.empty()) throw EInvalidProperty(ecEmptyEndString);
    Log(dstPacketEndStr, endString_);
    end = ResolveMarker(endString_);
    if (end.Work.empty()) throw EInvalidProperty(ecEmptyEndString);
  }
  if (endCond_.Contains(ecPacketSize) && packetSize_ <= 0) throw EInvalidProperty(ecZeroSizePacket);

  // Re-arming a collecting packet ends its capture first.
  if (mode_ == pmCollecting) SetMode(pmIdle);
  startPending_ = false;
  startWork_ = std::move(start);
  endWork_ = std::move(end);
  localPacketSize_ = packetSize_;
  // The size counts data bytes, but collected counts from the start of the match. With packetSize
  // 10 and an excluded start "AB", 12 bytes are collected.
  if (startCond_ == scString && !includeStrings_) localPacketSize_ += Length(startWork_.Work);
  if (endCond_.Contains(ecString) && !includeStrings_) localPacketSize_ += Length(endWork_.Work);
  // Indices into the markers are 1-based; -1 marks no position in the buffer.
  startIndex_ = 1;
  endIndex_ = 1;
  beginMatch_ = -1;
  collectStart_ = -1;
  // A string start waits for its string. Any-data collects at once unless another packet is
  // capturing; then startPending_ makes Match start on the next byte.
  if (startCond_ == scString) {
    SetMode(pmWaiting);
  } else if (manager_->capturing_ == nullptr) {
    SetMode(pmCollecting);
  } else {
    if (mode_ != pmIdle) SetMode(pmIdle);
    startPending_ = true;
  }
}

void TApdDataPacket::Disarm() {
  // Already idle with nothing pending: there is nothing to undo and nothing to log.
  if (!enablePending_ && !startPending_ && mode_ == pmIdle) return;
  enablePending_ = false;
  startPending_ = false;
  if (manager_ == nullptr) return;
  SetMode(pmIdle);
  Log(dstPacketDisable);
}

void TApdDataPacket::SetMode(TPacketMode value) {
  if (value == mode_) return;
  const TPacketMode old = mode_;
  mode_ = value;
  // droppedBytes_ belongs to one capture, so it goes back to 0 whenever collecting ends.
  if (old == pmCollecting) droppedBytes_ = 0;
  Log(value == pmIdle      ? dstPacketIdle
      : value == pmWaiting ? dstPacketWaiting
                           : dstPacketCollecting);
  if (manager_ == nullptr) return;
  // EndCapture runs before BeginCapture, so the old capture's timer and capturing_ are cleared
  // first.
  if (old == pmCollecting) manager_->EndCapture(this);
  if (value == pmCollecting) manager_->BeginCapture(this);
}

void TApdDataPacket::Match(std::int32_t p) {
  if (!enabled_ || manager_ == nullptr) return;
  TApdDataPacketManager& m = *manager_;
  const std::uint32_t deliveries = m.deliveries_;
  std::int32_t i = p;
  // The loop stops once the buffer is freed or shifted by a delivery, or once the packet moves to
  // another manager, since i would then point at the wrong bytes.
  while (m.buffer_ && i < m.bufferLen_ && m.deliveries_ == deliveries && manager_ == &m) {
    const std::uint8_t c = m.buffer_[static_cast<std::size_t>(i)];
    switch (mode_) {
      case pmIdle:
        if (!startPending_) return;
        startPending_ = false;
        SetMode(pmCollecting);
        break;  // the same byte is the first one collected
      case pmWaiting:
        if (startWork_.Matches(static_cast<std::size_t>(startIndex_ - 1), c, ignoreCase_)) {
          if (beginMatch_ == -1) beginMatch_ = i;
          if (startIndex_ == Length(startWork_.Work)) {
            if (endCond_.Empty()) {
              // With no end condition the start string alone is the packet.
              Deliver(i - beginMatch_ + 1, false);
              return;
            }
            // collectStart_ marks the first byte after the start string, so the end-string search
            // never overlaps it.
            collectStart_ = i + 1;
            SetMode(pmCollecting);
          } else {
            ++startIndex_;
          }
          ++i;
        } else if (beginMatch_ != -1) {
          // The first occurrence is wanted: try again one byte later.
          i = beginMatch_ + 1;
          startIndex_ = 1;
          beginMatch_ = -1;
        } else {
          ++i;
        }
        break;
      case pmCollecting: {
        if (beginMatch_ == -1) beginMatch_ = i;
        if (collectStart_ == -1) collectStart_ = i;
        // Bytes dropped earlier plus those of this packet still in the buffer.
        const std::int64_t collected = droppedBytes_ + (i - beginMatch_ + 1);
        if (endCond_.Contains(ecPacketSize) && collected >= localPacketSize_) {
          Deliver(i - beginMatch_ + 1, false);
          return;
        }
        // Past the bound the packet is dropped, even when this byte ends it.
        if (i - beginMatch_ + 1 > maxPacketSize_) i = DropCollected(i);
        if (endCond_.Contains(ecString) && StepEndString(i)) {
          Deliver(i - beginMatch_ + 1, true);
          return;
        }
        ++i;
        break;
      }
    }
  }
}

// Returns true when byte i completes the end string; endIndex_ carries the partial match between
// calls. For example, end "aab" on "aaab": after "aa" the third "a" fails, the tail "aa" is still
// a beginning, k stays 2, and "b" completes it.
bool TApdDataPacket::StepEndString(std::int32_t i) {
  const std::uint8_t* buf = manager_->buffer_.get();
  const std::int32_t n = Length(endWork_.Work);
  std::int32_t k = endIndex_ - 1;  // characters matched so far
  if (endWork_.Matches(static_cast<std::size_t>(k), buf[i], ignoreCase_)) {
    ++k;
  } else {
    // The longest shorter tail of the collected bytes, ending at i, that is
    // a beginning of the end string. Compared byte by byte again, because
    // wildcards and case folding make a precomputed table unreliable.
    std::int32_t j = std::min(k, i - collectStart_ + 1);
    for (; j > 0; --j) {
      bool all = true;
      for (std::int32_t t = 0; t < j && all; ++t)
        all = endWork_.Matches(static_cast<std::size_t>(t), buf[i - j + 1 + t], ignoreCase_);
      if (all) break;
    }
    k = j;
  }
  if (k == n) {
    endIndex_ = 1;
    return true;
  }
  endIndex_ = k + 1;
  return false;
}

// Discards collected bytes but keeps up to one less than the end string's length. For example, end
// "END" with i 100 and both marks 0: keep 2, cut 99, droppedBytes_ grows by 99, and byte i moves
// to index 1, which is returned.
std::int32_t TApdDataPacket::DropCollected(std::int32_t i) {
  TApdDataPacketManager& m = *manager_;
  // Byte i is still to be compared with the end string, and after a
  // mismatch the overlap of a partly matched end string is compared again
  // with the bytes before it: those stay, at least one byte goes.
  std::int32_t keep = 0;
  if (endCond_.Contains(ecString)) {
    keep = std::max(Length(endWork_.Work) - 1, 1);
    // Bounding by i - beginMatch_ makes cut at least beginMatch_ + 1, so at least one byte goes.
    keep = std::min({keep, i - collectStart_ + 1, i - beginMatch_});
  }
  const std::int32_t cut = i + 1 - keep;
  // OnOverflow fires once per capture, on its first drop; its exceptions are reported, not passed
  // on.
  if (droppedBytes_ == 0 && OnOverflow) {
    try {
      OnOverflow(this);
    } catch (...) {
      platform::ReportException(this);
    }
  }
  droppedBytes_ += cut - beginMatch_;
  m.Consume(cut);
  beginMatch_ = 0;
  collectStart_ = 0;
  return i - cut;
}

void TApdDataPacket::Deliver(std::int32_t size, bool endedOnString) {
  TApdDataPacketManager& m = *manager_;
  const std::int32_t begin = beginMatch_;
  // The end of a dropped packet: its last bytes go as those of a delivered
  // one, without events, and the packet starts afresh on what follows.
  const bool dropped = droppedBytes_ > 0;
  // inEvent_ makes data processing and arming during the handlers only get recorded; the outer
  // ProcessFrom loop and LeaveEvent pick them up. busy_ keeps the manager alive if a handler
  // removes the last packet.
  m.inEvent_ = true;
  ++m.busy_;
  // Every enabled packet, this one included, loses its partial match, because the consumed bytes
  // shift the buffer.
  for (auto* packet : std::vector<TApdDataPacket*>(m.packets_))
    if (packet->enabled_) packet->Disarm();
  enabled_ = false;

  std::int32_t offset = begin;
  std::int32_t dataSize = size;
  if (startCond_ == scString && !includeStrings_) {
    offset += Length(startWork_.Work);
    dataSize -= Length(startWork_.Work);
  }
  if (!includeStrings_ && endedOnString) dataSize -= Length(endWork_.Work);
  // The result is never negative, even when the excluded strings are longer than the size.
  dataSize = std::max(dataSize, 0);
  // A copy: a handler may close the port, which frees the buffer.
  const std::string bytes =
      dropped ? std::string()
              : std::string(reinterpret_cast<const char*>(m.buffer_.get()) + offset,
                            static_cast<std::size_t>(dataSize));

  if (!dropped) {
    Log(dstPacketStringPacket);
    Log(endedOnString ? dstPacketStringPacket : dstPacketSizePacket, bytes);
    m.RaiseEvent(this, [&] { DoPacket(bytes.data(), dataSize); });
    m.RaiseEvent(this, [&] { DoStringPacket(bytes); });
  }

  // The bytes before the match and the packet itself go; a handler may already have released the
  // buffer.
  if (m.buffer_) m.Consume(begin + size);
  // A packet that a handler moved to another port is not re-enabled here.
  if ((autoEnable_ || dropped) && manager_ == &m) SetEnabled(true);
  // Tells running Match loops and ProcessFrom that the buffer has moved.
  ++m.deliveries_;
  m.LeaveEvent();
  --m.busy_;
}

void TApdDataPacket::Timeout() {
  TApdDataPacketManager& m = *manager_;
  m.inEvent_ = true;
  ++m.busy_;
  Log(dstPacketTimeout);
  SetEnabled(false);
  m.RaiseEvent(this, [&] { DoTimeout(); });
  m.LeaveEvent();
  // Data that arrived during the timeout event is processed now, from the earliest position
  // recorded.
  if (m.dataPending_ && m.buffer_) {
    m.dataPending_ = false;
    m.ProcessFrom(m.pendingStart_);
  }
  --m.busy_;
}

void TApdDataPacket::DoPacket(const void* Data, int Size) {
  if (OnPacket) OnPacket(this, Data, Size);
}

void TApdDataPacket::DoStringPacket(const std::string& Data) {
  if (OnStringPacket) OnStringPacket(this, Data);
}

void TApdDataPacket::DoTimeout() {
  if (OnTimeout) OnTimeout(this);
}

// ---------------------------------------------------------------------------
// The manager

TApdDataPacketManager::TApdDataPacketManager(TApdCustomComPort* port) : port_(port) {
  port_->RegisterUserCallback(MakePortCallback<&TApdDataPacketManager::PortOpenClose>(this));
  DataPacketManagerList().Add(this);
  // An open port that is still loading defers enabling to AfterLoad.
  if (port_->Open() && !port_->Loading())
    SetEnabled(true);
  else if (port_->Open() && !enabled_)
    enableOnLoad_ = true;
}

TApdDataPacketManager::~TApdDataPacketManager() {
  DataPacketManagerList().Remove(this);
  SetEnabled(false);
  port_->DeregisterUserCallback(MakePortCallback<&TApdDataPacketManager::PortOpenClose>(this));
}

void TApdDataPacketManager::Insert(TApdDataPacket* packet) {
  packets_.push_back(packet);
  orphaned_ = false;
}

void TApdDataPacketManager::Remove(TApdDataPacket* packet) {
  std::erase(packets_, packet);
  if (capturing_ == packet) capturing_ = nullptr;
  if (!packets_.empty()) return;
  // While a trigger is being handled, deletion waits until TriggerHandler finishes. Callers must
  // not touch the manager after Remove.
  if (busy_ > 0)
    orphaned_ = true;
  else
    delete this;
}

void TApdDataPacketManager::SetEnabled(bool value) {
  if (value == enabled_) return;
  if (value) {
    dispatcher_ = port_->Dispatcher();
    // Without a dispatcher the manager stays disabled.
    if (dispatcher_ == nullptr) return;
    dispatcher_->AddMethodTriggerHandler(
        MakeTriggerMethod<&TApdDataPacketManager::TriggerHandler>(this));
    handlerInstalled_ = true;
    timerHandle_ = CheckResultCode(port_, dispatcher_->NewTimerTrigger());
    enabled_ = true;
  } else {
    enabled_ = false;
    if (dispatcher_ != nullptr) {
      dispatcher_->DeleteTrigger(timerHandle_);
      dispatcher_->RemoveMethodTriggerHandler(
          MakeTriggerMethod<&TApdDataPacketManager::TriggerHandler>(this));
    }
    handlerInstalled_ = false;
    dispatcher_ = nullptr;
    timerHandle_ = 0;
    // Disabling also drops any capture and frees the buffer.
    capturing_ = nullptr;
    ReleaseBuffer();
  }
}

void TApdDataPacketManager::AfterLoad() {
  if (!enableOnLoad_) return;
  SetEnabled(true);
  enableOnLoad_ = false;
}

void TApdDataPacketManager::PortOpenClose(TApdCustomComPort*, bool opening) {
  // A copy, so changes to the list during Arm or Disarm don't disturb the loop.
  const std::vector<TApdDataPacket*> packets = packets_;
  if (opening) {
    SetEnabled(true);
    for (auto* packet : packets)
      if (packet->enabled_) packet->Arm();
  } else {
    for (auto* packet : packets)
      packet->Disarm();
    SetEnabled(false);
  }
}

void TApdDataPacketManager::TriggerHandler(std::uint32_t msg, std::uint32_t wParam, std::int32_t) {
  if (!enabled_ || dispatcher_ == nullptr) return;
  ++busy_;
  if (msg == TriggerAvailMsg && wParam > 0) {
    const auto n = static_cast<std::int32_t>(wParam);
    // The comparison is >=, so at least one byte stays free. For example, capacity 8192, length
    // 8000 and 500 new bytes grow the capacity to 16384.
    if (bufferLen_ + n >= bufferCapacity_) {
      // Doubling keeps the copies of a growing packet linear in its length;
      // the bytes past BufferLen are written before they are read, so they
      // are not cleared. The packets' bound keeps the sum far below 2 GiB.
      std::int64_t capacity = std::max(bufferCapacity_, BufferGrowth);
      while (bufferLen_ + static_cast<std::int64_t>(n) >= capacity)
        capacity *= 2;
      capacity = std::min<std::int64_t>(capacity, INT32_MAX);
      auto grown =
          std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(capacity));
      if (bufferLen_ > 0)
        std::memcpy(grown.get(), buffer_.get(), static_cast<std::size_t>(bufferLen_));
      buffer_ = std::move(grown);
      bufferCapacity_ = static_cast<std::int32_t>(capacity);
    }
    const std::int32_t got =
        dispatcher_->ReadBlock(buffer_.get() + bufferLen_, static_cast<std::uint32_t>(n));
    if (got > 0) {
      const std::int32_t old = bufferLen_;
      bufferLen_ += got;
      ProcessFrom(old);
    }
  } else if (msg == TriggerTimerMsg && static_cast<std::int32_t>(wParam) == timerHandle_ &&
             capturing_ != nullptr) {
    capturing_->Timeout();
  }
  // Completes a deletion that Remove deferred.
  if (--busy_ == 0 && orphaned_) delete this;
}

void TApdDataPacketManager::ProcessFrom(std::int32_t p) {
  if (inEvent_) {
    // Inside an event only the lowest start position is recorded.
    if (!dataPending_ || p < pendingStart_) pendingStart_ = p;
    dataPending_ = true;
    return;
  }
  for (;;) {
    if (!buffer_ || bufferLen_ == 0) return;
    const std::uint32_t before = deliveries_;
    // A capturing packet alone sees the data. Otherwise packets try in order until one starts
    // capturing or delivers, and the round repeats from 0 on the shifted bytes.
    if (capturing_ != nullptr) {
      capturing_->Match(p);
    } else {
      for (auto* packet : std::vector<TApdDataPacket*>(packets_)) {
        packet->Match(p);
        if (capturing_ != nullptr || !buffer_ || deliveries_ != before) break;
      }
    }
    if (deliveries_ == before) break;
    // A delivery moved the remaining bytes to the front: every packet starts
    // afresh on them.
    dataPending_ = false;
    p = 0;
  }
  if (capturing_ != nullptr || !buffer_) return;
  // The buffer is freed when no packet holds a partial match in it.
  const bool inUse = std::any_of(packets_.begin(), packets_.end(), [](const TApdDataPacket* k) {
    return k->enabled_ && k->mode_ != pmIdle && k->beginMatch_ != -1;
  });
  if (!inUse) ReleaseBuffer();
}

void TApdDataPacketManager::ReleaseBuffer() {
  buffer_.reset();
  bufferLen_ = 0;
  bufferCapacity_ = 0;
}

void TApdDataPacketManager::Consume(std::int32_t n) {
  n = std::min(n, bufferLen_);
  // For example, length 10 and n 4 moves 6 bytes to the front; an n of 10 or more frees the
  // buffer.
  if (n >= bufferLen_) {
    ReleaseBuffer();
    return;
  }
  std::memmove(buffer_.get(), buffer_.get() + n, static_cast<std::size_t>(bufferLen_ - n));
  bufferLen_ -= n;
}

void TApdDataPacketManager::BeginCapture(TApdDataPacket* packet) {
  capturing_ = packet;
  // A timeout of 0 arms no timer, but timerArmed_ is still set so that EndCapture runs.
  if (packet->timeOut_ != 0 && dispatcher_ != nullptr)
    CheckResultCode(port_, dispatcher_->ArmTimerTrigger(timerHandle_, packet->timeOut_, true));
  packet->timerArmed_ = true;
  // Re-arming the other packets restarts their partial matches. Any-data ones get startPending_
  // because capturing_ is now set.
  for (auto* other : std::vector<TApdDataPacket*>(packets_)) {
    if (other == packet || !other->enabled_) continue;
    other->Disarm();
    try {
      other->Arm();
    } catch (const EInvalidProperty&) {
      // As at the end of a delivery: a packet whose properties no longer
      // fit stays disarmed.
    }
  }
}

void TApdDataPacketManager::EndCapture(TApdDataPacket* packet) {
  if (!packet->timerArmed_) return;
  if (dispatcher_ != nullptr)
    CheckResultCode(port_, dispatcher_->ArmTimerTrigger(timerHandle_, 0, false));
  if (capturing_ == packet) capturing_ = nullptr;
  packet->timerArmed_ = false;
  // The remaining bytes are offered to every packet again.
  ProcessFrom(0);
}

void TApdDataPacketManager::LeaveEvent() {
  inEvent_ = false;
  for (auto* packet : std::vector<TApdDataPacket*>(packets_)) {
    if (!packet->enabled_) continue;
    // Properties changed since the packet was last armed may no longer
    // fit; such a packet stays disarmed rather than breaking the delivery.
    try {
      packet->Arm();
    } catch (const EInvalidProperty&) {
      packet->enablePending_ = false;
    }
  }
}

void TApdDataPacketManager::RaiseEvent(TApdDataPacket* packet, const std::function<void()>& call) {
  const auto guarded = [&] {
    try {
      call();
    } catch (...) {
      platform::ReportException(packet);
    }
  };
  // With a dispatch thread the handler runs through SyncCall; exceptions are reported either way,
  // so they never unwind through a delivery.
  if (dispatcher_ != nullptr && dispatcher_->HasDispatchThread())
    dispatcher_->SyncCall(guarded);
  else
    guarded();
}
