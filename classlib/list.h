#pragma once
// /List and /List/Iterator: a doubly linked list of Values whose nodes are
// reference counted, so that iterators may stand on nodes while the list
// changes. The list holds one reference on each node it contains and every
// iterator one on the node it stands on. A node that leaves the list is marked
// dead first, then its cell is emptied and the list's reference dropped; the last
// reference frees it. An iterator on a dead node raises /InvalidIteratorException.
//
// The end marker, embedded in the list's peer, follows the last element. An
// iterator that reaches it keeps that in its own peer (a flag, no node), so an
// iterator never needs the list to know where it stands: the two may die in
// either order.

#include <cstdint>

#include "classlib/vector.h"
#include "vm/value.h"

namespace classlib {

struct ListNode {
    // Changed only atomically: an iterator's finaliser drops its reference
    // without the lock.
    int32_t refs;
    // Written under the list's lock, before the list's reference goes.
    uint8_t alive;
    ListNode* prev;
    ListNode* next;
    vm::Value value;
};

// The peer of a /List (member "object").
struct ListData {
    uint64_t count;
    ContainerLock lock;
    // Alive, null cell; its prev is the last element, its next always null.
    ListNode endMarker;
    // The first element, or the end marker when the list is empty.
    ListNode* head;
};

// The peer of a /List/Iterator (member "object"): the node it stands on, or the
// end flag and no node.
struct ListIterator {
    ListNode* node;
    uint8_t atEnd;
};

}  // namespace classlib
