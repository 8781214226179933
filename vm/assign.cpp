// Assignment between cells, copies, moves, and the two casts of the interpreter.
//
// No operation here holds two cell locks for a read and a write at once: a shared
// source is first read into a local cell under its own read lock (the local takes
// holds of its own), then the destination is written by the write rule. Two
// threads that assign two shared cells into each other therefore cannot wait for
// each other. Moves, which must take both cells, lock them in address order.

#include "exec/exceptions.h"
#include "vm/cellaccess.h"
#include "vm/class.h"
#include "vm/convert.h"
#include "vm/stringbuffer.h"
#include "vm/value.h"

namespace vm {

namespace {

// The destination takes the source's String: a foreign text by address, a buffer
// by one more count, an empty text as the static one.
void shareString(Value& destination, const Value& source, uint8_t shared) {
    uint8_t st = source.typeByte();
    if ((st & FLAG_FOREIGN_TEXT) != 0) {
        destination.payload = source.payload;
        destination.length = source.length;
        destination.storeTypeByte(static_cast<uint8_t>(shared | TYPE_STRING | FLAG_FOREIGN_TEXT));
        return;
    }
    if (source.length > 0) {
        StringBuffer::addRef(source.textPayload());
        destination.payload = source.payload;
        destination.length = source.length;
        destination.storeTypeByte(static_cast<uint8_t>(shared | TYPE_STRING));
        return;
    }
    destination.payload = reinterpret_cast<uint64_t>(StringBuffer::emptyText());
    destination.length = 0;
    destination.storeTypeByte(static_cast<uint8_t>(shared | TYPE_STRING | FLAG_FOREIGN_TEXT));
}

// A null destination takes the source's type and value.
void takeSource(Value& destination, const Value& source, uint8_t shared) {
    uint8_t st = source.typeByte();
    uint8_t code = st & TYPE_MASK;
    switch (code) {
        case TYPE_STRING:
            shareString(destination, source, shared);
            return;
        case TYPE_OBJECT:
            destination.payload = source.payload;
            destination.length = 0;
            destination.storeTypeByte(static_cast<uint8_t>(shared | TYPE_OBJECT));
            if (source.payload != 0) {
                countHeldObject(destination, source.objectPayload());
            }
            return;
        case TYPE_LONG:
            destination.payload = source.payload;
            destination.length = 0;
            destination.storeTypeByte(
                static_cast<uint8_t>(shared | TYPE_LONG | (st & FLAG_ADDRESS)));
            return;
        default:
            destination.payload = source.payload & payloadWidthMask(code);
            destination.length = 0;
            destination.storeTypeByte(static_cast<uint8_t>(shared | code));
            return;
    }
}

// Writes the destination from a source that needs no lock (an unshared cell or a
// local read from a shared one).
void storeFrom(Value& destination, const Value& source, AssignPolicy policy) {
    CellWrite write(destination);
    switch (policy) {
        case AssignPolicy::DETACH:
            destination.detachContent(write.record);
            break;
        case AssignPolicy::DETACH_KEEP_TYPE:
            destination.detachContentKeepType(write.record);
            break;
        case AssignPolicy::RESET_KEEP_SHARED:
            destination.resetKeepShared();
            break;
        case AssignPolicy::NONE:
            break;
    }
    uint8_t dt = destination.typeByte();
    uint8_t shared = dt & FLAG_SHARED;
    uint8_t dc = dt & TYPE_MASK;
    uint8_t sc = source.typeCode();
    switch (dc) {
        case TYPE_NULL:
            takeSource(destination, source, shared);
            break;
        case TYPE_BYTE:
        case TYPE_CHAR:
        case TYPE_SHORT:
        case TYPE_INT:
        case TYPE_LONG:
        case TYPE_DOUBLE:
            if (isNumericType(sc)) {
                destination.payload = convertNumeric(dc, sc, source.payload);
            }
            break;
        case TYPE_BOOL:
            if (sc == TYPE_BOOL) {
                destination.payload = source.payload & 0xff;
            }
            break;
        case TYPE_STRING:
            if (sc == TYPE_STRING) {
                shareString(destination, source, shared);
            }
            break;
        case TYPE_OBJECT:
            // Only without a policy; the old object is not released.
            if (sc == TYPE_OBJECT) {
                destination.payload = source.payload;
                if (source.payload != 0) {
                    countHeldObject(destination, source.objectPayload());
                }
            }
            break;
        default:
            break;
    }
}

// A cell read without holding its lock afterwards: an unshared cell is used in
// place, a shared one through a counted local copy.
class StableSource {
public:
    explicit StableSource(Value& cell) : cell_(&cell) {
        if (cell.isShared()) {
            readCounted(cell, local_);
            cell_ = &local_;
        }
    }
    ~StableSource() { local_.clear(); }
    StableSource(const StableSource&) = delete;
    StableSource& operator=(const StableSource&) = delete;

    Value& cell() { return *cell_; }

private:
    Value local_;
    Value* cell_;
};

}  // namespace

bool assignValue(Value& destination, Value& source, AssignPolicy policy) {
    if (&destination == &source) {
        return true;
    }
    if (!source.isShared()) {
        storeFrom(destination, source, policy);
        return true;
    }
    Value local;
    readCounted(source, local);
    storeFrom(destination, local, policy);
    local.clear();
    return true;
}

void Value::assignConverted(Value& source) {
    assignValue(*this, source, AssignPolicy::DETACH_KEEP_TYPE);
}

void Value::assignFresh(Value& source) {
    assignValue(*this, source, AssignPolicy::RESET_KEEP_SHARED);
}

void Value::assignWithOwner(gcObject* newOwner, Value& source) {
    owner = newOwner;
    assignValue(*this, source, AssignPolicy::NONE);
}

void Value::copyFrom(Value& source) {
    if (this == &source) {
        return;
    }
    CellRead read(source);
    uint8_t shared = typeByte() & FLAG_SHARED;
    uint8_t st = source.typeByte();
    if ((st & TYPE_MASK) == TYPE_STRING) {
        shareString(*this, source, shared);
        return;
    }
    payload = source.payload;
    length = source.length;
    storeTypeByte(static_cast<uint8_t>(shared | (st & static_cast<uint8_t>(~FLAG_SHARED))));
}

void Value::moveFrom(Value& source) {
    if (this == &source) {
        return;
    }
    // Both cells are taken for writing; in address order, so that two moves
    // between the same cells in opposite directions cannot wait for each other.
    Value* first = this < &source ? this : &source;
    Value* second = this < &source ? &source : this;
    bool firstLocked = first->isShared();
    bool secondLocked = second->isShared();
    if (firstLocked) {
        first->lock.lockExclusive();
    }
    if (secondLocked) {
        second->lock.lockExclusive();
    }
    ValueReleaseRecord old;
    ValueReleaseRecord sourceHold;
    detachContent(old);
    uint8_t st = source.typeByte();
    payload = source.payload;
    length = source.length;
    storeTypeByte(static_cast<uint8_t>((typeByte() & FLAG_SHARED) |
                                       (st & static_cast<uint8_t>(~FLAG_SHARED))));
    // The hold passes with the content. An object counted for another owner is
    // counted again for this cell's owner, and the source's count is given back.
    if ((st & TYPE_MASK) == TYPE_OBJECT && source.payload != 0 && source.owner != owner) {
        countHeldObject(*this, source.objectPayload());
        sourceHold = {source.payload, source.owner, TYPE_OBJECT};
    }
    source.resetKeepShared();
    if (secondLocked) {
        second->lock.unlockExclusive();
    }
    if (firstLocked) {
        first->lock.unlockExclusive();
    }
    old.release();
    sourceHold.release();
}

void Value::castTo(Context* ctx, Value* classCell, Value* result) {
    HeldObject target(*classCell);
    StableSource stable(*this);
    Value& source = stable.cell();
    int32_t number = 0;
    if (target.get() != nullptr && target.get()->kind() == KIND_CLASS) {
        number = static_cast<Class*>(target.get())->typeNumber();
    }
    uint8_t code = source.typeCode();
    switch (code) {
        case TYPE_NULL:
            result->clear();
            return;
        case TYPE_BYTE:
        case TYPE_CHAR:
        case TYPE_SHORT:
        case TYPE_INT:
        case TYPE_LONG:
        case TYPE_DOUBLE:
            if (number >= TYPE_BYTE && number <= TYPE_DOUBLE) {
                uint8_t to = static_cast<uint8_t>(number);
                setNumeric(*result, to, convertNumeric(to, code, source.payload));
            } else {
                exec::throwClassCast(ctx);
            }
            return;
        case TYPE_BOOL:
            if (number == TYPE_BOOL) {
                result->setBool((source.payload & 0xff) != 0);
            } else {
                exec::throwClassCast(ctx);
            }
            return;
        case TYPE_STRING:
            if (number == TYPE_STRING) {
                result->assign(source);
            } else {
                exec::throwClassCast(ctx);
            }
            return;
        case TYPE_OBJECT: {
            if (number != 0) {
                return;
            }
            // Only a Class object has the instance test; an Array or an inner-class
            // link cast to a class is a bad cast.
            Object* object = heldObject(source);
            bool fits = object != nullptr && object->kind() == KIND_CLASS &&
                        static_cast<Class*>(object)->isInstanceTest(target.get());
            if (fits) {
                result->assign(source);
            } else {
                exec::throwClassCast(ctx);
            }
            return;
        }
        default:
            return;
    }
}

void Value::castToArray(Context* ctx, Value* classCell, int32_t dimensions, Value* result) {
    StableSource stable(*this);
    Value& source = stable.cell();
    if (source.isArrayInstance(ctx, classCell, dimensions)) {
        result->assign(source);
    } else {
        exec::throwClassCast(ctx);
    }
}

}  // namespace vm
