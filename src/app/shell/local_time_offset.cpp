/*
 * Gives the local wall-clock time as calendar fields. The system's UTC offset is cut to whole
 * minutes, range-checked and cached at its first use; `local_time_now` adds it to the clock's UTC
 * seconds and `civil_time_of` splits the sum with integer arithmetic alone.
 */
#include "app/shell/local_time_offset.hpp"

#include <chrono>

#include "platform/local_time.hpp"

namespace kestrum {
namespace {

constexpr std::int64_t kMaxOffsetMinutes = 840;  // 14 hours

// Rounds down where plain division rounds toward zero, so second −1 falls on day −1 at 86399,
// which is 23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::int64_t measure_local_utc_offset_minutes() {
    const auto seconds = platform::local_utc_offset_seconds();
    if (!seconds) return 0;
    const std::int64_t minutes = *seconds / 60;
    return (minutes >= -kMaxOffsetMinutes && minutes <= kMaxOffsetMinutes) ? minutes : 0;
}

std::int64_t local_utc_offset_minutes() {
    // A caller that comes while another computes waits for that result.
    static const std::int64_t offset = measure_local_utc_offset_minutes();
    return offset;
}

CivilTime civil_time_of(std::int64_t seconds) {
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t of_day = seconds - days * 86400;
    // Days to a civil date after H. Hinnant's days_from_civil inverse: eras of 400 years
    // starting on 1 March, so the leap day ends each cycle.
    const std::int64_t z = days + 719468;
    // 146097 is the number of days in 400 Gregorian years.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0: day 31 of the cycle gives mp = 157 / 153 = 1, which is 1
    // April.
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a cycle that began the year before.
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<unsigned>(of_day / 3600);
    t.minute = static_cast<unsigned>(of_day % 3600 / 60);
    t.second = static_cast<unsigned>(of_day % 60);
    return t;
}

CivilTime local_time_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t utc = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    std::int64_t local = utc + local_utc_offset_minutes() * 60;
    if (local < 1) local = 0;
    return civil_time_of(local);
}

}  // namespace kestrum
