// The arithmetic, bitwise and shift operators of Value cells: promotion, the
// width that compound forms write, shift counts, conversions of doubles,
// division by zero, increments, and the locks of shared cells.

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/watchdog.h"
#include "unit/vm/vm_test_support.h"

namespace vmtest {
namespace {

constexpr int32_t INT_MIN32 = std::numeric_limits<int32_t>::min();
constexpr int32_t INT_MAX32 = std::numeric_limits<int32_t>::max();
constexpr int64_t INT_MIN64 = std::numeric_limits<int64_t>::min();
constexpr int64_t INT_MAX64 = std::numeric_limits<int64_t>::max();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A cell's content as its setter stores it: the TypeCode and the payload bits.
// TYPE_STRING, TYPE_OBJECT and TYPE_MARKER stand for a literal, the fixture's
// object and a type marker.
struct Num {
    // The bits hold the number zero-extended from its own width, so they can be compared directly
    // with a masked payload.
    uint8_t code;
    uint64_t bits;
};

constexpr Num B(uint8_t v) {
    return {TYPE_BYTE, v};
}
constexpr Num C(uint16_t v) {
    return {TYPE_CHAR, v};
}
// The cast through the unsigned type of the same width stops the sign from spreading: S(-2) holds
// 0xfffe and not 64 bits of sign extension.
constexpr Num S(int16_t v) {
    return {TYPE_SHORT, static_cast<uint16_t>(v)};
}
constexpr Num I(int32_t v) {
    return {TYPE_INT, static_cast<uint32_t>(v)};
}
constexpr Num L(int64_t v) {
    return {TYPE_LONG, static_cast<uint64_t>(v)};
}
constexpr Num D(double v) {
    return {TYPE_DOUBLE, std::bit_cast<uint64_t>(v)};
}
constexpr Num BOOL{TYPE_BOOL, 1};
constexpr Num NUL{TYPE_NULL, 0};
// The bits of STR and OBJ are not used: put chooses the literal or the fixture's object by the
// type code alone.
constexpr Num STR{TYPE_STRING, 0};
constexpr Num OBJ{TYPE_OBJECT, 0};
constexpr Num MARK{TYPE_MARKER, 4};
// The result Value's content before an operator runs.
constexpr Num SENTINEL = L(0x5eed);

// Makes the label for failure messages. Types without a case of their own show their code and raw
// bits, so SENTINEL reads "long 24301" while a short -1 reads as bits 0xffff.
std::string describe(const Num& n) {
    char text[64];
    switch (n.code) {
        case TYPE_DOUBLE:
            std::snprintf(text, sizeof text, "double %g", std::bit_cast<double>(n.bits));
            break;
        case TYPE_LONG:
            std::snprintf(text, sizeof text, "long %lld", static_cast<long long>(n.bits));
            break;
        default:
            std::snprintf(text, sizeof text, "type %d bits 0x%llx", n.code,
                          static_cast<unsigned long long>(n.bits));
            break;
    }
    return text;
}

// The low bits of the cell's width hold the number (any NaN matches a NaN).
bool holds(const Value& cell, const Num& want) {
    if (cell.typeCode() != want.code) {
        return false;
    }
    // Bits above the type's width are masked off here, so a test that cares about them has to
    // check them separately.
    uint64_t bits = cell.payload & payloadWidthMask(want.code);
    // NaNs have many bit patterns, and 0.0 / 0.0 may differ in sign from quiet_NaN. Other doubles
    // are compared bit for bit, which keeps 0.0 and -0.0 apart.
    if (want.code == TYPE_DOUBLE && std::isnan(std::bit_cast<double>(want.bits))) {
        return std::isnan(std::bit_cast<double>(bits));
    }
    return bits == want.bits;
}

// Bits above a narrow type's width, which compound forms and increments keep.
constexpr uint64_t HIGH_PATTERN = 0xa5c3a5c3a5c3a5c3ull;

class OperatorsTest : public VmTest {
protected:
    void SetUp() override {
        // The base runs first because newClass, newObject and the Context used below come from it.
        VmTest::SetUp();
        WellKnownClasses& wk = wellKnownClasses();
        wk.divByZeroException = newClass();
        // The operators raise this one instance, so divByZeroPending can recognise it by identity.
        ASSERT_TRUE(wk.divByZeroException->newInstance(ctx, &preallocatedExceptions().divByZero));
        object = newObject();
    }

    // The exception instance can be held both by the preallocated slot and by the pending cell.
    // Both let go before the class reference is released, and the base takes down its part last
    // because the objects here were made with it.
    void TearDown() override {
        releaseRef(object);
        preallocatedExceptions().divByZero.clear();
        clearPending();
        releaseRef(wellKnownClasses().divByZeroException);
        wellKnownClasses().divByZeroException = nullptr;
        VmTest::TearDown();
    }

    // Fills a cell through the setter of its type. A code without a case of its own, which for the
    // constants above is TYPE_OBJECT, stores the fixture's object.
    void put(Value& cell, const Num& n) {
        switch (n.code) {
            case TYPE_NULL:
                cell.clear();
                break;
            case TYPE_BYTE:
                cell.setByte(static_cast<uint8_t>(n.bits));
                break;
            case TYPE_CHAR:
                cell.setChar(static_cast<uint16_t>(n.bits));
                break;
            case TYPE_SHORT:
                cell.setShort(static_cast<int16_t>(n.bits));
                break;
            case TYPE_INT:
                cell.setInt(static_cast<int32_t>(n.bits));
                break;
            case TYPE_LONG:
                cell.setLong(static_cast<int64_t>(n.bits));
                break;
            case TYPE_DOUBLE:
                cell.setDouble(std::bit_cast<double>(n.bits));
                break;
            case TYPE_BOOL:
                cell.setBool(n.bits != 0);
                break;
            case TYPE_STRING:
                cell.setStringLiteral("text", 4);
                break;
            case TYPE_MARKER:
                cell.setTypeMarker(static_cast<int32_t>(n.bits));
                break;
            default:
                cell.setObject(object);
                break;
        }
    }

    // A cell holding n, shared or not, with the bits above its width set.
    void prepare(Value& cell, const Num& n, bool shared) {
        // The shared mark can be set first because the setters keep it.
        cell.setShared(shared);
        put(cell, n);
        // The range test relies on the narrow types having codes from TYPE_BYTE to TYPE_INT. Byte
        // 200, for example, gets the payload 0xa5c3a5c3a5c3a5c8: the pattern above and 0xc8 in the
        // low byte. An operator that reads the whole payload instead of the cell's width then
        // gives a wrong number.
        if (n.code >= TYPE_BYTE && n.code <= TYPE_INT) {
            cell.payload |= HIGH_PATTERN & ~payloadWidthMask(n.code);
        }
    }

    bool divByZeroPending() {
        // Equal payloads mean the same object, so another exception of the same class would not
        // count.
        return ctx->pendingException.typeCode() == TYPE_OBJECT &&
               ctx->pendingException.payload == preallocatedExceptions().divByZero.payload;
    }

    // The fixture holds one reference from SetUp to TearDown, so cells that store the object and
    // let it go cannot free it in between.
    TestObject* object = nullptr;
};

// The operators that take a right Value, by their symbol.
void arith(Context* ctx, char op, bool compound, Value& left, Value& right, Value& result) {
    switch (op) {
        case '+':
            compound ? left.addAssign(right, result) : left.add(right, result);
            break;
        case '-':
            compound ? left.subAssign(right, result) : left.sub(right, result);
            break;
        case '*':
            compound ? left.mulAssign(right, result) : left.mul(right, result);
            break;
        default:
            compound ? left.divAssign(ctx, right, result) : left.div(ctx, right, result);
            break;
    }
}

// The operators that take a count or a 64-bit operand, by their symbol.
void integral(Context* ctx, char op, bool compound, Value& left, int64_t operand, Value& result) {
    // Only the shifts use the narrowed count. The remainder and bitwise operators get the full
    // 64-bit operand, which matters for cases such as INT_MIN64, whose low 32 bits are 0.
    auto count = static_cast<int32_t>(operand);
    switch (op) {
        case '<':
            compound ? left.shlAssign(count, result) : left.shl(count, result);
            break;
        case '>':
            compound ? left.shrAssign(count, result) : left.shr(count, result);
            break;
        case '%':
            compound ? left.remAssign(ctx, operand, result) : left.rem(ctx, operand, result);
            break;
        case '&':
            compound ? left.bitAndAssign(operand, result) : left.bitAnd(operand, result);
            break;
        case '|':
            compound ? left.bitOrAssign(operand, result) : left.bitOr(operand, result);
            break;
        default:
            compound ? left.bitXorAssign(operand, result) : left.bitXor(operand, result);
            break;
    }
}

// Operands no wider than int give an int, a long on either side gives a long, and a double gives a
// double. So byte 200 + byte 100 is int 300, and INT_MAX32 + 1 wraps to INT_MIN32 with an int 1
// but reaches 2147483648 with a long 1.
TEST_F(OperatorsTest, PlainArithmeticPromotesWrapsAndLeavesItsOperands) {
    // Integer division truncates towards zero, so -7 / 2 is -3. The minimum divided by -1 has no
    // defined result in plain C++, yet here it must wrap to itself, unless a long operand widens
    // an int minimum to 2147483648. A double zero divisor gives an infinity or NaN without
    // raising. The long 2^53 + 1 has no exact double and rounds to 2^53.
    struct Case {
        char op;
        Num left, right, want;
    } cases[] = {
        {'+', B(200), B(100), I(300)},
        {'+', C(65535), C(1), I(65536)},
        {'-', C(0), I(1), I(-1)},
        {'+', I(INT_MAX32), I(1), I(INT_MIN32)},
        {'+', I(INT_MAX32), L(1), L(2147483648LL)},
        {'*', S(300), S(300), I(90000)},
        {'*', S(-2), B(3), I(-6)},
        {'*', I(65536), I(65536), I(0)},
        {'*', L(INT_MAX64), L(2), L(-2)},
        {'-', L(INT_MIN64), I(1), L(INT_MAX64)},
        {'/', I(-7), I(2), I(-3)},
        {'/', L(-7), C(2), L(-3)},
        {'/', I(INT_MIN32), I(-1), I(INT_MIN32)},
        {'/', I(INT_MIN32), S(-1), I(INT_MIN32)},
        {'/', I(INT_MIN32), L(-1), L(2147483648LL)},
        {'/', L(INT_MIN64), L(-1), L(INT_MIN64)},
        {'/', L(INT_MIN64), I(-1), L(INT_MIN64)},
        {'/', L(5), D(2.0), D(2.5)},
        {'+', B(1), D(0.5), D(1.5)},
        {'+', L((1LL << 53) + 1), D(0.0), D(9007199254740992.0)},
        {'/', I(7), D(0.0), D(INF)},
        {'/', I(7), D(-0.0), D(-INF)},
        {'/', D(7.5), D(0.0), D(INF)},
        {'/', D(0.0), D(0.0), D(NaN)},
        {'+', D(NaN), I(1), D(NaN)},
        {'-', D(1.0), C(65535), D(-65534.0)},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(describe(c.left) + " " + c.op + " " + describe(c.right) +
                         (shared ? " shared" : ""));
            Value left, right, result;
            prepare(left, c.left, shared);
            prepare(right, c.right, shared);
            // The result starts with another value, so an operator that writes nothing fails the
            // check.
            put(result, SENTINEL);
            uint64_t leftBits = left.payload;
            uint64_t rightBits = right.payload;
            arith(ctx, c.op, false, left, right, result);
            EXPECT_TRUE(holds(result, c.want)) << describe({result.typeCode(), result.payload});
            // The operands carry the pattern above their width, and none of it may leak into the
            // result, which a setter writes in full.
            EXPECT_EQ(result.payload & ~payloadWidthMask(c.want.code), 0u);
            EXPECT_EQ(left.payload, leftBits);
            EXPECT_EQ(right.payload, rightBits);
            EXPECT_EQ(left.typeCode(), c.left.code);
            EXPECT_FALSE(divByZeroPending());
            EXPECT_EQ(left.lock.holders(), 0);
            EXPECT_EQ(right.lock.holders(), 0);
        }
    }
}

// The sum is cut to the left cell's width and keeps its type: byte 200 + byte 100 is 300, and 300
// modulo 256 leaves 44. A byte divisor counts as unsigned, so 255 divides as 255 and not as -1.
TEST_F(OperatorsTest, CompoundArithmeticWritesOnlyTheLeftsWidthAndType) {
    // With a double on the right the operation runs in double and the outcome is truncated: 5 /
    // 2.0 is 2.5 and stores 2. For types up to int, NaN or a number outside int's range becomes
    // INT_MIN32, of which a narrow cell keeps the low bits: short 1000 * 1e10 ends as 0. In range,
    // 40000.0 fits an int and its low 16 bits read as short -25536. A long gets INT_MIN64 instead.
    struct Case {
        char op;
        Num left, right, want;
    } cases[] = {
        {'+', B(200), B(100), B(44)},
        {'-', C(0), I(1), C(65535)},
        {'+', S(32767), S(1), S(-32768)},
        {'+', I(INT_MAX32), L(1), I(INT_MIN32)},
        {'+', B(250), L(10), B(4)},
        {'*', L(INT_MAX64), L(INT_MAX64), L(1)},
        {'/', I(5), D(2.0), I(2)},
        {'+', I(7), D(0.9), I(7)},
        {'+', I(-7), D(-0.9), I(-7)},
        {'/', I(INT_MIN32), I(-1), I(INT_MIN32)},
        {'/', I(INT_MIN32), L(-1), I(INT_MIN32)},
        {'/', L(INT_MIN64), B(255), L(INT_MIN64 / 255)},
        {'/', L(INT_MIN64), L(-1), L(INT_MIN64)},
        {'*', S(1000), D(1e10), S(0)},
        {'+', S(0), D(40000.0), S(-25536)},
        {'+', C(0), D(-1.0), C(65535)},
        {'+', B(10), D(NaN), B(0)},
        {'+', I(10), D(NaN), I(INT_MIN32)},
        {'+', L(0), D(1e30), L(INT_MIN64)},
        {'-', L(0), D(-1e30), L(INT_MIN64)},
        {'/', I(7), D(0.0), I(INT_MIN32)},
        {'+', D(1.5), I(2), D(3.5)},
        {'*', D(0.5), L(1LL << 60), D(576460752303423488.0)},
        {'/', D(1.0), D(0.0), D(INF)},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(describe(c.left) + " " + c.op + "= " + describe(c.right) +
                         (shared ? " shared" : ""));
            Value left, right, result;
            prepare(left, c.left, shared);
            prepare(right, c.right, false);
            put(result, SENTINEL);
            // The length and owner get recognisable contents, to show that a compound form changes
            // nothing but the low payload bits.
            left.length = 7;
            left.setOwner(ctx);
            uint8_t typeByte = left.typeByte();
            uint64_t high = left.payload & ~payloadWidthMask(c.left.code);
            arith(ctx, c.op, true, left, right, result);
            EXPECT_TRUE(holds(left, c.want)) << describe({left.typeCode(), left.payload});
            // For byte 200 += byte 100 the payload goes from 0xa5c3a5c3a5c3a5c8 to
            // 0xa5c3a5c3a5c3a52c: only the last byte changes.
            EXPECT_EQ(left.payload & ~payloadWidthMask(c.left.code), high);
            EXPECT_EQ(left.typeByte(), typeByte);
            EXPECT_EQ(left.length, 7u);
            EXPECT_EQ(left.owner, ctx);
            EXPECT_TRUE(holds(result, c.want)) << describe({result.typeCode(), result.payload});
            // The result, unlike the left cell, is written as a whole, so its upper bits are zero.
            EXPECT_EQ(result.payload & ~payloadWidthMask(c.want.code), 0u);
            EXPECT_FALSE(divByZeroPending());
            EXPECT_EQ(left.lock.holders(), 0);
            left.setOwner(nullptr);
        }
    }
}

TEST_F(OperatorsTest, CompoundFormKeepsTheAddressFlagOfALong) {
    static int64_t words[4];
    Value cell, eight, result;
    cell.setAddress(&words[0]);
    put(eight, I(8));
    // The 8 counts bytes and is not scaled by an element size, so the address moves by one
    // int64_t, from words[0] to words[1].
    cell.addAssign(eight, result);
    EXPECT_EQ(cell.flags() & FLAG_ADDRESS, FLAG_ADDRESS);
    EXPECT_EQ(cell.payload, reinterpret_cast<uint64_t>(&words[1]));
    EXPECT_TRUE(holds(result, L(static_cast<int64_t>(cell.payload))));
    EXPECT_EQ(result.flags(), 0) << "the result is a plain long";
}

// The count is taken modulo 32 for types up to int and modulo 64 for long. So int 1 << 33 shifts
// by 1 and gives 2, and a count of -1 means 31 or 63.
TEST_F(OperatorsTest, ShiftsTakeTheirCountModuloTheWidth) {
    // Narrow cells are widened to int first and shift with int's count, not modulo their own
    // width: short 0x4000 >> 16 is 0. Bytes and chars widen without a sign (240 >> 4 is 15),
    // shorts with it (-16 >> 2 is -4). The compound form then cuts the int to the cell: byte 0x81
    // << 1 is 0x102, of which 2 stays.
    struct Case {
        char op;
        Num left;
        int32_t count;
        Num plain, compound;
    } cases[] = {
        {'<', I(1), 33, I(2), I(2)},
        {'<', I(1), 32, I(1), I(1)},
        {'<', I(1), -1, I(INT_MIN32), I(INT_MIN32)},
        {'>', I(-1), 31, I(-1), I(-1)},
        {'>', I(INT_MIN32), 63, I(-1), I(-1)},
        {'<', L(1), 65, L(2), L(2)},
        {'<', L(1), 63, L(INT_MIN64), L(INT_MIN64)},
        {'>', L(-8), 65, L(-4), L(-4)},
        {'>', L(INT_MIN64), -1, L(-1), L(-1)},
        {'>', B(240), 4, I(15), B(15)},
        {'>', B(129), 1, I(64), B(64)},
        {'<', B(1), 8, I(256), B(0)},
        {'<', B(0x81), 1, I(0x102), B(2)},
        {'<', C(1), 16, I(65536), C(0)},
        {'>', C(0xffff), 4, I(0x0fff), C(0x0fff)},
        {'>', C(0x8000), 15, I(1), C(1)},
        {'>', S(-16), 2, I(-4), S(-4)},
        {'>', S(-1), 20, I(-1), S(-1)},
        {'>', S(0x4000), 16, I(0), S(0)},
        {'<', S(0x4000), 1, I(0x8000), S(-32768)},
    };
    for (const Case& c : cases) {
        for (bool compound : {false, true}) {
            SCOPED_TRACE(describe(c.left) + " " + c.op + c.op + (compound ? "= " : " ") +
                         std::to_string(c.count));
            Num want = compound ? c.compound : c.plain;
            Value left, result;
            // The compound flag also serves as the shared mark, so the compound forms run on
            // shared cells and the plain ones on unshared cells.
            prepare(left, c.left, compound);
            put(result, SENTINEL);
            uint64_t before = left.payload;
            integral(ctx, c.op, compound, left, c.count, result);
            EXPECT_TRUE(holds(result, want)) << describe({result.typeCode(), result.payload});
            if (compound) {
                EXPECT_TRUE(holds(left, want));
            } else {
                // A plain shift must leave the entire payload alone, the pattern above the width
                // included.
                EXPECT_EQ(left.payload, before);
            }
        }
    }
}

// The plain forms give a long whatever the left type is, while the compound forms store the low
// bits back in the left type. Short -1 & -65536 is therefore long -65536, but the short itself
// becomes 0, since those 16 low bits are all clear.
TEST_F(OperatorsTest, RemainderAndBitwiseGiveALongOrKeepTheLeftType) {
    // A remainder takes the sign of the left side: -7 % 3 is -1 and 7 % -2 is 1. The minimum % -1
    // must give 0, although plain C++ leaves that expression undefined. The divisor must keep its
    // 64 bits: INT_MIN64 cut to an int would be 0, and INT_MIN32 % INT_MIN64 would raise instead
    // of giving INT_MIN32.
    struct Case {
        char op;
        Num left;
        int64_t operand;
        Num plain, compound;
    } cases[] = {
        {'%', I(-7), 3, L(-1), I(-1)},
        {'%', S(-7), 3, L(-1), S(-1)},
        {'%', I(7), -2, L(1), I(1)},
        {'%', B(200), 7, L(4), B(4)},
        {'%', C(65535), 10, L(5), C(5)},
        {'%', L(INT_MIN64), -1, L(0), L(0)},
        {'%', I(INT_MIN32), -1, L(0), I(0)},
        {'%', I(INT_MIN32), INT_MIN64, L(INT_MIN32), I(INT_MIN32)},
        {'%', L(INT_MIN64), INT_MIN64, L(0), L(0)},
        {'&', I(-1), 255, L(255), I(255)},
        {'&', S(-1), -65536, L(-65536), S(0)},
        {'&', C(0x8000), -1, L(0x8000), C(0x8000)},
        {'^', C(65535), 1, L(65534), C(65534)},
        {'^', B(0xff), -1, L(-256), B(0)},
        {'|', B(0x80), 0x100, L(0x180), B(0x80)},
        {'|', L(1), INT_MIN64, L(INT_MIN64 + 1), L(INT_MIN64 + 1)},
    };
    for (const Case& c : cases) {
        for (bool compound : {false, true}) {
            SCOPED_TRACE(describe(c.left) + " " + c.op + (compound ? "= " : " ") +
                         std::to_string(c.operand));
            Num want = compound ? c.compound : c.plain;
            Value left, result;
            prepare(left, c.left, compound);
            put(result, SENTINEL);
            uint64_t high = left.payload & ~payloadWidthMask(c.left.code);
            integral(ctx, c.op, compound, left, c.operand, result);
            EXPECT_TRUE(holds(result, want)) << describe({result.typeCode(), result.payload});
            EXPECT_TRUE(holds(left, compound ? want : c.left));
            EXPECT_EQ(left.payload & ~payloadWidthMask(c.left.code), high);
            EXPECT_FALSE(divByZeroPending());
        }
    }
}

// The type of the divisor decides: 7.5 / int 0 raises, although 7.5 / 0.0 gives an infinity. A
// raise must come before any write, so both the left cell and the result keep what they held.
TEST_F(OperatorsTest, IntegerZeroDivisorRaisesAndWritesNothing) {
    struct Case {
        const char* name;
        Num left, right;  // right.bits is the divisor of % and %=
        char op;
        bool compound;
    } cases[] = {
        {"int / int 0", I(7), I(0), '/', false},
        {"double / int 0", D(7.5), I(0), '/', false},
        {"double / long 0", D(7.5), L(0), '/', false},
        {"byte / char 0", B(1), C(0), '/', false},
        {"long / short 0", L(1), S(0), '/', false},
        {"int /= byte 0", I(7), B(0), '/', true},
        {"double /= int 0", D(1.5), I(0), '/', true},
        {"long /= long 0", L(INT_MIN64), L(0), '/', true},
        {"int % 0", I(7), L(0), '%', false},
        {"long % 0", L(-1), L(0), '%', false},
        {"short %= 0", S(-7), L(0), '%', true},
        {"char %= 0", C(9), L(0), '%', true},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (shared ? " shared" : ""));
            // Without this, the exception left by the previous round would satisfy the check
            // below.
            clearPending();
            Value left, right, result;
            prepare(left, c.left, shared);
            prepare(right, c.right, shared && !c.compound);
            put(result, SENTINEL);
            uint64_t before = left.payload;
            if (c.op == '/') {
                arith(ctx, c.op, c.compound, left, right, result);
            } else {
                // The remainder takes a plain number, so the divisor comes from the case's bits
                // and the right cell stays unused.
                integral(ctx, c.op, c.compound, left, static_cast<int64_t>(c.right.bits), result);
            }
            EXPECT_TRUE(divByZeroPending());
            EXPECT_EQ(left.payload, before);
            EXPECT_EQ(left.typeCode(), c.left.code);
            EXPECT_TRUE(holds(result, SENTINEL));
            EXPECT_EQ(left.lock.holders(), 0);
            EXPECT_EQ(right.lock.holders(), 0);
        }
    }
}

// An operand of an unsupported type makes the operator do nothing at all, with no exception
// either. The type counts before the divisor: String / int 0, double %= 0 and null %= 0 raise
// nothing.
TEST_F(OperatorsTest, OperandsOutsideTheDomainWriteNothing) {
    using Apply = std::function<void(Context*, Value&, Value&, Value&)>;
    // The inner lambda captures by value because it outlives the parameters of the outer one.
    auto withRight = [](char op, bool compound) -> Apply {
        return [op, compound](Context* c, Value& l, Value& r, Value& res) {
            arith(c, op, compound, l, r, res);
        };
    };
    // The right cell is ignored here: these operators take a number, so their cases give NUL as
    // the right side.
    auto withOperand = [](char op, bool compound, int64_t operand) -> Apply {
        return [op, compound, operand](Context* c, Value& l, Value&, Value& res) {
            integral(c, op, compound, l, operand, res);
        };
    };
    Apply inc = [](Context*, Value& l, Value&, Value& res) { l.preIncrement(res); };
    Apply postDec = [](Context*, Value& l, Value&, Value& res) { l.postDecrement(res); };
    struct Case {
        const char* name;
        Num left, right;
        Apply apply;
    } cases[] = {
        {"String + String", STR, STR, withRight('+', false)},
        {"String += String", STR, STR, withRight('+', true)},
        {"bool + int", BOOL, I(1), withRight('+', false)},
        {"int + bool", I(1), BOOL, withRight('+', false)},
        {"int -= object", I(1), OBJ, withRight('-', true)},
        {"object * int", OBJ, I(2), withRight('*', false)},
        {"null + int", NUL, I(1), withRight('+', false)},
        {"null += int", NUL, I(1), withRight('+', true)},
        {"marker + int", MARK, I(1), withRight('+', false)},
        {"int / null", I(1), NUL, withRight('/', false)},
        {"String / int 0", STR, I(0), withRight('/', false)},
        {"bool /= int 0", BOOL, I(0), withRight('/', true)},
        {"double << 1", D(1.0), NUL, withOperand('<', false, 1)},
        {"double >>= 1", D(1.0), NUL, withOperand('>', true, 1)},
        {"bool << 1", BOOL, NUL, withOperand('<', false, 1)},
        {"double & 1", D(3.0), NUL, withOperand('&', false, 1)},
        {"String |= 1", STR, NUL, withOperand('|', true, 1)},
        {"double % 2", D(7.5), NUL, withOperand('%', false, 2)},
        {"double %= 0", D(7.5), NUL, withOperand('%', true, 0)},
        {"String % 0", STR, NUL, withOperand('%', false, 0)},
        {"null %= 0", NUL, NUL, withOperand('%', true, 0)},
        {"++ double", D(1.0), NUL, inc},
        {"++ bool", BOOL, NUL, inc},
        {"++ String", STR, NUL, inc},
        {"++ null", NUL, NUL, inc},
        {"object --", OBJ, NUL, postDec},
        {"double --", D(1.0), NUL, postDec},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (shared ? " shared" : ""));
            clearPending();
            Value left, right, result;
            prepare(left, c.left, shared);
            // A null cell gets the pattern over its whole payload, which prepare leaves out, so
            // that a stray write of 0 to the cell would be noticed.
            left.payload |= c.left.code == TYPE_NULL ? HIGH_PATTERN : 0;
            prepare(right, c.right, false);
            put(result, SENTINEL);
            uint64_t before = left.payload;
            uint8_t typeByte = left.typeByte();
            c.apply(ctx, left, right, result);
            EXPECT_EQ(left.payload, before);
            EXPECT_EQ(left.typeByte(), typeByte);
            EXPECT_TRUE(holds(result, SENTINEL));
            EXPECT_TRUE(ctx->pendingException.isNull());
            EXPECT_EQ(left.lock.holders(), 0);
            left.clear();
            right.clear();
        }
    }
}

// The carry must stop at the cell's width. Byte 255 with the pattern above it has the payload
// 0xa5c3a5c3a5c3a5ff; adding 1 to the entire payload would end in a600, whereas the cell must end
// in a500.
TEST_F(OperatorsTest, IncrementsAndDecrementsWrapInTheCellsWidth) {
    struct Case {
        Num start, incremented, decremented;
    } cases[] = {
        {B(255), B(0), B(254)},
        {B(0), B(1), B(255)},
        {C(65535), C(0), C(65534)},
        {C(0), C(1), C(65535)},
        {S(32767), S(-32768), S(32766)},
        {S(-32768), S(-32767), S(32767)},
        {I(INT_MAX32), I(INT_MIN32), I(INT_MAX32 - 1)},
        {I(INT_MIN32), I(INT_MIN32 + 1), I(INT_MAX32)},
        {L(INT_MAX64), L(INT_MIN64), L(INT_MAX64 - 1)},
        {L(INT_MIN64), L(INT_MIN64 + 1), L(INT_MAX64)},
    };
    struct Step {
        const char* name;
        // All four operations have the same signature, so one loop can call them through a member
        // pointer.
        void (Value::*apply)(Value&);
        bool up, post;
    } steps[] = {
        {"++x", &Value::preIncrement, true, false},
        {"x++", &Value::postIncrement, true, true},
        {"--x", &Value::preDecrement, false, false},
        {"x--", &Value::postDecrement, false, true},
    };
    for (const Case& c : cases) {
        for (const Step& s : steps) {
            for (bool shared : {false, true}) {
                SCOPED_TRACE(std::string(s.name) + " on " + describe(c.start) +
                             (shared ? " shared" : ""));
                Num after = s.up ? c.incremented : c.decremented;
                Value cell, result;
                prepare(cell, c.start, shared);
                put(result, SENTINEL);
                uint8_t typeByte = cell.typeByte();
                uint64_t high = cell.payload & ~payloadWidthMask(c.start.code);
                (cell.*s.apply)(result);
                EXPECT_TRUE(holds(cell, after));
                EXPECT_EQ(cell.payload & ~payloadWidthMask(c.start.code), high);
                EXPECT_EQ(cell.typeByte(), typeByte);
                // The post forms hand out the old value and the pre forms the new one: x-- on char
                // 0 leaves 65535 in the cell and 0 in the result.
                EXPECT_TRUE(holds(result, s.post ? c.start : after));
                EXPECT_EQ(result.payload & ~payloadWidthMask(c.start.code), 0u);
                EXPECT_EQ(cell.lock.holders(), 0);
            }
        }
    }
}

// R0 can be the left cell itself: the result is written after the cell, with the
// setter, so the cell ends with what the result received.
TEST_F(OperatorsTest, ResultThatIsTheLeftCellEndsWithTheResult) {
    using Apply = std::function<void(Value&, Value&)>;
    // For x++ on 5, the cell first becomes 6 and then receives the old value 5 as the result, so
    // it ends with 5. The plain x + 2 on byte 250 even changes the cell's type, to int 252, while
    // x += 2 leaves byte 252. In x += x both operands are the same cell, so keeping its write lock
    // while reading the right side would block the thread on itself.
    struct Case {
        const char* name;
        Num start;
        Apply apply;  // (cell, right)
        Num want;
    } cases[] = {
        {"x++", I(5), [](Value& x, Value&) { x.postIncrement(x); }, I(5)},
        {"x--", B(0), [](Value& x, Value&) { x.postDecrement(x); }, B(0)},
        {"++x", I(5), [](Value& x, Value&) { x.preIncrement(x); }, I(6)},
        {"x += 2", B(250), [](Value& x, Value& r) { x.addAssign(r, x); }, B(252)},
        {"x + 2", B(250), [](Value& x, Value& r) { x.add(r, x); }, I(252)},
        {"x + x", S(-3), [](Value& x, Value&) { x.add(x, x); }, I(-6)},
        {"x += x", S(-3), [](Value& x, Value&) { x.addAssign(x, x); }, S(-6)},
        {"x <<= 15", S(1), [](Value& x, Value&) { x.shlAssign(15, x); }, S(-32768)},
        {"x & 3", C(7), [](Value& x, Value&) { x.bitAnd(3, x); }, L(3)},
    };
    for (const Case& c : cases) {
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (shared ? " shared" : ""));
            Value cell, right;
            prepare(cell, c.start, shared);
            put(right, I(2));
            c.apply(cell, right);
            EXPECT_TRUE(holds(cell, c.want)) << describe({cell.typeCode(), cell.payload});
            // The compound forms alone would have kept the pattern; it is gone because the setter
            // wrote the result over the whole payload last.
            EXPECT_EQ(cell.payload & ~payloadWidthMask(c.want.code), 0u);
            // The shared mark belongs to the cell and not to its content, so it survives even a
            // change of type.
            EXPECT_EQ(cell.isShared(), shared);
            EXPECT_EQ(cell.lock.holders(), 0);
        }
    }
}

// Records, when its last hold goes, how many holders the watched cells' locks had.
struct ProbeReport {
    // The report lives outside the probe because it is read after the probe has been freed.
    Value* watched[2] = {nullptr, nullptr};
    int32_t holders[2] = {0, 0};
    bool cleared = false;
};

class LockProbe : public TestObject {
public:
    // The destructor is run by hand because qoFree gives back only the memory.
    void freeToPool(VirtualMachine*) override {
        this->~LockProbe();
        qostl::qoFree(this);
    }
    void clear() override {
        // This tells a probe that saw no holders from one that was never released: the holder
        // counts are 0 in both cases.
        report->cleared = true;
        for (int i = 0; i < 2; ++i) {
            // The counts are taken while the operator is still running, at the very moment it
            // displaces the probe.
            if (report->watched[i] != nullptr) {
                report->holders[i] = report->watched[i]->lock.holders();
            }
        }
        TestObject::clear();
    }
    ProbeReport* report = nullptr;
};

// Writing the result or raising releases the object the result or the pending
// exception held; no operand lock may be held by then.
TEST_F(OperatorsTest, NoOperandLockIsHeldWhenTheResultIsWrittenOrTheRaiseRuns) {
    using Apply = std::function<void(Context*, Value&, Value&, Value&)>;
    // The cases whose divisor is 0 raise and leave the result alone, so there the probe waits in
    // the pending exception; in the others it waits in the result.
    struct Case {
        const char* name;
        Num left, right;
        bool rightShared;
        Apply apply;  // (ctx, left, right, result)
        bool probeInPending;
    } cases[] = {
        {"a + b", I(1), I(2), true, [](Context*, Value& l, Value& r, Value& res) { l.add(r, res); },
         false},
        {"a += b", I(1), I(2), false,
         [](Context*, Value& l, Value& r, Value& res) { l.addAssign(r, res); }, false},
        {"a += b, b shared", I(1), I(2), true,
         [](Context*, Value& l, Value& r, Value& res) { l.addAssign(r, res); }, false},
        {"a <<= 1", I(1), NUL, false,
         [](Context*, Value& l, Value&, Value& res) { l.shlAssign(1, res); }, false},
        {"a & 1", I(1), NUL, false,
         [](Context*, Value& l, Value&, Value& res) { l.bitAnd(1, res); }, false},
        {"a++", I(1), NUL, false,
         [](Context*, Value& l, Value&, Value& res) { l.postIncrement(res); }, false},
        {"a / 0", I(1), I(0), true,
         [](Context* c, Value& l, Value& r, Value& res) { l.div(c, r, res); }, true},
        {"a /= 0", I(1), I(0), false,
         [](Context* c, Value& l, Value& r, Value& res) { l.divAssign(c, r, res); }, true},
        {"a %= 0", I(1), NUL, false,
         [](Context* c, Value& l, Value&, Value& res) { l.remAssign(c, 0, res); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearPending();
        ProbeReport report;
        LockProbe* probe = makeRegistered<LockProbe>(&collector);
        probe->report = &report;
        Value left, right, result;
        // The left cell is shared in each case, so that its lock is in play.
        prepare(left, c.left, true);
        prepare(right, c.right, c.rightShared);
        report.watched[0] = &left;
        report.watched[1] = &right;
        Value& holder = c.probeInPending ? ctx->pendingException : result;
        holder.setObject(probe);
        // With the test's own reference gone, the holder cell has the last one, so the operator's
        // write there clears the probe on this thread.
        releaseRef(probe);
        c.apply(ctx, left, right, result);
        EXPECT_TRUE(report.cleared);
        EXPECT_EQ(report.holders[0], 0);
        EXPECT_EQ(report.holders[1], 0);
        result.clear();
        right.clear();
    }
    clearPending();
}

// Compound forms and increments are one read-modify-write under the cell's
// write lock: no update is lost between threads.
TEST_F(OperatorsTest, SharedCellUpdatesFromSeveralThreadsAreNotLost) {
    // A lock that is never released would hang the test instead of failing it, which is why a
    // watchdog guards it.
    testsupport::Watchdog watchdog("the compound updates of one shared cell");
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    Value cell;
    cell.setShared(true);
    cell.setLong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&cell] {
            // Each thread has its own operand and result, so the cell is the only Value they
            // contend for.
            Value three, result;
            three.setInt(3);
            for (int i = 0; i < kRounds; ++i) {
                cell.addAssign(three, result);
                cell.preIncrement(result);
                cell.postDecrement(result);
                // An exclusive or with 0 keeps the number but still writes it back; if the read
                // and the write were separate, it would put back a stale value and undo another
                // thread's update.
                cell.bitXorAssign(0, result);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_TRUE(holds(cell, L(int64_t{kThreads} * kRounds * 3)));
    EXPECT_EQ(cell.lock.holders(), 0);
}

// Two shared cells updated from each other on two threads: neither holds one
// cell's write lock while it waits for the other's lock, so both finish.
TEST_F(OperatorsTest, CrossCompoundAssignmentsOfSharedCellsFinish) {
    testsupport::Watchdog watchdog("the cross compound assignments of two shared cells");
    constexpr int kRounds = 100000;
    Value a, b;
    a.setShared(true);
    b.setShared(true);
    a.setInt(1);
    b.setInt(2);
    // The threads run this with the cells swapped. If addAssign kept the left cell's write lock
    // while waiting for the right cell, one thread could hold a and wait for b while the other
    // held b and waited for a.
    auto run = [](Value& left, Value& right) {
        Value result;
        for (int i = 0; i < kRounds; ++i) {
            left.addAssign(right, result);
            left.sub(right, result);
        }
    };
    // std::thread copies its arguments unless they are wrapped, and the copies would not be the
    // shared cells.
    std::thread first(run, std::ref(a), std::ref(b));
    std::thread second(run, std::ref(b), std::ref(a));
    first.join();
    second.join();
    // The final numbers depend on how the threads interleave and may have wrapped, so only the
    // types and the released locks can be checked.
    EXPECT_EQ(a.typeCode(), TYPE_INT);
    EXPECT_EQ(b.typeCode(), TYPE_INT);
    EXPECT_EQ(a.lock.holders(), 0);
    EXPECT_EQ(b.lock.holders(), 0);
}

}  // namespace
}  // namespace vmtest
