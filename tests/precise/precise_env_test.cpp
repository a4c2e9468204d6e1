/*
 * Checks how the Precise settings are read from environment variables and text: built-in values,
 * three rules for switches, strict number parsing and the choice of the AB variant. The tests walk
 * through tables of cases. Where a variable is involved, a ScopedEnv made inside the loop sets it
 * for that one case, so no case sees the value of the one before.
 */
#include <cstdint>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "precise/precise_env.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

TEST(PreciseEnv, BuiltInValuesStandInForUnsetAndNonUnicodeValues) {
    struct Case {
        const char* name;
        std::optional<std::string> set;
        std::optional<std::string> read;
    };
    // The byte 0xff cannot occur in UTF-8, and 0xc3 must be followed by a continuation byte, which
    // 0x28 is not. Such values count as unset and fall back to the built-in value where there is
    // one; the valid pair 0xc3 0xa9 is passed through.
    const Case cases[] = {
        {"KESTRUM_IMEM_YS", std::nullopt, "2.5"},
        {"KESTRUM_IMEM_VEL_G", std::nullopt, "0.02"},
        {"KESTRUM_IMEM_VEL_MIX", std::nullopt, "0.8"},
        {"KESTRUM_WALE", std::nullopt, "1"},
        {"KESTRUM_AB", std::nullopt, "1"},
        {"KESTRUM_IMEM_NOMASS", std::nullopt, "1"},
        {"KESTRUM_IMEM_YS", "", ""},             // set, even empty, is used as it stands
        {"KESTRUM_IMEM_YS", "7", "7"},
        {"KESTRUM_IMEM_YS", "\xff", "2.5"},      // not UTF-8: the built-in value
        {"KESTRUM_WALL_K", std::nullopt, std::nullopt},
        {"KESTRUM_WALL_K", "\xc3\x28", std::nullopt},  // not UTF-8, no built-in value: unset
        {"KESTRUM_WALL_K", "\xc3\xa9", "\xc3\xa9"},
    };
    for (const Case& c : cases) {
        ScopedEnv env(c.name, c.set);
        EXPECT_EQ(precise_env(c.name), c.read) << c.name << " set to " << c.set.value_or("(unset)");
    }
}

TEST(PreciseEnv, ValueRules) {
    struct Case {
        std::optional<std::string> value;
        bool one;
        bool not_zero;
        bool non_empty;
    };
    // The rules compare text and not numbers: "00" and " 1" are neither "0" nor "1". An unset
    // variable and an empty one give the same three answers.
    const Case cases[] = {
        {std::nullopt, false, true, false}, {"1", true, true, true},  {"0", false, false, true},
        {"", false, true, false},           {"00", false, true, true}, {" 1", false, true, true},
        {"11", false, true, true},
    };
    for (const Case& c : cases) {
        ScopedEnv env("KESTRUM_LR_EPLAN", c.value);
        const std::string what = c.value.value_or("(unset)");
        EXPECT_EQ(switch_one("KESTRUM_LR_EPLAN"), c.one) << what;
        EXPECT_EQ(switch_not_zero("KESTRUM_LR_EPLAN"), c.not_zero) << what;
        EXPECT_EQ(switch_non_empty("KESTRUM_LR_EPLAN"), c.non_empty) << what;
    }
}

TEST(PreciseEnv, FloatsReadTheWholeTextAndRefuseNonFiniteValues) {
    struct Case {
        const char* text;
        std::optional<float> value;
    };
    // Overflow and underflow are treated differently: 1e39 is beyond the float range and is
    // refused, while 1e-50 is too small and reads as zero with its sign kept.
    const Case cases[] = {
        {"2.5", 2.5f},    {"+2.5", 2.5f},   {"-1", -1.0f},     {"1e-5", 1e-5f},  {"1E3", 1000.0f},
        {".5", 0.5f},     {"3.", 3.0f},     {"0.00001", 1e-5f}, {"1e-50", 0.0f},  {"-1e-50", -0.0f},
        {"", std::nullopt},     {" 2", std::nullopt},   {"2 ", std::nullopt},  {"+-2", std::nullopt},
        {"--2", std::nullopt},  {"++2", std::nullopt},  {"0x10", std::nullopt}, {"1e", std::nullopt},
        {".", std::nullopt},    {"2,5", std::nullopt},  {"inf", std::nullopt},  {"-Infinity", std::nullopt},
        {"NaN", std::nullopt},  {"nan(1)", std::nullopt}, {"1e39", std::nullopt}, {"word", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto read = read_f32(c.text);
        ASSERT_EQ(read.has_value(), c.value.has_value()) << '"' << c.text << '"';
        if (read) {
            EXPECT_EQ(*read, *c.value) << c.text;
            // Minus zero equals plus zero in a comparison, so the sign of -1e-50 needs this check
            // of its own.
            EXPECT_EQ(std::signbit(*read), std::signbit(*c.value)) << c.text;
        }
    }
    // The same rules at 64 bits: 0.1 keeps its double value, 1e39 reads.
    EXPECT_EQ(read_f64("0.1"), 0.1);
    EXPECT_EQ(read_f64("1e39"), 1e39);
    EXPECT_EQ(read_f64("1e400"), std::nullopt);
    EXPECT_EQ(read_f64("infinity"), std::nullopt);
}

TEST(PreciseEnv, UnsignedReadsAcceptAPlusButNoSignBlankOrOverflow) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // 4294967295 is the largest 32-bit value, and one more is refused instead of wrapping to 0.
    // Leading zeros do not make the number octal.
    const Case cases[] = {
        {"4", 4u},           {"+1", 1u},          {"0", 0u},          {"4294967295", 4294967295u},
        {"007", 7u},         {"4294967296", std::nullopt}, {"-0", std::nullopt}, {"-1", std::nullopt},
        {" 4", std::nullopt}, {"4 ", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
        {"++1", std::nullopt}, {"1.0", std::nullopt}, {"0x4", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_u32(c.text), c.value) << '"' << c.text << '"';
}

TEST(PreciseEnv, AbVariantFollowsTheValueAndTheDeviceFloats) {
    struct Case {
        std::optional<std::string> ab;
        bool f16;
        bool ab_variant;
    };
    // Unset and "1" choose the variant on any device, and "0" refuses it. Any other text, the
    // empty one included, chooses it just where the device has no f16. The value that is not UTF-8
    // acts as the built-in "1".
    const Case cases[] = {
        {std::nullopt, true, true}, {std::nullopt, false, true}, {"1", true, true},  {"1", false, true},
        {"0", true, false},         {"0", false, false},         {"", true, false},  {"", false, true},
        {"2", true, false},         {"2", false, true},          {"11", true, false}, {"\xff", true, true},
    };
    for (const Case& c : cases) {
        ScopedEnv env("KESTRUM_AB", c.ab);
        EXPECT_EQ(precise_ab_variant(c.f16), c.ab_variant) << c.ab.value_or("(unset)") << " f16=" << c.f16;
    }
}

}  // namespace
}  // namespace kestrum
