/*
 * Reads a typed setting and words the message for text that is no number or lies out of range.
 */
#include "app/panels/numeric_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/shell/command_line.hpp"
#include "core/decimal_text.hpp"
#include "core/utf8.hpp"

namespace kestrum {

std::optional<double> parse_settings_number(std::string_view text, double min, double max,
                                            std::optional<std::string>& message) {
    std::string number(trim_unicode_space(text));
    std::replace(number.begin(), number.end(), ',', '.');
    const auto value = parse_float_text(number);
    // NaN passes neither limit and would reach the field unclamped.
    if (!value || std::isnan(*value)) {
        // Quotes the text after trimming and comma replacement, so "1,5x" is reported as "1.5x".
        message = fmt::format("\"{}\" is not a number: value kept", number);
        return std::nullopt;
    }
    // Only the message holds the clamped number: with limits 30 and 330, "400" announces 330 but
    // returns 400, so the caller must clamp.
    if (*value < min || *value > max)
        message = fmt::format("Allowed {}\u2013{}: set to {}", trim_number(min), trim_number(max),
                              trim_number(std::clamp(*value, min, max)));
    return *value;
}

std::string trim_number(double value) {
    std::string text = fixed_decimals(value, 2);
    if (text.find('.') == std::string::npos) return text;
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
    return text;
}

}  // namespace kestrum
