#pragma once
// qoList: the foundation's doubly linked list of pointer-sized values, with its
// one-pointer iterator; qoSpinPtr, a pointer guarded by a spin lock; and
// qoSharedCount, the base of records whose destruction releases nothing.
//
// List layout: {count, sentinel node, first}. Nodes are {prev, next, value},
// one qoAlloc block each. The first node's prev is null, the last node's next
// is the sentinel, the sentinel's prev is the last node (null when empty) and
// its next stays null; first is the sentinel when the list is empty. The list
// is not circular: walking back from the last node ends at a null prev.
//
// The sentinel lives inside the record and the nodes point at it, so a list is
// never copied or moved by C++ assignment; copies go through init (or clear)
// followed by appendAll. The list never owns what its values point to.

#include <cstdint>

#include "foundation/locks.h"

namespace qostl {

struct qoListNode {
    qoListNode* prev;
    qoListNode* next;
    void* value;
};

// A position in a list: a node, or the sentinel for the end.
struct qoListIterator {
    qoListNode* node = nullptr;

    // Moves to the next node and returns the previous position.
    qoListIterator postIncrement() {
        qoListIterator was = *this;
        node = node->next;
        return was;
    }
    void* value() const { return node->value; }
    bool equals(const qoListIterator& other) const { return node == other.node; }
    bool operator==(const qoListIterator& other) const { return node == other.node; }
};

struct qoList {
    uint64_t count;
    qoListNode sentinel;
    qoListNode* first;

    qoList() { init(); }
    qoList(const qoList&) = delete;
    qoList& operator=(const qoList&) = delete;

    // An empty list. Treats the record as raw: nothing is freed.
    void init();

    // Appends a node holding the value; the end iterator when no node could
    // be had (the list is then unchanged).
    qoListIterator pushBack(void* value);

    // Unlinks and frees the node; returns an iterator at its successor. The
    // iterator must be a node of this list, not its end.
    qoListIterator erase(qoListIterator position);

    // Frees every node, from the last back to the first; the list is as new.
    void clear();
    void destroy() { clear(); }

    qoListIterator begin() const { return qoListIterator{first}; }
    qoListIterator endIterator() const {
        return qoListIterator{const_cast<qoListNode*>(&sentinel)};
    }

    // Pushes every value of other, in order (other may be this list: its
    // values are then repeated once). When a node cannot be had, the nodes
    // pushed by this call are removed again and false is returned.
    bool appendAll(const qoList& other);
};

// A pointer and the spin lock its holders take around reading or replacing it.
struct qoSpinPtr {
    void* pointer = nullptr;
    qoSpinLock lock;

    void init() {
        pointer = nullptr;
        lock.init();
    }
};

// The destructor shared by the count blocks of shared pointers and by other
// records that have nothing of their own to release: it frees the block with
// qoFree when bit 0 of the flags is set.
struct qoSharedCount {
    virtual void deletingDestroy(uint32_t flags);

protected:
    ~qoSharedCount() = default;
};

}  // namespace qostl
