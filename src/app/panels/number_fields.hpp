#pragma once
// Sliders and drag fields whose number shows as every other shown number does, halves rounded
// away from zero. The toolkit prints a field's value through a printf format, whose rounding
// takes halves to even ("%.0f" shows 54.5 as "54"); these fields hand it their own text as a
// format without a conversion, which it prints as it stands.
#include <string>
#include <string_view>

namespace kestrum {

// How a field shows its number: `digits` decimals, or with `significant` that many significant
// digits in the form of "%.{digits}g"; then the unit after a space, when there is one.
struct ShownNumber {
    int digits = 0;
    bool significant = false;
    std::string_view unit{};
};

// A number with `digits` significant digits (at least 1), halves rounded away from zero, in the
// form of "%.{digits}g": trailing zeros dropped, exponent form below 0.0001 and from 10^digits
// (0.125 with two digits gives "0.13", 125 with two "1.3e+02"); "-0" never shows. Non-finite
// values as fmt writes them.
std::string significant_digits(double value, int digits);

// The field's text: 54.5 with no decimals and the unit "km/h" gives "55 km/h".
std::string shown_number_text(double value, const ShownNumber& shown);

// The number the field's text stands for: a value the field moves becomes what it shows.
double value_as_shown(double value, const ShownNumber& shown);

// The text as a toolkit format that prints it as it stands: every '%' doubled.
std::string literal_format(std::string_view text);

// The toolkit's slider over [min, max] and drag field (by `speed` a point, within min..max
// when both are given) showing the value as `shown` says. A moved value is rounded to what the
// field shows; with `always_clamp` a value outside the range, typed or stored, is pulled into
// it as well. True when the value changed.
bool number_slider(const char* id, double& value, double min, double max, const ShownNumber& shown,
                   bool always_clamp);
bool number_drag(const char* id, double& value, float speed, const double* min, const double* max,
                 const ShownNumber& shown, bool always_clamp);

}  // namespace kestrum
