// /Vector: the script's growable array of Values, and what the container family
// shares (vector.h).

#include "classlib/vector.h"

#include <cstring>
#include <new>

#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/object.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

// One address per thread, naming the holder of a ContainerLock.
thread_local const char threadMarker = 0;

// Removals of at most this many elements keep the taken Values on the stack.
constexpr uint64_t INLINE_TAKEN = 8;

// Gives null without raising, for the constructor and finalize, where a missing peer is a normal
// case. Script-facing operations use vectorOrRaise instead.
VectorData* vectorOf(vm::Value* self) {
    return static_cast<VectorData*>(peerOfClass(self, VECTOR_CLASS, CONTAINER_PEER_FIELD));
}

VectorData* vectorOrRaise(vm::Context* ctx, vm::Value* self) {
    return static_cast<VectorData*>(
        peerOfClassOrRaise(ctx, self, VECTOR_CLASS, CONTAINER_PEER_FIELD));
}

// Storage for capacity cells; null for 0 or when no memory could be had.
vm::Value* allocateCells(uint64_t capacity) {
    // The cells come back as raw memory: no Value is constructed in them, so each slot needs a
    // placement new before its first use.
    if (capacity == 0 || capacity > VECTOR_MAX_ELEMENTS) {
        return nullptr;
    }
    return static_cast<vm::Value*>(qostl::qoAlloc(capacity * sizeof(vm::Value)));
}

// The capacity of one growth step from count elements: 2 × count + 1, at most the
// element limit.
uint64_t grownCapacity(uint64_t count) {
    // From an empty vector the capacities run 1, 3, 7, 15. The + 1 is what lets growth begin from
    // a count of 0.
    uint64_t grown = 2 * count + 1;
    return grown > VECTOR_MAX_ELEMENTS ? VECTOR_MAX_ELEMENTS : grown;
}

// A new peer, reserved for capacity elements, stored in "object"; raises
// /OutOfMemoryException and stores nothing when memory runs out.
void constructVector(vm::Context* ctx, vm::Value* self, uint64_t capacity, vm::Value* result) {
    if (vectorOf(self) != nullptr) {
        // A second constructor call keeps the elements it would otherwise lose.
        result->assign(*self);
        return;
    }
    // Both blocks are obtained before the object is touched, so a failure leaves it without a
    // peer. A capacity above the element limit also ends here as out of memory, since
    // allocateCells answers null for it.
    auto* vector = static_cast<VectorData*>(qostl::qoAlloc(sizeof(VectorData)));
    vm::Value* data = capacity == 0 ? nullptr : allocateCells(capacity);
    if (vector == nullptr || (capacity != 0 && data == nullptr)) {
        // One of the two allocations may have succeeded, so both pointers are given back.
        qostl::qoFree(vector);
        qostl::qoFree(data);
        exec::throwOutOfMemory(ctx);
        return;
    }
    vector->count = 0;
    vector->capacity = capacity;
    vector->data = data;
    setPeerIn(self, CONTAINER_PEER_FIELD, vector);
    result->assign(*self);
}

// Releases n cells that were taken out of a vector (their bits copied), then
// destroys them.
void releaseCells(vm::Value* cells, uint64_t n) {
    // A Value's destructor releases nothing, so each reference is dropped by clear first. That can
    // run finalisers, and callers therefore detach the cells from the vector before coming here.
    for (uint64_t i = 0; i < n; ++i) {
        cells[i].clear();
    }
    vm::destroyValues(cells, n);
}

}  // namespace

// Reads the peer address that setPeerIn stored as a long. A field that was never set to a long
// gives null, and so does a stored 0, which is how finalize marks the peer as gone. The class is
// not checked here; peerOfClass does that.
void* peerIn(vm::Value* self, int64_t field) {
    if (self == nullptr || self->typeCode() != vm::TYPE_OBJECT) {
        return nullptr;
    }
    // Only the constructor and finalize write the member, so the address is read
    // with two atomic loads instead of taking the shared cell's lock.
    vm::Value* cell = self->fieldCell(0, field);
    if (cell == nullptr || cell->typeCode() != vm::TYPE_LONG) {
        return nullptr;
    }
    uint64_t address = std::atomic_ref<uint64_t>(cell->payload).load(std::memory_order_acquire);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

void setPeerIn(vm::Value* self, int64_t field, const void* peer) {
    vm::Value address;
    address.setLong(static_cast<int64_t>(reinterpret_cast<uintptr_t>(peer)));
    self->setField(0, field, &address);
}

void* peerOfClass(vm::Value* self, uint32_t classNumber, int64_t field) {
    // Without the class test, a long in the same field of an unrelated object would be taken for
    // an address, and the callers cast the result without further checks.
    if (self == nullptr || !isInstanceOf(objectArg(self), builtinClass(classNumber))) {
        return nullptr;
    }
    return peerIn(self, field);
}

// A null return means the exception is already raised, so the caller only has to return. Both a
// wrong class and a missing peer end as a null pointer exception.
void* peerOfClassOrRaise(vm::Context* ctx, vm::Value* self, uint32_t classNumber, int64_t field) {
    void* peer = peerOfClass(self, classNumber, field);
    if (peer == nullptr) {
        exec::throwNullPointer(ctx);
    }
    return peer;
}

// Checks an iterator argument in steps: null raises a null pointer exception, a wrong class or a
// foreign owner raises an invalid iterator exception, and an iterator without a peer raises a null
// pointer exception again. As in peerOfClassOrRaise, null means that something was raised.
void* iteratorPeerArg(vm::Context* ctx, vm::Value* self, vm::Value* arg, uint32_t iteratorClass) {
    if (arg == nullptr || arg->isNull()) {
        exec::throwNullPointer(ctx);
        return nullptr;
    }
    if (!isInstanceOf(objectArg(arg), builtinClass(iteratorClass))) {
        exec::throwInvalidIterator(ctx);
        return nullptr;
    }
    vm::Value* owner = arg->fieldCell(0, ITERATOR_OWNER_FIELD);
    // The owner is compared by object identity, so an iterator taken from one container is refused
    // by another, even if both have equal contents.
    if (owner == nullptr || objectArg(owner) != self->objectPayload()) {
        exec::throwInvalidIterator(ctx);
        return nullptr;
    }
    void* it = peerIn(arg, ITERATOR_PEER_FIELD);
    if (it == nullptr) {
        exec::throwNullPointer(ctx);
    }
    return it;
}

vm::Object* objectArg(vm::Value* cell) {
    if (cell == nullptr || cell->typeCode() != vm::TYPE_OBJECT) {
        return nullptr;
    }
    return cell->objectPayload();
}

// The lock is constructed in place, so init also works on memory that was allocated without
// running constructors. It must come before the first enter.
void ContainerLock::init() {
    ::new (static_cast<void*>(&lock)) qostl::qoSrwLock();
    lock.init();
    holder = nullptr;
}

// Returns false, with an exception raised and the lock not taken, when this thread already holds
// it; the caller must then not call leave. Otherwise it waits for the lock and records the
// thread's marker address as holder.
bool ContainerLock::enter(vm::Context* ctx) {
    const void* self = &threadMarker;
    // Relaxed order is enough: only this thread ever stores its own marker, so the comparison can
    // succeed only on a value the thread wrote itself. Whatever other threads write compares
    // unequal.
    if (std::atomic_ref<const void*>(holder).load(std::memory_order_relaxed) == self) {
        exec::throwIllegalArgument(ctx, "container in use by this thread");
        return false;
    }
    lock.acquire();
    std::atomic_ref<const void*>(holder).store(self, std::memory_order_relaxed);
    return true;
}

void ContainerLock::leave() {
    // The holder is cleared while the lock is still held. Done after the release, the store could
    // wipe out the marker of the next thread to enter.
    std::atomic_ref<const void*>(holder).store(nullptr, std::memory_order_relaxed);
    lock.release();
}

vm::Class* builtinClass(vm::Context* ctx, const char* path) {
    if (ctx == nullptr || ctx->machine == nullptr) {
        return nullptr;
    }
    return ctx->machine->findClassByName(path, qostl::cStringLength(path));
}

vm::Class* builtinClass(uint32_t number) {
    qostl::qoVector<vm::Value>& table = vm::runtimeGlobals().classTable;
    // A number past the end of the table, or a slot without an object, gives null, which
    // isInstanceOf treats as "not an instance".
    if (number >= table.size || table.at(number)->typeCode() != vm::TYPE_OBJECT) {
        return nullptr;
    }
    return static_cast<vm::Class*>(table.at(number)->objectPayload());
}

bool isInstanceOf(vm::Object* object, vm::Class* cls) {
    // The kind is checked before the cast below, since objects of other kinds are not vm::Class.
    if (object == nullptr || cls == nullptr || object->kind() != vm::KIND_CLASS) {
        return false;
    }
    return static_cast<vm::Class*>(object)->isInstanceTest(cls);
}

// The element count of a /Vector's or a /List's peer; 0 without one.
void containerSize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    // One native serves both classes, so each class is tried in turn. An object without a peer
    // counts as empty and raises nothing, unlike the vector operations below.
    void* peer = peerOfClass(self, VECTOR_CLASS, CONTAINER_PEER_FIELD);
    if (peer == nullptr) {
        peer = peerOfClass(self, LIST_CLASS, CONTAINER_PEER_FIELD);
    }
    result->setInt(peer == nullptr ? 0 : static_cast<int32_t>(peerCount(peer)));
}

void vectorConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    constructVector(ctx, self, 0, result);
}

void vectorConstructCapacity(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                             vm::Value* result) {
    // Without an argument this behaves like the plain constructor: capacity 0 and no storage until
    // the first add.
    int64_t capacity = argc > 0 ? args[0].rawInt() : 0;
    if (capacity < 0) {
        exec::throwIllegalArgument(ctx, "prealloc size < 0");
        return;
    }
    constructVector(ctx, self, static_cast<uint64_t>(capacity), result);
}

// Makes room for one more element; false, with /OutOfMemoryException raised and
// the vector unchanged, at the element limit or when memory runs out. With a
// gap position below the count, the new storage leaves slot `gap` free.
static bool makeRoom(vm::Context* ctx, VectorData* vector, uint64_t gap) {
    // Expects gap to be at most count. The count is left alone: the caller fills the slot and then
    // raises it. The free slot may still hold the old bits of a moved element, so the caller must
    // construct a new Value there, because assigning over them would treat them as a live
    // reference.
    uint64_t count = vector->count;
    if (count >= VECTOR_MAX_ELEMENTS) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    if (count < vector->capacity) {
        if (gap < count) {
            // Cells move as raw bits, which carries their references along without touching any
            // counts. With count 3 and gap 1, two cells move from slots 1 and 2 to 2 and 3. The
            // ranges overlap, hence memmove.
            std::memmove(static_cast<void*>(vector->data + gap + 1),
                         static_cast<const void*>(vector->data + gap),
                         (count - gap) * sizeof(vm::Value));
        }
        return true;
    }
    uint64_t capacity = grownCapacity(count);
    vm::Value* data = allocateCells(capacity);
    if (data == nullptr) {
        exec::throwOutOfMemory(ctx);
        return false;
    }
    // A vector without storage has nothing to copy. Otherwise the cells before the gap keep their
    // index and the rest land one further: with 3 full cells and gap 1, the new block has 7 cells
    // and slot 1 is free.
    if (vector->data != nullptr) {
        std::memcpy(static_cast<void*>(data), static_cast<const void*>(vector->data),
                    gap * sizeof(vm::Value));
        std::memcpy(static_cast<void*>(data + gap + 1),
                    static_cast<const void*>(vector->data + gap),
                    (count - gap) * sizeof(vm::Value));
    }
    // The old block is freed without clearing its cells, since their references now belong to the
    // copies.
    qostl::qoFree(vector->data);
    vector->data = data;
    vector->capacity = capacity;
    return true;
}

void vectorAdd(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
               vm::Value* result) {
    VectorData* vector = vectorOrRaise(ctx, self);
    // Passing the count as the gap makes this an append: no cell has to shift.
    if (vector == nullptr || !makeRoom(ctx, vector, vector->count)) {
        return;
    }
    uint64_t at = vector->count;
    vm::Value* slot = ::new (static_cast<void*>(vector->data + at)) vm::Value();
    if (argc > 0) {
        slot->assignWithOwner(self->objectPayload(), args[0]);
    } else {
        slot->setOwner(self->objectPayload());
    }
    // Raised only after the slot holds a constructed Value, so the count never covers a raw cell.
    // The script gets the index of the new element, not the new size.
    setPeerCount(vector, at + 1);
    result->setInt(static_cast<int32_t>(at));
}

void vectorInsert(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                  vm::Value* result) {
    VectorData* vector = vectorOrRaise(ctx, self);
    if (vector == nullptr) {
        return;
    }
    // Going through uint32_t turns a negative or missing position into a large one: -1 becomes
    // 4294967295, and the single comparison below rejects it.
    auto position = static_cast<uint64_t>(static_cast<uint32_t>(argc > 0 ? args[0].rawInt() : -1));
    // A position equal to the count is allowed and appends.
    if (position > vector->count) {
        exec::throwIllegalArgument(ctx, "insert position out of size");
        return;
    }
    if (!makeRoom(ctx, vector, position)) {
        return;
    }
    vm::Value* slot = ::new (static_cast<void*>(vector->data + position)) vm::Value();
    if (argc > 1) {
        slot->assign(args[1]);
    }
    setPeerCount(vector, vector->count + 1);
    result->setInt(static_cast<int32_t>(position));
}

void vectorGet(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
               vm::Value* result) {
    VectorData* vector = vectorOrRaise(ctx, self);
    if (vector == nullptr) {
        return;
    }
    auto index = static_cast<uint64_t>(static_cast<uint32_t>(argc > 0 ? args[0].rawInt() : -1));
    // Unlike insert, the count itself is out of range here, so every index fails on an empty
    // vector.
    if (index >= vector->count) {
        exec::throwIllegalArgument(ctx, "get position out of size");
        return;
    }
    result->assign(vector->data[index]);
}

// Takes n elements from position s out, closes the gap, then releases them.
static bool removeElements(vm::Context* ctx, VectorData* vector, uint64_t s, uint64_t n) {
    // The caller has checked that s + n does not exceed the count; the tail length below would
    // wrap around otherwise.
    if (n == 0) {
        return true;
    }
    alignas(vm::Value) unsigned char inlineCells[INLINE_TAKEN * sizeof(vm::Value)];
    vm::Value* taken = reinterpret_cast<vm::Value*>(inlineCells);
    if (n > INLINE_TAKEN) {
        taken = static_cast<vm::Value*>(qostl::qoAlloc(n * sizeof(vm::Value)));
        // This allocation comes before any change, so a failure leaves the vector as it was.
        if (taken == nullptr) {
            exec::throwOutOfMemory(ctx);
            return false;
        }
    }
    // With count 5, s 1 and n 2, cells 1 and 2 are taken, the 2 cells from slot 3 move to slot 1,
    // and the count becomes 3. The capacity stays the same.
    std::memcpy(static_cast<void*>(taken), static_cast<const void*>(vector->data + s),
                n * sizeof(vm::Value));
    uint64_t count = vector->count;
    std::memmove(static_cast<void*>(vector->data + s),
                 static_cast<const void*>(vector->data + s + n),
                 (count - s - n) * sizeof(vm::Value));
    setPeerCount(vector, count - n);
    // Released last, because a finaliser started by it may use this same vector and must find it
    // closed up, with its new count.
    releaseCells(taken, n);
    if (taken != reinterpret_cast<vm::Value*>(inlineCells)) {
        qostl::qoFree(taken);
    }
    return true;
}

void vectorRemove(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value*) {
    VectorData* vector = vectorOrRaise(ctx, self);
    if (vector == nullptr) {
        return;
    }
    auto index = static_cast<uint64_t>(static_cast<uint32_t>(argc > 0 ? args[0].rawInt() : -1));
    if (index >= vector->count) {
        exec::throwIllegalArgument(ctx, "remove position out of size");
        return;
    }
    removeElements(ctx, vector, index, 1);
}

void vectorRemoveRange(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                       vm::Value*) {
    VectorData* vector = vectorOrRaise(ctx, self);
    if (vector == nullptr) {
        return;
    }
    // Missing arguments count as -1 and are rejected. The sum is formed in 64 bits, so two large
    // values cannot wrap into range: 2147483647 twice gives 4294967294. A length of 0 passes even
    // when start equals the count, and removes nothing.
    int64_t start = argc > 0 ? args[0].rawInt() : -1;
    int64_t n = argc > 1 ? args[1].rawInt() : -1;
    if (start < 0 || n < 0 || start + n > static_cast<int64_t>(vector->count)) {
        exec::throwIllegalArgument(ctx, "remove position out of size");
        return;
    }
    removeElements(ctx, vector, static_cast<uint64_t>(start), static_cast<uint64_t>(n));
}

void vectorClear(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    VectorData* vector = vectorOrRaise(ctx, self);
    if (vector == nullptr) {
        return;
    }
    // The storage is detached first, so script code run by the releases sees an empty vector and
    // may add to it, which allocates a fresh block. Any preallocated capacity is given up as well.
    vm::Value* data = vector->data;
    uint64_t count = vector->count;
    vector->data = nullptr;
    vector->capacity = 0;
    setPeerCount(vector, 0);
    releaseCells(data, count);
    qostl::qoFree(data);
}

void vectorFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    VectorData* vector = vectorOf(self);
    if (vector == nullptr) {
        return;
    }
    // Emptying the field first means that code run by the releases below finds no peer, rather
    // than one about to be freed. A second finalize then returns early.
    setPeerIn(self, CONTAINER_PEER_FIELD, nullptr);
    releaseCells(vector->data, vector->count);
    qostl::qoFree(vector->data);
    qostl::qoFree(vector);
}

}  // namespace classlib
