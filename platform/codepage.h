#pragma once
// Conversion between multi-byte text and UTF-16 units, standing in for the system's
// code-page conversion calls with flags 0. The ANSI code page of the process is UTF-8,
// so both code pages this layer knows convert the same way.
//
// Both calls follow one calling pattern: with a null output and capacity 0 they return
// the number of output units the conversion needs; with an output and a capacity of at
// least that number they convert in one pass and return it. They return 0 on failure:
// an unknown code page, a null input, an input length of 0 or below -1, a null output
// with a non-zero capacity (or the reverse), a capacity that is too small (the output
// then holds the units that fitted, as far as whole characters go), or a result longer
// than INT32_MAX units. An input length of -1 means the input ends with a NUL, which
// is converted and counted too.
//
// Invalid input is replaced, never refused: each maximal ill-formed UTF-8 subsequence
// becomes one U+FFFD, and an unpaired surrogate becomes the UTF-8 form of U+FFFD.

#include <cstdint>

namespace platform {

// The code page numbers of the calls: 0 names the process's ANSI code page.
constexpr uint32_t CODE_PAGE_ANSI = 0;
constexpr uint32_t CODE_PAGE_UTF8 = 65001;

// The code page the process uses for ANSI text, and its charset name.
uint32_t ansiCodePage();
const char* ansiCodePageName();

// Multi-byte text (inputLength bytes) to UTF-16 (outputCapacity units).
int32_t multiByteToWide(uint32_t codePage, const char* input, int32_t inputLength, char16_t* output,
                        int32_t outputCapacity);

// UTF-16 units (inputLength units) to multi-byte text (outputCapacity bytes).
int32_t wideToMultiByte(uint32_t codePage, const char16_t* input, int32_t inputLength, char* output,
                        int32_t outputCapacity);

}  // namespace platform
