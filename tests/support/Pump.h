// Runs the message loop for tests, on the main thread only: until a
// condition holds, through what the loop can see at once, or through a quiet
// period that a check of "nothing more came" follows.
#pragma once

#include <functional>

// Dispatches what is pending, then waits for work, until done() holds after
// a dispatch; false when a generous deadline passes first. What is pending
// when done() already holds is still dispatched once.
bool PumpUntil(const std::function<bool()>& done, int deadlineMs = 20000);

// Lets the loop look at every descriptor a few times without waiting and
// dispatches what that posts. For a notification that would follow at once
// from what the test did (bytes already queued on a loopback socket, a peer
// that closed): used once its cause is known to hold, to show that none
// comes. It never waits, so it proves nothing about another thread.
void DispatchReady();

// How long a quiet period lasts by default: long enough for a report that
// another thread or a short timer would cause to arrive.
inline constexpr int kQuietMs = 300;

// Runs the loop for ms and dispatches what arrives meanwhile. The check
// that follows is "nothing more came": a second report, a late reply, a
// timer that should be off; or what only time shows, such as a picture of
// a window once the display has exposed it. Where a test can wait for an
// event instead, it waits for the event.
void SettleQuiet(int ms = kQuietMs);
