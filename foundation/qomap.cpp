// The red-black tree steps shared by every qoMap instance. They work on the links
// alone, so one copy serves all key and value types.
#include "foundation/qomap.h"

namespace qostl {

namespace {

// A missing child counts as black, so callers may pass a null uncle or nephew.
bool isRed(const qoMapLinks* node) {
    return node != nullptr && node->colour == qoMapLinks::RED;
}

// Points whatever referred to `from` (its parent's child link, or the root) at `to`.
void replaceChildLink(qoMapLinks* parent, qoMapLinks* from, qoMapLinks* to, qoMapLinks** root) {
    // The right link is taken without a check, so `from` must still be a child of parent when this
    // is called.
    if (parent == nullptr) {
        *root = to;
    } else if (parent->left == from) {
        parent->left = to;
    } else {
        parent->right = to;
    }
}

// Exchanges the places of z and its in-order successor s, the leftmost node of z's
// right subtree. The nodes are relinked, not copied, so every node keeps its address
// and its pair; the colours stay with the places.
void exchangeWithSuccessor(qoMapLinks* z, qoMapLinks* s, qoMapLinks** root) {
    // All links are read before the first write, because z and s may be direct neighbours and the
    // writes below change each other's fields.
    qoMapLinks* zParent = z->parent;
    qoMapLinks* zLeft = z->left;
    qoMapLinks* zRight = z->right;
    qoMapLinks* sParent = s->parent;
    qoMapLinks* sRight = s->right;
    uint8_t zColour = z->colour;
    uint8_t sColour = s->colour;

    replaceChildLink(zParent, z, s, root);
    s->parent = zParent;
    s->left = zLeft;
    zLeft->parent = s;
    // When s is z's own right child, giving s the old right link would make it its own child. With
    // z = 10 over 5 and 15, 15 moves to the top and 10 becomes its right child.
    if (sParent == z) {
        s->right = z;
        z->parent = s;
    } else {
        s->right = zRight;
        zRight->parent = s;
        sParent->left = z;
        z->parent = sParent;
    }
    s->colour = zColour;

    // A leftmost node has no left child, so z ends with at most one child, which unlink depends
    // on.
    z->left = nullptr;
    z->right = sRight;
    if (sRight != nullptr) {
        sRight->parent = z;
    }
    z->colour = sColour;
}

}  // namespace

// x must have a right child. With x = 10, y = 20 and 15 as y's left child, 20 moves up, 10 becomes
// its left child and 15 becomes 10's right child, so the key order holds.
void qoMapTree::rotateLeft(qoMapLinks* x, qoMapLinks** root) {
    qoMapLinks* y = x->right;
    x->right = y->left;
    if (y->left != nullptr) {
        y->left->parent = x;
    }
    y->parent = x->parent;
    replaceChildLink(x->parent, x, y, root);
    y->left = x;
    x->parent = y;
}

// The mirror of rotateLeft; x must have a left child.
void qoMapTree::rotateRight(qoMapLinks* x, qoMapLinks** root) {
    qoMapLinks* y = x->left;
    x->left = y->right;
    if (y->right != nullptr) {
        y->right->parent = x;
    }
    y->parent = x->parent;
    replaceChildLink(x->parent, x, y, root);
    y->right = x;
    x->parent = y;
}

void qoMapTree::rebalanceAfterInsert(qoMapLinks* node, qoMapLinks** root) {
    // The root is black between inserts, so a red parent is not the root and grand exists.
    while (node != *root && isRed(node->parent)) {
        qoMapLinks* parent = node->parent;
        qoMapLinks* grand = parent->parent;
        if (parent == grand->left) {
            qoMapLinks* uncle = grand->right;
            if (isRed(uncle)) {
                // Black moves from grand down to both its children, so path counts stay equal.
                // Grand is now red and may clash with its own parent, so the loop goes on from
                // there.
                parent->colour = qoMapLinks::BLACK;
                uncle->colour = qoMapLinks::BLACK;
                grand->colour = qoMapLinks::RED;
                node = grand;
            } else {
                // An inner grandchild is first turned outward. With grand 30, parent 10 and node
                // 20, the rotation puts 20 above 10 and node becomes 10; the steps below then
                // place 20 over 10 and 30.
                if (node == parent->right) {
                    node = parent;
                    rotateLeft(node, root);
                }
                node->parent->colour = qoMapLinks::BLACK;
                grand->colour = qoMapLinks::RED;
                rotateRight(grand, root);
            }
        } else {
            qoMapLinks* uncle = grand->left;
            if (isRed(uncle)) {
                parent->colour = qoMapLinks::BLACK;
                uncle->colour = qoMapLinks::BLACK;
                grand->colour = qoMapLinks::RED;
                node = grand;
            } else {
                if (node == parent->left) {
                    node = parent;
                    rotateRight(node, root);
                }
                node->parent->colour = qoMapLinks::BLACK;
                grand->colour = qoMapLinks::RED;
                rotateLeft(grand, root);
            }
        }
    }
    (*root)->colour = qoMapLinks::BLACK;
}

// Restores the black heights after a black node left the place now held by x (which
// may be null, hence the separate parent). Each pass either fixes the deficit with at
// most three rotations or moves it one level up.
void qoMapTree::rebalanceAfterErase(qoMapLinks* x, qoMapLinks* parent, qoMapLinks** root) {
    // A red x ends the loop, since painting it black below supplies the missing black.
    while (x != *root && !isRed(x)) {
        if (x == parent->left) {
            // x's side is one black short, so the other side holds at least one node and w is not
            // null.
            qoMapLinks* w = parent->right;
            // A red sibling has two black children; rotating brings one of them next to x, so the
            // cases below can assume a black w.
            if (isRed(w)) {
                w->colour = qoMapLinks::BLACK;
                parent->colour = qoMapLinks::RED;
                rotateLeft(parent, root);
                w = parent->right;
            }
            if (!isRed(w->left) && !isRed(w->right)) {
                // This takes one black from the sibling's side too. Both sides now match, and the
                // shortage belongs to the whole subtree under parent.
                w->colour = qoMapLinks::RED;
                x = parent;
                parent = x->parent;
            } else {
                // Only the near nephew is red here. Rotating w moves the red to the far side,
                // where the final rotation needs it.
                if (!isRed(w->right)) {
                    w->left->colour = qoMapLinks::BLACK;
                    w->colour = qoMapLinks::RED;
                    rotateRight(w, root);
                    w = parent->right;
                }
                // The top of the subtree keeps its old colour while x's side gains a black, which
                // settles the shortage. Setting x to the root ends the loop.
                w->colour = parent->colour;
                parent->colour = qoMapLinks::BLACK;
                w->right->colour = qoMapLinks::BLACK;
                rotateLeft(parent, root);
                x = *root;
            }
        } else {
            // The mirror case, with x on the right and near and far nephews swapped.
            qoMapLinks* w = parent->left;
            if (isRed(w)) {
                w->colour = qoMapLinks::BLACK;
                parent->colour = qoMapLinks::RED;
                rotateRight(parent, root);
                w = parent->left;
            }
            if (!isRed(w->left) && !isRed(w->right)) {
                w->colour = qoMapLinks::RED;
                x = parent;
                parent = x->parent;
            } else {
                if (!isRed(w->left)) {
                    w->right->colour = qoMapLinks::BLACK;
                    w->colour = qoMapLinks::RED;
                    rotateLeft(w, root);
                    w = parent->left;
                }
                w->colour = parent->colour;
                parent->colour = qoMapLinks::BLACK;
                w->left->colour = qoMapLinks::BLACK;
                rotateRight(parent, root);
                x = *root;
            }
        }
    }
    // x is null when the last node of the tree was erased.
    if (x != nullptr) {
        x->colour = qoMapLinks::BLACK;
    }
}

void qoMapTree::unlink(qoMapLinks* z, qoMapLinks** root) {
    if (z->left != nullptr && z->right != nullptr) {
        exchangeWithSuccessor(z, leftmost(z->right), root);
    }
    qoMapLinks* child = z->left != nullptr ? z->left : z->right;
    qoMapLinks* parent = z->parent;
    if (child != nullptr) {
        child->parent = parent;
    }
    replaceChildLink(parent, z, child, root);
    // After an exchange this is the colour of the successor's old place, the one that really
    // disappears. Losing a red node changes no black count.
    if (z->colour == qoMapLinks::BLACK) {
        rebalanceAfterErase(child, parent, root);
    }
    z->parent = z->left = z->right = nullptr;
}

qoMapLinks* qoMapTree::leftmost(qoMapLinks* node) {
    if (node == nullptr) {
        return nullptr;
    }
    while (node->left != nullptr) {
        node = node->left;
    }
    return node;
}

// Without a right subtree the successor is the first ancestor reached from its left side. With
// root 10, left child 5 and 7 to the right of 5, the climb from 7 passes 5 and returns 10; from
// the greatest key it returns null.
qoMapLinks* qoMapTree::successor(qoMapLinks* node) {
    if (node->right != nullptr) {
        return leftmost(node->right);
    }
    qoMapLinks* parent = node->parent;
    while (parent != nullptr && node == parent->right) {
        node = parent;
        parent = node->parent;
    }
    return parent;
}

// Goes down to a leaf, destroys it and returns to its parent, so deep trees need no recursion.
// Nothing is rebalanced, and the caller must reset its own root pointer.
void qoMapTree::freeAll(qoMapLinks* root, void (*destroyNode)(qoMapLinks*, void*), void* context) {
    qoMapLinks* node = root;
    while (node != nullptr) {
        if (node->right != nullptr) {
            node = node->right;
        } else if (node->left != nullptr) {
            node = node->left;
        } else {
            qoMapLinks* parent = node->parent;
            // The parent's link is cleared so that the next pass does not descend into the
            // destroyed node.
            if (parent != nullptr) {
                (parent->right == node ? parent->right : parent->left) = nullptr;
            }
            destroyNode(node, context);
            node = parent;
        }
    }
}

}  // namespace qostl
