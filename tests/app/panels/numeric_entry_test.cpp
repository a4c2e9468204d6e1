// Typed numbers of the settings fields: the stored value and the message for each text.
#include "app/panels/numeric_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace kestrum {
namespace {

// The message is an out-parameter and the number is the return value, so a case can check both: no
// number means the caller keeps what it had, and a number with a message means the text was
// readable but outside the range.
TEST(NumericEntry, TypedTextsGiveTheStoredValueAndTheMessage) {
    struct Case {
        double min, max;
        const char* text;
        std::optional<double> stored;  // none: the value is kept
        std::optional<std::string> message;
    };
    // A comma counts as a decimal point and never as a thousands separator: "1,000" is 1.0, while
    // "1.000,5" turns into "1.000.5" with two points and is refused, quoted in that changed form.
    const Case cases[] = {
        {0.1, 64, "1,5", 1.5, std::nullopt},
        {0.1, 64, "1,000", 1.0, std::nullopt},
        {0.1, 64, "1.000,5", std::nullopt, "\"1.000.5\" is not a number: value kept"},
        {0.1, 64, " 70 ", 64.0, "Allowed 0.1\u201364: set to 64"},
        {0.1, 64, "\u00a0\u300070\u2003", 64.0, "Allowed 0.1\u201364: set to 64"},
        {1024, 65535, "500", 1024.0, "Allowed 1024\u201365535: set to 1024"},
        {0, 10000, "-inf", 0.0, "Allowed 0\u201310000: set to 0"},
        {0, 10000, "abc", std::nullopt, "\"abc\" is not a number: value kept"},
        {0, 10000, "", std::nullopt, "\"\" is not a number: value kept"},
        {0, 10000, "nan", std::nullopt, "\"nan\" is not a number: value kept"},
        {0, 10000, "NaN", std::nullopt, "\"NaN\" is not a number: value kept"},
        {0, 10000, "+.5", 0.5, std::nullopt},
        {0, 10000, "1.", 1.0, std::nullopt},
        {0, 10000, "Infinity", 10000.0, "Allowed 0\u201310000: set to 10000"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> message;
        const auto typed = parse_settings_number(c.text, c.min, c.max, message);
        // The check ends the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(typed.has_value(), c.stored.has_value()) << c.text;
        if (typed) {
            // The expected value is the one after clamping, so "Infinity" compares as 10000 and
            // "-inf" as 0.
            EXPECT_DOUBLE_EQ(std::clamp(*typed, c.min, c.max), *c.stored) << c.text;
        }
        EXPECT_EQ(message, c.message) << c.text;
    }
}

TEST(NumericEntry, ANumberInRangeLeavesAnEarlierMessageAlone) {
    // The parser writes a message but does not clear one, so a caller that reuses the variable
    // must reset it itself.
    std::optional<std::string> message = "earlier";
    EXPECT_EQ(parse_settings_number("3", 0, 10, message), 3.0);
    EXPECT_EQ(message, "earlier");
}

TEST(NumericEntry, TrimNumberKeepsAtMostTwoDecimals) {
    // Rounding to two decimals comes first and trailing zeros go afterwards: 2.999 becomes 3.00
    // and then "3", and 0.004 becomes "0".
    const std::pair<double, const char*> cases[] = {
        {64.5, "64.5"}, {1024, "1024"}, {2.999, "3"}, {0.004, "0"}, {0.1, "0.1"}, {65535, "65535"}, {10.05, "10.05"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(trim_number(value), text) << value;
}

}  // namespace
}  // namespace kestrum
