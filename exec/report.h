#pragma once
// The unhandled-exception report: the one text the runtime writes when an
// exception reaches no try block (or a native fault hits a script thread). It
// names the thread, the exception class, the place of the failure with a source
// excerpt when the source can be read (or the native-library function that was
// running), the message and one line per open call. It goes to every registered
// /ICrashHandler, then to standard output, then to the message line on standard
// error; the caller then ends the process with exit code 0.

#include <cstdint>

#include "foundation/qostring.h"

namespace vm {
class Context;
}  // namespace vm

namespace exec {

class DebugInfo;

// The line that separates a source excerpt from the rest of the report.
constexpr const char REPORT_SEPARATOR[] =
    "\n----------------------------- *** ----------------------------\n";
// The caption of the message line (the runtime's words for runtime error).
constexpr const char REPORT_CAPTION[] =
    "TIBO \xe8\xbf\x90\xe8\xa1\x8c\xe6\x97\xb6\xe9\x94\x99\xe8\xaf\xaf";
// What an excerpt shows when its source file cannot be read.
constexpr const char SOURCE_UNREADABLE[] =
    "\xe6\x97\xa0\xe6\xb3\x95\xe5\x8a\xa0\xe8\xbd\xbd\xe6\xba\x90\xe6\x96\x87\xe4\xbb\xb6";

// Builds the report for the Context's pending exception into out (its old
// content is replaced) without delivering it; false when no memory could be had.
bool buildUnhandledReport(vm::Context* ctx, qostl::qoString& out);

// Builds and delivers the report. With a debugger connected the thread stops at
// the exception instead and this does not return. A report asked for again on a
// thread that is already delivering one delivers the text built first to
// standard output and standard error, without the crash handlers.
void reportUnhandledException(vm::Context* ctx);

// Fills the excerpt buffer (its old content replaced) with the file name, line
// and row of the instruction at the code address and the lines lines around it;
// false when the address has no line record or its file no name (the buffer is
// then untouched). fileName receives the file's name when there is one.
bool appendSourceExcerpt(vm::Context* ctx, DebugInfo* info, qostl::qoString& excerpt,
                         const uint8_t* address, int32_t lines, const char** fileName);

// Whether the report runs on this thread for the Context; depth receives the
// nesting depth at which it began. An exception raised while it runs (a crash
// handler that throws) leaves the handler's call and is not reported again.
bool reportRunningOn(const vm::Context* ctx, int32_t* depth);

// Ends the process after an unhandled exception: the runtime's output flushed,
// then an immediate exit with code 0.
[[noreturn]] void exitAfterUnhandled();

// Replaces that end for the unit tests of the core, where an exit with code 0
// would pass for success: the function runs after the flush and must not
// return (null restores the exit).
using UnhandledExit = void (*)();
void setUnhandledExit(UnhandledExit end);

}  // namespace exec
