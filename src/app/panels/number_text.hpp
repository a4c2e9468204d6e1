#pragma once
// Number texts shared by the panels and the status lines.
#include <cstdint>
#include <string>

#include "core/decimal_text.hpp"

namespace kestrum {

// The decimal digits with "," between groups of three: 1234567 gives "1,234,567".
std::string format_thousands(std::uint64_t value);

// A position in points rounded to the nearest 1/32 point, as the GUI places window edges.
float round_to_32nd(float points);

}  // namespace kestrum
