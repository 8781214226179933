// The natives of /XRegular and /XRegular/Result: one anchored match of a byte
// pattern over a range of a byte array, and the read-only record of what it
// found, kept as a PatternResult peer.

#include <cstdint>
#include <new>

#include "classlib/pattern_support.h"
#include "classlib/string_support.h"
#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/pattern.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/object.h"
#include "vm/value.h"

namespace classlib {

namespace {

using qostl::PatternResult;

// The class xRegularMatch creates by path to carry a successful match; the getters below read the
// peer it attaches.
constexpr char RESULT_CLASS[] = "/XRegular/Result";

// The PatternResult of a /XRegular/Result receiver; raises
// /NullPointerException when it has none.
const PatternResult* resultOf(vm::Context* ctx, vm::Value* self) {
    auto* result = static_cast<const PatternResult*>(peerOf(self));
    if (result == nullptr) {
        exec::throwNullPointer(ctx);
    }
    return result;
}

// Section i of the receiver's result, checked against the count; null after
// raising.
const PatternResult* sectionOf(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                               uint64_t& i) {
    const PatternResult* result = resultOf(ctx, self);
    if (result == nullptr) {
        return nullptr;
    }
    // Starts at the largest value, so an argument that stores nothing fails the count test instead
    // of quietly selecting section 0.
    i = ~uint64_t{0};
    argumentAt(args, argc, 0)->getUnsignedLong(i);
    if (i >= result->sectionCount()) {
        exec::throwIllegalArgument(ctx, "section out of range");
        return nullptr;
    }
    return result;
}

// Cuts a 64-bit position or count to the int that scripts receive. Values up to 2147483647 are
// unchanged, 2^32 + 5 becomes 5, and all ones become -1.
int32_t low32(uint64_t value) {
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

// Frees the plain block in member "object" and clears the member, so that a
// second call does nothing.
void freePeerBlock(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    void* peer = peerOf(self);
    if (peer != nullptr) {
        // Cleared before the block is freed, so that the object does not hold a dangling pointer
        // at any step.
        setPeer(self, nullptr);
        // No destructor runs, which suits a block that owns nothing else. A PatternResult given
        // members that own memory would leak them here and on the failure paths of xRegularMatch.
        qostl::qoFree(peer);
    }
}

// Arguments are the data, position, length and pattern. Bad arguments raise, while a pattern that
// does not match gives null, so a script must test for null before it asks the result anything.
void xRegularMatch(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    vm::Value* dataCell = argumentAt(args, argc, 0);
    vm::Value* patternCell = argumentAt(args, argc, 3);
    // Declared at the top so that it stays in scope until after the last use of the array pointer
    // taken from it.
    vm::HeldObject held(*dataCell);
    vm::Object* object = held.get();
    // The array test guards the cast. An object of another kind ends up as null and raises the
    // same message as a missing one.
    vm::Array* data =
        object != nullptr && object->isArray() ? static_cast<vm::Array*>(object) : nullptr;
    if (data == nullptr) {
        exec::throwIllegalArgument(ctx, "data is null");
        return;
    }
    StringArg pattern(patternCell);
    if (!pattern.present()) {
        exec::throwIllegalArgument(ctx, "Regular is null");
        return;
    }
    // Both start at the largest value, which the range test refuses, so an argument that cannot be
    // read raises instead of counting as 0.
    uint64_t position = ~uint64_t{0};
    uint64_t length = ~uint64_t{0};
    argumentAt(args, argc, 1)->getUnsignedLong(position);
    argumentAt(args, argc, 2)->getUnsignedLong(length);
    // Only arrays with packed elements have bytes to match; one of cells counts
    // as empty and so fails the range test.
    uint64_t size = data->hasPrimitiveStorage() ? static_cast<uint64_t>(data->length()) : 0;
    // The position is tested first, so the subtraction cannot wrap; adding position and length
    // could. With size 10 and position 4, length 6 passes and 7 is refused. An empty array fails
    // at every position, but a length of 0 within a filled one passes.
    if (position >= size || length > size - position) {
        exec::throwIllegalArgument(ctx, "pos / length invalid");
        return;
    }
    // The record lives on the heap because on success it outlives this call as the peer of the
    // result object.
    void* block = qostl::qoAlloc(sizeof(PatternResult));
    if (block == nullptr) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    auto* found = new (block) PatternResult();
    bool matched =
        qostl::PatternMatcher::match(*found, static_cast<const uint8_t*>(data->dataPointer()),
                                     position, length, pattern.data(), 0, pattern.length());
    if (!matched) {
        // No object owns the record yet, so it has to be freed here.
        qostl::qoFree(found);
        result->clear();
        return;
    }
    vm::Value instance;
    // Created only after a match, so a miss costs no script object. On failure the record is still
    // this function's to free.
    if (!newInstanceByPath(ctx, RESULT_CLASS, instance)) {
        instance.clear();
        qostl::qoFree(found);
        exec::throwOutOfMemory(ctx);
        return;
    }
    // From here the instance owns the record. The peer is set before the instance moves into
    // result, so the script cannot receive a result object without one.
    setPeer(&instance, found);
    result->moveFrom(instance);
}

// Raises on every call: a result made directly by a script would have no record for the getters to
// read.
void xRegularResultConstruct(vm::Context* ctx, vm::Value*, vm::Value*, int32_t, vm::Value*) {
    exec::throwIllegalArgument(ctx, "class can not be instance");
}

void xRegularResultIsSucceed(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                             vm::Value* result) {
    if (const PatternResult* found = resultOf(ctx, self)) {
        result->setBool(found->matched());
    }
}

void xRegularResultGetValue(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                            vm::Value* result) {
    if (const PatternResult* found = resultOf(ctx, self)) {
        // Stays 0 if the argument cannot be read as a character, and letterValue is then asked
        // about that character.
        char letter = 0;
        argumentAt(args, argc, 0)->toChar(letter);
        result->setInt(low32(static_cast<uint64_t>(found->letterValue(letter))));
    }
}

void xRegularResultGetMatchResult(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                  vm::Value* result) {
    if (const PatternResult* found = resultOf(ctx, self)) {
        result->setInt(found->status());
    }
}

// Gives the recorded end of the match as it is; no start is subtracted here.
void xRegularResultGetRegularLength(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                    vm::Value* result) {
    if (const PatternResult* found = resultOf(ctx, self)) {
        result->setInt(low32(found->matchEnd()));
    }
}

void xRegularResultGetRegularPosition(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                      vm::Value* result) {
    if (const PatternResult* found = resultOf(ctx, self)) {
        // The start is converted through unsigned only to fit low32, so a start of -1 still
        // reaches the script as -1.
        result->setInt(low32(static_cast<uint64_t>(found->matchStart())));
    }
}

// The data pair is named the other way round: "Length" gives the section's
// start and "Position" its length.
void xRegularResultGetRegularSectionLength(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                           int32_t argc, vm::Value* result) {
    uint64_t i = 0;
    if (const PatternResult* found = sectionOf(ctx, self, args, argc, i)) {
        result->setInt(low32(found->sectionStart(i)));
    }
}

// The other half of the crossed pair: scripts that call it receive the section's length, so
// exchanging the two bodies would change their results.
void xRegularResultGetRegularSectionPosition(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                             int32_t argc, vm::Value* result) {
    uint64_t i = 0;
    if (const PatternResult* found = sectionOf(ctx, self, args, argc, i)) {
        result->setInt(low32(found->sectionLength(i)));
    }
}

// Unlike the data pair, the expression pair is not crossed: this gives the length and the next
// function the start.
void xRegularResultGetExpressionSectionLength(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                              int32_t argc, vm::Value* result) {
    uint64_t i = 0;
    if (const PatternResult* found = sectionOf(ctx, self, args, argc, i)) {
        result->setInt(low32(found->expressionLength(i)));
    }
}

void xRegularResultGetExpressionSectionPosition(vm::Context* ctx, vm::Value* self, vm::Value* args,
                                                int32_t argc, vm::Value* result) {
    uint64_t i = 0;
    if (const PatternResult* found = sectionOf(ctx, self, args, argc, i)) {
        result->setInt(low32(found->expressionStart(i)));
    }
}

// Valid section numbers run from 0 to one below this count, the limit sectionOf enforces. With a
// count of 0, each of the four section getters raises for every number.
void xRegularResultGetSectionCount(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                   vm::Value* result) {
    if (const PatternResult* found = resultOf(ctx, self)) {
        result->setInt(low32(found->sectionCount()));
    }
}

}  // namespace classlib
