#pragma once
// What the /_system_ natives share: arguments read from the argument cells, the
// byte arrays that file and console reads and writes work on, and the range
// check of an offset and a length against such an array.

#include <cstdint>

#include "classlib/string_support.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/value.h"

namespace vm {
class Context;
}

namespace classlib {

// Argument i, or a null cell when the call has fewer arguments.
vm::Value& systemArg(vm::Value* args, int32_t argc, int32_t i);
int64_t longArg(vm::Value& cell);
int32_t intArg(vm::Value& cell);

// A String argument whose bytes can name a path: present and without a zero
// byte inside, which the file system would take for the path's end.
bool isPathText(const StringArg& text);

// The byte array an argument holds, kept alive for the call. An array of String
// or object elements has no bytes and counts as none, as a null does.
class ByteArrayArg {
public:
    explicit ByteArrayArg(vm::Value& cell);
    ByteArrayArg(const ByteArrayArg&) = delete;
    ByteArrayArg& operator=(const ByteArrayArg&) = delete;

    vm::Array* array() const { return array_; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(array_->dataPointer()); }

private:
    vm::HeldObject held_;
    vm::Array* array_ = nullptr;
};

// Raises the range error unless 0 <= offset, 0 <= length and offset + length is
// within the array's element count; the sum is never formed, so it cannot
// overflow.
bool checkRange(vm::Context* ctx, vm::Array* array, int64_t offset, int64_t length);

}  // namespace classlib
