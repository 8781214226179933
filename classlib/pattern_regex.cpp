// The natives of /Pattern and /Pattern/Result: PCRE patterns compiled once and
// searched for every successive match of a subject, and the shared records of
// a search that its results narrow to one match and one group.

#include "classlib/pattern_regex.h"

#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "classlib/pattern_support.h"
#include "classlib/string_support.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/printf.h"
#include "foundation/qovector.h"
#include "foundation/sharedptr.h"
#include "platform/stackthread.h"
#include "vm/class.h"
#include "vm/value.h"

namespace classlib {

namespace {

constexpr char RESULT_CLASS[] = "/Pattern/Result";
constexpr int64_t NOT_A_GROUP = -2;
// Stack kept free below a search for the callers' own frames and the signal
// handlers.
constexpr uint64_t STACK_MARGIN = 128 * 1024;

enum class RecordKind : uint8_t { SEARCH, MATCH, GROUP };

// One search, one of its matches or one group of a match. Match i of a search
// is pairs[starts[i]] up to the next start (or the end of pairs); a pair packs
// the start offset in its upper and the end offset in its lower 32 bits, so a
// group that took no part (-1, -1) is -1.
struct PatternResultData {
    RecordKind kind = RecordKind::SEARCH;
    qostl::qoVector<int64_t> pairs;
    qostl::qoVector<uint64_t> starts;
    const int64_t* selected = nullptr;
    uint64_t selectedCount = 0;
    qostl::qoSharedPtr<PatternResultData> parent;
    int64_t selectedPair = NOT_A_GROUP;
    int32_t returnCode = 0;

    uint64_t matchCount() const { return starts.size; }
    const int64_t* match(uint64_t i, uint64_t& count) const {
        uint64_t end = i + 1 < starts.size ? *starts.at(i + 1) : pairs.size;
        count = end - *starts.at(i);
        return pairs.at(*starts.at(i));
    }
};

using RecordPtr = qostl::qoSharedPtr<PatternResultData>;

PatternResultData* newRecord() {
    void* block = qostl::qoAlloc(sizeof(PatternResultData));
    if (block == nullptr) {
        return nullptr;
    }
    auto* record = new (block) PatternResultData();
    record->pairs.init();
    record->starts.init();
    return record;
}

void destroyRecord(PatternResultData* record) {
    record->pairs.destroy();
    record->starts.destroy();
    record->parent.reset();
    record->~PatternResultData();
    qostl::qoFree(record);
}

int64_t packPair(int start, int end) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(start)) << 32 |
                                static_cast<uint32_t>(end));
}

int32_t pairStart(int64_t pair) {
    return static_cast<int32_t>(static_cast<uint64_t>(pair) >> 32);
}

int32_t pairEnd(int64_t pair) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(pair)));
}

// R0 := a new /Pattern/Result over the record, which it takes; the record is
// destroyed when no result can be made.
void storeRecord(vm::Context* ctx, vm::Value* result, PatternResultData* record) {
    vm::Value instance;
    void* block = qostl::qoAlloc(sizeof(RecordPtr));
    if (block == nullptr || !newInstanceByPath(ctx, RESULT_CLASS, instance)) {
        qostl::qoFree(block);
        instance.clear();
        destroyRecord(record);
        exec::throwOutOfMemory(ctx);
        return;
    }
    auto* holder = new (block) RecordPtr();
    if (!holder->own(record, destroyRecord)) {
        holder->~RecordPtr();
        qostl::qoFree(holder);
        instance.clear();
        destroyRecord(record);
        exec::throwOutOfMemory(ctx);
        return;
    }
    setPeer(&instance, holder);
    result->moveFrom(instance);
}

// The options a script may pass: the UTF-8 check is the natives' own to skip.
int scriptOptions(vm::Value* cell) {
    int32_t options = 0;
    cell->getInt(options);
    return options & ~PCRE_NO_UTF8_CHECK;
}

// The compiled pattern of the text; null after raising (a null text, a NUL
// inside it or a compile error).
pcre* compileText(vm::Context* ctx, vm::Value* textCell, int options, bool raise) {
    StringArg text(textCell);
    if (!text.present()) {
        if (raise) {
            exec::throwIllegalArgument(ctx, "pattern is null");
        }
        return nullptr;
    }
    auto fail = [&](const char* message, uint64_t offset) -> pcre* {
        if (raise) {
            qostl::qoString error = qostl::formatToString("compile error: %s, on offset:%d",
                                                          message, static_cast<int>(offset));
            exec::throwIllegalArgumentString(ctx, error);
            error.destroy();
        }
        return nullptr;
    };
    uint64_t nul = text.cLength();
    if (nul < text.length()) {
        return fail("NUL byte in pattern", nul);
    }
    // The String's bytes need not end in a NUL of their own: compile a copy.
    qostl::qoString copy;
    if (!copy.initFromBytes(text.data(), text.length())) {
        if (raise) {
            exec::throwOutOfMemory(ctx);
        }
        return nullptr;
    }
    const char* message = nullptr;
    int offset = 0;
    pcre* code = pcre_compile(copy.data, options & ~PCRE_NO_UTF8_CHECK, &message, &offset, nullptr);
    copy.destroy();
    if (code == nullptr) {
        return fail(message != nullptr ? message : "unknown error", static_cast<uint64_t>(offset));
    }
    return code;
}

int captureCount(const pcre* code) {
    int count = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &count) != 0 || count < 0) {
        count = 0;
    }
    return count;
}

bool compiledForUtf8(const pcre* code) {
    unsigned long options = 0;
    return pcre_fullinfo(code, nullptr, PCRE_INFO_OPTIONS, &options) == 0 &&
           (options & PCRE_UTF8) != 0;
}

// The limits of one search, fixed when it starts on its thread.
pcre_extra searchLimits() {
    pcre_extra extra;
    std::memset(&extra, 0, sizeof extra);
    extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = PATTERN_MATCH_LIMIT;
    extra.match_limit_recursion = static_cast<unsigned long>(patternRecursionLimit());
    return extra;
}

// Every successive match of the subject into the search record; the last
// return code goes into it. After an empty match the search first asks for a
// non-empty one at the same place, then moves one byte (one character for UTF-8
// patterns) on.
bool runSearch(const pcre* code, const char* subject, int length, int options,
               PatternResultData& record) {
    int groups = captureCount(code) + 1;
    auto* vector = static_cast<int*>(qostl::qoAlloc(sizeof(int) * 3 * groups));
    if (vector == nullptr) {
        return false;
    }
    // A search of many matches pays for studying the pattern once: PCRE then
    // skips the starts that cannot begin a match. The limits go with it.
    const char* studyError = nullptr;
    pcre_extra* studied = pcre_study(code, 0, &studyError);
    pcre_extra limits = searchLimits();
    if (studied != nullptr) {
        studied->flags |= limits.flags;
        studied->match_limit = limits.match_limit;
        studied->match_limit_recursion = limits.match_limit_recursion;
    }
    pcre_extra& extra = studied != nullptr ? *studied : limits;
    bool utf8 = compiledForUtf8(code);
    bool ok = true;
    auto append = [&](int rc) {
        ok = record.starts.pushBack(record.pairs.size) != 0;
        for (int k = 0; ok && k < rc; ++k) {
            ok = record.pairs.pushBack(packPair(vector[2 * k], vector[2 * k + 1])) != 0;
        }
        return ok;
    };
    int start = 0;
    int rc = 0;
    while (true) {
        rc = pcre_exec(code, &extra, subject, length, start, options, vector, 3 * groups);
        // The first call checked the whole subject; later ones need not.
        options |= PCRE_NO_UTF8_CHECK;
        if (rc <= 0 || !append(rc)) {
            break;
        }
        start = vector[1];
        if (vector[0] == vector[1] && start < length) {
            int retry =
                pcre_exec(code, &extra, subject, length, start,
                          options | PCRE_NOTEMPTY_ATSTART | PCRE_ANCHORED, vector, 3 * groups);
            if (retry > 0) {
                rc = retry;
                if (!append(rc)) {
                    break;
                }
                start = vector[1];
            } else if (retry != PCRE_ERROR_NOMATCH) {
                rc = retry;
                break;
            } else {
                ++start;
                while (utf8 && start < length &&
                       (static_cast<unsigned char>(subject[start]) & 0xc0) == 0x80) {
                    ++start;
                }
            }
        }
        if (start >= length) {
            break;
        }
    }
    qostl::qoFree(vector);
    if (studied != nullptr) {
        pcre_free_study(studied);
    }
    record.returnCode = rc;
    return ok;
}

void compileInto(vm::Context* ctx, vm::Value* self, vm::Value* textCell, int options) {
    pcre* code = compileText(ctx, textCell, options, true);
    if (code != nullptr) {
        // A constructor run again on the same object replaces its pattern.
        void* old = peerOf(self);
        setPeer(self, code);
        if (old != nullptr) {
            pcre_free(old);
        }
    }
}

void compileNew(vm::Context* ctx, vm::Value* self, vm::Value* textCell, int options,
                vm::Value* result) {
    pcre* code = compileText(ctx, textCell, options, true);
    if (code == nullptr) {
        return;
    }
    // A static call names its class in the receiver; one made without it
    // makes a /Pattern.
    vm::Value instance;
    bool made = self != nullptr && self->isClassObject()
                    ? newInstanceOf(ctx, static_cast<vm::Class*>(self->objectPayload()), instance)
                    : newInstanceByPath(ctx, "/Pattern", instance);
    if (!made) {
        instance.clear();
        pcre_free(code);
        exec::throwOutOfMemory(ctx);
        return;
    }
    setPeer(&instance, code);
    result->moveFrom(instance);
}

// The record of a /Pattern/Result receiver; raises "result is nilptr" without.
RecordPtr* holderOf(vm::Context* ctx, vm::Value* self) {
    auto* holder = static_cast<RecordPtr*>(peerOf(self));
    if (holder == nullptr || holder->get() == nullptr) {
        exec::throwIllegalArgument(ctx, "result is nilptr");
        return nullptr;
    }
    return holder;
}

// Pair 0 of the record's match (the first match for a search); false after
// raising "out of bound" when a search found none.
bool firstPair(vm::Context* ctx, const PatternResultData& record, int64_t& pair) {
    if (record.kind == RecordKind::GROUP) {
        pair = record.selectedPair;
        return true;
    }
    if (record.kind == RecordKind::MATCH) {
        pair = record.selectedCount > 0 ? record.selected[0] : -1;
        return true;
    }
    if (record.matchCount() == 0) {
        exec::throwIllegalArgument(ctx, "out of bound");
        return false;
    }
    pair = *record.pairs.at(*record.starts.at(0));
    return true;
}

}  // namespace

uint64_t patternRecursionLimit() {
    // pcre_exec answers this call with minus the size of one recursion frame.
    static const uint64_t FRAME = [] {
        int size = -pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
        return static_cast<uint64_t>(size > 0 ? size : 1024);
    }();
    char here = 0;
    auto top = reinterpret_cast<uintptr_t>(&here);
    uintptr_t lowest = platform::currentStackLowest();
    // Without the stack's bounds, the smallest common thread stack is assumed.
    uint64_t left = lowest != 0 && lowest < top ? top - lowest : 1024 * 1024;
    uint64_t limit = left > STACK_MARGIN ? (left - STACK_MARGIN) / (2 * FRAME) : 0;
    return limit < PATTERN_MATCH_LIMIT ? (limit == 0 ? 1 : limit) : PATTERN_MATCH_LIMIT;
}

void patternConstruct(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value*) {
    compileInto(ctx, self, argumentAt(args, argc, 0), 0);
}

void patternConstructOptions(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                             vm::Value*) {
    compileInto(ctx, self, argumentAt(args, argc, 0), scriptOptions(argumentAt(args, argc, 1)));
}

void patternCompile(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                    vm::Value* result) {
    compileNew(ctx, self, argumentAt(args, argc, 0), 0, result);
}

void patternCompileOptions(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                           vm::Value* result) {
    compileNew(ctx, self, argumentAt(args, argc, 0), scriptOptions(argumentAt(args, argc, 1)),
               result);
}

void patternMatch(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  vm::Value* result) {
    auto* code = static_cast<const pcre*>(peerOf(self));
    PatternResultData* record = newRecord();
    if (record == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    StringArg subject(argumentAt(args, argc, 0));
    int options = scriptOptions(argumentAt(args, argc, 1));
    if (code == nullptr || !subject.present()) {
        // Nothing to match with or in: PCRE's answer to a null argument.
        record->returnCode = PCRE_ERROR_NULL;
    } else if (subject.length() > INT32_MAX) {
        record->returnCode = PCRE_ERROR_BADLENGTH;
    } else if (!runSearch(code, subject.data(), static_cast<int>(subject.length()), options,
                          *record)) {
        destroyRecord(record);
        exec::throwOutOfMemory(ctx);
        return;
    }
    storeRecord(ctx, result, record);
}

void patternFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    void* code = peerOf(self);
    if (code != nullptr) {
        setPeer(self, nullptr);
        pcre_free(code);
    }
}

void patternTest(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    bool whole = boolArg(argumentAt(args, argc, 3));
    int options = scriptOptions(argumentAt(args, argc, 2));
    pcre* code = compileText(ctx, argumentAt(args, argc, 1), 0, false);
    StringArg subject(argumentAt(args, argc, 0));
    bool found = false;
    if (code != nullptr && subject.present() && subject.length() <= INT32_MAX) {
        int groups = captureCount(code) + 1;
        auto* vector = static_cast<int*>(qostl::qoAlloc(sizeof(int) * 3 * groups));
        if (vector == nullptr) {
            pcre_free(code);
            exec::throwOutOfMemory(ctx);
            return;
        }
        pcre_extra extra = searchLimits();
        int length = static_cast<int>(subject.length());
        int rc = pcre_exec(code, &extra, subject.data(), length, 0, options, vector, 3 * groups);
        found = rc > 0 && (!whole || (vector[0] == 0 && vector[1] == length));
        qostl::qoFree(vector);
    }
    if (code != nullptr) {
        pcre_free(code);
    }
    result->setBool(found);
}

void patternResultGet(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    RecordPtr* holder = holderOf(ctx, self);
    if (holder == nullptr) {
        return;
    }
    const PatternResultData& record = *holder->get();
    if (record.kind == RecordKind::GROUP) {
        result->clear();
        return;
    }
    int32_t i = -1;
    argumentAt(args, argc, 0)->getInt(i);
    uint64_t count = record.kind == RecordKind::SEARCH ? record.matchCount() : record.selectedCount;
    if (i < 0 || static_cast<uint64_t>(i) >= count) {
        exec::throwIllegalArgument(ctx, "out of bound");
        return;
    }
    if (record.kind == RecordKind::MATCH && record.selected[i] == -1) {
        result->clear();
        return;
    }
    PatternResultData* narrowed = newRecord();
    if (narrowed == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    if (record.kind == RecordKind::SEARCH) {
        narrowed->kind = RecordKind::MATCH;
        narrowed->selected = record.match(static_cast<uint64_t>(i), narrowed->selectedCount);
    } else {
        narrowed->kind = RecordKind::GROUP;
        narrowed->selectedPair = record.selected[i];
    }
    narrowed->returnCode = record.returnCode;
    narrowed->parent = *holder;
    storeRecord(ctx, result, narrowed);
}

void patternResultStart(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    RecordPtr* holder = holderOf(ctx, self);
    int64_t pair = 0;
    if (holder != nullptr && firstPair(ctx, *holder->get(), pair)) {
        result->setInt(pairStart(pair));
    }
}

void patternResultEnd(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    RecordPtr* holder = holderOf(ctx, self);
    int64_t pair = 0;
    if (holder != nullptr && firstPair(ctx, *holder->get(), pair)) {
        result->setInt(pairEnd(pair));
    }
}

void patternResultLength(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    RecordPtr* holder = holderOf(ctx, self);
    if (holder == nullptr) {
        return;
    }
    const PatternResultData& record = *holder->get();
    switch (record.kind) {
        case RecordKind::GROUP:
            result->setInt(pairEnd(record.selectedPair) - pairStart(record.selectedPair));
            break;
        case RecordKind::MATCH:
            result->setInt(static_cast<int32_t>(record.selectedCount));
            break;
        case RecordKind::SEARCH:
            result->setInt(static_cast<int32_t>(record.matchCount()));
            break;
    }
}

void patternResultErrorCode(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                            vm::Value* result) {
    if (RecordPtr* holder = holderOf(ctx, self)) {
        result->setInt(holder->get()->returnCode);
    }
}

// The record goes when its last result does, and with it its hold on the parent.
void patternResultFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    auto* holder = static_cast<RecordPtr*>(peerOf(self));
    if (holder != nullptr) {
        setPeer(self, nullptr);
        holder->~RecordPtr();
        qostl::qoFree(holder);
    }
}

}  // namespace classlib
