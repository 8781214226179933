/*
 * Ties a script object to a native block by keeping the block's address as a long in one field,
 * and makes the instances that carry such addresses.
 */
#include "classlib/pattern_support.h"

#include <cstring>

#include "vm/class.h"
#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace classlib {

void* peerOf(vm::Value* self) {
    if (self == nullptr) {
        return nullptr;
    }
    vm::Value* member = self->fieldCell(0, 0);
    int64_t address = 0;
    // A missing or non-long member reads as null, just like a stored 0.
    if (member == nullptr || !member->getLong(address)) {
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

void setPeer(vm::Value* self, const void* peer) {
    if (self == nullptr) {
        return;
    }
    // The old address is overwritten, not freed, so callers that replace a peer fetch it first.
    vm::Value address;
    address.setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(peer)));
    self->setField(0, 0, &address);
}

bool newInstanceOf(vm::Context* ctx, vm::Class* cls, vm::Value& instance) {
    return ctx != nullptr && cls != nullptr && cls->newInstance(ctx, &instance) &&
           instance.typeCode() == vm::TYPE_OBJECT;
}

bool newInstanceByPath(vm::Context* ctx, const char* path, vm::Value& instance) {
    if (ctx == nullptr || ctx->machine == nullptr) {
        return false;
    }
    // An unknown path needs no check here, since newInstanceOf rejects a null class.
    return newInstanceOf(ctx, ctx->machine->findClassByName(path, std::strlen(path)), instance);
}

}  // namespace classlib
