// Time formatting: strftime-style conversions with English names of their own.

#include <cstdint>

#include "foundation/printf.h"
#include "foundation/qostring.h"
#include "platform/localtime.h"

namespace qostl {

namespace {

// Indexed by weekday with 0 for Sunday; the %U and %W arithmetic relies on the same numbering.
const char* const SHORT_WEEKDAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const FULL_WEEKDAYS[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
// Indexed by a zero-based month, which is why %m adds 1 before printing.
const char* const SHORT_MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const FULL_MONTHS[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

// Bytes written from start on; once the target cannot grow, nothing more is.
struct TimeSink {
    qoVector<char>& target;
    uint64_t start;
    // Advances only after a successful write, so it is both the length so far and the offset from
    // start of the next byte.
    uint64_t count;
    bool full = false;

    void put(char byte) {
        if (!full) {
            if (printfWriteByte(target, start, count, byte)) {
                ++count;
            } else {
                full = true;
            }
        }
    }

    void put(const char* text) {
        while (*text != '\0') {
            put(*text++);
        }
    }

    // Decimal, at least digits digits, a '-' before negative values.
    void number(int32_t value, int32_t digits) {
        // An int32_t takes at most 11 characters with its sign and the callers ask for at most 4
        // digits, so 24 bytes are enough.
        char buffer[24];
        qoVector<char> local;
        local.data = buffer;
        local.size = sizeof(buffer);
        // Marks the stack buffer as a block the vector does not own, so it is never passed to
        // qoFree.
        local.capacity = qoVector<char>::BORROWED;
        uint64_t n = printfWriteInt32(local, 0, 0, value, 10, -1, digits, PRINTF_SIGNED);
        local.resetFields();
        for (uint64_t i = 0; i < n; ++i) {
            put(buffer[i]);
        }
    }

    // An index outside the table writes nothing, so a bad field drops the name instead of reading
    // past the array.
    void name(const char* const* table, int32_t count, int32_t index) {
        if (index >= 0 && index < count) {
            put(table[index]);
        }
    }
};

// Composite conversions recurse with a fixed pattern into the same sink, so count and full carry
// on across the levels. The recursion ends because %c reaches only %X, and %X and %x use simple
// conversions.
void formatPattern(TimeSink& s, const char* pattern, const platform::LocalTime& t) {
    for (const char* p = pattern; *p != '\0' && !s.full; ++p) {
        if (*p != '%') {
            s.put(*p);
            continue;
        }
        char c = *++p;
        // A lone '%' at the end is written as itself. Returning here keeps the loop's ++p from
        // stepping past the terminator.
        if (c == '\0') {
            s.put('%');
            return;
        }
        switch (c) {
            case 'a':
                s.name(SHORT_WEEKDAYS, 7, t.weekday);
                break;
            case 'A':
                s.name(FULL_WEEKDAYS, 7, t.weekday);
                break;
            case 'b':
                s.name(SHORT_MONTHS, 12, t.month);
                break;
            case 'B':
                s.name(FULL_MONTHS, 12, t.month);
                break;
            case 'c':
                formatPattern(s, "%a %b %X %Y", t);
                break;
            case 'd':
                s.number(t.day, 2);
                break;
            case 'H':
                s.number(t.hour, 2);
                break;
            case 'I':
                // Maps 0..23 to 12, 1..11, 12, 1..11: hour 0 gives 11 % 12 + 1 = 12, and hour 13
                // gives 24 % 12 + 1 = 1.
                s.number((t.hour + 11) % 12 + 1, 2);
                break;
            case 'j':
                s.number(t.yearDay + 1, 3);
                break;
            case 'm':
                s.number(t.month + 1, 2);
                break;
            case 'M':
                s.number(t.minute, 2);
                break;
            case 'p':
                if (t.hour >= 0 && t.hour <= 23) {
                    s.put(t.hour < 12 ? "AM" : "PM");
                }
                break;
            case 'S':
                s.number(t.second, 2);
                break;
            case 'U':
                // The % 7 term is the zero-based year day of the first Sunday; days before it fall
                // in week 0. With yearDay 10 and weekday 6 it is 11 % 7 = 4, giving (10 - 4 + 7) /
                // 7 = 1.
                s.number((t.yearDay - (t.yearDay - t.weekday + 7) % 7 + 7) / 7, 2);
                break;
            case 'w':
                s.number(t.weekday, 1);
                break;
            case 'W':
                // As for %U, but 8 in place of 7 finds the first Monday. A year starting on Sunday
                // has it at day 1, so day 0 gives 6 / 7 = 0.
                s.number((t.yearDay - (t.yearDay - t.weekday + 8) % 7 + 7) / 7, 2);
                break;
            case 'x':
                formatPattern(s, "%a %b %d %Y", t);
                break;
            case 'X':
                formatPattern(s, "%H:%M:%S", t);
                break;
            case 'y':
                // The year field counts from 1900: 124 prints 24 here and 2024 for %Y.
                s.number(t.year % 100, 2);
                break;
            case 'Y':
                s.number(t.year + 1900, 4);
                break;
            default:
                // Turns %% into a single '%'; an unknown letter is written without its '%'.
                s.put(c);
                break;
        }
    }
}

}  // namespace

// Returns the text length without the terminator. A null pattern gives an empty text that is still
// terminated.
uint64_t formatTimeFields(qoVector<char>& target, uint64_t start, const char* pattern,
                          const platform::LocalTime& time) {
    TimeSink s{target, start, 0};
    if (pattern != nullptr) {
        formatPattern(s, pattern, time);
    }
    if (!printfWriteByte(target, start, s.count, '\0')) {
        // Without a slot at start there is no room even for the NUL, and the subtraction below
        // would wrap.
        if (target.size <= start) {
            return 0;
        }
        // Gives up the last byte for the terminator: size 10 with start 0 keeps 9 characters and
        // puts the NUL at index 9.
        s.count = target.size - start - 1;
        target.data[start + s.count] = '\0';
    }
    return s.count;
}

uint64_t qoString::formatTime(const char* pattern, int64_t millis) {
    platform::LocalTime fields;
    platform::localTime(millis / 1000, &fields);
    // Writing from offset 0 replaces the earlier text, and length must then follow the returned
    // count, which leaves out the NUL.
    length = formatTimeFields(bytes(), 0, pattern, fields);
    return length;
}

}  // namespace qostl
