// Array: the compound operations on one element (compound assignment, increment
// and decrement of an element by the interpreter).
//
// Elements and operands widen by their own signedness (byte and char unsigned;
// short, int and long signed). Two integers neither of which is long combine in
// 32 bits, a long operand or element in 64 bits, a double in double precision;
// the result is cut back to the element's width. Integer division and remainder
// of the most negative value by -1 give that value and 0: the processor would
// trap on them.

#include <bit>
#include <cstring>

#include "exec/exceptions.h"
#include "vm/array.h"
#include "vm/cellaccess.h"
#include "vm/convert.h"

namespace vm {

namespace {

// The element as a payload of its TypeCode (zero-extended from its width).
uint64_t loadBits(const void* storage, uint8_t t, int64_t i) {
    // The position is used as it comes, so the caller must have checked it: elementOperation does
    // so through inBounds before it loads or stores.
    const uint8_t* at = static_cast<const uint8_t*>(storage) + i * elementSize(t);
    switch (elementSize(t)) {
        case 1:
            return *at;
        case 2: {
            uint16_t v;
            // Copying byte by byte reads the element whatever the alignment of its address, and
            // without viewing the storage through a pointer of another type.
            std::memcpy(&v, at, sizeof(v));
            return v;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, at, sizeof(v));
            return v;
        }
        default: {
            uint64_t v;
            std::memcpy(&v, at, sizeof(v));
            return v;
        }
    }
}

// Counterpart of loadBits. Bits above the element's width are dropped, so 0x1FF stored into a
// one-byte element leaves 0xFF.
void storeBits(void* storage, uint8_t t, int64_t i, uint64_t bits) {
    uint8_t* at = static_cast<uint8_t*>(storage) + i * elementSize(t);
    switch (elementSize(t)) {
        case 1:
            *at = static_cast<uint8_t>(bits);
            break;
        case 2: {
            uint16_t v = static_cast<uint16_t>(bits);
            std::memcpy(at, &v, sizeof(v));
            break;
        }
        case 4: {
            uint32_t v = static_cast<uint32_t>(bits);
            std::memcpy(at, &v, sizeof(v));
            break;
        }
        default:
            std::memcpy(at, &bits, sizeof(bits));
            break;
    }
}

// A double's payload is its bit pattern and is reinterpreted, while an integer is first widened by
// its signedness and then converted. A long beyond 2^53 may be rounded here.
double asDouble(uint8_t t, uint64_t bits) {
    return t == TYPE_DOUBLE ? std::bit_cast<double>(bits)
                            : static_cast<double>(widenInteger(t, bits));
}

// add, sub, mul and div of the element (TypeCode t, bits a) and an operand
// (TypeCode code, bits b), cut to the element's width. False after raising.
bool arithmetic(Context* ctx, ElementOp op, uint8_t t, uint64_t a, uint8_t code, uint64_t b,
                uint64_t& out) {
    // Double is tested before long, so a long combined with a double is computed in double
    // precision.
    if (t == TYPE_DOUBLE || code == TYPE_DOUBLE) {
        double x = asDouble(t, a);
        double y = asDouble(code, b);
        double r;
        switch (op) {
            case ElementOp::ADD:
                r = x + y;
                break;
            case ElementOp::SUB:
                r = x - y;
                break;
            case ElementOp::MUL:
                r = x * y;
                break;
            default:
                // The default case is the division. The comparison holds for 0.0 and -0.0 alike,
                // so a zero divisor raises instead of giving an infinity.
                if (y == 0.0) {
                    exec::throwDivByZero(ctx);
                    return false;
                }
                r = x / y;
                break;
        }
        uint64_t bits = std::bit_cast<uint64_t>(r);
        // The result takes the element's type, not the operand's: an int element multiplied by a
        // double is converted back to an int payload.
        out = t == TYPE_DOUBLE ? bits : convertNumeric(t, TYPE_DOUBLE, bits);
        return true;
    }
    if (t == TYPE_LONG || code == TYPE_LONG) {
        int64_t x = widenInteger(t, a);
        int64_t y = widenInteger(code, b);
        uint64_t r;
        switch (op) {
            case ElementOp::ADD:
                // The sums, differences and products are formed on unsigned numbers, where
                // overflow wraps around; on signed ones it would be undefined.
                r = static_cast<uint64_t>(x) + static_cast<uint64_t>(y);
                break;
            case ElementOp::SUB:
                r = static_cast<uint64_t>(x) - static_cast<uint64_t>(y);
                break;
            case ElementOp::MUL:
                r = static_cast<uint64_t>(x) * static_cast<uint64_t>(y);
                break;
            default:
                if (y == 0) {
                    exec::throwDivByZero(ctx);
                    return false;
                }
                r = y == -1 ? uint64_t{0} - static_cast<uint64_t>(x) : static_cast<uint64_t>(x / y);
                break;
        }
        // The mask restores the zero-extended form that loadBits delivers. An int element combined
        // with a long operand keeps the low 32 bits of the 64-bit result.
        out = r & payloadWidthMask(t);
        return true;
    }
    // With double and long handled above, both values fit in 32 bits and the casts lose nothing.
    int32_t x = static_cast<int32_t>(widenInteger(t, a));
    int32_t y = static_cast<int32_t>(widenInteger(code, b));
    uint32_t r;
    switch (op) {
        case ElementOp::ADD:
            // A byte element 200 plus 100 gives 300, or 0x12C, which the mask at the end cuts to
            // 0x2C, or 44.
            r = static_cast<uint32_t>(x) + static_cast<uint32_t>(y);
            break;
        case ElementOp::SUB:
            r = static_cast<uint32_t>(x) - static_cast<uint32_t>(y);
            break;
        case ElementOp::MUL:
            r = static_cast<uint32_t>(x) * static_cast<uint32_t>(y);
            break;
        default:
            if (y == 0) {
                exec::throwDivByZero(ctx);
                return false;
            }
            // Division truncates toward zero: a short element -7 divided by 2 gives -3, held as
            // 0xFFFFFFFD and cut to 0xFFFD. For x = -2147483648 and y = -1 the unsigned negation
            // gives 0x80000000, the same number again.
            r = y == -1 ? 0u - static_cast<uint32_t>(x) : static_cast<uint32_t>(x / y);
            break;
    }
    out = uint64_t{r} & payloadWidthMask(t);
    return true;
}

// rem, xor, and, or, shr and shl on an integer element. False after raising.
bool integerOperation(Context* ctx, ElementOp op, uint8_t t, uint64_t a, int64_t b, int32_t count,
                      uint64_t& out) {
    int64_t x = widenInteger(t, a);
    uint64_t r;
    // The count is folded into the range of the type, since a shift by the full width or more is
    // undefined. For an int, 33 shifts by 1 and -1 shifts by 31.
    uint32_t shift = static_cast<uint32_t>(count) & (t == TYPE_LONG ? 63u : 31u);
    switch (op) {
        case ElementOp::REM:
            if (b == 0) {
                exec::throwDivByZero(ctx);
                return false;
            }
            r = b == -1 ? 0 : static_cast<uint64_t>(x % b);
            break;
        case ElementOp::XOR:
            r = static_cast<uint64_t>(x ^ b);
            break;
        case ElementOp::AND:
            r = static_cast<uint64_t>(x & b);
            break;
        case ElementOp::OR:
            r = static_cast<uint64_t>(x | b);
            break;
        case ElementOp::SHR:
            // Bytes and chars widen to non-negative numbers, so zeros move in from the left; a
            // byte shifted by 8 to 31 places becomes 0.
            if (t == TYPE_BYTE || t == TYPE_CHAR) {
                r = static_cast<uint64_t>(x) >> shift;
            } else if (t == TYPE_LONG) {
                r = static_cast<uint64_t>(x >> shift);
            } else {
                // The sign is carried along: a short -8 shifted by 1 gives -4, held as 0xFFFFFFFC
                // and cut to 0xFFFC below.
                r = static_cast<uint32_t>(static_cast<int32_t>(x) >> shift);
            }
            break;
        default:
            // Types narrower than long shift in 32 bits and are then cut: a byte 0x81 shifted by 1
            // gives 0x102 and is stored as 0x02.
            r = t == TYPE_LONG ? static_cast<uint64_t>(x) << shift
                               : uint64_t{static_cast<uint32_t>(x) << shift};
            break;
    }
    out = r & payloadWidthMask(t);
    return true;
}

}  // namespace

// Loads the old bits, computes the new ones in the branch for the operator, and stores them last.
// On false neither the element nor the result has been written. The operand may be null just for
// shifts, which use count, and for increment and decrement, where form 0 asks for the old value.
bool Array::elementOperation(Context* ctx, int64_t position, ElementOp op, Value* operand,
                             int32_t count, int32_t form, Value& result) {
    if (!inBounds(ctx, position)) {
        return false;
    }
    uint8_t t = static_cast<uint8_t>(typeCode());
    if (storage_ == nullptr || t < TYPE_BYTE || t > TYPE_DOUBLE) {
        return false;
    }
    bool arithmeticOp = op == ElementOp::ADD || op == ElementOp::SUB || op == ElementOp::MUL ||
                        op == ElementOp::DIV;
    // The operators outside the four arithmetic ones work on integer bits; adding 1 to the bit
    // pattern of a double would not add 1.0.
    if (t == TYPE_DOUBLE && !arithmeticOp) {
        return false;
    }
    uint64_t old = loadBits(storage_, t, position);
    uint64_t updated;
    if (arithmeticOp) {
        uint8_t code;
        uint64_t bits;
        {
            // Type and payload are read under one lock, so they belong to the same value. The
            // scope ends before the arithmetic, which may raise.
            CellRead read(*operand);
            code = operand->typeCode();
            bits = operand->payload;
        }
        if (!isNumericType(code) || !arithmetic(ctx, op, t, old, code, bits, updated)) {
            return false;
        }
    } else if (op == ElementOp::INCREMENT || op == ElementOp::DECREMENT) {
        // Adding all ones is subtracting 1 modulo 2^64, and the mask makes this right for each
        // width: a byte 0 decremented becomes 255.
        uint64_t step = op == ElementOp::INCREMENT ? 1 : ~uint64_t{0};
        updated = (old + step) & payloadWidthMask(t);
    } else {
        int64_t b = 0;
        if (op != ElementOp::SHR && op != ElementOp::SHL && !operand->getLong(b)) {
            return false;
        }
        if (!integerOperation(ctx, op, t, old, b, count, updated)) {
            return false;
        }
    }
    storeBits(storage_, t, position, updated);
    // A byte 255 incremented with form 0 gives 255 as the result while the element becomes 0.
    bool post = (op == ElementOp::INCREMENT || op == ElementOp::DECREMENT) && form == 0;
    setNumeric(result, t, post ? old : updated);
    return true;
}

}  // namespace vm
