#pragma once
// Numbers written as text that reads back as the same binary value: the shortest decimal
// digits that round-trip, in two forms.
#include <string>

namespace kestrum {

// With at least one decimal ("12.0", "0.02") and in exponent form ("1e-5", "2.5e16") for
// non-zero magnitudes below 0.0001 or from 1e16. Non-finite values as fmt writes them.
std::string decimal_text(double value);
std::string decimal_text(float value);

// A shown number: `decimals` decimals with halves rounded away from zero (2.25 gives "2.3" with
// one decimal, 12.5 gives "13" with none), where fmt's own fixed form would round them to even;
// "-0" never shows. Non-finite values as fmt writes them.
std::string fixed_decimals(double value, int decimals);

// Plain positional digits with no forced decimal point ("3", "2.5", "0.00001").
std::string plain_decimal_text(double value);
std::string plain_decimal_text(float value);

}  // namespace kestrum
