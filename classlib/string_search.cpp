// The /String natives that search and edit: find, indexOf, lastIndexOf,
// startWith, endWith, the counts, substring, the two replaces, split, the trims
// and escape.
//
// The searches that take their text up to its first zero byte treat an empty
// text as that zero byte: it is found where the receiver holds a zero byte, its
// terminator included, so 'abc'.indexOf('') is 3 and 'abc'.startWith('') false.

#include <cstdint>
#include <cstring>

#include "classlib/string_support.h"
#include "exec/exceptions.h"
#include "foundation/printf.h"
#include "foundation/qostring.h"
#include "vm/array.h"
#include "vm/context.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

constexpr uint64_t NOT_FOUND = qostl::qoString::NOT_FOUND;

int32_t positionResult(uint64_t position) {
    return position == NOT_FOUND ? -1 : static_cast<int32_t>(position);
}

// The first zero byte at or after from within the text and its terminator.
uint64_t firstZero(const StringArg& text, uint64_t from) {
    if (from > text.length()) {
        return NOT_FOUND;
    }
    const void* hit = std::memchr(text.data() + from, 0, text.length() - from + 1);
    return static_cast<uint64_t>(static_cast<const char*>(hit) - text.data());
}

// The last zero byte at or before last.
uint64_t lastZero(const StringArg& text, uint64_t last) {
    for (uint64_t i = last + 1; i-- > 0;) {
        if (text.data()[i] == 0) {
            return i;
        }
    }
    return NOT_FOUND;
}

// The first occurrence of the needle (up to its zero byte) at or after from.
uint64_t findFrom(StringArg& text, uint64_t from, const StringArg& needle) {
    uint64_t n = needle.cLength();
    if (n == 0) {
        return firstZero(text, from);
    }
    uint64_t hit = text.view().findFrom(from, needle.data());
    return hit == NOT_FOUND ? NOT_FOUND : hit + from;
}

// The last occurrence ending at or before last (all ones: anywhere, the
// terminator included for an empty needle).
uint64_t findLast(StringArg& text, uint64_t last, const StringArg& needle) {
    if (needle.cLength() == 0) {
        return lastZero(text, last == NOT_FOUND ? text.length() : last);
    }
    return text.view().rfindFrom(last, needle.data());
}

// R0 := a new String array of the pieces of the text between the occurrences of
// the n-byte separator: leading and inner empty pieces are kept, a trailing
// empty one is not, so the empty text gives none; an empty separator gives the
// whole text as one piece. The pieces are copied once, into the array.
void splitResult(vm::Context* ctx, StringArg& text, vm::Value* result, const char* separator,
                 uint64_t n) {
    qostl::qoVector<vm::ArrayText> pieces;
    const char* data = text.data();
    uint64_t length = text.length();
    bool listed = true;
    if (length != 0 && n == 0) {
        listed = pieces.pushBack(vm::ArrayText{data, length}) != 0;
    } else if (length != 0) {
        uint64_t start = 0;
        const qostl::qoString& view = text.view();
        while (listed) {
            uint64_t hit = view.findBytesIn(start, length - start, separator, n);
            if (hit == NOT_FOUND) {
                break;
            }
            listed = pieces.pushBack(vm::ArrayText{data + start, hit}) != 0;
            start += hit + n;
        }
        if (listed && start < length) {
            listed = pieces.pushBack(vm::ArrayText{data + start, length - start}) != 0;
        }
    }
    vm::Array* array = listed && ctx->machine != nullptr ? ctx->machine->newArray() : nullptr;
    if (array == nullptr) {
        exec::throwOutOfMemory(ctx);
    } else {
        if (array->initStrings(ctx, pieces.data, static_cast<int64_t>(pieces.size))) {
            result->setObject(array);
        }
        vm::releaseRef(array);
    }
    pieces.destroy();
}

void trimResult(vm::Context* ctx, vm::Value* self, vm::Value* args, vm::Value* result,
                int32_t ends) {
    StringArg text(self);
    int32_t extended = boolArg(&args[0]) ? 1 : 0;
    qostl::qoString out;
    if (!copyText(ctx, text, out)) {
        return;
    }
    if (ends == 0) {
        out.trim(extended);
    } else if (ends < 0) {
        out.trimLeft(extended);
    } else {
        out.trimRight(extended);
    }
    storeString(ctx, result, out);
}

// The start position in cell, which must lie inside the text; false after
// raising when it does not.
bool positionInside(vm::Context* ctx, const StringArg& text, vm::Value* cell, uint64_t& position) {
    position = positionArg(cell);
    if (position >= text.length()) {
        exec::throwIllegalArgument(ctx, "pos out of length");
        return false;
    }
    return true;
}

}  // namespace

// ---- Searching ----

void stringFind(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        result->setInt(positionResult(findFrom(text, 0, needle)));
    });
}

void stringIndexOfString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    stringFind(ctx, self, args, argc, result);
}

void stringIndexOfStringFrom(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                             vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        uint64_t position = 0;
        if (positionInside(ctx, text, &args[1], position)) {
            result->setInt(positionResult(findFrom(text, position, needle)));
        }
    });
}

// The needle with its full length inside [begin, end).
void stringFindRange(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                     vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        uint64_t begin = positionArg(&args[1]);
        uint64_t end = positionArg(&args[2]);
        if (begin >= text.length() || end > text.length()) {
            exec::throwIllegalArgument(ctx, "BEGIN and END out of length");
            return;
        }
        if (end < begin) {
            result->setInt(-1);
            return;
        }
        uint64_t hit = text.view().findBytesIn(begin, end - begin, needle.data(), needle.length());
        result->setInt(positionResult(hit == NOT_FOUND ? NOT_FOUND : hit + begin));
    });
}

void stringLastIndexOfString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                             vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        result->setInt(positionResult(findLast(text, NOT_FOUND, needle)));
    });
}

void stringLastIndexOfStringFrom(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                                 vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        uint64_t position = 0;
        if (positionInside(ctx, text, &args[1], position)) {
            result->setInt(positionResult(findLast(text, position, needle)));
        }
    });
}

void stringIndexOfChar(vm::Context*, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    StringArg text(self);
    result->setInt(positionResult(text.view().findChar(charArg(&args[0]))));
}

void stringIndexOfCharFrom(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                           vm::Value* result) {
    StringArg text(self);
    uint64_t position = 0;
    if (positionInside(ctx, text, &args[1], position)) {
        result->setInt(positionResult(text.view().findCharFrom(position, charArg(&args[0]))));
    }
}

void stringLastIndexOfChar(vm::Context*, vm::Value* self, vm::Value* args, int32_t,
                           vm::Value* result) {
    StringArg text(self);
    result->setInt(positionResult(text.view().rfindChar(charArg(&args[0]))));
}

void stringLastIndexOfCharFrom(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                               vm::Value* result) {
    StringArg text(self);
    uint64_t position = 0;
    if (positionInside(ctx, text, &args[1], position)) {
        result->setInt(positionResult(text.view().rfindCharFrom(position, charArg(&args[0]))));
    }
}

void stringStartWith(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                     vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        bool starts = needle.cLength() == 0 ? firstZero(text, 0) == 0
                                            : text.view().startsWithCString(needle.data());
        result->setBool(starts);
    });
}

void stringEndWith(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        // An empty needle is the terminator, which always ends the text.
        result->setBool(needle.cLength() == 0 || text.view().endsWith(needle.data()));
    });
}

// ---- Counting ----

void stringCountChar(vm::Context*, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    uint16_t unit = 0;
    args[0].getChar(unit);
    char byte = static_cast<char>(unit & 0xff);
    StringArg text(self);
    int32_t count = 0;
    const char* p = text.data();
    const char* end = p + text.length();
    while (p < end) {
        const void* hit = std::memchr(p, byte, static_cast<size_t>(end - p));
        if (hit == nullptr) {
            break;
        }
        ++count;
        p = static_cast<const char*>(hit) + 1;
    }
    result->setInt(count);
}

void stringCountString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                       vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        result->setInt(
            static_cast<int32_t>(text.view().countOccurrences(needle.data(), needle.length())));
    });
}

void stringCountStringIgnoreCase(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                                 vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& needle) {
        result->setInt(static_cast<int32_t>(
            text.view().countOccurrencesNoCase(needle.data(), needle.length())));
    });
}

// ---- Cutting and editing ----

void stringSubstring(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                     vm::Value* result) {
    StringArg text(self);
    uint64_t begin = positionArg(&args[0]);
    uint64_t end = positionArg(&args[1]);
    if (begin >= text.length() || end < begin || end > text.length()) {
        exec::throwIllegalArgument(ctx, "BEGIN and END out of length");
        return;
    }
    storeBytes(ctx, result, text.data() + begin, end - begin);
}

// Bytes start to end inclusive replaced by the text up to its zero byte; with
// end = start - 1 the text is inserted before start.
void stringReplaceRange(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                        vm::Value* result) {
    StringArg replacement(&args[2]);
    if (!replacement.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    StringArg text(self);
    uint64_t start = positionArg(&args[0]);
    uint64_t end = positionArg(&args[1]);
    if (start >= text.length() || end >= text.length() || end + 1 < start) {
        qostl::qoString message =
            qostl::formatToString("start:%d , end :%d out of length", static_cast<int32_t>(start),
                                  static_cast<int32_t>(end));
        exec::throwIllegalArgumentString(ctx, message);
        message.destroy();
        return;
    }
    storeJoined(ctx, result, text.data(), start, replacement.data(), replacement.cLength(),
                text.data() + end + 1, text.length() - end - 1);
}

void stringReplaceString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                         vm::Value* result) {
    StringArg search(&args[0]);
    StringArg replacement(&args[1]);
    if (!search.present() || !replacement.present()) {
        raiseTextIsNull(ctx);
        return;
    }
    StringArg text(self);
    qostl::qoString out;
    if (!copyText(ctx, text, out)) {
        return;
    }
    // An empty search text replaces nothing.
    if (search.cLength() != 0 && text.view().find(search.data()) != NOT_FOUND &&
        out.replaceAll(search.data(), replacement.data()) == 0) {
        out.destroy();
        exec::throwOutOfMemory(ctx);
        return;
    }
    storeString(ctx, result, out);
}

void stringSplitString(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                       vm::Value* result) {
    withTextArg(ctx, self, &args[0], [&](StringArg& text, StringArg& separator) {
        splitResult(ctx, text, result, separator.data(), separator.cLength());
    });
}

void stringSplitChar(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t,
                     vm::Value* result) {
    char separator = charArg(&args[0]);
    StringArg text(self);
    splitResult(ctx, text, result, &separator, 1);
}

void stringTrim(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    trimResult(ctx, self, args, result, 0);
}

void stringLtrim(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    trimResult(ctx, self, args, result, -1);
}

void stringRtrim(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t, vm::Value* result) {
    trimResult(ctx, self, args, result, 1);
}

void stringEscape(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    StringArg text(self);
    qostl::qoString out;
    if (!copyText(ctx, text, out)) {
        return;
    }
    out.unescape(false, nullptr);
    storeString(ctx, result, out);
}

}  // namespace classlib
