/*
 * Finds and builds the protocol's frames in plain byte buffers, keeping no state between calls.
 * The scan judges the front of a buffer and hands back a view into it, while the append writes a
 * head and its payload at the end of a vector.
 */
#include "debugger/frames.h"

#include <cstring>

#include "foundation/pattern.h"

namespace debugger {

namespace {

uint32_t loadU32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

FrameScan scanFrame(const uint8_t* data, uint64_t size, DebugFrameView& frame,
                    uint64_t& frameBytes) {
    if (size == 0) {
        return FrameScan::NEED_MORE;
    }
    // A wrong marker byte is refused as soon as it is there, so a single byte other than 0xFF is
    // already BAD instead of NEED_MORE.
    if (data[0] != 0xFF || (size >= 2 && data[1] != 0xFE)) {
        return FrameScan::BAD;
    }
    if (size < FRAME_HEAD_BYTES) {
        return FrameScan::NEED_MORE;
    }
    // The length is read from the bytes again as an unsigned number; the
    // pattern's letters are signed.
    qostl::PatternResult head;
    if (!qostl::PatternMatcher::match(head, data, 0, FRAME_HEAD_BYTES, FRAME_HEAD_PATTERN, 0,
                                      sizeof(FRAME_HEAD_PATTERN) - 1)) {
        return FrameScan::BAD;
    }
    uint32_t length = loadU32(data + 8);
    if (length > FRAME_MAX_PAYLOAD) {
        return FrameScan::BAD;
    }
    // The subtraction cannot wrap, since size is at least 12 here.
    if (size - FRAME_HEAD_BYTES < length) {
        return FrameScan::NEED_MORE;
    }
    frame.code = static_cast<uint16_t>(head.letterValue('c'));
    frame.tag = static_cast<uint32_t>(head.letterValue('t'));
    // The payload is not copied, so the view is good only while the caller's buffer stays unmoved
    // and unchanged.
    frame.payload = data + FRAME_HEAD_BYTES;
    frame.length = length;
    frameBytes = FRAME_HEAD_BYTES + static_cast<uint64_t>(length);
    return FrameScan::FRAME;
}

bool appendFrame(qostl::qoVector<uint8_t>& out, uint16_t code, uint32_t tag, const char* payload,
                 uint32_t length) {
    uint8_t head[FRAME_HEAD_BYTES] = {0xFF, 0xFE};
    std::memcpy(head + 2, &code, 2);
    std::memcpy(head + 4, &tag, 4);
    std::memcpy(head + 8, &length, 4);
    uint64_t before = out.size;
    if (out.append(head, FRAME_HEAD_BYTES) == 0 && FRAME_HEAD_BYTES != 0) {
        return false;
    }
    if (length != 0 && out.append(reinterpret_cast<const uint8_t*>(payload), length) == 0) {
        // The head is already in, so out is cut back to its earlier size.
        out.eraseRange(before, out.size - before);
        return false;
    }
    return true;
}

}  // namespace debugger
