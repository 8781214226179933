#pragma once
// Console signals, by the script's signal codes: 1 SIGINT, 2 SIGTSTP, 3 SIGCONT,
// 4 SIGTERM and SIGHUP, 5 SIGPWR. A caught signal's handler only writes its number
// to a non-blocking pipe; one reader takes the events from there.

#include <cstdint>

namespace platform {

// Catches the signals of the code (the pipe is made with the first); false for a
// code outside 1 to 5 or when the system refuses.
bool catchSignals(int32_t code);
// Gives the code's signals their default actions back.
bool releaseSignals(int32_t code);
// Whether the code's signals are caught now.
bool signalsCaught(int32_t code);

// Waits for the next event: the OS signal number, 0 when woken by wakeSignalReader,
// -1 when there is no pipe or it failed.
int32_t readSignalEvent();
void wakeSignalReader();

// The code of an OS signal number; 0 for one without a code.
int32_t signalCodeOf(int32_t osSignal);

// The default action of the signal, as though it had not been caught: the
// handler is reset and the signal raised again on the calling thread; when the
// process goes on (a stop ended by SIGCONT, an ignored signal), it is caught
// anew if its code was still caught.
void takeDefaultAction(int32_t osSignal);

}  // namespace platform
