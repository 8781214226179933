// Frames of the locals stack at the end of a segment: the cells a call moves
// into one run keep their values and order however often it happens, and the
// cells below stay as they were.

#include <algorithm>
#include <random>
#include <vector>

#include "unit/vm/machine_test_support.h"

namespace machinetest {
namespace {

class ClosesureFramesTest : public MachineTest {
protected:
    Closesure* stack() { return ctx->localsStack; }

    static void pushInt(Closesure* c, int32_t v) {
        Value cell;
        cell.setInt(v);
        ASSERT_TRUE(c->pushValue(cell));
    }
    static int32_t intAt(Value* cell) {
        int32_t v = -1;
        EXPECT_NE(cell, nullptr);
        if (cell != nullptr) {
            EXPECT_TRUE(cell->getInt(v));
        }
        return v;
    }
};

TEST_F(ClosesureFramesTest, CallsAcrossASegmentEndKeepArgumentsAndTheCellsBelow) {
    Closesure* c = stack();
    uint64_t bottom = c->size();
    // Fill the stack up to one cell below the end of its second segment (16 and
    // 32 cells), so that the arguments of every call below straddle that end.
    for (int32_t i = 0; c->size() < 47; ++i) {
        pushInt(c, i);
    }
    uint64_t below = c->size();
    struct Case {
        int32_t args;
        uint64_t frame;
    } cases[] = {
        {2, 3}, {2, 3}, {1, 5}, {3, 3}, {2, 70}, {2, 3}, {2, 3},
    };
    for (int round = 0; round < 3; ++round) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message()
                         << "round " << round << " args " << k.args << " frame " << k.frame);
            for (int32_t a = 0; a < k.args; ++a) {
                pushInt(c, 1000 + a);
            }
            ASSERT_TRUE(c->pushFrame(static_cast<uint64_t>(k.args)));
            ASSERT_TRUE(c->growFrame(k.frame));
            ASSERT_EQ(c->frameSize(), k.frame);
            Value* first = c->localAt(0);
            for (uint64_t i = 0; i < k.frame; ++i) {
                ASSERT_EQ(c->localAt(i), first + i) << "the frame is one run of cells";
            }
            for (int32_t a = 0; a < k.args; ++a) {
                EXPECT_EQ(intAt(first + a), 1000 + a);
            }
            for (uint64_t i = static_cast<uint64_t>(k.args); i < k.frame; ++i) {
                EXPECT_TRUE(first[i].isNull());
            }
            c->popFrame();
            ASSERT_EQ(c->size(), below);
        }
    }
    for (uint64_t i = bottom; i < below; ++i) {
        EXPECT_EQ(intAt(c->cellAt(i)), static_cast<int32_t>(i - bottom));
    }
    c->popSlots(below - bottom);
}

TEST_F(ClosesureFramesTest, PushedNumbersKeepTheirTypeWidthAndAddressFlag) {
    Closesure* c = stack();
    Value wideByte;
    wideByte.payload = 0x1FF;
    wideByte.storeTypeByte(TYPE_BYTE);
    Value address;
    address.setAddress(&wideByte);
    Value negative;
    negative.setLong(-2);
    Value empty;
    ASSERT_TRUE(c->pushValue(wideByte));
    ASSERT_TRUE(c->pushValue(address));
    ASSERT_TRUE(c->pushValue(negative));
    ASSERT_TRUE(c->pushValue(empty));
    Value* top = c->fromTop(0);
    EXPECT_TRUE(top->isNull());
    EXPECT_EQ(c->fromTop(1)->typeByte(), TYPE_LONG);
    EXPECT_EQ(c->fromTop(1)->payload, static_cast<uint64_t>(-2));
    EXPECT_EQ(c->fromTop(2)->typeByte(), uint8_t{TYPE_LONG} | uint8_t{FLAG_ADDRESS});
    EXPECT_EQ(c->fromTop(2)->payload, reinterpret_cast<uint64_t>(&wideByte));
    EXPECT_EQ(c->fromTop(3)->typeByte(), TYPE_BYTE);
    EXPECT_EQ(c->fromTop(3)->payload, 0xFFu) << "only the byte's own bits are copied";
    EXPECT_EQ(c->fromTop(3)->owner, c) << "the stack owns its cells";
    c->popSlots(4);
}

// Closing a frame whose numbers and Strings lie in any order: every String is
// given back, the enclosing frame and the cells below stay as they were.
TEST_F(ClosesureFramesTest, FramesOfNumbersAndStringsCloseWhole) {
    Closesure* c = stack();
    pushInt(c, 7);
    Value outerText;
    ASSERT_TRUE(outerText.setString(ctx, "outer", 5));
    ASSERT_TRUE(c->pushValue(outerText));
    outerText.clear();
    ASSERT_TRUE(c->pushFrame(2));
    uint64_t below = c->size();
    uint64_t outerBase = c->base();
    int64_t buffers = runtimeCounters().stringBufferCount.load();
    // n: an int, s: a String; the first `args` cells are the call's arguments.
    struct Case {
        const char* cells;
        int args;
        uint64_t grow;
    } cases[] = {
        {"nnn", 1, 5}, {"snn", 2, 3}, {"nns", 0, 3}, {"nsn", 3, 6},
        {"ss", 1, 2},  {"s", 1, 4},   {"", 0, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cells);
        for (const char* p = k.cells; *p != 0 && p - k.cells < k.args; ++p) {
            Value cell;
            if (*p == 's') {
                ASSERT_TRUE(cell.setString(ctx, "text", 4));
            } else {
                cell.setInt(static_cast<int32_t>(p - k.cells));
            }
            ASSERT_TRUE(c->pushValue(cell));
            cell.clear();
        }
        ASSERT_TRUE(c->pushFrame(static_cast<uint64_t>(k.args)));
        ASSERT_TRUE(c->growFrame(k.grow));
        for (const char* p = k.cells + k.args; *p != 0; ++p) {
            Value cell;
            if (*p == 's') {
                ASSERT_TRUE(cell.setString(ctx, "text", 4));
            } else {
                cell.setInt(1);
            }
            ASSERT_TRUE(c->pushValue(cell));
            cell.clear();
        }
        c->popFrame();
        EXPECT_EQ(c->size(), below);
        EXPECT_EQ(c->base(), outerBase);
        EXPECT_EQ(runtimeCounters().stringBufferCount.load(), buffers)
            << "every String of the frame is given back";
    }
    EXPECT_EQ(intAt(c->localAt(0)), 7);
    EXPECT_EQ(c->localAt(1)->typeCode(), TYPE_STRING);
    c->popFrame();
    EXPECT_EQ(c->size(), below - 2);
    EXPECT_EQ(runtimeCounters().stringBufferCount.load(), buffers - 1);
}


// A seeded run of every operation that moves the frame or the segments: after
// each, every local of the current frame is the cell the segment search finds
// for it and holds the value last written there.
TEST_F(ClosesureFramesTest, LocalsFollowTheFrameThroughEveryChange) {
    Closesure* c = stack();
    uint64_t bottom = c->size();
    uint64_t bases = c->savedBases().size;
    std::mt19937 random(20261227);
    std::vector<int32_t> mirror;  // the value of every cell above `bottom`
    int32_t next = 0;
    auto check = [&](int step) {
        ASSERT_EQ(c->size() - bottom, mirror.size()) << "step " << step;
        for (uint64_t i = 0; i < c->frameSize(); ++i) {
            ASSERT_EQ(c->localAt(i), c->cellAt(c->base() + i)) << "step " << step << " local " << i;
            if (c->base() + i >= bottom) {
                ASSERT_EQ(intAt(c->localAt(i)), mirror[c->base() + i - bottom]) << "step " << step;
            }
        }
    };
    for (int step = 0; step < 4000; ++step) {
        uint32_t op = random() % 8;
        uint64_t frames = c->savedBases().size - bases;
        if (op <= 2) {
            // Pushes, often past a segment's end.
            for (uint32_t n = random() % 20; n > 0; --n) {
                pushInt(c, next);
                mirror.push_back(next++);
            }
        } else if (op == 3 && c->size() - bottom >= 4) {
            uint64_t argc = random() % 4;
            ASSERT_TRUE(c->pushFrame(argc));
        } else if (op == 4 && frames > 0) {
            uint64_t n = 1 + random() % 40;
            uint64_t before = c->size();
            ASSERT_TRUE(c->growFrame(n));
            for (uint64_t i = before; i < c->size(); ++i) {
                c->cellAt(i)->setInt(next);
                mirror.push_back(next++);
            }
        } else if (op == 5 && frames > 0) {
            c->popFrame();
            mirror.resize(c->size() - bottom);
        } else if (op == 6 && c->size() > c->base() && c->base() >= bottom) {
            c->popSlots(std::min<uint64_t>(1 + random() % 3, c->frameSize()));
            mirror.resize(c->size() - bottom);
        } else if (op == 7 && frames > 0) {
            int64_t shift = static_cast<int64_t>(random() % 5) - 2;
            if (static_cast<int64_t>(c->base()) + shift >= static_cast<int64_t>(bottom)) {
                c->shiftBase(shift);
            }
        }
        check(step);
        if (HasFatalFailure()) {
            return;
        }
    }
    while (c->savedBases().size > bases) {
        c->popFrame();
    }
    c->popSlots(c->size() - bottom);
}

}  // namespace
}  // namespace machinetest
