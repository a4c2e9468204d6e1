#pragma once
// Decimal float texts as the command line and project files give them.
#include <expected>
#include <string>
#include <string_view>

namespace kestrum {

// A decimal float: optional sign, digits with an optional point, optional exponent;
// inf, infinity and nan in any letter case.
std::expected<double, std::string> parse_float_text(std::string_view text);

}  // namespace kestrum
