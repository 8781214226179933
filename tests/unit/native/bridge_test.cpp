/*
 * Calls small C++ functions through callNativeInt and callNativeDouble to check how one-byte
 * parameter codes turn Values into machine words and doubles. A test fills a run of Values, gives
 * a code for each position and compares what the called function returns. Many of the targets
 * weight their parameters differently, so a value that arrives in the wrong place changes the
 * result. A refused call also yields 0, so the counting targets share callCount, which is set back
 * to zero before the calls whose count is checked.
 */
#include "native/bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vm/value.h"

namespace {

int64_t callCount = 0;

int64_t echo(int64_t word) {
    return word;
}
// Given 4 and 5 this returns 4005; swapped they would give 5004.
int64_t pair(int64_t a, int64_t b) {
    return a * 1000 + b;
}
// Null gives -1 and not 0, so a missing text can be told from an empty one.
int64_t textLength(const char* text) {
    return text == nullptr ? -1 : static_cast<int64_t>(std::strlen(text));
}
// The byte is unsigned, so 0xAB comes back as 171 and cannot be mistaken for the -1 of a null
// pointer.
int64_t firstByte(const uint8_t* data) {
    return data == nullptr ? -1 : data[0];
}
void storeInt(int32_t* target, int32_t value) {
    *target = value;
}
int64_t counted(int64_t a) {
    ++callCount;
    return a + 1;
}
int64_t countedWithDouble(int64_t a, int64_t b, double c) {
    ++callCount;
    return a + b + static_cast<int64_t>(c);
}
double countedDoubleAfterFour(int64_t a, int64_t b, int64_t c, int64_t d, double e) {
    ++callCount;
    return static_cast<double>(a + b + c + d) + e;
}

// Doubles in the positions where the platform convention expects them.
double half(double d) {
    return d / 2;
}
// The four parameters fill separate decimal digits: 7, 3, 0.5 and 2.0 give 7000 + 300 + 5 + 2 =
// 7307.
int64_t longIntDoubleDouble(int64_t a, int32_t b, double c, double d) {
    return a * 1000 + b * 100 + static_cast<int64_t>(c * 10) + static_cast<int64_t>(d);
}
double sixthIsDouble(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, double f) {
    return static_cast<double>(a + b + c + d + e) + f;
}
// More doubles than floating-point argument registers, and integers among them.
double tenDoublesTwoInts(double d0, double d1, double d2, double d3, int64_t i0, double d4,
                         double d5, double d6, double d7, double d8, int64_t i1, double d9) {
    // Each weight is the parameter's position counted from one, integers and doubles together,
    // which is the sum the test builds from its loop index.
    return d0 + 2 * d1 + 3 * d2 + 4 * d3 + 5 * i0 + 6 * d4 + 7 * d5 + 8 * d6 + 9 * d7 + 10 * d8 +
           11 * i1 + 12 * d9;
}

int64_t thirtyOne(int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5,
                  int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10, int64_t a11,
                  int64_t a12, int64_t a13, int64_t a14, int64_t a15, int64_t a16, int64_t a17,
                  int64_t a18, int64_t a19, int64_t a20, int64_t a21, int64_t a22, int64_t a23,
                  int64_t a24, int64_t a25, int64_t a26, int64_t a27, int64_t a28, int64_t a29,
                  int64_t a30) {
    ++callCount;
    const int64_t a[] = {a0,  a1,  a2,  a3,  a4,  a5,  a6,  a7,  a8,  a9,  a10,
                         a11, a12, a13, a14, a15, a16, a17, a18, a19, a20, a21,
                         a22, a23, a24, a25, a26, a27, a28, a29, a30};
    int64_t sum = 0;
    for (int64_t i = 0; i < 31; ++i) {
        // The weights differ from word to word, so two different words that change places change
        // the sum.
        sum += (i + 1) * a[i];
    }
    return sum;
}

// The parameter types are lost in this cast. From here on only the codes tell the bridge how to
// pass the arguments, so they must fit the function's real signature.
template <typename F>
void* fn(F* function) {
    return reinterpret_cast<void*>(function);
}

// A run of argument Values, cleared at the end.
class Arguments {
public:
    explicit Arguments(size_t n) : cells_(n) {}
    ~Arguments() {
        for (vm::Value& cell : cells_) {
            cell.clear();
        }
    }
    // The vector never grows after construction, so the address of a cell stays valid for the life
    // of the run; the test for code 13 compares such an address.
    vm::Value& operator[](size_t i) { return cells_[i]; }
    vm::Value* first() { return cells_.data(); }
    int32_t count() const { return static_cast<int32_t>(cells_.size()); }

private:
    std::vector<vm::Value> cells_;
};

// The bridge gets the number of positions from the Values and no length for the codes, so codes
// must hold at least one byte for each Value.
int64_t callInt(void* function, Arguments& args, const std::vector<uint8_t>& codes,
                uint8_t convention = 0) {
    return native::callNativeInt(convention, function, args.count(), codes.data(), args.first());
}
double callDouble(void* function, Arguments& args, const std::vector<uint8_t>& codes,
                  uint8_t convention = 0) {
    return native::callNativeDouble(convention, function, args.count(), codes.data(), args.first());
}

TEST(NativeBridge, ScalarCodesPassTheirWord) {
    // set puts the argument into the cell, and word is what the function must then see as a 64-bit
    // integer. The int -5 has to arrive sign-extended, because echo takes all 64 bits.
    struct Case {
        const char* name;
        uint8_t code;
        void (*set)(vm::Value&);
        int64_t word;
    } cases[] = {
        {"int sign-extended", 4, [](vm::Value& v) { v.setInt(-5); }, -5},
        {"bool", 4, [](vm::Value& v) { v.setBool(true); }, 1},
        {"long", 8, [](vm::Value& v) { v.setLong(0x123456789LL); }, 0x123456789LL},
        {"negative long", 8, [](vm::Value& v) { v.setLong(-2); }, -2},
        {"pointer", 14, [](vm::Value& v) { v.setLong(0x7fff12345678LL); }, 0x7fff12345678LL},
        // An int parameter reads only the low 32 bits of a long.
        {"long as int", 4, [](vm::Value& v) { v.setLong(0x1FFFFFFFFLL); }, -1},
    };
    for (const Case& c : cases) {
        Arguments args(1);
        c.set(args[0]);
        EXPECT_EQ(callInt(fn(echo), args, {c.code}), c.word) << c.name;
    }
}

TEST(NativeBridge, PositionsWithoutAWordAreSkipped) {
    // A skipped position leaves no gap: the third Value becomes the second word, giving 4 * 1000 +
    // 5. Passing the middle Value would give 4099, and a zero in its place 4000.
    const uint8_t skipped[] = {0, 1, 2, 3, 5, 6, 7, 10, 11, 16, 200};
    for (uint8_t code : skipped) {
        Arguments args(3);
        args[0].setLong(4);
        args[1].setLong(99);
        args[2].setLong(5);
        EXPECT_EQ(callInt(fn(pair), args, {8, code, 8}), 4005) << int(code);
    }
}

TEST(NativeBridge, AnyValueParameterPassesTheCellItself) {
    Arguments args(2);
    args[0].setLong(1);
    args[1].setLong(2);
    // Code 0 drops the first Value, so echo's only word is the address of the second cell.
    EXPECT_EQ(callInt(fn(echo), args, {0, 13}),
              static_cast<int64_t>(reinterpret_cast<uintptr_t>(&args[1])));
}

TEST(NativeBridge, StringParametersPassTheTextAndNullPassesZero) {
    Arguments args(1);
    ASSERT_TRUE(args[0].setString(nullptr, "hello", 5));
    EXPECT_EQ(callInt(fn(textLength), args, {12}), 5);
    // A cleared cell keeps its old payload bits; it must still pass no text.
    args[0].setLong(0x1234);
    args[0].clear();
    ASSERT_TRUE(args[0].isNull());
    EXPECT_EQ(callInt(fn(textLength), args, {12}), -1);
    // A shared cell is read under its lock and left unlocked.
    ASSERT_TRUE(args[0].setString(nullptr, "shared", 6));
    args[0].setShared(true);
    EXPECT_EQ(callInt(fn(textLength), args, {12}), 6);
    // No holder may be left once the call is over, or a later user of the shared cell would wait
    // for a lock nobody releases.
    EXPECT_EQ(args[0].lock.holders(), 0);
}

TEST(NativeBridge, ObjectPointerParametersReachTheDataInPlace) {
    // A scalar is written back into the argument's own payload.
    Arguments ints(2);
    ints[0].setInt(1);
    ints[1].setInt(-77);
    // storeInt returns nothing, so the result of the call has no meaning and is dropped.
    callInt(fn(storeInt), ints, {15, 4});
    int32_t written = 0;
    ASSERT_TRUE(ints[0].getInt(written));
    EXPECT_EQ(written, -77);

    // A String passes its text, a long marked as an address that address.
    static const uint8_t bytes[] = {0xAB, 0};
    Arguments others(3);
    ASSERT_TRUE(others[0].setString(nullptr, "xyz", 3));
    others[1].setAddress(bytes);
    others[2].setAddress(bytes);
    others[2].setShared(true);
    // Only one position has code 15 in each of the three calls. The others are skipped, so the
    // chosen cell provides the function's first word.
    EXPECT_EQ(callInt(fn(firstByte), others, {15, 0, 0}), 'x');
    EXPECT_EQ(callInt(fn(firstByte), others, {0, 15, 0}), 0xAB);
    EXPECT_EQ(callInt(fn(firstByte), others, {0, 0, 15}), 0xAB);
    EXPECT_EQ(others[2].lock.holders(), 0);
}

TEST(NativeBridge, DoublesArePassedAsDoublesWhereverTheyStand) {
    {
        Arguments args(1);
        args[0].setDouble(5.0);
        EXPECT_EQ(callDouble(fn(half), args, {9}), 2.5);
    }
    {
        Arguments args(4);
        args[0].setLong(7);
        args[1].setInt(3);
        args[2].setDouble(0.5);
        args[3].setDouble(2.0);
        EXPECT_EQ(callInt(fn(longIntDoubleDouble), args, {8, 4, 9, 9}), 7307);
    }
    {
        // Five integers, then a double: it still travels as a double.
        Arguments args(6);
        for (int i = 0; i < 5; ++i) {
            args[i].setLong(i + 1);
        }
        args[5].setDouble(0.25);
        EXPECT_EQ(callDouble(fn(sixthIsDouble), args, {8, 8, 8, 8, 8, 9}), 15.25);
    }
    {
        Arguments args(12);
        const std::vector<uint8_t> codes = {9, 9, 9, 9, 8, 9, 9, 9, 9, 9, 8, 9};
        // The terms are whole numbers or multiples of one half, which a double holds exactly, so
        // the sums can be compared for equality.
        double expected = 0;
        for (int i = 0; i < 12; ++i) {
            if (codes[i] == 9) {
                args[i].setDouble(i + 0.5);
                expected += (i + 1) * (i + 0.5);
            } else {
                args[i].setLong(i * 3);
                expected += (i + 1) * (i * 3);
            }
        }
        EXPECT_EQ(callDouble(fn(tenDoublesTwoInts), args, codes), expected);
    }
}

TEST(NativeBridge, ThirtyOneWordsAreCalledAndMoreAreNot) {
    // The limit counts words and not positions: 32 positions with one skipped give 31 words and
    // are called, while 32 full ones are refused.
    struct Case {
        uint32_t positions;
        // Positions with code 0 among them give no word.
        uint32_t skipped;
        bool called;
    } cases[] = {
        {31, 0, true}, {32, 1, true}, {32, 0, false}, {33, 0, false}, {45, 0, false},
    };
    for (const Case& c : cases) {
        Arguments args(c.positions);
        std::vector<uint8_t> codes(c.positions, 8);
        int64_t expected = 0;
        uint32_t word = 0;
        for (uint32_t i = 0; i < c.positions; ++i) {
            args[i].setLong(i + 10);
            if (i < c.skipped) {
                codes[i] = 0;
                continue;
            }
            // The weight follows the word's place in the call and not its position. With one
            // position skipped, the Value 11 at position 1 is the first word and has weight 1.
            expected += (word + 1) * (i + 10);
            ++word;
        }
        callCount = 0;
        int64_t result = callInt(fn(thirtyOne), args, codes);
        EXPECT_EQ(callCount, c.called ? 1 : 0) << c.positions << " positions";
        EXPECT_EQ(result, c.called ? expected : 0) << c.positions << " positions";
        if (!c.called) {
            // The double path must refuse too. thirtyOne returns an integer, which does no harm
            // here because it is not supposed to run.
            EXPECT_EQ(callDouble(fn(thirtyOne), args, codes), 0.0) << c.positions;
            EXPECT_EQ(callCount, 0) << c.positions;
        }
    }
}

TEST(NativeBridge, ConventionsZeroToThreeCallAndOthersOnlyWithAnEarlyDouble) {
    // An early double is one within the first four positions. It makes the bridge call even under
    // conventions such as 7 or 200, which are refused with integers alone.
    struct Case {
        uint8_t convention;
        bool withEarlyDouble;
        bool called;
    } cases[] = {
        {0, false, true},  {1, false, true},  {2, false, true},    {3, false, true},
        {4, false, false}, {7, false, false}, {255, false, false}, {7, true, true},
        {0, true, true},   {200, true, true},
    };
    for (const Case& c : cases) {
        callCount = 0;
        if (c.withEarlyDouble) {
            Arguments args(3);
            args[0].setLong(1);
            args[1].setLong(2);
            args[2].setDouble(3.0);
            // The words 1 and 2 and the double 3.0 add up to 6, so a called case cannot be taken
            // for a refused one, which gives 0.
            EXPECT_EQ(callInt(fn(countedWithDouble), args, {8, 8, 9}, c.convention),
                      c.called ? 6 : 0)
                << int(c.convention);
        } else {
            Arguments args(1);
            args[0].setLong(41);
            EXPECT_EQ(callInt(fn(counted), args, {8}, c.convention), c.called ? 42 : 0)
                << int(c.convention);
        }
        EXPECT_EQ(callCount, c.called ? 1 : 0) << int(c.convention);
    }
    // A double only after the fourth position does not lift the refusal.
    callCount = 0;
    Arguments late(5);
    for (int i = 0; i < 4; ++i) {
        late[i].setLong(1);
    }
    late[4].setDouble(1.5);
    EXPECT_EQ(callDouble(fn(countedDoubleAfterFour), late, {8, 8, 8, 8, 9}, 7), 0.0);
    EXPECT_EQ(callCount, 0);
    // The same arguments under convention 1 give 4 + 1.5 = 5.5, so the refusal above came from the
    // convention and not from the arguments.
    EXPECT_EQ(callDouble(fn(countedDoubleAfterFour), late, {8, 8, 8, 8, 9}, 1), 5.5);
    EXPECT_EQ(callCount, 1);
}

}  // namespace
