#pragma once
// The natives of /Math: group natives without state, except that random seeds a
// generator of its own on every call. Each reads its arguments' payloads as the
// types of its signature and stores its result with the setter of its result
// type; only floorDiv raises (/DivByZeroException for a zero divisor).

#include <cstdint>

namespace vm {
class Context;
struct Value;
}  // namespace vm

namespace classlib {

#define MATH_NATIVE(name) void name(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
MATH_NATIVE(mathAbsInt)
MATH_NATIVE(mathAbsLong)
MATH_NATIVE(mathAbsDouble)
MATH_NATIVE(mathAcos)
MATH_NATIVE(mathAsin)
MATH_NATIVE(mathAtan)
MATH_NATIVE(mathTanh)
MATH_NATIVE(mathAtan2)
MATH_NATIVE(mathCbrt)
MATH_NATIVE(mathCeil)
MATH_NATIVE(mathCos)
MATH_NATIVE(mathCosh)
MATH_NATIVE(mathExp)
MATH_NATIVE(mathExpm1)
MATH_NATIVE(mathFloor)
MATH_NATIVE(mathFloorDivInt)
MATH_NATIVE(mathFloorDivLong)
MATH_NATIVE(mathMaxInt)
MATH_NATIVE(mathMaxLong)
MATH_NATIVE(mathMaxDouble)
MATH_NATIVE(mathMinInt)
MATH_NATIVE(mathMinLong)
MATH_NATIVE(mathMinDouble)
MATH_NATIVE(mathPow)
MATH_NATIVE(mathSinh)
MATH_NATIVE(mathLog1p)
MATH_NATIVE(mathLog)
MATH_NATIVE(mathRound)
MATH_NATIVE(mathRandom)
MATH_NATIVE(mathIsNan)
MATH_NATIVE(mathIsINF)
MATH_NATIVE(mathLongBitsToDouble)
MATH_NATIVE(mathIntBitsToDouble)
MATH_NATIVE(mathDoubleBitsToLong)
MATH_NATIVE(mathSqrt)
#undef MATH_NATIVE

}  // namespace classlib
