// The debug section parser on the input as the section, then every lookup over
// what it kept: line records with their files and methods, method records with
// their locals, global names and source file names. Source files are never read
// (the input names them).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exec/debuginfo.h"
#include "fuzz/fuzz_support.h"

// What the reads add up to, kept so that they are made.
uint64_t fuzzSink;

namespace {

// Touches every byte of a name the parser promised is NUL-terminated.
void touch(const char* name) {
    if (name != nullptr) {
        fuzzSink += std::strlen(name);
    }
}

void walkMethod(const exec::DebugInfo& info, uint64_t key) {
    exec::MethodDebugRecord method = info.findMethodRecord(key);
    if (!method) {
        return;
    }
    touch(method.name());
    fuzzSink += method.nameLength() + method.word() + method.recordSize();
    uint32_t count = method.localCount();
    for (uint32_t i = 0; i <= count && i != 0xffffffffu; ++i) {
        uint32_t length = 0;
        const char* local = method.localName(i, &length);
        if ((local == nullptr) != (i == count)) {
            __builtin_trap();
        }
        // The name ends at its last byte; a NUL inside it only shortens it.
        if (local != nullptr && std::strlen(local) > length) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::startMemory();
    {
        exec::DebugInfo info;
        const char* problem = nullptr;
        int64_t used = info.load(data, data, size, &problem);
        if (used > static_cast<int64_t>(size) || (used < 0 && problem == nullptr)) {
            __builtin_trap();
        }
        for (uint64_t i = 0; i < info.sourceFileCount() + 1; ++i) {
            const char* name = info.sourceFileName(i);
            touch(name);
            if (name != nullptr && info.findSourceFile(name) < 0) {
                __builtin_trap();
            }
        }
        for (auto it = info.lineRecords().begin(); it != info.lineRecords().end(); ++it) {
            uint64_t offset = static_cast<uint64_t>(it.key());
            exec::LineRecord line = info.findLineRecord(offset);
            if (!line) {
                __builtin_trap();
            }
            if (offset <= size &&
                info.findLineRecordAt(data + offset).address() != line.address()) {
                __builtin_trap();
            }
            fuzzSink += line.line() + line.column();
            touch(info.sourceFileName(line.file()));
            if (line.isInsideMethod()) {
                walkMethod(info, line.methodKey());
            }
        }
        for (auto it = info.methodRecords().begin(); it != info.methodRecords().end(); ++it) {
            walkMethod(info, static_cast<uint64_t>(it.key()));
        }
        for (auto it = info.globalNameRecords().begin(); it != info.globalNameRecords().end();
             ++it) {
            exec::GlobalNameRecord global = info.findGlobalName(static_cast<uint64_t>(it.key()));
            if (!global) {
                __builtin_trap();
            }
            touch(global.name());
            fuzzSink += global.nameLength() + global.codeOffset();
        }
        info.clearSourceCache();
    }
    fuzz::checkNothingGrew("debuginfo");
    return 0;
}
