// The /Math natives called directly: their edge cases, a reference table from
// Python's math module (tests/support/math_reference.py) that every result must
// match bit for bit, the floorDiv and round repairs near the ends of the ranges,
// and the random draws.

#include "classlib/math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/randomsource.h"
#include "unit/classlib/native_test_support.h"

namespace classlibtest {
namespace {

using Native = void (*)(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);

// The int limits are widened to int64_t in the case tables below, so a row such as INT_MAX32 - 1
// or a negative minimum keeps its value until it is narrowed into an int cell.
constexpr int32_t INT_MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t INT_MAX32 = std::numeric_limits<int32_t>::max();
constexpr int64_t LONG_MIN64 = std::numeric_limits<int64_t>::min();
constexpr int64_t LONG_MAX64 = std::numeric_limits<int64_t>::max();

// Comparing bits tells -0.0 from 0.0, which compare equal as doubles, and prints the exact pattern
// when a result is off by one unit in the last place.
uint64_t bitsOf(double x) {
    return std::bit_cast<uint64_t>(x);
}

// One call with the arguments as cells of their types; the result cell is
// returned with whatever the native left in it.
struct Call {
    vm::Value args[2];
    vm::Value result;

    // Runs on each way out of a scope, including the early return of a failed ASSERT, so the cells
    // are cleared without help from the test body.
    ~Call() {
        args[0].clear();
        args[1].clear();
        result.clear();
    }
    // self is null because these natives work from their arguments alone. The result cell is not
    // reset first: a value stored there beforehand stays visible if the native leaves it alone,
    // which the division by zero test uses.
    void run(Native native, vm::Context* ctx, int32_t argc) {
        native(ctx, nullptr, args, argc, &result);
    }
};

double callD(Native native, double a, double b = 0.0, int32_t argc = 1) {
    Call call;
    call.args[0].setDouble(a);
    call.args[1].setDouble(b);
    call.run(native, nullptr, argc);
    EXPECT_EQ(call.result.typeCode(), vm::TYPE_DOUBLE);
    return std::bit_cast<double>(call.result.payload);
}

using MathNatives = NativeTest;

TEST_F(MathNatives, EdgeCasesOfTheNumericFunctions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The max and min rows fix which operand survives when the comparison decides nothing: the
    // first one. So max(-0, 0) is -0.0, max(1, NaN) is 1.0, and max(NaN, 1) further down is NaN.
    // Swapping the operands inside a native would break these rows.
    struct Case {
        const char* what;
        Native native;
        double a, b;
        int32_t argc;
        double expected;
    } cases[] = {
        {"abs(-0.0)", classlib::mathAbsDouble, -0.0, 0, 1, -0.0},
        {"abs(-3.5)", classlib::mathAbsDouble, -3.5, 0, 1, 3.5},
        {"abs(-inf)", classlib::mathAbsDouble, -INFINITY, 0, 1, INFINITY},
        {"max(1, NaN)", classlib::mathMaxDouble, 1.0, nan, 2, 1.0},
        {"max(0, -0)", classlib::mathMaxDouble, 0.0, -0.0, 2, 0.0},
        {"max(-0, 0)", classlib::mathMaxDouble, -0.0, 0.0, 2, -0.0},
        {"min(0, -0)", classlib::mathMinDouble, 0.0, -0.0, 2, 0.0},
        {"min(-0, 0)", classlib::mathMinDouble, -0.0, 0.0, 2, -0.0},
        {"min(1, NaN)", classlib::mathMinDouble, 1.0, nan, 2, 1.0},
        {"ceil(-0.5)", classlib::mathCeil, -0.5, 0, 1, -0.0},
        {"floor(-0.0)", classlib::mathFloor, -0.0, 0, 1, -0.0},
        {"atan2(0, -1)", classlib::mathAtan2, 0.0, -1.0, 2, M_PI},
        {"pow(0, -1)", classlib::mathPow, 0.0, -1.0, 2, INFINITY},
        {"pow(-0, -1)", classlib::mathPow, -0.0, -1.0, 2, -INFINITY},
        {"log(0)", classlib::mathLog, 0.0, 0, 1, -INFINITY},
        {"sqrt(-0)", classlib::mathSqrt, -0.0, 0, 1, -0.0},
        {"log1p(-1)", classlib::mathLog1p, -1.0, 0, 1, -INFINITY},
    };
    for (const Case& c : cases) {
        // The bit comparison is what gives the zero rows their force: ceil(-0.5) has to be -0.0,
        // and a plain == would also accept 0.0.
        EXPECT_EQ(bitsOf(callD(c.native, c.a, c.b, c.argc)), bitsOf(c.expected)) << c.what;
    }
    // NaN results are tested apart from the table because their sign and payload bits may differ
    // between math libraries, so there is no single pattern to expect.
    EXPECT_TRUE(std::isnan(callD(classlib::mathMaxDouble, nan, 1.0, 2))) << "max(NaN, 1)";
    EXPECT_TRUE(std::isnan(callD(classlib::mathMinDouble, nan, 1.0, 2))) << "min(NaN, 1)";
    EXPECT_TRUE(std::isnan(callD(classlib::mathAbsDouble, nan)));
    EXPECT_TRUE(std::isnan(callD(classlib::mathAcos, 2.0))) << "outside the domain, no raise";
    EXPECT_TRUE(std::isnan(callD(classlib::mathLog, -1.0)));
    EXPECT_EQ(takeRaised(), "");
}

TEST_F(MathNatives, IntegerAbsMaxMinWrapAndCompareInTheirWidths) {
    // abs of the minimum has no positive counterpart in its width: negating -2147483648 needs
    // 2147483648, one more than an int holds, so the expected value wraps back to the minimum.
    // isLong picks both the argument cells and the way the result is read.
    struct Case {
        const char* what;
        Native native;
        int64_t a, b;
        bool isLong;
        int64_t expected;
    } cases[] = {
        {"abs(int MIN)", classlib::mathAbsInt, INT_MIN32, 0, false, INT_MIN32},
        {"abs(-5)", classlib::mathAbsInt, -5, 0, false, 5},
        {"abs(long MIN)", classlib::mathAbsLong, LONG_MIN64, 0, true, LONG_MIN64},
        {"abs(-5L)", classlib::mathAbsLong, -5, 0, true, 5},
        {"max(int)", classlib::mathMaxInt, -1, INT_MIN32, false, -1},
        {"min(int)", classlib::mathMinInt, INT_MAX32, -1, false, -1},
        {"max(long)", classlib::mathMaxLong, LONG_MIN64, LONG_MAX64, true, LONG_MAX64},
        {"min(long)", classlib::mathMinLong, LONG_MIN64, LONG_MAX64, true, LONG_MIN64},
    };
    for (const Case& c : cases) {
        Call call;
        for (int i = 0; i < 2; ++i) {
            int64_t v = i == 0 ? c.a : c.b;
            if (c.isLong) {
                call.args[i].setLong(v);
            } else {
                call.args[i].setInt(static_cast<int32_t>(v));
            }
        }
        // The abs rows go through here with argc 2 as well; their second cell holds 0 and must not
        // influence the result.
        call.run(c.native, ctx, 2);
        if (c.isLong) {
            EXPECT_EQ(call.result.typeCode(), vm::TYPE_LONG) << c.what;
            EXPECT_EQ(static_cast<int64_t>(call.result.payload), c.expected) << c.what;
        } else {
            EXPECT_EQ(call.result.typeCode(), vm::TYPE_INT) << c.what;
            // An int result sits in the 64-bit payload with its upper half zero. abs(int MIN) must
            // therefore read 0x80000000, and a sign-extended 0xFFFFFFFF80000000 would fail.
            EXPECT_EQ(call.result.payload, static_cast<uint32_t>(c.expected)) << c.what;
        }
    }
}

// The quotient rounds toward negative infinity at the ends of the range too,
// where sums formed on the way would wrap; MIN / -1 gives MIN without a trap.
TEST_F(MathNatives, FloorDivIsTheFlooredQuotientAtTheEndsOfTheRange) {
    // Truncating division gives -3 for -7 / 2, while the floor of -3.5 is -4. INT_MIN32 /
    // INT_MAX32 is slightly below -1, so it floors to -2. In INT_MAX32 - 1 over INT_MAX32 the
    // quotient is 0, but adding the divisor to the dividend first would overflow.
    struct Case {
        int64_t a, b, expected;
        bool isLong;
    } cases[] = {
        {-7, 2, -4, false},
        {7, -2, -4, false},
        {-8, 2, -4, false},
        {-7, -2, 3, false},
        {INT_MIN32, 3, -715827883, false},
        {INT_MAX32, -2, -1073741824, false},
        {INT_MAX32 - 1, INT_MAX32, 0, false},
        {INT_MIN32, INT_MAX32, -2, false},
        {INT_MIN32, -1, INT_MIN32, false},
        {INT_MIN32, 1, INT_MIN32, false},
        {LONG_MIN64, 3, -3074457345618258603, true},
        {LONG_MAX64, -2, -4611686018427387904, true},
        {LONG_MAX64 - 1, LONG_MAX64, 0, true},
        {LONG_MIN64, -1, LONG_MIN64, true},
        {-1, LONG_MAX64, -1, true},
    };
    for (const Case& c : cases) {
        Call call;
        if (c.isLong) {
            call.args[0].setLong(c.a);
            call.args[1].setLong(c.b);
            call.run(classlib::mathFloorDivLong, ctx, 2);
            // The long payload is read back as signed, while the int branch below compares the
            // unsigned 32-bit pattern, as an int cell is not sign-extended.
            EXPECT_EQ(static_cast<int64_t>(call.result.payload), c.expected)
                << c.a << " // " << c.b;
        } else {
            call.args[0].setInt(static_cast<int32_t>(c.a));
            call.args[1].setInt(static_cast<int32_t>(c.b));
            call.run(classlib::mathFloorDivInt, ctx, 2);
            EXPECT_EQ(call.result.payload, static_cast<uint32_t>(c.expected))
                << c.a << " // " << c.b;
        }
        // Checked inside the loop so that a raise is tied to its own row and dropped before the
        // next; MIN / -1 must not raise either.
        EXPECT_EQ(takeRaised(), "");
    }
}

TEST_F(MathNatives, FloorDivByZeroRaisesThePreallocatedExceptionAndKeepsR0) {
    // Both natives get int cells here, the long one too, so the zero divisor has to be recognised
    // whichever of the two types the cell carries.
    for (Native native : {classlib::mathFloorDivInt, classlib::mathFloorDivLong}) {
        Call call;
        call.args[0].setInt(5);
        call.args[1].setInt(0);
        // 77 is a marker that neither native could produce from 5 and 0; finding it afterwards
        // shows that the raise came before any write to the result.
        call.result.setInt(77);
        call.run(native, ctx, 2);
        // Identity has to be checked before takeRaised, which clears the pending cell. The text
        // that follows has no "|" part, so the exception's message cell holds no String.
        EXPECT_TRUE(raisedIs(vm::preallocatedExceptions().divByZero));
        EXPECT_EQ(takeRaised(), "/DivByZeroException");
        EXPECT_EQ(call.result.typeCode(), vm::TYPE_INT);
        EXPECT_EQ(call.result.payload, 77u) << "R0 unchanged";
    }
}

TEST_F(MathNatives, RoundHalvesAwayFromZeroAndGivesMinOutsideTheLongRange) {
    // 0.49999999999999994 is the largest double below 0.5; adding 0.5 to it rounds up to 1.0, so a
    // plain floor(x + 0.5) would give 1 instead of 0. At the top, 9223372036854775808.0 is 2^63,
    // one past the long maximum, and 9223372036854774784.0 is the nearest double below it, which
    // still converts exactly. -2^63 fits, so its MIN is the true value.
    struct Case {
        double x;
        int64_t expected;
    } cases[] = {
        {0.49999999999999994, 0},
        {0.5, 1},
        {-0.5, -1},
        {2.5, 3},
        {-2.5, -3},
        {1e300, LONG_MIN64},
        {-1e300, LONG_MIN64},
        {std::numeric_limits<double>::quiet_NaN(), LONG_MIN64},
        {INFINITY, LONG_MIN64},
        {-INFINITY, LONG_MIN64},
        {9223372036854775808.0, LONG_MIN64},
        {9223372036854774784.0, 9223372036854774784},
        {-9223372036854775808.0, LONG_MIN64},
    };
    for (const Case& c : cases) {
        Call call;
        call.args[0].setDouble(c.x);
        call.run(classlib::mathRound, ctx, 1);
        EXPECT_EQ(call.result.typeCode(), vm::TYPE_LONG);
        EXPECT_EQ(static_cast<int64_t>(call.result.payload), c.expected) << c.x;
    }
}

TEST_F(MathNatives, BitConversionsAndClassification) {
    // One Call serves the whole test; each step overwrites the argument and the native overwrites
    // the result, type included.
    Call call;
    call.args[0].setInt(1065353216);
    call.run(classlib::mathIntBitsToDouble, ctx, 1);
    EXPECT_EQ(std::bit_cast<double>(call.result.payload), 1.0) << "single-precision 1.0";
    call.args[0].setLong(4607182418800017408);
    call.run(classlib::mathLongBitsToDouble, ctx, 1);
    EXPECT_EQ(std::bit_cast<double>(call.result.payload), 1.0);
    // -0.0 has just the sign bit set, and that same pattern read as a signed long is the minimum.
    call.args[0].setDouble(-0.0);
    call.run(classlib::mathDoubleBitsToLong, ctx, 1);
    EXPECT_EQ(call.result.typeCode(), vm::TYPE_LONG);
    EXPECT_EQ(static_cast<int64_t>(call.result.payload), LONG_MIN64);

    // A double is NaN when its exponent bits are all ones and its fraction is not zero, whatever
    // the sign. 0x7ff0000000000001 has the smallest such fraction, one bit away from infinity, and
    // 0x7fefffffffffffff is the largest finite value.
    struct Case {
        uint64_t bits;
        bool nan, inf;
    } cases[] = {
        {0x7ff8000000000000, true, false},  {0xfff8000000000000, true, false},
        {0x7ff0000000000001, true, false},  {0xffffffffffffffff, true, false},
        {0x7ff0000000000000, false, true},  {0xfff0000000000000, false, true},
        {0x7fefffffffffffff, false, false}, {0, false, false},
    };
    for (const Case& c : cases) {
        call.args[0].setDouble(std::bit_cast<double>(c.bits));
        call.run(classlib::mathIsNan, ctx, 1);
        EXPECT_EQ(call.result.typeCode(), vm::TYPE_BOOL);
        EXPECT_EQ(call.result.payload != 0, c.nan) << std::hex << c.bits;
        call.run(classlib::mathIsINF, ctx, 1);
        EXPECT_EQ(call.result.payload != 0, c.inf) << std::hex << c.bits;
    }
}

// Every native against the reference table; NaN results only need to be NaN,
// everything else must match bit for bit.
TEST_F(MathNatives, MatchPythonMathBitForBit) {
    struct Signature {
        Native native;
        const char* args;  // one letter per argument: i int, l long, d double
        // d, l, i or b for double, long, int or bool. Just 'd' changes the check, by letting NaN
        // match NaN.
        char result;
    };
    // The keys are the names that begin the script's output lines; a name on one side alone fails
    // the test, either at the lookup or at the final count.
    const std::map<std::string, Signature> natives = {
        {"acos", {classlib::mathAcos, "d", 'd'}},
        {"asin", {classlib::mathAsin, "d", 'd'}},
        {"atan", {classlib::mathAtan, "d", 'd'}},
        {"tanh", {classlib::mathTanh, "d", 'd'}},
        {"cbrt", {classlib::mathCbrt, "d", 'd'}},
        {"cos", {classlib::mathCos, "d", 'd'}},
        {"cosh", {classlib::mathCosh, "d", 'd'}},
        {"exp", {classlib::mathExp, "d", 'd'}},
        {"expm1", {classlib::mathExpm1, "d", 'd'}},
        {"sinh", {classlib::mathSinh, "d", 'd'}},
        {"log1p", {classlib::mathLog1p, "d", 'd'}},
        {"log", {classlib::mathLog, "d", 'd'}},
        {"sqrt", {classlib::mathSqrt, "d", 'd'}},
        {"ceil", {classlib::mathCeil, "d", 'd'}},
        {"floor", {classlib::mathFloor, "d", 'd'}},
        {"absDouble", {classlib::mathAbsDouble, "d", 'd'}},
        {"atan2", {classlib::mathAtan2, "dd", 'd'}},
        {"pow", {classlib::mathPow, "dd", 'd'}},
        {"maxDouble", {classlib::mathMaxDouble, "dd", 'd'}},
        {"minDouble", {classlib::mathMinDouble, "dd", 'd'}},
        {"floorDivInt", {classlib::mathFloorDivInt, "ii", 'i'}},
        {"floorDivLong", {classlib::mathFloorDivLong, "ll", 'l'}},
        {"round", {classlib::mathRound, "d", 'l'}},
        {"intBitsToDouble", {classlib::mathIntBitsToDouble, "i", 'd'}},
        {"longBitsToDouble", {classlib::mathLongBitsToDouble, "l", 'd'}},
        {"doubleBitsToLong", {classlib::mathDoubleBitsToLong, "d", 'l'}},
        {"isNan", {classlib::mathIsNan, "d", 'b'}},
        {"isINF", {classlib::mathIsINF, "d", 'b'}},
    };
    // Found from the path the compiler was given for this source, so the source tree must still be
    // there at run time, and a relative path depends on the working directory.
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "../../support/math_reference.py")
            .string();
    // The quotes keep a path with spaces in one piece, and timeout turns a hanging script into a
    // non-zero exit status.
    FILE* pipe = popen(("timeout 120 python3 '" + script + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string table;
    char chunk[65536];
    size_t n;
    // The output is read to its end before pclose; a script blocked on a full pipe would otherwise
    // never exit.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        table.append(chunk, n);
    }
    // Stops before parsing, since a script that failed or ran out of time may have left a table
    // that is cut short.
    ASSERT_EQ(pclose(pipe), 0) << "the reference script failed";

    std::istringstream lines(table);
    std::string line;
    std::set<std::string> seen;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        auto found = natives.find(name);
        ASSERT_NE(found, natives.end()) << line;
        const Signature& sig = found->second;
        Call call;
        int32_t argc = 0;
        // argc moves along with the letters, so it indexes the cell to fill and ends as the
        // argument count handed to the native.
        for (const char* t = sig.args; *t != 0; ++t, ++argc) {
            uint64_t v = 0;
            fields >> std::hex >> v;
            if (*t == 'i') {
                // Fields are hexadecimal bit patterns. Going through uint32_t keeps the low 32
                // bits, so fffffff9 becomes -7.
                call.args[argc].setInt(static_cast<int32_t>(static_cast<uint32_t>(v)));
            } else if (*t == 'l') {
                call.args[argc].setLong(static_cast<int64_t>(v));
            } else {
                call.args[argc].setDouble(std::bit_cast<double>(v));
            }
        }
        uint64_t expected = 0;
        fields >> std::hex >> expected;
        // A stream that has failed stays failed, so this one check covers the arguments as well as
        // the expected value.
        ASSERT_FALSE(fields.fail()) << line;
        call.run(sig.native, ctx, argc);
        ASSERT_EQ(takeRaised(), "") << line;
        uint64_t got = call.result.payload;
        if (sig.result == 'd' && std::isnan(std::bit_cast<double>(expected))) {
            EXPECT_TRUE(std::isnan(std::bit_cast<double>(got))) << line;
        } else {
            // Bool, int and long results are compared as raw payloads too, so the table has to
            // hold an int as its 32-bit pattern without sign extension.
            EXPECT_EQ(got, expected) << line << " gave " << std::hex << got;
        }
        seen.insert(name);
        ++checked;
    }
    // Unknown names have already stopped the test, so equal sizes mean that each native in the map
    // was met at least once. The count below guards against a table with too few rows.
    EXPECT_EQ(seen.size(), natives.size()) << "every native in the table";
    EXPECT_GT(checked, 5000);
}

TEST_F(MathNatives, RandomDrawsAreMultiplesOfTwoToTheMinus32BelowOne) {
    constexpr int DRAWS = 100000;
    std::set<double> distinct;
    int misplaced = 0;
    for (int i = 0; i < DRAWS; ++i) {
        Call call;
        call.run(classlib::mathRandom, ctx, 0);
        ASSERT_EQ(call.result.typeCode(), vm::TYPE_DOUBLE);
        double x = std::bit_cast<double>(call.result.payload);
        // Multiplying by 2^32 changes just the exponent and loses no bits, so a fraction left over
        // here was really in the draw.
        double scaled = x * 4294967296.0;
        // Written as a negated range test so that NaN, which fails both comparisons, is counted as
        // misplaced.
        if (!(x >= 0.0 && x < 1.0) || scaled != std::floor(scaled)) {
            ++misplaced;
        }
        // The cap keeps the set small, yet draws go on being added until it is full, so a
        // generator with 900 or fewer different values over the whole run fails.
        if (distinct.size() < 1000) {
            distinct.insert(x);
        }
    }
    EXPECT_EQ(misplaced, 0);
    // 100000 independent 32-bit draws all but never repeat within the first thousand.
    EXPECT_GT(distinct.size(), 900u);
}

TEST(RandomSource, GivesDifferentValues) {
    std::set<uint32_t> values;
    for (int i = 0; i < 64; ++i) {
        values.insert(platform::randomUint32());
    }
    // More than 60 of 64 leaves room for three chance repeats, while a stuck or short-cycled
    // source still fails.
    EXPECT_GT(values.size(), 60u);
}

}  // namespace
}  // namespace classlibtest
