#pragma once
// Float to integer conversions that never overflow: truncation toward zero, NaN to 0, values
// beyond the range to its nearest end.
#include <cstdint>
#include <limits>

namespace kestrum {

inline std::uint64_t truncate_to_u64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace kestrum
