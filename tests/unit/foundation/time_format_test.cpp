#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "foundation/qostring.h"
#include "platform/localtime.h"

namespace qostl {
namespace {

std::string formatFields(const char* pattern, const platform::LocalTime& t) {
    qoString s;
    s.initEmpty();
    uint64_t n = formatTimeFields(s.bytes(), 0, pattern, t);
    std::string out(s.data, n);
    EXPECT_EQ(s.data[n], '\0');
    s.destroy();
    return out;
}

std::string formatMillis(const char* pattern, int64_t millis) {
    qoString s;
    s.initFromCString("an older and much longer text that the time replaces");
    s.formatTime(pattern, millis);
    std::string out(s.data, s.length);
    EXPECT_EQ(s.data[s.length], '\0');
    s.destroy();
    return out;
}

// Runs each test under a TZ of its own and puts the earlier one back.
class TimeFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        oldZone_ = hadZone_ ? old : "";
        setenv("TZ", "UTC0", 1);
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", oldZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool hadZone_ = false;
    std::string oldZone_;
};

// Fields: second, minute, hour, day, month, year - 1900, weekday, day of the year.
TEST_F(TimeFormatTest, ConversionEdges) {
    const platform::LocalTime tuesday{9, 7, 14, 5, 2, 119, 2, 63};  // 2019-03-05 14:07:09
    // 2018 begins on a Monday, 2017 on a Sunday.
    const platform::LocalTime mondayYearDay5{0, 0, 0, 6, 0, 118, 6, 5};
    const platform::LocalTime mondayYearDay6{0, 0, 0, 7, 0, 118, 0, 6};
    const platform::LocalTime sundayYearDay0{0, 0, 0, 1, 0, 117, 0, 0};
    struct Case {
        const char* pattern;
        platform::LocalTime time;
        const char* text;
    } cases[] = {
        {"%c", tuesday, "Tue Mar 14:07:09 2019"},
        {"%x", tuesday, "Tue Mar 05 2019"},
        {"[%c]", tuesday, "[Tue Mar 14:07:09 2019]"},
        {"%A %B %a %b", tuesday, "Tuesday March Tue Mar"},
        {"%I %p", {0, 5, 13, 1, 0, 100, 6, 0}, "01 PM"},
        {"%I %p", {0, 30, 0, 1, 0, 100, 6, 0}, "12 AM"},
        {"%I %p", {0, 59, 11, 1, 0, 100, 6, 0}, "11 AM"},
        {"%I %p", {0, 0, 12, 1, 0, 100, 6, 0}, "12 PM"},
        {"%j", {0, 0, 0, 1, 0, 100, 6, 0}, "001"},
        {"%U %W", mondayYearDay5, "00 01"},
        {"%U %W", mondayYearDay6, "01 01"},
        {"%U %W", sundayYearDay0, "01 00"},
        {"%w %y %Y", tuesday, "2 19 2019"},
        {"100%% %q%Z", tuesday, "100% qZ"},
        {"no conversions at all", tuesday, "no conversions at all"},
        {"", tuesday, ""},
        {"%Y%", tuesday, "2019%"},
        {"%", tuesday, "%"},
        // Out of range: every field -1. Names and AM/PM are left out, numbers are
        // what the integer writer makes of the computed values.
        {"%Y-%m-%d %H:%M:%S|%a%A%b%B%p|%j %y %I %U %W %w",
         {-1, -1, -1, -1, -1, -1, -1, -1},
         "1899-00--01 -01:-01:-01||000 -01 11 00 00 -1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatFields(c.pattern, c.time), c.text) << c.pattern;
    }
    EXPECT_EQ(formatFields(nullptr, tuesday), "");
}

TEST_F(TimeFormatTest, MillisecondsToLocalText) {
    struct Case {
        const char* zone;
        const char* pattern;
        int64_t millis;
        const char* text;
    } cases[] = {
        {"UTC0", "%Y", 0, "1970"},
        {"UTC0", "%H:%M:%S", 0, "00:00:00"},
        {"UTC0", "%Y-%m-%d %H:%M:%S", 999, "1970-01-01 00:00:00"},
        {"<+08>-8", "%Y-%m-%d %H:%M:%S", 0, "1970-01-01 08:00:00"},
        {"UTC0", "%Y-%m-%d %H:%M:%S %j", 32535244799999, "3001-01-01 07:59:59 001"},
        {"<-08>8", "%Y-%m-%d %H:%M:%S %j", 32535244799999, "3000-12-31 23:59:59 365"},
        // -1500 ms truncates to -1 s, outside the range as the first second after it.
        {"UTC0", "%Y %d %a", -1500, "1899 -01 "},
        {"UTC0", "%Y %d %a", 32535244800000, "1899 -01 "},
        {"UTC0", "%Y %d %a", -999, "1970 01 Thu"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        EXPECT_EQ(formatMillis(c.pattern, c.millis), c.text) << c.zone << " " << c.millis;
    }
}

// A target that cannot grow keeps what fits, ended by a NUL in its last byte.
TEST_F(TimeFormatTest, FixedTargetIsCutWithNul) {
    char buffer[6];
    qoVector<char> target;
    target.data = buffer;
    target.size = sizeof(buffer);
    target.capacity = qoVector<char>::BORROWED;
    const platform::LocalTime t{9, 7, 14, 5, 2, 119, 2, 63};
    uint64_t n = formatTimeFields(target, 0, "%Y-%m-%d", t);
    target.resetFields();
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buffer), "2019-");
}

// glibc's strftime in the C locale is the oracle for every conversion but %c
// and %x, whose texts are this formatter's own.
TEST_F(TimeFormatTest, AgreesWithStrftime) {
    const char* const patterns[] = {
        "%a %A %b %B", "%d %H %I %j %m %M", "%p %S %U %w %W", "%X %y %Y", "%% plain %Y-%m-%d",
    };
    std::mt19937_64 rng(1126);
    std::uniform_int_distribution<int64_t> seconds(0, platform::LOCAL_TIME_LAST_SECOND);
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (int i = 0; i < 4000; ++i) {
            int64_t s = i == 0 ? 0 : i == 1 ? platform::LOCAL_TIME_LAST_SECOND : seconds(rng);
            time_t t = time_t(s);
            tm fields;
            ASSERT_NE(localtime_r(&t, &fields), nullptr);
            int64_t millis = s * 1000 + int64_t(rng() % 1000);
            for (const char* pattern : patterns) {
                char expected[128];
                size_t n = strftime(expected, sizeof(expected), pattern, &fields);
                ASSERT_GT(n, 0u);
                ASSERT_EQ(formatMillis(pattern, millis), std::string(expected, n))
                    << zone << " " << s << " " << pattern;
            }
        }
    }
}

}  // namespace
}  // namespace qostl
