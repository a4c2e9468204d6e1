#include "app/panels/numeric_entry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/shell/command_line.hpp"
#include "core/utf8.hpp"

namespace kestrum {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the code point that ends at `end` (at most four bytes back).
std::size_t last_code_point_length(std::string_view text) {
    std::size_t length = 1;
    while (length < text.size() && length < 4 && (static_cast<unsigned char>(text[text.size() - length]) & 0xC0) == 0x80)
        ++length;
    return length;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = first_code_point(text);
        if (length == 0 || !is_unicode_space(c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t length = last_code_point_length(text);
        const auto [c, read] = first_code_point(text.substr(text.size() - length));
        if (read != length || !is_unicode_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace

std::optional<double> parse_settings_number(std::string_view text, double min, double max,
                                            std::optional<std::string>& message) {
    std::string number(trim_unicode_space(text));
    std::replace(number.begin(), number.end(), ',', '.');
    const auto value = parse_float_text(number);
    // NaN passes neither limit and would reach the field unclamped.
    if (!value || std::isnan(*value)) {
        message = fmt::format("\"{}\" is not a number: value kept", number);
        return std::nullopt;
    }
    if (*value < min || *value > max)
        message = fmt::format("Allowed {}\u2013{}: set to {}", trim_number(min), trim_number(max),
                              trim_number(std::clamp(*value, min, max)));
    return *value;
}

std::string trim_number(double value) {
    std::string text = fmt::format("{:.2f}", value);
    if (text.find('.') == std::string::npos) return text;
    while (text.ends_with('0')) text.pop_back();
    if (text.ends_with('.')) text.pop_back();
    return text;
}

}  // namespace kestrum
