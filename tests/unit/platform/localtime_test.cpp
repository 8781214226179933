/*
 * Checks the conversion of seconds since 1970 into local calendar fields, at the ends of the
 * accepted range and under several time zones. The tests change TZ in the process environment
 * between calls, so the fixture saves it beforehand and restores it afterwards.
 */
#include "platform/localtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

// Sets TZ for the test and puts the earlier value back after it.
class LocalTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        // Absence is recorded apart from the text, so that TearDown can remove the variable again
        // instead of setting it. The text is copied because a later setenv may invalidate the
        // pointer.
        hadZone_ = old != nullptr;
        oldZone_ = hadZone_ ? old : "";
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", oldZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }
    bool hadZone_ = false;
    std::string oldZone_;
};

TEST_F(LocalTimeTest, RangeEndsAreCheckedHere) {
    setenv("TZ", "UTC0", 1);
    // Months count from 0 and years from 1900, so 70 is 1970 and 1101 is 3001; weekday 4 is
    // Thursday. The last accepted second is thus 07:59:59 on 1 January 3001 in UTC. A refused
    // value sets all eight fields to -1.
    struct Case {
        int64_t seconds;
        bool ok;
        LocalTime fields;
    } cases[] = {
        {0, true, {0, 0, 0, 1, 0, 70, 4, 0}},
        {LOCAL_TIME_LAST_SECOND, true, {59, 59, 7, 1, 0, 1101, 4, 0}},
        {-1, false, {-1, -1, -1, -1, -1, -1, -1, -1}},
        {LOCAL_TIME_LAST_SECOND + 1, false, {-1, -1, -1, -1, -1, -1, -1, -1}},
        {INT64_MIN, false, {-1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        // Left uninitialised, so the -1 fields of a refused row must have been stored by the call.
        LocalTime t;
        EXPECT_EQ(localTime(c.seconds, &t), c.ok) << c.seconds;
        const LocalTime& w = c.fields;
        EXPECT_EQ(t.second, w.second) << c.seconds;
        EXPECT_EQ(t.minute, w.minute) << c.seconds;
        EXPECT_EQ(t.hour, w.hour) << c.seconds;
        EXPECT_EQ(t.day, w.day) << c.seconds;
        EXPECT_EQ(t.month, w.month) << c.seconds;
        EXPECT_EQ(t.year, w.year) << c.seconds;
        EXPECT_EQ(t.weekday, w.weekday) << c.seconds;
        EXPECT_EQ(t.yearDay, w.yearDay) << c.seconds;
    }
}

// A changed TZ counts from the next call on, daylight saving included.
TEST_F(LocalTimeTest, FollowsTheZoneOfEachCall) {
    const int64_t midsummerNoonUtc = 1719403200;  // 2024-06-26 12:00:00 UTC
    const int64_t midwinterNoonUtc = 1703592000;  // 2023-12-26 12:00:00 UTC
    // Noon UTC is 8 in the eastern zone in summer (UTC-4) and 7 in winter (UTC-5). POSIX zone
    // strings count westward, so "<+08>-8" lies 8 hours ahead and second 0 falls at hour 8. UTC
    // comes back between the others to show that no earlier zone sticks.
    struct Case {
        const char* zone;
        int64_t seconds;
        int32_t hour;
    } cases[] = {
        {"UTC0", midsummerNoonUtc, 12},
        {"EST5EDT,M3.2.0,M11.1.0", midsummerNoonUtc, 8},
        {"EST5EDT,M3.2.0,M11.1.0", midwinterNoonUtc, 7},
        {"UTC0", midwinterNoonUtc, 12},
        {"<+08>-8", 0, 8},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        LocalTime t;
        ASSERT_TRUE(localTime(c.seconds, &t));
        EXPECT_EQ(t.hour, c.hour) << c.zone << " " << c.seconds;
    }
}

}  // namespace
}  // namespace platform
