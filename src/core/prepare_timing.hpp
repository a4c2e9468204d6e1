#pragma once
// How long the last build ahead of a model update took, written by whichever background
// preparation finished last and read by the animation driver.
#include <atomic>
#include <cstdint>

namespace kestrum {

// Whole microseconds; the last writer wins.
inline std::atomic<std::uint64_t> last_prepare_micros{0};

}  // namespace kestrum
