#pragma once
// /Timer and the process-wide Timer service that every /Timer uses.
//
// startTimerService creates the service during class registration (a
// dispatcher thread and two workers); stopTimerService stops it at shut-down,
// cancelling every pending task (each gets its final call) after the firings
// under way have ended. The stopped service stays valid for as long as a /Timer
// made before the stop exists, since script threads may still schedule and
// cancel: both then change nothing, and schedule answers false, as it does for
// a /Timer made after the stop or when the service never started. It is freed
// with the last such /Timer, or by the stop when none exists.
//
// Each firing runs the task's run method on a service worker attached to the
// machine, its Context named "Timer %d" with the task's number (1 for the
// first schedule of the process that passed its checks). The final call of a
// task releases its task and timer and runs one full collection on an attached
// thread, so finalisers have a Context, and with no lock of the /Timer held.

#include <cstdint>

namespace vm {
class Context;
}  // namespace vm

namespace classlib {

constexpr uint32_t TIMER_CLASS = 37;

// Creates the service when none runs. Always true: registration goes on when
// the service cannot start, and every schedule answers false then.
bool startTimerService();
// Stops the service; a second call, or one without a service, does nothing.
void stopTimerService();

// Test hook, called on the thread of each firing just before run (event 1) and
// of each final call just before its collection (event 0 or -1), with the
// Context the thread is attached with.
using TimerTestHook = void (*)(int32_t event, vm::Context* ctx);
void setTimerTestHook(TimerTestHook hook);

}  // namespace classlib
