#pragma once
// Moving a node from one qoList to another without freeing and allocating it:
// the thread pool moves its workers between its idle, busy and retiring lists,
// and the timer service moves a timer between its due lists and its worker
// queue, so neither step can fail for want of memory.

#include "foundation/qolist.h"

namespace qostl {

// Takes the node out of its list; the node itself is kept.
inline void qoListUnlink(qoList& list, qoListNode* node) {
    qoListNode* prev = node->prev;
    qoListNode* next = node->next;
    if (prev == nullptr) {
        list.first = next;
    } else {
        prev->next = next;
    }
    if (next == &list.sentinel) {
        list.sentinel.prev = prev;
    } else {
        next->prev = prev;
    }
    node->prev = nullptr;
    node->next = nullptr;
    --list.count;
}

// Puts a node that belongs to no list at the end of the list.
inline void qoListLinkBack(qoList& list, qoListNode* node) {
    qoListNode* last = list.sentinel.prev;
    node->prev = last;
    node->next = &list.sentinel;
    if (last == nullptr) {
        list.first = node;
    } else {
        last->next = node;
    }
    list.sentinel.prev = node;
    ++list.count;
}

inline void qoListMoveBack(qoList& from, qoList& to, qoListNode* node) {
    qoListUnlink(from, node);
    qoListLinkBack(to, node);
}

}  // namespace qostl
