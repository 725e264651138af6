// The dispatcher list, opening and closing, the handlers and the delivery of
// events, and the time helpers.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "TestDevices.h"
#include "dispatch/AdExcept.h"
#include "dispatch/AwUser.h"
#include "platform/Messages.h"
#include "support/CaseNames.h"

namespace {

// Returned by FakeClock, which the Ticks tests install, so those tests set the time by assigning
// this value.
std::uint32_t fakeMs = 0;
std::uint32_t FakeClock() {
  return fakeMs;
}

// Adds nothing of its own, so lookups can tell a request for this class apart from one for its
// base.
class OtherDispatcher : public MemoryDispatcher {};

// --- The list -----------------------------------------------------------------

TEST(DispatcherList, HandlesAreSlotsAndEmptySlotsAreReused) {
  // The list must start empty, or the handle numbers checked below would shift.
  ASSERT_TRUE(DispatcherList().empty());
  auto a = std::make_unique<MemoryDispatcher>();
  auto b = std::make_unique<MemoryDispatcher>();
  EXPECT_EQ(a->Handle(), 0);
  EXPECT_EQ(b->Handle(), 1);
  // Destroying a dispatcher empties its slot but keeps the slot, so b keeps handle 1.
  a.reset();
  EXPECT_EQ(DispatcherList().size(), 2u);  // slot 0 is empty, slot 1 in use
  auto c = std::make_unique<MemoryDispatcher>();
  // The lowest empty slot is reused before the list grows.
  EXPECT_EQ(c->Handle(), 0);
  EXPECT_EQ(DispatcherByHandle(1), b.get());
  b.reset();
  // Freeing b leaves only c's slot at index 0.
  EXPECT_EQ(DispatcherList().size(), 1u);  // empty slots at the end go
  c.reset();
  EXPECT_TRUE(DispatcherList().empty());
  EXPECT_EQ(DispatcherByHandle(0), nullptr);
}

TEST(DispatcherList, LookupByDeviceIsCached) {
  MemoryDispatcher a;
  OtherDispatcher b;
  // These values become the device ids after a successful open: 5 for a and 6 for b.
  a.OpenResult = 5;
  b.OpenResult = 6;
  ASSERT_EQ(a.Open(), 0);
  ASSERT_EQ(b.Open(), 0);
  // The lookup checks the class: id 5 belongs to a plain MemoryDispatcher, so a request for
  // OtherDispatcher finds nothing.
  EXPECT_EQ(FindDispatcherByDevice<OtherDispatcher>(5), nullptr);
  EXPECT_EQ(FindDispatcherByDevice<OtherDispatcher>(6), &b);
  EXPECT_EQ(FindDispatcherByDevice<MemoryDispatcher>(6), &b);  // a descendant
  EXPECT_EQ(FindDispatcherByDevice<MemoryDispatcher>(5), &a);
  // The last id found answers from the cache, whatever class is asked for.
  EXPECT_EQ(FindDispatcherByDevice(5, [](const TApdBaseDispatcher*) { return false; }), &a);
  // A close forgets it, so that a new device with the same id is not
  // routed to the closed dispatcher.
  a.CloseDispatcher();
  EXPECT_EQ(FindDispatcherByDevice<MemoryDispatcher>(5), nullptr);
}

// --- Opening and closing --------------------------------------------------------

TEST(DispatcherOpen, OpensStartsAndCloses) {
  MemoryDispatcher d;
  ASSERT_EQ(d.Open(), 0);
  // A default open gives device id 7 and queues of 4096 bytes each way.
  EXPECT_EQ(d.DeviceId(), 7);
  EXPECT_TRUE(d.Started());
  EXPECT_NE(d.DispBuffer, nullptr);
  EXPECT_EQ(d.InQueueSize, 4096u);
  EXPECT_EQ(d.OutQueueSize, 4096u);
  // Closing flushes both queues once, closes the device once and releases the buffer, leaving a
  // negative device id.
  d.CloseDispatcher();
  EXPECT_EQ(d.Closes, 1);
  EXPECT_EQ(d.Flushes[0], 1);
  EXPECT_EQ(d.Flushes[1], 1);
  EXPECT_FALSE(d.Started());
  EXPECT_EQ(d.DispBuffer, nullptr);
  EXPECT_LT(d.DeviceId(), 0);
  EXPECT_EQ(d.Take(1), "<-3007>");  // a released dispatcher has nothing to hand out
  EXPECT_EQ(d.InputCount(), 0);
}

struct OpenFailure {
  std::int32_t openResult;
  bool setupOk;
  std::int32_t deviceError;
  std::int32_t expected;
  int closes;
};

class DispatcherOpenFails : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(DispatcherOpenFails, ReturnsTheCodeAndStaysClosed) {
  const OpenFailure& c = GetParam();
  MemoryDispatcher d;
  d.OpenResult = c.openResult;
  d.SetupOk = c.setupOk;
  d.DeviceError = c.deviceError;
  // Every expected code is negative. With SetupOk true the device's own OpenResult comes back.
  // When setup fails, a positive device error is negated, a negative one is kept, and zero becomes
  // ecCommNotOpen.
  EXPECT_EQ(d.Open(), c.expected);
  // The device is closed once only in the cases where it opened and setup then failed.
  EXPECT_EQ(d.Closes, c.closes);
  EXPECT_FALSE(d.Started());
  EXPECT_EQ(d.DispBuffer, nullptr);
  EXPECT_LT(d.DeviceId(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherOpenFails,
    ::testing::Values(OpenFailure{-10024, true, 0, -10024, 0},      // the device's own code
                      OpenFailure{3, false, 10048, -10048, 1},      // minus the device error
                      OpenFailure{3, false, -9, -9, 1},             // never a positive result
                      OpenFailure{3, false, 0, ecCommNotOpen, 1}),  // never success
    [](const auto& info) {
      const OpenFailure& c = info.param;
      return c.setupOk ? "OpenResult" + CaseName(c.openResult)
                       : "SetupFailsDeviceError" + CaseName(c.deviceError);
    });

// --- Handlers and delivery --------------------------------------------------------

class Delivery : public ::testing::Test {
 protected:
  // Opened before each test, so handlers are added to a started dispatcher.
  void SetUp() override { ASSERT_EQ(d.Open(), 0); }
  // Feeds the bytes and fills the dispatch buffer, so a following notify has them as input.
  void Offer(std::string_view bytes) {
    d.Feed(bytes);
    d.FillDispatchBuffer();
  }

  MemoryDispatcher d;
  // Declared after d, so both recorders are destroyed before the dispatcher they watch.
  Recorder first{d};
  Recorder second{d};
};

TEST_F(Delivery, WithoutHandlersNothingIsDeliveredAndTheBytesStay) {
  Offer("abc");
  EXPECT_FALSE(d.HandlersPresent);
  // With no handler the call still returns true, and since nothing reads, all three bytes remain.
  EXPECT_TRUE(d.NotifyTriggerHandlers(TriggerAvailMsg, 3, 0));
  EXPECT_EQ(d.InputCount(), 3);
}

struct ReadCase {
  std::uint32_t firstReads, secondReads;
  std::int32_t consumed;
  bool result;
};

class TwoReaders : public Delivery, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(TwoReaders, BothReadFromTheTailAndTheMostEagerConsumes) {
  const ReadCase& c = GetParam();
  // first registers through its Method helper, second by building the trigger method for
  // Recorder::OnTrigger directly.
  d.AddMethodTriggerHandler(first.Method());
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Recorder::OnTrigger>(&second));
  first.Action = [&](auto...) { first.Read(c.firstReads); };
  second.Action = [&](auto...) { second.Read(c.secondReads); };
  Offer("0123456789");
  // Both readers start from the same unread data, and only the largest read is removed. The result
  // is true in the cases where some reader took all ten bytes ({4,10} and {10,0}); {4,4} removes 4
  // and gives false.
  EXPECT_EQ(d.NotifyTriggerHandlers(TriggerAvailMsg, 10, 0), c.result);
  EXPECT_EQ(first.Seen[0].Read, std::string("0123456789").substr(0, c.firstReads));
  EXPECT_EQ(second.Seen[0].Read, std::string("0123456789").substr(0, c.secondReads));
  EXPECT_EQ(d.InputCount(), 10 - c.consumed);
  // After delivery neither the data-event flag nor the handler-call state may stay set.
  EXPECT_FALSE(d.InDataEvent);
  EXPECT_FALSE(d.InHandlerCall());
}

INSTANTIATE_TEST_SUITE_P(Amounts, TwoReaders,
                         ::testing::Values(ReadCase{4, 10, 10, true}, ReadCase{4, 4, 4, false},
                                           ReadCase{0, 0, 0, false}, ReadCase{10, 0, 10, true}),
                         [](const auto& info) {
                           return "First" + CaseName(info.param.firstReads) + "Second" +
                                  CaseName(info.param.secondReads);
                         });

TEST_F(Delivery, LParamCarriesTheDispatcherHandleAndTheValue) {
  MemoryDispatcher second_;  // Handle 1
  second_.Open();
  Recorder r(second_);
  second_.AddMethodTriggerHandler(r.Method());
  second_.NotifyTriggerHandlers(TriggerDataMsg, 16, 2);
  // lParam puts the dispatcher handle in the high 16 bits and the value in the low ones: handle 1
  // and value 2 give 65538.
  EXPECT_EQ(r.Seen[0].lParam, (1 << 16) + 2);
}

TEST_F(Delivery, AHandlerThatRemovesItselfGetsNoFurtherEvents) {
  d.AddMethodTriggerHandler(first.Method());
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Recorder::OnTrigger>(&second));
  first.Action = [&](auto...) {
    d.RemoveMethodTriggerHandler(first.Method());
    EXPECT_EQ(d.MethodHandlers.size(), 2u);  // marked, freed after the delivery
  };
  d.NotifyTriggerHandlers(TriggerTimerMsg, 8, 0);
  // The marked handler is freed when the delivery ends, so the second notify reaches only second.
  EXPECT_EQ(d.MethodHandlers.size(), 1u);
  d.NotifyTriggerHandlers(TriggerTimerMsg, 8, 0);
  EXPECT_EQ(first.Seen.size(), 1u);
  EXPECT_EQ(second.Seen.size(), 2u);
}

TEST_F(Delivery, RemovalByCodeIgnoresTheObject) {
  d.AddMethodTriggerHandler(first.Method());
  // The same member function of another object names the same method.
  d.RemoveMethodTriggerHandler(MakeTriggerMethod<&Recorder::OnTrigger>(&second));
  // Removal compares only the member function, so removing second's method also removes the one
  // registered for first.
  EXPECT_TRUE(d.MethodHandlers.empty());
}

TEST_F(Delivery, ACloseFromAHandlerEndsTheDeliveryAndReleasesAfterThePass) {
  d.AddMethodTriggerHandler(first.Method());
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Recorder::OnTrigger>(&second));
  // A threshold of 1 lets the three fed bytes trigger a delivery during DispatchPass.
  d.SetAvailThreshold(1);
  first.Action = [&](auto...) {
    d.CloseDispatcher();
    EXPECT_TRUE(d.ClosePending);
    EXPECT_NE(d.DispBuffer, nullptr);  // not released under the handler
  };
  d.Feed("abc");
  // The close requested inside first's handler stops delivery before second and is carried out at
  // the end of the pass: one device close, no buffer, not started.
  d.DispatchPass();
  EXPECT_EQ(first.Seen.size(), 1u);
  EXPECT_TRUE(second.Seen.empty());
  EXPECT_EQ(d.Closes, 1);
  EXPECT_EQ(d.DispBuffer, nullptr);
  EXPECT_FALSE(d.Started());
  EXPECT_FALSE(d.InHandlerCall());
}

TEST_F(Delivery, AHandlerExceptionRestoresTheCallState) {
  d.AddMethodTriggerHandler(first.Method());
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Recorder::OnTrigger>(&second));
  first.Action = [&](auto...) {
    first.Read(2);
    d.RemoveMethodTriggerHandler(MakeTriggerMethod<&Recorder::OnTrigger>(&second));
    // The handler reads two bytes, marks second for removal, then throws, so the test sees what
    // the dispatcher undoes as the exception passes.
    throw std::runtime_error("handler failed");
  };
  Offer("abcdef");
  EXPECT_THROW(d.NotifyTriggerHandlers(TriggerAvailMsg, 6, 0), std::runtime_error);
  EXPECT_FALSE(d.InHandlerCall());
  EXPECT_FALSE(d.InDataEvent);
  EXPECT_TRUE(second.Seen.empty());
  ASSERT_EQ(d.MethodHandlers.size(), 1u);  // the pending removal was done
  // The two bytes handed out are gone; plain reads work again.
  EXPECT_EQ(d.InputCount(), 4);
  // The remaining bytes follow the two taken, so the read position moved by exactly the amount
  // handed out.
  EXPECT_EQ(d.Take(4), "cdef");
}

TEST_F(Delivery, ProcedureHandlersFollowTheMethods) {
  // The procedure handler is a captureless lambda, so it reaches the vector through this static
  // pointer.
  static std::vector<std::uint32_t>* order;
  std::vector<std::uint32_t> seen;
  order = &seen;
  d.AddMethodTriggerHandler(first.Method());
  first.Action = [&](auto...) { seen.push_back(1); };
  d.InternalAddProcTriggerHandler(
      [](std::uint32_t, std::uint32_t, std::int32_t) { order->push_back(2); });
  d.NotifyTriggerHandlers(TriggerTimerMsg, 8, 0);
  // The method handler's 1 precedes the procedure's 2.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
}

struct FlagsCase {
  int windows;
  bool method;
  bool portEnabled;
  THandlerUpdate update;
  bool portAfter;
  bool present;
};

class HandlerFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(HandlerFlags, FollowTheHandlersAndThePort) {
  const FlagsCase& c = GetParam();
  MemoryDispatcher d;
  Recorder r(d);
  for (int i = 0; i < c.windows; ++i)
    d.AddWindowTriggerHandler(static_cast<platform::HWND>(100 + i));
  if (c.method) d.AddMethodTriggerHandler(r.Method());
  d.PortHandlerEnabled = c.portEnabled;
  // The update sets, clears or keeps PortHandlerEnabled. In the table, handlers are present when
  // there is a method handler, more than one window handler, or a window with the port enabled;
  // one window with the port off counts as none.
  d.RecomputeHandlerFlags(c.update);
  EXPECT_EQ(d.PortHandlerEnabled, c.portAfter);
  EXPECT_EQ(d.HandlersPresent, c.present);
}

INSTANTIATE_TEST_SUITE_P(Updates, HandlerFlags,
                         ::testing::Values(FlagsCase{1, false, false, huKeepPort, false, false},
                                           FlagsCase{1, false, true, huKeepPort, true, true},
                                           FlagsCase{2, false, false, huKeepPort, false, true},
                                           FlagsCase{1, true, false, huKeepPort, false, true},
                                           FlagsCase{1, false, false, huEnablePort, true, true},
                                           FlagsCase{1, false, true, huDisablePort, false, false},
                                           FlagsCase{0, true, true, huDisablePort, false, true}),
                         [](const auto& info) {
                           const FlagsCase& c = info.param;
                           const char* update = c.update == huKeepPort     ? "Keep"
                                                : c.update == huEnablePort ? "Enable"
                                                                           : "Disable";
                           return "Windows" + CaseName(c.windows) + (c.method ? "Method" : "") +
                                  (c.portEnabled ? "PortOn" : "PortOff") + update;
                         });

// Window handlers get the events sent to their window procedure.
class WindowDelivery : public Delivery {
 protected:
  void SetUp() override {
    Delivery::SetUp();
    // Every message reaching the window is recorded; for an avail message the window also takes
    // the wParam bytes the event reports.
    window = platform::AllocateHWnd([this](platform::HWND, platform::UINT msg, platform::WPARAM w,
                                           platform::LPARAM l) -> platform::LRESULT {
      got.push_back(SeenEvent{msg, w, l, {}});
      if (msg == TriggerAvailMsg) got.back().Read = d.Take(w);
      return 0;
    });
    d.AddWindowTriggerHandler(window);
  }
  // Clears the message loop after each test.
  void TearDown() override { platform::ResetMessageLoopForTesting(); }

  platform::HWND window = 0;
  std::vector<SeenEvent> got;
};

TEST_F(WindowDelivery, ThePortWindowAloneGetsEventsOnlyWhenEnabled) {
  d.SetAvailThreshold(1);
  d.Feed("ab");
  // With the port handler off, the lone window is not counted, so the pass delivers nothing and
  // the bytes remain.
  d.RecomputeHandlerFlags(huKeepPort);
  d.DispatchPass();
  EXPECT_TRUE(got.empty());
  d.RecomputeHandlerFlags(huEnablePort);
  d.DispatchPass();
  d.Feed("c");
  d.DispatchPass();
  ASSERT_EQ(got.size(), 1u);
  // Only one event arrives after enabling, and it reads all three bytes, so the two fed earlier
  // were kept.
  EXPECT_EQ(got[0].Read, "abc");
  EXPECT_EQ(d.InputCount(), 0);
}

TEST_F(WindowDelivery, RemovingTheWindowDuringItsEventStopsIt) {
  d.RecomputeHandlerFlags(huEnablePort);
  platform::HWND other = platform::AllocateHWnd(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM w, platform::LPARAM l) {
        got.push_back(SeenEvent{msg, w, l, "other"});
        d.RemoveWindowTriggerHandler(window);
        return platform::LRESULT{0};
      });
  d.AddWindowTriggerHandler(other);
  // other removes window while handling the first notify, after window has already been called;
  // from the second notify on, only other is called.
  d.NotifyTriggerHandlers(TriggerTimerMsg, 8, 0);
  d.NotifyTriggerHandlers(TriggerTimerMsg, 16, 0);
  ASSERT_EQ(got.size(), 3u);  // window, other, then other alone
  EXPECT_EQ(got[2].Read, "other");
  EXPECT_EQ(d.WindowHandlers.size(), 1u);
}

// A device layer's notice to its port goes to the trigger window, the first
// window handler still registered, as a handler call: a close the port asks
// for meanwhile waits, and nested notices leave the flag as they found it.
TEST_F(WindowDelivery, ANoticeToTheTriggerWindowIsAHandlerCall) {
  const platform::HWND later =
      platform::AllocateHWnd([](platform::HWND, platform::UINT, platform::WPARAM,
                                platform::LPARAM) { return platform::LRESULT{0}; });
  d.AddWindowTriggerHandler(later);
  // The trigger window is the first registered window handler still in place.
  EXPECT_EQ(d.TriggerWindow(), window);
  {
    const TApdBaseDispatcher::THandlerCallScope outer(d);
    {
      const TApdBaseDispatcher::THandlerCallScope inner(d);
      d.RemoveWindowTriggerHandler(window);  // marked only, during the call
      // A window marked for removal no longer counts as the trigger window, even before it is
      // freed.
      EXPECT_EQ(d.TriggerWindow(), later);
    }
    // Leaving the inner scope restores the state the outer scope set, so the handler call is still
    // in progress.
    EXPECT_TRUE(d.InHandlerCall());
    d.CloseDispatcher();
    EXPECT_TRUE(d.ClosePending);
    EXPECT_NE(d.DispBuffer, nullptr);
  }
  EXPECT_FALSE(d.InHandlerCall());
  d.DispatchPass();  // the pass that ends the call releases the dispatcher
  EXPECT_EQ(d.DispBuffer, nullptr);
  d.RemoveWindowTriggerHandler(later);
  // With no window handler left, the trigger window is 0.
  EXPECT_EQ(d.TriggerWindow(), 0u);
}

TEST(DispatcherWindow, IsOfTheDeviceLayersClass) {
  int calls = 0;
  // Registering a procedure under this class name lets the test see messages sent to the
  // dispatcher's hidden window.
  ASSERT_TRUE(platform::RegisterClass(
      "awDispatch", [&](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) {
        ++calls;
        return platform::LRESULT{0};
      }));
  MemoryDispatcher d;
  d.CreateHiddenWindow();
  ASSERT_NE(d.DispatcherWindow(), 0u);
  // One sent message reaches the registered procedure exactly once.
  platform::SendMessage(d.DispatcherWindow(), 0x0B11, 0, 0);
  EXPECT_EQ(calls, 1);
  platform::ResetMessageLoopForTesting();
}

// --- Time -------------------------------------------------------------------------

class Ticks : public ::testing::Test {
 protected:
  void SetUp() override { SetMsClockSourceForTesting(&FakeClock); }
  void TearDown() override { SetMsClockSourceForTesting(nullptr); }
  static void At(std::int64_t tick, int ms = 0) {
    // Builds the time from 55 ms ticks: At(1000, 54) is 55054 ms, the last millisecond of tick
    // 1000.
    fakeMs = static_cast<std::uint32_t>(tick * 55 + ms);
  }
};

TEST_F(Ticks, ZeroTicksExpireAtTheNextTick) {
  At(1000, 54);
  TEventTimer t;
  // A zero-length timer starts at the current tick and is not expired at that tick's last
  // millisecond, but is expired one tick later.
  StartEventTimer(t, 0);
  EXPECT_EQ(t.StartTicks, 1000);
  EXPECT_FALSE(EventTimerExpired(t));
  At(1001);
  EXPECT_TRUE(EventTimerExpired(t));
}

TEST_F(Ticks, LongTimersAreLimited) {
  At(5);
  TEventTimer t;
  StartEventTimer(t, 50000000);
  // A duration that is too long is capped at MaxTicks after the start.
  EXPECT_EQ(t.ExpireTicks, 5 + MaxTicks);
}

struct WrapCase {
  std::int32_t start, expire, now;
  bool expired;
};

class TickWrap : public Ticks, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(TickWrap, FollowsTheSignedRule) {
  const WrapCase& c = GetParam();
  At(c.now);
  // In the plain cases expiry needs now strictly past ExpireTicks: 110 is not expired, 111 is. The
  // other cases start near where the 32-bit millisecond clock wraps, and their expectations fix
  // how current ticks after the wrap compare.
  EXPECT_EQ(EventTimerExpired(TEventTimer{c.start, c.expire}), c.expired);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TickWrap,
    ::testing::Values(WrapCase{100, 110, 100, false}, WrapCase{100, 110, 110, false},
                      WrapCase{100, 110, 111, true},
                      // the clock wrapped after the start
                      WrapCase{78090000, 78090400, 10, false},
                      WrapCase{78090000, 78090400, 39045244, true},
                      WrapCase{78090000, 78090100, 39045157 - 39045157, false}),
    [](const auto& info) {
      const WrapCase& c = info.param;
      return "Start" + CaseName(c.start) + "Expire" + CaseName(c.expire) + "Now" + CaseName(c.now);
    });

TEST_F(Ticks, WaitTicksOfNothingReturnsAtOnce) {
  At(10);
  // A zero or negative wait returns 0 at once.
  EXPECT_EQ(WaitTicks(0, true), 0);
  EXPECT_EQ(WaitTicks(-5, false), 0);
}

TEST(WaitTicksReal, PumpsMessagesAndEndsOnQuit) {
  int seen = 0;
  platform::HWND w = platform::AllocateHWnd(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) {
        if (msg == platform::WM_USER) {
          ++seen;
          // The window posts a quit with code 3 while handling the user message.
          platform::PostQuitMessage(3);
        }
        return platform::LRESULT{0};
      });
  platform::PostMessage(w, platform::WM_USER, 0, 0);
  const std::uint32_t before = MsClock();
  // A long wait that the quit message cuts short.
  EXPECT_EQ(WaitTicks(1092, true), static_cast<std::int32_t>(platform::WM_QUIT));
  // 1092 ticks is about 60 seconds, so finishing under 30 seconds shows the quit cut the wait
  // short.
  EXPECT_LT(MsClock() - before, 30000u);
  EXPECT_EQ(seen, 1);
  // The quit message is posted again for the main loop.
  platform::MSG msg;
  ASSERT_TRUE(platform::PeekMessage(msg, true));
  EXPECT_EQ(msg.message, platform::WM_QUIT);
  // The quit code 3 survives the repost.
  EXPECT_EQ(msg.wParam, 3u);
  platform::ResetMessageLoopForTesting();
}

TEST(WaitTicksReal, PumpOneMessageNamesTheMessageAndItsWindow) {
  platform::HWND w = platform::AllocateHWnd([](platform::HWND, platform::UINT, platform::WPARAM,
                                               platform::LPARAM) { return platform::LRESULT{0}; });
  // With nothing queued the result is 0.
  EXPECT_EQ(PumpOneMessage(), 0);
  platform::PostMessage(w, platform::WM_USER + 5, 0, 0);
  // The result puts the low 16 bits of the window handle above the message number.
  EXPECT_EQ(PumpOneMessage(),
            static_cast<std::int32_t>(((w & 0xFFFF) << 16) | (platform::WM_USER + 5)));
  platform::ResetMessageLoopForTesting();
}

TEST(MsClockReal, CountsMilliseconds) {
  const std::uint32_t a = MsClock();
  TEventTimer t;
  StartEventTimer(t, 1);
  // Spins until the timer reports expiry, so at least 1 ms must pass; the upper bound catches a
  // clock that does not advance properly.
  while (!EventTimerExpired(t)) {
  }
  const std::uint32_t b = MsClock();
  EXPECT_GE(b - a, 1u);
  EXPECT_LT(b - a, 10000u);
}

}  // namespace
