// /_system_/consoleWrite: script text to standard output under the console lock,
// which every writer of the standard streams takes.

#include <cstdint>

#include "classlib/string_support.h"
#include "platform/file.h"
#include "vm/globals.h"
#include "vm/value.h"

namespace classlib {

namespace {

// Standard output as a file handle: descriptor 1 plus one.
constexpr platform::FileHandle STANDARD_OUTPUT = 2;

// Writes all count bytes unless the stream fails; false when not all went out.
bool writeWhole(const char* bytes, uint64_t count) {
    while (count != 0) {
        uint32_t chunk = count > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(count);
        int64_t written = platform::writeFile(STANDARD_OUTPUT, bytes, chunk);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        count -= static_cast<uint64_t>(written);
    }
    return true;
}

}  // namespace

// 1 when the text was written, 0 when nothing was (also for the empty text). A
// null text writes "nilptr".
void systemConsoleWrite(vm::Context*, vm::Value*, vm::Value* args, int32_t argc,
                        vm::Value* result) {
    StringArg text(argc > 0 ? &args[0] : nullptr);
    const char* bytes = text.present() ? text.data() : "nilptr";
    uint64_t count = text.present() ? text.length() : 6;
    int64_t written = 0;
    if (count != 0) {
        qostl::qoSrwLock& lock = vm::runtimeGlobals().consoleLock;
        lock.acquire();
        written = writeWhole(bytes, count) ? 1 : 0;
        lock.release();
    }
    result->setLong(written);
}

}  // namespace classlib
