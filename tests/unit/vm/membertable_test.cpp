/*
 * Checks how a table of named member cells hands out, shares and gives up its storage. A table
 * built from a name list starts with its own names and its own Values, and each member is reached
 * through a cell pointer that can later be turned to a Value elsewhere. An instance copy takes the
 * source's name array and gets new cells. The tests release every table they make, and a copy goes
 * before its source because its names belong to the source.
 */
#include "vm/membertable.h"

#include <string>

#include "class_test_support.h"
#include "foundation/objectpool.h"

namespace {

using namespace classtest;

class MemberTableTest : public ClassMachineTest {
protected:
    // Counts under the pool's lock, and takes a pool that does not exist as 0, so the tests can
    // compare differences.
    uint64_t poolBlocks() {
        qostl::qoSpinHold hold(qostl::GlobalBlockPool.lock);
        return qostl::GlobalBlockPool.pool == nullptr ? 0
                                                      : qostl::GlobalBlockPool.pool->blockCount();
    }
};

TEST_F(MemberTableTest, TableFromNamesOwnsSharedCellsNamedInOrder) {
    uint64_t before = poolBlocks();
    const char* names[] = {"object", "ownner", "count"};
    MemberTable* table = MemberTable::fromNames(names, 3);
    ASSERT_NE(table, nullptr);
    // The table with its three names and cells adds a single block to this pool.
    EXPECT_EQ(poolBlocks(), before + 1);
    EXPECT_EQ(table->tag, 0);
    EXPECT_EQ(table->size(), 3u);
    EXPECT_EQ(table->valueCount, 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(table->cell(static_cast<int64_t>(i)), table->values + i);
        EXPECT_TRUE(table->cell(static_cast<int64_t>(i))->isShared());
        EXPECT_EQ(std::string(table->nameAt(i)->text, table->nameAt(i)->length), names[i]);
    }
    EXPECT_EQ(table->cell(3), nullptr);
    EXPECT_EQ(table->cell(-1), nullptr);
    EXPECT_EQ(table->nameAt(3), nullptr);
    MemberTable::release(table);
    EXPECT_EQ(poolBlocks(), before);
}

TEST_F(MemberTableTest, OwnValuesAreReleasedOnlyOnceNoMemberUsesThem) {
    const char* names[] = {"a", "b"};
    MemberTable* table = MemberTable::fromNames(names, 2);
    alignas(8) Value elsewhere;
    Value item;
    ASSERT_TRUE(wellKnownClasses().object->newInstance(ctx, &item));
    // The object now has two holds, the one of item and the one of the table's own Value 0.
    table->cell(0)->assign(item);
    EXPECT_TRUE(table->holdsOwnCell());
    // Only the member's pointer moves: the own Value 0 keeps its object, hence the count of 2
    // below. Index 2 is one past the end and is refused.
    ASSERT_TRUE(table->setCell(0, &elsewhere));
    EXPECT_FALSE(table->setCell(2, &elsewhere));
    EXPECT_TRUE(table->holdsOwnCell()) << "member 1 still lives in the table";
    ASSERT_TRUE(table->setCell(1, &elsewhere));
    EXPECT_FALSE(table->holdsOwnCell());
    Object* held = item.objectPayload();
    EXPECT_EQ(held->refCount(), 2);
    table->releaseOwnValues();
    EXPECT_EQ(held->refCount(), 1) << "the own Value let its object go";
    EXPECT_EQ(table->values, nullptr);
    EXPECT_EQ(table->cell(1), &elsewhere);
    item.clear();
    MemberTable::release(table);
}

TEST_F(MemberTableTest, InstanceCopyBorrowsTheNamesAndOwnsFreshCells) {
    const char* names[] = {"x"};
    MemberTable* table = MemberTable::fromNames(names, 1);
    table->tag = 12;
    Value instance;
    ASSERT_TRUE(wellKnownClasses().object->newInstance(ctx, &instance));
    Value five;
    five.setInt(5);
    // The source holds 5 so that a null cell in the copy proves that values are not copied.
    table->cell(0)->assign(five);
    MemberTable* copy = table->copyForInstance(ctx, &instance);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->tag, 12);
    EXPECT_EQ(copy->names, table->names);
    EXPECT_TRUE(copy->namesBorrowed);
    EXPECT_NE(copy->cell(0), table->cell(0));
    EXPECT_TRUE(copy->cell(0)->isNull()) << "an instance starts with null members";
    EXPECT_EQ(copy->cell(0)->owner, instance.objectPayload());
    MemberTable::release(copy);
    EXPECT_NE(table->names, nullptr) << "the source keeps its names";
    MemberTable::release(table);
    instance.clear();
}

}  // namespace
