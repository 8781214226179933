// The zip engine reading an archive from a byte stream over the input: the
// central directory is indexed, each entry is looked up by its name, and every
// entry's local header is read and its data inflated (or copied) to the end.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/stream.h"
#include "foundation/zip.h"
#include "fuzz/fuzz_support.h"

namespace {

// An entry's data may be much larger than the archive; the reading stops there.
constexpr uint64_t MAX_DELIVERED = uint64_t(64) << 20;

void readEntry(const qostl::ZipRecord& entry) {
    qostl::ZipCodec codec;
    if (entry.openLocal(codec) != 0 || !codec.openRead()) {
        return;
    }
    static uint8_t buffer[qostl::ZIP_CHUNK];
    uint64_t delivered = 0;
    int32_t n;
    while ((n = codec.read(buffer, sizeof buffer)) > 0) {
        if (uint32_t(n) > sizeof buffer) {
            __builtin_trap();
        }
        delivered += uint64_t(n);
        if (delivered > MAX_DELIVERED) {
            break;
        }
    }
    codec.closeRead();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::startMemory();
    {
        qostl::qoByteStream source(data, size, true);
        qostl::qoZipArchive archive;
        if (archive.open(&source)) {
            for (uint64_t i = 0; i < archive.entryCount(); ++i) {
                const qostl::ZipRecord* entry = archive.entryAt(i);
                // A name without a NUL inside it finds an entry (maybe a later
                // one of the same name).
                const char* name = entry->name.data;
                if (name != nullptr && std::strlen(name) == entry->name.length &&
                    archive.findEntry(name) == nullptr) {
                    __builtin_trap();
                }
                readEntry(*entry);
            }
        }
        archive.close();
    }
    fuzz::checkNothingGrew("zip");
    return 0;
}
