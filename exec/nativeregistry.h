#pragma once
// The NativeRegistry: the process-wide map from a 64-bit key to a built-in
// native function, filled by class registration and read while an image is
// linked; and the native stubs that linking binds to those functions.
//
// Key: class number << 48 | group code << 32 | ordinal. The group code is 23 for
// entries with the group flag (statics and a few instance natives) and 14 for the
// others; the ordinal counts the entries of one registration call that share the
// group flag, so the two kinds are numbered apart.
//
// A native stub is an instruction of 28 bytes (a link-area stub or a method
// body) whose operand 0 holds the key until it is bound:
//   +0 u32 opcode 2   +4 u32 operand kind   +8 u64 key, or the displacement from +28
//   bound:   kind 17 (a displacement), the native at stub + 28 + displacement
//   unbound: kind STUB_KIND_UNBOUND, the key left in place; executing it raises
//            /IllegalArgumentException "Unable to locate method"
//
// A NativeStubItem is the 16-byte head of such an instruction, made for every
// native that a built-in class adds to a method table; only the opcode and
// operand 0 are ever read. Every item is also kept in the global item list and
// freed at teardown.

#include <cstddef>
#include <cstdint>

#include "exec/image_format.h"
#include "vm/globals.h"

namespace exec {

// What a class registrar lists for each native.
struct NativeEntry {
    vm::NativeFunction function;
    // Set for static natives and a few instance natives: the second method table
    // and group code 23.
    uint8_t group;
    // The native is the class's finaliser.
    uint8_t finaliser;

    constexpr NativeEntry(vm::NativeFunction fn, bool groupFlag, bool finaliserFlag)
        : function(fn), group(groupFlag ? 1 : 0), finaliser(finaliserFlag ? 1 : 0) {}
};

constexpr uint64_t nativeRegistryKey(uint32_t classNumber, bool group, uint32_t ordinal) {
    return nativeKey(classNumber, group ? NATIVE_GROUP_STATIC : NATIVE_GROUP_INSTANCE, ordinal);
}

// Enters every entry under its key, in array order. A key already registered
// keeps its first function, but the ordinal still advances. Returns count, or -1
// when a key could not be entered for want of memory (the others are entered).
int32_t registerNatives(uint32_t classNumber, const NativeEntry* entries, int32_t count);

// The function registered under the key; null when none is. The start-up makes
// it the machine's native resolver.
vm::NativeFunction findNative(uint64_t key);

uint64_t nativeRegistrySize();
// Empties the registry (at teardown).
void clearNativeRegistry();

// The operand kind of a stub left unbound; its key stays at +8.
constexpr uint32_t STUB_KIND_UNBOUND = 254;
constexpr uint32_t STUB_ANCHOR = 28;

// Binds the stub instruction at the address to the function: kind 17 and the
// displacement from stub + 28. Without a function the stub keeps its key and is
// marked unbound.
void bindNativeStub(uint8_t* stub, vm::NativeFunction function);
// The function a bound stub calls; null for an unbound stub or any other kind.
vm::NativeFunction boundStubFunction(const uint8_t* stub);
bool isUnboundStub(const uint8_t* stub);

struct NativeStubItem {
    uint32_t opcode;
    uint32_t operandKind;
    int64_t displacement;
};

static_assert(sizeof(NativeStubItem) == 16);
static_assert(offsetof(NativeStubItem, operandKind) == 4);
static_assert(offsetof(NativeStubItem, displacement) == 8);

// A bound item for the function, appended to the global item list; null when no
// memory could be had.
NativeStubItem* newNativeStubItem(vm::NativeFunction function);
// Frees every item of the global list, the last made first, and empties it.
void freeNativeStubItems();

}  // namespace exec
