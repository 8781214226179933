/*
 * Sends a whole C string to descriptor 1 or 2, calling platform::writeFile again after a short
 * write until no byte is left.
 */
#include "exec/runtime_output.h"

#include <cstring>

#include "platform/file.h"

namespace exec {

namespace {

// File handles are the descriptor plus one.
constexpr platform::FileHandle STANDARD_OUTPUT = 2;
constexpr platform::FileHandle STANDARD_ERROR = 3;

void writeAll(platform::FileHandle file, const char* text) {
    uint64_t left = std::strlen(text);
    while (left != 0) {
        uint32_t chunk = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
        int64_t written = platform::writeFile(file, text, chunk);
        // A count of zero or less ends the loop, so a failing stream cannot make it spin; the
        // callers are not told.
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<uint64_t>(written);
    }
}

}  // namespace

void writeStandardError(const char* text) {
    writeAll(STANDARD_ERROR, text);
}

void writeStandardOutput(const char* text) {
    writeAll(STANDARD_OUTPUT, text);
}

}  // namespace exec
