#pragma once
// The step pacer: the solver's steps arrive in batches while the view redraws at its own
// rate; a rate meter turns the step count into an even per-frame advance that follows the
// real count at the measured arrival rate and never runs ahead of it.
#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrum {

struct RateMeter {
    std::uint64_t key = 0;  // the run whose steps are counted
    std::optional<std::chrono::steady_clock::time_point> last_change{};
    std::optional<std::chrono::steady_clock::time_point> last_call{};
    double position = 0.0;  // the paced step count
    std::uint64_t last_count = 0;
    double rate = 0.0;   // steps a second, 0 until measured
    double batch = 32.0;  // smoothed size of a step increase
};

struct PacedAdvance {
    std::uint64_t whole = 0;  // floor(new position) - floor(old position)
    double advance = 0.0;     // the fractional advance of this frame
};

// Advances the meter to the solver's step `count` at instant `now`. An absent meter, another
// key, a count that went back or a gap of more than 4096 steps restarts it at the count and
// gives (0, 0).
PacedAdvance rate_meter_update(std::optional<RateMeter>& meter, std::uint64_t key, std::uint64_t count,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kestrum
