#pragma once
// Elapsed time between two instants of the monotonic clock as a 64-bit float, counted as
// whole seconds plus nanoseconds so that long runs keep their nanoseconds.
#include <chrono>

namespace kestrum {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// Seconds from `start` to `end`; 0 when the clock reads earlier than the start.
inline double seconds_since(MonotonicInstant start, MonotonicInstant end) {
    if (end < start) return 0.0;
    const auto elapsed = end - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace kestrum
