#pragma once
// DebugInfo: the image's debug section (source files, line records, global
// names, method and local names) and the cache of source files read for reports.
// This first step keeps the section and the cache's life; the parser, the look-ups
// and the source cache itself come with the debug information.

#include <cstdint>

namespace exec {

class DebugInfo {
public:
    // Takes the debug section; the bytes it consumed, or -1 when it cannot be
    // parsed (this step keeps the section and parses nothing).
    int64_t load(const uint8_t* section, uint64_t bytesLeft);

    const uint8_t* section() const { return section_; }
    uint64_t sectionBytes() const { return sectionBytes_; }

    // Empties the cache of source files (at shut-down).
    void clearSourceCache();

private:
    const uint8_t* section_ = nullptr;
    uint64_t sectionBytes_ = 0;
};

}  // namespace exec
