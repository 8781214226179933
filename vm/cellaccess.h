#pragma once
// Scoped access to a cell, shared by the Value operations: the read and write
// locks of shared cells, the release record that a write releases after
// unlocking, and the held object kept alive without holding the cell's lock.

#include "vm/gcobject.h"
#include "vm/object.h"
#include "vm/value.h"

namespace vm {

// The cell's read lock for a scope (shared cells only).
class CellRead {
public:
    explicit CellRead(Value& cell) : cell_(cell), locked_(cell.isShared()) {
        if (locked_) {
            cell_.lock.lockShared();
        }
    }
    ~CellRead() {
        if (locked_) {
            cell_.lock.unlockShared();
        }
    }
    CellRead(const CellRead&) = delete;
    CellRead& operator=(const CellRead&) = delete;

private:
    Value& cell_;
    bool locked_;
};

// The cell's write lock for a scope (shared cells only). What the write detached
// into the record is released after the lock is given back, because a release
// can destroy an object whose teardown reaches this cell.
class CellWrite {
public:
    explicit CellWrite(Value& cell) : cell_(cell), locked_(cell.isShared()) {
        if (locked_) {
            cell_.lock.lockExclusive();
        }
    }
    ~CellWrite() {
        if (locked_) {
            cell_.lock.unlockExclusive();
        }
        record.release();
    }
    CellWrite(const CellWrite&) = delete;
    CellWrite& operator=(const CellWrite&) = delete;

    ValueReleaseRecord record;

private:
    Value& cell_;
    bool locked_;
};

inline Object* heldObject(const Value& cell) {
    return cell.typeCode() == TYPE_OBJECT ? cell.objectPayload() : nullptr;
}

// Counts an object newly stored in the cell: an edge from its owner, else a direct
// reference.
inline void countHeldObject(Value& cell, Object* object) {
    if (cell.owner != nullptr) {
        addEdge(object, cell.owner, nullptr);
    } else {
        addRef(object);
    }
}

// The object a cell holds, kept alive for a scope in which no cell lock is held:
// a shared cell is read under its read lock and the object gets a direct reference
// that the scope gives back; an unshared cell belongs to this thread, whose holder
// keeps the object alive.
class HeldObject {
public:
    explicit HeldObject(Value& cell) {
        if (!cell.isShared()) {
            object_ = heldObject(cell);
            return;
        }
        cell.lock.lockShared();
        object_ = heldObject(cell);
        if (object_ != nullptr) {
            addRef(object_);
            counted_ = true;
        }
        cell.lock.unlockShared();
    }
    ~HeldObject() {
        if (counted_) {
            releaseRef(object_);
        }
    }
    HeldObject(const HeldObject&) = delete;
    HeldObject& operator=(const HeldObject&) = delete;

    Object* get() const { return object_; }

private:
    Object* object_ = nullptr;
    bool counted_ = false;
};

// Reads a shared cell into a fresh, unowned local cell under the source's read
// lock; the local takes holds of its own (a StringBuffer count, a direct
// reference), which clearing it gives back.
void readCounted(Value& source, Value& local);

}  // namespace vm
