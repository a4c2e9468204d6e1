#pragma once
// Text typed into a numeric settings field: read with a decimal comma or point, kept when it
// is no number, clamped to the row's range, with the short message the row shows under it.
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The typed number, or none when the text is no number (the field keeps its value). Unicode
// white space around the text is ignored and every comma is a decimal point. A text that is
// no number, NaN included, leaves "\"{}\" is not a number: value kept" in `message`; a number
// outside min..max leaves "Allowed {}–{}: set to {}" and is returned as typed, for the field
// to clamp; a number in range leaves the message alone.
std::optional<double> parse_settings_number(std::string_view text, double min, double max,
                                            std::optional<std::string>& message);

// The value with two decimals, trailing zeros and then a trailing point removed: 64.5 gives
// "64.5", 2.999 gives "3", 0.004 gives "0".
std::string trim_number(double value);

}  // namespace kestrum
