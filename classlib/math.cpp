/*
 * Computes the numeric natives: each call takes its arguments out of the raw payloads through the
 * typed readers below, works on plain C++ numbers and stores the answer through result. Most of
 * the functions pass a double straight to the standard library, so a value outside a function's
 * domain comes back as NaN or an infinity and raises nothing. The integer functions do their own
 * work where plain signed arithmetic would be undefined, by negating in unsigned arithmetic and by
 * testing divisors first. Rounding to a long and floor division go through two shared helpers.
 * Nothing is kept between calls, so the functions need no order and no lock.
 */
#include "classlib/math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "classlib/system_support.h"
#include "exec/exceptions.h"
#include "platform/randomsource.h"
#include "vm/value.h"

namespace classlib {

namespace {

// The payload of argument i; an argument the call did not pass reads as 0.
uint64_t bitsOf(vm::Value* args, int32_t argc, int32_t i) {
    return systemArg(args, argc, i).payload;
}

// Keeps the low 32 bits and ignores the upper half, so the payloads 0x00000000FFFFFFFF and
// 0xFFFFFFFFFFFFFFFF both read as -1.
int32_t intArg(vm::Value* args, int32_t argc, int32_t i) {
    return static_cast<int32_t>(static_cast<uint32_t>(bitsOf(args, argc, i)));
}

int64_t longArg(vm::Value* args, int32_t argc, int32_t i) {
    return static_cast<int64_t>(bitsOf(args, argc, i));
}

// Reinterprets the bits and converts nothing: a payload holding the integer 1 reads as the
// smallest subnormal, not as 1.0. An argument that was not passed reads as +0.0.
double doubleArg(vm::Value* args, int32_t argc, int32_t i) {
    return std::bit_cast<double>(bitsOf(args, argc, i));
}

// The quotient rounded toward negative infinity. The truncating quotient is one
// too large when the division leaves a remainder and the operands' signs differ.
// The most negative value divided by -1 wraps to itself instead of trapping.
template <typename T, typename U>
T floorQuotient(T a, T b) {
    // Must come before the division: for the most negative a, both a / b and a % b overflow when b
    // is -1. The caller has already ruled out a zero b.
    if (b == -1) {
        return static_cast<T>(U{0} - static_cast<U>(a));
    }
    T q = a / b;
    // With -7 and 2 the quotient is -3 and the remainder -1, the signs differ, and the result is
    // -4. With -7 and -2 the quotient 3 stays, and -6 by 2 stays -3 because nothing remains.
    if (a % b != 0 && (a < 0) != (b < 0)) {
        --q;
    }
    return q;
}

// The nearest long with halves away from zero. The range test comes before the
// conversion, which is undefined for NaN, the infinities and values outside the
// long range; all of these give the most negative long.
int64_t roundToLong(double x) {
    double r = std::round(x);
    // Written as a negated test so that NaN, which fails both comparisons, takes this branch. The
    // upper bound is strict because 2^63 itself does not fit a long, while -2^63 does.
    if (!(r >= -0x1p63 && r < 0x1p63)) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(r);
}

}  // namespace

void mathAbsInt(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    int32_t x = intArg(args, argc, 0);
    // The negation is done unsigned because negating the most negative int overflows. That one
    // input comes back unchanged, so the result can still be negative.
    result->setInt(x < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(x)) : x);
}

void mathAbsLong(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    int64_t x = longArg(args, argc, 0);
    // As in mathAbsInt, the most negative long has no positive counterpart and is returned as it
    // is.
    result->setLong(x < 0 ? static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(x)) : x);
}

// -0.0 and NaN are not below 0, so they come back as they are.
void mathAbsDouble(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    double x = doubleArg(args, argc, 0);
    result->setDouble(0 > x ? -x : x);
}

// An argument outside -1 to 1 gives NaN.
void mathAcos(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::acos(doubleArg(args, argc, 0)));
}

void mathAsin(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::asin(doubleArg(args, argc, 0)));
}

void mathAtan(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::atan(doubleArg(args, argc, 0)));
}

void mathTanh(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::tanh(doubleArg(args, argc, 0)));
}

// Argument 0 is y and argument 1 is x, and the signs of both choose the quadrant: 1 and -1 give
// three quarters of pi, where the arctangent of their quotient would give minus one quarter.
void mathAtan2(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::atan2(doubleArg(args, argc, 0), doubleArg(args, argc, 1)));
}

// Negative numbers have a real cube root here, -8 giving -2, whereas a power with a fractional
// exponent would give NaN.
void mathCbrt(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::cbrt(doubleArg(args, argc, 0)));
}

// The result stays a double, so no range check is needed, and -0.5 gives -0.0.
void mathCeil(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::ceil(doubleArg(args, argc, 0)));
}

void mathCos(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::cos(doubleArg(args, argc, 0)));
}

void mathCosh(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::cosh(doubleArg(args, argc, 0)));
}

void mathExp(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::exp(doubleArg(args, argc, 0)));
}

// Stays accurate near 0: for 1e-20, exp minus 1 would come out as 0, while this gives 1e-20.
void mathExpm1(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::expm1(doubleArg(args, argc, 0)));
}

void mathFloor(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::floor(doubleArg(args, argc, 0)));
}

void mathFloorDivInt(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                     vm::Value* result) {
    int32_t a = intArg(args, argc, 0);
    int32_t b = intArg(args, argc, 1);
    // The test has to precede floorQuotient, which divides by b unchecked. After raising, result
    // is left as it was.
    if (b == 0) {
        exec::throwDivByZero(ctx);
        return;
    }
    result->setInt(floorQuotient<int32_t, uint32_t>(a, b));
}

// The 64-bit form of mathFloorDivInt, with the same zero test and the same wrap of the most
// negative value divided by -1.
void mathFloorDivLong(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc,
                      vm::Value* result) {
    int64_t a = longArg(args, argc, 0);
    int64_t b = longArg(args, argc, 1);
    if (b == 0) {
        exec::throwDivByZero(ctx);
        return;
    }
    result->setLong(floorQuotient<int64_t, uint64_t>(a, b));
}

void mathMaxInt(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    int32_t a = intArg(args, argc, 0);
    int32_t b = intArg(args, argc, 1);
    result->setInt(a >= b ? a : b);
}

void mathMaxLong(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    int64_t a = longArg(args, argc, 0);
    int64_t b = longArg(args, argc, 1);
    result->setLong(a >= b ? a : b);
}

// A NaN in either argument, or a tie (0.0 against -0.0 included), gives a.
void mathMaxDouble(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    double a = doubleArg(args, argc, 0);
    double b = doubleArg(args, argc, 1);
    result->setDouble(b > a ? b : a);
}

void mathMinInt(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    int32_t a = intArg(args, argc, 0);
    int32_t b = intArg(args, argc, 1);
    result->setInt(a <= b ? a : b);
}

void mathMinLong(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    int64_t a = longArg(args, argc, 0);
    int64_t b = longArg(args, argc, 1);
    result->setLong(a <= b ? a : b);
}

// Mirrors mathMaxDouble: the comparison is false for NaN and for ties, so a is returned. The order
// of the arguments matters: NaN then 1 gives NaN, 1 then NaN gives 1.
void mathMinDouble(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    double a = doubleArg(args, argc, 0);
    double b = doubleArg(args, argc, 1);
    result->setDouble(a > b ? b : a);
}

// A negative base with a finite exponent that is not whole gives NaN; an exponent of 0 gives 1 for
// every base, NaN included.
void mathPow(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::pow(doubleArg(args, argc, 0), doubleArg(args, argc, 1)));
}

void mathSinh(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::sinh(doubleArg(args, argc, 0)));
}

void mathLog1p(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::log1p(doubleArg(args, argc, 0)));
}

// Zero gives negative infinity and a negative number NaN.
void mathLog(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::log(doubleArg(args, argc, 0)));
}

void mathRound(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setLong(roundToLong(doubleArg(args, argc, 0)));
}

// A new generator on every call, seeded from the system's random source, so no
// state is shared between calls or threads. Its first output over 2^32 is a
// multiple of 2^-32 below 1.
void mathRandom(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value* result) {
    std::mt19937 generator(platform::randomUint32());
    uint32_t u = static_cast<uint32_t>(generator());
    // A double holds every 32-bit integer exactly, so the largest output, 4294967295, still
    // divides to a value below 1 and is not rounded up to it.
    result->setDouble(static_cast<double>(u) / 4294967296.0);
}

void mathIsNan(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setBool(std::isnan(doubleArg(args, argc, 0)));
}

void mathIsINF(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setBool(std::isinf(doubleArg(args, argc, 0)));
}

void mathLongBitsToDouble(vm::Context*, vm::Value*, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    result->setDouble(std::bit_cast<double>(bitsOf(args, argc, 0)));
}

// The 32 bits are a single-precision number, widened to double.
void mathIntBitsToDouble(vm::Context*, vm::Value*, vm::Value* args, int32_t argc,
                         vm::Value* result) {
    // 0x3F800000 becomes 1.0. The bits must be read as a float first, since taken as the low half
    // of a double they would give a tiny subnormal.
    float single = std::bit_cast<float>(static_cast<uint32_t>(bitsOf(args, argc, 0)));
    result->setDouble(static_cast<double>(single));
}

// The payload of a double already is its bit pattern, so it is stored as a long without
// conversion: 1.0 gives 0x3FF0000000000000.
void mathDoubleBitsToLong(vm::Context*, vm::Value*, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    result->setLong(static_cast<int64_t>(bitsOf(args, argc, 0)));
}

void mathSqrt(vm::Context*, vm::Value*, vm::Value* args, int32_t argc, vm::Value* result) {
    result->setDouble(std::sqrt(doubleArg(args, argc, 0)));
}

}  // namespace classlib
