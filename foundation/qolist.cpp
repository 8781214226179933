/*
 * Each value gets its own heap block, which is linked in and cut out here. The tail is reached
 * through sentinel.prev and the head through first, so appending needs no walk, and pushBack and
 * erase must keep both ends in step. clear relies on the null prev of the first node to end its
 * backward walk.
 */
#include "foundation/qolist.h"

#include "foundation/memory.h"

namespace qostl {

void qoList::init() {
    count = 0;
    sentinel.prev = nullptr;
    sentinel.next = nullptr;
    sentinel.value = nullptr;
    first = &sentinel;
}

qoListIterator qoList::pushBack(void* value) {
    auto* node = static_cast<qoListNode*>(qoAlloc(sizeof(qoListNode)));
    if (node == nullptr) {
        return endIterator();
    }
    node->prev = sentinel.prev;
    node->next = &sentinel;
    node->value = value;
    if (sentinel.prev != nullptr) {
        sentinel.prev->next = node;
    } else {
        first = node;
    }
    sentinel.prev = node;
    ++count;
    return qoListIterator{node};
}

qoListIterator qoList::erase(qoListIterator position) {
    qoListNode* node = position.node;
    qoListNode* successor = node->next;
    // The last node's successor is the sentinel, so this also moves the tail back without a
    // special case.
    successor->prev = node->prev;
    if (node->prev != nullptr) {
        node->prev->next = successor;
    }
    if (first == node) {
        first = successor;
    }
    qoFree(node);
    --count;
    return qoListIterator{successor};
}

void qoList::clear() {
    qoListNode* node = sentinel.prev;
    while (node != nullptr) {
        qoListNode* previous = node->prev;
        qoFree(node);
        node = previous;
    }
    // Until this runs, first and sentinel.prev still point at freed nodes.
    init();
}

bool qoList::appendAll(const qoList& other) {
    // Walks a fixed number of nodes, so appending a list to itself ends.
    uint64_t n = other.count;
    qoListNode* node = other.first;
    for (uint64_t i = 0; i < n; ++i, node = node->next) {
        // The i values pushed so far are the last i nodes, so dropping the tail i times restores
        // the old list.
        if (pushBack(node->value).node == &sentinel) {
            for (uint64_t j = 0; j < i; ++j) {
                erase(qoListIterator{sentinel.prev});
            }
            return false;
        }
    }
    return true;
}

void qoSharedCount::deletingDestroy(uint32_t flags) {
    if ((flags & 1) != 0) {
        qoFree(this);
    }
}

}  // namespace qostl
