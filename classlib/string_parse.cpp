// The /String natives that read numbers and booleans out of text, and format:
// parseInt, parseLong, parseHex, parseDouble, parseBool, isDigit, format and
// formatDate.
//
// format reads every conversion itself and hands the printf engine one checked
// value at a time through its typed entry points, so no script text ever
// reaches the engine as a format: a conversion that is not made of flags,
// digits, one '.', the length letters h, l and L and its letter is written out
// as it stands, after its argument has been taken and checked like any other.

#include <cstdint>
#include <cstring>

#include "classlib/string_support.h"
#include "exec/exceptions.h"
#include "foundation/numscan.h"
#include "foundation/printf.h"
#include "foundation/qostring.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/value.h"

namespace classlib {

namespace {

bool isConversionLetter(char c) {
    switch (c) {
        case 'd':
        case 'c':
        case 'C':
        case 'f':
        case 'e':
        case 'g':
        case 'E':
        case 'G':
        case 's':
        case 'S':
        case 'x':
        case 'X':
            return true;
        default:
            return false;
    }
}

// The settings of one conversion, read from the bytes between its '%' and its
// letter; valid is false when those bytes are not flags, width, precision and
// length letters in that order.
struct Conversion {
    uint32_t flags = 0;
    int32_t width = -1;
    int32_t precision = -1;
    bool narrow = false;
    bool valid = true;
};

int32_t readCount(const char*& p, const char* end) {
    int32_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        int32_t digit = *p - '0';
        value = value > (INT32_MAX - digit) / 10 ? INT32_MAX : value * 10 + digit;
        ++p;
    }
    return value;
}

Conversion readConversion(const char* p, const char* end) {
    Conversion c;
    for (; p < end; ++p) {
        if (*p == ' ') {
            c.flags |= qostl::PRINTF_SPACE_SIGN;
        } else if (*p == '#') {
            c.flags |= qostl::PRINTF_ALTERNATE;
        } else if (*p == '+') {
            c.flags |= qostl::PRINTF_PLUS_SIGN;
        } else if (*p == '-') {
            c.flags |= qostl::PRINTF_LEFT_JUSTIFY;
        } else if (*p == '0') {
            c.flags |= qostl::PRINTF_ZERO_PAD;
        } else {
            break;
        }
    }
    if (p < end && *p >= '1' && *p <= '9') {
        c.width = readCount(p, end);
    }
    if (p < end && *p == '.') {
        ++p;
        c.precision = readCount(p, end);
    }
    for (; p < end && (*p == 'h' || *p == 'l' || *p == 'L'); ++p) {
        if (*p == 'h') {
            c.narrow = true;
        }
    }
    c.valid = p == end;
    return c;
}

enum class ArgClass { INTEGER, DOUBLE, TEXT, NONE };

ArgClass classOf(uint8_t type) {
    switch (type) {
        case vm::TYPE_BYTE:
        case vm::TYPE_CHAR:
        case vm::TYPE_SHORT:
        case vm::TYPE_INT:
        case vm::TYPE_LONG:
            return ArgClass::INTEGER;
        case vm::TYPE_DOUBLE:
            return ArgClass::DOUBLE;
        case vm::TYPE_STRING:
            return ArgClass::TEXT;
        default:
            return ArgClass::NONE;
    }
}

ArgClass wantedBy(char letter) {
    switch (letter) {
        case 'd':
        case 'c':
        case 'C':
        case 'x':
        case 'X':
            return ArgClass::INTEGER;
        case 's':
        case 'S':
            return ArgClass::TEXT;
        default:
            return ArgClass::DOUBLE;
    }
}

// The integer as the conversion formats it: bytes and chars without sign,
// shorts sign-extended, ints as 32 bits, longs as 64; h narrows all but a long
// to 16 bits (sign-extended for d).
int64_t integerOf(vm::Value& arg, char letter, bool narrow, bool& wide) {
    uint8_t type = arg.typeCode();
    wide = type == vm::TYPE_LONG;
    int64_t value = 0;
    if (wide) {
        arg.getLong(value);
        return value;
    }
    int32_t v = 0;
    arg.getInt(v);
    if (narrow) {
        v = letter == 'd' ? int32_t(int16_t(v)) : int32_t(uint16_t(v));
    }
    return v;
}

// Appends the formatted argument; the conversion's bytes are [from, end) with
// the letter at end.
bool appendFormatted(qostl::qoString& out, vm::Value& arg, const char* from, const char* end) {
    char letter = *end;
    Conversion c = readConversion(from, end);
    if (!c.valid) {
        return appendExact(out, from - 1, static_cast<uint64_t>(end - from) + 2);
    }
    qostl::qoVector<char>& target = out.bytes();
    uint64_t written = 0;
    switch (letter) {
        case 'd':
        case 'x':
        case 'X': {
            bool wide = false;
            int64_t value = integerOf(arg, letter, c.narrow, wide);
            uint32_t flags = c.flags;
            int32_t base = 10;
            if (letter == 'd') {
                flags |= qostl::PRINTF_SIGNED;
            } else {
                base = 16;
                if (letter == 'X') {
                    flags |= qostl::PRINTF_UPPER_CASE;
                }
            }
            written = wide ? qostl::printfWriteInt64(target, out.length, 0, value, base, c.width,
                                                     c.precision, flags)
                           : qostl::printfWriteInt32(target, out.length, 0, int32_t(value), base,
                                                     c.width, c.precision, flags);
            break;
        }
        case 'c':
        case 'C': {
            int64_t value = 0;
            arg.getLong(value);
            written = qostl::printfWriteChar(target, out.length, 0, static_cast<char>(value),
                                             c.width, c.flags);
            break;
        }
        case 's':
        case 'S': {
            StringArg text(&arg);
            return appendExact(out, text.data(), text.cLength());
        }
        default: {
            double value = 0;
            arg.getDouble(value);
            written = qostl::printfWriteDouble(target, out.length, 0, value, letter, c.width,
                                               c.precision, c.flags);
            break;
        }
    }
    out.length += written;
    return qostl::printfWriteByte(target, out.length, 0, '\0');
}

void raiseNotSupported(vm::Context* ctx) {
    exec::throwIllegalArgument(ctx, "not support Data format");
}

}  // namespace

// ---- Parsing ----

void stringParseInt(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setInt(qostl::parseInteger(text.data(), nullptr, text.length()));
}

void stringParseLong(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setLong(qostl::parseInteger64(text.data(), nullptr, text.length()));
}

// The value is kept in 32 bits and stored as an int.
void stringParseHex(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setInt(qostl::scanHexInt32(text.data(), nullptr, text.length()));
}

void stringParseDouble(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setDouble(qostl::scanDouble(text.data(), nullptr, text.length()));
}

void stringParseBool(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setBool(text.length() == 4 && std::memcmp(text.data(), "true", 4) == 0);
}

void stringIsDigit(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setBool(text.view().isNumberLiteral(false));
}

// ---- format ----

void stringFormat(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t, vm::Value* result) {
    StringArg format(&args[0]);
    if (!format.present()) {
        exec::throwIllegalArgument(ctx, "fmt is nilptr");
        return;
    }
    vm::HeldObject held(args[1]);
    vm::Array* array = nullptr;
    if (held.get() != nullptr && held.get()->isArray()) {
        array = static_cast<vm::Array*>(held.get());
    }
    const char* text = format.data();
    const char* end = text + format.length();
    qostl::qoString out;
    if (!out.initEmpty() || !out.bytes().reserveMore(format.length() + 16)) {
        out.destroy();
        exec::throwOutOfMemory(ctx);
        return;
    }
    int64_t next = 0;
    const char* p = text;
    bool complete = true;
    while (complete && p < end) {
        const char* percent = static_cast<const char*>(std::memchr(p, '%', end - p));
        if (percent == nullptr) {
            complete = appendExact(out, p, static_cast<uint64_t>(end - p));
            break;
        }
        complete = appendExact(out, p, static_cast<uint64_t>(percent - p));
        const char* q = percent + 1;
        if (q < end && *q == '%') {
            complete = complete && appendExact(out, "%", 1);
            p = q + 1;
            continue;
        }
        while (q < end && *q != '%' && !isConversionLetter(*q)) {
            ++q;
        }
        if (q == end || *q == '%') {
            // No conversion starts here: the '%' stays, the search goes on after it.
            complete = complete && appendExact(out, "%", 1);
            p = percent + 1;
            continue;
        }
        if (array == nullptr) {
            out.destroy();
            exec::throwNullPointer(ctx);
            return;
        }
        vm::Value arg;
        if (!array->getElement(ctx, next++, arg)) {
            arg.clear();
            out.destroy();
            return;
        }
        if (classOf(arg.typeCode()) != wantedBy(*q)) {
            arg.clear();
            out.destroy();
            raiseNotSupported(ctx);
            return;
        }
        complete = complete && appendFormatted(out, arg, percent + 1, q);
        arg.clear();
        p = q + 1;
    }
    if (!complete) {
        out.destroy();
        exec::throwOutOfMemory(ctx);
        return;
    }
    storeString(ctx, result, out);
}

// ---- formatDate ----

// The local time of the milliseconds by a strftime-style pattern; past the end of
// the year 3000 every calendar field is written as -1.
void stringFormatDate(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t, vm::Value* result) {
    StringArg pattern(&args[0]);
    if (!pattern.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    int64_t millis = 0;
    args[1].getLong(millis);
    if (millis < 0) {
        exec::throwIllegalArgument(ctx, "timemillis < 0");
        return;
    }
    // A '%' that is the pattern's last byte ends the output: it is left off.
    uint64_t n = pattern.cLength();
    uint64_t i = 0;
    while (i < n) {
        i += pattern.data()[i] == '%' ? 2 : 1;
    }
    qostl::qoString text;
    qostl::qoString out;
    if (!text.initFromBytes(pattern.data(), i > n ? n - 1 : n) || !out.initEmpty()) {
        text.destroy();
        out.destroy();
        exec::throwOutOfMemory(ctx);
        return;
    }
    out.formatTime(text.data, millis);
    text.destroy();
    storeString(ctx, result, out);
}

}  // namespace classlib
