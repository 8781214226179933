#!/usr/bin/env python3
"""Prints the reference table of the /Math natives, one case a line:

    NAME ARG... EXPECTED

every value as the hexadecimal bits of its type (int 32 bits, long 64, double
64, bool 0 or 1). Results come from Python's math module, which calls the C
library; where Python raises for an argument outside a function's domain, the
expected value is what the C library itself returns (called through ctypes).
floorDiv comes from //, round from decimal's ROUND_HALF_UP on the exact value,
max and min from the builtins (they keep the first argument unless the second
is strictly greater or smaller, NaN and signed zeros included).
"""

import ctypes
import ctypes.util
import decimal
import math
import random
import struct
import sys

LIBM = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")


def cfunc(name, arity):
    f = getattr(LIBM, name)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double] * arity
    return f


def dbits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def bits_d(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def out(name, *values):
    sys.stdout.write(name + "".join(" %x" % v for v in values) + "\n")


def nextafter(x, y):
    return math.nextafter(x, y)


SPECIAL = [
    0.0, -0.0, 5e-324, -5e-324, 1e-310, 2.225073858507201e-308, 2.2250738585072014e-308,
    -2.2250738585072014e-308, 1e-300, 1e-20, 1e-10, 1e-5, 0.1, 0.25, 0.5, -0.5,
    nextafter(1.0, 0.0), 1.0, nextafter(1.0, 2.0), -nextafter(1.0, 0.0), -1.0,
    -nextafter(1.0, 2.0), 1.5, 2.0, -2.0, 2.5, 3.0, math.pi, -math.pi, math.e, 10.0, 100.0,
    -100.0, 700.0, 709.782712893384, 709.7827128933841, 710.0, 710.4758600739439,
    710.475860073944, 711.0, -700.0, -708.3964185322641, -745.1332191019411, -746.0, 1e15,
    -1e15, 4503599627370495.5, 1e22, -1e22, 1e300, -1e300, 1.7976931348623157e308,
    -1.7976931348623157e308, math.inf, -math.inf, math.nan,
]

rng = random.Random(4104)
MIXED = SPECIAL + [rng.uniform(-1.0, 1.0) for _ in range(40)] + \
    [rng.uniform(-50.0, 50.0) for _ in range(40)] + \
    [math.ldexp(rng.random(), rng.randint(-1070, 1023)) * rng.choice([1, -1]) for _ in range(40)]

UNARY = {
    "acos": math.acos, "asin": math.asin, "atan": math.atan, "tanh": math.tanh,
    "cbrt": math.cbrt, "cos": math.cos, "cosh": math.cosh, "exp": math.exp,
    "expm1": math.expm1, "sinh": math.sinh, "log1p": math.log1p, "log": math.log,
    "sqrt": math.sqrt,
}

PAIRS = [(a, b) for a in SPECIAL[::3] for b in SPECIAL[1::4]] + [
    (-8.0, 1.0 / 3), (0.0, -1.0), (-0.0, -1.0), (-0.0, -2.0), (-2.0, 3.0), (2.0, 1024.0),
    (2.0, -1075.0), (1.0, math.nan), (math.nan, 0.0), (-1.0, math.inf), (-1.0, -math.inf),
    (0.5, -math.inf), (-math.inf, 3.0), (-math.inf, -3.0), (10.0, 308.0), (10.0, 309.0),
    (-1.5, 2.0), (1.0000001, 1e10),
] + [(rng.uniform(0.0, 20.0), rng.uniform(-20.0, 20.0)) for _ in range(60)]


def unary_cases():
    for name, f in UNARY.items():
        c = cfunc(name, 1)
        for x in MIXED:
            try:
                r = f(x)
            except (ValueError, OverflowError):
                r = c(x)
            out(name, dbits(x), dbits(r))
    for name, f in (("ceil", math.ceil), ("floor", math.floor)):
        for x in MIXED:
            if math.isfinite(x):
                r = float(f(x))
                if r == 0.0:
                    r = math.copysign(0.0, x)
            else:
                r = x
            out(name, dbits(x), dbits(r))
    for x in MIXED:
        out("absDouble", dbits(x), dbits(-x if 0 > x else x))


def binary_cases():
    catan2, cpow = cfunc("atan2", 2), cfunc("pow", 2)
    for a, b in PAIRS:
        out("atan2", dbits(a), dbits(b), dbits(math.atan2(a, b)))
        try:
            r = math.pow(a, b)
        except (ValueError, OverflowError):
            r = cpow(a, b)
        out("pow", dbits(a), dbits(b), dbits(r))
    signed = [0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 5e-324]
    for a in signed:
        for b in signed:
            out("maxDouble", dbits(a), dbits(b), dbits(max(a, b)))
            out("minDouble", dbits(a), dbits(b), dbits(min(a, b)))


def floor_div_cases():
    for name, bits in (("floorDivInt", 32), ("floorDivLong", 64)):
        lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
        mask = (1 << bits) - 1
        ends = [lo, lo + 1, lo + 2, -3, -2, -1, 0, 1, 2, 3, 7, -7, hi - 1, hi, hi // 2, lo // 2]
        pairs = [(a, b) for a in ends for b in ends]
        pairs += [(rng.randint(lo, hi), rng.randint(lo, hi)) for _ in range(300)]
        pairs += [(rng.randint(lo, hi), rng.randint(-100, 100)) for _ in range(300)]
        for a, b in pairs:
            if b == 0 or (a == lo and b == -1):
                continue
            out(name, a & mask, b & mask, (a // b) & mask)


def round_cases():
    decimal.getcontext().prec = 1000
    values = [
        0.49999999999999994, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 0.0, -0.0, 1e300, -1e300,
        math.nan, -math.nan, math.inf, -math.inf, 4503599627370495.5, -4503599627370495.5,
        4503599627370497.0, 9.223372036854775e18, 9223372036854775808.0,
        -9223372036854775808.0, -9.223372036854777e18, 1e18 + 0.5, 5e-324, -0.49999999999999994,
    ] + [rng.uniform(-1e6, 1e6) for _ in range(100)] + \
        [math.floor(rng.uniform(-1e6, 1e6)) + 0.5 for _ in range(50)] + \
        [rng.uniform(-1e19, 1e19) for _ in range(50)]
    lo = -(1 << 63)
    for x in values:
        if math.isfinite(x):
            n = int(decimal.Decimal(x).to_integral_value(rounding=decimal.ROUND_HALF_UP))
            if not lo <= n < -lo:
                n = lo
        else:
            n = lo
        out("round", dbits(x), n & ((1 << 64) - 1))


def bit_cases():
    ints = [1065353216, 0, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001,
            0x7F800001, 1, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0x3EAAAAAB, 0xC0490FDB]
    ints += [rng.getrandbits(32) for _ in range(60)]
    for v in ints:
        f = struct.unpack("<f", struct.pack("<I", v))[0]
        out("intBitsToDouble", v, dbits(f))
    longs = [4607182418800017408, 0, 1 << 63, 0x7FF0000000000000, 0xFFF0000000000000,
             0x7FF8000000000000, 0x7FF0000000000001, 0xFFFFFFFFFFFFFFFF, 1, 0x000FFFFFFFFFFFFF]
    longs += [rng.getrandbits(64) for _ in range(60)]
    for v in longs:
        out("longBitsToDouble", v, v)
        out("doubleBitsToLong", v, v)
        x = bits_d(v)
        out("isNan", v, int(math.isnan(x)))
        out("isINF", v, int(math.isinf(x)))
    for x in MIXED:
        out("isNan", dbits(x), int(math.isnan(x)))
        out("isINF", dbits(x), int(math.isinf(x)))


if __name__ == "__main__":
    unary_cases()
    binary_cases()
    floor_div_cases()
    round_cases()
    bit_cases()
