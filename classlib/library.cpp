// /Library: a script loads and frees the native library that a class declares,
// calling the natives on that class (this holds the class). The work is the
// class's own (vm/librarybinding.cpp): an instance forwards to its class, other
// objects do nothing.

#include <cstdint>

#include "exec/exceptions.h"
#include "vm/cellaccess.h"
#include "vm/context.h"
#include "vm/object.h"
#include "vm/value.h"

namespace classlib {

namespace {

// The object in this, when it is one that takes the library operations.
vm::Object* libraryHolder(vm::HeldObject& held) {
    vm::Object* object = held.get();
    if (object == nullptr || object->kind() == vm::KIND_CONTEXT ||
        object->kind() == vm::KIND_CLOSESURE) {
        return nullptr;
    }
    return object;
}

}  // namespace

void libraryLoadLibrary(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                        vm::Value*) {
    if (self == nullptr || self->isNull() || args == nullptr || argc < 1 || args[0].isNull()) {
        exec::throwNullPointer(ctx);
        return;
    }
    vm::HeldObject held(*self);
    if (vm::Object* object = libraryHolder(held)) {
        object->bindNativeLibrary(ctx, &args[0]);
    }
}

void libraryFreeLibrary(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    if (self == nullptr || self->isNull()) {
        exec::throwNullPointer(ctx);
        return;
    }
    vm::HeldObject held(*self);
    if (vm::Object* object = libraryHolder(held)) {
        object->unbindNativeLibrary(ctx);
    }
}

}  // namespace classlib
