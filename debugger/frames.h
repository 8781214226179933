#pragma once
// The debugger protocol's frame, the unit of everything sent after the
// handshake, in both directions (little-endian):
//
//   +0  u8   0xFF         +1  u8  0xFE
//   +2  u16  code         +4  u32 tag (a thread id, 0 or 0xFFFFFFFF)
//   +8  u32  payload length n, at most FRAME_MAX_PAYLOAD
//   +12 n    payload: compact JSON text, or nothing when n is 0
//
// And the handshake lines: the debugger's greeting (18 bytes, alone in its first
// write), the agent's answer (22 bytes) and the attach acknowledgement (5 bytes).

#include <cstdint>

#include "foundation/qovector.h"

namespace debugger {

constexpr uint32_t FRAME_HEAD_BYTES = 12;
// A head announcing more than this ends the connection: nothing the debugger
// sends comes near it, and the receive buffer must not grow without end.
constexpr uint32_t FRAME_MAX_PAYLOAD = 16u << 20;

constexpr char HANDSHAKE_GREETING[] = "TMVDBG-DEBUGGEE 1\n";
constexpr char HANDSHAKE_ANSWER[] = "TMVDBG-DEBUGGER-CLI 1\n";
constexpr char ATTACH_ACKNOWLEDGEMENT[] = "TMVOK";
static_assert(sizeof(HANDSHAKE_GREETING) - 1 == 18);
static_assert(sizeof(HANDSHAKE_ANSWER) - 1 == 22);
static_assert(sizeof(ATTACH_ACKNOWLEDGEMENT) - 1 == 5);

// The frame head as a byte pattern: the marker, then code, tag and length,
// little-endian, in the letters c, t and l.
constexpr char FRAME_HEAD_PATTERN[] = "[FFFE]{c:LEBB}<len:2>{t:LEBB}<len:4>{l:LEBB}<len:4>";

struct DebugFrameView {
    uint16_t code = 0;
    uint32_t tag = 0;
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
};

enum class FrameScan : int32_t {
    FRAME,      // a whole frame lies at the front
    NEED_MORE,  // the front may still become a frame
    BAD,        // the front can never begin a frame
};

// Looks at the bytes at data[0, size): a whole frame there fills frame and
// frameBytes (head and payload).
FrameScan scanFrame(const uint8_t* data, uint64_t size, DebugFrameView& frame,
                    uint64_t& frameBytes);

// Appends one frame to out; false, with out as it was, when memory ran out.
bool appendFrame(qostl::qoVector<uint8_t>& out, uint16_t code, uint32_t tag, const char* payload,
                 uint32_t length);

}  // namespace debugger
