// The /String natives that make strings, convert them to and from charsets, read
// and compare them, and glue text together: the constructors, length, charAt,
// equals, equalsIgnoreCase, upper, lower, getBytes, toCharArray, the + operators,
// append, insert and fill.

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "classlib/string_support.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/printf.h"
#include "foundation/qostring.h"
#include "foundation/textconv.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/context.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

// fill makes at most this many bytes.
constexpr int64_t FILL_LIMIT = 0x100000;

// The array argument of a constructor, kept alive for the call.
struct ArrayArg {
    vm::HeldObject held;
    vm::Array* array = nullptr;

    explicit ArrayArg(vm::Value* cell) : held(*cell) {
        vm::Object* object = held.get();
        if (object != nullptr && object->isArray()) {
            array = static_cast<vm::Array*>(object);
        }
    }
    const char* bytes() const { return static_cast<const char*>(array->dataPointer()); }
};

int64_t longArg(vm::Value* cell) {
    int64_t value = -1;
    cell->getLong(value);
    return value;
}

// The range of a range constructor against the array's n elements; false after
// raising /IndexOutOfBoundsException naming the offset, the count or both.
bool checkRange(vm::Context* ctx, vm::Array* array, int64_t offset, int64_t count) {
    int64_t n = array->length();
    if (offset < 0 || offset > n) {
        exec::throwIndexOutOfBounds(ctx, array, offset);
        return false;
    }
    if (count < 0 || count > n) {
        exec::throwIndexOutOfBounds(ctx, array, count);
        return false;
    }
    if (offset + count > n) {
        exec::throwIndexOutOfBoundsRange(ctx, array, offset, count);
        return false;
    }
    return true;
}

// The offset and count in args[1] and args[2], checked against the array.
bool rangeArgs(vm::Context* ctx, vm::Array* array, vm::Value* args, int64_t& offset,
               int64_t& count) {
    offset = longArg(&args[1]);
    count = longArg(&args[2]);
    return checkRange(ctx, array, offset, count);
}

// The same for the array of a range constructor, which raises "data is null"
// when there is none.
bool arrayRangeArgs(vm::Context* ctx, const ArrayArg& data, vm::Value* args, int64_t& offset,
                    int64_t& count) {
    if (data.array == nullptr) {
        exec::throwIllegalArgument(ctx, "data is null");
        return false;
    }
    return rangeArgs(ctx, data.array, args, offset, count);
}

// The receiver takes the text, then R0 takes the receiver.
void finishConstruct(vm::Context* ctx, vm::Value* self, vm::Value* result, const char* bytes,
                     uint64_t count) {
    if (self->setString(ctx, bytes, count)) {
        result->assign(*self);
    }
}

// Converts count bytes from the charset to UTF-8 and constructs from the result;
// a failed conversion raises with the message made from the pattern, which takes
// the charset name when nameInMessage is set and then the errno.
void constructConverted(vm::Context* ctx, vm::Value* self, vm::Value* result, const char* bytes,
                        uint64_t count, const char* charset, const char* pattern,
                        bool nameInMessage) {
    qostl::qoString text;
    text.initEmpty();
    errno = 0;
    if (!qostl::convertCharset(bytes, count, text, charset, "UTF-8")) {
        int error = errno;
        text.destroy();
        qostl::qoString message = nameInMessage ? qostl::formatToString(pattern, charset, error)
                                                : qostl::formatToString(pattern, error);
        exec::throwIllegalArgumentString(ctx, message);
        message.destroy();
        return;
    }
    finishConstruct(ctx, self, result, text.data, text.length);
    text.destroy();
}

// A new array of the element type taking over the block of byteCount bytes, or
// a copy of nothing when there are none; R0 holds it when it could be made.
void storeAdoptedArray(vm::Context* ctx, vm::Value* result, uint8_t typeCode,
                       qostl::qoVector<char>& block) {
    vm::Array* array = ctx->machine != nullptr ? ctx->machine->newArray() : nullptr;
    if (array == nullptr) {
        block.destroy();
        exec::throwOutOfMemory(ctx);
        return;
    }
    bool made;
    if (block.size == 0) {
        block.destroy();
        made = array->initFromBytes(ctx, typeCode, "", 0);
    } else {
        uint64_t count = block.size;
        void* data = block.data;
        block.resetFields();
        made = array->adoptBuffer(ctx, typeCode, data, count);
        if (!made) {
            qostl::qoFree(data);
        }
    }
    if (made) {
        result->setObject(array);
    }
    vm::releaseRef(array);
}

// The decimal digits of the value in the buffer (at most 20 and a sign).
uint64_t decimalText(int64_t value, char (&buffer)[32]) {
    qostl::qoVector<char> target;
    target.data = buffer;
    target.size = sizeof buffer;
    target.capacity = qostl::qoVector<char>::BORROWED;
    uint64_t n = qostl::printfWriteInt64(target, 0, 0, value, 10, -1, -1, qostl::PRINTF_SIGNED);
    target.resetFields();
    return n;
}

// The text the + operator appends for its argument, by the argument's run-time
// type: in the buffer, in the other String, or in the heap string for a double.
// False when the type has no text.
struct ConcatText {
    const char* bytes = nullptr;
    uint64_t length = 0;
    char buffer[32];
    qostl::qoString heap;

    ~ConcatText() { heap.destroy(); }

    bool read(vm::Value* arg, StringArg& other) {
        uint8_t type = arg == nullptr ? uint8_t{vm::TYPE_NULL} : arg->typeCode();
        switch (type) {
            case vm::TYPE_NULL:
                return literal("nilptr", 6);
            case vm::TYPE_BYTE: {
                uint8_t byte = 0;
                arg->getByte(byte);
                buffer[0] = qostl::upperHexDigit(byte >> 4);
                buffer[1] = qostl::upperHexDigit(byte);
                return inBuffer(2);
            }
            case vm::TYPE_CHAR:
                buffer[0] = charArg(arg);
                return inBuffer(1);
            case vm::TYPE_SHORT:
            case vm::TYPE_INT: {
                int32_t value = 0;
                arg->getInt(value);
                return inBuffer(decimalText(value, buffer));
            }
            case vm::TYPE_LONG: {
                int64_t value = 0;
                arg->getLong(value);
                return inBuffer(decimalText(value, buffer));
            }
            case vm::TYPE_DOUBLE: {
                double value = 0;
                arg->getDouble(value);
                heap = qostl::formatToString("%.15f", value);
                if (heap.length >= 4 && std::memcmp(heap.data + heap.length - 4, "#INF", 4) == 0) {
                    heap.destroy();
                    heap = qostl::formatToString("%.15e", value);
                }
                return literal(heap.data, heap.length);
            }
            case vm::TYPE_BOOL: {
                bool value = false;
                arg->getBool(value);
                return value ? literal("true", 4) : literal("false", 5);
            }
            case vm::TYPE_STRING:
                return literal(other.data(), other.length());
            default:
                return false;
        }
    }

private:
    bool literal(const char* text, uint64_t n) {
        bytes = text;
        length = n;
        return true;
    }
    bool inBuffer(uint64_t n) { return literal(buffer, n); }
};

// The receiver with count bytes inserted at the position (count 0 inserts
// nothing); the receiver's own bytes are all kept and counted.
void storeInserted(vm::Context* ctx, const StringArg& text, vm::Value* result, uint64_t position,
                   const char* bytes, uint64_t count) {
    storeJoined(ctx, result, text.data(), position, bytes, count, text.data() + position,
                text.length() - position);
}

bool isAscii(const char* bytes, uint64_t n) {
    uint8_t any = 0;
    for (uint64_t i = 0; i < n; ++i) {
        any |= static_cast<uint8_t>(bytes[i]);
    }
    return (any & 0x80) == 0;
}

// ASCII text in UTF-16LE is each byte followed by a zero byte: the charset
// library's result, made without it.
bool widenAscii(const StringArg& text, const char* charset, qostl::qoVector<char>& block) {
    constexpr char UTF16LE[] = "UTF-16LE";
    if (qostl::compareNoCase(charset, qostl::cStringLength(charset), UTF16LE, sizeof UTF16LE - 1) !=
            0 ||
        !isAscii(text.data(), text.length()) || !block.resize(text.length() * 2)) {
        return false;
    }
    for (uint64_t i = 0; i < text.length(); ++i) {
        block.data[2 * i] = text.data()[i];
        block.data[2 * i + 1] = 0;
    }
    return true;
}

void convertToArray(vm::Context* ctx, vm::Value* self, vm::Value* result, uint8_t typeCode,
                    const char* charset, const char* failure) {
    StringArg text(self);
    qostl::qoVector<char> block;
    if (text.length() != 0 && widenAscii(text, charset, block)) {
        storeAdoptedArray(ctx, result, typeCode, block);
        return;
    }
    // Room for the usual results up front, so the conversion's chunks seldom
    // move the block: two bytes per input byte, and a mark.
    block.reserveMore(text.length() * 2 + 4);
    if (!qostl::convertCharsetToBytes(text.data(), text.length(), block, "UTF-8", charset)) {
        block.destroy();
        qostl::qoString message;
        message.initFromCString(failure);
        message.appendCString(charset);
        exec::throwIllegalArgumentString(ctx, message);
        message.destroy();
        return;
    }
    storeAdoptedArray(ctx, result, typeCode, block);
}

// Raises /IllegalArgumentException with the text, built as a String first.
void raiseIllegalArgument(vm::Context* ctx, const char* text) {
    qostl::qoString message;
    message.initFromCString(text);
    exec::throwIllegalArgumentString(ctx, message);
    message.destroy();
}

// R0 := the receiver in upper or lower case.
void storeRecased(vm::Context* ctx, vm::Value* self, vm::Value* result, bool upper) {
    StringArg text(self);
    qostl::qoString out;
    if (copyText(ctx, text, out)) {
        if (upper) {
            out.toUpperCase();
        } else {
            out.toLowerCase();
        }
        storeString(ctx, result, out);
    }
}

// The insert position in the cell, which may be the text's end; false after
// raising when it lies beyond.
bool insertPosition(vm::Context* ctx, const StringArg& text, vm::Value* cell, uint64_t& position) {
    position = positionArg(cell);
    if (position > text.length()) {
        exec::throwIllegalArgument(ctx, "pos out of length");
        return false;
    }
    return true;
}

}  // namespace

// ---- Constructors ----

void stringConstructBytes(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                          vm::Value* result) {
    ArrayArg data(&args[0]);
    if (data.array == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    finishConstruct(ctx, self, result, data.bytes(), static_cast<uint64_t>(data.array->length()));
}

void stringConstructBytesRange(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                               vm::Value* result) {
    ArrayArg data(&args[0]);
    int64_t offset = 0;
    int64_t count = 0;
    if (arrayRangeArgs(ctx, data, args, offset, count)) {
        finishConstruct(ctx, self, result, data.bytes() + offset, static_cast<uint64_t>(count));
    }
}

void stringConstructChars(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                          vm::Value* result) {
    ArrayArg data(&args[0]);
    if (data.array == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    constructConverted(ctx, self, result, data.bytes(),
                       static_cast<uint64_t>(data.array->length()) * 2,
                       boolArg(&args[1]) ? "UTF-16LE" : "UTF-16",
                       "can not ctor UTF8 String from [UTF-16] errno = %d", false);
}

void stringConstructCharsRange(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                               vm::Value* result) {
    ArrayArg data(&args[0]);
    int64_t offset = 0;
    int64_t count = 0;
    if (!arrayRangeArgs(ctx, data, args, offset, count)) {
        return;
    }
    constructConverted(ctx, self, result, data.bytes() + offset * 2,
                       static_cast<uint64_t>(count) * 2, boolArg(&args[3]) ? "UTF-16LE" : "UTF-16",
                       "can not ctor UTF8 String from [UTF16] errno = %d", false);
}

void stringConstructBytesCharset(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                                 vm::Value* result) {
    ArrayArg data(&args[0]);
    StringArg charset(&args[1]);
    if (data.array == nullptr || !charset.present()) {
        exec::throwIllegalArgument(ctx, "data is nilptr or code is nilptr");
        return;
    }
    constructConverted(ctx, self, result, data.bytes(), static_cast<uint64_t>(data.array->length()),
                       charset.data(), "can not ctor UTF8 String from [%s] errno = %d", true);
}

void stringConstructBytesRangeCharset(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                                      vm::Value* result) {
    ArrayArg data(&args[0]);
    StringArg charset(&args[3]);
    if (data.array == nullptr || !charset.present()) {
        exec::throwIllegalArgument(ctx, "data is nilptr or code is nilptr");
        return;
    }
    int64_t offset = 0;
    int64_t count = 0;
    if (!rangeArgs(ctx, data.array, args, offset, count)) {
        return;
    }
    constructConverted(ctx, self, result, data.bytes() + offset, static_cast<uint64_t>(count),
                       charset.data(), "can not ctor UTF8 String from [%s] errno = %d", true);
}

void stringConstructString(vm::Context*, vm::Value* self, vm::Value* args, int32_t,
                           vm::Value* result) {
    self->assign(args[0]);
    result->assign(*self);
}

// ---- Reading and comparing ----

void stringLength(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setInt(static_cast<int32_t>(text.length()));
}

void stringCharAt(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    StringArg text(self);
    uint64_t position = positionArg(&args[0]);
    if (position >= text.length()) {
        raiseIllegalArgument(ctx, "out of string length");
        return;
    }
    // Sign-extended: the bytes 0x80 to 0xFF give the chars 0xFF80 to 0xFFFF.
    auto byte = static_cast<int8_t>(text.data()[position]);
    result->setChar(static_cast<uint16_t>(static_cast<int16_t>(byte)));
}

void stringEquals(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& other) {
        result->setBool(text.length() == other.length() &&
                        std::memcmp(text.data(), other.data(), text.length()) == 0);
    });
}

void stringEqualsIgnoreCase(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                            vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& other) {
        result->setBool(
            qostl::compareNoCase(text.data(), text.length(), other.data(), other.length()) == 0);
    });
}

void stringUpper(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    storeRecased(ctx, self, result, true);
}

void stringLower(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    storeRecased(ctx, self, result, false);
}

// ---- Conversion to arrays ----

void stringGetBytes(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    vm::Array* array = ctx->machine != nullptr ? ctx->machine->newArray() : nullptr;
    if (array == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    if (array->initFromBytes(ctx, vm::TYPE_BYTE, text.data(), text.length())) {
        result->setObject(array);
    }
    vm::releaseRef(array);
}

void stringGetBytesCharset(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                           vm::Value* result) {
    StringArg charset(&args[0]);
    if (!charset.present()) {
        exec::throwNullPointer(ctx);
        return;
    }
    convertToArray(ctx, self, result, vm::TYPE_BYTE, charset.data(), "can not get bytes with");
}

void stringToCharArray(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                       vm::Value* result) {
    convertToArray(ctx, self, result, vm::TYPE_CHAR, boolArg(&args[0]) ? "UTF-16LE" : "UTF-16",
                   "can not get chararray");
}

// ---- Concatenation and insertion ----

void stringConcat(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  vm::Value* result) {
    vm::Value* arg = argc > 0 ? &args[0] : nullptr;
    StringArg other(arg != nullptr && arg->typeCode() == vm::TYPE_STRING ? arg : nullptr);
    ConcatText added;
    if (!added.read(arg, other)) {
        exec::throwIllegalArgument(ctx, "not support type");
        return;
    }
    StringArg text(self);
    storeJoined(ctx, result, text.data(), text.length(), added.bytes, added.length, nullptr, 0);
}

void stringAppendString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                        vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& other) {
        storeInserted(ctx, text, result, text.length(), other.data(), other.cLength());
    });
}

void stringAppendChar(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    char byte = charArg(&args[0]);
    StringArg text(self);
    storeInserted(ctx, text, result, text.length(), &byte, 1);
}

void stringInsertString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                        vm::Value* result) {
    withTextArg(ctx, self, &args[1], [&](StringArg& text, StringArg& other) {
        uint64_t position = 0;
        if (insertPosition(ctx, text, &args[0], position)) {
            storeInserted(ctx, text, result, position, other.data(), other.cLength());
        }
    });
}

void stringInsertChar(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                      vm::Value* result) {
    StringArg text(self);
    uint64_t position = 0;
    if (insertPosition(ctx, text, &args[0], position)) {
        char byte = charArg(&args[1]);
        storeInserted(ctx, text, result, position, &byte, 1);
    }
}

void stringFill(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t, vm::Value* result) {
    uint16_t unit = 0;
    args[0].getChar(unit);
    if (unit == 0) {
        raiseIllegalArgument(ctx, "char is invalid");
        return;
    }
    int64_t n = -1;
    args[1].getLong(n);
    if (n < 0 || n >= FILL_LIMIT) {
        raiseIllegalArgument(ctx, "length is invalid");
        return;
    }
    auto* block = static_cast<char*>(qostl::qoAlloc(static_cast<uint64_t>(n) + 1));
    if (block == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    std::memset(block, static_cast<uint8_t>(unit), static_cast<size_t>(n));
    block[n] = 0;
    storeBytes(ctx, result, block, static_cast<uint64_t>(n));
    qostl::qoFree(block);
}

}  // namespace classlib
