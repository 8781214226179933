/*
 * Runs a script program in a forked child and lets the test check its exit code, its standard
 * output and a trace of what happened inside. run() sets the file paths before the fork, and
 * runChild() assembles the program, starts the machine and ends the process with the program's
 * result. While the machine starts, installForTests() registers the natives that scripts call
 * through stubs. They report through note() to a file, since nothing in the child's memory reaches
 * the parent. trace() and output() read the files after run(), and TearDown() deletes them.
 */
#include "unit/runtime/harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classlib/registration.h"
#include "debugger/agent.h"
#include "exec/crashhandlers.h"
#include "exec/debuginfo.h"
#include "exec/exceptions.h"
#include "exec/interpreter.h"
#include "exec/nativeregistry.h"
#include "exec/report.h"
#include "exec/runtime_output.h"
#include "exec/scriptcalls.h"
#include "exec/startup.h"
#include "foundation/memory.h"
#include "native/plugins.h"
#include "tools/asm/assembler.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/object.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace runtimetest {

// A test sets this before run(); the child inherits the value through the fork, and SetUp() clears
// it for the next test.
bool noteUnhandledExit = false;

namespace {

std::string tracePath;
// The Context that registered a crash handler: the report runs on it.
vm::Context* crashContext = nullptr;

// Opens and closes the file for each note, so the text is on its way to disk even if the process
// then ends through _Exit, which flushes no buffers. Appending keeps the notes in call order, each
// ended by a semicolon.
void note(const std::string& text) {
    if (std::FILE* file = std::fopen(tracePath.c_str(), "ab")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fputc(';', file);
        std::fclose(file);
    }
}

std::string stringOf(vm::Value* value) {
    if (value == nullptr || value->typeCode() != vm::TYPE_STRING) {
        return {};
    }
    return std::string(value->textPayload() == nullptr ? "" : value->textPayload(), value->length);
}

// Turns a value into trace text in which the type stays visible: an int 5 is "5" and a long 5 is
// "5L". An object is described as an exception, its first two fields being message and code, so it
// has to be of a class with those fields.
std::string describe(vm::Value* value) {
    if (value == nullptr || value->isNull()) {
        return "null";
    }
    switch (value->typeCode()) {
        case vm::TYPE_STRING:
            return stringOf(value);
        case vm::TYPE_BOOL:
            return value->payload != 0 ? "true" : "false";
        case vm::TYPE_INT:
            return std::to_string(value->rawInt());
        case vm::TYPE_LONG:
            return std::to_string(static_cast<int64_t>(value->payload)) + "L";
        case vm::TYPE_OBJECT: {
            vm::Object* object = value->objectPayload();
            const char* path = object->nameRecord();
            std::string text = path == nullptr ? "?" : path;
            text += "|msg=" + describe(value->fieldCell(0, 0));
            text += "|code=" + describe(value->fieldCell(0, 1));
            return text;
        }
        default:
            return "type" + std::to_string(value->typeCode());
    }
}

// The code of the method whose debug record has the name.
const void* methodNamed(vm::Context* ctx, const std::string& name) {
    exec::DebugInfo& info = ctx->machine->debugInfo();
    for (auto it = info.methodRecords().begin(); !it.atEnd; ++it) {
        exec::MethodDebugRecord record(it.value());
        if (std::string(record.name(), record.nameLength()) == name) {
            // A record's key lies 176 above the method's offset from codeBase: a key of 300 means
            // codeBase + 124.
            return ctx->codeBase + (record.key() - 176);
        }
    }
    return nullptr;
}

struct RegisterShot {
    uint64_t payload[vm::Context::REGISTERS];
    uint8_t type[vm::Context::REGISTERS];
};

RegisterShot shoot(vm::Context* ctx) {
    RegisterShot shot{};
    for (uint32_t i = 0; i < vm::Context::REGISTERS; ++i) {
        shot.payload[i] = ctx->registers[i].payload;
        shot.type[i] = ctx->registers[i].typeByte();
    }
    return shot;
}

// Calls the script method named by argument 0 on the same object, passing the remaining arguments
// on. The register shot is taken after the pushes, so it covers the call alone. Registers are
// compared and the answer handed back only if the call returned; with any other outcome the result
// is left untouched.
void nativeCallBack(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    const void* code = argc > 0 ? methodNamed(ctx, stringOf(&args[0])) : nullptr;
    for (int32_t i = 1; i < argc; ++i) {
        ctx->pushLocal(args[i]);
    }
    RegisterShot before = shoot(ctx);
    vm::Value answer;
    int32_t outcome = exec::callScriptMethodOn(ctx, *self, code, argc - 1, &answer);
    note("cb=" + std::to_string(outcome));
    if (outcome == exec::CALL_RETURNED) {
        RegisterShot after = shoot(ctx);
        bool same = std::memcmp(&before, &after, sizeof before) == 0;
        note(same ? "regs=same" : "regs=changed");
        result->assign(answer);
    }
    answer.clear();
}

void nativeRaise(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value*) {
    exec::throwIllegalArgument(ctx, "from native");
    note("native-went-on");
}

// Reads the exception object and the pending flag separately, because they can differ: inside a
// handler the object is still set while the flag is 0.
void nativeState(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value*) {
    bool pending = ctx->pendingException.typeCode() == vm::TYPE_OBJECT;
    note(std::string("pending=") + (pending ? "obj" : "none") + ",flag=" +
         std::to_string(ctx->exceptionPending) + ",depth=" + std::to_string(ctx->nestingDepth));
}

// Remembers the context even when the registration is refused, since noteExitAndEnd() needs it
// later.
void nativeRegisterCrash(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    crashContext = ctx;
    vm::Value none;
    result->setBool(exec::addCrashHandler(ctx->machine, argc > 0 ? args[0] : none));
}

// Makes the second call whatever the first one's outcome, to show what a native gets when it calls
// again with an exception possibly pending. The note comes after both calls, behind any notes of
// the method itself.
void nativeCallTwice(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value*) {
    const void* code = argc > 0 ? methodNamed(ctx, stringOf(&args[0])) : nullptr;
    vm::Value answer;
    int32_t first = exec::callScriptMethodOn(ctx, *self, code, 0, &answer);
    int32_t second = exec::callScriptMethodOn(ctx, *self, code, 0, &answer);
    answer.clear();
    note("first=" + std::to_string(first) + ",second=" + std::to_string(second));
}

void nativeRaiseWithCode(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value*) {
    qostl::qoString text;
    text.initFromCString("coded");
    exec::throwIllegalArgumentWithCode(ctx, text, 5);
    text.destroy();
}

void nativeNote(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    note(argc > 0 ? describe(&args[0]) : "none");
}

// Raiser k; argument 1, when it holds an array, is the array of the index raisers.
void nativeRaiseKind(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    int32_t kind = argc > 0 ? static_cast<int32_t>(args[0].rawInt()) : -1;
    vm::Array* array = nullptr;
    if (argc > 1 && args[1].typeCode() == vm::TYPE_OBJECT &&
        args[1].objectPayload()->kind() == vm::KIND_ARRAY) {
        array = static_cast<vm::Array*>(args[1].objectPayload());
    }
    qostl::qoString counted;
    // Takes only the first 7 bytes, "counted", so a raiser that ignored the length would show the
    // longer text.
    counted.initFromBytes("counted text", 7);
    switch (kind) {
        case 0:
            exec::throwNullPointer(ctx);
            break;
        case 1:
            exec::throwClassCast(ctx);
            break;
        case 2:
            exec::throwInvalidIterator(ctx);
            break;
        case 3:
            exec::throwIllegalArgument(ctx, "plain text");
            break;
        case 4:
            exec::throwIllegalArgumentString(ctx, counted);
            break;
        case 5:
            exec::throwIndexOutOfBounds(ctx, array, 7);
            break;
        case 6:
            exec::throwIndexOutOfBoundsRange(ctx, array, -2, 9);
            break;
        case 7:
            exec::throwDivByZero(ctx);
            break;
        case 8:
            exec::throwOutOfMemory(ctx);
            break;
        case 9:
            exec::throwStackOverflow(ctx);
            break;
        default:
            break;
    }
    counted.destroy();
}

void nativeToStdout(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    std::string text = argc > 0 ? stringOf(&args[0]) : std::string();
    exec::writeStandardOutput(text.c_str());
}

void installForTests(vm::VirtualMachine& machine) {
    classlib::installClassLibrary(machine);
    native::installNativeLibraries(machine);
    debugger::installDebuggerAgent(machine);
    // The position in this table is the index that a stub names, so nativeNote is reached as
    // number 6. New natives belong at the end, or the existing stubs would call the wrong
    // function.
    static const exec::NativeEntry entries[] = {
        {nativeCallBack, false, false},  {nativeRaise, false, false},
        {nativeState, false, false},     {nativeRegisterCrash, false, false},
        {nativeCallTwice, false, false}, {nativeRaiseWithCode, false, false},
        {nativeNote, false, false},      {nativeRaiseKind, false, false},
        {nativeToStdout, false, false},
    };
    exec::registerNatives(TEST_CLASS, entries,
                          static_cast<int32_t>(sizeof entries / sizeof entries[0]));
}

// Takes the place of the normal exit after an unhandled exception when noteUnhandledExit is set.
// It notes whether the crash report is still running on the remembered context, then ends with
// code 0, which is the code such a test has to expect.
[[noreturn]] void noteExitAndEnd() {
    note(exec::reportRunningOn(crashContext, nullptr) ? "exit=in-report" : "exit=after-report");
    std::fflush(nullptr);
    std::_Exit(0);
}

// Ends in _Exit on every path, so the child never returns into the test and runs none of the
// parent's exit handlers. Codes 201 and 202 mean that the output file or the assembly failed, so
// programs should return other values. The parent sees only the low 8 bits of a result.
[[noreturn]] void runChild(const std::string& program, const std::string& outputPath) {
    if (std::freopen(outputPath.c_str(), "wb", stdout) == nullptr) {
        std::_Exit(201);
    }
    if (noteUnhandledExit) {
        exec::setUnhandledExit(&noteExitAndEnd);
    }
    tmvasm::Assembly assembly = tmvasm::assemble(program);
    if (!assembly.ok()) {
        std::fputs(tmvasm::formatErrors(assembly).c_str(), stderr);
        std::_Exit(202);
    }
    auto* image = static_cast<uint8_t*>(qostl::qoAlloc(assembly.image.size() + 1));
    std::memcpy(image, assembly.image.data(), assembly.image.size());
    const char* argv[] = {"program"};
    exec::DebuggerRequest debugger;
    int32_t code = exec::runVirtualMachine(u"", image, assembly.image.size(), 1, argv, debugger,
                                           &installForTests);
    // _Exit would drop whatever stdout still buffers, and output() would miss it.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

// A file that cannot be opened reads as an empty string, so a run without notes gives an empty
// trace.
std::string readFile(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, n);
        }
        std::fclose(file);
    }
    return text;
}

void RuntimeHarness::SetUp() {
    // The child is forked at the death test itself, so the test body before it
    // does not run again there; the parent never starts a runtime thread.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A folder of its own for the run's files: two build trees may run the same
    // test at once.
    std::string folder = ::testing::TempDir() + "tmv_runtime_XXXXXX";
    // mkdtemp replaces the X characters in place, so the folder's name is read only afterwards. If
    // it fails, dir_ stays empty and TearDown() skips the removal.
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    dir_ = folder;
    base_ = dir_ + "/run";
    noteUnhandledExit = false;
}

// rmdir removes only an empty folder, so the files have to go first.
void RuntimeHarness::TearDown() {
    std::remove((base_ + ".out").c_str());
    std::remove((base_ + ".trace").c_str());
    if (!dir_.empty()) {
        rmdir(dir_.c_str());
    }
}

// A second run in the same test starts a new output file but adds to the same trace. The empty
// pattern accepts any text on standard error.
void RuntimeHarness::run(const std::string& program, int exitCode) {
    tracePath = base_ + ".trace";
    std::string outputPath = base_ + ".out";
    EXPECT_EXIT(runChild(program, outputPath), ::testing::ExitedWithCode(exitCode), "");
}

std::string RuntimeHarness::output() const {
    return readFile(base_ + ".out");
}

std::string RuntimeHarness::trace() const {
    return readFile(base_ + ".trace");
}

}  // namespace runtimetest
