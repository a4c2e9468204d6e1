// Local time: the offset's range rule under POSIX zone rules, and the civil calendar.
#include <gtest/gtest.h>

#include <tuple>

#include "app/shell/local_time_offset.hpp"
#include "app/user_folder_fixture.hpp"

namespace kestrum {
namespace {

TEST(LocalTimeOffset, MinutesEastOfUtcWithinFourteenHours) {
    struct Case {
        const char* rule;  // POSIX: the sign is west of UTC
        std::int64_t minutes;
    };
    const Case cases[] = {
        {"IST-5:30", 330},  {"UTC0", 0},     {"NST+3:30", -210},
        {"LINT-14", 840},   {"XYZ-14:01", 0},  // past 14 hours
        {"ABC+15", 0},      {"AAA-24", 0},
    };
    for (const Case& c : cases) {
        test::EnvOverride zone;
        zone.set("TZ", c.rule);
        EXPECT_EQ(measure_local_utc_offset_minutes(), c.minutes) << c.rule;
    }
}

TEST(LocalTimeOffset, KeptForTheProcess) {
    std::int64_t first = 0;
    test::EnvOverride zone;
    zone.set("TZ", "IST-5:30");
    first = local_utc_offset_minutes();
    zone.set("TZ", "ABC-2");
    EXPECT_EQ(local_utc_offset_minutes(), first);
}

TEST(LocalTimeOffset, CivilTimeOfSeconds) {
    struct Case {
        std::int64_t seconds;
        CivilTime t;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {86399, {1970, 1, 1, 23, 59, 59}},
        {951782400, {2000, 2, 29, 0, 0, 0}},   // a leap day of a 400-year leap year
        {4107575220, {2100, 3, 1, 9, 7, 0}},  // 2100 has no 29 February
        {1772701620, {2026, 3, 5, 9, 7, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
    };
    for (const Case& c : cases) {
        const CivilTime t = civil_time_of(c.seconds);
        EXPECT_EQ(std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second),
                  std::make_tuple(c.t.year, c.t.month, c.t.day, c.t.hour, c.t.minute, c.t.second))
            << c.seconds;
    }
}

}  // namespace
}  // namespace kestrum
