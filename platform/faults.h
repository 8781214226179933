#pragma once
// Native faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) of any thread. The handler runs
// on the thread's alternate signal stack and does only what a signal handler may:
// it writes the crash file beside the executable, then either jumps back to the
// thread's recovery point (used once) or writes the closing lines with write(2)
// and ends the process with _exit(1). Nothing is locked, allocated or run there.

#include <atomic>
#include <cstdint>

namespace platform {

// The system exception codes the faults are given.
constexpr uint32_t FAULT_ACCESS_VIOLATION = 0xC0000005u;
constexpr uint32_t FAULT_IN_PAGE_ERROR = 0xC0000006u;
constexpr uint32_t FAULT_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr uint32_t FAULT_MISALIGNMENT = 0x80000002u;
constexpr uint32_t FAULT_ARRAY_BOUNDS = 0xC000008Cu;
constexpr uint32_t FAULT_FLOAT_DENORMAL = 0xC000008Du;
constexpr uint32_t FAULT_FLOAT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr uint32_t FAULT_FLOAT_INEXACT = 0xC000008Fu;
constexpr uint32_t FAULT_FLOAT_INVALID = 0xC0000090u;
constexpr uint32_t FAULT_FLOAT_OVERFLOW = 0xC0000091u;
constexpr uint32_t FAULT_FLOAT_STACK_CHECK = 0xC0000092u;
constexpr uint32_t FAULT_FLOAT_UNDERFLOW = 0xC0000093u;
constexpr uint32_t FAULT_INTEGER_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr uint32_t FAULT_INTEGER_OVERFLOW = 0xC0000095u;
constexpr uint32_t FAULT_PRIVILEGED_INSTRUCTION = 0xC0000096u;
constexpr uint32_t FAULT_STACK_OVERFLOW = 0xC00000FDu;

// Where an OS fault ends up: the address is the faulting instruction's.
struct FaultInfo {
    uint32_t code = 0;
    uint64_t address = 0;
};

// The code of a fault: the signal, its si_code and the address it touched; an
// access inside [guardLow, guardHigh) (the thread's stack guard) is a stack
// overflow. 0 for a signal that is no fault.
uint32_t faultCodeOf(int32_t signal, int32_t signalCode, uint64_t faultAddress, uint64_t guardLow,
                     uint64_t guardHigh);

// The first text of a fault on a thread without a recovery point, by its code
// ("Exception ... at 0x"); null for a code outside the table.
const char* faultFirstText(uint32_t code);

// Installs the handler for the four fault signals, once for the process, and
// prepares the calling thread. While *quiet is non-zero a fault writes nothing:
// the signal's default action ends the process. closingLine goes to standard
// output and messageLine to standard error on the path without a recovery point.
// The texts must live for the process. Crash files go to directory (ending in
// '/'), or beside the executable when it is null. False when the handler could
// not be set.
bool installFaultHandlers(const std::atomic<uint32_t>* quiet, const char* closingLine,
                          const char* messageLine, const char* directory = nullptr);

// Gives the calling thread its alternate signal stack and records its stack
// bounds, so that a stack overflow can be told; released when the thread ends.
// Every thread the runtime starts calls it first; a second call does nothing.
void prepareThreadForFaults();

// Runs body(arg) with a recovery point on the calling thread: true when it
// returned, false when a fault on this thread jumped back (fault filled). The
// point is used once; a fault after the jump takes the path without one.
bool runWithFaultRecovery(void (*body)(void*), void* arg, FaultInfo* fault);

// The path without a recovery point, outside the handler too: the first text
// and the address, the closing line, the message line, then _exit(1).
[[noreturn]] void endAfterFault(const FaultInfo& fault);

// Writes the crash file name for the milliseconds into out (size bytes): the
// directory, "minidump-", the milliseconds in lower-case hex, ".dmp". False
// when it does not fit. Used by the handler; given for the tests.
bool crashFileName(const char* directory, uint64_t millis, char* out, uint64_t size);

// The directory the crash files go to, as set by installFaultHandlers; empty
// when it could not be found (no crash file is written then).
const char* crashFileDirectory();

}  // namespace platform
