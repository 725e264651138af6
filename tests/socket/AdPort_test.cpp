// The com port over an in-memory device layer: open and close, the trigger
// window and its events, the deferred close, output, trace and log control,
// the flow settings and the stored-form life.
#include "socket/AdPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dispatch/AdExcept.h"
#include "dispatch/TestDevices.h"
#include "platform/Messages.h"
#include "socket/MemoryPort.h"
#include "support/CaseNames.h"
#include "support/Pump.h"

namespace {

using ::PrintTo;  // the rows of the tables below print as their names

// Opens the port and turns a raised EAPDException into its error code. A return of 0 means the
// open raised nothing, so a table row can compare codes without its own try block. Exceptions of
// other types still reach the test.
int OpenError(MemoryPort& port) {
  try {
    port.SetOpen(true);
  } catch (const EAPDException& e) {
    return e.ErrorCode();
  }
  return 0;
}

class ComPortTest : public ::testing::Test {
 protected:
  // Resets the platform message loop after every test, so windows and posted messages left behind
  // by one test's port cannot be dispatched into the next test.
  void TearDown() override { platform::ResetMessageLoopForTesting(); }

  // Records the events of the port as text.
  void Record() {
    // Each handler turns its event into one line of text in `seen`, so a test can compare both the
    // order of the events and their arguments as a plain vector. Generic trigger lines carry the
    // message number, the handle and the data, in that order.
    port.SetOnTrigger([this](TObject*, std::uint32_t msg, std::uint16_t h, std::uint16_t data) {
      seen.push_back("trigger " + std::to_string(msg) + " " + std::to_string(h) + " " +
                     std::to_string(data));
    });
    port.SetOnTriggerAvail(
        [this](TObject*, std::uint16_t n) { seen.push_back("avail " + std::to_string(n)); });
    port.SetOnTriggerData(
        [this](TObject*, std::uint16_t h) { seen.push_back("data " + std::to_string(h)); });
    port.SetOnTriggerStatus(
        [this](TObject*, std::uint16_t h) { seen.push_back("status " + std::to_string(h)); });
    // Assigned as a field, not through a setter like the four handlers above. A later test ties
    // those setters to the device's port handler being enabled.
    port.OnTriggerOutbuffFree = [this](TObject*) { seen.push_back("outbuff free"); };
  }

  // Device() is the in-memory dispatcher that tests feed bytes into and run passes on. Created
  // counts the dispatchers the port has made, which tells a real reopen apart from a call that did
  // nothing.
  MemoryPort port;
  std::vector<std::string> seen;
};

// A port built with no owner must carry the defaults of the stored form. Through the string
// interface an enumeration reads and writes by its name, as with "tlOff" and "tlOn".
TEST_F(ComPortTest, DefaultsAreThoseOfTheStoredForm) {
  TApdCustomComPort plain(nullptr);
  EXPECT_EQ(plain.DeviceLayer(), dlSerial);
  EXPECT_EQ(plain.Baud(), 19200);
  EXPECT_EQ(plain.InSize(), 4096);
  EXPECT_TRUE(plain.AutoOpen());
  EXPECT_TRUE(plain.DTR());
  EXPECT_EQ(plain.XOnChar(), 17);
  EXPECT_EQ(plain.TraceName(), "VORN.TRC");
  EXPECT_EQ(plain.LogName(), "VORN.LOG");
  EXPECT_EQ(plain.TraceSize(), 10000u);
  EXPECT_EQ(plain.TriggerLength(), 1);
  EXPECT_EQ(plain.GetStrProp("Tracing"), "tlOff");
  EXPECT_TRUE(plain.SetStrProp("Logging", "tlOn"));
  EXPECT_EQ(plain.Logging(), tlOn);
  // A set is written in bracket form, and it reads back as the OR of its flags.
  EXPECT_TRUE(plain.SetStrProp("HWFlowOptions", "[hwfUseDTR,hwfRequireDSR]"));
  EXPECT_EQ(plain.HWFlowOptions(), hwfUseDTR | hwfRequireDSR);
}

// SetStrProp goes through the same setters as code does, so the clamping and truncation below
// apply to stored values too. The table then checks that a refused value raises EPropertyError and
// leaves the property as it was.
TEST(ComPortPropertyTest, WritesByNameGoThroughTheSettersAndRefuseWhatDoesNotFit) {
  TApdCustomComPort port(nullptr);
  // What the setters do to a value happens to a stored one too.
  ASSERT_TRUE(port.SetStrProp("TraceSize", "99999999"));
  // 99999999 is above the limit, so the setter stores MaxTraceSize rather than refusing the value.
  EXPECT_EQ(port.TraceSize(), MaxTraceSize);
  ASSERT_TRUE(port.SetStrProp("LogName", std::string(300, 'n')));
  // A 300-character name is cut to its first 255 characters.
  EXPECT_EQ(port.LogName(), std::string(255, 'n'));
  ASSERT_TRUE(port.SetStrProp("DeviceLayer", "dlWinsock"));
  EXPECT_EQ(port.DeviceLayer(), dlWinsock);
  // The flow characters are bytes.
  ASSERT_TRUE(port.SetStrProp("XOffChar", "$93"));
  EXPECT_EQ(port.XOffChar(), '\x93');
  EXPECT_EQ(port.GetStrProp("XOffChar"), "147");

  // Each row holds a value that its property refuses. Parsing or range checks must raise before
  // anything is stored.
  const struct {
    const char* Property;
    const char* Value;
  } bad[] = {{"ComNumber", "65536"},  {"Parity", "256"},      {"TapiMode", "-1"},
             {"BufferFull", "70000"}, {"TraceSize", "-1"},    {"LogSize", "-5"},
             {"XOnChar", "256"},      {"TriggerLength", "-1"}};
  for (const auto& [property, value] : bad) {
    SCOPED_TRACE(std::string(property) + " = " + value);
    // The old value is read through GetStrProp so the comparison after the refusal works the same
    // way for any property type.
    const auto before = port.GetStrProp(property);
    EXPECT_THROW(port.SetStrProp(property, value), EPropertyError);
    EXPECT_EQ(port.GetStrProp(property), before);
  }
}

// On open, the user callbacks run in reverse order of registration, and OnPortOpen runs after
// them. On close, the callbacks again run last-registered first, and OnPortClose runs last, when
// the port already reports itself closed.
TEST_F(ComPortTest, OpenAndCloseRunTheNotificationsInOrder) {
  std::vector<std::string> calls;
  // Each client writes its own name into the shared list, so the order in which the two
  // registrations ran can be read from it.
  struct Client {
    std::vector<std::string>* calls;
    std::string name;
    void Note(TApdCustomComPort*, bool opening) {
      calls->push_back(name + (opening ? " open" : " close"));
    }
  } first{&calls, "first"}, second{&calls, "second"};
  // MakePortCallback binds the member function to an object. The same member bound to a second
  // object is registered as a separate callback.
  port.RegisterUserCallback(MakePortCallback<&Client::Note>(&first));
  port.RegisterUserCallback(MakePortCallback<&Client::Note>(&second));
  port.OnPortOpen = [&](TObject*) { calls.push_back("OnPortOpen"); };
  port.OnPortClose = [&](TObject*) {
    calls.push_back(std::string("OnPortClose ") + (port.Open() ? "open" : "closed"));
  };

  port.SetOpen(true);
  ASSERT_TRUE(port.Open());
  EXPECT_EQ(port.PortState(), psOpen);
  ASSERT_NE(port.Dispatcher(), nullptr);
  EXPECT_TRUE(platform::IsWindow(port.TriggerWindow()));
  EXPECT_EQ(port.Device()->Begins, 1);
  // Created stays 1, which shows that a second open of an open port makes no new dispatcher.
  port.SetOpen(true);  // already open: nothing happens
  EXPECT_EQ(port.Created, 1);

  // The handle is saved before the close because TriggerWindow no longer returns it afterwards.
  // IsWindow on the saved handle then shows that the window was destroyed.
  const platform::HWND window = port.TriggerWindow();
  port.SetOpen(false);
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.PortState(), psClosed);
  EXPECT_EQ(port.Dispatcher(), nullptr);
  EXPECT_FALSE(platform::IsWindow(window));
  EXPECT_EQ(calls, (std::vector<std::string>{"second open", "first open", "OnPortOpen",
                                             "second close", "first close", "OnPortClose closed"}));
}

// Registration returns indices 0, 1 and 2 in order. Deregistering Note bound to b also removes
// Note bound to a, since only Other still runs: each open and each close adds 100.
TEST_F(ComPortTest, DeregisteringRemovesEveryRegistrationOfTheCallback) {
  int calls = 0;
  struct Client {
    int* calls;
    void Note(TApdCustomComPort*, bool) { ++*calls; }
    void Other(TApdCustomComPort*, bool) { *calls += 100; }
  } a{&calls}, b{&calls};
  EXPECT_EQ(port.RegisterUserCallback(MakePortCallback<&Client::Note>(&a)), 0);
  EXPECT_EQ(port.RegisterUserCallback(MakePortCallback<&Client::Other>(&a)), 1);
  EXPECT_EQ(port.RegisterUserCallback(MakePortCallback<&Client::Note>(&b)), 2);
  port.DeregisterUserCallback(MakePortCallback<&Client::Note>(&b));
  port.SetOpen(true);
  EXPECT_EQ(calls, 100);
  // The port is closed while a and b are still in scope, because the remaining registration still
  // points at a.
  port.SetOpen(false);  // before the clients go
  EXPECT_EQ(calls, 200);
}

// One failing open: the com number, the device layer and the device's open result go in, and
// `expected` is the code OpenError must return.
struct OpenFailure {
  const char* name;
  std::uint16_t comNumber;
  std::uint8_t deviceLayer;
  std::int32_t deviceResult;
  int expected;
};

class ComPortOpenFailure : public ComPortTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(ComPortOpenFailure, LeavesThePortClosedWithoutDispatcher) {
  const OpenFailure& c = GetParam();
  port.SetComNumber(c.comNumber);
  port.SetDeviceLayer(c.deviceLayer);
  // OpenResult is the value the memory device's open returns. The table maps the negative ones to
  // port error codes.
  port.OpenResult = c.deviceResult;
  bool opened = false;
  port.OnPortOpen = [&](TObject*) { opened = true; };
  EXPECT_EQ(OpenError(port), c.expected);
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.PortState(), psClosed);
  EXPECT_EQ(port.Dispatcher(), nullptr);
  EXPECT_FALSE(opened);
  // A later good open works.
  port.SetComNumber(1);
  port.SetDeviceLayer(dlSerial);
  port.OpenResult = 7;
  EXPECT_EQ(OpenError(port), 0);
  EXPECT_TRUE(port.Open());
}

// Com number 0 gives ecNoPortSelected. Layer 0 and the dlWinsock row give ecNullApi. Device result
// -5 gives ecAlreadyOpen, and -2 and -3 give ecBadId. ecBadArgument, a code outside these, comes
// back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Codes, ComPortOpenFailure,
    ::testing::Values(OpenFailure{"NoPortNumber", 0, dlSerial, 7, ecNoPortSelected},
                      OpenFailure{"UnknownLayer", 1, 0, 7, ecNullApi},
                      OpenFailure{"WinsockWithoutLayer", 1, dlWinsock, 7, ecNullApi},
                      OpenFailure{"DeviceInUse", 1, dlSerial, -5, ecAlreadyOpen},
                      OpenFailure{"NoSuchDevice", 1, dlSerial, -2, ecBadId},
                      OpenFailure{"NoSuchPath", 1, dlSerial, -3, ecBadId},
                      OpenFailure{"OtherError", 1, dlSerial, ecBadArgument, ecBadArgument}),
    RowName());

// With AutoOpen off, which is how the memory port starts, Dispatcher() returns null and
// ValidDispatcher raises ecCommNotOpen. Once AutoOpen is on, Dispatcher() opens the port as a side
// effect.
TEST_F(ComPortTest, DispatcherOfAClosedPortOpensItOnlyWithAutoOpen) {
  EXPECT_EQ(port.Dispatcher(), nullptr);
  try {
    port.ValidDispatcher();
    FAIL() << "no exception";
  } catch (const EAPDException& e) {
    EXPECT_EQ(e.ErrorCode(), ecCommNotOpen);
  }
  port.SetAutoOpen(true);
  ASSERT_NE(port.Dispatcher(), nullptr);
  EXPECT_TRUE(port.Open());
}

// Bytes reach the device unchanged and in order, including 0 and 255. A 5000-character string is
// refused with ecOutputBufferTooSmall.
TEST_F(ComPortTest, PutStringAndPutBlockWriteToTheDevice) {
  port.SetOpen(true);
  port.PutString("USER x\r\n");
  const std::uint8_t bytes[] = {0, 255, 'A'};
  port.PutBlock(bytes, sizeof bytes);
  // The literal is split so that "\xff" cannot take the following 'A' as a further hex digit. The
  // explicit length of 3 keeps the leading NUL, which would otherwise end the string.
  EXPECT_EQ(port.Device()->SentText(), std::string("USER x\r\n") + std::string("\0\xff"
                                                                               "A",
                                                                               3));
  try {
    port.PutString(std::string(5000, 'x'));
    FAIL() << "no exception";
  } catch (const EAPDException& e) {
    EXPECT_EQ(e.ErrorCode(), ecOutputBufferTooSmall);
  }
}

// Every trigger event reaches OnTrigger first and then its specific handler. In "hello", the
// pattern "lo" ends at byte 5, so the three bytes "hel" are offered first as avail 3. Then the
// data trigger fires with the pattern length, 2.
TEST_F(ComPortTest, TriggerEventsBecomeComponentEvents) {
  Record();
  port.SetOpen(true);
  MemoryDispatcher& d = *port.Device();
  // The returned handle is the one the trigger's events carry.
  const std::int32_t data = d.InternalAddDataTrigger("lo", false);
  d.Feed("hello");
  d.DispatchPass();
  // The bytes before the match are offered first, then the match is
  // reported with the pattern's length.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
            (std::vector<std::string>{"trigger 32257 3 3", "avail 3",
                                      "trigger 32258 " + std::to_string(data) + " 2",
                                      "data " + std::to_string(data)}));

  seen.clear();
  // The status trigger's event is followed by OnTriggerOutbuffFree, which gives three lines: the
  // generic trigger, the status event and the buffer-free event.
  const std::int32_t status = d.InternalAddStatusTrigger(stOutBuffFree, 1);
  d.DispatchPass();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], "status " + std::to_string(status));
  EXPECT_EQ(seen[2], "outbuff free");
}

// A line-status trigger whose device state shows both an overrun and a break reaches
// OnTriggerLineError. The error comes as a number and the break as a separate flag.
TEST_F(ComPortTest, ALineErrorTriggerReportsTheErrorAndTheBreak) {
  Record();
  port.OnTriggerLineError = [this](TObject*, std::uint16_t error, bool lineBreak) {
    seen.push_back("line error " + std::to_string(error) + (lineBreak ? " break" : ""));
  };
  port.SetOpen(true);
  MemoryDispatcher& d = *port.Device();
  const std::int32_t handle = d.InternalAddStatusTrigger(stLine, leOverrun | leBreak);
  d.LineErrors = leOverrun | leBreak;
  d.DeviceError = static_cast<std::int32_t>(leOverrun | leBreak);
  d.DispatchPass();
  ASSERT_EQ(seen.size(), 3u);
  // rfind with position 0 checks only the prefix, because the test does not fix the generic
  // event's data field.
  EXPECT_EQ(seen[0].rfind("trigger 32260 " + std::to_string(handle) + " ", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1], "status " + std::to_string(handle));
  EXPECT_EQ(seen[2], "line error 2 break");
}

// A timer trigger fires only after real time has passed, so the test pumps dispatch passes until
// it arrives. It must then have been reported exactly once, with its handle.
TEST_F(ComPortTest, ATimerTriggerReachesOnTriggerTimer) {
  std::vector<std::uint16_t> timers;
  port.SetOnTriggerTimer([&](TObject*, std::uint16_t h) { timers.push_back(h); });
  port.SetOpen(true);
  MemoryDispatcher& d = *port.Device();
  const std::int32_t handle = d.NewTimerTrigger();
  ASSERT_GT(handle, 0);
  ASSERT_EQ(d.ArmTimerTrigger(handle, 1, true), 0);
  ASSERT_TRUE(PumpUntil([&] {
    d.DispatchPass();
    return !timers.empty();
  }));
  EXPECT_EQ(timers, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(handle)}));
}

// With no event assigned, the device's port handler stays disabled and the bytes wait in its
// buffer. Assigning OnTriggerAvail enables the handler, and the count then covers both feeds: 3 +
// 2 = 5.
TEST_F(ComPortTest, NoEventReachesThePortUntilOneIsAssigned) {
  port.SetOpen(true);
  MemoryDispatcher& d = *port.Device();
  d.Feed("abc");
  d.DispatchPass();
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(d.PortHandlerEnabled);
  port.SetOnTriggerAvail(
      [this](TObject*, std::uint16_t n) { seen.push_back("avail " + std::to_string(n)); });
  EXPECT_TRUE(d.PortHandlerEnabled);
  d.Feed("de");
  d.DispatchPass();
  EXPECT_EQ(seen, (std::vector<std::string>{"avail 5"}));
}

// A handler's exception is caught inside the port. The dispatch pass returns normally, the next
// event is still delivered, and the port stays open.
TEST_F(ComPortTest, AnExceptionOfAHandlerStaysInThePort) {
  int calls = 0;
  port.SetOnTriggerAvail([&](TObject*, std::uint16_t) {
    ++calls;
    throw EAPDException("handler failed");
  });
  port.SetOpen(true);
  port.Device()->Feed("x");
  EXPECT_NO_THROW(port.Device()->DispatchPass());
  port.Device()->Feed("y");
  EXPECT_NO_THROW(port.Device()->DispatchPass());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(port.Open());
}

// SetOpen(false) inside a handler only marks the port psClosing, and Open() already reads false.
// The close finishes after the pass returns, through the message loop. After that the dispatcher
// is gone and the trigger window is 0.
TEST_F(ComPortTest, ACloseInsideAHandlerEndsOnceTheDispatcherHasStopped) {
  TPortState inside = psOpen;
  port.SetOnTriggerAvail([&](TObject*, std::uint16_t) {
    port.SetOpen(false);
    inside = port.PortState();
  });
  port.SetOpen(true);
  MemoryDispatcher* d = port.Device();
  d->Feed("bye");
  d->DispatchPass();
  EXPECT_EQ(inside, psClosing);
  EXPECT_FALSE(port.Open());
  ASSERT_TRUE(PumpUntil([&] { return port.PortState() == psClosed; }));
  EXPECT_EQ(port.Dispatcher(), nullptr);
  EXPECT_EQ(port.TriggerWindow(), 0u);
}

// Even when the device stops dispatching inside the handler, the dispatcher must outlive the
// handler call. The deferred close still finishes later through the message loop.
TEST_F(ComPortTest, ADeferredCloseWaitsForTheHandlerEvenWhenDispatchingStopped) {
  bool after = false;
  port.SetOnTriggerAvail([&](TObject*, std::uint16_t) {
    port.Device()->SetStarted(false);  // a layer that stopped early
    port.SetOpen(false);
    // The dispatcher is still there for the rest of the handler.
    after = port.Dispatcher() != nullptr && port.Device()->InHandlerCall();
  });
  port.SetOpen(true);
  port.Device()->Feed("x");
  port.Device()->DispatchPass();
  EXPECT_TRUE(after);
  ASSERT_TRUE(PumpUntil([&] { return port.PortState() == psClosed; }));
  EXPECT_EQ(port.Dispatcher(), nullptr);
}

// A SetOpen(true) made while a close is deferred takes effect after that close. Created reaching 2
// shows a new dispatcher was made. The `once` flag keeps the handler from repeating the cycle on
// the reopened port.
TEST_F(ComPortTest, AnOpenDuringADeferredCloseReopensAfterIt) {
  bool once = false;
  port.SetOnTriggerAvail([&](TObject*, std::uint16_t) {
    if (once) return;
    once = true;
    port.SetOpen(false);
    port.SetOpen(true);
  });
  port.SetOpen(true);
  port.Device()->Feed("x");
  port.Device()->DispatchPass();
  ASSERT_TRUE(PumpUntil([&] { return port.Created == 2 && port.PortState() == psOpen; }));
  EXPECT_TRUE(port.Open());
  ASSERT_NE(port.Dispatcher(), nullptr);
  EXPECT_TRUE(platform::IsWindow(port.TriggerWindow()));
}

// The handle from the first dispatcher still fires after the close and reopen, so triggers are
// carried over to the new dispatcher.
TEST_F(ComPortTest, TriggersSurviveACloseAndReopen) {
  Record();
  port.SetOpen(true);
  const std::int32_t handle = port.Device()->InternalAddDataTrigger("OK", false);
  port.SetOpen(false);
  port.SetOpen(true);
  port.Device()->Feed("xOK");
  port.Device()->DispatchPass();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "data " + std::to_string(handle)), seen.end());
}

// Changing the com number while the port is open closes and reopens it, as Created of 2 shows. The
// tracing state is applied to the new device.
TEST_F(ComPortTest, ChangingComNumberWhileOpenReopensThePort) {
  port.SetOpen(true);
  port.SetTracing(tlOn);
  port.SetComNumber(2);
  EXPECT_EQ(port.Created, 2);
  EXPECT_TRUE(port.Open());
  EXPECT_EQ(port.ComNumber(), 2);
  EXPECT_EQ(port.Tracing(), tlOn);
  EXPECT_TRUE(port.Device()->TraceOn);
}

class ComPortTraceTest : public ComPortTest {
 protected:
  // Each test gets its own directory, named from the run's random seed and the test name, so the
  // trace and log files of different tests never collide.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("adport_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    port.SetTraceName((dir / "VORN.TRC").string());
    port.SetLogName((dir / "VORN.LOG").string());
  }
  // The directory is removed before the base TearDown resets the message loop.
  void TearDown() override {
    std::filesystem::remove_all(dir);
    ComPortTest::TearDown();
  }
  std::filesystem::path dir;
};

// On a closed port only tlOff and tlOn are kept. tlDump and tlPause, for tracing and logging
// alike, leave the state as tlOff.
TEST_F(ComPortTraceTest, OnAClosedPortOnlyOffAndOnAreKept) {
  port.SetTracing(tlOn);
  EXPECT_EQ(port.Tracing(), tlOn);
  port.SetTracing(tlDump);
  EXPECT_EQ(port.Tracing(), tlOff);
  port.SetLogging(tlPause);
  EXPECT_EQ(port.Logging(), tlOff);
}

// Trace and log settings made before the open are applied when the port opens: trace on, a maximum
// of 500, log on. The close writes both files and sets both states back to tlOff.
TEST_F(ComPortTraceTest, TraceAndLogSetBeforeOpenStartThenAndAreWrittenAtClose) {
  port.SetTraceSize(500);
  port.SetTracing(tlOn);
  port.SetLogging(tlOn);
  port.SetOpen(true);
  MemoryDispatcher* d = port.Device();
  EXPECT_TRUE(d->TraceOn);
  EXPECT_EQ(d->TraceMax, 500u);
  EXPECT_TRUE(d->LogOn);
  port.PutString("abc");
  port.SetOpen(false);
  EXPECT_EQ(port.Tracing(), tlOff);
  EXPECT_EQ(port.Logging(), tlOff);
  EXPECT_TRUE(std::filesystem::exists(dir / "VORN.TRC"));
  EXPECT_TRUE(std::filesystem::exists(dir / "VORN.LOG"));
}

// Pause and resume switch the device trace off and on. tlClear leaves tracing on. tlAppend writes
// the file and ends tracing. tlDump with no trace running changes nothing.
TEST_F(ComPortTraceTest, PauseResumeAndDumpWhileOpen) {
  port.SetOpen(true);
  MemoryDispatcher* d = port.Device();
  port.SetTracing(tlOn);
  port.SetTracing(tlPause);
  EXPECT_EQ(port.Tracing(), tlPause);
  EXPECT_FALSE(d->TraceOn);
  port.SetTracing(tlOn);
  EXPECT_TRUE(d->TraceOn);
  port.SetTracing(tlClear);
  EXPECT_EQ(port.Tracing(), tlOn);
  port.PutString("abc");
  port.SetTracing(tlAppend);
  EXPECT_EQ(port.Tracing(), tlOff);
  EXPECT_TRUE(std::filesystem::exists(dir / "VORN.TRC"));
  port.SetTracing(tlDump);  // nothing active: no effect
  EXPECT_EQ(port.Tracing(), tlOff);
}

// A new size while tracing is on restarts the trace with the new maximum of 20, and tracing stays
// on.
TEST_F(ComPortTraceTest, ANewSizeRestartsARunningTrace) {
  port.SetOpen(true);
  port.SetTracing(tlOn);
  port.SetTraceSize(20);
  EXPECT_EQ(port.Tracing(), tlOn);
  EXPECT_EQ(port.Device()->TraceMax, 20u);
}

// Sizes above the limits are clamped to them: 4000000 for the trace and 16000000 for the log. A
// value equal to a limit is kept.
TEST(ComPortSizes, AreLimited) {
  TApdCustomComPort port(nullptr);
  port.SetTraceSize(4000001);
  EXPECT_EQ(port.TraceSize(), 4000000u);
  port.SetLogSize(16000001);
  EXPECT_EQ(port.LogSize(), 16000000u);
  port.SetLogSize(16000000);
  EXPECT_EQ(port.LogSize(), 16000000u);
}

// Hardware flow with no marks set gives 3686 and 409, which are 90% and 10% of the 4096-byte input
// size, rounded down. The marks are set back to 0 before software flow is chosen, which gives 3072
// and 1024, or 75% and 25%.
TEST_F(ComPortTest, FlowOptionsComputeTheirMarks) {
  port.SetHWFlowOptions(hwfUseRTS);
  EXPECT_EQ(port.BufferFull(), 3686);
  EXPECT_EQ(port.BufferResume(), 409);
  port.SetBufferFull(0);
  port.SetBufferResume(0);
  port.SetSWFlowOptions(swfBoth);
  EXPECT_EQ(port.BufferFull(), 3072);
  EXPECT_EQ(port.BufferResume(), 1024);
}

// The settings reach the device only at open. The trigger length becomes the avail threshold,
// swfReceive turns on InX, and the XOn character and the DTR state are copied.
TEST_F(ComPortTest, SettingsAreAppliedAtOpen) {
  port.SetSWFlowOptions(swfReceive);
  port.SetXOnChar('Q');
  port.SetTriggerLength(3);
  port.SetDTR(false);
  port.SetOpen(true);
  MemoryDispatcher* d = port.Device();
  EXPECT_EQ(d->AvailThreshold, 3);
  EXPECT_EQ(d->LineSettings.XonChar, 'Q');
  EXPECT_TRUE(d->LineSettings.InX);
  EXPECT_FALSE(d->LineSettings.DtrOn);
}

// RS485 mode removes the RTS-based flow options, leaving hwfUseDTR, and drops RTS. Asking for
// hwfUseRTS again turns RS485 mode off.
TEST_F(ComPortTest, RS485ModeDropsRtsFlowAndRts) {
  port.SetOpen(true);
  port.SetHWFlowOptions(hwfUseDTR | hwfUseRTS | hwfRequireCTS);
  port.SetRS485Mode(true);
  EXPECT_TRUE(port.RS485Mode());
  EXPECT_EQ(port.HWFlowOptions(), hwfUseDTR);
  EXPECT_FALSE(port.RTS());
  EXPECT_TRUE(port.Device()->Rs485);
  port.SetHWFlowOptions(hwfUseDTR | hwfUseRTS);
  EXPECT_FALSE(port.RS485Mode());
}

// While the component is loading, SetOpen(true) is only recorded: Open() reads true, yet Created
// is 0. AfterLoad performs the real open.
TEST_F(ComPortTest, AnOpenSetWhileLoadingHappensAfterLoad) {
  port.SetComponentState(csLoading, true);
  port.SetOpen(true);
  EXPECT_TRUE(port.Open());
  EXPECT_EQ(port.Created, 0);
  port.AfterLoad();
  port.SetComponentState(csLoading, false);
  EXPECT_EQ(port.PortState(), psOpen);
  EXPECT_EQ(port.Created, 1);
}

// An open that fails during AfterLoad raises nothing. The port is simply left closed, with no
// dispatcher.
TEST_F(ComPortTest, AFailedOpenAfterLoadIsReportedNotRaised) {
  port.OpenResult = -2;
  port.SetComponentState(csLoading, true);
  port.SetOpen(true);
  EXPECT_NO_THROW(port.AfterLoad());
  port.SetComponentState(csLoading, false);
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.PortState(), psClosed);
  EXPECT_EQ(port.Dispatcher(), nullptr);
}

// Free on an open port closes it first, so OnPortClose runs.
TEST_F(ComPortTest, FreeingAnOpenPortClosesIt) {
  auto* owned = new MemoryPort(nullptr);
  bool closed = false;
  owned->OnPortClose = [&](TObject*) { closed = true; };
  owned->SetOpen(true);
  owned->Free();
  EXPECT_TRUE(closed);
}

// A component of the port's owner that looks at the removed component the
// way a packet does: it deregisters from the port it was told of.
class PortWatcher : public TComponent {
 public:
  using TComponent::TComponent;
  // On removal, a successful cast shows the port is still a TApdCustomComPort when its owner's
  // components are told. That lets the watcher deregister from it.
  void ComponentNotify(TComponent* component, TOperation operation) override {
    TComponent::ComponentNotify(component, operation);
    if (operation != TOperation::opRemove) return;
    auto* port = dynamic_cast<TApdCustomComPort*>(component);
    removedWasAPort = port != nullptr;
    if (port != nullptr) port->DeregisterUserCallback(MakePortCallback<&PortWatcher::Told>(this));
  }
  void Told(TApdCustomComPort*, bool) {}
  bool removedWasAPort = false;
};

// Freed or deleted, the port is still whole when its owner's components
// hear of its removal.
TEST_F(ComPortTest, TheRemovalNoticeComesWhileThePortIsStillAPort) {
  // The watcher is checked for both ways of destroying the port, Free and plain delete.
  for (const bool plainDelete : {false, true}) {
    TComponent owner(nullptr);
    auto* watcher = new PortWatcher(&owner);
    auto* owned = new MemoryPort(&owner);
    owned->RegisterUserCallback(MakePortCallback<&PortWatcher::Told>(watcher));
    owned->SetOpen(true);
    if (plainDelete)
      delete owned;
    else
      owned->Free();
    EXPECT_TRUE(watcher->removedWasAPort) << (plainDelete ? "delete" : "Free");
    // Only the watcher is left in the owner's list, so the port removed itself as it went.
    EXPECT_EQ(owner.ComponentCount(), 1);
  }
}

// Assign copies the settings, the events and the triggers, but leaves the copy closed. `opened` is
// reset before the copy opens, so the true that follows comes from the copy's own OnPortOpen.
TEST_F(ComPortTest, AssignCopiesSettingsAndTriggersAndEndsClosed) {
  port.SetBaud(9600);
  port.SetTraceName("OTHER.TRC");
  bool opened = false;
  port.OnPortOpen = [&](TObject*) { opened = true; };
  port.SetOpen(true);
  const std::int32_t handle = port.Device()->InternalAddDataTrigger("Z", false);

  MemoryPort copy;
  copy.Assign(port);
  EXPECT_EQ(copy.Baud(), 9600);
  EXPECT_EQ(copy.TraceName(), "OTHER.TRC");
  EXPECT_FALSE(copy.Open());
  opened = false;
  copy.SetOpen(true);
  EXPECT_TRUE(opened);
  TTriggerRef ref;
  // LookupTrigger returns 0 when the handle is found and fills `ref` with the trigger.
  ASSERT_EQ(copy.Dispatcher()->LookupTrigger(handle, false, ref), 0);
  EXPECT_EQ(ref.Kind, TriggerKindData);
}

}  // namespace
