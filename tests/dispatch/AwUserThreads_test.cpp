// The worker threads of a thread-driven device layer, over a real device:
// two pipes stand for the line, one in each direction.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "TestDevices.h"
#include "dispatch/AdExcept.h"
#include "dispatch/AwUser.h"
#include "platform/Messages.h"

namespace {

// The test writes into Line() and reads what the dispatcher sent from Peer().
class PipeDispatcher : public TApdBaseDispatcher {
 public:
  // Passes a null owner to the base dispatcher; the pipes exist only once Open has reached
  // DeviceOpen.
  PipeDispatcher() : TApdBaseDispatcher(nullptr) {}
  // The dispatcher's own state, which the tests look at and set up.
  using TApdBaseDispatcher::ClosePending;
  using TApdBaseDispatcher::ComEvent;
  using TApdBaseDispatcher::ComThread;
  using TApdBaseDispatcher::CurrentBaud;
  using TApdBaseDispatcher::DispBuffer;
  using TApdBaseDispatcher::DispThread;
  using TApdBaseDispatcher::OutThread;
  using TApdBaseDispatcher::Rs485;
  using TApdBaseDispatcher::RunningThreads;
  // CloseForDestruction runs first so the worker threads have stopped before any descriptor is
  // closed; closing earlier could leave a thread polling or reading a closed or reused descriptor.
  ~PipeDispatcher() override {
    CloseForDestruction();
    // The threads have stopped: now the descriptors may go.
    for (int* p : {in_, out_, wake_}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) close(p[i]);
        p[i] = -1;
      }
    }
  }

  // The device name is not used by DeviceOpen; the 9600 baud is what StartAndStop finds again in
  // CurrentBaud, and the tests expect 0 from a successful open.
  std::int32_t Open() {
    return OpenSerialDevice("pipe", 9600, 0, 8, 1, 4096, 4096, doDtrOn | doRtsOn);
  }
  // Write end of the input pipe: bytes written here become readable for DeviceRead and wake a
  // pending DeviceWaitEvent.
  int Line() const { return in_[1]; }
  // Read end of the output pipe, which receives what DeviceTransmit writes.
  int Peer() const { return out_[0]; }

  // Two refreshes of the device status at the same time write the same
  // record from two threads; with SlowStatus each refresh takes a moment,
  // so that unguarded ones would meet.
  std::atomic<bool> SlowStatus{false};
  // Set once DeviceGetError is entered while another call is still inside it, and never cleared,
  // so a test can check it after the traffic ends.
  std::atomic<bool> StatusOverlapped{false};

  std::int32_t DeviceEscape(std::int32_t) override { return 0; }
  // Only queue 0 empties the output ring, under OutputLock so the output thread does not see head,
  // tail and the full flag half reset; any other queue is a no-op.
  std::int32_t DeviceFlush(std::int32_t Queue) override {
    if (Queue == 0) {
      std::lock_guard<std::recursive_mutex> output(OutputLock);
      OutHead = OutTail = 0;
      OutRingFull = false;
    }
    return 0;
  }
  std::int32_t DeviceGetError(TDeviceStatus& Status) override {
    // fetch_add returns the count before this call, so a nonzero value means another thread is
    // still between here and the fetch_sub below.
    if (statusCalls_.fetch_add(1) > 0) StatusOverlapped = true;
    // The 200 µs pause widens the window in which two unguarded refreshes would overlap.
    if (SlowStatus) std::this_thread::sleep_for(std::chrono::microseconds(200));
    int waiting = 0;
    // FIONREAD on the input pipe gives the bytes waiting to be read; before the pipes exist InQue
    // stays 0.
    if (in_[0] >= 0) ioctl(in_[0], FIONREAD, &waiting);
    Status.InQue = static_cast<std::uint32_t>(waiting);
    Status.OutQue = OutRingCount();
    statusCalls_.fetch_sub(1);
    return 0;
  }
  std::int32_t DeviceReadFailed(std::int32_t) override { return 0; }
  std::int32_t DeviceGetState(TLineSettings& Settings) override {
    Settings = settings_;
    return 0;
  }
  std::int32_t DeviceRead(std::uint8_t* Buf, std::int32_t Size) override {
    const ssize_t n = read(in_[0], Buf, static_cast<std::size_t>(Size));
    // The input read end is non-blocking, so an empty pipe (EAGAIN) reads as 0 bytes rather than
    // an error; any other failure is -1.
    return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<std::int32_t>(n);
  }
  std::int32_t DeviceSetState(TLineSettings& Settings) override {
    settings_ = Settings;
    return 0;
  }
  std::int32_t DeviceWrite(const std::uint8_t* Buf, std::int32_t Size) override {
    // Writing only queues into the base's output ring; the bytes reach the pipe through
    // DeviceTransmit, as WrittenBytesReachThePeer checks.
    return QueueOutput(Buf, Size);
  }
  // Returns false only once the device is closed. When no event mask is armed it returns at once
  // with an empty mask; otherwise it blocks on the input pipe and the wake pipe together,
  // reporting evRxChar for input and an empty mask for a wake.
  bool DeviceWaitEvent(std::uint32_t& Mask, TApdEvent*) override {
    Mask = 0;
    if (closed_) return false;  // the wait fails on a closed device
    if (!armed_) return true;
    pollfd fds[2] = {{in_[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A poll interrupted by a signal counts as an empty wake so the caller can wait again; any
    // other poll error fails the wait.
    if (poll(fds, 2, -1) < 0) return errno == EINTR;
    if (fds[1].revents & POLLIN) {
      // Draining up to 16 wake bytes keeps an old wake from ending the next poll at once.
      char drain[16];
      (void)!read(wake_[0], drain, sizeof drain);
      return true;
    }
    if (fds[0].revents & POLLIN) Mask = evRxChar;
    return true;
  }
  bool DeviceSetup(std::uint32_t, std::uint32_t) override { return true; }
  // A second call while the threads run throws, as StartingTwiceIsRefused shows.
  void BeginDispatching() override { StartWorkerThreads(); }
  void EndDispatching() override { StopWorkerThreads(); }
  std::int32_t DeviceOpen(const std::string&, std::uint32_t, std::uint32_t) override {
    // Any failed pipe gives -4; on success the input read end and output write end are made
    // non-blocking so DeviceRead and DeviceTransmit return 0 instead of stalling a worker thread,
    // and closed_ is cleared so a reopened device can wait again.
    if (pipe(in_) != 0 || pipe(out_) != 0 || pipe(wake_) != 0) return -4;
    closed_ = false;
    fcntl(in_[0], F_SETFL, O_NONBLOCK);
    fcntl(out_[1], F_SETFL, O_NONBLOCK);
    return in_[0];
  }
  // Closing ends a pending wait; the descriptors stay until the threads
  // that may still use them have stopped.
  std::int32_t DeviceClose() override {
    // closed_ is set before the wake byte, so the thread woken by it sees the close on its next
    // DeviceWaitEvent and gets false.
    closed_ = true;
    (void)!write(wake_[1], "c", 1);
    return 0;
  }
  std::int32_t ServiceDevice() override { return 0; }
  void DeviceSetEventMask(std::uint32_t Mask) override {
    // A zero mask disarms waiting, and the wake byte frees a thread already blocked in poll so it
    // sees armed_ cleared.
    armed_ = Mask != 0;
    if (!armed_) (void)!write(wake_[1], "w", 1);
  }
  std::int32_t DeviceTransmit(const std::uint8_t* Buf, std::int32_t Size) override {
    // A full pipe (EAGAIN) reports 0 bytes sent; any other failure is -1.
    const ssize_t n = write(out_[1], Buf, static_cast<std::size_t>(Size));
    return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<std::int32_t>(n);
  }

 private:
  // Number of threads currently inside DeviceGetError.
  std::atomic<int> statusCalls_{0};
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  // Self-pipe whose write end is used only to end a pending poll in DeviceWaitEvent.
  int wake_[2] = {-1, -1};
  // Atomic because the event mask is set from one thread and read in the waiting thread.
  std::atomic<bool> armed_{false};
  std::atomic<bool> closed_{false};
  TLineSettings settings_;
};

// Waits for a condition, keeping the main thread's messages moving.
template <class Cond>
bool WaitUntil(Cond cond, int seconds = 20) {
  // The condition is tried before any pumping, so a condition already true returns at once; each
  // miss handles one main-thread message, or waits briefly for work when none is queued, and the
  // result is false only after the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (PumpOneMessage() == 0) platform::WaitForWork(2);
  }
  return true;
}

// A handler that collects what avail events offer; it runs in the dispatch
// thread (or on the main thread when synchronized).
struct Collector {
  explicit Collector(TApdBaseDispatcher& d) : D(d) {}
  // For avail messages wParam is the byte count, and exactly that many are read and appended; the
  // lock is held throughout so Got and the tests see whole updates.
  void OnTrigger(std::uint32_t msg, std::uint32_t wParam, std::int32_t) {
    std::lock_guard<std::mutex> lock(m);
    threads.push_back(std::this_thread::get_id());
    if (msg == TriggerAvailMsg) {
      std::string bytes(wParam, '\0');
      if (D.ReadBlock(reinterpret_cast<std::uint8_t*>(bytes.data()), wParam) > 0) got += bytes;
    }
    if (msg == TriggerTimerMsg) ++timers;
    // Closing from inside the handler exercises a close issued on the dispatch thread itself.
    if (closeInHandler) D.CloseDispatcher();
  }
  // Returns a copy taken under the lock, so the main thread can poll while the dispatch thread
  // appends.
  std::string Got() {
    std::lock_guard<std::mutex> lock(m);
    return got;
  }
  TApdBaseDispatcher& D;
  std::mutex m;
  std::string got;
  std::vector<std::thread::id> threads;
  int timers = 0;
  std::atomic<bool> closeInHandler{false};
};

// d is declared before c, so the Collector binds to a constructed dispatcher and is destroyed
// before it.
class WorkerThreads : public ::testing::Test {
 protected:
  void TearDown() override { platform::ResetMessageLoopForTesting(); }
  void Send(std::string_view bytes) {
    // An ASSERT in a void helper ends only this helper, not the calling test.
    ASSERT_EQ(write(d.Line(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads without blocking until at least n bytes have come; it may return more, or fewer after
  // the wait times out, since the WaitUntil result is not checked and the caller's comparison
  // catches a short read.
  std::string ReceiveFromPeer(std::size_t n) {
    std::string got;
    WaitUntil([&] {
      char buf[4096];
      pollfd p{d.Peer(), POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        const ssize_t r = read(d.Peer(), buf, sizeof buf);
        if (r > 0) got.append(buf, static_cast<std::size_t>(r));
      }
      return got.size() >= n;
    });
    return got;
  }

  PipeDispatcher d;
  Collector c{d};
};

// The three worker threads (com, dispatch, output) exist after the open, and closing clears every
// thread pointer and the event object.
TEST_F(WorkerThreads, StartAndStop) {
  ASSERT_EQ(d.Open(), 0);
  EXPECT_TRUE(d.Started());
  EXPECT_EQ(d.RunningThreads.load(), 3);
  EXPECT_NE(d.ComThread.load(), nullptr);
  EXPECT_NE(d.DispThread.load(), nullptr);
  EXPECT_NE(d.OutThread.load(), nullptr);
  EXPECT_EQ(d.CurrentBaud, 9600u);
  d.CloseDispatcher();
  EXPECT_FALSE(d.Started());
  EXPECT_EQ(d.RunningThreads.load(), 0);
  EXPECT_EQ(d.ComThread.load(), nullptr);
  EXPECT_EQ(d.DispThread.load(), nullptr);
  EXPECT_EQ(d.OutThread.load(), nullptr);
  EXPECT_EQ(d.ComEvent, nullptr);
}

// A boost of 1 raises the com and dispatch threads one step; in RS-485 mode the output thread goes
// one step further, and a boost of 9 takes it to tpTimeCritical.
TEST_F(WorkerThreads, PriorityFollowsTheBoost) {
  ASSERT_EQ(d.Open(), 0);
  EXPECT_EQ(d.ComThread.load()->Priority.load(), tpNormal);
  d.Rs485 = true;
  d.SetWorkerPriority(1);
  EXPECT_EQ(d.ComThread.load()->Priority.load(), tpHigher);
  EXPECT_EQ(d.DispThread.load()->Priority.load(), tpHigher);
  EXPECT_EQ(d.OutThread.load()->Priority.load(), tpHighest);  // one more in RS-485 mode
  d.SetWorkerPriority(9);
  EXPECT_EQ(d.OutThread.load()->Priority.load(), tpTimeCritical);
}

TEST_F(WorkerThreads, StartingTwiceIsRefused) {
  ASSERT_EQ(d.Open(), 0);
  try {
    d.BeginDispatching();
    FAIL() << "started twice";
  } catch (const EAPDException& e) {
    EXPECT_EQ(e.Message(), "Dispatcher already started");
  }
  // The refused start leaves exactly the three threads of the first start.
  EXPECT_EQ(d.RunningThreads.load(), 3);
}

TEST_F(WorkerThreads, ReceivedBytesReachTheHandlerInTheDispatchThread) {
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Collector::OnTrigger>(&c));
  ASSERT_EQ(d.Open(), 0);  // an open starts without triggers
  // A threshold of 1 makes every received byte trigger an avail event; the two sends may arrive as
  // one event or two, and the collector concatenates either way.
  d.SetAvailThreshold(1);
  Send("hello ");
  Send("world");
  ASSERT_TRUE(WaitUntil([&] { return c.Got() == "hello world"; })) << c.Got();
  std::lock_guard<std::mutex> lock(c.m);
  // Unsynchronized method handlers run off the main thread.
  EXPECT_NE(c.threads.front(), std::this_thread::get_id());
}

TEST_F(WorkerThreads, SynchronizedHandlersRunOnTheMainThread) {
  d.InternalAddSyncMethodTriggerHandler(MakeTriggerMethod<&Collector::OnTrigger>(&c));
  ASSERT_EQ(d.Open(), 0);  // an open starts without triggers
  d.SetAvailThreshold(1);
  Send("sync");
  // The synchronized handler runs only because WaitUntil pumps main-thread messages.
  ASSERT_TRUE(WaitUntil([&] { return c.Got() == "sync"; })) << c.Got();
  std::lock_guard<std::mutex> lock(c.m);
  EXPECT_EQ(c.threads.front(), std::this_thread::get_id());
}

TEST_F(WorkerThreads, HandlerWindowsGetTheirEventsOnTheMainThread) {
  std::string got;
  std::thread::id ran;
  const platform::HWND window = platform::AllocateHWnd(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM w, platform::LPARAM) {
        ran = std::this_thread::get_id();
        if (msg == TriggerAvailMsg) {
          std::string bytes(w, '\0');
          if (d.ReadBlock(reinterpret_cast<std::uint8_t*>(bytes.data()), w) > 0) got += bytes;
        }
        return platform::LRESULT{0};
      });
  ASSERT_EQ(d.Open(), 0);
  d.AddWindowTriggerHandler(window);
  d.RecomputeHandlerFlags(huEnablePort);
  d.SetAvailThreshold(1);
  Send("window");
  ASSERT_TRUE(WaitUntil([&] { return got == "window"; })) << got;
  EXPECT_EQ(ran, std::this_thread::get_id());
  // The window procedure's ReadBlock must have consumed every byte, leaving the input count at 0.
  EXPECT_TRUE(WaitUntil([&] { return d.InputCount() == 0; }));
}

TEST_F(WorkerThreads, AWindowThatDoesNotAnswerIsSkipped) {
  std::atomic<int> windowCalls{0};
  const platform::HWND window = platform::AllocateHWnd(
      [&](platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM) {
        ++windowCalls;
        return platform::LRESULT{0};
      });
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Collector::OnTrigger>(&c));
  ASSERT_EQ(d.Open(), 0);
  d.AddWindowTriggerHandler(window);
  d.RecomputeHandlerFlags(huEnablePort);
  const std::int32_t first = d.NewTimerTrigger();
  const std::int32_t second = d.NewTimerTrigger();
  d.ArmTimerTrigger(first, 1, true);
  // Both timers reach the method handler even though the window, never pumped here, cannot answer
  // its sends.
  d.ArmTimerTrigger(second, 2, true);
  // The main thread handles no messages meanwhile: the window cannot answer,
  // and the second timer's event is delivered after the time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Sleeping instead of pumping keeps every window send unanswered until it times out.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(c.m);
      if (c.timers == 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(windowCalls.load(), 0);
  // A send that was given up does not run later.
  WaitUntil([&] { return windowCalls.load() > 0; }, 1);
  EXPECT_LE(windowCalls.load(), 1);  // only the second event's send may still be waiting
}

TEST_F(WorkerThreads, WrittenBytesReachThePeer) {
  ASSERT_EQ(d.Open(), 0);
  std::string block;
  for (int i = 0; i < 3000; ++i)
    block += static_cast<char>('a' + i % 26);
  ASSERT_EQ(d.WriteBlock(reinterpret_cast<const std::uint8_t*>(block.data()), 3000), 0);
  // The two blocks together are 3001 bytes, under the 4096-byte output buffer given in Open, and
  // must reach the peer in order.
  ASSERT_EQ(d.WriteBlock(reinterpret_cast<const std::uint8_t*>("!"), 1), 0);
  EXPECT_EQ(ReceiveFromPeer(3001), block + "!");
  EXPECT_TRUE(WaitUntil([&] { return d.OutputCount() == 0; }));
}

// The main thread writes while the dispatch thread receives: both refresh
// the device status and the line errors, one at a time.
TEST_F(WorkerThreads, WritesDuringReceptionRefreshTheStatusOneAtATime) {
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Collector::OnTrigger>(&c));
  ASSERT_EQ(d.Open(), 0);
  d.SetAvailThreshold(1);
  // Received bytes and writes both refresh the status; with each refresh taking 200 µs, 150
  // incoming bytes 300 µs apart against 150 writes 100 µs apart would overlap unless the refreshes
  // are serialized.
  d.SlowStatus = true;
  constexpr int kBytes = 150;
  std::thread line([this] {
    for (int i = 0; i < kBytes; ++i) {
      (void)!write(d.Line(), "r", 1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < kBytes; ++i) {
    EXPECT_EQ(d.WriteBlock(reinterpret_cast<const std::uint8_t*>("w"), 1), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  line.join();
  EXPECT_EQ(ReceiveFromPeer(kBytes), std::string(kBytes, 'w'));
  EXPECT_TRUE(WaitUntil([&] { return c.Got().size() == kBytes; })) << c.Got().size();
  d.SlowStatus = false;
  // StatusOverlapped would be set by any moment in which two DeviceGetError calls ran together.
  EXPECT_FALSE(d.StatusOverlapped);
}

TEST_F(WorkerThreads, TheOutputRingWrapsWithoutLosingBytes) {
  ASSERT_EQ(d.Open(), 0);
  std::string sent, got;
  // Six 1500-byte rounds push 9000 bytes through the 4096-byte output ring; by the third round
  // (4500 bytes) the ring's end is passed, and each round's own letter shows any misplaced byte.
  for (int round = 0; round < 6; ++round) {
    std::string block(1500, static_cast<char>('A' + round));
    // Waiting for 1500 bytes of room keeps WriteBlock from being handed more than the ring can
    // take.
    ASSERT_TRUE(WaitUntil([&] { return d.OutputRoom() >= 1500; }));
    ASSERT_EQ(d.WriteBlock(reinterpret_cast<const std::uint8_t*>(block.data()), 1500), 0);
    sent += block;
    got += ReceiveFromPeer(1500);
  }
  EXPECT_EQ(got, sent);
}

TEST_F(WorkerThreads, TimersFireWithoutDeviceActivity) {
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Collector::OnTrigger>(&c));
  ASSERT_EQ(d.Open(), 0);
  const std::int32_t h = d.NewTimerTrigger();
  // No bytes are sent, so only the timer can make the handler run.
  d.ArmTimerTrigger(h, 1, true);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(c.m);
    return c.timers == 1;
  }));
}

TEST_F(WorkerThreads, ACloseFromAHandlerReleasesTheDispatcherFromItsThread) {
  d.AddMethodTriggerHandler(MakeTriggerMethod<&Collector::OnTrigger>(&c));
  c.closeInHandler = true;
  ASSERT_EQ(d.Open(), 0);
  d.SetAvailThreshold(1);
  Send("bye");
  // The close started inside the handler finishes with the dispatcher stopped, ClosePending set,
  // no threads left and the dispatch buffer freed.
  ASSERT_TRUE(WaitUntil([&] { return !d.Started(); }));
  EXPECT_TRUE(d.ClosePending);
  EXPECT_EQ(d.RunningThreads.load(), 0);
  EXPECT_EQ(d.DispBuffer, nullptr);
}

}  // namespace
