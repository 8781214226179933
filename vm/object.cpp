/*
 * Supplies the base behaviour of an object: a list of attached objects, a monitor and a read-write
 * lock, each made on first use, and default answers of false, zero or null for the queries.
 * Attachments are held through edges that setAttachment adds and removes, and clear drops whatever
 * is left. The two sync objects are created under syncLock and counted in the runtime counters,
 * which clear brings down again.
 */
#include "vm/object.h"

#include <new>

#include "exec/exceptions.h"
#include "exec/monitor.h"
#include "foundation/memory.h"
#include "vm/globals.h"

namespace vm {

namespace {

using AttachmentList = qostl::qoVector<Object*>;

AttachmentList* newAttachmentList() {
    void* block = qostl::qoAlloc(sizeof(AttachmentList));
    return block == nullptr ? nullptr : ::new (block) AttachmentList();
}

// Frees the list's storage and block only; the edges of its entries must have been removed before.
void freeAttachmentList(AttachmentList* list) {
    list->destroy();
    list->~AttachmentList();
    qostl::qoFree(list);
}

}  // namespace

// Relaxed order is enough because the counters order no other memory access. Each call is matched
// by a subtraction in clear.
void countSyncObjectCreated(bool monitor) {
    RuntimeCounters& counters = runtimeCounters();
    (monitor ? counters.monitorRecordCount : counters.rwLockCount)
        .fetch_add(1, std::memory_order_relaxed);
}

Object::Object() : objectTypeCode(0), attachments(nullptr), monitor(nullptr), rwLock(nullptr) {}

void Object::clear() {
    // The list is taken out first: a removal may destroy an attachment, and
    // nothing that runs then may find the entries again.
    AttachmentList* list = attachments;
    attachments = nullptr;
    if (list != nullptr) {
        for (Object* entry : *list) {
            // Entries can be null, either as gaps left when the list grew or after an attachment
            // was set to null.
            if (entry != nullptr) {
                removeEdge(entry, this);
            }
        }
        freeAttachmentList(list);
    }
    if (monitor != nullptr) {
        exec::MonitorRecord::destroy(monitor);
        monitor = nullptr;
        runtimeCounters().monitorRecordCount.fetch_sub(1, std::memory_order_relaxed);
    }
    if (rwLock != nullptr) {
        qostl::qoFree(rwLock);
        rwLock = nullptr;
        runtimeCounters().rwLockCount.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool Object::isArray() {
    return false;
}
bool Object::isLoadedClass() {
    return false;
}
bool Object::isInstanceLink() {
    return false;
}
bool Object::isInstanceObject() {
    return false;
}
int64_t Object::reserved7() {
    return 0;
}
void* Object::reserved8() {
    return nullptr;
}
void* Object::reserved9() {
    return nullptr;
}
void* Object::dataPointer() {
    return nullptr;
}
void* Object::pointerPayload() {
    return nullptr;
}
bool Object::newInstance(Context*, Value*) {
    return false;
}

// Each entry of the definition list yields two methods, one under name and one under outer, with
// the same result type, parameters and default body. The slot argument is not used here.
#define OBJECT_MEMBER_OP(slot, name, outer, Result, Params, Default)  \
    Result Object::name Params{Default} Result Object::outer Params { \
        Default                                                       \
    }
#include "vm/memberops.def"
#undef OBJECT_MEMBER_OP

bool Object::isInstanceOfArray(Context*, Value*, int32_t) {
    return false;
}
void Object::bindClosure(Closesure*) {}

Object* Object::getAttachment(int64_t n) {
    // Numbers start at 1: with 3 entries, n = 1 reads position 0, while 0 and 4 give null.
    if (attachments == nullptr || n < 1 || static_cast<uint64_t>(n) > attachments->size) {
        return nullptr;
    }
    return *attachments->at(static_cast<uint64_t>(n - 1));
}

void Object::setAttachment(Context* ctx, int64_t n, Object* object) {
    if (n < 1) {
        return;
    }
    if (attachments == nullptr) {
        attachments = newAttachmentList();
        if (attachments == nullptr) {
            exec::throwOutOfMemory(ctx);
            return;
        }
    }
    uint64_t position = static_cast<uint64_t>(n - 1);
    // Setting number 5 on an empty list grows it to 5 entries. The code below and clear rely on
    // the new positions reading as null.
    if (position >= attachments->size && !attachments->resize(position + 1)) {
        exec::throwOutOfMemory(ctx);
        return;
    }
    // Taken after the resize, since growth may move the entries.
    Object** entry = attachments->at(position);
    Object* previous = *entry;
    // Storing the same object again must not add a second edge, because the entry accounts for
    // just one.
    if (previous == object) {
        return;
    }
    // The new edge is added before the old one is removed, so the new object is already held when
    // that removal destroys something.
    if (object != nullptr) {
        addEdge(object, this, nullptr);
    }
    // The entry changes before the old edge goes, so that a destruction the
    // removal starts never finds the replaced object here.
    *entry = object;
    if (previous != nullptr) {
        removeEdge(previous, this);
    }
}

void Object::bindNativeLibrary(Context*, Value*) {}
void Object::unbindNativeLibrary(Context*) {}
const char* Object::nameRecord() {
    return nullptr;
}
const qostl::qoString* Object::name() {
    return nullptr;
}
bool Object::isAssignableTo(Object*) {
    return false;
}

// The test and the creation share one lock hold, so threads racing here get the same record. Null
// means creation failed; the field stays null and a later call tries again.
exec::MonitorRecord* Object::ensureMonitor() {
    qostl::qoSpinHold hold(syncLock);
    if (monitor == nullptr) {
        monitor = exec::MonitorRecord::create();
        if (monitor != nullptr) {
            countSyncObjectCreated(true);
        }
    }
    return monitor;
}

qostl::qoSrwLock* Object::ensureRwLock() {
    qostl::qoSpinHold hold(syncLock);
    if (rwLock == nullptr) {
        void* block = qostl::qoAlloc(sizeof(qostl::qoSrwLock));
        // Counted only when the lock was really made, so that the subtraction in clear, which runs
        // only for a non-null rwLock, balances it.
        if (block != nullptr) {
            rwLock = ::new (block) qostl::qoSrwLock();
            countSyncObjectCreated(false);
        }
    }
    return rwLock;
}

}  // namespace vm
