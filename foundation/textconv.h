#pragma once
// Text conversion among the runtime's three encodings (the ANSI code page of the
// process, UTF-8 and UTF-16) and between arbitrary named charsets.
//
// The code-page conversions replace what they cannot decode (U+FFFD) instead of
// failing. The ANSI code page is UTF-8 here, so ANSI and UTF-8 text are the same
// bytes, but a conversion between them still passes through UTF-16 and so repairs
// ill-formed input. Input lengths are 32-bit counts in input units; -1 means the
// input ends with a NUL, which is converted and counted too.

#include <cstdint>

#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace qostl {

// Encoding codes of the code-page conversions.
constexpr int32_t ENCODING_ANSI = 0;
constexpr int32_t ENCODING_UTF8 = 1;
constexpr int32_t ENCODING_UTF16 = 2;  // little-endian 16-bit units

// Code-page primitives. Each returns the number of output units the conversion
// needs, and converts into output only when output is given and capacity (in output
// units) is at least that number; 0 when the input cannot be converted (a length of
// 0 or below -1, a null input, a result too long).
int32_t ansiToWide(const char* input, int32_t length, char16_t* output, int32_t capacity);
int32_t utf8ToWide(const char* input, int32_t length, char16_t* output, int32_t capacity);
int32_t wideToAnsi(const char16_t* input, int32_t length, char* output, int32_t capacity);
int32_t wideToUtf8(const char16_t* input, int32_t length, char* output, int32_t capacity);
// Through one temporary UTF-16 block; 0 also when that block cannot be had.
int32_t ansiToUtf8(const char* input, int32_t length, char* output, int32_t capacity);
int32_t utf8ToAnsi(const char* input, int32_t length, char* output, int32_t capacity);

// Allocating converters for the pairs 0->1, 0->2, 1->0, 1->2, 2->0 and 2->1. The
// block comes from qoAlloc, is zero-filled before the conversion and belongs to the
// caller; *outCount receives its length in output units. A conversion that fails
// gives the zero-size block and count 0. Equal or unknown codes give null and leave
// *outCount alone; null with *outCount 0 also when no block could be had. The fifth
// argument is not used.
//
// convertEncoding is meant for byte output, convertEncodingWide for UTF-16 output;
// either sizes its block for the output it is asked for.
char* convertEncoding(int32_t from, const void* input, int32_t length, int32_t to, int32_t unused,
                      int32_t* outCount);
char16_t* convertEncodingWide(int32_t from, const void* input, int32_t length, int32_t to,
                              int32_t unused, int32_t* outCount);

// Appends count bytes in encoding `from` to the string's text, converted to the byte
// encoding `to` (ANSI or UTF-8); equal encodings append the bytes unchanged. The
// string recounts afterwards, so a NUL in the converted text ends it. False when the
// pair is not supported, count exceeds INT32_MAX or the string could not grow.
bool appendConvertedText(qoString& out, int32_t from, const char* bytes, uint64_t count,
                         int32_t to);

// Charset conversions through the charset library, in 1024-byte output chunks that
// are appended as they are produced: convertCharset appends each chunk to the text
// (qoString::appendBytes, so a NUL produced ends the text), convertCharsetToBytes to
// the byte vector unchanged. The target name may carry "//TRANSLIT" or "//IGNORE".
// True when all input was converted (also for an empty input). False, with the
// output untouched, when a name is unknown; false, with the chunks of earlier calls
// kept and the failing call's bytes dropped, on an invalid or incomplete sequence
// or when the output could not grow. No closing shift sequence is written.
bool convertCharset(const void* input, uint64_t count, qoString& out, const char* from,
                    const char* to);
bool convertCharsetToBytes(const void* input, uint64_t count, qoVector<char>& out, const char* from,
                           const char* to);

}  // namespace qostl
