/*
 * Checks a doubly linked list of untyped pointers whose end is a sentinel node inside the list
 * object, and then a lockable pointer slot and the deleting destroy of a record base. valuesOf
 * reads a list through its iterators while expectLinked inspects the raw links, so the two views
 * check each other. Fixed cases cover each operation, and a long random run plays the same
 * operations on a std::list and compares as it goes. Each list test ends with an explicit clear or
 * destroy.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <list>
#include <new>
#include <random>
#include <vector>

#include "foundation/memory.h"
#include "foundation/qolist.h"

namespace qostl {
namespace {

// Makes a distinct pointer value from a number. It points at nothing, so it may be stored and
// compared but not dereferenced.
void* tag(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

std::vector<void*> valuesOf(const qoList& list) {
    std::vector<void*> out;
    for (qoListIterator it = list.begin(); !it.equals(list.endIterator());) {
        // postIncrement hands back the old position, so the value read is that of the node just
        // left.
        out.push_back(it.postIncrement().value());
    }
    return out;
}

// Checks every link rule: forwards and backwards the same nodes, a null prev
// at the front, the sentinel after the last node, and the count.
void expectLinked(const qoList& list) {
    std::vector<qoListNode*> forwards;
    for (qoListNode* node = list.first; node != &list.sentinel; node = node->next) {
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_NE(node, nullptr);
        forwards.push_back(node);
        // Bounds the walk, so links that form a cycle end it instead of looping for ever.
        ASSERT_LE(forwards.size(), list.count);
    }
    ASSERT_EQ(forwards.size(), list.count);
    EXPECT_EQ(list.sentinel.next, nullptr);
    if (forwards.empty()) {
        EXPECT_EQ(list.sentinel.prev, nullptr);
        EXPECT_EQ(list.first, &list.sentinel);
        return;
    }
    EXPECT_EQ(forwards.front()->prev, nullptr);
    std::vector<qoListNode*> backwards;
    for (qoListNode* node = list.sentinel.prev; node != nullptr; node = node->prev) {
        backwards.push_back(node);
        ASSERT_LE(backwards.size(), list.count);
    }
    // The backward walk is reversed first, so each node must stand at the same place in both
    // directions.
    EXPECT_EQ(std::vector<qoListNode*>(backwards.rbegin(), backwards.rend()), forwards);
}

TEST(List, NewListBeginsAtItsEnd) {
    qoList list;
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.first, &list.sentinel);
    EXPECT_TRUE(list.begin().equals(list.endIterator()));
    expectLinked(list);
    list.destroy();
}

TEST(List, PushBackLinksInOrder) {
    qoList list;
    // The iterators a and c are kept across later pushes and compared with the ends of the list
    // below.
    qoListIterator a = list.pushBack(tag(1));
    list.pushBack(tag(2));
    qoListIterator c = list.pushBack(tag(3));
    EXPECT_EQ(valuesOf(list), (std::vector<void*>{tag(1), tag(2), tag(3)}));
    EXPECT_EQ(list.first, a.node);
    EXPECT_EQ(list.first->prev, nullptr);
    EXPECT_EQ(list.sentinel.prev, c.node);
    EXPECT_EQ(c.node->next, &list.sentinel);
    EXPECT_EQ(list.count, 3u);
    expectLinked(list);
    list.clear();
}

TEST(List, EraseReturnsTheSuccessor) {
    qoList list;
    list.pushBack(tag(1));
    qoListIterator b = list.pushBack(tag(2));
    qoListIterator c = list.pushBack(tag(3));

    // The three erasures take the front, the back and then the only node left. b is held
    // throughout, so erasing its neighbours must not disturb it.
    qoListIterator next = list.erase(list.begin());
    EXPECT_TRUE(next.equals(b));
    EXPECT_EQ(list.first, b.node);
    EXPECT_EQ(b.node->prev, nullptr);
    expectLinked(list);

    next = list.erase(c);
    EXPECT_TRUE(next.equals(list.endIterator()));
    EXPECT_EQ(list.sentinel.prev, b.node);
    expectLinked(list);

    next = list.erase(b);
    EXPECT_TRUE(next.equals(list.endIterator()));
    EXPECT_TRUE(list.begin().equals(list.endIterator()));
    expectLinked(list);
    list.destroy();
}

TEST(List, ClearLeavesANewList) {
    qoList list;
    for (uintptr_t i = 1; i <= 3; ++i) {
        list.pushBack(tag(i));
    }
    list.clear();
    EXPECT_EQ(list.count, 0u);
    // The sentinel's links are checked as well as the count, because a stale prev would still lead
    // to a removed node.
    EXPECT_EQ(list.sentinel.prev, nullptr);
    EXPECT_EQ(list.sentinel.next, nullptr);
    EXPECT_EQ(list.first, &list.sentinel);
    list.pushBack(tag(4));  // usable again
    EXPECT_EQ(valuesOf(list), (std::vector<void*>{tag(4)}));
    list.destroy();
}

TEST(List, AppendAllCopiesValuesInOrder) {
    qoList source;
    source.pushBack(tag(1));
    source.pushBack(tag(2));
    qoList target;
    target.pushBack(tag(3));
    ASSERT_TRUE(target.appendAll(source));
    EXPECT_EQ(valuesOf(target), (std::vector<void*>{tag(3), tag(1), tag(2)}));
    // The source keeps its values, so its nodes are not moved across.
    EXPECT_EQ(valuesOf(source), (std::vector<void*>{tag(1), tag(2)}));
    expectLinked(target);

    // A copy is a new list plus appendAll; an assignment is clear plus appendAll.
    qoList copy;
    ASSERT_TRUE(copy.appendAll(target));
    target.clear();
    ASSERT_TRUE(target.appendAll(source));
    EXPECT_EQ(valuesOf(target), (std::vector<void*>{tag(1), tag(2)}));
    // copy still holds what target held before its clear, so the two lists share no nodes.
    EXPECT_EQ(valuesOf(copy), (std::vector<void*>{tag(3), tag(1), tag(2)}));

    // Appending a list to itself repeats its values once and ends.
    ASSERT_TRUE(copy.appendAll(copy));
    EXPECT_EQ(valuesOf(copy), (std::vector<void*>{tag(3), tag(1), tag(2), tag(3), tag(1), tag(2)}));
    expectLinked(copy);
    source.destroy();
    target.destroy();
    copy.destroy();
}

TEST(List, RandomOperationsMatchStdList) {
    std::mt19937 rng(99);
    std::list<void*> model;
    qoList list;
    qoList other;
    // Each push takes a fresh number, and starting at 1 keeps null pointers out of the values.
    uintptr_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        // Values 0 to 4 push, 5 to 7 erase, 8 appends, and 9 clears one time in fifty. With an
        // empty model 5 to 7 have nothing to erase and fall through to that same rare clear.
        uint32_t op = rng() % 10;
        if (op < 5) {
            qoListIterator it = list.pushBack(tag(next));
            ASSERT_EQ(it.value(), tag(next));
            model.push_back(tag(next));
            ++next;
        } else if (op < 8 && !model.empty()) {
            uint64_t index = rng() % model.size();
            // Neither list has random access, so both are stepped to the same index before the
            // erase.
            qoListIterator it = list.begin();
            auto m = model.begin();
            for (uint64_t i = 0; i < index; ++i) {
                it.postIncrement();
                ++m;
            }
            qoListIterator after = list.erase(it);
            m = model.erase(m);
            // The end of the model must not be dereferenced, so that case compares iterators and
            // the other compares values.
            if (m == model.end()) {
                ASSERT_TRUE(after.equals(list.endIterator()));
            } else {
                ASSERT_EQ(after.value(), *m);
            }
        } else if (op == 8) {
            // other is emptied one time in four and grows otherwise, so the appended runs vary in
            // length and hold at least one value.
            if (rng() % 4 == 0) {
                other.clear();
            }
            other.pushBack(tag(next++));
            ASSERT_TRUE(list.appendAll(other));
            // The model takes the values from other, not from list, so a mistake in appendAll
            // cannot copy itself into the reference.
            for (qoListIterator it = other.begin(); !it.equals(other.endIterator());) {
                model.push_back(it.postIncrement().value());
            }
        } else if (rng() % 50 == 0) {
            list.clear();
            model.clear();
        }
        ASSERT_EQ(list.count, model.size());
        // Walking every node takes time in proportion to the length, so it is done on every 97th
        // step; the count is compared on each.
        if (step % 97 == 0) {
            expectLinked(list);
            ASSERT_EQ(valuesOf(list), std::vector<void*>(model.begin(), model.end()));
        }
    }
    ASSERT_EQ(valuesOf(list), std::vector<void*>(model.begin(), model.end()));
    list.destroy();
    other.destroy();
}

TEST(SpinPtr, StartsNullAndUnlocked) {
    qoSpinPtr slot;
    // Both fields are dirtied first, so the checks show that init itself resets them, even with
    // the lock held.
    slot.pointer = tag(5);
    slot.lock.acquire();
    slot.init();
    EXPECT_EQ(slot.pointer, nullptr);
    EXPECT_TRUE(slot.lock.tryAcquire());
    slot.lock.release();
}

// A record with nothing to release of its own.
struct PlainRecord : qoSharedCount {
    uint64_t payload;
};

TEST(SharedCount, DeletingDestroyFreesOnlyWithBitZero) {
    void* block = qoAlloc(sizeof(PlainRecord));
    ASSERT_NE(block, nullptr);
    auto* record = new (block) PlainRecord();
    record->deletingDestroy(0);  // destroys without freeing: the block is still ours
    // Building a second record in the same block is valid only because the call above had bit zero
    // clear.
    record = new (block) PlainRecord();
    record->payload = 1;
    // The call is made through the base pointer; after it neither the record nor the block may be
    // used.
    qoSharedCount* base = record;
    base->deletingDestroy(1);  // frees the block; a leak checker sees none left
}

}  // namespace
}  // namespace qostl
