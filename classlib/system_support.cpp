/*
 * Turns a native's argument cells into plain values and byte arrays: systemArg picks the cell, the
 * readers convert it, and checkRange has to pass before an offset is added to the array's bytes.
 */
#include "classlib/system_support.h"

#include "exec/exceptions.h"

namespace classlib {

namespace {

// Stands for a missing argument; it stays null, since no native writes to it.
vm::Value noArgument;

}  // namespace

vm::Value& systemArg(vm::Value* args, int32_t argc, int32_t i) {
    if (args == nullptr || i >= argc) {
        return noArgument;
    }
    return args[i];
}

int64_t longArg(vm::Value& cell) {
    int64_t value = 0;
    cell.getLong(value);
    return value;
}

int32_t intArg(vm::Value& cell) {
    int32_t value = 0;
    cell.getInt(value);
    return value;
}

bool isPathText(const StringArg& text) {
    // cLength stops at the first zero byte: for a, zero, b it is 1 against a length of 3.
    return text.present() && text.cLength() == text.length();
}

ByteArrayArg::ByteArrayArg(vm::Value& cell) : held_(cell) {
    vm::Object* object = held_.get();
    if (object == nullptr || !object->isArray()) {
        return;
    }
    auto* candidate = static_cast<vm::Array*>(object);
    // An empty array passes whatever its element type, as it has no element to touch.
    if (candidate->hasPrimitiveStorage() || candidate->length() == 0) {
        array_ = candidate;
    }
}

bool checkRange(vm::Context* ctx, vm::Array* array, int64_t offset, int64_t length) {
    int64_t count = array->length();
    // Testing offset first keeps count - offset from going negative. With count 10, offset 8
    // allows length 2 but not 3, and offset 10 allows only 0.
    if (offset < 0 || length < 0 || offset > count || length > count - offset) {
        exec::throwIndexOutOfBoundsRange(ctx, array, offset, length);
        return false;
    }
    return true;
}

}  // namespace classlib
