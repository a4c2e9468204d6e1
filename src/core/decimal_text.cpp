/*
 * Turns floating-point numbers into text by two routes: std::to_chars for the shortest digits that
 * round-trip, and scaling plus fmt for a set number of decimals. Non-finite values leave each
 * route early and go to fmt.
 */
#include "core/decimal_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace kestrum {
namespace {

// Shortest round-trip digits of a finite value in the given notation.
template <class T>
std::string round_trip_chars(T value, std::chars_format format) {
    // The longest fixed forms of a double, those of tiny values, take about 330 characters, so the
    // buffer holds any finite value.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
    return std::string(buffer.data(), result.ptr);
}

template <class T>
std::string decimal_text_of(T value) {
    if (!std::isfinite(value)) return fmt::format("{}", value);
    const T magnitude = std::fabs(value);
    // Zero is excepted because its magnitude lies below the lower limit; it prints as "0.0".
    if (value != T(0) && (magnitude < T(1e-4) || magnitude >= T(1e16))) {
        // "1e-05" → "1e-5", "2.5e+16" → "2.5e16".
        const std::string text = round_trip_chars(value, std::chars_format::scientific);
        const std::size_t e = text.find('e');
        std::string exponent = text.substr(e + 1);
        const bool negative = exponent.front() == '-';
        if (exponent.front() == '-' || exponent.front() == '+') exponent.erase(0, 1);
        // "05" loses one character and becomes "5"; the limit of size - 1 keeps the last digit
        // even if all are zeros.
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        return text.substr(0, e) + (negative ? "e-" : "e") + exponent;
    }
    std::string text = round_trip_chars(value, std::chars_format::fixed);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

template <class T>
std::string plain_decimal_text_of(T value) {
    if (!std::isfinite(value)) return fmt::format("{}", value);
    return round_trip_chars(value, std::chars_format::fixed);
}

}  // namespace

std::string decimal_text(double value) { return decimal_text_of(value); }
std::string decimal_text(float value) { return decimal_text_of(value); }
std::string plain_decimal_text(double value) { return plain_decimal_text_of(value); }
std::string plain_decimal_text(float value) { return plain_decimal_text_of(value); }

// 2.25 with one decimal scales to 22.5, rounds to 23 and prints "2.3"; -0.04 rounds to -0, which
// becomes 0 and prints "0.0". fmt then has no half left to decide.
std::string fixed_decimals(double value, int decimals) {
    if (!std::isfinite(value)) return fmt::format("{}", value);
    const double scale = std::pow(10.0, decimals);
    double rounded = std::round(value * scale) / scale;  // std::round takes halves away from zero
    if (rounded == 0.0) rounded = 0.0;                   // drops the sign of -0
    return fmt::format("{:.{}f}", rounded, decimals);
}

}  // namespace kestrum
