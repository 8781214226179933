#pragma once
// The byte-pattern matcher: a small pattern language for binary data, read
// straight from its text. A pattern is a run of elements with no blanks between:
//
//   ?             any one byte
//   [tests]       one data byte per test: an optional operator ! ^ & | < > ~
//                 and two hexadecimal digits ("[FFFE]", "[<20>7E]", "[!00]")
//   {x:format}    a numeric field stored under the letter x; the format holds
//                 "BE" (big-endian), "LB" (nibbles swapped), "A" (decimal text),
//                 "H" (hexadecimal text), "R" (text read backwards)
//   (pattern)     a group, matched at the current position
//   *<len:e>      skip e bytes
//   *  .          search: the rest of the pattern is tried at each position from
//                 here on, the first that matches taken ('.' records no section)
//   |             the next element is an alternative to the previous one
//   &             ends a pending alternative
//
// An element may carry an attribute block "<name:expr,...>" with the names max,
// min, len and rep; an expression is 32-bit integer arithmetic (+ - * /, with
// parentheses) over decimal numbers and the letters a to z.
//
// A match is anchored at its start. It reports where the match ended, a section
// for each element that matched (up to 256, in data order; further ones are not
// kept) and the values of the letters. Nesting of groups and searches and of
// parentheses in expressions is limited to PATTERN_MAX_DEPTH levels each; deeper
// patterns are errors, and so is a match that runs more elements than its data
// can back (PATTERN_BASE_STEPS). Nothing is allocated and nothing outside the
// pattern's and the data's ranges is read.

#include <cstdint>

namespace qostl {

constexpr uint32_t PATTERN_MAX_SECTIONS = 256;
constexpr uint32_t PATTERN_MAX_DEPTH = 32;
// A match runs at most PATTERN_BASE_STEPS + PATTERN_STEPS_PER_BYTE * (length + 1)
// elements (each repetition and each search position counts); past that it is an
// error.
constexpr uint64_t PATTERN_BASE_STEPS = 1000000;
constexpr uint64_t PATTERN_STEPS_PER_BYTE = 64;

// Match outcomes, kept in PatternResult's status.
constexpr int32_t PATTERN_MATCHED = 0;
constexpr int32_t PATTERN_NO_MATCH = -1;
constexpr int32_t PATTERN_ERROR = -2;

// Values of the letters a to z: bit i of the mask is set when letter i has one.
// A lookup that finds no value here continues in the parent table; 0 when the
// chain ends.
struct PatternLetters {
    int64_t values[26];
    uint32_t mask;
    const PatternLetters* parent;

    int64_t lookup(int32_t index) const;
};

// Where an element stands in the pattern text.
struct PatternSection {
    uint64_t patternOffset;
    uint64_t patternLength;
};

// What a match found; the caller owns it. Pattern offsets count from the
// beginning of the pattern buffer, data offsets from the beginning of the data.
struct PatternResult {
    uint64_t endPosition;  // data offset where the match ended
    uint64_t patternEnd;   // pattern offset where interpretation stopped
    int32_t code;          // PATTERN_MATCHED, PATTERN_NO_MATCH or PATTERN_ERROR
    uint64_t sectionStarts[PATTERN_MAX_SECTIONS];
    PatternSection sections[PATTERN_MAX_SECTIONS];
    uint64_t recorded;  // sections kept, at most PATTERN_MAX_SECTIONS
    PatternLetters letters;

    PatternResult();

    bool matched() const { return code == PATTERN_MATCHED; }
    int32_t status() const { return code; }
    // The first section's data offset; -1 without a match or without sections.
    int64_t matchStart() const;
    uint64_t matchEnd() const { return endPosition; }
    uint64_t sectionCount() const { return recorded; }
    // The section accessors take i below sectionCount(); they do not check it.
    uint64_t sectionStart(uint64_t i) const { return sectionStarts[i]; }
    // Up to the next section's start, or to the end position for the last.
    uint64_t sectionLength(uint64_t i) const;
    uint64_t expressionStart(uint64_t i) const { return sections[i].patternOffset; }
    // Up to the next section's pattern offset, or to the pattern end for the last.
    uint64_t expressionLength(uint64_t i) const;
    // A to Z are taken as a to z; any other character gives 0.
    int64_t letterValue(char letter) const;
};

struct PatternMatcher {
    // Matches the pattern text pattern[patternStart, patternStart + patternLength)
    // at data[start], with data[start + length] as the data end, and fills the
    // result. An empty or null pattern, or one whose last byte is '*', is an error.
    // True when the status is PATTERN_MATCHED.
    static bool match(PatternResult& result, const uint8_t* data, uint64_t start, uint64_t length,
                      const char* pattern, uint64_t patternStart, uint64_t patternLength);
};

}  // namespace qostl
