// Value access to the attachments of the object a cell holds (the array-type
// descriptors that a class object keeps as attachments).
//
// No cell lock is held while an attachment lock is taken or an attachment set:
// the held object is read under the cell's read lock, the cell lock is given back,
// and only then is the object's attachment lock taken or its attachment changed.
// So a thread that holds the attachment lock and sets an attachment through a
// shared cell never waits for a reader of that cell that itself waits for the
// attachment lock. Callers keep the object alive while they lock it, as the array
// code does through its own element-class cell.

#include "exec/exceptions.h"
#include "vm/cellaccess.h"
#include "vm/object.h"
#include "vm/value.h"

namespace vm {

namespace {

Object* readHeldObject(Value& cell) {
    CellRead read(cell);
    Object* object = heldObject(cell);
    return object;
}

}  // namespace

Object* Value::attachment(Context* ctx, int64_t n) {
    Object* found = nullptr;
    bool holds;
    {
        CellRead read(*this);
        Object* object = heldObject(*this);
        holds = object != nullptr;
        if (holds) {
            found = object->getAttachment(n);
        }
    }
    if (!holds) {
        exec::throwNullPointer(ctx);
    }
    return found;
}

void Value::setAttachment(Context* ctx, int64_t n, Object* object) {
    HeldObject held(*this);
    if (held.get() == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    held.get()->setAttachment(ctx, n, object);
}

void Value::lockAttachments(Context* ctx) {
    Object* object = readHeldObject(*this);
    if (object == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    object->lockAttachments();
}

void Value::unlockAttachments(Context* ctx) {
    Object* object = readHeldObject(*this);
    if (object == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    object->unlockAttachments();
}

}  // namespace vm
