/*
 * Turns fatal signals into a crash file and then either a jump back into the faulting thread or
 * the end of the process. installFaultHandlers stores the quiet flag, the texts and the directory
 * in globals and sets onFault for the signals. onFault classifies the fault, writes the file and
 * looks for the recovery point that runWithFaultRecovery left in a thread-local; without one it
 * goes to endAfterFault. The alternate stack and the guard range belong to a single thread, so
 * prepareThreadForFaults has to run on a thread before its stack overflow can be handled.
 */
#include "platform/faults.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// The handler's frames live here, among them a 4096-byte file name, 512-byte buffers and 64 frame
// pointers, so anything added to the handler has to fit as well.
constexpr uint64_t ALT_STACK_BYTES = 64 * 1024;
constexpr uint64_t PATH_BYTES = 4096;
constexpr int BACKTRACE_DEPTH = 64;
// An access this far below the lowest stack address (or just above it) is taken
// for the stack guard: the kernel keeps such a gap below a growing stack.
constexpr uint64_t GUARD_BELOW = 1024 * 1024;
constexpr uint64_t GUARD_ABOVE = 64 * 1024;

const std::atomic<uint32_t>* quietFlag = nullptr;
const char* closingText = "";
const char* messageText = "";
char directoryText[PATH_BYTES];

struct Recovery {
    sigjmp_buf jump;
    FaultInfo fault;
};

// Plain thread-locals: the handler reads them without any call.
thread_local Recovery* recoveryPoint = nullptr;
// Half-open range [guardLowest, guardHighest) of this thread. Both stay 0 until
// prepareThreadForFaults has found the stack bounds; until then no address matches and a SIGSEGV
// is classed as an access violation.
thread_local uint64_t guardLowest = 0;
thread_local uint64_t guardHighest = 0;

// Frees the alternate stack when its thread ends.
struct AltStack {
    void* base = nullptr;
    ~AltStack() {
        if (base != nullptr) {
            // The stack is switched off before it is unmapped, so that no signal in between is
            // delivered onto memory that is gone.
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(base, ALT_STACK_BYTES);
        }
    }
};
thread_local AltStack altStack;

// Output of the handler: a fixed buffer written with write(2).
struct Writer {
    int fd;
    char buffer[512];
    uint64_t used = 0;

    explicit Writer(int target) : fd(target) {}
    ~Writer() { flush(); }
    void flush() {
        // write may take only part of the buffer, so the loop goes on from done. After an error
        // the rest is dropped and the buffer counts as empty again, so bytes() finds room in it.
        uint64_t done = 0;
        while (done < used) {
            ssize_t n = write(fd, buffer + done, used - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<uint64_t>(n);
        }
        used = 0;
    }
    void bytes(const char* data, uint64_t length) {
        for (uint64_t i = 0; i < length; ++i) {
            if (used == sizeof(buffer)) {
                flush();
            }
            buffer[used++] = data[i];
        }
    }
    void text(const char* data) { bytes(data, strlen(data)); }
    // Lower-case hex without leading zeros, or padded to width digits.
    void hex(uint64_t value, uint32_t width = 0) {
        char digits[16];
        uint32_t count = 0;
        // Digits are collected lowest first and written in reverse. For 0x2f with width 4 the
        // array holds f, 2, 0, 0 and the output is 002f; the value 0 still gives one digit.
        do {
            digits[count++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value != 0 && count < sizeof digits);
        if (width > sizeof digits) {
            width = sizeof digits;
        }
        while (count < width) {
            digits[count++] = '0';
        }
        while (count > 0) {
            char c = digits[--count];
            bytes(&c, 1);
        }
    }
    void decimal(uint64_t value) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            char c = digits[--count];
            bytes(&c, 1);
        }
    }
};

uint64_t programCounter(void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    return uc == nullptr ? 0 : static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
}

void writeRegisters(Writer& out, void* context) {
    static const struct {
        const char* name;
        int index;
    } registers[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP},    {"rax", REG_RAX}, {"rbx", REG_RBX},
        {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},    {"rdi", REG_RDI}, {"r8", REG_R8},
        {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},    {"r12", REG_R12}, {"r13", REG_R13},
        {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL},
    };
    auto* uc = static_cast<ucontext_t*>(context);
    if (uc == nullptr) {
        return;
    }
    for (const auto& r : registers) {
        out.text(r.name);
        out.text(" ");
        out.hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r.index]), 16);
        out.text("\n");
    }
}

void copyFile(Writer& out, const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char chunk[512];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        out.bytes(chunk, static_cast<uint64_t>(n));
    }
    close(fd);
}

void writeCrashFile(int signal, const siginfo_t* info, void* context, uint32_t code) {
    if (directoryText[0] == '\0') {
        return;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t millis =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    char name[PATH_BYTES];
    if (!crashFileName(directoryText, millis, name, sizeof(name))) {
        return;
    }
    // O_EXCL keeps an existing file: a second fault in the same millisecond gets the same name and
    // writes no file. The mode gives access to the owner only.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    {
        // The inner scope makes the writer's destructor flush before the descriptor is closed.
        Writer out(fd);
        out.text("signal ");
        out.decimal(static_cast<uint64_t>(signal));
        out.text("\nsignal code ");
        // Narrowed to 32 bits first, so that a negative code is not sign-extended to 64: -6 is
        // written as 4294967290.
        out.decimal(static_cast<uint64_t>(static_cast<uint32_t>(info->si_code)));
        out.text("\ncode ");
        out.hex(code, 8);
        out.text("\naddress ");
        out.hex(programCounter(context), 16);
        out.text("\naccessed ");
        out.hex(reinterpret_cast<uint64_t>(info->si_addr), 16);
        out.text("\nthread ");
        out.decimal(static_cast<uint64_t>(syscall(SYS_gettid)));
        out.text("\nregisters\n");
        writeRegisters(out, context);
        out.text("backtrace\n");
        void* frames[BACKTRACE_DEPTH];
        int depth = backtrace(frames, BACKTRACE_DEPTH);
        for (int i = 0; i < depth; ++i) {
            out.hex(reinterpret_cast<uint64_t>(frames[i]), 16);
            out.text("\n");
        }
        // The addresses above are raw; the map tells which loaded file an address belongs to and
        // at what offset.
        out.text("memory map\n");
        copyFile(out, "/proc/self/maps");
    }
    close(fd);
}

void onFault(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    if (quietFlag != nullptr && quietFlag->load(std::memory_order_relaxed) != 0) {
        // Nothing is written now: the fault happens again with the default action.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(signal, &plain, nullptr);
        errno = savedErrno;
        return;
    }
    uint32_t code = faultCodeOf(signal, info->si_code, reinterpret_cast<uint64_t>(info->si_addr),
                                guardLowest, guardHighest);
    // Written before the recovery point is looked at, so a fault that is recovered from leaves a
    // crash file too.
    writeCrashFile(signal, info, context, code);
    uint64_t address = programCounter(context);
    Recovery* point = recoveryPoint;
    if (point != nullptr) {
        // Cleared before the jump, so a further fault on this thread cannot jump to the same point
        // again, whose frame may have returned by then.
        recoveryPoint = nullptr;
        point->fault.code = code;
        point->fault.address = address;
        siglongjmp(point->jump, 1);
    }
    endAfterFault(FaultInfo{code, address});
}

void findDirectory() {
    char path[PATH_BYTES];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return;
    }
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        return;
    }
    slash[1] = '\0';
    // The count covers the slash and the NUL: for /opt/app/server the slash is at index 8, and 10
    // bytes copy "/opt/app/" with its terminator.
    memcpy(directoryText, path, static_cast<size_t>(slash - path) + 2);
}

}  // namespace

uint32_t faultCodeOf(int32_t signal, int32_t signalCode, uint64_t faultAddress, uint64_t guardLow,
                     uint64_t guardHigh) {
    switch (signal) {
        case SIGSEGV:
            return faultAddress >= guardLow && faultAddress < guardHigh ? FAULT_STACK_OVERFLOW
                                                                        : FAULT_ACCESS_VIOLATION;
        case SIGBUS:
            return signalCode == BUS_ADRALN ? FAULT_MISALIGNMENT : FAULT_IN_PAGE_ERROR;
        case SIGFPE:
            switch (signalCode) {
                case FPE_INTOVF:
                    return FAULT_INTEGER_OVERFLOW;
                case FPE_FLTDIV:
                    return FAULT_FLOAT_DIVIDE_BY_ZERO;
                case FPE_FLTOVF:
                    return FAULT_FLOAT_OVERFLOW;
                case FPE_FLTUND:
                    return FAULT_FLOAT_UNDERFLOW;
                case FPE_FLTRES:
                    return FAULT_FLOAT_INEXACT;
                case FPE_FLTINV:
                    return FAULT_FLOAT_INVALID;
                case FPE_FLTSUB:
                    return FAULT_ARRAY_BOUNDS;
                default:
                    return FAULT_INTEGER_DIVIDE_BY_ZERO;
            }
        case SIGILL:
            return signalCode == ILL_PRVOPC ? FAULT_PRIVILEGED_INSTRUCTION
                                            : FAULT_ILLEGAL_INSTRUCTION;
        default:
            return 0;
    }
}

// The texts end in 0x because endAfterFault appends the address in hex. Codes are grouped by the
// text they share. The denormal, stack check and two bare hexadecimal codes are not among the
// results of faultCodeOf, so they matter only for a FaultInfo built in another way.
const char* faultFirstText(uint32_t code) {
    switch (code) {
        case FAULT_ACCESS_VIOLATION:
            return "Exception IllegalArgumentException at 0x";
        case FAULT_MISALIGNMENT:
        case FAULT_ARRAY_BOUNDS:
        case FAULT_FLOAT_DENORMAL:
        case FAULT_FLOAT_DIVIDE_BY_ZERO:
        case FAULT_IN_PAGE_ERROR:
        case FAULT_ILLEGAL_INSTRUCTION:
        case FAULT_FLOAT_INEXACT:
        case FAULT_FLOAT_INVALID:
        case FAULT_FLOAT_OVERFLOW:
        case FAULT_FLOAT_STACK_CHECK:
        case FAULT_FLOAT_UNDERFLOW:
        case FAULT_INTEGER_DIVIDE_BY_ZERO:
            return "Exception DivByZeroException at 0x";
        case 0xC0000025u:
        case 0xC0000026u:
        case FAULT_INTEGER_OVERFLOW:
        case FAULT_PRIVILEGED_INSTRUCTION:
        case FAULT_STACK_OVERFLOW:
            return "Exception StackOverflowException at 0x";
        default:
            return nullptr;
    }
}

bool crashFileName(const char* directory, uint64_t millis, char* out, uint64_t size) {
    static const char prefix[] = "minidump-";
    static const char suffix[] = ".dmp";
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[millis & 15];
        millis >>= 4;
    } while (millis != 0);
    uint64_t length = strlen(directory);
    // sizeof(prefix) - 1 leaves the NUL out and sizeof(suffix) counts it in. For "/tmp/" and 1500
    // milliseconds (5dc) the sum is 5 + 9 + 3 + 5 = 22 bytes: the 21 characters of
    // /tmp/minidump-5dc.dmp and the NUL.
    uint64_t total = length + sizeof(prefix) - 1 + static_cast<uint64_t>(count) + sizeof(suffix);
    if (total > size) {
        return false;
    }
    char* p = out;
    memcpy(p, directory, length);
    p += length;
    memcpy(p, prefix, sizeof(prefix) - 1);
    p += sizeof(prefix) - 1;
    while (count > 0) {
        *p++ = digits[--count];
    }
    memcpy(p, suffix, sizeof(suffix));
    return true;
}

void endAfterFault(const FaultInfo& fault) {
    {
        // _exit runs no destructors, so each writer sits in a scope of its own that flushes it
        // first; the scopes also put standard output before standard error.
        Writer out(STDOUT_FILENO);
        const char* first = faultFirstText(fault.code);
        if (first != nullptr) {
            out.text(first);
            out.hex(fault.address);
            out.text("\n");
        }
        out.text(closingText);
    }
    {
        Writer err(STDERR_FILENO);
        err.text(messageText);
    }
    _exit(1);
}

const char* crashFileDirectory() {
    return directoryText;
}

bool installFaultHandlers(const std::atomic<uint32_t>* quiet, const char* closingLine,
                          const char* messageLine, const char* directory) {
    static std::atomic<bool> installed{false};
    // Set before the handlers go in, because onFault reads them. A later call replaces them too,
    // although the handlers are not installed again.
    quietFlag = quiet;
    closingText = closingLine != nullptr ? closingLine : "";
    messageText = messageLine != nullptr ? messageLine : "";
    prepareThreadForFaults();
    if (directory != nullptr) {
        uint64_t length = strlen(directory);
        if (length < sizeof(directoryText)) {
            memcpy(directoryText, directory, length + 1);
        }
    } else if (directoryText[0] == '\0') {
        findDirectory();
    }
    if (installed.exchange(true)) {
        return true;
    }
    // The first backtrace loads the unwinder, so the handler's one loads nothing.
    void* frames[4];
    backtrace(frames, 4);
    for (int signal : FAULT_SIGNALS) {
        struct sigaction action {};
        action.sa_sigaction = &onFault;
        // After a stack overflow the normal stack has no room for a handler frame, so SA_ONSTACK
        // moves it to the alternate one. SA_SIGINFO supplies the touched address and the
        // registers.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(signal, &action, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

void prepareThreadForFaults() {
    if (altStack.base != nullptr) {
        return;
    }
    void* base =
        mmap(nullptr, ALT_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = ALT_STACK_BYTES;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(base, ALT_STACK_BYTES);
        return;
    }
    // Set only now that the kernel has accepted the stack: after a failure base stays null, a
    // later call tries again and the destructor has nothing to undo.
    altStack.base = base;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* lowest = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &lowest, &size) == 0) {
            uint64_t low = reinterpret_cast<uint64_t>(lowest);
            // With the lowest address at 0x7f0000200000 the range runs from 0x7f0000100000 up to
            // 0x7f0000210000. For a stack within the first 1 MiB the subtraction would wrap
            // around, hence the 0.
            guardLowest = low > GUARD_BELOW ? low - GUARD_BELOW : 0;
            guardHighest = low + GUARD_ABOVE;
        }
        pthread_attr_destroy(&attributes);
    }
}

bool runWithFaultRecovery(void (*body)(void*), void* arg, FaultInfo* fault) {
    Recovery point;
    // The second argument saves the signal mask. The handler runs with its signal blocked, and
    // siglongjmp brings the saved mask back, so the same signal can be caught again later.
    if (sigsetjmp(point.jump, 1) != 0) {
        if (fault != nullptr) {
            *fault = point.fault;
        }
        return false;
    }
    // Calls may nest: when body returns normally, the enclosing call's point is in force again.
    Recovery* outer = recoveryPoint;
    recoveryPoint = &point;
    body(arg);
    recoveryPoint = outer;
    return true;
}

}  // namespace platform
