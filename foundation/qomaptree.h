#pragma once
// The red-black tree steps behind every ordered map of the foundation: they work
// on the links alone, so any record whose first part is a qoMapLinks can be kept
// in a tree (the map nodes, and the memory manager's index of free sizes, which
// must not allocate). The steps are in foundation/qomap.cpp.

#include <cstddef>
#include <cstdint>

namespace qostl {

// The links of a tree node; the algorithms of the tree need nothing else.
struct qoMapLinks {
    static constexpr uint8_t RED = 0;
    static constexpr uint8_t BLACK = 1;

    uint8_t colour;
    qoMapLinks* parent;
    qoMapLinks* left;
    qoMapLinks* right;
};

static_assert(sizeof(qoMapLinks) == 32);
static_assert(offsetof(qoMapLinks, parent) == 8);
static_assert(offsetof(qoMapLinks, right) == 24);

// The tree steps shared by every instance (foundation/qomap.cpp).
struct qoMapTree {
    static void rotateLeft(qoMapLinks* x, qoMapLinks** root);
    static void rotateRight(qoMapLinks* x, qoMapLinks** root);
    // Recolours and rotates upwards from a newly linked red node.
    static void rebalanceAfterInsert(qoMapLinks* node, qoMapLinks** root);
    // Restores the black heights when a black node left the place held by x (null
    // when the removed node had no child), below parent.
    static void rebalanceAfterErase(qoMapLinks* x, qoMapLinks* parent, qoMapLinks** root);
    // Takes z out of the tree and rebalances. A node with two children first changes
    // places with its successor by relinking, so no other node moves in memory.
    static void unlink(qoMapLinks* z, qoMapLinks** root);
    // The leftmost node of the subtree, null for an empty one.
    static qoMapLinks* leftmost(qoMapLinks* node);
    // The in-order successor, null after the last node.
    static qoMapLinks* successor(qoMapLinks* node);
    // Post-order, the right subtree before the left, then the node itself.
    static void freeAll(qoMapLinks* root, void (*destroyNode)(qoMapLinks*, void*), void* context);
};

}  // namespace qostl
