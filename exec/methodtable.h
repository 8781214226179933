#pragma once
// MethodTable: a class's methods in slot order. Each entry is the address of an
// executable body: a NativeStubItem for a native of a built-in class, or the
// body instruction of a method record of the image (a jump to the method's code,
// a native stub, or the stub of an abstract method). The map from method id (the
// machine-wide number of a signature) gives the native function or the body.
//
// Method block of a class record, as linkClassMethods reads it:
//   +0 u32 group code (14 for the instance table)   +4 u32 count n
//   +8 n records of 64 bytes: an EntryDescriptor (+0 u32 kind, 23 for a method;
//      +4 ImageStringRef of the short name; +16 ImageStringRef of the signature;
//      +28 u32 0) and at +32 a 32-byte body holding one instruction: opcode 78
//      (a jump), opcode 2 (a native stub, its key at +40, bound from +60) or 79
//      (an abstract method)
//
// Tables are built once (class registration and linking, on the main thread)
// and only read afterwards.

#include <cstdint>

#include "exec/imagespan.h"
#include "exec/nativeregistry.h"
#include "foundation/qomap.h"
#include "foundation/qovector.h"

namespace vm {
class Class;
class VirtualMachine;
}  // namespace vm

namespace exec {

constexpr uint32_t METHOD_KIND = 23;

class MethodTable {
public:
    // A table from qoAlloc with group code 0 and no entries; null without memory.
    static MethodTable* create();
    // Frees the table (the entries themselves are not freed). Null is ignored.
    static void destroy(MethodTable* table);

    // The next slot: a NativeStubItem for the function, mapped from the id; the
    // machine records the slot for the id. Null when no memory could be had.
    NativeStubItem* addNative(vm::VirtualMachine* machine, int64_t id, vm::NativeFunction function);
    // The next slot: the body, mapped from the id. The short name is not kept.
    bool addScriptMethod(vm::VirtualMachine* machine, const char* shortName, uint64_t length,
                         int64_t id, const uint8_t* body);

    // The entry at the slot; null outside the table.
    void* entry(int64_t slot) const {
        return slot >= 0 && static_cast<uint64_t>(slot) < entries.size
                   ? *entries.at(static_cast<uint64_t>(slot))
                   : nullptr;
    }
    uint64_t size() const { return entries.size; }
    // The native function or body mapped from the id; null when none is.
    const void* byId(int64_t id) const;

    uint32_t groupCode = 0;
    qostl::qoVector<void*> entries;
    qostl::qoMap<int64_t, const void*> ids;

private:
    MethodTable() = default;
    ~MethodTable();
    bool append(vm::VirtualMachine* machine, int64_t id, void* entry, const void* mapped);
};

// Checks a method block against the image: its records inside the bytes left,
// their names inside the image. The bytes it occupies, or -1.
int64_t checkClassMethods(const uint8_t* block, uint64_t bytesLeft, const ImageSpan& image);

// Reads a method block that checkClassMethods accepted into the table: every
// record's signature gets its id, a method record (kind 23) takes the next slot,
// native stubs are bound through the machine's resolver. The bytes consumed, or
// -1 when no memory could be had.
int64_t linkClassMethods(MethodTable* table, vm::VirtualMachine* machine, vm::Class* cls,
                         uint8_t* block);

}  // namespace exec
