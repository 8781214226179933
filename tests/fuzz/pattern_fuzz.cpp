// The byte-pattern matcher: the input split into the pattern text (up to the
// first NUL) and the data (after it), each in a block of exactly its size, is
// matched at a few start positions and every accessor of the result is read.
// The debugger's frame-head pattern then runs over the data at the same starts,
// and what it read must agree with the bytes and with the frame scanner.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "debugger/frames.h"
#include "foundation/pattern.h"

// What the reads add up to, kept so that they are made.
int64_t fuzzSink;

namespace {

[[noreturn]] void wrong(const char* what, uint64_t value) {
    std::fprintf(stderr, "fuzz pattern: %s (%llu)\n", what, static_cast<unsigned long long>(value));
    std::abort();
}

void readResult(const qostl::PatternResult& result, uint64_t start, uint64_t length,
                uint64_t patternLength) {
    fuzzSink += result.matchStart() + result.status();
    if (result.sectionCount() > qostl::PATTERN_MAX_SECTIONS) {
        wrong("more sections than kept", result.sectionCount());
    }
    if (result.patternEnd > patternLength) {
        wrong("interpretation stopped past the pattern", result.patternEnd);
    }
    if (result.matched()) {
        if (result.matchEnd() < start || result.matchEnd() > start + length) {
            wrong("the match ends outside the data", result.matchEnd());
        }
        for (uint64_t i = 0; i < result.sectionCount(); ++i) {
            if (result.expressionStart(i) > patternLength) {
                wrong("a section's element lies past the pattern", result.expressionStart(i));
            }
            fuzzSink +=
                result.sectionStart(i) + result.sectionLength(i) + result.expressionLength(i);
        }
    }
    for (char letter : {'a', 'm', 'z', 'A', 'Z', '0', '{'}) {
        fuzzSink += result.letterValue(letter);
    }
}

uint64_t loadLittle(const uint8_t* at, uint32_t bytes) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
        value |= uint64_t{at[i]} << (8 * i);
    }
    return value;
}

// The frame head pattern over data[start, end) and the scanner over the same
// bytes.
void matchFrameHead(const std::vector<uint8_t>& data, uint64_t start) {
    qostl::PatternResult head;
    uint64_t length = data.size() - start;
    bool matched =
        qostl::PatternMatcher::match(head, data.data(), start, length, debugger::FRAME_HEAD_PATTERN,
                                     0, sizeof(debugger::FRAME_HEAD_PATTERN) - 1);
    const uint8_t* at = data.data() + start;
    bool isHead = length >= debugger::FRAME_HEAD_BYTES && at[0] == 0xFF && at[1] == 0xFE;
    if (matched != isHead) {
        wrong("the frame head pattern disagrees with the marker", start);
    }
    if (matched) {
        if (head.matchEnd() != start + debugger::FRAME_HEAD_BYTES) {
            wrong("the frame head match has the wrong end", head.matchEnd());
        }
        struct Field {
            char letter;
            uint32_t offset;
            uint32_t bytes;
        } fields[] = {{'c', 2, 2}, {'t', 4, 4}, {'l', 8, 4}};
        for (const Field& field : fields) {
            uint64_t mask = (uint64_t{1} << (8 * field.bytes)) - 1;
            auto read = static_cast<uint64_t>(head.letterValue(field.letter)) & mask;
            if (read != loadLittle(at + field.offset, field.bytes)) {
                wrong("a frame head field was read wrong", read);
            }
        }
    }
    debugger::DebugFrameView frame;
    uint64_t frameBytes = 0;
    debugger::FrameScan scan = debugger::scanFrame(at, length, frame, frameBytes);
    if (scan == debugger::FrameScan::FRAME) {
        if (!matched || frameBytes > length || frame.payload != at + debugger::FRAME_HEAD_BYTES ||
            frame.code != loadLittle(at + 2, 2) || frame.length != loadLittle(at + 8, 4)) {
            wrong("the frame scanner disagrees with the bytes", frameBytes);
        }
        if (frame.length != 0) {
            // The payload lies wholly inside the data.
            fuzzSink += frame.payload[frame.length - 1];
        }
    } else if (scan == debugger::FrameScan::BAD && isHead &&
               loadLittle(at + 8, 4) <= debugger::FRAME_MAX_PAYLOAD) {
        wrong("a frame head within the limit was refused", start);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    size_t split = 0;
    while (split < size && bytes[split] != 0) {
        ++split;
    }
    const std::vector<char> pattern(bytes, bytes + split);
    const std::vector<uint8_t> data(bytes + (split < size ? split + 1 : size), bytes + size);
    uint64_t starts[] = {0, 1, data.size() / 2};
    for (uint64_t start : starts) {
        if (start > data.size() || (start != 0 && start == starts[0])) {
            continue;
        }
        qostl::PatternResult result;
        uint64_t length = data.size() - start;
        qostl::PatternMatcher::match(result, data.data(), start, length, pattern.data(), 0,
                                     pattern.size());
        readResult(result, start, length, pattern.size());
        matchFrameHead(data, start);
    }
    return 0;
}
