#pragma once
// The natives of /Base64 and the two routines they share. The encoder writes the
// standard alphabet with "=" padding and, on request, CR LF after every 76
// characters; the decoder is lenient and never reports malformed text.

#include <cstdint>

#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace vm {
class Context;
struct Value;
}  // namespace vm

namespace classlib {

// The length of the text of count bytes, line breaks included, in 64 bits.
uint64_t base64EncodedLength(uint64_t count, bool lineBreaks);
// Appends the text of the bytes; false when the string could not grow.
bool base64Encode(const uint8_t* bytes, uint64_t count, bool lineBreaks, qostl::qoString& text);
// Appends the decoded bytes of the text's length bytes; false when the vector
// could not grow.
bool base64Decode(const char* text, uint64_t length, qostl::qoVector<char>& bytes);

void base64EncodeToString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                          vm::Value* result);
void base64EncodeToStringRange(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                               vm::Value* result);
void base64DecodeString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value* result);

}  // namespace classlib
