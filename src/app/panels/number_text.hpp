#pragma once
// Number texts shared by the panels and the status lines.
#include <cstdint>
#include <string>

namespace kestrum {

// The decimal digits with "," between groups of three: 1234567 gives "1,234,567".
std::string format_thousands(std::uint64_t value);

}  // namespace kestrum
