// loop-idle: the CPU that the message loop costs while it has nothing to
// do. It runs the real loop with its own poll(2) wait for SECONDS (10 by
// default), watching a pipe nobody writes to and with a 400 ms window timer
// ticking, as the window does while it waits for a press, and prints one
// line: "cpu_ms_per_s <value> ticks <count>". scripts/bench reports it; a
// loop that spun would use most of a core.
//
//   loop-idle [SECONDS]
//
// Exit status: 0 after the run, 2 for a wrong command line.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/Messages.h"

namespace {

long CpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (argc > 2 || seconds <= 0) {
    std::fputs("usage: loop-idle [SECONDS]\n", stderr);
    return 2;
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  platform::WatchFd(fds[0], POLLIN, [](int, short) {});
  int ticks = 0;
  platform::HWND window = platform::AllocateHWnd(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) {
        if (msg == platform::WM_TIMER) ++ticks;
        return platform::LRESULT{0};
      });
  platform::SetTimer(window, 1, 400);
  platform::SetTimer(0, 0, static_cast<platform::UINT>(seconds) * 1000,
                     [](platform::HWND, platform::UINT, platform::UINT, std::uint32_t) {
                       platform::PostQuitMessage(0);
                     });
  const long before = CpuMicroseconds();
  platform::RunMessageLoop();
  const long used = CpuMicroseconds() - before;
  std::printf("cpu_ms_per_s %.3f ticks %d\n", used / 1000.0 / seconds, ticks);
  return 0;
}
