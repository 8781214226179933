/*
 * Keeps freed blocks grouped by size, in a red-black tree whose nodes each hold a list of entries.
 * Small sizes also have a slot in a direct table, so adding or removing a node must update tree,
 * table and node count together. The shared tree code relinks nodes without moving them, which
 * keeps the table's pointers valid. A node exists only while it has entries, apart from the moment
 * between making it and appending its first one.
 */
#include "foundation/heapindex.h"

#include <cstdlib>

namespace qostl {

namespace {

// Every link in this tree is the base part of a FreeSizeNode, which makes the downcast valid; null
// stays null.
FreeSizeNode* sizeNode(qoMapLinks* links) {
    return static_cast<FreeSizeNode*>(links);
}

// Missing children count as black, as the red-black rules require.
bool isBlack(const qoMapLinks* node) {
    return node == nullptr || node->colour == FreeBlockIndex::BLACK;
}

FreeSizeNode* leftmost(qoMapLinks* node) {
    return sizeNode(qoMapTree::leftmost(node));
}

FreeSizeNode* successor(FreeSizeNode* node) {
    return sizeNode(qoMapTree::successor(node));
}

}  // namespace

// Tree nodes are pointer records, so their pool keeps them 8-byte aligned.
FreeBlockIndex::FreeBlockIndex()
    : nodePool_(0, sizeof(FreeSizeNode), 32, 8), entryPool_(0, sizeof(FreeEntryNode), 32, 8) {}

FreeBlockIndex::~FreeBlockIndex() {
    std::free(direct_);
}

bool FreeBlockIndex::start() {
    // calloc's zeroed slots mean that no size is present yet. findExact reads the table unchecked,
    // so the index needs a successful start.
    direct_ = static_cast<FreeSizeNode**>(std::calloc(DIRECT_SLOTS, sizeof(FreeSizeNode*)));
    if (direct_ == nullptr) {
        return false;
    }
    // A pool whose first region failed opens one on its next allocation.
    nodePool_.start();
    entryPool_.start();
    return true;
}

FreeSizeNode* FreeBlockIndex::findInTree(uint32_t size) const {
    FreeSizeNode* node = sizeNode(root_);
    while (node != nullptr && node->size != size) {
        node = sizeNode(size < node->size ? node->left : node->right);
    }
    return node;
}

FreeSizeNode* FreeBlockIndex::findAbove(uint32_t size) const {
    FreeSizeNode* candidate = nullptr;
    FreeSizeNode* node = sizeNode(root_);
    while (node != nullptr) {
        // An equal size goes right, so the result is strictly larger. With root 64 and children 32
        // and 128, a search above 64 steps to 128, keeps it as candidate and ends there.
        if (node->size > size) {
            candidate = node;
            node = sizeNode(node->left);
        } else {
            node = sizeNode(node->right);
        }
    }
    return candidate;
}

void FreeBlockIndex::purgeChunk(uint32_t chunkIndex) {
    if (root_ == nullptr) {
        return;
    }
    // Erasing relinks nodes without moving them, so the next node stays valid.
    FreeSizeNode* next;
    for (FreeSizeNode* node = leftmost(root_); node != nullptr; node = next) {
        next = successor(node);
        FreeEntryNode* following;
        for (FreeEntryNode* item = node->first; item != nullptr; item = following) {
            // Read first, because unlinkEntry gives the item back to its pool.
            following = item->next;
            if (item->entry.chunkIndex == chunkIndex) {
                unlinkEntry(node, item);
            }
        }
        // unlinkEntry leaves an emptied node in place, so it is erased here, once its list is no
        // longer being walked.
        if (node->first == nullptr) {
            eraseNode(node);
        }
    }
}

// The size must not be in the tree yet, which add checks first. The new node has no entries, so
// the caller must append one before the index is used again.
FreeSizeNode* FreeBlockIndex::insertNode(uint32_t size) {
    auto* node = static_cast<FreeSizeNode*>(nodePool_.allocate());
    if (node == nullptr) {
        return nullptr;
    }
    node->left = node->right = nullptr;
    node->size = size;
    node->first = node->last = nullptr;
    qoMapLinks* parent = nullptr;
    // Holding the address of the link to fill lets an empty tree and a child slot be handled
    // alike.
    qoMapLinks** link = &root_;
    while (*link != nullptr) {
        parent = *link;
        link = size < sizeNode(parent)->size ? &parent->left : &parent->right;
    }
    node->parent = parent;
    // A red node leaves the black heights unchanged, so rebalancing only has to mend a red parent.
    node->colour = parent == nullptr ? BLACK : RED;
    *link = node;
    if (size < DIRECT_SLOTS) {
        direct_[size] = node;
    }
    nodes_++;
    qoMapTree::rebalanceAfterInsert(node, &root_);
    return node;
}

// Removes the node by relinking its successor into its place, so that the direct
// table's pointers to every other node stay right.
void FreeBlockIndex::eraseNode(FreeSizeNode* z) {
    // The node's list must be empty, since its entries are not freed here.
    qoMapTree::unlink(z, &root_);
    if (z->size < DIRECT_SLOTS) {
        direct_[z->size] = nullptr;
    }
    nodePool_.free(z);
    nodes_--;
}

uint64_t FreeBlockIndex::sizeCount() const {
    return nodes_;
}

// Black height of the subtree, or -1 when a rule is broken.
int FreeBlockIndex::checkSubtree(const FreeSizeNode* node, const FreeSizeNode* parent, uint64_t low,
                                 uint64_t high, uint64_t* nodes) const {
    if (node == nullptr) {
        return 1;
    }
    if (node->parent != parent || node->size < low || node->size > high || node->first == nullptr ||
        node->last == nullptr) {
        return -1;
    }
    if (node->colour == RED && (!isBlack(node->left) || !isBlack(node->right))) {
        return -1;
    }
    if (node->size < DIRECT_SLOTS && direct_[node->size] != node) {
        return -1;
    }
    ++*nodes;
    // Each side narrows the allowed range: below a root of 64 the left holds 0 to 63 and the right
    // starts at 65. In 64 bits, the largest size plus 1 does not wrap.
    int left = checkSubtree(sizeNode(node->left), node, low, uint64_t(node->size) - 1, nodes);
    int right = checkSubtree(sizeNode(node->right), node, uint64_t(node->size) + 1, high, nodes);
    // A failure on the right alone is caught too, as -1 differs from a valid left height.
    if (left < 0 || left != right) {
        return -1;
    }
    return left + (node->colour == BLACK ? 1 : 0);
}

bool FreeBlockIndex::isConsistent() const {
    if (root_ != nullptr && root_->colour != BLACK) {
        return false;
    }
    uint64_t nodes = 0;
    if (checkSubtree(sizeNode(root_), nullptr, 0, UINT32_MAX, &nodes) < 0 || nodes != nodes_) {
        return false;
    }
    uint64_t direct = 0;
    for (uint32_t size = 0; size < DIRECT_SLOTS; size++) {
        direct += direct_[size] != nullptr;
    }
    uint64_t entries = 0;
    uint64_t inTable = 0;
    if (root_ != nullptr) {
        for (FreeSizeNode* node = leftmost(root_); node != nullptr; node = successor(node)) {
            inTable += node->size < DIRECT_SLOTS;
            for (FreeEntryNode* item = node->first; item != nullptr; item = item->next) {
                entries++;
            }
        }
    }
    // The tree check proved that each small node has its slot, so equal counts also rule out slots
    // without a node.
    return direct == inTable && entries == count_;
}

}  // namespace qostl
