// /List and /List/Iterator natives (list.h).

#include "classlib/list.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "exec/exceptions.h"
#include "foundation/memory.h"
#include "vm/class.h"
#include "vm/context.h"

namespace classlib {

// Each /List native works on the ListData peer held in the object, each /List/Iterator native on a
// ListIterator peer plus the list found through the iterator's owner field. Natives that add an
// element build the node before they take the list's lock, link it under the lock, and free it
// themselves if it never got linked. Natives that take elements out mark the nodes dead and unlink
// them under the lock, then release the elements once it is given back. Iterator natives check
// under that same lock that their node is still alive before touching it. The finalisers take no
// lock.
static_assert(offsetof(ListData, count) == 0, "the size native reads the count at the start");

namespace {

// Gives null without raising when there is no peer; the constructor and the finaliser use it
// because for them a missing peer is an ordinary case.
ListData* listOf(vm::Value* self) {
    return static_cast<ListData*>(peerOfClass(self, LIST_CLASS, CONTAINER_PEER_FIELD));
}

// For natives that need an existing list. On null they return at once and raise nothing of their
// own.
ListData* listOrRaise(vm::Context* ctx, vm::Value* self) {
    return static_cast<ListData*>(peerOfClassOrRaise(ctx, self, LIST_CLASS, CONTAINER_PEER_FIELD));
}

// For a node with no references left, or one that was never linked. The cell was built by
// placement new in raw memory, so it is destroyed by hand before the block goes back.
void freeNode(ListNode* node) {
    node->value.clear();
    node->value.~Value();
    qostl::qoFree(node);
}

// A node that has left the list (dead, unlinked) once the lock is given back:
// its element is released and the list's reference goes.
void retireNode(ListNode* node) {
    // Emptied now and not when the node is freed: an iterator may stand on the dead node for a
    // long time and would keep the element with it. No lock is needed, since iterator natives test
    // alive under the lock before they read the cell.
    node->value.clear();
    if (dropNodeRef(node)) {
        freeNode(node);
    }
}

// Overwrites the node pointer without dropping a reference, so the caller must already have given
// up the one the iterator held.
void setAtEnd(ListIterator* it) {
    it->node = nullptr;
    std::atomic_ref<uint8_t>(it->atEnd).store(1, std::memory_order_relaxed);
}

// A new alive node holding a copy of the value (null without one); null, with
// /OutOfMemoryException raised, when no memory could be had.
ListNode* newNode(vm::Context* ctx, vm::Value* value) {
    // The block is raw memory, so every field has to be set here.
    auto* node = static_cast<ListNode*>(qostl::qoAlloc(sizeof(ListNode)));
    if (node == nullptr) {
        exec::throwOutOfMemory(ctx);
        return nullptr;
    }
    // This one reference is the list's own, counted before the node is linked. A node that never
    // gets linked therefore has no other holder and goes straight to freeNode.
    node->refs = 1;
    node->alive = 1;
    node->prev = nullptr;
    node->next = nullptr;
    ::new (static_cast<void*>(&node->value)) vm::Value();
    if (value != nullptr) {
        node->value.assign(*value);
    }
    return node;
}

// Under the lock: links the node in front of n (an element or the end marker).
void linkBefore(ListData* list, ListNode* node, ListNode* n) {
    // Appending is the case where n is the end marker. Adding A to an empty list: the marker's
    // prev is null, so A.prev is null and A.next is the marker; the marker's prev becomes A, and
    // since head was the marker, head becomes A and the count 1.
    node->prev = n->prev;
    node->next = n;
    if (n->prev != nullptr) {
        n->prev->next = node;
    }
    n->prev = node;
    if (list->head == n) {
        list->head = node;
    }
    setPeerCount(list, list->count + 1);
}

// Under the lock: marks the element node dead and takes it out of the chain;
// its own links stay. The caller retires it after unlocking.
void unlinkNode(ListData* list, ListNode* p) {
    // Set under the lock, so that an iterator native that gets the lock next sees the node as
    // dead.
    p->alive = 0;
    // Never null, since the end marker follows the last element; only prev needs a null test. With
    // [A, B], removing A gives B a null prev and makes B the head; removing B instead sets the
    // marker's prev to A.
    ListNode* q = p->next;
    q->prev = p->prev;
    if (p->prev != nullptr) {
        p->prev->next = q;
    }
    if (list->head == p) {
        list->head = q;
    }
    setPeerCount(list, list->count - 1);
}

// The chain of every element, taken out of the list (marked dead, the list left
// empty) under the lock and retired afterwards.
struct DetachedChain {
    ListNode* first = nullptr;
    uint64_t count = 0;

    void takeAll(ListData* list) {
        // The count travels with the chain because the last node's next still points at the list's
        // end marker. Both loops stop by count and so never treat the marker as an element.
        count = list->count;
        first = count == 0 ? nullptr : list->head;
        ListNode* n = first;
        for (uint64_t i = 0; i < count; ++i) {
            n->alive = 0;
            n = n->next;
        }
        // The nodes keep their own links, which retireAll follows; only the marker and head are
        // reset, to the state the constructor leaves.
        list->endMarker.prev = nullptr;
        list->head = &list->endMarker;
        setPeerCount(list, 0);
    }
    void retireAll() {
        ListNode* n = first;
        for (uint64_t i = 0; i < count; ++i) {
            // Read before retiring, which may free the node.
            ListNode* next = n->next;
            retireNode(n);
            n = next;
        }
        // Makes a second call do nothing.
        first = nullptr;
        count = 0;
    }
};

// The iterator argument of /List/insert and /List/remove: its peer, or null with
// /NullPointerException (a null argument, a finalised iterator) or
// /InvalidIteratorException (another class, another list's iterator) raised.
ListIterator* iteratorArg(vm::Context* ctx, vm::Value* self, vm::Value* arg) {
    return static_cast<ListIterator*>(iteratorPeerArg(ctx, self, arg, LIST_ITERATOR_CLASS));
}

// What an iterator native works on: the iterator's peer and its list's, or
// /NullPointerException raised when either has none.
struct IteratorTarget {
    ListIterator* it = nullptr;
    ListData* list = nullptr;

    bool open(vm::Context* ctx, vm::Value* self) {
        // Runs before the lock is taken, as the lock itself lives in the list's peer. Callers
        // still have to check the node once they hold the lock.
        it =
            static_cast<ListIterator*>(peerOfClass(self, LIST_ITERATOR_CLASS, ITERATOR_PEER_FIELD));
        if (it != nullptr) {
            vm::Value* owner = self->fieldCell(0, ITERATOR_OWNER_FIELD);
            list = static_cast<ListData*>(peerOfClass(owner, LIST_CLASS, CONTAINER_PEER_FIELD));
        }
        if (it == nullptr || list == nullptr) {
            exec::throwNullPointer(ctx);
            return false;
        }
        return true;
    }
};

// Under the lock: false, with /InvalidIteratorException raised, when the
// iterator stands on a dead node.
bool standsOnLiveNode(vm::Context* ctx, const ListIterator* it) {
    // atEnd is tested first because node is null at the end. An iterator at the end passes this
    // check, so callers that need an element must test atEnd themselves.
    if (it->atEnd == 0 && it->node->alive == 0) {
        exec::throwInvalidIterator(ctx);
        return false;
    }
    return true;
}

}  // namespace

void listConstruct(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    // A repeated constructor call keeps the existing list and its elements.
    if (listOf(self) == nullptr) {
        auto* list = static_cast<ListData*>(qostl::qoAlloc(sizeof(ListData)));
        if (list == nullptr) {
            exec::throwOutOfMemory(ctx);
            return;
        }
        list->count = 0;
        list->lock.init();
        // The marker is part of the ListData block and is never retired, so this reference is
        // never dropped.
        list->endMarker.refs = 1;
        list->endMarker.alive = 1;
        list->endMarker.prev = nullptr;
        list->endMarker.next = nullptr;
        ::new (static_cast<void*>(&list->endMarker.value)) vm::Value();
        list->head = &list->endMarker;
        // Stored last, when every field is set, so the object never refers to a half-built list.
        setPeerIn(self, CONTAINER_PEER_FIELD, list);
    }
    result->assign(*self);
}

void listAdd(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value* result) {
    ListData* list = listOrRaise(ctx, self);
    if (list == nullptr) {
        return;
    }
    // Made before locking, which keeps the allocation and the copy out of the locked section.
    // Without an argument a null element is added.
    ListNode* node = newNode(ctx, argc > 0 ? &args[0] : nullptr);
    if (node == nullptr) {
        return;
    }
    ContainerGuard guard(ctx, list->lock);
    if (!guard.engaged()) {
        freeNode(node);
        return;
    }
    linkBefore(list, node, &list->endMarker);
    // Read before unlocking, so the result is the size right after this insertion even if other
    // threads change the list next.
    uint64_t count = list->count;
    guard.unlock();
    result->setInt(static_cast<int32_t>(count));
}

void listInsert(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc,
                vm::Value* result) {
    ListData* list = listOrRaise(ctx, self);
    if (list == nullptr) {
        return;
    }
    // Checked before the node is made, so a bad iterator leaves nothing to free.
    ListIterator* it = iteratorArg(ctx, self, argc > 0 ? &args[0] : nullptr);
    if (it == nullptr) {
        return;
    }
    ListNode* node = newNode(ctx, argc > 1 ? &args[1] : nullptr);
    if (node == nullptr) {
        return;
    }
    ContainerGuard guard(ctx, list->lock);
    if (!guard.engaged()) {
        freeNode(node);
        return;
    }
    // Only valid under the lock: another thread may have removed the node since the iterator was
    // looked up. The lock is given back before the unused node and its element are released.
    if (!standsOnLiveNode(ctx, it)) {
        guard.unlock();
        freeNode(node);
        return;
    }
    // At the end this appends. The iterator does not move, so inserting A and then B while it
    // stands on C gives A, B, C.
    linkBefore(list, node, it->atEnd != 0 ? &list->endMarker : it->node);
    uint64_t count = list->count;
    guard.unlock();
    result->setInt(static_cast<int32_t>(count));
}

void listRemove(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value*) {
    ListData* list = listOrRaise(ctx, self);
    if (list == nullptr) {
        return;
    }
    ListIterator* it = iteratorArg(ctx, self, argc > 0 ? &args[0] : nullptr);
    if (it == nullptr) {
        return;
    }
    ContainerGuard guard(ctx, list->lock);
    if (!guard.engaged()) {
        return;
    }
    // Written out instead of using standsOnLiveNode, because the end position, which that check
    // accepts, has no element to remove.
    if (it->atEnd != 0 || it->node->alive == 0) {
        guard.unlock();
        exec::throwInvalidIterator(ctx);
        return;
    }
    // Kept in a local, since the iterator may be moved by another thread after the unlock. The
    // list's reference, dropped only in retireNode, keeps the node valid until then. The iterator
    // is left on the dead node.
    ListNode* node = it->node;
    unlinkNode(list, node);
    guard.unlock();
    retireNode(node);
}

void listClear(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ListData* list = listOrRaise(ctx, self);
    if (list == nullptr) {
        return;
    }
    // Lives outside the guard's scope so that the elements are released after the unlock.
    DetachedChain chain;
    {
        ContainerGuard guard(ctx, list->lock);
        if (!guard.engaged()) {
            return;
        }
        chain.takeAll(list);
    }
    chain.retireAll();
}

void listIterator(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    ListData* list = listOrRaise(ctx, self);
    if (list == nullptr) {
        return;
    }
    vm::Class* cls = builtinClass(LIST_ITERATOR_CLASS);
    if (cls == nullptr) {
        exec::throwNullPointer(ctx);
        return;
    }
    vm::Value made;
    if (!cls->newInstance(ctx, &made)) {
        return;
    }
    // Until it is stored in the new object below, this block belongs to this function, and the
    // failing path after it must free it.
    auto* it = static_cast<ListIterator*>(qostl::qoAlloc(sizeof(ListIterator)));
    if (it == nullptr) {
        made.clear();
        exec::throwOutOfMemory(ctx);
        return;
    }
    it->node = nullptr;
    it->atEnd = 0;
    {
        ContainerGuard guard(ctx, list->lock);
        if (!guard.engaged()) {
            qostl::qoFree(it);
            made.clear();
            return;
        }
        // An empty list gives an iterator that starts at the end. Otherwise the reference is added
        // under the lock; without it the head could be removed and freed between reading the
        // pointer and counting it.
        if (list->head == &list->endMarker) {
            setAtEnd(it);
        } else {
            it->node = list->head;
            addNodeRef(it->node);
        }
    }
    // The owner field is how IteratorTarget::open finds the list, and so the lock, in later calls.
    made.setField(0, ITERATOR_OWNER_FIELD, self);
    setPeerIn(&made, ITERATOR_PEER_FIELD, it);
    result->assign(made);
    made.clear();
}

// The first (head) or last element leaves the list into the result.
static void pollEnd(vm::Context* ctx, vm::Value* self, vm::Value* result, bool head) {
    ListData* list = listOrRaise(ctx, self);
    if (list == nullptr) {
        return;
    }
    vm::Value element;
    ListNode* node = nullptr;
    {
        ContainerGuard guard(ctx, list->lock);
        if (!guard.engaged()) {
            return;
        }
        // An empty list must be kept out: head would be the end marker itself and the marker's
        // prev null. The error is raised further down, once the lock is released.
        if (list->count != 0) {
            node = head ? list->head : list->endMarker.prev;
            // Copied before the node is retired, because retireNode empties the cell.
            element.assign(node->value);
            unlinkNode(list, node);
        }
    }
    if (node == nullptr) {
        exec::throwIllegalArgument(ctx, "list size = 0");
        return;
    }
    result->assign(element);
    element.clear();
    retireNode(node);
}

void listPollLast(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    pollEnd(ctx, self, result, false);
}

void listPollHead(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    pollEnd(ctx, self, result, true);
}

void listFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    ListData* list = listOf(self);
    if (list == nullptr) {
        return;
    }
    // Cleared first, so a later lookup or a second finalisation finds no peer instead of a freed
    // block.
    setPeerIn(self, CONTAINER_PEER_FIELD, nullptr);
    DetachedChain chain;
    // Takes no lock, so it relies on no other native working on this list meanwhile. Nodes that
    // iterators still stand on outlive the list as dead nodes.
    chain.takeAll(list);
    chain.retireAll();
    list->endMarker.value.clear();
    list->endMarker.value.~Value();
    qostl::qoFree(list);
}

void listIteratorHasNext(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                         vm::Value* result) {
    IteratorTarget target;
    if (!target.open(ctx, self)) {
        return;
    }
    bool more = false;
    {
        ContainerGuard guard(ctx, target.list->lock);
        if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
            return;
        }
        // The iterator stands on the element that the next call to next would return, so any
        // position but the end has one more.
        more = target.it->atEnd == 0;
    }
    result->setBool(more);
}

void listIteratorNext(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    IteratorTarget target;
    if (!target.open(ctx, self)) {
        return;
    }
    ListIterator* it = target.it;
    vm::Value element;
    {
        ContainerGuard guard(ctx, target.list->lock);
        if (!guard.engaged() || !standsOnLiveNode(ctx, it)) {
            return;
        }
        if (it->atEnd != 0) {
            guard.unlock();
            exec::throwIllegalArgument(ctx, "iterator already at end");
            return;
        }
        ListNode* node = it->node;
        // Returns the current element and then steps on. With [A, B] the first call gives A and
        // moves to B, the second gives B and sets the end flag, the third raises.
        element.assign(node->value);
        // The list still holds the node, so this is never the last reference.
        dropNodeRef(node);
        if (node->next == &target.list->endMarker) {
            setAtEnd(it);
        } else {
            it->node = node->next;
            // Counted while the lock is held, so the following node cannot be retired before the
            // iterator has its reference.
            addNodeRef(it->node);
        }
    }
    result->assign(element);
    element.clear();
}

void listIteratorHasPrevious(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t,
                             vm::Value* result) {
    IteratorTarget target;
    if (!target.open(ctx, self)) {
        return;
    }
    bool previous = false;
    {
        ContainerGuard guard(ctx, target.list->lock);
        if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
            return;
        }
        ListNode* head = target.list->head;
        // At the end there is a previous element when the list is not empty; on a node, when that
        // node is not the first. With [A] this is false on A and true at the end.
        previous =
            target.it->atEnd != 0 ? head != &target.list->endMarker : target.it->node != head;
    }
    result->setBool(previous);
}

void listIteratorSet(vm::Context* ctx, vm::Value* self, vm::Value* args, int32_t argc, vm::Value*) {
    IteratorTarget target;
    if (!target.open(ctx, self)) {
        return;
    }
    // Declared before the guard: the replaced element goes after the unlock.
    TakenValue replaced;
    ContainerGuard guard(ctx, target.list->lock);
    if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
        return;
    }
    if (target.it->atEnd != 0) {
        guard.unlock();
        exec::throwIllegalArgument(ctx, "invalid iterator");
        return;
    }
    vm::Value& cell = target.it->node->value;
    // The old element is moved out before the new one is assigned, so it is not released while the
    // lock is held.
    replaced.take(cell);
    if (argc > 0) {
        cell.assign(args[0]);
    }
}

void listIteratorGet(vm::Context* ctx, vm::Value* self, vm::Value*, int32_t, vm::Value* result) {
    IteratorTarget target;
    if (!target.open(ctx, self)) {
        return;
    }
    vm::Value element;
    {
        ContainerGuard guard(ctx, target.list->lock);
        if (!guard.engaged() || !standsOnLiveNode(ctx, target.it)) {
            return;
        }
        // At the end the result is a null value and nothing is raised, unlike next and set.
        if (target.it->atEnd == 0) {
            element.assign(target.it->node->value);
        }
    }
    result->assign(element);
    element.clear();
}

void listIteratorFinalize(vm::Context*, vm::Value* self, vm::Value*, int32_t, vm::Value*) {
    // freeNode is passed along for the case where this iterator held the last reference to a node
    // that had already left its list.
    finalizeIterator<ListIterator>(self, LIST_ITERATOR_CLASS, freeNode);
}

}  // namespace classlib
