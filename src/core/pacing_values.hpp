#pragma once
// What the window's frame pacing tells the solver side about the machine it may use.
// Written on the main thread once per paced frame, read by solver threads without a lock:
// a reader may see the previous frame's value, which is harmless.
#include <atomic>
#include <cstdint>

namespace kestrum {

// Microseconds between refreshes of the flow fields published for the view; 0: none.
inline std::atomic<std::uint64_t> field_interval_us{0};
// The share of the frame time that the solver's work may take.
inline std::atomic<double> solver_share{0.05};

}  // namespace kestrum
