/*
 * Turns argument cells into plain C++ values and native outcomes back into a result cell. A
 * StringArg fixes its pointer and length once, at construction, and its other readers work from
 * that pair, so it must outlive every pointer taken from it. Editing natives go through copyText,
 * change the copy and end in storeString, which uses the copy up. Failed allocations in copyText
 * and storeJoined raise here, while insertExact and appendExact only return false and leave
 * raising to their caller.
 */
#include "classlib/string_support.h"

#include <cstring>

#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "vm/array.h"
#include "vm/object.h"

namespace classlib {

StringArg::StringArg(vm::Value* cell) {
    if (cell == nullptr) {
        return;
    }
    vm::Value* source = cell;
    if (cell->isShared()) {
        // Type, pointer and length are then all read from this one copy, so they belong together
        // even if the shared cell is rewritten meanwhile.
        hold_.assign(*cell);
        source = &hold_;
    }
    if (source->typeCode() == vm::TYPE_STRING && source->textPayload() != nullptr) {
        data_ = source->textPayload();
        length_ = source->length;
    }
    // The view stays unbuilt (all fields 0) until view() is asked for.
}

StringArg::~StringArg() {
    // The view may point into the buffer that the hold keeps alive, so its fields go first.
    view_.resetFields();
    hold_.clear();
}

uint64_t StringArg::cLength() const {
    if (data_ == nullptr) {
        return 0;
    }
    // The terminator lies outside the searched range: five bytes 'ab', zero, 'cd' give 2, and
    // 'abc' gives 3.
    const void* zero = std::memchr(data_, 0, length_);
    return zero == nullptr ? length_
                           : static_cast<uint64_t>(static_cast<const char*>(zero) - data_);
}

const qostl::qoString& StringArg::view() {
    if (view_.data == nullptr && data_ != nullptr) {
        // The bytes and their NUL, marked as a block this view does not own.
        view_.initBorrowed(qostl::qoStringView{const_cast<char*>(data_), length_ + 1, length_,
                                               qostl::qoString::BORROWED});
    }
    return view_;
}

uint64_t positionArg(vm::Value* cell) {
    uint64_t value = ~uint64_t{0};
    if (cell != nullptr) {
        cell->getUnsignedLong(value);
    }
    return value;
}

char charArg(vm::Value* cell) {
    char value = 0;
    if (cell != nullptr) {
        cell->toChar(value);
    }
    return value;
}

bool boolArg(vm::Value* cell) {
    bool value = false;
    if (cell != nullptr) {
        cell->getBool(value);
    }
    return value;
}

vm::Array* arrayIn(vm::Value* cell) {
    if (cell == nullptr || cell->typeCode() != vm::TYPE_OBJECT) {
        return nullptr;
    }
    vm::Object* object = cell->objectPayload();
    return object != nullptr && object->isArray() ? static_cast<vm::Array*>(object) : nullptr;
}

void storeString(vm::Context* ctx, vm::Value* result, qostl::qoString& text) {
    result->setQoString(ctx, text);
    text.destroy();
}

void storeBytes(vm::Context* ctx, vm::Value* result, const char* bytes, uint64_t count) {
    result->setString(ctx, bytes, count);
}

bool insertExact(qostl::qoString& text, uint64_t position, const char* bytes, uint64_t count) {
    // Returns before initEmpty, so a string without a buffer stays without one.
    if (count == 0) {
        return true;
    }
    if (text.data == nullptr && !text.initEmpty()) {
        return false;
    }
    // The NUL at the text's end moves along with the bytes behind the position.
    if (text.bytes().insert(position, bytes, count) == 0) {
        return false;
    }
    // Counted only after the insert succeeded: two bytes put into 'abc' at 1 make the length 5.
    text.length += count;
    return true;
}

bool appendExact(qostl::qoString& text, const char* bytes, uint64_t count) {
    return insertExact(text, text.length, bytes, count);
}

void storeJoined(vm::Context* ctx, vm::Value* result, const char* a, uint64_t na, const char* b,
                 uint64_t nb, const char* c, uint64_t nc) {
    // Short results, the common case, cost no block of their own.
    constexpr uint64_t SHORT = 256;
    char local[SHORT];
    uint64_t total = na + nb + nc;
    char* block = local;
    if (total > SHORT) {
        block = static_cast<char*>(qostl::qoAlloc(total));
        if (block == nullptr) {
            exec::throwOutOfMemory(ctx);
            return;
        }
    }
    // Empty runs are skipped because memcpy must not get a null pointer, even for zero bytes. Runs
    // of 2, 3 and 1 bytes land at offsets 0, 2 and 5.
    if (na != 0) {
        std::memcpy(block, a, na);
    }
    if (nb != 0) {
        std::memcpy(block + na, b, nb);
    }
    if (nc != 0) {
        std::memcpy(block + na + nb, c, nc);
    }
    result->setString(ctx, block, total);
    if (block != local) {
        qostl::qoFree(block);
    }
}

bool copyText(vm::Context* ctx, const StringArg& text, qostl::qoString& out) {
    if (!out.initFromBytes(text.data() != nullptr ? text.data() : "", text.length())) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    return true;
}

void raiseTextIsNull(vm::Context* ctx) {
    exec::throwIllegalArgument(ctx, "text is nilptr");
}

}  // namespace classlib
