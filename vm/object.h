#pragma once
// Object: the base of every object a script can hold in a cell (Class, Instance,
// Array). It adds to the gcObject header the object's type code, its numbered
// attachments, and the lazily made monitor and reader/writer lock, and it
// declares the one interface through which the interpreter, the Value operations
// and the natives reach members, methods, captured variables, attachments and type
// tests of any kind. Every operation has a default here (no cell, false, nothing);
// each kind overrides what it supports. Context and Closesure derive from
// gcObject directly and have only its three operations.
//
// Operations, in table order: the three of gcObject; isArray, isLoadedClass,
// isInstanceLink, isInstanceObject; reserved7 to reserved9 (no caller);
// dataPointer, pointerPayload; newInstance; the member operations of
// vm/memberops.def and their outer twins; isInstanceOfArray; bindClosure;
// getAttachment, setAttachment; bindNativeLibrary, unbindNativeLibrary;
// nameRecord, name; isAssignableTo. Array adds arrayCopy and Class adds
// isInstanceTest after these; callers test the kind before using either.

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qovector.h"
#include "vm/gcobject.h"

namespace qostl {
struct qoString;
}

namespace exec {
struct MonitorRecord;
}

namespace vm {

struct Value;
class Closesure;

class Object : public gcObject {
public:
    Object();

    int32_t typeCode() const { return objectTypeCode; }
    void setTypeCode(int32_t code) { objectTypeCode = code; }

    // Drops the attachments' edges and frees the attachment list, the monitor and
    // the reader/writer lock.
    void clear() override;

    virtual bool isArray();
    virtual bool isLoadedClass();
    virtual bool isInstanceLink();
    virtual bool isInstanceObject();
    virtual int64_t reserved7();
    virtual void* reserved8();
    virtual void* reserved9();
    // Raw data for native pointer parameters (an Array's element storage).
    virtual void* dataPointer();
    // The pointer value for native Pointer parameters.
    virtual void* pointerPayload();
    // Makes a new instance into the result; false when none was made.
    virtual bool newInstance(Context* ctx, Value* result);

#define OBJECT_MEMBER_OP(slot, name, outer, Result, Params, Default) virtual Result name Params;
#include "vm/memberops.def"
#undef OBJECT_MEMBER_OP
#define OBJECT_MEMBER_OP(slot, name, outer, Result, Params, Default) virtual Result outer Params;
#include "vm/memberops.def"
#undef OBJECT_MEMBER_OP

    // Instance-of test against an array type of dimensions + 1 dimensions.
    virtual bool isInstanceOfArray(Context* ctx, Value* classCell, int32_t dimensions);
    // Keeps the Closesure of captured variables.
    virtual void bindClosure(Closesure* closure);
    // Attachment n, counting from 1; null for 0, beyond the list, or an empty entry.
    virtual Object* getAttachment(int64_t n);
    // Sets attachment n: one edge to the new object is counted, the edge to the one
    // it replaces dropped. Raises /OutOfMemoryException when the list cannot grow.
    virtual void setAttachment(Context* ctx, int64_t n, Object* object);
    virtual void bindNativeLibrary(Context* ctx, Value* path);
    virtual void unbindNativeLibrary(Context* ctx);
    // The class-name record (the class path).
    virtual const char* nameRecord();
    virtual const qostl::qoString* name();
    // Whether values of this type may be stored where the class is expected.
    virtual bool isAssignableTo(Object* cls);

    // The spin lock under which a reader that may have to create an attachment
    // works. Not re-entrant: a thread must not take it twice.
    void lockAttachments() {
        attachmentLock.acquire();
    }
    void unlockAttachments() {
        attachmentLock.release();
    }
    // Entries in the attachment list, empty ones included.
    uint64_t attachmentSlots() const {
        return attachments == nullptr ? 0 : attachments->size;
    }

    // The monitor and the reader/writer lock, made on first request under the
    // sync lock so that each object gets at most one of each; null when no memory
    // could be had (the lock must not be used then).
    exec::MonitorRecord* ensureMonitor();
    qostl::qoSrwLock* ensureRwLock();
    exec::MonitorRecord* monitorRecord() const {
        return monitor;
    }
    qostl::qoSrwLock* rwLockRecord() const {
        return rwLock;
    }

protected:
    ~Object() = default;

    int32_t objectTypeCode;
    qostl::qoSpinLock attachmentLock;
    qostl::qoSpinLock syncLock;
    // Entry n - 1 holds attachment n; made on first use.
    qostl::qoVector<Object*>* attachments;
    exec::MonitorRecord* monitor;
    qostl::qoSrwLock* rwLock;
};

static_assert(sizeof(Object) <= 152, "an Object fits its pool block");

// Raises the count of MonitorRecords (true) or of reader/writer locks (false).
void countSyncObjectCreated(bool monitor);

}  // namespace vm
