/*
 * Checks qoVector by comparing its contents, size and exact capacity with values worked out by
 * hand, or with a std::vector given the same operations. The expected capacities follow a few
 * rules: a full vector grows to the added count plus twice its old size, reserveMore adds to the
 * capacity, and resize and copies allocate exactly the size. Tests read the data, size and
 * capacity fields directly, so a kept or replaced block shows up as an equal or changed pointer.
 * Vectors that still hold a block are released with an explicit destroy. The random tests use
 * fixed seeds, so a failing step can be repeated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/qostring.h"
#include "foundation/qovector.h"

namespace qostl {
namespace {

// Walks from begin to end, so spare capacity behind the last element does not take part in
// comparisons.
template <typename T>
std::vector<T> contents(const qoVector<T>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// Leaves out the terminating zero, because the tests append strlen bytes and the vector holds no
// terminator either.
std::vector<char> bytesOf(const char* text) {
    return std::vector<char>(text, text + strlen(text));
}

TEST(Vector, SingleAppendsGrowToTwiceSizePlusOne) {
    qoVector<void*> v;
    // Growth happens on a full block, to 2 * size + 1: sizes 0, 1, 3 and 7 give 1, 3, 7 and 15.
    // The fifth append finds size 4 in a block of 7 and leaves the capacity alone.
    const uint64_t expected[] = {1, 3, 3, 7, 7, 7, 7, 15, 15};
    int values[9];
    for (uint64_t i = 0; i < 9; ++i) {
        // The result is the new size, which leaves 0 free to report a failed append.
        EXPECT_EQ(v.pushBack(&values[i]), i + 1);
        EXPECT_EQ(v.capacity, expected[i]) << "after " << i + 1 << " appends";
    }
    for (uint64_t i = 0; i < 9; ++i) {
        EXPECT_EQ(*v.at(i), &values[i]);
    }
    v.destroy();
}

TEST(Vector, BulkGrowthIsCountPlusTwiceSize) {
    struct Case {
        const char* start;  // appended to an empty vector first
        uint64_t position;  // where the bytes go; all ones appends
        const char* added;
        // The added count plus twice the old size: 10 + 2 * 0 = 10, 1 + 2 * 10 = 21 and 2 + 2 * 3
        // = 8. The position of an insert has no influence.
        uint64_t capacity;
        const char* result;
    } cases[] = {
        {"", ~uint64_t{0}, "0123456789", 10, "0123456789"},
        {"0123456789", ~uint64_t{0}, "x", 21, "0123456789x"},
        {"abc", 1, "XY", 8, "aXYbc"},
        {"abc", 0, "XY", 8, "XYabc"},
        {"abc", 3, "XY", 8, "abcXY"},
    };
    for (const Case& c : cases) {
        qoVector<char> v;
        // A first append allocates exactly its count, so the block is full and the operation under
        // test has to grow it.
        v.append(c.start, strlen(c.start));
        uint64_t n = strlen(c.added);
        uint64_t newSize =
            c.position == ~uint64_t{0} ? v.append(c.added, n) : v.insert(c.position, c.added, n);
        EXPECT_EQ(newSize, strlen(c.result)) << c.start << " + " << c.added;
        EXPECT_EQ(v.capacity, c.capacity) << c.start << " + " << c.added;
        EXPECT_EQ(contents(v), bytesOf(c.result));
        v.destroy();
    }
}

TEST(Vector, InsertWithRoomKeepsBlock) {
    qoVector<char> v;
    v.reserveMore(10);
    v.append("abc", 3);
    char* block = v.data;
    // Three elements and two more fit the ten reserved, so the tail must shift inside the block.
    // Growing here would give capacity 2 + 2 * 3 = 8 and usually another address.
    EXPECT_EQ(v.insert(1, "XY", 2), 5u);
    EXPECT_EQ(v.data, block);
    EXPECT_EQ(v.capacity, 10u);
    EXPECT_EQ(contents(v), bytesOf("aXYbc"));
    v.destroy();
}

TEST(Vector, CopiesAllocateExactlyTheSourceSize) {
    qoVector<char> source;
    source.append("0123456789", 10);
    source.append("x", 1);  // capacity 21
    // Removes six elements from index 5 on, leaving 11 - 6 = 5 while the capacity stays 21. The
    // copies below can then show which of the two numbers they follow.
    source.eraseRange(5, 6);
    ASSERT_EQ(source.size, 5u);
    ASSERT_EQ(source.capacity, 21u);

    qoVector<char> copy;
    ASSERT_TRUE(copy.initCopy(source));
    EXPECT_EQ(copy.capacity, 5u);
    EXPECT_EQ(contents(copy), bytesOf("01234"));

    qoVector<char> target;
    target.append("a long text that is replaced", 28);
    // The target's block of 28 would be large enough, yet assign must end with a capacity of
    // exactly 5.
    ASSERT_TRUE(target.assign(source));
    EXPECT_EQ(target.capacity, 5u);
    EXPECT_EQ(contents(target), bytesOf("01234"));

    ASSERT_TRUE(target.assign(target));  // assigning to itself keeps everything
    EXPECT_EQ(contents(target), bytesOf("01234"));

    qoVector<char> empty;
    // An empty source leaves no block behind, which is why copy needs no destroy at the end.
    ASSERT_TRUE(copy.assign(empty));
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.capacity, 0u);

    source.destroy();
    target.destroy();
}

TEST(Vector, ReserveMoreAndResizeAllocateExactly) {
    qoVector<void*> pointers;
    ASSERT_TRUE(pointers.reserveMore(4096));
    EXPECT_EQ(pointers.capacity, 4096u);
    EXPECT_EQ(pointers.size, 0u);
    // The request is added to the capacity, not to the size: with no element stored yet, 4096 +
    // 4096 gives 8192.
    ASSERT_TRUE(pointers.reserveMore(4096));
    EXPECT_EQ(pointers.capacity, 8192u);
    pointers.destroy();

    // A cell with a non-zero payload, like a Value; new elements are null cells.
    struct Cell {
        uint64_t payload = 0;
        uint32_t type = 0;
    };
    qoVector<Cell> cells;
    for (uint64_t i = 1; i <= 5; ++i) {
        cells.pushBack(Cell{i, 4});
    }
    ASSERT_EQ(cells.capacity, 7u);
    // Shrinking gives up spare room too: the capacity drops from 7 to 3.
    ASSERT_TRUE(cells.resize(3));
    EXPECT_EQ(cells.size, 3u);
    EXPECT_EQ(cells.capacity, 3u);
    // Resize ignores the growth rule of appends, which would give 3 + 2 * 3 = 9 here.
    ASSERT_TRUE(cells.resize(6));
    EXPECT_EQ(cells.capacity, 6u);
    for (uint64_t i = 0; i < 6; ++i) {
        // Elements 0 to 2 keep payloads 1 to 3 through both reallocations, and elements 3 to 5
        // must come out as default cells.
        EXPECT_EQ(cells.at(i)->payload, i < 3 ? i + 1 : 0u);
        EXPECT_EQ(cells.at(i)->type, i < 3 ? 4u : 0u);
    }
    ASSERT_TRUE(cells.resize(0));
    EXPECT_EQ(cells.data, nullptr);
    cells.destroy();

    qoVector<char> bytes;
    bytes.append("abc", 3);
    ASSERT_TRUE(bytes.resize(64));
    // Starts behind the three letters; the 61 bytes that resize added must be zero.
    for (uint64_t i = 3; i < 64; ++i) {
        ASSERT_EQ(*bytes.at(i), 0) << i;
    }
    bytes.destroy();
}

TEST(Vector, EraseRangeMovesTheRestDown) {
    // The variables lend their addresses and are not read, so they need no values.
    int a, b, c, d;
    qoVector<void*> v;
    for (void* p : {(void*)&a, (void*)&b, (void*)&c, (void*)&d}) {
        v.pushBack(p);
    }
    // Takes out the two elements from index 1 on and returns the size that remains.
    EXPECT_EQ(v.eraseRange(1, 2), 2u);
    EXPECT_EQ(contents(v), (std::vector<void*>{&a, &d}));
    EXPECT_EQ(v.capacity, 7u);
    v.popBack();
    v.popBack();
    v.popBack();  // popping an empty vector leaves it empty
    EXPECT_EQ(v.size, 0u);
    v.destroy();
}

TEST(Vector, ClearWithoutFreeingReusesBlock) {
    qoVector<int32_t> v;
    for (int32_t i = 0; i < 5; ++i) {
        v.pushBack(i);
    }
    int32_t* block = v.data;
    // False keeps the block for reuse, so the next append must land at the same address; true,
    // further down, gives it up.
    v.clear(false);
    EXPECT_EQ(v.size, 0u);
    EXPECT_EQ(v.capacity, 7u);
    v.pushBack(42);
    EXPECT_EQ(v.data, block);
    EXPECT_EQ(*v.at(0), 42);
    v.clear(true);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.capacity, 0u);
    v.destroy();  // destroying twice is harmless
}

TEST(Vector, FailedGrowthLeavesVectorUnchanged) {
    qoVector<char> v;
    v.append("abc", 3);
    char* block = v.data;
    // Opaque to the optimiser, which would otherwise warn about the paths
    // these sizes cannot reach.
    volatile uint64_t hugeCount = uint64_t{1} << 62;
    volatile uint64_t nearlyAll = ~uint64_t{0} - 1;
    volatile uint64_t all = ~uint64_t{0};
    const uint64_t huge = hugeCount;
    // The calls run in order while the table is initialised, all on the same vector, and its state
    // is checked after the last one. The source "x" is far shorter than the counts, so a call must
    // refuse before it reads the source. The sums can wrap: 3 + (2^64 - 2) becomes 1, which would
    // seem to fit the capacity of 3.
    struct Case {
        const char* name;
        bool failed;
    } cases[] = {
        {"append", v.append("x", huge) == 0},
        {"insert", v.insert(1, "x", huge) == 0},
        {"insert past 64 bits", v.insert(1, "x", nearlyAll) == 0},
        {"reserveMore", !v.reserveMore(huge)},
        {"reserveMore past 64 bits", !v.reserveMore(all)},
        {"resize", !v.resize(huge)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.failed) << c.name;
    }
    EXPECT_EQ(v.data, block);
    EXPECT_EQ(v.size, 3u);
    EXPECT_EQ(v.capacity, 3u);
    EXPECT_EQ(contents(v), bytesOf("abc"));

    // Wide elements: the byte count itself would overflow.
    qoVector<uint64_t> words;
    words.pushBack(7);
    // 2^61 elements of 8 bytes are 2^64 bytes, which is 0 in 64 bits. With the extra room for
    // twice the size, 2 elements, the product would wrap to 16 and look like a small request.
    EXPECT_EQ(words.insert(0, words.data, huge >> 1), 0u);
    EXPECT_EQ(words.size, 1u);
    EXPECT_EQ(words.capacity, 1u);
    EXPECT_EQ(*words.at(0), 7u);
    words.destroy();
    v.destroy();
}

TEST(Vector, SourceInsideTheVectorIsCopiedBeforeItMoves) {
    std::vector<int32_t> model;
    qoVector<int32_t> v;
    for (int32_t i = 0; i < 6; ++i) {
        v.pushBack(i);
        model.push_back(i);
    }
    ASSERT_EQ(v.capacity, 7u);
    // Full after one more, then the element pushed is one that growth frees.
    v.pushBack(*v.at(2));
    model.push_back(model[2]);
    // The vector holds 7 of 7, so this append moves to a block of 15 and the argument must be read
    // before the old block goes.
    v.pushBack(*v.at(0));
    model.push_back(model[0]);
    EXPECT_EQ(contents(v), model);

    // In place: the source straddles the insertion point.
    ASSERT_TRUE(v.reserveMore(20));
    // std::vector does not accept a range of its own elements for insert, so the model works from
    // a separate copy.
    std::vector<int32_t> part(model.begin() + 1, model.begin() + 5);
    // The source is indexes 1 to 4, and opening the gap at 3 moves the last two of them up by
    // four. The start must become 0 1 2 1 2 3 4 3 4.
    v.insert(3, v.data + 1, 4);
    model.insert(model.begin() + 3, part.begin(), part.end());
    EXPECT_EQ(contents(v), model);

    // Growing: the source lies in the block that is replaced.
    v.clear(false);
    model.clear();
    for (int32_t i = 0; i < 3; ++i) {
        v.pushBack(i);
        model.push_back(i);
    }
    // Trims the reserved room to the size, so that the next insert has to replace the block; its
    // capacity becomes 3 + 2 * 3 = 9.
    v.resize(3);
    part.assign(model.begin(), model.end());
    v.insert(1, v.data, 3);
    model.insert(model.begin() + 1, part.begin(), part.end());
    EXPECT_EQ(contents(v), model);
    EXPECT_EQ(v.capacity, 9u);
    v.destroy();
}

TEST(Vector, BorrowedBlockIsNeverFreedOrGrown) {
    char buffer[8] = "abcdefg";
    qoVector<char> v;
    // The buffer is on the stack, so the vector may write to it but must not hand it to the
    // allocator.
    v.attach(buffer, 7, qoVector<char>::BORROWED);
    EXPECT_FALSE(v.reserveMore(1));
    // Even a smaller size is refused, since resize would reallocate.
    EXPECT_FALSE(v.resize(3));
    // The eighth byte overwrites the terminating zero and fills the buffer to its last place.
    EXPECT_EQ(v.append("h", 1), 8u);  // the caller guarantees room
    EXPECT_EQ(v.data, buffer);
    v.destroy();
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.size, 0u);
    EXPECT_EQ(v.capacity, 0u);
}

TEST(Vector, MoveHandsTheBlockOver) {
    qoVector<int32_t> a;
    a.pushBack(1);
    a.pushBack(2);
    // The source must give up its pointer, or two vectors would own one block; that is why c alone
    // is destroyed at the end.
    qoVector<int32_t> b(std::move(a));
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(contents(b), (std::vector<int32_t>{1, 2}));
    qoVector<int32_t> c;
    c.pushBack(9);
    c = std::move(b);  // frees what c held
    EXPECT_EQ(contents(c), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(b.data, nullptr);
    c.destroy();
}

// A record that counts its live instances, to show that every copy the vector
// makes is destroyed once.
struct Tracked {
    static int live;
    int32_t* block = nullptr;

    bool initCopy(const Tracked& other) {
        // Gives the copy an integer of its own, so later changes to the source do not reach it.
        block = static_cast<int32_t*>(qoAlloc(sizeof(int32_t)));
        *block = *other.block;
        ++live;
        return true;
    }
    void destroy() {
        // The null check makes a repeated destroy leave the count alone.
        if (block != nullptr) {
            qoFree(block);
            block = nullptr;
            --live;
        }
    }
    Tracked() = default;
    // With copying deleted, a vector that used the copy constructor or assignment for its elements
    // would not compile; initCopy is the way to duplicate one.
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
};
int Tracked::live = 0;

TEST(Vector, RecordElementsAreCopiedDeeplyAndDestroyedOnce) {
    static_assert(qoDeepCopiedRecord<Tracked>);
    static_assert(qoDeepCopiedRecord<qoString>);
    Tracked source;
    int32_t value = 0;
    // Points at a local variable and bypasses initCopy, so source is not counted in live and must
    // not be destroyed.
    source.block = &value;
    {
        qoVector<Tracked> v;
        // The loop counter is the integer source points to, so element i receives a copy of i.
        for (value = 0; value < 20; ++value) {
            v.pushBack(source);
        }
        EXPECT_EQ(Tracked::live, 20);
        value = -1;  // the elements hold copies, not the source's block
        for (int32_t i = 0; i < 20; ++i) {
            EXPECT_EQ(*v.at(i)->block, i);
        }
        // Destroys elements 3 to 7, so 20 live records become 15 and the one holding 8 moves down
        // to index 3.
        v.eraseRange(3, 5);
        EXPECT_EQ(Tracked::live, 15);
        EXPECT_EQ(*v.at(3)->block, 8);
        qoVector<Tracked> copy;
        ASSERT_TRUE(copy.initCopy(v));
        EXPECT_EQ(Tracked::live, 30);
        // Drops 11 of the 15 elements in v: 30 - 11 = 19. The pop and the clear of the copy then
        // leave 19 - 1 - 15 = 3.
        v.resize(4);
        EXPECT_EQ(Tracked::live, 19);
        v.popBack();
        copy.clear(false);
        EXPECT_EQ(Tracked::live, 3);
        v.destroy();
        copy.destroy();
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(Vector, StringElementsSurviveGrowthAndErasure) {
    std::mt19937 rng(1234);
    std::vector<std::string> model;
    qoVector<qoString> v;
    for (int step = 0; step < 3000; ++step) {
        // Six in ten steps append, so the vector tends to grow; the rest erase a range, go through
        // a copy and back, or pop.
        uint32_t op = rng() % 10;
        if (op < 6) {
            std::string text(rng() % 12, 'a' + static_cast<char>(step % 26));
            qoString s;
            s.initFromCString(text.c_str());
            ASSERT_NE(v.pushBack(s), 0u);
            // The element must own its characters, because the string it was made from is gone
            // before the next step.
            s.destroy();
            model.push_back(text);
        } else if (op < 8 && !model.empty()) {
            uint64_t pos = rng() % model.size();
            // Ranges from zero elements up to the whole rest are drawn, so empty erasures are
            // covered too.
            uint64_t n = rng() % (model.size() - pos + 1);
            v.eraseRange(pos, n);
            model.erase(model.begin() + pos, model.begin() + pos + n);
        } else if (op == 8) {
            qoVector<qoString> copy;
            ASSERT_TRUE(copy.initCopy(v));
            ASSERT_TRUE(v.assign(copy));
            copy.destroy();
        } else if (!model.empty()) {
            v.popBack();
            model.pop_back();
        }
        ASSERT_EQ(v.size, model.size());
    }
    for (uint64_t i = 0; i < model.size(); ++i) {
        ASSERT_TRUE(v.at(i)->equalsCString(model[i].c_str())) << i;
    }
    v.destroy();
}

// Applies random operations to a vector and to std::vector, and checks the
// contents and the exact capacity the growth rules give after every step.
TEST(Vector, RandomOperationsMatchStdVector) {
    std::mt19937 rng(20240611);
    std::vector<int32_t> model;
    uint64_t expectedCapacity = 0;
    qoVector<int32_t> v;
    // Must run before the model changes, since the rule uses the old size. With 4 elements,
    // capacity 7 and 5 more, 9 exceeds 7 and the capacity becomes 5 + 2 * 4 = 13. A count of zero
    // changes nothing.
    auto grow = [&](uint64_t count) {
        if (count != 0 && model.size() + count > expectedCapacity) {
            expectedCapacity = count + 2 * model.size();
        }
    };
    for (int step = 0; step < 20000; ++step) {
        uint32_t op = rng() % 12;
        uint64_t n = model.size();
        int32_t value = static_cast<int32_t>(rng());
        if (op <= 3) {
            if (n + 1 > expectedCapacity) {
                expectedCapacity = 2 * n + 1;
            }
            ASSERT_EQ(v.pushBack(value), n + 1);
            model.push_back(value);
        } else if (op == 4) {
            int32_t values[5] = {value, value + 1, value + 2, value + 3, value + 4};
            uint64_t count = rng() % 6;
            uint64_t pos = rng() % (n + 1);
            grow(count);
            v.insert(pos, values, count);
            model.insert(model.begin() + pos, values, values + count);
        } else if (op == 5 && n != 0) {
            // A source inside the vector itself.
            uint64_t from = rng() % n;
            uint64_t count = rng() % (n - from + 1);
            uint64_t pos = rng() % (n + 1);
            std::vector<int32_t> part(model.begin() + from, model.begin() + from + count);
            grow(count);
            v.insert(pos, v.data + from, count);
            model.insert(model.begin() + pos, part.begin(), part.end());
        } else if (op == 6 && n != 0) {
            if (n + 1 > expectedCapacity) {
                expectedCapacity = 2 * n + 1;
            }
            uint64_t from = rng() % n;
            int32_t copied = model[from];
            // Passes an element of the vector itself, which a growing append must copy before it
            // releases the old block.
            v.pushBack(*v.at(from));
            model.push_back(copied);
        } else if (op == 7) {
            uint64_t pos = rng() % (n + 1);
            uint64_t count = rng() % (n - pos + 1);
            EXPECT_EQ(v.eraseRange(pos, count), n - count);
            model.erase(model.begin() + pos, model.begin() + pos + count);
        } else if (op == 8 && n != 0) {
            v.popBack();
            model.pop_back();
        } else if (op == 9) {
            bool freeBlock = rng() % 2 == 0;
            // Clears in one of eight such steps, so the vector has time to grow in between.
            if (rng() % 8 == 0) {
                v.clear(freeBlock);
                model.clear();
                if (freeBlock) {
                    expectedCapacity = 0;
                }
            }
        } else if (op == 10) {
            // Sizes from 0 to n + 7 shrink, keep or extend the vector.
            uint64_t size = rng() % (n + 8);
            ASSERT_TRUE(v.resize(size));
            model.resize(size);
            expectedCapacity = size;
        } else if (op == 11) {
            qoVector<int32_t> copy;
            ASSERT_TRUE(copy.initCopy(v));
            ASSERT_EQ(copy.capacity, n);
            ASSERT_EQ(contents(copy), model);
            if (rng() % 2 == 0) {
                // The copy is exactly as large as its contents, and assigning it back must trim v
                // to n as well.
                ASSERT_TRUE(v.assign(copy));
                expectedCapacity = n;
            } else {
                uint64_t more = rng() % 5;
                ASSERT_TRUE(v.reserveMore(more));
                expectedCapacity += more;
            }
            copy.destroy();
        }
        ASSERT_EQ(v.size, model.size()) << "step " << step;
        ASSERT_EQ(v.capacity, expectedCapacity) << "step " << step << " op " << op;
        ASSERT_TRUE(std::equal(model.begin(), model.end(), v.begin())) << "step " << step;
    }
    v.destroy();
}

}  // namespace
}  // namespace qostl
