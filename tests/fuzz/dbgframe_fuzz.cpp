// The debugger agent's receive path: the input is what a debugger sends, handed
// to the reader in chunks the input chooses, over an in-memory transport on the
// calling thread. A small program is linked once, with one listed thread that
// stands in a call of its helper method, blocked, so that the frame, watch and
// object commands have a stack, locals and objects to read. Each input gets a
// new agent (its queued output is dropped with it); the thread's debugger state
// and the program's breakpoint bits are put back after each input.
//
// Input: chunks, each a length byte L and then the L bytes one read returns;
// L = 0 hands the rest of the input over in reads as large as the reader asks
// for. The first read must be the greeting alone for the connection to go on.
// With TMV_FUZZ_ECHO set in the environment the agent's writer runs and what it
// writes goes to standard error (for writing seeds; what is still queued when
// the input ends is dropped).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "debugger/agent.h"
#include "debugger/transport.h"
#include "exec/debuginfo.h"
#include "exec/instruction.h"
#include "exec/loader.h"
#include "exec/threads.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "fuzz/fuzz_support.h"
#include "tools/asm/assembler.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/object.h"
#include "vm/virtualmachine.h"

namespace {

// The listed thread's id, fixed so that seeds can name it in their tags.
constexpr int32_t THREAD_ID = 1;

constexpr char PROGRAM[] = R"(
        callProgramEntry @main
        endOfCode
.code
.file "src/fuzz.x"
.method main
.local args, names, holder, text, i, eax
.line 2
main:   growFrame 6
.line 3
        assign local[4], 0
.line 4
        newObject @holderCell
        assign local[2], r0
.line 6
        push 3
        callMethod @helper, 1
.line 7
        assign r0, 0
        returnFromMethod
.endmethod
.file "src/helper.x"
.method helper
.local n, d
.line 10
helper: growFrame 2
.line 11
        assign r0, local[0]
        returnFromMethod
.endmethod

.constants
        classcell holderCell
.end
.class Holder cell=@holderCell path="/t/Holder"
        field inner "/t/Holder@/t/Holder/inner"
        field count "/int@/t/Holder/count"
.end
)";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz dbgframe: %s\n", what);
    std::abort();
}

// Hands the input to the reader chunk by chunk; what the agent writes is dropped
// (the agent writes nothing without its writer task) or echoed.
class InputTransport final : public debugger::DebugTransport {
public:
    InputTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    int64_t read(uint8_t* buffer, uint64_t n) override {
        if (closed_.load(std::memory_order_acquire) || n == 0) {
            return 0;
        }
        if (chunkLeft_ == 0 && !rest_) {
            if (pos_ >= size_) {
                return 0;
            }
            uint8_t length = data_[pos_++];
            if (length == 0) {
                rest_ = true;
            } else {
                chunkLeft_ = length;
            }
        }
        uint64_t left = size_ - pos_;
        uint64_t count = rest_ ? left : (chunkLeft_ < left ? chunkLeft_ : left);
        if (count > n) {
            count = n;
        }
        if (count == 0) {
            return 0;
        }
        std::memcpy(buffer, data_ + pos_, count);
        pos_ += count;
        if (!rest_) {
            chunkLeft_ = count >= chunkLeft_ ? 0 : chunkLeft_ - count;
            if (pos_ >= size_) {
                chunkLeft_ = 0;
            }
        }
        return static_cast<int64_t>(count);
    }
    int64_t write(const uint8_t* bytes, uint64_t n) override {
        if (echo()) {
            std::fwrite(bytes, 1, n, stderr);
            std::fputc('\n', stderr);
        }
        return static_cast<int64_t>(n);
    }
    static bool echo() {
        static const bool on = std::getenv("TMV_FUZZ_ECHO") != nullptr;
        return on;
    }
    void wake() override { closed_.store(true, std::memory_order_release); }
    void close() override { closed_.store(true, std::memory_order_release); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    uint64_t chunkLeft_ = 0;
    bool rest_ = false;
    std::atomic<bool> closed_{false};
};

// The linked program and its listed thread, made at the first input.
struct Program {
    fuzz::ScriptMachine* script = nullptr;
    uint8_t* image = nullptr;
    uint64_t size = 0;
    exec::ModuleImage module;
    vm::Context* thread = nullptr;
    // The thread's debugger fields as the setup left them.
    int32_t stepLine = 0;
    int32_t stepFile = 0;
    int32_t stepCallDepth = 0;
};

// The code offset of the first instruction of the 0-based line of the file.
uint64_t lineOffset(const exec::DebugInfo& info, uint32_t file, uint32_t line) {
    const exec::DebugInfo::RecordMap& records = info.lineRecords();
    for (auto it = records.begin(); it != records.end(); ++it) {
        exec::LineRecord record(it.value());
        if (record.file() == file && record.line() == line) {
            return record.codeOffset();
        }
    }
    fail("a line of the program has no code");
}

void setString(vm::Context* ctx, vm::Value* cell, std::string_view text) {
    if (cell == nullptr || !cell->setString(ctx, text.data(), text.size())) {
        fail("a String local could not be made");
    }
}

// The thread stands at line 11 of the helper, called from line 6 of main on a
// Holder, with the locals of both frames filled.
void buildThread(Program& program) {
    vm::VirtualMachine& machine = program.script->machine();
    vm::Context* ctx = machine.newContext();
    if (ctx == nullptr) {
        fail("the thread's context could not be made");
    }
    ctx->threadId = THREAD_ID;
    ctx->threadName.assignCString("MainThread");
    ctx->setCode(program.module.codeBase(), static_cast<int32_t>(program.module.codeLength()));
    const exec::DebugInfo& info = machine.debugInfo();
    uint32_t mainFile = 0;
    uint32_t helperFile = 1;
    if (info.findSourceFile("src/fuzz.x") != 0 || info.findSourceFile("src/helper.x") != 1) {
        fail("the program's source files are not where expected");
    }

    vm::Closesure* stack = ctx->localsStack;
    if (stack == nullptr || !stack->pushFrame(0) || !stack->growFrame(6)) {
        fail("main's frame could not be made");
    }
    const char* names[] = {"first", "second", "third"};
    vm::ArrayText texts[3];
    for (int i = 0; i < 3; ++i) {
        texts[i] = vm::ArrayText{names[i], std::strlen(names[i])};
    }
    vm::Array* array = machine.newArray();
    if (array == nullptr || !array->initStrings(ctx, texts, 3)) {
        fail("the names array could not be made");
    }
    stack->localAt(1)->setObject(array);
    vm::releaseRef(array);
    vm::Class* holderClass = machine.findClassByName("/t/Holder", 9);
    if (holderClass == nullptr || !holderClass->newInstance(ctx, stack->localAt(2))) {
        fail("the Holder could not be made");
    }
    vm::Value* count = stack->localAt(2)->fieldCell(0, 1);
    if (count == nullptr) {
        fail("the Holder has no count");
    }
    count->setInt(7);
    // The helper runs on the Holder, so watches find its members.
    ctx->thisValue.setObject(stack->localAt(2)->objectPayload());
    setString(ctx, stack->localAt(3), std::string(300, 'x'));
    stack->localAt(4)->setInt(10);
    stack->localAt(5)->setInt(99);
    ctx->callStack.pushBack(lineOffset(info, mainFile, 6));

    vm::Value argument;
    argument.setLong(3);
    if (!stack->pushValue(argument) || !stack->pushFrame(1) || !stack->growFrame(2)) {
        fail("the helper's frame could not be made");
    }
    stack->localAt(1)->setDouble(2.5);
    ctx->pc = lineOffset(info, helperFile, 11);
    ctx->registers[0].setInt(42);
    setString(ctx, &ctx->registers[1], "in a register");

    if (!exec::registerRunningThread(ctx)) {
        fail("the thread could not be listed");
    }
    // Blocked in a wait: the execution lock is given up, so its state can be read.
    std::atomic_ref<uint8_t>(ctx->executionHeld).store(0, std::memory_order_relaxed);
    ctx->executionLock.release();
    ctx->setBlocked(true);
    program.thread = ctx;
    program.stepLine = ctx->stepLine;
    program.stepFile = ctx->stepFile;
    program.stepCallDepth = ctx->stepCallDepth;
}

Program& program() {
    static Program* made = [] {
        auto* program = new Program();
        program->script = &fuzz::sharedMachine();
        exec::setLoaderOutput([](const char*) {});
        exec::setLoaderFatal([](const char*, const char*) {});
        tmvasm::Assembly assembly = tmvasm::assemble(PROGRAM);
        if (!assembly.ok()) {
            std::fputs(tmvasm::formatErrors(assembly, "program").c_str(), stderr);
            fail("the program does not assemble");
        }
        program->size = assembly.image.size();
        // Breakpoint bits are written into the code, so it lives in writable memory
        // for the whole run.
        program->image = static_cast<uint8_t*>(qostl::qoAlloc(program->size));
        if (program->image == nullptr) {
            fail("no memory for the image");
        }
        std::memcpy(program->image, assembly.image.data(), program->size);
        qostl::qoString error;
        if (!exec::loadImage(program->script->machine(), program->image, program->size, "main",
                             &error, &program->module)) {
            fail("the program does not load");
        }
        error.destroy();
        buildThread(*program);
        return program;
    }();
    return *made;
}

// What a connection may have changed in the thread and the code goes back.
void resetProgram(Program& program) {
    vm::Context* ctx = program.thread;
    ctx->parkLock->acquire();
    std::atomic_ref<uint8_t>(ctx->holdFlag).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(ctx->hookFlag).store(0, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(ctx->parkedFlag).store(0, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(ctx->stepMode).store(0, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(ctx->stepLine).store(program.stepLine, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(ctx->stepFile).store(program.stepFile, std::memory_order_relaxed);
    std::atomic_ref<int32_t>(ctx->stepCallDepth)
        .store(program.stepCallDepth, std::memory_order_relaxed);
    ctx->parkLock->release();
    // The breakpoint bits lie on the first instructions of lines.
    const exec::DebugInfo::RecordMap& records = program.script->machine().debugInfo().lineRecords();
    uint8_t* code = program.module.codeBase();
    uint64_t length = program.module.codeLength();
    for (auto it = records.begin(); it != records.end(); ++it) {
        uint64_t offset = exec::LineRecord(it.value()).codeOffset();
        if (offset <= length && length - offset >= 4 &&
            (reinterpret_cast<uintptr_t>(code + offset) & 3) == 0) {
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(code + offset))
                .fetch_and(~exec::OPCODE_BREAKPOINT, std::memory_order_relaxed);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Program& fixed = program();
    vm::VirtualMachine& machine = fixed.script->machine();
    debugger::DebuggeeAgent* agent = debugger::DebuggeeAgent::create();
    if (agent == nullptr) {
        fail("no memory for the agent");
    }
    agent->setMachine(&machine);
    agent->setProgram(fixed.thread, &machine.debugInfo());
    agent->buildDebugMaps();
    agent->serveConnection(new InputTransport(data, size), InputTransport::echo());
    agent->destroy();
    resetProgram(fixed);
    // The writer's pool job is not counted: echoing is for writing seeds.
    if (!InputTransport::echo()) {
        fuzz::checkNothingGrew("dbgframe", &machine);
    }
    return 0;
}
