#include "foundation/heapindex.h"

#include <cstdlib>

namespace qostl {

namespace {

bool isBlack(const FreeSizeNode* node) {
    return node == nullptr || node->colour == FreeBlockIndex::BLACK;
}

FreeSizeNode* leftmost(FreeSizeNode* node) {
    while (node->left != nullptr) {
        node = node->left;
    }
    return node;
}

FreeSizeNode* successor(FreeSizeNode* node) {
    if (node->right != nullptr) {
        return leftmost(node->right);
    }
    FreeSizeNode* parent = node->parent;
    while (parent != nullptr && node == parent->right) {
        node = parent;
        parent = parent->parent;
    }
    return parent;
}

}  // namespace

// Tree nodes are pointer records, so their pool keeps them 8-byte aligned.
FreeBlockIndex::FreeBlockIndex()
    : nodePool_(0, sizeof(FreeSizeNode), 32, 8), entryPool_(0, sizeof(FreeEntryNode), 32, 8) {}

FreeBlockIndex::~FreeBlockIndex() {
    std::free(direct_);
}

bool FreeBlockIndex::start() {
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
    FreeSizeNode* node = root_;
    while (node != nullptr && node->size != size) {
        node = size < node->size ? node->left : node->right;
    }
    return node;
}

FreeSizeNode* FreeBlockIndex::findAbove(uint32_t size) const {
    FreeSizeNode* candidate = nullptr;
    FreeSizeNode* node = root_;
    while (node != nullptr) {
        if (node->size > size) {
            candidate = node;
            node = node->left;
        } else {
            node = node->right;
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
            following = item->next;
            if (item->entry.chunkIndex == chunkIndex) {
                unlinkEntry(node, item);
            }
        }
        if (node->first == nullptr) {
            eraseNode(node);
        }
    }
}

FreeSizeNode* FreeBlockIndex::insertNode(uint32_t size) {
    auto* node = static_cast<FreeSizeNode*>(nodePool_.allocate());
    if (node == nullptr) {
        return nullptr;
    }
    node->left = node->right = nullptr;
    node->size = size;
    node->first = node->last = nullptr;
    FreeSizeNode* parent = nullptr;
    FreeSizeNode** link = &root_;
    while (*link != nullptr) {
        parent = *link;
        link = size < parent->size ? &parent->left : &parent->right;
    }
    node->parent = parent;
    node->colour = parent == nullptr ? BLACK : RED;
    *link = node;
    if (size < DIRECT_SLOTS) {
        direct_[size] = node;
    }
    nodes_++;
    rebalanceAfterInsert(node);
    return node;
}

void FreeBlockIndex::replaceChild(FreeSizeNode* parent, FreeSizeNode* old,
                                  FreeSizeNode* replacement) {
    if (parent == nullptr) {
        root_ = replacement;
    } else if (parent->left == old) {
        parent->left = replacement;
    } else {
        parent->right = replacement;
    }
    if (replacement != nullptr) {
        replacement->parent = parent;
    }
}

void FreeBlockIndex::rotateLeft(FreeSizeNode* x) {
    FreeSizeNode* y = x->right;
    x->right = y->left;
    if (y->left != nullptr) {
        y->left->parent = x;
    }
    replaceChild(x->parent, x, y);
    y->left = x;
    x->parent = y;
}

void FreeBlockIndex::rotateRight(FreeSizeNode* x) {
    FreeSizeNode* y = x->left;
    x->left = y->right;
    if (y->right != nullptr) {
        y->right->parent = x;
    }
    replaceChild(x->parent, x, y);
    y->right = x;
    x->parent = y;
}

void FreeBlockIndex::rebalanceAfterInsert(FreeSizeNode* node) {
    while (node != root_ && node->parent->colour == RED) {
        FreeSizeNode* parent = node->parent;
        FreeSizeNode* grand = parent->parent;
        if (parent == grand->left) {
            FreeSizeNode* uncle = grand->right;
            if (!isBlack(uncle)) {
                parent->colour = BLACK;
                uncle->colour = BLACK;
                grand->colour = RED;
                node = grand;
                continue;
            }
            if (node == parent->right) {
                node = parent;
                rotateLeft(node);
            }
            node->parent->colour = BLACK;
            grand->colour = RED;
            rotateRight(grand);
        } else {
            FreeSizeNode* uncle = grand->left;
            if (!isBlack(uncle)) {
                parent->colour = BLACK;
                uncle->colour = BLACK;
                grand->colour = RED;
                node = grand;
                continue;
            }
            if (node == parent->left) {
                node = parent;
                rotateRight(node);
            }
            node->parent->colour = BLACK;
            grand->colour = RED;
            rotateLeft(grand);
        }
    }
    root_->colour = BLACK;
}

// Removes the node by relinking its successor into its place, so that the direct
// table's pointers to every other node stay right.
void FreeBlockIndex::eraseNode(FreeSizeNode* z) {
    FreeSizeNode* x;
    FreeSizeNode* xParent;
    uint8_t removedColour = z->colour;
    if (z->left == nullptr) {
        x = z->right;
        xParent = z->parent;
        replaceChild(z->parent, z, z->right);
    } else if (z->right == nullptr) {
        x = z->left;
        xParent = z->parent;
        replaceChild(z->parent, z, z->left);
    } else {
        FreeSizeNode* y = leftmost(z->right);
        removedColour = y->colour;
        x = y->right;
        if (y->parent == z) {
            xParent = y;
        } else {
            xParent = y->parent;
            replaceChild(y->parent, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        replaceChild(z->parent, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->colour = z->colour;
    }
    if (removedColour == BLACK) {
        rebalanceAfterErase(x, xParent);
    }
    if (z->size < DIRECT_SLOTS) {
        direct_[z->size] = nullptr;
    }
    nodePool_.free(z);
    nodes_--;
}

void FreeBlockIndex::rebalanceAfterErase(FreeSizeNode* x, FreeSizeNode* parent) {
    while (x != root_ && isBlack(x)) {
        if (x == parent->left) {
            FreeSizeNode* w = parent->right;
            if (w->colour == RED) {
                w->colour = BLACK;
                parent->colour = RED;
                rotateLeft(parent);
                w = parent->right;
            }
            if (isBlack(w->left) && isBlack(w->right)) {
                w->colour = RED;
                x = parent;
                parent = x->parent;
            } else {
                if (isBlack(w->right)) {
                    w->left->colour = BLACK;
                    w->colour = RED;
                    rotateRight(w);
                    w = parent->right;
                }
                w->colour = parent->colour;
                parent->colour = BLACK;
                w->right->colour = BLACK;
                rotateLeft(parent);
                x = root_;
            }
        } else {
            FreeSizeNode* w = parent->left;
            if (w->colour == RED) {
                w->colour = BLACK;
                parent->colour = RED;
                rotateRight(parent);
                w = parent->left;
            }
            if (isBlack(w->left) && isBlack(w->right)) {
                w->colour = RED;
                x = parent;
                parent = x->parent;
            } else {
                if (isBlack(w->left)) {
                    w->right->colour = BLACK;
                    w->colour = RED;
                    rotateLeft(w);
                    w = parent->left;
                }
                w->colour = parent->colour;
                parent->colour = BLACK;
                w->left->colour = BLACK;
                rotateRight(parent);
                x = root_;
            }
        }
    }
    if (x != nullptr) {
        x->colour = BLACK;
    }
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
    int left = checkSubtree(node->left, node, low, uint64_t(node->size) - 1, nodes);
    int right = checkSubtree(node->right, node, uint64_t(node->size) + 1, high, nodes);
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
    if (checkSubtree(root_, nullptr, 0, UINT32_MAX, &nodes) < 0 || nodes != nodes_) {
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
    return direct == inTable && entries == count_;
}

}  // namespace qostl
