// The natives that registration itself completes: emptyNative, the function of
// every method that scripts implement, and the natives of /Exception and its
// subclasses. Instance variable 0 of an exception is "message", 1 is "errcode".

#include <cstdint>

#include "foundation/qostring.h"
#include "vm/object.h"
#include "vm/value.h"

namespace vm {
class Context;
}

namespace classlib {

namespace {

constexpr int64_t MESSAGE_FIELD = 0;
constexpr int64_t ERRCODE_FIELD = 1;

// The text a no-argument constructor gives "message": the path of the object's
// class, or "Exception" when the class has none.
void constructWithClassName(vm::Context* ctx, vm::Value* self, vm::Value* result) {
    if (self == nullptr || self->typeCode() != vm::TYPE_OBJECT) {
        return;
    }
    const char* text = self->objectPayload()->nameRecord();
    if (text == nullptr) {
        text = "Exception";
    }
    vm::Value message;
    if (!message.setString(ctx, text, qostl::cStringLength(text))) {
        return;
    }
    self->setField(0, MESSAGE_FIELD, &message);
    message.clear();
    result->assign(*self);
}

void returnField(vm::Value* self, int64_t index, vm::Value* result) {
    if (self == nullptr) {
        return;
    }
    vm::Value* cell = self->fieldCell(0, index);
    if (cell != nullptr) {
        result->assign(*cell);
    }
}

}  // namespace

void emptyNative(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*) {}

void exceptionConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    constructWithClassName(ctx, self, result);
}

// The subclasses' own no-argument constructor: the same work under a function of
// its own, so that it has a symbol record of its own.
void exceptionSubclassConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                                vm::Value* result) {
    constructWithClassName(ctx, self, result);
}

// "message" := the argument; a call without one leaves the message null.
void exceptionConstructMessage(vm::Context*, vm::Value* self, vm::Value* args, int32_t argc,
                               vm::Value* result) {
    if (self == nullptr || self->typeCode() != vm::TYPE_OBJECT) {
        return;
    }
    vm::Value none;
    self->setField(0, MESSAGE_FIELD, argc > 0 && args != nullptr ? args : &none);
    result->assign(*self);
}

void exceptionGetMessage(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    returnField(self, MESSAGE_FIELD, result);
}

void exceptionGetErrorCode(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    returnField(self, ERRCODE_FIELD, result);
}

}  // namespace classlib
