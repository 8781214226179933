#pragma once
// Console signals for the script's /ISystemSignalHandler lists. A code's signals
// are caught while its list is non-empty; each caught signal becomes one event
// that a dispatcher thread, attached to the machine for the dispatch, hands to
// the code's list once. An event that no handler takes gets the signal's default
// action. After the end-of-program wait (ShuttingDown set) stopSignalDispatch
// gives every signal its default action back and ends the dispatcher.

#include <cstdint>

namespace vm {
class VirtualMachine;
struct Value;
}  // namespace vm

namespace exec {

// Catches (add) or releases the signals of the code; the dispatcher starts with
// the first catch. False when the system refused or dispatch has stopped.
bool installConsoleHandler(vm::VirtualMachine* machine, int32_t code, bool add);

// Adds the handler object to list code (1 to 5) under the list's lock; the first
// one catches the code's signals. False for a code outside 1 to 5, a Value
// without an object, an object listed already, or when catching failed.
bool addSignalHandler(vm::VirtualMachine* machine, int32_t code, vm::Value& handler);
// Removes it; removing the last one releases the signals first, and when that
// fails the entry stays. False when it is not listed.
bool removeSignalHandler(vm::VirtualMachine* machine, int32_t code, vm::Value& handler);

// One event of the OS signal: the code's list on an attached Context, else the
// default action. Used by the dispatcher.
void dispatchSignalEvent(vm::VirtualMachine* machine, int32_t osSignal);

// Default actions back for every code; waits for a dispatch in progress and
// ends the dispatcher. Later catches are refused.
void stopSignalDispatch();

}  // namespace exec
