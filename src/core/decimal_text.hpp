#pragma once
// Numbers written as text that reads back as the same binary value: the shortest decimal
// digits that round-trip, in two forms.
#include <string>

namespace kestrum {

// With at least one decimal ("12.0", "0.02") and in exponent form ("1e-5", "2.5e16") for
// non-zero magnitudes below 0.0001 or from 1e16. Non-finite values as fmt writes them.
std::string decimal_text(double value);
std::string decimal_text(float value);

// Plain positional digits with no forced decimal point ("3", "2.5", "0.00001").
std::string plain_decimal_text(double value);
std::string plain_decimal_text(float value);

}  // namespace kestrum
