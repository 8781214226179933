/*
 * Turns native faults into the runtime's own exception path. Script code runs through
 * runWithCrashRecovery; when it faults, control comes back there with the fault's code and
 * address, and raiseNativeFault raises them as an exception on the thread's context. A thread
 * without a context goes on to endAfterFault instead.
 */
#include "exec/crashfilter.h"

#include "exec/exceptions.h"
#include "exec/report.h"
#include "exec/startup.h"
#include "exec/threads.h"
#include "foundation/printf.h"
#include "foundation/qostring.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "vm/context.h"

namespace exec {

namespace {

// The message line of the closing path, as the report's message line is made;
// built without the memory manager, which may not have started yet.
const char* closingMessageLine() {
    // Static storage keeps the returned pointer valid after the call, as installCrashFilter hands
    // it to the platform layer.
    static char line[sizeof(REPORT_CAPTION) + 2 + sizeof(CRASH_CLOSING_LINE)];
    if (line[0] == '\0') {
        char* p = line;
        for (const char* part : {REPORT_CAPTION, ": ", CRASH_CLOSING_LINE}) {
            while (*part != '\0') {
                *p++ = *part++;
            }
        }
        *p = '\0';
    }
    return line;
}

struct RecoveredRun {
    vm::Context* ctx;
    int32_t (*run)(vm::Context*);
    int32_t result;
};

void runRecovered(void* raw) {
    auto* job = static_cast<RecoveredRun*>(raw);
    job->result = job->run(job->ctx);
}

}  // namespace

bool installCrashFilter() {
    return platform::installFaultHandlers(&shuttingDown(), CRASH_CLOSING_LINE,
                                          closingMessageLine());
}

void prepareThreadForCrashes() {
    platform::prepareThreadForFaults();
}

int32_t runWithCrashRecovery(vm::Context* ctx, int32_t (*run)(vm::Context*)) {
    RecoveredRun job{ctx, run, 0};
    platform::FaultInfo fault;
    // True means that run came back normally and job holds its result; otherwise fault has been
    // filled in.
    if (platform::runWithFaultRecovery(&runRecovered, &job, &fault)) {
        return job.result;
    }
    // Returns only when the calling thread has no context, and then the process ends on the next
    // line.
    raiseNativeFault(fault.code, fault.address);
    platform::endAfterFault(fault);
}

bool raiseNativeFault(uint32_t code, uint64_t address) {
    vm::Context* ctx = findThreadNoRef(static_cast<int32_t>(platform::currentThreadId()));
    if (ctx == nullptr) {
        return false;
    }
    qostl::qoString text =
        qostl::formatToString("Native System Exception:0x%08X at %p", static_cast<unsigned>(code),
                              reinterpret_cast<void*>(address));
    failWithIllegalArgument(ctx, text);
}

}  // namespace exec
