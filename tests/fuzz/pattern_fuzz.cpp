// The byte-pattern matcher: the input split into the pattern text (up to the
// first NUL) and the data (after it), each in a block of exactly its size, is
// matched at a few start positions and every accessor of the result is read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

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
    }
    return 0;
}
