#pragma once
// IEEE binary16 (half precision) conversions, round-to-nearest-even, subnormals kept.
// Population codes, override constants and constant folding of f16 all round here.
#include <cstdint>

namespace kestrum {

std::uint16_t float_to_half_bits(float value);
float half_bits_to_float(std::uint16_t bits);

// The binary16 value nearest to `value`, rounded once from the double (no detour
// through a float rounding first); ±infinity past the largest half, NaN kept.
double round_to_half(double value);

}  // namespace kestrum
