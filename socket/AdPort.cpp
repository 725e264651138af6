/*
 * Runs a serial-port component on top of a dispatcher object: opening creates the dispatcher,
 * opens the device and replays every stored setting into it, and closing saves its triggers and
 * frees it. Trigger notices come back as window messages to a hidden window; TriggerWindowProc
 * finds the port by the dispatcher handle in the message and passes them to the assigned event
 * handlers. A close asked for while the dispatcher is inside a handler call is finished later
 * through ClosePendingMsg, with portState_ held at psClosing until then, and a reopen asked for
 * meanwhile waits for it. Trace and dispatch log share one state machine, driven through a table
 * of member pointers. force_ is set only during the replay in OpenPort and makes each setter act
 * even on an unchanged value.
 */
#include "socket/AdPort.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "dispatch/AdExcept.h"
#include "platform/ExceptionSink.h"
#include "socket/AdSocket.h"

namespace {

// Whether the state means a trace (or log) is held by the dispatcher.
bool Active(TTraceLogState state) {
  // Only tlOn and tlPause count as active; tlOff, tlDump, tlAppend and tlClear do not.
  return state == tlOn || state == tlPause;
}

// The names the stored form uses for the two trace states.
const std::vector<std::string>& TraceLogStateNames() {
  // Listed in the order tlOff to tlPause; the Tracing and Logging properties publish these as
  // their value names.
  static const std::vector<std::string> names{"tlOff",    "tlOn",    "tlDump",
                                              "tlAppend", "tlClear", "tlPause"};
  return names;
}

// Keeps at most the first 255 characters; a shorter string comes back whole, and a 300-character
// name is cut to 255.
std::string ShortString(const std::string& value) {
  return value.substr(0, 255);
}

}  // namespace

TApdCustomComPort::TApdCustomComPort(TComponent* owner) : TApdBaseComponent(owner) {
  // Registers the published properties and events, so a loader can set them through the setters
  // below.
  PublishProperties();
}

TApdCustomComPort::~TApdCustomComPort() {
  // A plain delete: the owner's components hear of the removal while this
  // is still a port (the component model would tell them only once it is
  // none any more).
  LeaveOwner();
  // BeforeDestruction closed the port when the component was freed through
  // Free; a plain delete closes it here, with this class's operations.
  if (dispatcher_ != nullptr) {
    try {
      if (portState_ == psOpen) ClosePort();
    } catch (...) {
      platform::ReportException(this);
    }
    // ClosePort may have left the dispatcher in place, because the close was deferred while it was
    // in a handler call or because it threw. FinishClose then removes the trigger window and frees
    // the dispatcher.
    if (dispatcher_ != nullptr) FinishClose();
  }
  userRegistrations_.clear();
  // Frees the trigger copy kept since the last close or Assign.
  TApdBaseDispatcher::FreeTriggerCopy(savedTriggers_);
}

void TApdCustomComPort::BeforeDestruction() {
  // The whole object is still alive here, so a descendant's close
  // notifications run.
  reopenPending_ = false;
  if (portState_ == psOpen) {
    try {
      // An exception is reported rather than propagated, so LeaveOwner below still runs.
      ClosePort();
    } catch (...) {
      platform::ReportException(this);
    }
  }
  LeaveOwner();
}

// Called from both BeforeDestruction and the destructor.
void TApdCustomComPort::LeaveOwner() {
  // Components that keep a port (packets and their managers) detach on the
  // removal notice and deregister from it, which needs the port whole.
  if (Owner() != nullptr) Owner()->RemoveComponent(this);
}

std::int32_t TApdCustomComPort::Check(std::int32_t code) const {
  // Returns the code after CheckResultCode has seen it; SetDTR and SetRTS compare the result with
  // 0.
  return CheckResultCode(this, code);
}

// ---------------------------------------------------------------------------
// Open and close

void TApdCustomComPort::SetOpen(bool value) {
  // Setting the value it already has does nothing. While loading, only the flag is recorded, and
  // openAfterLoad_ makes AfterLoad do the open.
  if (value == open_) return;
  if (IsLoading()) {
    open_ = value;
    if (value) openAfterLoad_ = true;
    return;
  }
  if (!value) {
    ClosePort();
  } else if (portState_ == psClosed) {
    // Opens only from psClosed.
    OpenPort();
  } else {
    // While the port is not yet closed (a deferred close still pending), the open waits: the
    // ClosePendingMsg handler calls OpenPort after FinishClose.
    reopenPending_ = true;
  }
}

TApdBaseDispatcher* TApdCustomComPort::Dispatcher() {
  // Opens lazily, and only when there is no dispatcher, nothing is loading, the port is not marked
  // open, autoOpen_ is set and the state is psClosed. The open may raise. Otherwise the result can
  // be nullptr.
  if (dispatcher_ == nullptr && !IsLoading() && !open_ && autoOpen_ && portState_ == psClosed)
    SetOpen(true);
  return dispatcher_.get();
}

TApdBaseDispatcher* TApdCustomComPort::ValidDispatcher() {
  TApdBaseDispatcher* d = Dispatcher();
  // Raises ecCommNotOpen when no dispatcher exists even after the auto-open attempt.
  if (d == nullptr) CheckResultCode(false, ecCommNotOpen);
  return d;
}

std::unique_ptr<TApdBaseDispatcher> TApdCustomComPort::CreateDispatcher() {
  // No serial device layer is built in; every layer this class does not
  // know is "No device layer specified".
  CheckResultCode(false, ecNullApi);
  return nullptr;
}

void TApdCustomComPort::ValidateComNumber() {
  // A comNumber_ of 0 means no port was chosen. OpenPort skips this check in tapiMode_ 2.
  if (comNumber_ == 0) CheckResultCode(false, ecNoPortSelected);
}

std::int32_t TApdCustomComPort::OpenDevice() {
  // Sets option bits for the initial DTR and RTS levels, and marks them automatic when hardware
  // flow uses those lines.
  std::uint32_t options = 0;
  if (dtr_) options |= doDtrOn;
  if (rts_) options |= doRtsOn;
  if (hwFlowOptions_ & hwfUseDTR) options |= doDtrAuto;
  if (hwFlowOptions_ & hwfUseRTS) options |= doRtsAuto;
  // Builds the device path from the number: comNumber_ 3 gives \\.\COM3. In tapiMode_ 2 the name
  // is empty, and OpenPort has checked that the dispatcher already has a device id.
  const std::string name =
      tapiMode_ == 2 ? std::string() : "\\\\.\\COM" + std::to_string(comNumber_);
  return dispatcher_->OpenSerialDevice(name, baud_, parity_, dataBits_, stopBits_, inSize_,
                                       outSize_, options);
}

void TApdCustomComPort::OpenPort() {
  if (tapiMode_ != 2) ValidateComNumber();
  // Only a non-null dispatcher goes past the check below. In this class CreateDispatcher raises
  // before returning.
  dispatcher_ = CreateDispatcher();
  if (dispatcher_ == nullptr) CheckResultCode(false, ecNullApi);
  try {
    if (deviceLayer_ == dlSerial && tapiMode_ == 2 && dispatcher_->DeviceId() < 0)
      CheckResultCode(false, ecNotOpenedByTapi);
    std::int32_t code = OpenDevice();
    // Maps dispatcher codes -5, -2 and -3 to the component's ecAlreadyOpen and ecBadId; any other
    // negative code is raised as it is.
    if (code == -5) code = ecAlreadyOpen;
    if (code == -2 || code == -3) code = ecBadId;
    // An open failure always raises, also from AfterLoad, where the form is
    // still loading: the port must not go on without its device.
    if (code < 0) CheckResultCode(false, code);

    // Set before the replay below, because ApplyState acts only on an open port and
    // UpdatePortHandler returns at once otherwise.
    portState_ = psOpen;
    UpdatePortHandler();
    // While force_ is set, a setter called with its own stored value still acts, so every setting
    // reaches the new dispatcher. For example, with tracing_ tlOn, SetTracing(tlOn) goes on to the
    // tlOn case and calls InitTracing with traceSize_.
    force_ = true;
    SetTracing(tracing_);
    SetLogging(logging_);
    SetHWFlowOptions(hwFlowOptions_);
    SetSWFlowOptions(swFlowOptions_);
    SetXOnChar(xOnChar_);
    SetXOffChar(xOffChar_);
    SetTriggerLength(triggerLength_);
    SetDTR(dtr_);
    if (deviceLayer_ != 1) SetRTS(rts_);
    ApplyDeviceOption(true);
    // Runs after the flow and RTS settings. When on, it removes RTS/CTS flow and drops RTS again,
    // whatever those settings replayed.
    SetRS485Mode(rs485Mode_);
    SetThreadBoost(threadBoost_);
    // Cleared before anything that calls out to users, so later setter calls act only on real
    // changes again.
    force_ = false;
    open_ = true;

    SetupTriggerWindow(true);
    // Restores the triggers that ClosePort (or Assign) saved, once the trigger window exists to
    // receive their notices.
    if (triggersSaved_) {
      triggersSaved_ = false;
      dispatcher_->CopyTriggersIn(savedTriggers_);
    }
    // Users hear of the open only after the device, the settings and the triggers are all in
    // place.
    NotifyPortOpen();
  } catch (...) {
    force_ = false;
    open_ = false;
    portState_ = psClosed;
    if (triggerWindow_ != 0) {
      platform::DestroyWindow(triggerWindow_);
      triggerWindow_ = 0;
    }
    dispatcher_.reset();
    throw;
  }
}

void TApdCustomComPort::ClosePort() {
  // Cleared even when the port is not open, so SetOpen(false) on a closing port only records the
  // wish.
  open_ = false;
  if (portState_ != psOpen) return;
  // An active trace or log is written to its file.
  SetTracing(tlDump);
  SetLogging(tlDump);
  portState_ = psClosing;
  // Users are told while the dispatcher is still there.
  NotifyPortClose();
  TApdBaseDispatcher::FreeTriggerCopy(savedTriggers_);
  // The previous copy is freed first, then the current triggers are saved for the next OpenPort.
  dispatcher_->CopyTriggersOut(savedTriggers_);
  triggersSaved_ = true;
  dispatcher_->CloseDispatcher();
  // A dispatcher inside its handler call cannot be freed now. The close is posted to the trigger
  // window with the handle in the upper 16 bits of lParam (handle 5 gives 0x50000), and the port
  // stays psClosing until the ClosePendingMsg handler runs FinishClose.
  if (dispatcher_->InHandlerCall()) {
    platform::PostMessage(triggerWindow_, ClosePendingMsg, 0,
                          static_cast<platform::LPARAM>(dispatcher_->Handle() << 16));
    PumpOneMessage();
    return;
  }
  FinishClose();
}

void TApdCustomComPort::FinishClose() {
  // Called from ClosePort, from the ClosePendingMsg handler and from the destructor. The window is
  // taken down only while a dispatcher is still there to detach it from.
  if (dispatcher_ != nullptr) SetupTriggerWindow(false);
  dispatcher_.reset();
  portState_ = psClosed;
}

void TApdCustomComPort::SetupTriggerWindow(bool Opening) {
  if (Opening) {
    // Registering again fails harmlessly once the class exists.
    platform::RegisterClass(ComWindowClassName, &TApdCustomComPort::TriggerWindowProc);
    triggerWindow_ = platform::CreateWindow(ComWindowClassName);
    dispatcher_->AddWindowTriggerHandler(triggerWindow_);
  } else {
    // Detaches the window from the dispatcher before destroying it; the handle is cleared either
    // way.
    if (dispatcher_ != nullptr) dispatcher_->RemoveWindowTriggerHandler(triggerWindow_);
    if (triggerWindow_ != 0) platform::DestroyWindow(triggerWindow_);
    triggerWindow_ = 0;
  }
}

void TApdCustomComPort::NotifyPortOpen() {
  // A callback may deregister itself; the copy keeps the walk valid.
  const std::vector<TPortCallback> callbacks = userRegistrations_;
  // The walk runs newest registration first; the port's own OnPortOpen event follows the
  // registered callbacks.
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it)
    (*it)(this, true);
  if (OnPortOpen) OnPortOpen(this);
}

void TApdCustomComPort::NotifyPortClose() {
  // Same order as for the open: registrations newest first, then OnPortClose.
  const std::vector<TPortCallback> callbacks = userRegistrations_;
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it)
    (*it)(this, false);
  if (OnPortClose) OnPortClose(this);
}

void TApdCustomComPort::ServicePort() {
  // Does nothing while closing. Otherwise Dispatcher() may auto-open the port, and a failing
  // service code goes through Check.
  if (portState_ == psClosing) return;
  Check(ValidDispatcher()->ServiceDevice());
}

void TApdCustomComPort::AfterLoad() {
  TApdBaseComponent::AfterLoad();
  // openAfterLoad_ comes from SetOpen(true) during loading; open_ may also already be true from
  // the loader.
  if (openAfterLoad_) open_ = true;
  if (!open_) return;
  openAfterLoad_ = false;
  try {
    // A failed open is reported rather than raised, and open_ is cleared so the port reads as
    // closed.
    OpenPort();
  } catch (...) {
    open_ = false;
    platform::ReportException(this);
  }
}

// ---------------------------------------------------------------------------
// The trigger window

platform::LRESULT TApdCustomComPort::TriggerWindowProc(platform::HWND, platform::UINT msg,
                                                       platform::WPARAM wParam,
                                                       platform::LPARAM lParam) {
  // Accepts only the trigger message range and ClosePendingMsg; every other message returns 0
  // without being handled.
  if ((msg < TriggerAvailMsg || msg > TriggerStatusMsg) && msg != ClosePendingMsg) return 0;
  TApdCustomComPort* port = nullptr;
  {
    // The lookup and the ownership check run under ListLock; the handler call itself runs after
    // the lock is released.
    std::lock_guard<std::recursive_mutex> lock(ListLock());
    // The dispatcher's handle is read from the upper 16 bits of lParam, as ClosePort posts it:
    // lParam 0x00070003 gives handle 7.
    const auto handle = static_cast<std::int32_t>(static_cast<std::uint32_t>(lParam) >> 16);
    TApdBaseDispatcher* d = DispatcherByHandle(handle);
    // The cast gives nullptr when the dispatcher's port is not a TApdCustomComPort.
    if (d != nullptr) port = dynamic_cast<TApdCustomComPort*>(d->Port());
    // A message of a dispatcher that is not (or no longer) this port's own
    // is not acted on.
    if (port != nullptr && port->dispatcher_.get() != d) port = nullptr;
  }
  if (port == nullptr) return 0;
  // Exceptions from handlers are reported and stop at the window procedure.
  try {
    port->HandleTriggerMessage(msg, wParam, lParam);
  } catch (...) {
    platform::ReportException(port);
  }
  return 0;
}

void TApdCustomComPort::HandleTriggerMessage(std::uint32_t msg, std::uint32_t wParam,
                                             std::int32_t lParam) {
  // The low 16 bits of wParam carry the trigger handle.
  const auto handle = static_cast<std::uint16_t>(wParam);
  if (msg == ClosePendingMsg) {
    // A dispatcher still inside its handler call is not freed either, even
    // when its layer has already stopped dispatching.
    if (dispatcher_->Started() || dispatcher_->InHandlerCall()) {
      platform::PostMessage(triggerWindow_, ClosePendingMsg, wParam, lParam);
      return;
    }
    FinishClose();
    if (reopenPending_) {
      reopenPending_ = false;
      OpenPort();
    }
    return;
  }
  // For TriggerAvailMsg the data is the low half of wParam, the same value as the handle, which
  // DoTriggerAvail receives as the count: wParam 12 gives handle, data and count 12. For other
  // messages it is the low half of lParam.
  const auto data = static_cast<std::uint16_t>(
      msg == TriggerAvailMsg ? wParam : static_cast<std::uint32_t>(lParam));
  // The general OnTrigger handler runs before the message's specific handler.
  DoTrigger(msg, handle, data);
  switch (msg) {
    case TriggerAvailMsg:
      DoTriggerAvail(handle);
      break;
    case TriggerDataMsg:
      DoTriggerData(handle);
      break;
    case TriggerTimerMsg:
      DoTriggerTimer(handle);
      break;
    case TriggerStatusMsg:
      DoTriggerStatus(handle);
      // A status handler may have closed the port, which can free the dispatcher before the
      // kind-specific handlers run.
      if (dispatcher_ == nullptr) break;
      switch (TApdBaseDispatcher::StatusTriggerKind(handle)) {
        case stModem:
          DoTriggerModemStatus();
          break;
        case stLine: {
          // The line error goes through Check before it is narrowed to 16 bits and passed on with
          // the break flag.
          const auto error = static_cast<std::uint16_t>(Check(dispatcher_->TakeLineError()));
          DoTriggerLineError(error, dispatcher_->TakeBreakFlag());
          break;
        }
        case stOutBuffFree:
          DoTriggerOutbuffFree();
          break;
        case stOutBuffUsed:
          DoTriggerOutbuffUsed();
          break;
        case stOutSent:
          DoTriggerOutSent();
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

void TApdCustomComPort::UpdatePortHandler() {
  // Acts only on an open port with a dispatcher. The dispatcher's handling for this port is
  // enabled when at least one of the ten trigger events is assigned, and disabled otherwise.
  if (portState_ != psOpen || dispatcher_ == nullptr) return;
  // The five Set* setters below recompute this. Assigning one of the public OnTrigger* fields
  // directly does not; it takes effect at the next open or setter call.
  const bool any = onTrigger_ || onTriggerAvail_ || onTriggerData_ || onTriggerStatus_ ||
                   onTriggerTimer_ || OnTriggerLineError || OnTriggerModemStatus ||
                   OnTriggerOutbuffFree || OnTriggerOutbuffUsed || OnTriggerOutSent;
  dispatcher_->RecomputeHandlerFlags(any ? huEnablePort : huDisablePort);
}

void TApdCustomComPort::DoTrigger(std::uint32_t Msg, std::uint16_t TriggerHandle,
                                  std::uint16_t Data) {
  // Each Do* method calls its event only when one is assigned.
  if (onTrigger_) onTrigger_(this, Msg, TriggerHandle, Data);
}
void TApdCustomComPort::DoTriggerAvail(std::uint16_t Count) {
  if (onTriggerAvail_) onTriggerAvail_(this, Count);
}
void TApdCustomComPort::DoTriggerData(std::uint16_t TriggerHandle) {
  if (onTriggerData_) onTriggerData_(this, TriggerHandle);
}
void TApdCustomComPort::DoTriggerStatus(std::uint16_t TriggerHandle) {
  if (onTriggerStatus_) onTriggerStatus_(this, TriggerHandle);
}
void TApdCustomComPort::DoTriggerTimer(std::uint16_t TriggerHandle) {
  if (onTriggerTimer_) onTriggerTimer_(this, TriggerHandle);
}
void TApdCustomComPort::DoTriggerLineError(std::uint16_t Error, bool LineBreak) {
  if (OnTriggerLineError) OnTriggerLineError(this, Error, LineBreak);
}
void TApdCustomComPort::DoTriggerModemStatus() {
  if (OnTriggerModemStatus) OnTriggerModemStatus(this);
}
void TApdCustomComPort::DoTriggerOutbuffFree() {
  if (OnTriggerOutbuffFree) OnTriggerOutbuffFree(this);
}
void TApdCustomComPort::DoTriggerOutbuffUsed() {
  if (OnTriggerOutbuffUsed) OnTriggerOutbuffUsed(this);
}
void TApdCustomComPort::DoTriggerOutSent() {
  if (OnTriggerOutSent) OnTriggerOutSent(this);
}

void TApdCustomComPort::SetOnTrigger(TTriggerEvent value) {
  // Each of these setters stores the handler and then recomputes whether the dispatcher must
  // handle triggers for this port.
  onTrigger_ = std::move(value);
  UpdatePortHandler();
}
void TApdCustomComPort::SetOnTriggerAvail(TTriggerAvailEvent value) {
  onTriggerAvail_ = std::move(value);
  UpdatePortHandler();
}
void TApdCustomComPort::SetOnTriggerData(TTriggerHandleEvent value) {
  onTriggerData_ = std::move(value);
  UpdatePortHandler();
}
void TApdCustomComPort::SetOnTriggerStatus(TTriggerHandleEvent value) {
  onTriggerStatus_ = std::move(value);
  UpdatePortHandler();
}
void TApdCustomComPort::SetOnTriggerTimer(TTriggerHandleEvent value) {
  onTriggerTimer_ = std::move(value);
  UpdatePortHandler();
}

// ---------------------------------------------------------------------------
// Output and registrations

void TApdCustomComPort::PutString(const std::string& S) {
  // The string's bytes are sent as they are, with the size narrowed to 32 bits.
  PutBlock(S.data(), static_cast<std::uint32_t>(S.size()));
}

void TApdCustomComPort::PutBlock(const void* Buf, std::uint32_t Len) {
  // Output is dropped while closing; otherwise ValidDispatcher may auto-open the port, or raise
  // when there is none.
  if (portState_ == psClosing) return;
  Check(ValidDispatcher()->WriteBlock(static_cast<const std::uint8_t*>(Buf), Len));
}

int TApdCustomComPort::RegisterUserCallback(const TPortCallback& Callback) {
  userRegistrations_.push_back(Callback);
  // Returns the entry's current position. Deregistering an earlier entry shifts it.
  return static_cast<int>(userRegistrations_.size()) - 1;
}

void TApdCustomComPort::DeregisterUserCallback(const TPortCallback& Callback) {
  // Removes every registration whose Code matches, so duplicates all go.
  std::erase_if(userRegistrations_,
                [&](const TPortCallback& r) { return r.Code == Callback.Code; });
}

// ---------------------------------------------------------------------------
// Trace and dispatch log

void TApdCustomComPort::InitTracing(std::uint32_t Entries) {
  if (portState_ == psClosing) return;
  // An Entries of 0 keeps the current traceSize_; any other value is capped at MaxTraceSize.
  if (Entries != 0) traceSize_ = std::min(Entries, MaxTraceSize);
  Check(ValidDispatcher()->BeginTrace(traceSize_));
  tracing_ = tlOn;
}
void TApdCustomComPort::DumpTrace(const std::string& Name, bool Hex) {
  if (portState_ == psClosing) return;
  // Hex and traceAllHex_ pass straight to the dispatcher. After the write the trace reads as off.
  Check(ValidDispatcher()->WriteTraceFile(Name, Hex, traceAllHex_));
  tracing_ = tlOff;
}
void TApdCustomComPort::AppendTrace(const std::string& Name, bool Hex) {
  if (portState_ == psClosing) return;
  Check(ValidDispatcher()->AppendTraceFile(Name, Hex, traceAllHex_));
  tracing_ = tlOff;
}
void TApdCustomComPort::ClearTracing() {
  if (portState_ == psClosing) return;
  // Empties the trace without changing tracing_.
  Check(ValidDispatcher()->EmptyTrace());
}
void TApdCustomComPort::AbortTracing() {
  if (portState_ == psClosing) return;
  ValidDispatcher()->DiscardTrace();
  tracing_ = tlOff;
}
void TApdCustomComPort::StartTracing() {
  if (portState_ == psClosing) return;
  ValidDispatcher()->ResumeTrace();
  tracing_ = tlOn;
}
void TApdCustomComPort::StopTracing() {
  if (portState_ == psClosing) return;
  ValidDispatcher()->PauseTrace();
  // A paused trace is resumed by StartTracing, or by SetTracing(tlOn) through ApplyState.
  tracing_ = tlPause;
}

void TApdCustomComPort::InitLogging(std::uint32_t Size) {
  if (portState_ == psClosing) return;
  // A Size of 0 keeps logSize_; any other value is capped at MaxLogSize.
  if (Size != 0) logSize_ = std::min(Size, MaxLogSize);
  ValidDispatcher()->BeginLog(logSize_);
  logging_ = tlOn;
}
void TApdCustomComPort::DumpLog(const std::string& Name, bool Hex) {
  if (portState_ == psClosing) return;
  Check(ValidDispatcher()->WriteLogFile(Name, Hex, logAllHex_));
  logging_ = tlOff;
}
void TApdCustomComPort::AppendLog(const std::string& Name, bool Hex) {
  if (portState_ == psClosing) return;
  Check(ValidDispatcher()->AppendLogFile(Name, Hex, logAllHex_));
  logging_ = tlOff;
}
void TApdCustomComPort::ClearLogging() {
  if (portState_ == psClosing) return;
  // Empties the log without changing logging_.
  ValidDispatcher()->EmptyLog();
}
void TApdCustomComPort::AbortLogging() {
  if (portState_ == psClosing) return;
  ValidDispatcher()->DiscardLog();
  logging_ = tlOff;
}
void TApdCustomComPort::StartLogging() {
  if (portState_ == psClosing) return;
  ValidDispatcher()->ResumeLog();
  logging_ = tlOn;
}
void TApdCustomComPort::StopLogging() {
  if (portState_ == psClosing) return;
  ValidDispatcher()->PauseLog();
  logging_ = tlPause;
}

// The trace and the dispatch log are controlled the same way; each names
// its own state, size, file settings and operations here.
struct TApdCustomComPort::TraceLogControl {
  // Member pointers let ApplyState and ApplySize drive the trace and the log with one body; Limit
  // is the cap ApplySize applies.
  TTraceLogState TApdCustomComPort::*State;
  std::uint32_t TApdCustomComPort::*Size;
  std::uint32_t Limit;
  std::string TApdCustomComPort::*Name;
  bool TApdCustomComPort::*Hex;
  void (TApdCustomComPort::*Init)(std::uint32_t);
  void (TApdCustomComPort::*Dump)(const std::string&, bool);
  void (TApdCustomComPort::*Append)(const std::string&, bool);
  void (TApdCustomComPort::*Clear)();
  void (TApdCustomComPort::*Abort)();
  void (TApdCustomComPort::*Start)();
  void (TApdCustomComPort::*Stop)();
};

const TApdCustomComPort::TraceLogControl TApdCustomComPort::TraceControl{
    &TApdCustomComPort::tracing_,
    &TApdCustomComPort::traceSize_,
    MaxTraceSize,
    &TApdCustomComPort::traceName_,
    &TApdCustomComPort::traceHex_,
    &TApdCustomComPort::InitTracing,
    &TApdCustomComPort::DumpTrace,
    &TApdCustomComPort::AppendTrace,
    &TApdCustomComPort::ClearTracing,
    &TApdCustomComPort::AbortTracing,
    &TApdCustomComPort::StartTracing,
    &TApdCustomComPort::StopTracing};

const TApdCustomComPort::TraceLogControl TApdCustomComPort::LogControl{
    &TApdCustomComPort::logging_,
    &TApdCustomComPort::logSize_,
    MaxLogSize,
    &TApdCustomComPort::logName_,
    &TApdCustomComPort::logHex_,
    &TApdCustomComPort::InitLogging,
    &TApdCustomComPort::DumpLog,
    &TApdCustomComPort::AppendLog,
    &TApdCustomComPort::ClearLogging,
    &TApdCustomComPort::AbortLogging,
    &TApdCustomComPort::StartLogging,
    &TApdCustomComPort::StopLogging};

void TApdCustomComPort::ApplyState(const TraceLogControl& c, TTraceLogState value) {
  TTraceLogState& state = this->*c.State;
  // An unchanged value is ignored unless the OpenPort replay forces it.
  if (value == state && !force_) return;
  if (portState_ != psOpen) {
    // On a port that is not open, only tlOn is kept, and any other value stores tlOff: tlPause or
    // tlDump there gives tlOff. The OpenPort replay starts a stored tlOn.
    state = (value == tlOn) ? tlOn : tlOff;
    return;
  }
  const bool active = Active(state);
  switch (value) {
    case tlOff:
      if (active) (this->*c.Abort)();
      break;
    case tlOn:
      // From tlPause the existing buffer resumes; from any other state a new one begins with the
      // stored size.
      if (state == tlPause)
        (this->*c.Start)();
      else
        (this->*c.Init)(this->*c.Size);
      break;
    case tlDump:
    case tlAppend:
      if (active) {
        (this->*c.Start)();
        (this->*(value == tlDump ? c.Dump : c.Append))(this->*c.Name, this->*c.Hex);
      }
      break;
    case tlClear:
      if (active) (this->*c.Clear)();
      break;
    case tlPause:
      // Pausing acts only on a running buffer.
      if (state == tlOn) (this->*c.Stop)();
      break;
  }
}

void TApdCustomComPort::ApplySize(const TraceLogControl& c, std::uint32_t value) {
  // Caps the value at the limit; a value equal to the current size after capping changes nothing.
  value = std::min(value, c.Limit);
  if (value == this->*c.Size) return;
  this->*c.Size = value;
  const TTraceLogState former = this->*c.State;
  if (portState_ == psOpen && Active(former)) {
    (this->*c.Abort)();
    ApplyState(c, former);
  }
}

void TApdCustomComPort::SetTracing(TTraceLogState value) {
  ApplyState(TraceControl, value);
}
void TApdCustomComPort::SetLogging(TTraceLogState value) {
  ApplyState(LogControl, value);
}
void TApdCustomComPort::SetTraceSize(std::uint32_t value) {
  ApplySize(TraceControl, value);
}
void TApdCustomComPort::SetLogSize(std::uint32_t value) {
  ApplySize(LogControl, value);
}

void TApdCustomComPort::SetTraceName(const std::string& value) {
  // TraceName and LogName keep at most 255 characters.
  traceName_ = ShortString(value);
}
void TApdCustomComPort::SetLogName(const std::string& value) {
  logName_ = ShortString(value);
}

// ---------------------------------------------------------------------------
// Serial and flow-control settings

void TApdCustomComPort::SetComNumber(std::uint16_t value) {
  if (value == comNumber_) return;
  if (portState_ != psOpen) {
    // A closed port just stores the number, which OpenPort uses next time.
    comNumber_ = value;
    return;
  }
  // The port is reopened on the new number; the close keeps the triggers
  // and the open restores them.
  const TTraceLogState tracing = tracing_;
  const TTraceLogState logging = logging_;
  SetOpen(false);
  comNumber_ = value;
  SetTracing(tracing);
  SetLogging(logging);
  // When the close was deferred, this only marks a reopen, and the ClosePendingMsg handler carries
  // it out.
  SetOpen(true);
}

void TApdCustomComPort::SetBaud(std::int32_t value) {
  if (value == baud_ && !force_) return;
  // The dispatcher gets the whole line setting with the new value before the field changes;
  // parity, data bits and stop bits below work the same way.
  if (Forwarding()) Check(dispatcher_->SetLine(value, parity_, dataBits_, stopBits_));
  baud_ = value;
}
void TApdCustomComPort::SetParity(std::uint8_t value) {
  if (value == parity_ && !force_) return;
  if (Forwarding()) Check(dispatcher_->SetLine(baud_, value, dataBits_, stopBits_));
  parity_ = value;
}
void TApdCustomComPort::SetDataBits(std::uint16_t value) {
  if (value == dataBits_ && !force_) return;
  if (Forwarding()) Check(dispatcher_->SetLine(baud_, parity_, value, stopBits_));
  dataBits_ = value;
}
void TApdCustomComPort::SetStopBits(std::uint16_t value) {
  if (value == stopBits_ && !force_) return;
  if (Forwarding()) Check(dispatcher_->SetLine(baud_, parity_, dataBits_, value));
  stopBits_ = value;
}

void TApdCustomComPort::SetHWFlowOptions(std::uint32_t value) {
  // Only the four hardware-flow bits are kept.
  value &= hwfUseDTR | hwfUseRTS | hwfRequireDSR | hwfRequireCTS;
  if (value == hwFlowOptions_ && !force_) return;
  if (value != 0) {
    // Missing or out-of-range thresholds get defaults of 90% and 10% of inSize_: 4096 gives
    // bufferFull_ 3686 and bufferResume_ 409.
    if (bufferFull_ == 0 || bufferFull_ > inSize_)
      bufferFull_ = static_cast<std::uint16_t>(inSize_ * 9 / 10);
    if (bufferResume_ == 0 || bufferResume_ > bufferFull_)
      bufferResume_ = static_cast<std::uint16_t>(inSize_ / 10);
  }
  if (Forwarding()) Check(dispatcher_->SetHardwareFlow(bufferFull_, bufferResume_, value));
  hwFlowOptions_ = value;
  // RTS or CTS flow and RS-485 mode exclude each other. SetRS485Mode(true) strips these bits, so
  // the two setters do not call each other back and forth.
  if (value & (hwfUseRTS | hwfRequireCTS)) SetRS485Mode(false);
}

void TApdCustomComPort::SetSWFlowOptions(TSWFlowOptions value) {
  if (value == swFlowOptions_ && !force_) return;
  static constexpr std::uint32_t kDispatcherOption[4] = {0, sfReceiveFlow, sfTransmitFlow,
                                                         sfReceiveFlow | sfTransmitFlow};
  // The low two bits index the table: swfNone gives 0, and the dispatcher's software flow is then
  // disabled.
  const std::uint32_t option = kDispatcherOption[value & 3];
  if (option != 0) {
    // Defaults of 3/4 and 1/4 of inSize_ (3072 and 1024 for 4096) apply only when the thresholds
    // are unset or out of range. Thresholds left by hardware flow in the OpenPort replay are kept.
    if (bufferFull_ == 0 || bufferFull_ > inSize_)
      bufferFull_ = static_cast<std::uint16_t>(inSize_ * 3 / 4);
    if (bufferResume_ == 0 || bufferResume_ > bufferFull_)
      bufferResume_ = static_cast<std::uint16_t>(inSize_ / 4);
  }
  if (Forwarding()) {
    if (option != 0)
      Check(dispatcher_->SetSoftwareFlow(bufferFull_, bufferResume_, option));
    else
      Check(dispatcher_->SoftwareFlowDisable());
  }
  swFlowOptions_ = static_cast<TSWFlowOptions>(value & 3);
}

void TApdCustomComPort::SetXOnChar(char value) {
  if (value == xOnChar_ && !force_) return;
  // Stored first so that both current characters are sent together; SetXOffChar does the same.
  xOnChar_ = value;
  if (Forwarding()) Check(dispatcher_->SetFlowChars(xOnChar_, xOffChar_));
}

void TApdCustomComPort::SetXOffChar(char value) {
  if (value == xOffChar_ && !force_) return;
  xOffChar_ = value;
  if (Forwarding()) Check(dispatcher_->SetFlowChars(xOnChar_, xOffChar_));
}

void TApdCustomComPort::SetDTR(bool value) {
  if (value == dtr_ && !force_) return;
  // The new level is stored when nothing is forwarded, or when the dispatcher's result is 0.
  if (!Forwarding() || Check(dispatcher_->SetDtr(value)) == 0) dtr_ = value;
}

void TApdCustomComPort::SetRTS(bool value) {
  if (value == rts_ && !force_) return;
  if (!Forwarding() || Check(dispatcher_->SetRts(value)) == 0) rts_ = value;
}

void TApdCustomComPort::SetTriggerLength(std::uint16_t value) {
  if (value == triggerLength_ && !force_) return;
  triggerLength_ = value;
  // Forwarded without Check.
  if (Forwarding()) dispatcher_->SetAvailThreshold(value);
}

void TApdCustomComPort::SetRS485Mode(bool value) {
  if (value == rs485Mode_ && !force_) return;
  rs485Mode_ = value;
  if (Forwarding()) Check(dispatcher_->SetRs485Mode(value));
  // Turning RS-485 on removes RTS and CTS flow control and drops RTS.
  if (value) {
    SetHWFlowOptions(hwFlowOptions_ & ~(hwfUseRTS | hwfRequireCTS));
    SetRTS(false);
  }
}

void TApdCustomComPort::SetThreadBoost(std::uint8_t value) {
  if (value == threadBoost_ && !force_) return;
  threadBoost_ = value;
  if (Forwarding()) dispatcher_->SetWorkerPriority(value);
}

// ---------------------------------------------------------------------------
// Assign

void TApdCustomComPort::Assign(const TApdCustomComPort& source) {
  if (&source == this) return;
  // Registrations are copied, but the OnPortOpen and OnPortClose callbacks they receive will name
  // this port.
  userRegistrations_ = source.userRegistrations_;
  // An open source's current triggers become this port's saved triggers, which OpenPort copies
  // into the next dispatcher.
  if (source.portState_ == psOpen && source.dispatcher_ != nullptr) {
    TApdBaseDispatcher::FreeTriggerCopy(savedTriggers_);
    source.dispatcher_->CopyTriggersOut(savedTriggers_);
    triggersSaved_ = true;
  }
  force_ = source.force_;
  deviceLayer_ = source.deviceLayer_;
  comNumber_ = source.comNumber_;
  baud_ = source.baud_;
  parity_ = source.parity_;
  dataBits_ = source.dataBits_;
  stopBits_ = source.stopBits_;
  inSize_ = source.inSize_;
  outSize_ = source.outSize_;
  autoOpen_ = source.autoOpen_;
  promptForPort_ = source.promptForPort_;
  rs485Mode_ = source.rs485Mode_;
  threadBoost_ = source.threadBoost_;
  dtr_ = source.dtr_;
  rts_ = source.rts_;
  bufferFull_ = source.bufferFull_;
  bufferResume_ = source.bufferResume_;
  hwFlowOptions_ = source.hwFlowOptions_;
  swFlowOptions_ = source.swFlowOptions_;
  xOnChar_ = source.xOnChar_;
  xOffChar_ = source.xOffChar_;
  // The trace and log states are settings here: an active one of the
  // source starts at this port's next open.
  tracing_ = Active(source.tracing_) ? tlOn : tlOff;
  traceSize_ = source.traceSize_;
  traceName_ = source.traceName_;
  traceHex_ = source.traceHex_;
  traceAllHex_ = source.traceAllHex_;
  logging_ = Active(source.logging_) ? tlOn : tlOff;
  logSize_ = source.logSize_;
  logName_ = source.logName_;
  logHex_ = source.logHex_;
  logAllHex_ = source.logAllHex_;
  triggerLength_ = source.triggerLength_;
  // Handlers go through the setters so that the dispatcher's handler flags are recomputed.
  SetOnTrigger(source.onTrigger_);
  SetOnTriggerAvail(source.onTriggerAvail_);
  SetOnTriggerData(source.onTriggerData_);
  SetOnTriggerStatus(source.onTriggerStatus_);
  SetOnTriggerTimer(source.onTriggerTimer_);
  OnPortOpen = source.OnPortOpen;
  OnPortClose = source.OnPortClose;
  tapiMode_ = source.tapiMode_;
  // Ends with this port closed or closing; the copied settings take effect at its next open.
  SetOpen(false);
}

// ---------------------------------------------------------------------------
// Published properties

void TApdCustomComPort::PublishProperties() {
  // Each property is read and written through its accessor and setter, so loading goes through the
  // same setters, which defer opening while IsLoading holds.
  PublishProperty("DeviceLayer", this, &TApdCustomComPort::DeviceLayer,
                  &TApdCustomComPort::SetDeviceLayer,
                  {{"dlSerial", dlSerial}, {"dlWinsock", dlWinsock}});
  PublishProperty("ComNumber", this, &TApdCustomComPort::ComNumber,
                  &TApdCustomComPort::SetComNumber);
  PublishProperty("Baud", this, &TApdCustomComPort::Baud, &TApdCustomComPort::SetBaud);
  PublishProperty("Parity", this, &TApdCustomComPort::Parity, &TApdCustomComPort::SetParity);
  PublishProperty("DataBits", this, &TApdCustomComPort::DataBits, &TApdCustomComPort::SetDataBits);
  PublishProperty("StopBits", this, &TApdCustomComPort::StopBits, &TApdCustomComPort::SetStopBits);
  PublishProperty("InSize", this, &TApdCustomComPort::InSize, &TApdCustomComPort::SetInSize);
  PublishProperty("OutSize", this, &TApdCustomComPort::OutSize, &TApdCustomComPort::SetOutSize);
  PublishProperty("Open", this, &TApdCustomComPort::Open, &TApdCustomComPort::SetOpen);
  PublishProperty("PromptForPort", this, &TApdCustomComPort::PromptForPort,
                  &TApdCustomComPort::SetPromptForPort);
  PublishProperty("AutoOpen", this, &TApdCustomComPort::AutoOpen, &TApdCustomComPort::SetAutoOpen);
  PublishProperty("TapiMode", this, &TApdCustomComPort::TapiMode, &TApdCustomComPort::SetTapiMode);
  PublishProperty("RS485Mode", this, &TApdCustomComPort::RS485Mode,
                  &TApdCustomComPort::SetRS485Mode);
  PublishProperty("ThreadBoost", this, &TApdCustomComPort::ThreadBoost,
                  &TApdCustomComPort::SetThreadBoost);
  PublishProperty("DTR", this, &TApdCustomComPort::DTR, &TApdCustomComPort::SetDTR);
  PublishProperty("RTS", this, &TApdCustomComPort::RTS, &TApdCustomComPort::SetRTS);
  PublishProperty("BufferFull", this, &TApdCustomComPort::BufferFull,
                  &TApdCustomComPort::SetBufferFull);
  PublishProperty("BufferResume", this, &TApdCustomComPort::BufferResume,
                  &TApdCustomComPort::SetBufferResume);
  // Published as a set of four flag names. The setter masks any other bits.
  PublishSet(
      "HWFlowOptions", {"hwfUseDTR", "hwfUseRTS", "hwfRequireDSR", "hwfRequireCTS"},
      [this] { return hwFlowOptions_; }, [this](unsigned v) { SetHWFlowOptions(v); });
  // The four names follow values 0 to 3, the same indices as the dispatcher option table in
  // SetSWFlowOptions.
  PublishProperty("SWFlowOptions", this, &TApdCustomComPort::SWFlowOptions,
                  &TApdCustomComPort::SetSWFlowOptions,
                  {"swfNone", "swfReceive", "swfTransmit", "swfBoth"});
  PublishProperty("XOnChar", this, &TApdCustomComPort::XOnChar, &TApdCustomComPort::SetXOnChar);
  PublishProperty("XOffChar", this, &TApdCustomComPort::XOffChar, &TApdCustomComPort::SetXOffChar);
  PublishProperty("Tracing", this, &TApdCustomComPort::Tracing, &TApdCustomComPort::SetTracing,
                  TraceLogStateNames());
  PublishProperty("TraceSize", this, &TApdCustomComPort::TraceSize,
                  &TApdCustomComPort::SetTraceSize);
  PublishProperty("TraceName", this, &TApdCustomComPort::TraceName,
                  &TApdCustomComPort::SetTraceName);
  PublishProperty("TraceHex", this, &TApdCustomComPort::TraceHex, &TApdCustomComPort::SetTraceHex);
  PublishProperty("TraceAllHex", this, &TApdCustomComPort::TraceAllHex,
                  &TApdCustomComPort::SetTraceAllHex);
  PublishProperty("Logging", this, &TApdCustomComPort::Logging, &TApdCustomComPort::SetLogging,
                  TraceLogStateNames());
  PublishProperty("LogSize", this, &TApdCustomComPort::LogSize, &TApdCustomComPort::SetLogSize);
  PublishProperty("LogName", this, &TApdCustomComPort::LogName, &TApdCustomComPort::SetLogName);
  PublishProperty("LogHex", this, &TApdCustomComPort::LogHex, &TApdCustomComPort::SetLogHex);
  PublishProperty("LogAllHex", this, &TApdCustomComPort::LogAllHex,
                  &TApdCustomComPort::SetLogAllHex);
  PublishProperty("TriggerLength", this, &TApdCustomComPort::TriggerLength,
                  &TApdCustomComPort::SetTriggerLength);
  // Events are published by reference to their fields; assigning the public OnTrigger* fields this
  // way does not recompute the dispatcher's handler flags until the next open or setter call.
  PublishEvent("OnTrigger", onTrigger_);
  PublishEvent("OnTriggerAvail", onTriggerAvail_);
  PublishEvent("OnTriggerData", onTriggerData_);
  PublishEvent("OnTriggerStatus", onTriggerStatus_);
  PublishEvent("OnTriggerTimer", onTriggerTimer_);
  PublishEvent("OnTriggerLineError", OnTriggerLineError);
  PublishEvent("OnTriggerModemStatus", OnTriggerModemStatus);
  PublishEvent("OnTriggerOutbuffFree", OnTriggerOutbuffFree);
  PublishEvent("OnTriggerOutbuffUsed", OnTriggerOutbuffUsed);
  PublishEvent("OnTriggerOutSent", OnTriggerOutSent);
  PublishEvent("OnPortOpen", OnPortOpen);
  PublishEvent("OnPortClose", OnPortClose);
}
