#pragma once
// Number texts shared by the panels and the status lines.
#include <cstdint>
#include <string>

namespace kestrum {

// The decimal digits with "," between groups of three: 1234567 gives "1,234,567".
std::string format_thousands(std::uint64_t value);

// `value` with `decimals` decimals, halves rounded away from zero (2.25 gives "2.3" with one
// decimal, 12.5 gives "13" with none); "-0" never shows.
std::string fixed_decimals(double value, int decimals);

// A position in points rounded to the nearest 1/32 point, as the GUI places window edges.
float round_to_32nd(float points);

}  // namespace kestrum
