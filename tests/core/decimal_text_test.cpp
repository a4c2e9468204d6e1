/*
 * Checks three ways of turning a floating-point number into text: the shortest digits that still
 * identify the value, a plain form without an exponent, and a form with a fixed number of
 * decimals. The tests are tables of value and expected text, and each failure prints the row's
 * text or value.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/decimal_text.hpp"

namespace kestrum {
namespace {

// The float must not be widened to double first: 0.1f as a double needs the digits
// 0.10000000149011612.
TEST(DecimalText, SinglePrecisionTakesItsOwnShortestDigits) {
    struct Case {
        float value;
        const char* text;
        const char* plain;
    };
    const Case cases[] = {
        {2.5f, "2.5", "2.5"},        {3.0f, "3.0", "3"},          {0.02f, "0.02", "0.02"},
        {0.1f, "0.1", "0.1"},        {1e-5f, "1e-5", "0.00001"},  {0.0001f, "0.0001", "0.0001"},
        {-0.5f, "-0.5", "-0.5"},     {0.0f, "0.0", "0"},          {123.456f, "123.456", "123.456"},
        {1e16f, "1e16", "10000000272564224"}, {-2.5e-7f, "-2.5e-7", "-0.00000025"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decimal_text(c.value), c.text) << c.text;
        // The plain form writes out the stored value: the float nearest 1e16 is exactly
        // 10000000272564224.
        EXPECT_EQ(plain_decimal_text(c.value), c.plain) << c.text;
    }
}

TEST(DecimalText, DoublePrecisionKeepsEveryDigitItNeeds) {
    EXPECT_EQ(decimal_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(decimal_text(1e-5), "1e-5");
    EXPECT_EQ(decimal_text(12.0), "12.0");
    EXPECT_EQ(plain_decimal_text(0.05), "0.05");
    EXPECT_EQ(plain_decimal_text(3.0), "3");
    EXPECT_EQ(plain_decimal_text(1e-5), "0.00001");
}

// Shown numbers take halves away from zero; fmt's fixed form alone would give "54", "-0.2",
// "0.12", "12", "2.2" for the first five.
TEST(FixedDecimals, HalvesRoundAwayFromZero) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {54.5, 0, "55"},      {-0.25, 1, "-0.3"},   {0.125, 2, "0.13"},  {12.5, 0, "13"},
        {2.25, 1, "2.3"},     {-12.5, 0, "-13"},    {9.96, 1, "10.0"},   {812.34, 1, "812.3"},
        {0.0, 1, "0.0"},      {-0.04, 1, "0.0"},    {-0.0, 0, "0"},      {2.5, 2, "2.50"},
        {0.4999, 0, "0"},     {1.0625, 3, "1.063"}, {-3.5, 0, "-4"},     {1234567.5, 0, "1234568"},
    };
    // Rounding can carry into a new digit (9.96 gives 10.0), and a result of zero drops its minus
    // sign (-0.04 gives 0.0).
    for (const Case& c : cases) EXPECT_EQ(fixed_decimals(c.value, c.decimals), c.text) << c.value;
    EXPECT_EQ(fixed_decimals(std::numeric_limits<double>::infinity(), 1), "inf");
    EXPECT_EQ(fixed_decimals(std::numeric_limits<double>::quiet_NaN(), 1), "nan");
}

}  // namespace
}  // namespace kestrum
