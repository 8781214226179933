/*
 * Numbers the natives of a class into 64-bit keys, keeps them in a map inside the runtime globals,
 * and turns a function found there into a position-relative operand of a stub instruction.
 * Registration has to come before lookup, since a lookup only reads the map. Stub items made here
 * belong to a second global list, which frees them together.
 */
#include "exec/nativeregistry.h"

#include "exec/instruction.h"
#include "foundation/memory.h"

namespace exec {

namespace {

qostl::qoMap<int64_t, vm::NativeFunction>& registry() {
    return vm::runtimeGlobals().nativeRegistry;
}

}  // namespace

int32_t registerNatives(uint32_t classNumber, const NativeEntry* entries, int32_t count) {
    uint32_t groupOrdinal = 0;
    uint32_t instanceOrdinal = 0;
    bool complete = true;
    for (int32_t i = 0; i < count; ++i) {
        const NativeEntry& entry = entries[i];
        // The ordinal advances even if the insert below fails, so later keys do not shift. Group
        // flags 0, 1, 0 give ordinals 0, 0, 1.
        uint32_t ordinal = entry.group != 0 ? groupOrdinal++ : instanceOrdinal++;
        auto key = static_cast<int64_t>(nativeRegistryKey(classNumber, entry.group != 0, ordinal));
        if (registry().insertUnique(key, entry.function, false) == nullptr) {
            complete = false;
        }
    }
    return complete ? count : -1;
}

vm::NativeFunction findNative(uint64_t key) {
    auto* node = registry().findNode(static_cast<int64_t>(key));
    return node == nullptr ? nullptr : node->value;
}

uint64_t nativeRegistrySize() {
    return registry().count();
}

void clearNativeRegistry() {
    registry().clear();
}

void bindNativeStub(uint8_t* stub, vm::NativeFunction function) {
    if (function == nullptr) {
        storeU32(stub + operandKindOffset(0), STUB_KIND_UNBOUND);
        return;
    }
    auto anchor = reinterpret_cast<uintptr_t>(stub) + STUB_ANCHOR;
    // The displacement depends on the stub's own address, so a bound stub must not be moved or
    // copied elsewhere. With the stub at 0x1000 and the function at 0x1500, the anchor is 0x101C
    // and 0x4E4 is stored; a function below the anchor gives a negative value.
    auto displacement = static_cast<int64_t>(reinterpret_cast<uintptr_t>(function) - anchor);
    storeU32(stub + operandKindOffset(0), OPERAND_DISPLACEMENT);
    storeI64(stub + operandValueOffset(0), displacement);
}

vm::NativeFunction boundStubFunction(const uint8_t* stub) {
    if ((loadU32(stub + operandKindOffset(0)) & 0xff) != OPERAND_DISPLACEMENT) {
        return nullptr;
    }
    auto anchor = reinterpret_cast<uintptr_t>(stub) + STUB_ANCHOR;
    uintptr_t target = anchor + static_cast<uintptr_t>(loadI64(stub + operandValueOffset(0)));
    return reinterpret_cast<vm::NativeFunction>(target);
}

bool isUnboundStub(const uint8_t* stub) {
    return (loadU32(stub + operandKindOffset(0)) & 0xff) == STUB_KIND_UNBOUND;
}

NativeStubItem* newNativeStubItem(vm::NativeFunction function) {
    auto* item = static_cast<NativeStubItem*>(qostl::qoAlloc(sizeof(NativeStubItem)));
    if (item == nullptr) {
        return nullptr;
    }
    item->opcode = OP_nativeStub;
    bindNativeStub(reinterpret_cast<uint8_t*>(item), function);
    // Until the list holds the item nothing else owns it, so a failed append frees it here.
    if (vm::runtimeGlobals().nativeStubItems.pushBack(item) == 0) {
        qostl::qoFree(item);
        return nullptr;
    }
    return item;
}

void freeNativeStubItems() {
    auto& items = vm::runtimeGlobals().nativeStubItems;
    // Testing before decrementing lets the unsigned index stop at 0: size 3 visits 2, 1, 0, and an
    // empty list none.
    for (uint64_t i = items.size; i-- > 0;) {
        qostl::qoFree(*items.at(i));
    }
    items.destroy();
}

}  // namespace exec
