#pragma once
// The memory manager's index of freed small blocks: a multimap from block size to a
// first-in first-out list of entries. A red-black tree orders the sizes for the
// "smallest size above n" search; a direct table indexed by size finds exact sizes
// at once. Tree nodes and list entries come from two internal pools, never from
// qoAlloc, so the index can be used while the heap lock is held.

#include <cstdint>

#include "foundation/objectpool.h"
#include "foundation/qomaptree.h"

namespace qostl {

// Where a freed block lies: its chunk, its header's offset in the chunk's data area,
// and the chunk's generation when the block was freed.
struct FreeBlockEntry {
    uint32_t chunkIndex;
    uint32_t headerOffset;
    uint64_t generation;
};

struct FreeEntryNode {
    FreeEntryNode* prev;
    FreeEntryNode* next;
    FreeBlockEntry entry;
};

// One size of the tree with the entries of that size, oldest first.
// Tree links first (colour, parent, left, right), then the size and its list.
struct FreeSizeNode : qoMapLinks {
    uint32_t size;
    FreeEntryNode* first;
    FreeEntryNode* last;
};

class FreeBlockIndex {
public:
    static constexpr uint32_t DIRECT_SLOTS = 65600;
    static constexpr uint8_t RED = qoMapLinks::RED;
    static constexpr uint8_t BLACK = qoMapLinks::BLACK;

    FreeBlockIndex();
    ~FreeBlockIndex();
    FreeBlockIndex(const FreeBlockIndex&) = delete;
    FreeBlockIndex& operator=(const FreeBlockIndex&) = delete;

    // Takes the direct table from the C runtime and starts the pools.
    bool start();

    // Appends an entry to the size's list, making the size's node when needed.
    // False when no node or entry could be had; the index is unchanged then.
    inline bool add(uint32_t size, const FreeBlockEntry& entry);

    FreeSizeNode* findExact(uint32_t size) const {
        return size < DIRECT_SLOTS ? direct_[size] : findInTree(size);
    }
    // The node with the smallest size above the given one, or null.
    FreeSizeNode* findAbove(uint32_t size) const;

    // Takes the node's oldest entry out; a node left without entries leaves the index.
    inline FreeBlockEntry takeOldest(FreeSizeNode* node);

    // Removes every entry of the chunk index.
    void purgeChunk(uint32_t chunkIndex);

    uint64_t count() const { return count_; }
    uint64_t sizeCount() const;
    // Checks the tree's order and colours and that the direct table matches it.
    bool isConsistent() const;

private:
    FreeSizeNode* findInTree(uint32_t size) const;
    FreeSizeNode* insertNode(uint32_t size);
    void eraseNode(FreeSizeNode* node);
    inline void unlinkEntry(FreeSizeNode* node, FreeEntryNode* entry);
    int checkSubtree(const FreeSizeNode* node, const FreeSizeNode* parent, uint64_t low,
                     uint64_t high, uint64_t* nodes) const;

    qoMapLinks* root_ = nullptr;
    FreeSizeNode** direct_ = nullptr;
    uint64_t count_ = 0;
    uint64_t nodes_ = 0;
    ObjectPool nodePool_;
    ObjectPool entryPool_;
};

inline bool FreeBlockIndex::add(uint32_t size, const FreeBlockEntry& entry) {
    auto* item = static_cast<FreeEntryNode*>(entryPool_.allocate());
    if (item == nullptr) {
        return false;
    }
    FreeSizeNode* node = findExact(size);
    if (node == nullptr) {
        node = insertNode(size);
        if (node == nullptr) {
            entryPool_.free(item);
            return false;
        }
    }
    item->entry = entry;
    item->next = nullptr;
    item->prev = node->last;
    if (node->last != nullptr) {
        node->last->next = item;
    } else {
        node->first = item;
    }
    node->last = item;
    count_++;
    return true;
}

inline FreeBlockEntry FreeBlockIndex::takeOldest(FreeSizeNode* node) {
    FreeEntryNode* item = node->first;
    FreeBlockEntry entry = item->entry;
    unlinkEntry(node, item);
    if (node->first == nullptr) {
        eraseNode(node);
    }
    return entry;
}

inline void FreeBlockIndex::unlinkEntry(FreeSizeNode* node, FreeEntryNode* item) {
    if (item->prev != nullptr) {
        item->prev->next = item->next;
    } else {
        node->first = item->next;
    }
    if (item->next != nullptr) {
        item->next->prev = item->prev;
    } else {
        node->last = item->prev;
    }
    entryPool_.free(item);
    count_--;
}

}  // namespace qostl
