// The arithmetic, bitwise and shift operators of Value cells.
//
// Every operator first takes a snapshot of its operands (TypeCode and payload)
// and computes an outcome from it: a TypeCode with the bits that the result
// Value receives, nothing, or a zero divisor. The compound forms and the
// increments also store the new bits into the left cell, under its write lock
// when it is shared. The result Value is written, and /DivByZeroException
// raised, only after every operand lock has been released: both may release an
// object, whose teardown can reach the operand cells, and a raise may run
// script code.
//
// Integer arithmetic runs on unsigned numbers, so that overflow wraps without
// undefined behaviour; the one quotient that has no two's-complement value, the
// most negative number divided by -1, is that number again, and its remainder 0.

#include <bit>
#include <cstdint>

#include "exec/exceptions.h"
#include "vm/convert.h"
#include "vm/value.h"

namespace vm {

namespace {

// The width in which an operand of each TypeCode computes; NUM_NONE for the
// types that no arithmetic operator accepts.
enum NumClass : uint8_t { NUM_NONE, NUM_32, NUM_64, NUM_DOUBLE };

constexpr NumClass NUM_CLASS[16] = {
    NUM_NONE, NUM_32,   NUM_32,   NUM_32,   NUM_32,   NUM_64,   NUM_DOUBLE, NUM_NONE,
    NUM_NONE, NUM_NONE, NUM_NONE, NUM_NONE, NUM_NONE, NUM_NONE, NUM_NONE,   NUM_NONE,
};

// An outcome's code besides the TypeCodes 1 to 6: an integer zero divisor.
constexpr uint8_t OUTCOME_DIV_BY_ZERO = 0xff;

struct Operand {
    uint8_t code;
    uint64_t payload;
};

// What the result Value receives: TYPE_NULL writes nothing.
struct Outcome {
    uint8_t code;
    uint64_t bits;
};

constexpr Outcome NOTHING{TYPE_NULL, 0};
constexpr Outcome DIV_BY_ZERO{OUTCOME_DIV_BY_ZERO, 0};

constexpr bool isIntegerType(uint8_t code) {
    return code >= TYPE_BYTE && code <= TYPE_LONG;
}

constexpr double toDouble(const Operand& o) {
    return o.code == TYPE_DOUBLE ? std::bit_cast<double>(o.payload)
                                 : static_cast<double>(widenInteger(o.code, o.payload));
}

constexpr uint64_t doubleBits(double d) {
    return std::bit_cast<uint64_t>(d);
}

// --- Snapshots -------------------------------------------------------------

// The operand as it is now, under its read lock when the cell is shared.
inline Operand readOperand(Value& cell) {
    if (!cell.isShared()) {
        return {cell.typeCode(), cell.payload};
    }
    cell.lock.lockShared();
    Operand o{cell.typeCode(), cell.payload};
    cell.lock.unlockShared();
    return o;
}

// Both operands of a plain operator, read under the left's read lock and then
// the right's, so that they are one consistent picture.
inline void readPair(Value& left, Value& right, Operand& a, Operand& b) {
    if (((left.typeByte() | right.typeByte()) & FLAG_SHARED) == 0 || &left == &right) {
        a = readOperand(left);
        b = &left == &right ? a : Operand{right.typeCode(), right.payload};
        return;
    }
    left.lockRead();
    right.lockRead();
    a = {left.typeCode(), left.payload};
    b = {right.typeCode(), right.payload};
    right.unlockRead();
    left.unlockRead();
}

// --- Writing the outcome -----------------------------------------------------

// Writes the result with the setter of the outcome's TypeCode. An unshared
// result that holds neither a String nor an object has nothing to release, and
// the setter's effect is written directly.
inline void storeResult(Value& result, uint8_t code, uint64_t bits) {
    uint8_t t = result.typeByte();
    uint8_t held = t & TYPE_MASK;
    if ((t & FLAG_SHARED) == 0 && held != TYPE_STRING && held != TYPE_OBJECT) {
        result.payload = bits;
        result.length = 0;
        result.storeTypeByte(code);
        return;
    }
    setNumeric(result, code, bits);
}

// Runs after every operand lock is released.
inline void finish(const Outcome& out, Value& result, Context* ctx) {
    if (out.code == TYPE_NULL) {
        return;
    }
    if (out.code == OUTCOME_DIV_BY_ZERO) {
        exec::throwDivByZero(ctx);
        return;
    }
    storeResult(result, out.code, out.bits);
}

// Overwrites the low bytes of the left's width and leaves the rest of the
// payload as it was.
inline void storeLowBits(Value& left, uint8_t code, uint64_t bits) {
    uint64_t mask = payloadWidthMask(code);
    left.payload = (left.payload & ~mask) | (bits & mask);
}

// --- Arithmetic ----------------------------------------------------------------

enum class Arith : uint8_t { ADD, SUB, MUL, DIV };

// The 32-bit outcome; a DIV divisor is not 0.
template <Arith OP>
constexpr uint32_t arith32(uint32_t a, uint32_t b) {
    if constexpr (OP == Arith::ADD) {
        return a + b;
    } else if constexpr (OP == Arith::SUB) {
        return a - b;
    } else if constexpr (OP == Arith::MUL) {
        return a * b;
    } else {
        if (b == ~uint32_t{0}) {
            return 0u - a;
        }
        return static_cast<uint32_t>(static_cast<int32_t>(a) / static_cast<int32_t>(b));
    }
}

template <Arith OP>
constexpr uint64_t arith64(uint64_t a, uint64_t b) {
    if constexpr (OP == Arith::ADD) {
        return a + b;
    } else if constexpr (OP == Arith::SUB) {
        return a - b;
    } else if constexpr (OP == Arith::MUL) {
        return a * b;
    } else {
        if (b == ~uint64_t{0}) {
            return uint64_t{0} - a;
        }
        return static_cast<uint64_t>(static_cast<int64_t>(a) / static_cast<int64_t>(b));
    }
}

template <Arith OP>
constexpr double arithDouble(double a, double b) {
    if constexpr (OP == Arith::ADD) {
        return a + b;
    } else if constexpr (OP == Arith::SUB) {
        return a - b;
    } else if constexpr (OP == Arith::MUL) {
        return a * b;
    } else {
        return a / b;
    }
}

// Where both operands are numbers, the width to compute in (the wider of the
// two classes); NUM_NONE otherwise. A DIV by an integer 0 is reported through
// zeroDivisor, whatever the left.
template <Arith OP>
inline NumClass arithClass(const Operand& a, const Operand& b, bool& zeroDivisor) {
    NumClass ca = NUM_CLASS[a.code & TYPE_MASK];
    NumClass cb = NUM_CLASS[b.code & TYPE_MASK];
    if (ca == NUM_NONE || cb == NUM_NONE) {
        return NUM_NONE;
    }
    if constexpr (OP == Arith::DIV) {
        zeroDivisor = cb != NUM_DOUBLE && widenInteger(b.code, b.payload) == 0;
    }
    return ca > cb ? ca : cb;
}

// The plain outcome: an int, a long or a double.
template <Arith OP>
inline Outcome plainArith(const Operand& a, const Operand& b) {
    bool zeroDivisor = false;
    NumClass width = arithClass<OP>(a, b, zeroDivisor);
    if (width == NUM_NONE) {
        return NOTHING;
    }
    if (zeroDivisor) {
        return DIV_BY_ZERO;
    }
    if (width == NUM_DOUBLE) {
        return {TYPE_DOUBLE, doubleBits(arithDouble<OP>(toDouble(a), toDouble(b)))};
    }
    if (width == NUM_64) {
        return {TYPE_LONG, arith64<OP>(static_cast<uint64_t>(widenInteger(a.code, a.payload)),
                                       static_cast<uint64_t>(widenInteger(b.code, b.payload)))};
    }
    return {TYPE_INT, arith32<OP>(static_cast<uint32_t>(widenInteger(a.code, a.payload)),
                                  static_cast<uint32_t>(widenInteger(b.code, b.payload)))};
}

// A double outcome brought to an integer left's type: truncated through 32 bits
// for short and int, through 64 bits for byte, char and long (NaN and values
// beyond the range give the most negative value), then its low bits.
inline uint64_t doubleToLeft(uint8_t leftCode, double d) {
    if (leftCode == TYPE_DOUBLE) {
        return doubleBits(d);
    }
    int64_t v =
        (leftCode == TYPE_SHORT || leftCode == TYPE_INT) ? truncateToInt32(d) : truncateToInt64(d);
    return static_cast<uint64_t>(v) & payloadWidthMask(leftCode);
}

// The compound outcome, in the left's type.
template <Arith OP>
inline Outcome compoundArith(const Operand& a, const Operand& b) {
    bool zeroDivisor = false;
    NumClass width = arithClass<OP>(a, b, zeroDivisor);
    if (width == NUM_NONE) {
        return NOTHING;
    }
    if (zeroDivisor) {
        return DIV_BY_ZERO;
    }
    uint64_t bits;
    if (width == NUM_DOUBLE) {
        bits = doubleToLeft(a.code, arithDouble<OP>(toDouble(a), toDouble(b)));
    } else if (width == NUM_64) {
        bits = arith64<OP>(static_cast<uint64_t>(widenInteger(a.code, a.payload)),
                           static_cast<uint64_t>(widenInteger(b.code, b.payload)));
    } else {
        bits = arith32<OP>(static_cast<uint32_t>(widenInteger(a.code, a.payload)),
                           static_cast<uint32_t>(widenInteger(b.code, b.payload)));
    }
    return {a.code, bits & payloadWidthMask(a.code)};
}

// --- Shifts, remainder and bitwise operators ---------------------------------

enum class IntOp : uint8_t { SHL, SHR, REM, AND, OR, XOR };

// A shift of the left's value widened to 32 bits (byte to int) or 64 bits (long);
// the count is taken modulo the width and >> copies the sign bit.
template <IntOp OP>
inline Outcome shiftOutcome(const Operand& a, int32_t count, bool compound) {
    uint8_t code = a.code;
    if (code == TYPE_LONG) {
        uint64_t v = a.payload;
        uint32_t n = static_cast<uint32_t>(count) & 63;
        uint64_t r =
            OP == IntOp::SHL ? v << n : static_cast<uint64_t>(static_cast<int64_t>(v) >> n);
        return {TYPE_LONG, r};
    }
    if (!isIntegerType(code)) {
        return NOTHING;
    }
    int32_t v = static_cast<int32_t>(widenInteger(code, a.payload));
    uint32_t n = static_cast<uint32_t>(count) & 31;
    uint32_t r = OP == IntOp::SHL ? static_cast<uint32_t>(v) << n : static_cast<uint32_t>(v >> n);
    if (!compound) {
        return {TYPE_INT, r};
    }
    return {code, r & payloadWidthMask(code)};
}

// %, &, | and ^ on the left widened to 64 bits: a long for the plain forms, the
// low bits in the left's type for the compound forms.
template <IntOp OP>
inline Outcome wideOutcome(const Operand& a, int64_t operand, bool compound) {
    uint8_t code = a.code;
    if (!isIntegerType(code)) {
        return NOTHING;
    }
    int64_t v = widenInteger(code, a.payload);
    uint64_t r;
    if constexpr (OP == IntOp::REM) {
        if (operand == 0) {
            return DIV_BY_ZERO;
        }
        r = operand == -1 ? 0 : static_cast<uint64_t>(v % operand);
    } else if constexpr (OP == IntOp::AND) {
        r = static_cast<uint64_t>(v & operand);
    } else if constexpr (OP == IntOp::OR) {
        r = static_cast<uint64_t>(v | operand);
    } else {
        r = static_cast<uint64_t>(v ^ operand);
    }
    if (!compound) {
        return {TYPE_LONG, r};
    }
    return {code, r & payloadWidthMask(code)};
}

template <IntOp OP>
inline Outcome intOutcome(const Operand& a, int64_t operand, bool compound) {
    if constexpr (OP == IntOp::SHL || OP == IntOp::SHR) {
        return shiftOutcome<OP>(a, static_cast<int32_t>(operand), compound);
    } else {
        return wideOutcome<OP>(a, operand, compound);
    }
}

// --- The three families ------------------------------------------------------

template <Arith OP>
inline void plainArithOp(Value& left, Value& right, Value& result, Context* ctx) {
    Operand a;
    Operand b;
    readPair(left, right, a, b);
    finish(plainArith<OP>(a, b), result, ctx);
}

// The left cell's read-modify-write under its write lock. A shared right
// operand is read first under its own read lock, so that no thread holds one
// cell's write lock while it waits for another cell's lock; a right operand
// that is the left cell itself is read under the left's write lock.
template <Arith OP>
inline void compoundArithOp(Value& left, Value& right, Value& result, Context* ctx) {
    bool self = &left == &right;
    Operand b{TYPE_NULL, 0};
    if (!self) {
        b = readOperand(right);
    }
    bool shared = left.isShared();
    if (shared) {
        left.lock.lockExclusive();
    }
    Operand a{left.typeCode(), left.payload};
    if (self) {
        b = a;
    }
    Outcome out = compoundArith<OP>(a, b);
    if (out.code != TYPE_NULL && out.code == a.code) {
        storeLowBits(left, a.code, out.bits);
    }
    if (shared) {
        left.lock.unlockExclusive();
    }
    finish(out, result, ctx);
}

template <IntOp OP>
inline void plainIntOp(Value& left, int64_t operand, Value& result, Context* ctx) {
    finish(intOutcome<OP>(readOperand(left), operand, false), result, ctx);
}

template <IntOp OP>
inline void compoundIntOp(Value& left, int64_t operand, Value& result, Context* ctx) {
    bool shared = left.isShared();
    if (shared) {
        left.lock.lockExclusive();
    }
    Operand a{left.typeCode(), left.payload};
    Outcome out = intOutcome<OP>(a, operand, true);
    if (out.code != TYPE_NULL && out.code == a.code) {
        storeLowBits(left, a.code, out.bits);
    }
    if (shared) {
        left.lock.unlockExclusive();
    }
    finish(out, result, ctx);
}

// Adds delta in the cell's own width with wrap-around; the result receives the
// new value or, for the post forms, the value before the change.
inline void stepOp(Value& cell, uint64_t delta, bool post, Value& result) {
    bool shared = cell.isShared();
    if (shared) {
        cell.lock.lockExclusive();
    }
    uint8_t code = cell.typeCode();
    if (!isIntegerType(code)) {
        if (shared) {
            cell.lock.unlockExclusive();
        }
        return;
    }
    uint64_t mask = payloadWidthMask(code);
    uint64_t before = cell.payload & mask;
    uint64_t after = (before + delta) & mask;
    cell.payload = (cell.payload & ~mask) | after;
    if (shared) {
        cell.lock.unlockExclusive();
    }
    storeResult(result, code, post ? before : after);
}

}  // namespace

// Plain operators.

void Value::add(Value& right, Value& result) {
    plainArithOp<Arith::ADD>(*this, right, result, nullptr);
}

void Value::sub(Value& right, Value& result) {
    plainArithOp<Arith::SUB>(*this, right, result, nullptr);
}

void Value::mul(Value& right, Value& result) {
    plainArithOp<Arith::MUL>(*this, right, result, nullptr);
}

void Value::div(Context* ctx, Value& right, Value& result) {
    plainArithOp<Arith::DIV>(*this, right, result, ctx);
}

void Value::rem(Context* ctx, int64_t divisor, Value& result) {
    plainIntOp<IntOp::REM>(*this, divisor, result, ctx);
}

void Value::shl(int32_t count, Value& result) {
    plainIntOp<IntOp::SHL>(*this, count, result, nullptr);
}

void Value::shr(int32_t count, Value& result) {
    plainIntOp<IntOp::SHR>(*this, count, result, nullptr);
}

void Value::bitAnd(int64_t operand, Value& result) {
    plainIntOp<IntOp::AND>(*this, operand, result, nullptr);
}

void Value::bitOr(int64_t operand, Value& result) {
    plainIntOp<IntOp::OR>(*this, operand, result, nullptr);
}

void Value::bitXor(int64_t operand, Value& result) {
    plainIntOp<IntOp::XOR>(*this, operand, result, nullptr);
}

// Compound assignments.

void Value::addAssign(Value& right, Value& result) {
    compoundArithOp<Arith::ADD>(*this, right, result, nullptr);
}

void Value::subAssign(Value& right, Value& result) {
    compoundArithOp<Arith::SUB>(*this, right, result, nullptr);
}

void Value::mulAssign(Value& right, Value& result) {
    compoundArithOp<Arith::MUL>(*this, right, result, nullptr);
}

void Value::divAssign(Context* ctx, Value& right, Value& result) {
    compoundArithOp<Arith::DIV>(*this, right, result, ctx);
}

void Value::remAssign(Context* ctx, int64_t divisor, Value& result) {
    compoundIntOp<IntOp::REM>(*this, divisor, result, ctx);
}

void Value::shlAssign(int32_t count, Value& result) {
    compoundIntOp<IntOp::SHL>(*this, count, result, nullptr);
}

void Value::shrAssign(int32_t count, Value& result) {
    compoundIntOp<IntOp::SHR>(*this, count, result, nullptr);
}

void Value::bitAndAssign(int64_t operand, Value& result) {
    compoundIntOp<IntOp::AND>(*this, operand, result, nullptr);
}

void Value::bitOrAssign(int64_t operand, Value& result) {
    compoundIntOp<IntOp::OR>(*this, operand, result, nullptr);
}

void Value::bitXorAssign(int64_t operand, Value& result) {
    compoundIntOp<IntOp::XOR>(*this, operand, result, nullptr);
}

// Increments and decrements.

void Value::preIncrement(Value& result) {
    stepOp(*this, 1, false, result);
}

void Value::preDecrement(Value& result) {
    stepOp(*this, ~uint64_t{0}, false, result);
}

void Value::postIncrement(Value& result) {
    stepOp(*this, 1, true, result);
}

void Value::postDecrement(Value& result) {
    stepOp(*this, ~uint64_t{0}, true, result);
}

}  // namespace vm
