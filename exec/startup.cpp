/*
 * Takes one program image from the command line to its exit code. readDebuggerArgument recognises
 * a trailing debugger switch; runVirtualMachine then makes the machine and the main Context, lets
 * the debugger agent connect, loads the image, builds the argument array and runs the start-up
 * code under crash recovery. Shut-down depends on its order: the script threads end, the
 * shuttingDown flag is set, signal dispatch stops, and only then do the main Context, the roots
 * and the machine go. A refused image takes the same last steps.
 */
#include "exec/startup.h"

#include "exec/crashfilter.h"
#include "exec/interpreter.h"
#include "exec/loader.h"
#include "exec/nativeregistry.h"
#include "exec/runtime_output.h"
#include "exec/signals.h"
#include "exec/threads.h"
#include "foundation/printf.h"
#include "foundation/qostring.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/globals.h"
#include "vm/services.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

constexpr int32_t SWITCH_LENGTH = 6;

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The prefix must be SWITCH_LENGTH characters in lower case, since only the text is folded. A
// shorter text fails at its NUL, so nothing behind its end is read.
bool startsWithIgnoringCase(const char* text, const char* prefix) {
    for (int32_t i = 0; i < SWITCH_LENGTH; ++i) {
        if (text[i] == '\0' || asciiLower(text[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void writeLine(const char* prefix, const qostl::qoString& text) {
    qostl::qoString line =
        qostl::formatToString("%s%s\n", prefix, text.data != nullptr ? text.data : "");
    // When the formatted line has no data, the prefix alone still reaches standard error.
    writeStandardError(line.data != nullptr ? line.data : prefix);
    line.destroy();
}

}  // namespace

int32_t parseDebuggerNumber(const char* text) {
    const char* p = text;
    while (isBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Accumulated as a magnitude and clamped as the 32-bit conversion clamps.
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        // Further digits are skipped once the magnitude is above 2^32, so it stays below 43
        // billion and cannot overflow. For "99999999999" the tenth digit gives 9999999999, the
        // eleventh is skipped and the answer is clamped to 2147483647.
        if (magnitude <= INT64_C(0x100000000)) {
            magnitude = magnitude * 10 + (*p - '0');
        }
        ++p;
    }
    if (negative) {
        // A magnitude of exactly 2147483648 is not clamped: it is negated in 64 bits and then fits
        // as INT32_MIN.
        return magnitude > INT64_C(2147483648) ? INT32_MIN : static_cast<int32_t>(-magnitude);
    }
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

int32_t readDebuggerArgument(int32_t argc, const char* const* argv, DebuggerRequest* request) {
    *request = DebuggerRequest{};
    if (argc < 1 || argv == nullptr || argv[argc - 1] == nullptr) {
        return argc;
    }
    const char* last = argv[argc - 1];
    if (startsWithIgnoringCase(last, "-xdbg:")) {
        request->mode = DEBUGGER_PIPE;
    } else if (startsWithIgnoringCase(last, "-xdbn:")) {
        request->mode = DEBUGGER_TCP;
    } else {
        return argc;
    }
    // With "-xdbn:9000" as the last of 3 arguments, the number is read from "9000" and the answer
    // is 2.
    request->number = parseDebuggerNumber(last + SWITCH_LENGTH);
    return argc - 1;
}

bool initWinsock() {
    return true;
}

std::atomic<uint32_t>& shuttingDown() {
    static std::atomic<uint32_t> flag{0};
    return flag;
}

// Works in two passes: all texts are stored in the globals first, and only then are pointers to
// them taken, because a vector that still grows may move its elements.
bool buildProgramArguments(vm::Context* mainContext, int32_t argc, const char* const* argv) {
    vm::RuntimeGlobals& globals = vm::runtimeGlobals();
    qostl::qoVector<qostl::qoString>& texts = globals.programArgumentTexts;
    // Texts of an earlier call stay in the vector, so this call's begin behind them: with 2 stored
    // already, argument 0 is at index 2.
    uint64_t first = texts.size;
    for (int32_t i = 0; i < argc; ++i) {
        qostl::qoString text;
        if (!text.assignCString(argv[i] != nullptr ? argv[i] : "") || texts.pushBack(text) == 0) {
            text.destroy();
            return false;
        }
        text.destroy();
    }
    qostl::qoVector<vm::ArrayText> items;
    if (argc > 0 && !items.resize(static_cast<uint64_t>(argc))) {
        return false;
    }
    for (int32_t i = 0; i < argc; ++i) {
        const qostl::qoString& text = *texts.at(first + static_cast<uint64_t>(i));
        *items.at(static_cast<uint64_t>(i)) = vm::ArrayText{text.data, text.length};
    }
    vm::Array* array = mainContext->machine->newArray();
    bool made = array != nullptr && array->initStrings(mainContext, items.data, argc);
    if (made) {
        globals.programArguments.setObject(array);
    }
    // The reference from newArray is given up on both outcomes; a filled array lives on through
    // programArguments.
    if (array != nullptr) {
        vm::releaseRef(array);
    }
    items.destroy();
    return made;
}

void releaseProgramArguments() {
    vm::runtimeGlobals().programArguments.clear();
}

int32_t runVirtualMachine(const char16_t* executablePath, uint8_t* image, uint64_t imageLength,
                          int32_t argc, const char* const* argv, const DebuggerRequest& debugger,
                          InstallServices install) {
    // A machine made after an earlier one in the same process (the tests) lists
    // threads again.
    reopenThreadListing();
    vm::VirtualMachine machine;
    if (!machine.init(executablePath)) {
        writeStandardError("tmv: the virtual machine could not be started\n");
        return NO_IMAGE_EXIT_CODE;
    }
    // Has to come before the class library and the debugger agent are fetched from the machine
    // below, as this call is what installs them.
    if (install != nullptr) {
        install(machine);
    }
    machine.setNativeResolver(&findNative);
    vm::Context* mainContext = machine.newContext();
    if (mainContext == nullptr) {
        writeStandardError("tmv: the main thread's context could not be made\n");
        machine.releaseRoots();
        machine.teardown();
        machine.stopServices();
        return NO_IMAGE_EXIT_CODE;
    }
    // Everything start-up makes lives to the end: it joins the oldest generation.
    machine.collector().setAllocationGeneration(3);
    vm::ClassLibrary* classLibrary = machine.classLibrary();
    if (classLibrary != nullptr) {
        classLibrary->registerBuiltinClasses(&machine, mainContext);
    }
    mainContext->threadName.assignCString("MainThread");
    // An image no longer than IMAGE_CODE_BASE gets code length 0, where the unsigned subtraction
    // would wrap. This runs before loadImage has accepted the image.
    mainContext->setCode(
        image + IMAGE_CODE_BASE,
        static_cast<int32_t>(imageLength > IMAGE_CODE_BASE ? imageLength - IMAGE_CODE_BASE : 0));
    vm::XDebuggeeClient* agent = machine.debuggerAgent();
    if (agent != nullptr) {
        agent->setMachine(&machine);
        agent->setProgram(mainContext, &machine.debugInfo());
        // The agent gets its turn before the image is loaded, so a debugger can be connected
        // before the first start hook or script instruction runs.
        agent->waitForDebuggee(debugger.mode, debugger.number);
    }

    int32_t exitCode = NO_IMAGE_EXIT_CODE;
    ModuleImage module;
    qostl::qoString error;
    bool loaded = loadImage(machine, image, imageLength, "main", &error, &module);
    if (!loaded) {
        writeLine("tmv: the program image is not usable: ", error);
    } else if (!buildProgramArguments(mainContext, argc, argv)) {
        writeStandardError("tmv: the program's arguments could not be made\n");
        loaded = false;
    }
    if (loaded) {
        // The loader listed the start-up libraries' hooks with the machine.
        machine.runStartHooks(mainContext);
        registerRunningThread(mainContext);
        machine.collector().setAllocationGeneration(0);

        // A native fault of the main run is reported from here.
        int32_t result = runWithCrashRecovery(mainContext, &interpret);
        if (result == BLOCK_RETHROW) {
            // Only a raise that no try block of the thread took reaches the
            // bottom of the main run; the program ends as after its report.
            writeStandardError("tmv: unhandled exception on the main thread\n");
        }

        // The main thread must be unlisted before waitAllThreadsForExit, which waits until no
        // thread is listed and would otherwise wait for its own caller.
        unregisterRunningThread(mainContext);
        if (classLibrary != nullptr) {
            classLibrary->closeScriptPipes(&machine);
        }
        machine.runExitHooks(mainContext);
        // Teardown starts only once no script or attached thread runs, and no
        // other thread may attach after that.
        waitAllThreadsForExit();
        shuttingDown().store(1, std::memory_order_relaxed);
        stopSignalDispatch();
        // Read while the main Context still lives, as its reference is dropped below. Only the low
        // 32 bits count: an R0 of 4294967298 (2^32 + 2) gives 2, and -1 stays -1.
        exitCode =
            result == BLOCK_RETHROW
                ? 0
                : static_cast<int32_t>(static_cast<uint32_t>(mainContext->registers[0].payload));
    } else {
        // The program never ran, so no exit hooks are called and exitCode keeps
        // NO_IMAGE_EXIT_CODE.
        shuttingDown().store(1, std::memory_order_relaxed);
        stopSignalDispatch();
    }
    releaseProgramArguments();
    vm::releaseRef(mainContext);
    // No debugger command may read the machine while it is torn down, and no
    // debugger keeps the process alive.
    if (agent != nullptr) {
        agent->requestStop();
    }
    machine.releaseRoots();
    machine.teardown();
    clearNativeRegistry();
    if (vm::NativeLibraries* natives = machine.nativeLibraries()) {
        natives->destroyEnvValuePool();
    }
    // Last of the machine's steps, since the agent and the native libraries obtained from it are
    // still used above.
    machine.stopServices();
    error.destroy();
    module.destroy();
    return exitCode;
}

}  // namespace exec
