#pragma once
// Local wall-clock time for the time stamps users see in names (the forces CSV's file name,
// later project and recording folders): UTC plus an offset in minutes taken once per process.
#include <cstdint>

namespace kestrum {

// Minutes east of UTC (local = UTC + offset), within −840..840; 0 when the system gives no
// offset or one outside that range. Computed at the first call and kept for the process:
// a later change of zone or daylight saving time does not change it.
std::int64_t local_utc_offset_minutes();

// The offset as the system gives it now, with the same range rule; not kept.
std::int64_t measure_local_utc_offset_minutes();

// A civil date and time of day (proleptic Gregorian).
struct CivilTime {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// The civil time `seconds` after 1970-01-01 00:00 (negative values count back).
CivilTime civil_time_of(std::int64_t seconds);

// The local civil time now: the system clock's whole UTC seconds (0 before 1970) plus the
// kept offset, taken as 0 when the sum is below 1.
CivilTime local_time_now();

}  // namespace kestrum
