// /_system_ console input and debugger output: consoleRead, createConsole and
// output. Readers take an input lock of their own, never the console lock, so
// writers on other threads go on while one waits for a line.

#include <cstdint>
#include <cstring>

#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "exec/exceptions.h"
#include "foundation/locks.h"
#include "platform/file.h"
#include "vm/context.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

// Standard input as a file handle: descriptor 0 plus one.
constexpr platform::FileHandle STANDARD_INPUT = 1;

// Standard input with a buffer of its own, read a line at a time. Only
// consoleRead reads standard input, always under the input lock.
struct InputBuffer {
    qostl::qoSrwLock lock{};
    uint8_t bytes[4096];
    uint32_t start = 0;
    uint32_t end = 0;
};

InputBuffer& standardInput() {
    // Never destroyed: a reader may still wait in it while the process ends.
    static InputBuffer* input = new InputBuffer();
    return *input;
}

// Copies at most limit bytes of one line, the newline included, into the
// destination; the count copied, or -1 at the end of the input or on a read
// error before anything was copied.
int64_t readLine(InputBuffer& input, uint8_t* destination, uint64_t limit) {
    uint64_t done = 0;
    while (done < limit) {
        if (input.start == input.end) {
            int64_t n = platform::readFile(STANDARD_INPUT, input.bytes, sizeof input.bytes);
            if (n <= 0) {
                return done == 0 ? -1 : static_cast<int64_t>(done);
            }
            input.start = 0;
            input.end = static_cast<uint32_t>(n);
        }
        uint64_t available = input.end - input.start;
        uint64_t want = limit - done < available ? limit - done : available;
        const uint8_t* from = input.bytes + input.start;
        const void* newline = std::memchr(from, '\n', want);
        uint64_t take =
            newline == nullptr
                ? want
                : static_cast<uint64_t>(static_cast<const uint8_t*>(newline) - from) + 1;
        std::memcpy(destination + done, from, take);
        input.start += static_cast<uint32_t>(take);
        done += take;
        if (newline != nullptr) {
            break;
        }
    }
    return static_cast<int64_t>(done);
}

}  // namespace

// One line into the array at the offset: at most length - 1 bytes, the newline
// included, and a zero byte after them; the count before that zero byte. -1 at
// the end of the input, on a read error and for length 0 (nothing is read).
void systemConsoleRead(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                       vm::Value* result) {
    ByteArrayArg array(systemArg(args, argc, 0));
    if (array.array() == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    int64_t offset = longArg(systemArg(args, argc, 1));
    int64_t length = longArg(systemArg(args, argc, 2));
    if (!checkRange(ctx, array.array(), offset, length)) {
        return;
    }
    if (length == 0) {
        result->setLong(-1);
        return;
    }
    uint8_t* destination = array.bytes() + offset;
    InputBuffer& input = standardInput();
    input.lock.acquire();
    int64_t count = readLine(input, destination, static_cast<uint64_t>(length) - 1);
    input.lock.release();
    if (count >= 0) {
        destination[count] = 0;
    }
    result->setLong(count);
}

// There is no console to allocate: standard output and input are always there.
void systemCreateConsole(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}

// A message event for a connected debugger; nothing is sent without one.
void systemOutput(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    StringArg text(&systemArg(args, argc, 0));
    if (ctx == nullptr || ctx->machine == nullptr || !ctx->machine->isDebuggerConnected()) {
        return;
    }
    ctx->machine->sendDebugMessage(text.present() ? text.data() : "nilptr");
}

}  // namespace classlib
