#pragma once
// ImageSpan: the bytes of a program image, against which every address that a
// record of the image computes is checked before it is used. A record names other
// records by displacements; a displacement that leads outside the image, or to a
// cell that is not aligned as a Value must be, marks the record as malformed.

#include <cstdint>

#include "exec/image_format.h"

namespace exec {

struct ImageSpan {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;

    ImageSpan() = default;
    ImageSpan(const uint8_t* data, uint64_t size) : begin(data), end(data + size) {}

    // Whether the n bytes at p lie inside the image.
    bool holds(const uint8_t* p, uint64_t n) const {
        auto a = reinterpret_cast<uintptr_t>(p);
        auto b = reinterpret_cast<uintptr_t>(begin);
        auto e = reinterpret_cast<uintptr_t>(end);
        return a >= b && a <= e && n <= e - a;
    }
    // anchor + displacement, computed without overflow traps; the caller checks it.
    static uint8_t* displaced(const uint8_t* anchor, int64_t displacement) {
        return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(anchor) +
                                          static_cast<uintptr_t>(displacement));
    }
    // A 32-byte Value cell inside the image, aligned to 8.
    bool holdsCell(const uint8_t* p) const {
        return holds(p, CELL_SIZE) && reinterpret_cast<uintptr_t>(p) % 8 == 0;
    }
    // The text of the ImageStringRef at ref (its displacement counted from ref),
    // checked to lie inside the image.
    bool stringRef(const uint8_t* ref, const char** text, uint64_t* length) const {
        if (!holds(ref, STRING_REF_SIZE)) {
            return false;
        }
        const uint8_t* at = displaced(ref, loadI64(ref + STRING_REF_DISPLACEMENT));
        uint32_t n = loadU32(ref + STRING_REF_LENGTH);
        if (!holds(at, n)) {
            return false;
        }
        *text = reinterpret_cast<const char*>(at);
        *length = n;
        return true;
    }
    // The bytes of the StringPoolRecord at record, checked.
    bool poolString(const uint8_t* record, const char** text, uint64_t* length) const {
        if (!holds(record, STRING_RECORD_BYTES) || loadU32(record) != STRING_RECORD_TAG) {
            return false;
        }
        uint64_t n = loadU64(record + STRING_RECORD_LENGTH);
        if (!holds(record + STRING_RECORD_BYTES, n)) {
            return false;
        }
        *text = reinterpret_cast<const char*>(record + STRING_RECORD_BYTES);
        *length = n;
        return true;
    }
};

}  // namespace exec
