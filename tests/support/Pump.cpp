/*
 * Drives the platform message loop for tests: each helper drains pending messages through
 * DispatchPending and waits on WaitForWork between rounds.
 */
#include "support/Pump.h"

#include <cstdint>

#include "platform/Clock.h"
#include "platform/Messages.h"

namespace {

void DispatchPending() {
  platform::MSG msg;
  while (platform::PeekMessage(msg, true))
    platform::DispatchMessage(msg);
}

}  // namespace

bool PumpUntil(const std::function<bool()>& done, int deadlineMs) {
  const std::uint32_t start = platform::timeGetTime();
  for (;;) {
    DispatchPending();
    if (done()) return true;
    // Unsigned subtraction keeps the elapsed time right even if the millisecond clock wraps
    // between start and now.
    if (platform::timeGetTime() - start > static_cast<std::uint32_t>(deadlineMs)) return false;
    platform::WaitForWork(50);
  }
}

void DispatchReady() {
  // A dispatch may post again, or make a descriptor ready for the next look.
  for (int i = 0; i < 4; ++i) {
    platform::WaitForWork(0);
    DispatchPending();
  }
}

void SettleQuiet(int ms) {
  const std::uint32_t start = platform::timeGetTime();
  // The condition only watches the clock, so everything that arrives is dispatched until ms have
  // passed.
  PumpUntil([&] { return platform::timeGetTime() - start >= static_cast<std::uint32_t>(ms); });
}
