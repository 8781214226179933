// A native library for the foreign-call tests: functions for every argument and
// result code, mixed integer and double positions, long argument lists, a Value
// handed back from the plug-in pool, and a function that calls back into the
// test while it runs. Functions that must not be reached when a call is refused
// count their calls.

#include <cstdint>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int64_t countedCalls = 0;
void* heldValue = nullptr;
}  // namespace

EXPORT int64_t tmvfCalls() {
    return countedCalls;
}

// One word back as it arrived.
EXPORT int64_t tmvfEcho(int64_t word) {
    return word;
}

// A word of each argument in turn; a skipped position must leave no gap.
EXPORT int64_t tmvfPair(int64_t a, int64_t b) {
    return a * 1000 + b;
}

EXPORT double tmvfHalf(double d) {
    return d / 2;
}

// The length of a text, -1 for none.
EXPORT int64_t tmvfTextLength(const char* text) {
    return text == nullptr ? -1 : static_cast<int64_t>(std::strlen(text));
}

// What a /* argument receives: the Value cell itself (TypeCode at +16, payload at +8).
EXPORT int64_t tmvfCellTypeAndPayload(const uint8_t* cell) {
    int64_t payload;
    std::memcpy(&payload, cell + 8, sizeof payload);
    return (cell[16] & 0x0f) * 1000000 + payload;
}

// Writes a scalar in place through an object pointer.
EXPORT void tmvfStoreInt(int32_t* target, int32_t value) {
    *target = value;
}

// The first byte an object pointer names, -1 for none.
EXPORT int64_t tmvfFirstByte(const uint8_t* data) {
    return data == nullptr ? -1 : data[0];
}

// Five integers and then a double; the double must arrive as a double.
EXPORT double tmvfSixthIsDouble(int64_t a, int64_t b, int64_t c, int64_t d, int64_t e, double f) {
    return static_cast<double>(a + b + c + d + e) + f;
}

// A long, an int and two doubles.
EXPORT int64_t tmvfLongIntDoubleDouble(int64_t a, int32_t b, double c, double d) {
    return a * 1000 + b * 100 + static_cast<int64_t>(c * 10) + static_cast<int64_t>(d);
}

// Twelve arguments, integers and doubles alternating; each weighted by its
// position so that a swapped or shifted argument shows.
EXPORT double tmvfTwelveDouble(int64_t a0, double a1, int64_t a2, double a3, int64_t a4, double a5,
                               int64_t a6, double a7, int64_t a8, double a9, int64_t a10,
                               double a11) {
    return 1 * a0 + 2 * a1 + 3 * a2 + 4 * a3 + 5 * a4 + 6 * a5 + 7 * a6 + 8 * a7 + 9 * a8 +
           10 * a9 + 11 * a10 + 12 * a11;
}
EXPORT int64_t tmvfTwelveInt(int64_t a0, double a1, int64_t a2, double a3, int64_t a4, double a5,
                             int64_t a6, double a7, int64_t a8, double a9, int64_t a10,
                             double a11) {
    return static_cast<int64_t>(tmvfTwelveDouble(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11));
}

// Thirty-one words, each weighted by its position; counted.
EXPORT int64_t tmvfThirtyOne(int64_t a0, int64_t a1, int64_t a2, int64_t a3, int64_t a4, int64_t a5,
                             int64_t a6, int64_t a7, int64_t a8, int64_t a9, int64_t a10,
                             int64_t a11, int64_t a12, int64_t a13, int64_t a14, int64_t a15,
                             int64_t a16, int64_t a17, int64_t a18, int64_t a19, int64_t a20,
                             int64_t a21, int64_t a22, int64_t a23, int64_t a24, int64_t a25,
                             int64_t a26, int64_t a27, int64_t a28, int64_t a29, int64_t a30) {
    ++countedCalls;
    const int64_t a[] = {a0,  a1,  a2,  a3,  a4,  a5,  a6,  a7,  a8,  a9,  a10,
                         a11, a12, a13, a14, a15, a16, a17, a18, a19, a20, a21,
                         a22, a23, a24, a25, a26, a27, a28, a29, a30};
    int64_t sum = 0;
    for (int64_t i = 0; i < 31; ++i) {
        sum += (i + 1) * a[i];
    }
    return sum;
}

// Counted; for the refused calls.
EXPORT int64_t tmvfCounted(int64_t a) {
    ++countedCalls;
    return a + 1;
}
EXPORT int64_t tmvfCountedWithDouble(int64_t a, double d) {
    ++countedCalls;
    return a + static_cast<int64_t>(d);
}

// A fixed bit pattern for the narrowing result codes.
EXPORT int64_t tmvfPattern(int64_t which) {
    return which == 0 ? static_cast<int64_t>(0x0123456789AB8CF1ULL) : 0x100;
}

EXPORT double tmvfPi() {
    return 3.25;
}

// A NUL-terminated text, or none.
EXPORT const char* tmvfText(int64_t which) {
    static const char abc[] = "abc";
    return which == 0 ? nullptr : abc;
}

// Keeps a Value cell of the plug-in pool and hands it back once as a /* result.
EXPORT void tmvfHoldValue(void* cell) {
    heldValue = cell;
}
EXPORT void* tmvfTakeValue() {
    void* cell = heldValue;
    heldValue = nullptr;
    return cell;
}

// Calls the callback with its argument while this function runs.
EXPORT int64_t tmvfCallBack(void (*callback)(void*), void* argument) {
    callback(argument);
    return 7;
}
