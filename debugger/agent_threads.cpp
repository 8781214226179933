// The agent's hold on script threads: the hook before each instruction, parking,
// steps, pause and resume, breakpoint bits, and thread reports.

#include <atomic>
#include <cstring>

#include "classlib/json_document.h"
#include "debugger/agent.h"
#include "exec/debuginfo.h"
#include "exec/instruction.h"
#include "exec/interpreter.h"
#include "exec/threads.h"
#include "foundation/printf.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace debugger {

namespace {

// The flag is a plain field of the Context, so the access goes through atomic_ref. The acquire
// load pairs with the release store in storeByte: a thread that sees the new flag also sees what
// was written before it.
uint8_t loadByte(const uint8_t& byte) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(byte)).load(std::memory_order_acquire);
}
void storeByte(uint8_t& byte, uint8_t value) {
    std::atomic_ref<uint8_t>(byte).store(value, std::memory_order_release);
}
int32_t loadInt(const int32_t& value) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(value)).load(std::memory_order_acquire);
}
void storeInt(int32_t& field, int32_t value) {
    std::atomic_ref<int32_t>(field).store(value, std::memory_order_release);
}

// The opcode word at the address, when the debugger may write its flag bits:
// 4-aligned and wholly inside the program's code. Null otherwise.
uint32_t* writableWord(const uint8_t* codeBase, int32_t codeLength, const uint8_t* address) {
    // The length is tested before 4 is subtracted, so the upper bound cannot fall below the base.
    // With a length of 8, offsets 0 and 4 pass, 6 fails on alignment when the base is aligned, and
    // 8 fails on the bound.
    if (codeBase == nullptr || (reinterpret_cast<uintptr_t>(address) & 3) != 0 ||
        address < codeBase || codeLength < 4 || address > codeBase + (codeLength - 4)) {
        return nullptr;
    }
    return reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(address));
}

// Takes the Context's execution lock without waiting.
bool tryLockExecution(vm::Context* ctx) {
    // A failed try is an ordinary answer. appendThreadEntry then leaves out the stack and
    // beginStep keeps the old position, so neither waits for a running thread.
    return ctx->executionLock.lock.tryLockExclusive();
}

}  // namespace

// --- The hook -----------------------------------------------------------------

uint32_t DebuggeeAgent::debugHook(vm::Context* ctx, uint32_t opcodeWord) {
    // Script code on the connection task (finalisers) never stops: only that
    // task could read the resume.
    if (orphaned() || onAgentTask()) {
        return opcodeWord & exec::OPCODE_MASK;
    }
    // The hold is tested first, so a held thread that stands on a breakpoint stops once and
    // reports a plain state. After the resume the hook returns and the instruction runs without a
    // second stop.
    if (loadByte(ctx->holdFlag) != 0) {
        suspendForDebugger(ctx, false, nullptr);
    } else if ((opcodeWord & exec::OPCODE_BREAKPOINT) != 0) {
        // The hold must be set before the call, because the wait in suspendForDebugger lasts only
        // while it is set. Without it the thread would report the breakpoint and run on.
        storeByte(ctx->holdFlag, 1);
        suspendForDebugger(ctx, true, nullptr);
    } else {
        // Passing STEP_INTO marks the call as coming from the hook. Steps into and over can
        // complete here; a step out cannot, since stepReached wants STEP_OUT as the argument for
        // it.
        checkStep(ctx, STEP_INTO);
    }
    return opcodeWord & exec::OPCODE_MASK;
}

void DebuggeeAgent::suspendForDebugger(vm::Context* ctx, bool breakpoint, vm::Value* exception) {
    if (onAgentTask()) {
        return;
    }
    // The thread gives up its execution lock before it parks. Otherwise tryLockExecution would
    // fail in its own report, which would then lack the stack, and the connection task could not
    // read its position for a step.
    bool gaveUp = loadByte(ctx->executionHeld) != 0;
    if (gaveUp) {
        storeByte(ctx->executionHeld, 0);
        ctx->executionLock.release();
    }
    qostl::qoSrwCondition* park = ctx->parkLock;
    park->acquire();
    // Set before the first report, so that the report shows the thread as interrupted and includes
    // its stack although withStack is 0.
    storeByte(ctx->parkedFlag, 1);
    for (;;) {
        // With an exception the outer loop has no exit. A resume clears the hold and ends the
        // wait, then the next pass sets the hold and reports the exception again.
        if (exception != nullptr) {
            storeByte(ctx->holdFlag, 1);
            reportThreads(ctx, exception, REPORT_EXCEPTION, 0);
        } else {
            reportThreads(ctx, nullptr, breakpoint ? REPORT_BREAKPOINT : REPORT_STATE, 0);
        }
        // Where no debugger can come any more, only the exception stop stays.
        while (loadByte(ctx->holdFlag) != 0 && (exception != nullptr || !orphaned())) {
            storeByte(ctx->parkedFlag, 1);
            // The wait gives up the park lock while it sleeps, which lets requestPause and
            // resumeThread in. A wake alone does not free the thread: the hold is tested again, so
            // the wakeAll of a repeated pause sends it back to sleep.
            park->wait();
        }
        if (exception == nullptr) {
            break;
        }
    }
    // Being orphaned ends the wait even with the hold still set, so the leftover hold and step
    // mode are cleared here rather than by a command.
    if (orphaned()) {
        storeByte(ctx->holdFlag, 0);
        storeInt(ctx->stepMode, STEP_NONE);
    }
    // Cleared before the report, which therefore says that the thread runs again and carries no
    // stack.
    storeByte(ctx->parkedFlag, 0);
    reportThreads(ctx, nullptr, REPORT_STATE, 0);
    park->release();
    if (gaveUp) {
        // Taken back only after the park lock is released, so the thread does not wait for one
        // lock while it keeps the other. The held flag follows the lock, so it is not set while
        // the lock is still being waited for.
        ctx->executionLock.acquire();
        storeByte(ctx->executionHeld, 1);
    }
}

bool DebuggeeAgent::checkStep(vm::Context* ctx, int32_t mode) {
    if (orphaned() || onAgentTask()) {
        return false;
    }
    if (stepReached(ctx, mode)) {
        // The step mode stays set through the stop. Command 2 clears it on resume, and commands 3
        // to 5 replace it with a new step.
        storeByte(ctx->holdFlag, 1);
        suspendForDebugger(ctx, false, nullptr);
    }
    return false;
}

// Works in two stages: first whether the instruction begins a line, which is remembered in the
// opcode word, then whether call depth and line satisfy the step mode. An instruction inside a
// line ends no step.
bool DebuggeeAgent::stepReached(vm::Context* ctx, int32_t argument) {
    const uint8_t* address = exec::currentInstructionAddress(ctx);
    if (address == exec::rethrowStub() || debugInfo_ == nullptr) {
        return false;
    }
    uint32_t word = exec::loadOpcodeWord(address);
    constexpr uint32_t CACHE_BITS = exec::OPCODE_LINE_START | exec::OPCODE_NOT_LINE_START;
    bool lineStart;
    // Neither bit set means that this instruction has not been looked up yet. The first visit
    // searches the line records and stores the answer as one of the two bits, so later visits skip
    // the search. An address outside the writable code counts as no line start and is not cached.
    if ((word & CACHE_BITS) == 0) {
        uint32_t* writable = writableWord(codeBase_, codeLength_, address);
        lineStart = writable != nullptr && static_cast<bool>(debugInfo_->findLineRecordAt(address));
        if (writable != nullptr) {
            // An atomic OR keeps a breakpoint bit that setBreakpointWord may set in the same word
            // at the same moment. Threads racing here find the same answer, so relaxed order is
            // enough.
            std::atomic_ref<uint32_t>(*writable).fetch_or(
                lineStart ? exec::OPCODE_LINE_START : exec::OPCODE_NOT_LINE_START,
                std::memory_order_relaxed);
        }
    } else {
        lineStart = (word & CACHE_BITS) == exec::OPCODE_LINE_START;
    }
    if (!lineStart) {
        return false;
    }
    int32_t mode = loadInt(ctx->stepMode);
    auto depth = static_cast<int64_t>(ctx->callStack.size);
    auto begun = static_cast<int64_t>(loadInt(ctx->stepCallDepth));
    auto otherLine = [&]() {
        exec::LineRecord record = debugInfo_->findLineRecordAt(address);
        return record && (static_cast<int32_t>(record.line()) != loadInt(ctx->stepLine) ||
                          static_cast<int32_t>(record.file()) != loadInt(ctx->stepFile));
    };
    switch (mode) {
        case STEP_OVER:
            return begun > depth || (begun == depth && otherLine());
        case STEP_INTO:
            // Any change of depth completes the step, so a call from depth 2 to 3 stops at the
            // first line start inside, and a return to depth 1 stops too.
            return argument == STEP_INTO && (begun != depth || otherLine());
        case STEP_OUT:
            // The depth must be below the starting one. Begun at depth 2, a return from a nested
            // call, 3 to 2, does not count, while 2 to 1 does.
            return argument == STEP_OUT && depth < begun;
        default:
            return false;
    }
}

// --- Thread control ---------------------------------------------------------------

void DebuggeeAgent::requestPause(vm::Context* ctx) {
    qostl::qoSrwCondition* park = ctx->parkLock;
    park->acquire();
    // A running thread is not waited for: it finds the hold at its next hook call and then parks
    // and reports by itself.
    storeByte(ctx->holdFlag, 1);
    if (loadByte(ctx->blockedFlag) != 0) {
        // The blocked thread gave up its execution lock for the wait, so its
        // stack can be read; it stops at its first instruction after the wait.
        reportThreads(ctx, nullptr, REPORT_STATE, 1);
    }
    park->wakeAll();
    park->release();
}

void DebuggeeAgent::resumeThread(vm::Context* ctx, bool clearStep) {
    qostl::qoSrwCondition* park = ctx->parkLock;
    park->acquire();
    if (clearStep) {
        storeInt(ctx->stepMode, STEP_NONE);
    }
    // Changed under the park lock, so the change cannot fall between a parking thread's test of
    // the hold and its wait, where the wake would be lost.
    storeByte(ctx->holdFlag, 0);
    park->wakeAll();
    park->release();
}

void DebuggeeAgent::beginStep(vm::Context* ctx, int32_t mode) {
    qostl::qoSrwCondition* park = ctx->parkLock;
    park->acquire();
    storeInt(ctx->stepMode, mode);
    // Where the thread stands is read only while it cannot run: parked, blocked
    // or outside script code. Without a line record there the step keeps the
    // line, file and depth it had.
    if (debugInfo_ != nullptr && tryLockExecution(ctx)) {
        exec::LineRecord record =
            debugInfo_->findLineRecordAt(exec::currentInstructionAddress(ctx));
        if (record) {
            storeInt(ctx->stepFile, static_cast<int32_t>(record.file()));
            storeInt(ctx->stepLine, static_cast<int32_t>(record.line()));
            storeInt(ctx->stepCallDepth, static_cast<int32_t>(ctx->callStack.size));
        }
        ctx->executionLock.release();
    }
    // resumeThread takes the park lock itself, so it is released first. A parked thread stays put
    // in between because its hold is still set. Passing false keeps the step mode stored above.
    park->release();
    resumeThread(ctx, false);
}

int32_t DebuggeeAgent::setBreakpointWord(const char* fileName, int32_t line, bool set) {
    // The line map is read below without a lock. That relies on mapsReady, whose acquire load
    // comes before the first read, and on the map staying unchanged afterwards.
    if (debugInfo_ == nullptr || fileName == nullptr || !mapsReady() || codeBase_ == nullptr) {
        return -1;
    }
    int64_t file = debugInfo_->findSourceFile(fileName);
    if (file < 0) {
        return -1;
    }
    // Keys of one file lie in (file << 32) + [-2^31, 2^31), so lines compare as
    // signed numbers and never reach another file.
    int64_t base = file << 32;
    int64_t key = base + line;
    auto found = lineMap_.floor(key);
    if (found == lineMap_.end() || found.key() < base - (int64_t{1} << 31)) {
        found = lineMap_.ceiling(key);
        if (found == lineMap_.end() || found.key() >= base + (int64_t{1} << 31)) {
            return -1;
        }
    }
    uint64_t offset = found.value();
    // The offset is compared with the length first, so the unsigned subtraction cannot wrap. With
    // a length of 100, offset 96 leaves a whole word, 97 leaves 3 bytes and is refused, and 200
    // fails the first test.
    if (offset > static_cast<uint64_t>(codeLength_) || codeLength_ - offset < 4 ||
        ((reinterpret_cast<uintptr_t>(codeBase_) + offset) & 3) != 0) {
        return -1;
    }
    auto* word = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(codeBase_) + offset);
    // The lock orders breakpoint changes among themselves only. Script threads write the line bits
    // of the same word without it, so the change must also be an atomic OR or AND.
    breakpointLock_.acquire();
    if (set) {
        std::atomic_ref<uint32_t>(*word).fetch_or(exec::OPCODE_BREAKPOINT,
                                                  std::memory_order_relaxed);
    } else {
        std::atomic_ref<uint32_t>(*word).fetch_and(~exec::OPCODE_BREAKPOINT,
                                                   std::memory_order_relaxed);
    }
    breakpointLock_.release();
    // Taking the base off the key gives back the line, which may differ from the requested one;
    // command 6 returns it as "realine".
    return static_cast<int32_t>(found.key() - base);
}

void DebuggeeAgent::setHookInAllThreads(uint8_t value) {
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    // The list stays locked during the walk, so it cannot change under the iterator. Only threads
    // listed at this moment get the value.
    g.runningThreadsCondition.acquire();
    for (auto it = g.runningThreads.begin(); it != g.runningThreads.end(); ++it) {
        storeByte(it.value()->hookFlag, value);
    }
    g.runningThreadsCondition.release();
}

void DebuggeeAgent::becomeOrphaned() {
    // Stored before the wakes, since woken threads test it in their wait loop and would otherwise
    // go back to sleep.
    orphaned_.store(1, std::memory_order_release);
    // Threads parked by a pause, breakpoint or step go on with their step cleared.
    vm::RuntimeGlobals& g = vm::runtimeGlobals();
    g.runningThreadsCondition.acquire();
    for (auto it = g.runningThreads.begin(); it != g.runningThreads.end(); ++it) {
        vm::Context* ctx = it.value();
        // Taking the park lock closes a gap: a thread that tested the old value under this lock is
        // already waiting when the lock is obtained, so the wake reaches it. The order is list
        // lock, then park lock, as in reportThreads; code holding a park lock must not take the
        // list lock.
        ctx->parkLock->acquire();
        ctx->parkLock->wakeAll();
        ctx->parkLock->release();
    }
    g.runningThreadsCondition.release();
}

// --- Thread reports -----------------------------------------------------------------

void DebuggeeAgent::appendStack(classlib::pujson& entry, vm::Context* ctx) {
    // The caller holds the execution lock of the Context, so the call stack does not move during
    // the walk.
    classlib::pujsonArray stack;
    if (!stack.resetToArray()) {
        return;
    }
    uint64_t calls = ctx->callStack.size;
    // The bound is inclusive because the current instruction is a frame of its own. With 2 calls,
    // n = 0 is the current instruction, n = 1 reads entry 1, the innermost call, and n = 2 reads
    // entry 0.
    for (uint64_t n = 0; n <= calls; ++n) {
        const uint8_t* address = n == 0 ? exec::currentInstructionAddress(ctx)
                                        : ctx->codeBase + *ctx->callStack.at(calls - n);
        // Call-stack entries count from the code base of the Context, while the reported position
        // counts from the agent's code base, so the address is formed first and then converted.
        auto ip = static_cast<int64_t>(address - codeBase_);
        classlib::pujson frame;
        if (!frame.resetToObject()) {
            break;
        }
        frame.putLong("ip", ip);
        exec::LineRecord record =
            debugInfo_ != nullptr ? debugInfo_->findLineRecordAt(address) : exec::LineRecord();
        if (record) {
            const char* source = debugInfo_->sourceFileName(record.file());
            frame.putString("source", source != nullptr ? source : "");
            frame.putInt("line", static_cast<int32_t>(record.line()));
            frame.putInt("row", static_cast<int32_t>(record.column()));
        }
        stack.appendNode(frame);
    }
    entry.insertNode("stack", stack);
}

void DebuggeeAgent::appendThreadEntry(classlib::pujson& threads, vm::Context* ctx,
                                      vm::Value* exception, bool withStack) {
    classlib::pujson entry;
    if (!entry.resetToObject()) {
        return;
    }
    entry.putInt("id", ctx->threadId);
    entry.putString("name", ctx->threadName.data != nullptr ? ctx->threadName.data : "");
    bool parked = loadByte(ctx->parkedFlag) != 0;
    entry.putBool("interrupt", parked ? 1 : 0);
    if (exception != nullptr) {
        vm::Object* object =
            exception->typeCode() == vm::TYPE_OBJECT ? exception->objectPayload() : nullptr;
        const char* className = object != nullptr ? object->nameRecord() : nullptr;
        if (className == nullptr) {
            className = "Exception";
        }
        auto offset = static_cast<uint64_t>(exec::currentInstructionAddress(ctx) - codeBase_);
        classlib::pujson detail;
        classlib::pujsonArray empty;
        char address[32];
        qostl::formatIntoBuffer(address, sizeof address, "0x%08X",
                                static_cast<unsigned>(offset & 0xFFFFFFFFu));
        qostl::qoString message;
        // The message is taken from the first field cell of the exception object, and only when
        // that cell holds text. Anything else gives an empty message.
        vm::Value* cell = object != nullptr ? exception->fieldCell(0, 0) : nullptr;
        if (cell != nullptr && cell->typeCode() == vm::TYPE_STRING &&
            cell->textPayload() != nullptr) {
            message.appendBytes(cell->textPayload(), cell->length);
        }
        if (detail.resetToObject() && empty.resetToArray()) {
            detail.insertNode("value", empty);
            detail.putInt("valuetype", 1);
            detail.putString("name", className);
            detail.putString("address", address);
            detail.putString("msg", message.data != nullptr ? message.data : "");
            entry.insertNode("exception", detail);
        }
        message.destroy();
        qostl::qoString text;
        // The text prints both halves of the offset, the report only the low 32 bits. Offset 0x1A0
        // appears here as 0x0000001A0 and in the report as 0x000001A0.
        qostl::formatInto(text, "Exception: %s at address:0x%X%08X", className,
                          static_cast<unsigned>(offset >> 32),
                          static_cast<unsigned>(offset & 0xFFFFFFFFu));
        sendDebugMessage(text.data != nullptr ? text.data : "");
        text.destroy();
    }
    // A parked thread gets its stack even when none was asked for. If the execution lock is taken,
    // the entry goes out without a "stack" member.
    if ((withStack || parked) && tryLockExecution(ctx)) {
        appendStack(entry, ctx);
        ctx->executionLock.release();
    }
    // The cast holds because reportThreads passes a pujsonArray; a caller with another kind of
    // node would break it.
    static_cast<classlib::pujsonArray&>(threads).appendNode(entry);
}

void DebuggeeAgent::reportThreads(vm::Context* ctx, vm::Value* exception, int32_t action,
                                  int32_t withStack) {
    if (!isConnected()) {
        return;
    }
    classlib::pujson payload;
    classlib::pujsonArray threads;
    if (!payload.resetToObject() || !threads.resetToArray()) {
        return;
    }
    payload.putInt("error", 0);
    if (ctx != nullptr) {
        // The park lock is not taken here: suspendForDebugger, requestPause and command 1 already
        // hold it when they report a single thread. The branch for the whole list locks each
        // thread in turn.
        appendThreadEntry(threads, ctx, exception, withStack != 0);
    } else {
        vm::RuntimeGlobals& g = vm::runtimeGlobals();
        g.runningThreadsCondition.acquire();
        for (auto it = g.runningThreads.begin(); it != g.runningThreads.end(); ++it) {
            vm::Context* listed = it.value();
            listed->parkLock->acquire();
            appendThreadEntry(threads, listed, nullptr, withStack != 0);
            listed->parkLock->release();
        }
        g.runningThreadsCondition.release();
    }
    payload.insertNode("threads", threads);
    payload.putInt("action", action);
    // The tag carries the thread id, or 0 when the report covers the whole list.
    sendDebugJson(1, ctx != nullptr ? static_cast<uint32_t>(ctx->threadId) : 0, payload);
}

// --- Commands -------------------------------------------------------------------------

void DebuggeeAgent::replyError(uint16_t code, uint32_t tag, int32_t error) {
    classlib::pujson reply;
    if (reply.resetToObject() && reply.putInt("error", error)) {
        sendDebugJson(code, tag, reply);
    }
}

void DebuggeeAgent::dispatchDebugCommand(uint16_t code, uint32_t tag,
                                         const classlib::JsonHandle* document) {
    AgentTaskMark mark;
    switch (code) {
        case 1: {
            vm::Context* ctx = exec::findThread(static_cast<int32_t>(tag));
            if (ctx == nullptr) {
                return;
            }
            ctx->parkLock->acquire();
            bool parked = loadByte(ctx->parkedFlag) != 0;
            if (parked) {
                reportThreads(ctx, nullptr, REPORT_STATE, 0);
            }
            ctx->parkLock->release();
            if (!parked) {
                // Called after the park lock is released, because requestPause takes it again.
                requestPause(ctx);
            }
            // findThread hands over a reference that keeps the Context alive during the command,
            // so every path past the null test must release it.
            vm::releaseRef(ctx);
            return;
        }
        case 2:
        case 3:
        case 4:
        case 5: {
            vm::Context* ctx = exec::findThread(static_cast<int32_t>(tag));
            if (ctx != nullptr) {
                if (code == 2) {
                    resumeThread(ctx, true);
                } else {
                    // Command codes 3, 4 and 5 equal the step mode constants, so the code is
                    // passed on as the mode. Changing either set would break this.
                    beginStep(ctx, code);
                }
                vm::releaseRef(ctx);
            }
            // The Context may be gone after the release, so only the pointer's value is tested.
            // The thread has already been woken, so its own report can precede this reply.
            replyError(code, code == 2 ? tag : 0, ctx != nullptr ? 0 : -1);
            return;
        }
        case 6: {
            const char* file = document != nullptr ? document->getString("file") : nullptr;
            if (file == nullptr) {
                return;
            }
            int32_t line = document->getInt("line");
            bool set = document->getInt("set") != 0;
            int32_t found = setBreakpointWord(file, line, set);
            classlib::pujson reply;
            if (reply.resetToObject()) {
                reply.putInt("error", found < 0 ? -1 : 0);
                reply.putString("file", file);
                reply.putInt("realine", found);
                reply.putInt("reqline", line);
                reply.putBool("set", set ? 1 : 0);
                sendDebugJson(6, 0, reply);
            }
            return;
        }
        case 15: {
            classlib::pujson reply;
            if (reply.resetToObject()) {
                reply.putInt("error", 0);
                reply.putInt("count", static_cast<int32_t>(exec::runningThreadCount()));
                sendDebugJson(15, 0, reply);
            }
            return;
        }
        case 18:
            frameCommand(tag, document);
            return;
        case 19:
        case 20:
            heapStatistics(code == 20);
            return;
        case 23:
            watchListCommand(tag, document);
            return;
        case 24:
            signalGo();
            return;
        case 27:
            objectQuery(document);
            return;
        case 28:
            classStatistics();
            return;
        case 29:
            evaluateCommand(document);
            return;
        default:
            return;
    }
}

}  // namespace debugger
