/*
 * Turns an exception that nothing handled into a text report and delivers it. buildUnhandledReport
 * joins a heading, the exception's message, a source excerpt and the call stack, taking positions
 * from the context and line data from the debug information. reportUnhandledException either hands
 * the thread to a connected debugger or passes the finished text to the crash handlers, then
 * standard output, then standard error. While that delivery runs, a thread-local record marks the
 * thread, so a second report raised inside it takes a short path and reportRunningOn can recognise
 * the context. Ending the process is a separate step, exitAfterUnhandled.
 */
#include "exec/report.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "exec/debuginfo.h"
#include "exec/runtime_output.h"
#include "foundation/printf.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/nativesymbols.h"
#include "vm/object.h"
#include "vm/services.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

constexpr int32_t EXCERPT_LINES = 10;
constexpr const char CLOSING_LINE[] = "TIBO Will Exit, Caused by Unhandled Exception\n";

// The report being delivered on this thread: a crash handler runs inside it, and
// what it raises must neither be reported again nor end the report early.
struct ActiveReport {
    // A non-null ctx is what marks a report as active; the other two fields mean something only
    // then.
    const vm::Context* ctx = nullptr;
    int32_t depth = 0;
    // Borrowed from a local of reportUnhandledException, so the record must be reset before that
    // string is destroyed.
    const qostl::qoString* text = nullptr;
};
thread_local ActiveReport activeReport;

// "%08X" shows the low 32 bits of an address or offset.
unsigned low32(uint64_t value) {
    return static_cast<unsigned>(value & 0xffffffffu);
}
// A position in the code as an address, worked out in integers: a thread
// attached from native code has no code base and keeps absolute positions.
const uint8_t* codeAddress(const vm::Context* ctx, uint64_t position) {
    // Adding as integers keeps this defined when codeBase is null: the result is then the position
    // itself.
    return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(ctx->codeBase) +
                                            position);
}
unsigned low32(const void* address) {
    return low32(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
}

// The function and library of a bound native function at the address, as
// "symbol@library"; false when the address is no bound function.
bool nativeFunctionName(vm::VirtualMachine* machine, uint64_t address, qostl::qoString& out) {
    if (machine == nullptr) {
        return false;
    }
    vm::NativeSymbol symbol{};
    if (!machine->nativeSymbols().find(reinterpret_cast<const void*>(address), &symbol)) {
        return false;
    }
    // The buffer is replaced only once a symbol is found, so a false return leaves it as it was.
    // This lets appendFrames reuse one string for the whole stack.
    out.destroy();
    out.initEmpty();
    if (symbol.symbol != nullptr) {
        out.appendBytes(symbol.symbol, symbol.symbolLength);
    }
    out.appendChar('@');
    if (symbol.library != nullptr) {
        out.appendBytes(symbol.library, symbol.libraryLength);
    }
    return true;
}

// "Message:%s\n" when member 0 of the exception holds a String.
void appendMessage(qostl::qoString& report, vm::Value& exception) {
    // An exception that is not an object, or whose first member is no String, adds nothing. A
    // String with null text still gives the line "Message:" with nothing after it.
    if (exception.typeCode() != vm::TYPE_OBJECT) {
        return;
    }
    vm::Value* message = exception.fieldCell(0, 0);
    if (message == nullptr || message->typeCode() != vm::TYPE_STRING) {
        return;
    }
    report.appendCString("Message:");
    if (message->textPayload() != nullptr) {
        report.appendBytes(message->textPayload(), message->length);
    }
    report.appendChar('\n');
}

// An empty excerpt adds no separators either, so a caller may pass one that was never filled.
void appendExcerptBlock(qostl::qoString& report, const qostl::qoString& excerpt) {
    if (excerpt.length == 0) {
        return;
    }
    report.appendCString(REPORT_SEPARATOR);
    report.appendString(excerpt);
    report.appendCString(REPORT_SEPARATOR);
}

// Lists the call stack from its last entry to its first: with 3 entries, frame #0 is index 2 and
// frame #2 is index 0. The excerpt string is the caller's, used here as scratch space, so its
// earlier text must already have been copied into the report.
void appendFrames(vm::Context* ctx, DebugInfo* info, qostl::qoString& report,
                  qostl::qoString& excerpt) {
    report.appendCString("stack:\n");
    qostl::qoString native;
    uint64_t size = ctx->callStack.size;
    for (uint64_t i = 0; i < size; ++i) {
        uint64_t entry = *ctx->callStack.at(size - 1 - i);
        auto number = static_cast<int>(i);
        // The raw entry is looked up before any code base is added, because a native entry is
        // already an absolute address while a script entry is an offset.
        if (nativeFunctionName(ctx->machine, entry, native)) {
            qostl::formatAppend(report, "\tframe #%d : ", number);
            report.appendString(native);
            qostl::formatAppend(report, " 0x%08X-%08X\n", low32(entry), low32(entry));
            report.appendChar('\n');
            continue;
        }
        const uint8_t* address = codeAddress(ctx, entry);
        qostl::formatAppend(report, "\tframe #%d : 0x%08X-%08X[0x%08X-%08X]\n", number,
                            low32(address), low32(entry), low32(address), low32(entry));
        // Without debug information the empty record tests false, file stays null and the frame
        // keeps just its address line.
        LineRecord record = info == nullptr ? LineRecord() : info->findLineRecordAt(address);
        const char* file = record ? info->sourceFileName(record.file()) : nullptr;
        if (file == nullptr) {
            continue;
        }
        qostl::formatAppend(report, "\t\t%s line:%d row:%d\n", file,
                            static_cast<int>(record.line() + 1),
                            static_cast<int>(record.column() + 1));
        const char* name = nullptr;
        if (appendSourceExcerpt(ctx, info, excerpt, address, EXCERPT_LINES, &name)) {
            appendExcerptBlock(report, excerpt);
        }
    }
    native.destroy();
}

// Standard output through the class library's locked writer, or directly when
// none is installed.
void writeReportOutput(vm::Context* ctx, const char* text) {
    vm::ClassLibrary* library = ctx->machine == nullptr ? nullptr : ctx->machine->classLibrary();
    if (library != nullptr) {
        library->stdoutWrite(text);
    } else {
        writeStandardOutput(text);
    }
}

// The message box: one line "CAPTION: TEXT" on standard error.
void showMessageLine(const qostl::qoString& text) {
    qostl::qoString line;
    line.initEmpty();
    line.appendCString(REPORT_CAPTION);
    line.appendCString(": ");
    line.appendString(text);
    // A report from buildUnhandledReport already ends with the newline of CLOSING_LINE; other text
    // gets one here so that the output ends its line.
    if (line.length == 0 || line.data[line.length - 1] != '\n') {
        line.appendChar('\n');
    }
    writeStandardError(line.data != nullptr ? line.data : "");
    line.destroy();
}

}  // namespace

// Returns false, with excerpt and fileName untouched, when there is no debug information, no
// record for the address or no file name. Unreadable source still counts as success: the excerpt
// then holds the position line and SOURCE_UNREADABLE.
bool appendSourceExcerpt(vm::Context*, DebugInfo* info, qostl::qoString& excerpt,
                         const uint8_t* address, int32_t lines, const char** fileName) {
    if (info == nullptr) {
        return false;
    }
    LineRecord record = info->findLineRecordAt(address);
    if (!record) {
        return false;
    }
    const char* file = info->sourceFileName(record.file());
    if (file == nullptr) {
        return false;
    }
    if (fileName != nullptr) {
        *fileName = file;
    }
    auto line = static_cast<int64_t>(record.line());
    uint64_t column = record.column();
    if (excerpt.data == nullptr) {
        excerpt.initEmpty();
    }
    qostl::formatInto(excerpt, "%s line:%d row:%d\n", file, static_cast<int>(line + 1),
                      static_cast<int>(column + 1));
    const SourceLines* source = info->sourceLines(record.file());
    if (source == nullptr) {
        excerpt.appendCString(SOURCE_UNREADABLE);
        return true;
    }
    excerpt.appendCString("...\n");
    auto count = static_cast<int64_t>(source->size);
    qostl::qoString text;
    text.initEmpty();
    for (int32_t i = 0; i < lines; ++i) {
        int64_t k = line + i - lines / 2;
        if (k < 0 || k >= count) {
            continue;
        }
        const qostl::qoString& raw = *source->at(static_cast<uint64_t>(k));
        text.assignBytes("", 0);
        // Line-end characters are dropped wherever they stand, so each source line fills exactly
        // one row of the excerpt.
        for (uint64_t j = 0; j < raw.length; ++j) {
            if (raw.data[j] != '\r' && raw.data[j] != '\n') {
                text.appendChar(raw.data[j]);
            }
        }
        // The arrow splits the line at the column: "a = b/c;" with column 4 becomes "a =  ->>
        // b/c;". The column test also keeps the unsigned length - column from wrapping; a column
        // at or past the end gets the plain row without a marker.
        if (k == line && column < text.length) {
            qostl::formatAppend(excerpt, "%04d :===> ", static_cast<int>(k + 1));
            excerpt.appendBytes(text.data, column);
            excerpt.appendCString(" ->> ");
            excerpt.appendBytes(text.data + column, text.length - column);
        } else {
            qostl::formatAppend(excerpt, "%04d :     ", static_cast<int>(k + 1));
            excerpt.appendString(text);
        }
        excerpt.appendChar('\n');
    }
    text.destroy();
    excerpt.appendCString("...\n");
    return true;
}

// Replaces out with the full report and returns false when ctx is null or the string cannot be set
// up. The pending exception is read but neither cleared nor changed.
bool buildUnhandledReport(vm::Context* ctx, qostl::qoString& out) {
    out.destroy();
    if (ctx == nullptr || !out.initEmpty()) {
        return false;
    }
    vm::Value& exception = ctx->pendingException;
    vm::Object* object =
        exception.typeCode() == vm::TYPE_OBJECT ? exception.objectPayload() : nullptr;
    // A thrown value that is not an object, or an object with no name, is reported under the
    // general word "Exception".
    const char* className = object == nullptr ? nullptr : object->nameRecord();
    if (className == nullptr) {
        className = "Exception";
    }
    auto thread = static_cast<long long>(ctx->threadId);
    DebugInfo* info = ctx->machine == nullptr ? nullptr : &ctx->machine->debugInfo();
    qostl::qoString excerpt;
    excerpt.initEmpty();
    qostl::qoString native;
    if (nativeFunctionName(ctx->machine, ctx->pc, native)) {
        // A foreign call was running: pc holds the function's address.
        qostl::formatInto(out, "\nThread %lld Exception:%s \n%s \n", thread, className,
                          native.data);
        appendMessage(out, exception);
    } else {
        const uint8_t* address = codeAddress(ctx, ctx->pc);
        const char* file = nullptr;
        if (appendSourceExcerpt(ctx, info, excerpt, address, EXCERPT_LINES, &file)) {
            // Needs no check: appendSourceExcerpt returned true, so info is not null and the same
            // lookup has already found a record.
            LineRecord record = info->findLineRecordAt(address);
            qostl::formatInto(out, "\nThread %lld Exception:%s \n%s \nline:%d row:%d\n", thread,
                              className, file, static_cast<int>(record.line() + 1),
                              static_cast<int>(record.column() + 1));
        } else {
            // The bracketed pair repeats the address and the offset.
            qostl::formatInto(out, "\nThread %lld Exception:%s \n0x%08X-%08X[0x%08X-%08X]\n",
                              thread, className, low32(address), low32(ctx->pc), low32(address),
                              low32(ctx->pc));
        }
        appendMessage(out, exception);
        // When no excerpt could be made the string is still empty, and this adds nothing.
        appendExcerptBlock(out, excerpt);
    }
    native.destroy();
    appendFrames(ctx, info, out, excerpt);
    excerpt.destroy();
    out.appendCString(CLOSING_LINE);
    return true;
}

// Delivers the report and returns, leaving the end of the process to the caller; with a debugger
// connected the loop below has no exit of its own.
void reportUnhandledException(vm::Context* ctx) {
    if (ctx == nullptr) {
        return;
    }
    // Tests for a report on this thread, whichever context it belongs to, so a handler running on
    // another context is caught too.
    if (activeReport.ctx != nullptr) {
        // Asked again from inside the report: the text built first is delivered
        // without the crash handlers, and the caller ends the process.
        if (activeReport.text != nullptr && activeReport.text->data != nullptr) {
            writeReportOutput(ctx, activeReport.text->data);
            showMessageLine(*activeReport.text);
        }
        return;
    }
    vm::VirtualMachine* machine = ctx->machine;
    if (machine != nullptr && machine->isDebuggerConnected()) {
        // The thread stays with the debugger: each resume reports it again.
        vm::XDebuggeeClient* agent = machine->debuggerAgent();
        for (;;) {
            agent->suspendForDebugger(ctx, false, &ctx->pendingException);
        }
    }
    qostl::qoString report;
    // ctx is known to be non-null here, so failure means the string could not be set up. The
    // constant closing line needs no such string and can still be written.
    if (!buildUnhandledReport(ctx, report)) {
        report.destroy();
        writeReportOutput(ctx, CLOSING_LINE);
        return;
    }
    // Set before the handlers run, so that an exception they raise finds the record, and with the
    // nesting depth as it was before their calls.
    activeReport = ActiveReport{ctx, ctx->nestingDepth, &report};
    // The handlers are script calls, which a pending flag would refuse.
    ctx->exceptionPending = 0;
    if (machine != nullptr) {
        machine->notifyCrashHandlers(ctx, report.data, report.length);
    }
    writeReportOutput(ctx, report.data);
    showMessageLine(report);
    // Cleared before the string is destroyed, so the record never points at freed text.
    activeReport = ActiveReport{};
    report.destroy();
}

// True just while this thread is delivering a report for this very context; on false, depth is not
// written.
bool reportRunningOn(const vm::Context* ctx, int32_t* depth) {
    if (ctx == nullptr || activeReport.ctx != ctx) {
        return false;
    }
    if (depth != nullptr) {
        *depth = activeReport.depth;
    }
    return true;
}

namespace {
// One thread may install the function while another is ending the process. The release store
// paired with the acquire load makes whatever the installer wrote beforehand visible to the thread
// that calls it.
std::atomic<UnhandledExit> unhandledExit{nullptr};
}  // namespace

void setUnhandledExit(UnhandledExit end) {
    unhandledExit.store(end, std::memory_order_release);
}

// Flushes every open output stream first, because _Exit need not write buffered data and runs no
// atexit handlers or static destructors. If the installed function returns, or none is set, the
// process still ends here with status 0.
void exitAfterUnhandled() {
    std::fflush(nullptr);
    if (UnhandledExit end = unhandledExit.load(std::memory_order_acquire)) {
        end();
    }
    std::_Exit(0);
}

}  // namespace exec
