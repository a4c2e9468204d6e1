/*
 * Turns numbers into text with halves rounded away from zero and builds the slider and drag field
 * on it. Each field makes its text from the value before the toolkit call and passes it as the
 * format. When the toolkit reports a move, the new value goes through the same digits and is
 * parsed back, then clamped if asked, and the result is compared with the value held before the
 * call.
 */
#include "app/panels/number_fields.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/decimal_text.hpp"

namespace kestrum {
namespace {

std::string number_digits(double value, const ShownNumber& shown) {
    return shown.significant ? significant_digits(value, shown.digits) : fixed_decimals(value, shown.digits);
}

ImGuiSliderFlags slider_flags(bool always_clamp) { return always_clamp ? ImGuiSliderFlags_AlwaysClamp : 0; }

// The moved value as the field shows it, kept in the range when the field clamps.
bool settle_moved_value(double& value, double before, const ShownNumber& shown, const double* min,
                        const double* max, bool always_clamp) {
    value = value_as_shown(value, shown);
    // Clamping follows rounding because rounding can step past a limit: with no decimals and a
    // maximum of 54.5, 54.5 becomes 55 and is pulled back. Reversed limits are skipped, as
    // std::clamp is undefined for them.
    if (always_clamp && min && max && *min <= *max) value = std::clamp(value, *min, *max);
    return value != before;
}

}  // namespace

std::string significant_digits(double value, int digits) {
    // Zero and non-finite values leave early, since their logarithm gives no usable exponent.
    if (!std::isfinite(value)) return fmt::format("{}", value);
    if (value == 0.0) return "0";
    const int p = std::max(digits, 1);
    int exponent = static_cast<int>(std::floor(std::log10(std::abs(value))));
    // Rounding can carry into the next power of ten: 9.996 with three digits is 10.0.
    const double scale = std::pow(10.0, p - 1 - exponent);
    if (std::abs(std::round(value * scale) / scale) >= std::pow(10.0, exponent + 1)) exponent += 1;
    // The plain form has exponent below p, so its count of decimals is never negative: 0.125 with
    // two digits has exponent -1 and gets two decimals.
    const bool exponent_form = exponent < -4 || exponent >= p;
    std::string text = exponent_form ? fixed_decimals(value / std::pow(10.0, exponent), p - 1)
                                     : fixed_decimals(value, p - 1 - exponent);
    // Without a point the trailing zeros carry the magnitude, as in 100 with three digits, and
    // must stay.
    if (text.find('.') != std::string::npos) {
        while (text.ends_with('0')) text.pop_back();
        if (text.ends_with('.')) text.pop_back();
    }
    if (exponent_form) text += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return text == "-0" ? "0" : text;
}

std::string shown_number_text(double value, const ShownNumber& shown) {
    std::string text = number_digits(value, shown);
    if (!shown.unit.empty()) {
        text += ' ';
        text += shown.unit;
    }
    return text;
}

double value_as_shown(double value, const ShownNumber& shown) {
    // The unit is left out because the parse must consume the whole text; otherwise the value is
    // returned unchanged.
    const std::string text = number_digits(value, shown);
    double parsed = value;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    return ec == std::errc{} && end == text.data() + text.size() ? parsed : value;
}

std::string literal_format(std::string_view text) {
    std::string format;
    format.reserve(text.size());
    for (const char c : text) {
        format += c;
        if (c == '%') format += '%';
    }
    return format;
}

bool number_slider(const char* id, double& value, double min, double max, const ShownNumber& shown,
                   bool always_clamp) {
    const std::string format = literal_format(shown_number_text(value, shown));
    const double before = value;
    if (!ImGui::SliderScalar(id, ImGuiDataType_Double, &value, &min, &max, format.c_str(), slider_flags(always_clamp)))
        return false;
    return settle_moved_value(value, before, shown, &min, &max, always_clamp);
}

bool number_drag(const char* id, double& value, float speed, const double* min, const double* max,
                 const ShownNumber& shown, bool always_clamp) {
    const std::string format = literal_format(shown_number_text(value, shown));
    const double before = value;
    if (!ImGui::DragScalar(id, ImGuiDataType_Double, &value, speed, min, max, format.c_str(), slider_flags(always_clamp)))
        return false;
    // Kept from before the rounding: with no decimals, a drag from 10 to 10.4 settles on 10 and
    // the 0.4 is returned to the accumulator.
    const double moved = value;
    const bool changed = settle_moved_value(value, before, shown, min, max, always_clamp);
    // The toolkit keeps the part of a drag that has not moved the value yet; what the rounding
    // cut off goes back there, so that a slow drag still reaches the next shown step.
    if (ImGui::IsItemActive()) ImGui::GetCurrentContext()->DragCurrentAccum += static_cast<float>(moved - value);
    return changed;
}

}  // namespace kestrum
