// Floating-point bodies of the printf engine. The digits come from the engine's own
// two generators, which work in double arithmetic step by step so that the text is the
// same on every build: at most 15 significant digits are computed, later digits are
// zeros, and rounding is half up on the decimal digits produced.

#include "foundation/printf_float.h"

#include <cmath>

namespace qostl {

namespace {

// Values at or below this magnitude print as zero.
constexpr double ZERO_LIMIT = 1e-307;

// Digits computed from the value; every later position is '0'.
constexpr int32_t COMPUTED_DIGITS = 15;

// DBL_MAX is below 1e309, so the fixed generator counts at most 309 integer digits.
constexpr int32_t MAX_INTEGER_DIGITS = 309;

// A g conversion hands the f body its precision minus the exponent, at most P + 3.
constexpr int32_t MAX_FIXED_FRACTION = PRINTF_FLOAT_MAX_PRECISION + 3;

// Integer digits, fraction digits, a carry digit and the rounding digit.
constexpr int32_t DIGITS_SIZE = MAX_INTEGER_DIGITS + MAX_FIXED_FRACTION + 2;

static_assert(MAX_INTEGER_DIGITS + 1 + 1 + MAX_FIXED_FRACTION + 1 <= PRINTF_FLOAT_BODY_SIZE,
              "the largest f body fits the body area");
static_assert(1 + 1 + PRINTF_FLOAT_MAX_PRECISION + 1 + 5 <= PRINTF_FLOAT_BODY_SIZE,
              "the largest e body fits the body area");

// The bump added before fixed digits are taken: 5.0 multiplied by 0.1 sixteen times,
// about 5e-16, so that a value stored just below a decimal half still rounds up.
constexpr double fixedBump() {
    double bump = 5.0;
    for (int i = 0; i < 16; ++i) {
        bump *= 0.1;
    }
    return bump;
}

// A digit string (ASCII digits, not terminated) and the number of digits that stand
// before the decimal point (the decimal exponent plus one for significant digits).
struct DigitString {
    char digit[DIGITS_SIZE];
    int32_t count = 0;
    int32_t pointAt = 0;
};

// Adds one to the last digit, carrying to the left. Returns true when the carry ran
// out of the first digit (or the string was empty); the digits are then all '0'.
bool roundUp(DigitString& d) {
    for (int32_t i = d.count - 1; i >= 0; --i) {
        if (d.digit[i] != '9') {
            ++d.digit[i];
            return false;
        }
        d.digit[i] = '0';
    }
    return true;
}

// Fixed generator: the integer digits of x followed by `fraction` fraction digits,
// rounded half up on the next digit.
void fixedDigits(double x, int32_t fraction, DigitString& d) {
    d.count = 0;
    d.pointAt = 0;
    if (x <= ZERO_LIMIT) {
        return;
    }
    x += fixedBump();
    int32_t integer = 0;
    while (x >= 1.0) {
        ++integer;
        x /= 10.0;
    }
    d.pointAt = integer;
    // D holds integer + fraction digits; the one after them decides the rounding. Only
    // the first 15 positions are computed from the value.
    int32_t wanted = integer + fraction;
    int32_t roundDigit = 0;
    for (int32_t pos = 0; pos <= wanted; ++pos) {
        int32_t digit = 0;
        if (pos < COMPUTED_DIGITS) {
            x *= 10.0;
            digit = int32_t(x);
            x -= digit;
        }
        if (pos < wanted) {
            d.digit[pos] = char('0' + digit);
        } else {
            roundDigit = digit;
        }
    }
    d.count = wanted;
    if (roundDigit >= 5 && roundUp(d)) {
        // A carry out of the first digit, or the round-up of no digits at all, puts a
        // '1' in front and moves the point one place right.
        for (int32_t i = d.count; i > 0; --i) {
            d.digit[i] = d.digit[i - 1];
        }
        d.digit[0] = '1';
        ++d.count;
        ++d.pointAt;
    }
}

// Significant generator: `count` significant digits of x (at most 15 of them computed,
// the rest '0'), rounded half up, and the position of the point after the first digit
// (the decimal exponent plus one).
void significantDigits(double x, int32_t count, DigitString& d) {
    const int32_t computed = count < COMPUTED_DIGITS ? count : COMPUTED_DIGITS;
    const int32_t fractionDigits = computed + 2;
    int32_t exponent = 0;
    if (!(x <= ZERO_LIMIT)) {
        // Find the exponent of a copy to place the rounding half just behind the
        // digits produced below, then normalise the rounded value into [1, 10).
        double e = x;
        int32_t copyExponent = 0;
        while (e < 1.0) {
            e *= 10.0;
            --copyExponent;
        }
        while (e >= 10.0) {
            e *= 0.1;
            ++copyExponent;
        }
        double half = 0.5;
        for (int32_t i = 0; i < fractionDigits - copyExponent; ++i) {
            half *= 0.1;
        }
        x += half;
        while (x < 1.0) {
            x *= 10.0;
            --exponent;
        }
        while (x >= 10.0) {
            x *= 0.1;
            ++exponent;
        }
    }
    char produced[COMPUTED_DIGITS + 3];
    for (int32_t i = 0; i <= fractionDigits; ++i) {
        int32_t digit = int32_t(x) % 10;
        produced[i] = char('0' + digit);
        x = (x - digit) * 10.0;
    }
    for (int32_t i = 0; i < computed; ++i) {
        d.digit[i] = produced[i];
    }
    d.count = computed;
    d.pointAt = exponent + 1;
    if (produced[computed] >= '5' && roundUp(d)) {
        // The digit count stays: the carry gives "1" and zeros, one place further left.
        d.digit[0] = '1';
        ++d.pointAt;
    }
    for (int32_t i = computed; i < count; ++i) {
        d.digit[i] = '0';
    }
    d.count = count;
}

// Appends bytes to a body, never past its end.
struct BodyWriter {
    char* out;
    int32_t length = 0;

    void put(char c) {
        if (length < PRINTF_FLOAT_BODY_SIZE) {
            out[length++] = c;
        }
    }
    void put(const char* text, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            put(text[i]);
        }
    }
};

void fixedBody(double x, int32_t precision, BodyWriter& w) {
    DigitString d;
    fixedDigits(x, precision, d);
    if (d.count == 0) {
        w.put('0');
        if (precision > 0) {
            w.put('.');
            for (int32_t i = 0; i < precision; ++i) {
                w.put('0');
            }
        }
    } else if (d.pointAt > 0) {
        w.put(d.digit, d.pointAt);
        if (precision > 0) {
            w.put('.');
            w.put(d.digit + d.pointAt, d.count - d.pointAt);
        }
    } else {
        w.put('0');
        w.put('.');
        w.put(d.digit, d.count);
    }
}

// The e body from the significant digits of x, precision + 1 of them.
void exponentBody(const DigitString& d, int32_t precision, bool upper, BodyWriter& w) {
    w.put(d.digit[0]);
    if (precision > 0) {
        w.put('.');
        w.put(d.digit + 1, precision);
    }
    w.put(upper ? 'E' : 'e');
    int32_t exponent = d.pointAt - 1;
    w.put(exponent < 0 ? '-' : '+');
    uint32_t magnitude = exponent < 0 ? uint32_t(-exponent) : uint32_t(exponent);
    // Exactly three digits for every exponent a double can have.
    w.put(char('0' + magnitude / 100 % 10));
    w.put(char('0' + magnitude / 10 % 10));
    w.put(char('0' + magnitude % 10));
}

bool isExponentLetter(char c) {
    return c == 'e' || c == 'E';
}

// The alternate form at precision 0: a point in front of the exponent letter, or at
// the end, unless the body already has one.
void forcePoint(BodyWriter& w) {
    int32_t i = 0;
    while (i < w.length && !isExponentLetter(w.out[i])) {
        if (w.out[i] == '.') {
            return;
        }
        ++i;
    }
    if (w.length >= PRINTF_FLOAT_BODY_SIZE) {
        return;
    }
    for (int32_t j = w.length; j > i; --j) {
        w.out[j] = w.out[j - 1];
    }
    w.out[i] = '.';
    ++w.length;
}

// g without '#': drops trailing zeros of the fraction, and the point when no fraction
// digit is left; an exponent part moves up behind what remains.
void cropZeros(BodyWriter& w) {
    int32_t point = 0;
    while (point < w.length && w.out[point] != '.') {
        ++point;
    }
    if (point == w.length) {
        return;
    }
    int32_t end = point + 1;
    while (end < w.length && !isExponentLetter(w.out[end])) {
        ++end;
    }
    int32_t keep = end;
    while (keep > point + 1 && w.out[keep - 1] == '0') {
        --keep;
    }
    if (keep == point + 1) {
        keep = point;
    }
    int32_t tail = w.length - end;
    for (int32_t i = 0; i < tail; ++i) {
        w.out[keep + i] = w.out[end + i];
    }
    w.length = keep + tail;
}

}  // namespace

int32_t printfFloatBody(double value, char conversion, int32_t precision, bool alternate,
                        char (&body)[PRINTF_FLOAT_BODY_SIZE]) {
    BodyWriter w{body};
    if (std::isnan(value) || std::isinf(value)) {
        // The markers stand for the value whatever the conversion, precision or flags.
        w.put(std::isnan(value) ? "#NaN" : "#INF", 4);
        return w.length;
    }
    if (precision < 0) {
        precision = 0;
    } else if (precision > PRINTF_FLOAT_MAX_PRECISION) {
        precision = PRINTF_FLOAT_MAX_PRECISION;
    }
    const bool general = conversion == 'g' || conversion == 'G';
    if (general && precision == 0) {
        precision = 1;
    }
    switch (conversion) {
        case 'f':
            fixedBody(value, precision, w);
            break;
        case 'e':
        case 'E': {
            DigitString d;
            significantDigits(value, precision + 1, d);
            exponentBody(d, precision, conversion == 'E', w);
            break;
        }
        default: {
            // The e body at precision P - 1 asks for the same P significant digits.
            DigitString d;
            significantDigits(value, precision, d);
            int32_t exponent = d.pointAt - 1;
            if (exponent < -4 || exponent > precision - 1) {
                exponentBody(d, precision - 1, conversion == 'G', w);
            } else {
                fixedBody(value, precision - d.pointAt, w);
            }
            break;
        }
    }
    if (alternate && precision == 0) {
        forcePoint(w);
    }
    if (general && !alternate) {
        cropZeros(w);
    }
    return w.length;
}

}  // namespace qostl
