#pragma once
// The first word of a cell mask that is stored compactly: the values follow as 16-bit halves
// (lower half first) or as 32-bit words after the tag and the cell count. Any other first word
// is the plain form, one 32-bit value per cell.
#include <cstdint>

namespace kestrum {

inline constexpr std::uint32_t kMask16Marker = 0x4d313600u;
inline constexpr std::uint32_t kMask32Marker = 0x4d333200u;

}  // namespace kestrum
