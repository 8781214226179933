#pragma once
// Numeric conversions between the payloads of the primitive TypeCodes, shared by
// the readers, the assignment and the casts of Values.
//
// Payloads hold byte, char, short and int values zero-extended from their width.
// Integers widen by their own signedness (byte, char and bool unsigned; short,
// int and long signed) and narrow by keeping the low bits. A double converts to
// an integer by truncation toward zero; outside the target's range (and for NaN)
// the result is the processor's out-of-range answer, the most negative value of
// the 32- or 64-bit conversion.

#include <bit>
#include <cstdint>

#include "vm/value.h"

namespace vm {

constexpr double TWO_POW_63 = 9223372036854775808.0;

constexpr int64_t truncateToInt64(double d) {
    if (d >= -TWO_POW_63 && d < TWO_POW_63) {
        return static_cast<int64_t>(d);
    }
    return INT64_MIN;
}

constexpr int32_t truncateToInt32(double d) {
    if (d > -2147483649.0 && d < 2147483648.0) {
        return static_cast<int32_t>(d);
    }
    return INT32_MIN;
}

// A value at or above 2^63 has 2^63 taken off, is truncated and gets the top bit.
constexpr uint64_t truncateToUint64(double d) {
    if (d >= TWO_POW_63) {
        return static_cast<uint64_t>(truncateToInt64(d - TWO_POW_63)) | (uint64_t{1} << 63);
    }
    return static_cast<uint64_t>(truncateToInt64(d));
}

// The integer a payload of TypeCode 1 to 5 or 7 stands for.
constexpr int64_t widenInteger(uint8_t typeCode, uint64_t payload) {
    switch (typeCode) {
        case TYPE_SHORT:
            return static_cast<int16_t>(static_cast<uint16_t>(payload));
        case TYPE_INT:
            return static_cast<int32_t>(static_cast<uint32_t>(payload));
        case TYPE_LONG:
            return static_cast<int64_t>(payload);
        case TYPE_CHAR:
            return static_cast<uint16_t>(payload);
        default:
            return static_cast<uint8_t>(payload);
    }
}

constexpr bool isNumericType(uint8_t typeCode) {
    return typeCode >= TYPE_BYTE && typeCode <= TYPE_DOUBLE;
}

// The payload of TypeCode target (1 to 6) for a payload of TypeCode source (1 to
// 7). Doubles narrow through 64 bits to byte, char and long and through 32 bits
// to short and int.
constexpr uint64_t convertNumeric(uint8_t target, uint8_t source, uint64_t payload) {
    if (target == TYPE_DOUBLE) {
        if (source == TYPE_DOUBLE) {
            return payload;
        }
        return std::bit_cast<uint64_t>(static_cast<double>(widenInteger(source, payload)));
    }
    int64_t v;
    if (source == TYPE_DOUBLE) {
        double d = std::bit_cast<double>(payload);
        bool through32 = target == TYPE_SHORT || target == TYPE_INT;
        v = through32 ? truncateToInt32(d) : truncateToInt64(d);
    } else {
        v = widenInteger(source, payload);
    }
    return static_cast<uint64_t>(v) & payloadWidthMask(target);
}

// Stores payload bits of a numeric TypeCode into result through its typed setter
// (a code that is not an integer type stores a double).
inline void setNumeric(Value& result, uint8_t code, uint64_t bits) {
    switch (code) {
        case TYPE_BYTE:
            result.setByte(static_cast<uint8_t>(bits));
            break;
        case TYPE_CHAR:
            result.setChar(static_cast<uint16_t>(bits));
            break;
        case TYPE_SHORT:
            result.setShort(static_cast<int16_t>(static_cast<uint16_t>(bits)));
            break;
        case TYPE_INT:
            result.setInt(static_cast<int32_t>(static_cast<uint32_t>(bits)));
            break;
        case TYPE_LONG:
            result.setLong(static_cast<int64_t>(bits));
            break;
        default:
            result.setDouble(std::bit_cast<double>(bits));
            break;
    }
}

}  // namespace vm
