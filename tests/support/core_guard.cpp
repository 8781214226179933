// Linked into the unit-test programs of the core: an exception that no try
// block takes ends the program with code 3 and a line naming the cause, where
// the runtime's own exit with code 0 would let the test pass for success.

#include <cstdio>
#include <cstdlib>

#include "exec/report.h"

namespace {

[[noreturn]] void failTheTest() {
    std::fputs("unit test ended by an unhandled script exception\n", stderr);
    std::fflush(nullptr);
    std::_Exit(3);
}

struct UnhandledGuard {
    UnhandledGuard() { exec::setUnhandledExit(&failTheTest); }
} guard;

}  // namespace
