/*
 * Checks the process-wide tuning values: their initial state, how setters switch related values
 * and knobs on, and what readers return for unset entries. Unset numbers are NaN, so a reader
 * either supplies a fallback or returns nothing. As the values outlive a test, the fixture resets
 * them after each of its tests, and the plain tests restore what they change by hand.
 */
#include "core/precise_tuning.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/fatal_error.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

TEST(PreciseTuning, NoThresholdEqualsTheSharpCosineBeforeABuild) {
    EXPECT_TRUE(std::isnan(precise_sharp_cosine()));
    // NaN is in the list because the unset cosine is itself NaN and must not count as a match.
    for (const double c : {-1.0, 0.0, 0.766, 0.94, std::nan("")}) {
        EXPECT_FALSE(is_precise_sharp_cosine(c)) << c;
    }
}

TEST(PreciseTuning, RecordedSharpCosineComparesBitForBit) {
    set_precise_sharp_cosine(sharp_cosine_from_degrees(precise_tuning().sharp_deg.load()));
    EXPECT_EQ(precise_sharp_cosine(), -1.0);
    EXPECT_TRUE(is_precise_sharp_cosine(-1.0));
    // The neighbouring double is refused, so no tolerance is applied.
    EXPECT_FALSE(is_precise_sharp_cosine(std::nextafter(-1.0, 0.0)));
    EXPECT_EQ(sharp_cosine_from_degrees(std::nan("")), 0.94);
    // All bits set is a NaN pattern, which puts the record back to matching nothing.
    precise_tuning().precise_sharp_cosine_bits = ~std::uint64_t{0};
}

TEST(PreciseTuning, SharpRampIsNeverNegative) {
    const std::pair<double, double> cases[] = {{-2.0, 0.0}, {std::nan(""), 0.0}, {12.5, 12.5}};
    for (const auto& [value, stored] : cases) {
        // NaN is stored as 0 just like a negative value; a plain comparison with zero would not
        // catch it.
        set_sharp_ramp(value);
        EXPECT_EQ(precise_tuning().sharp_ramp.load(), stored);
    }
    set_sharp_ramp(0.0);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

constexpr double nan_value = kTuningUnset;

class TuningGroups : public ::testing::Test {
protected:
    void TearDown() override { test::reset_precise_tuning(); }
};

TEST_F(TuningGroups, SharpTwoSwitchesFollowTheSetters) {
    struct Case {
        const char* name;
        std::size_t index;
        double value;
        SharpTwoGroup before;
        SharpTwoGroup after;
        bool knob;
    };
    // Slot 0 switches the group, slot 1 the direction part and slot 4 the turbulence part. Setting
    // a limit turns on the part it belongs to: slot 2 raises slots 0 and 1, slot 6 raises slots 0
    // and 4.
    const SharpTwoGroup initial{0.0, 0.0, 0.5, 0.9, 0.0, 10.0, 1000.0};
    const Case cases[] = {
        {"dirLo", 2, 0.3, initial, {1.0, 1.0, 0.3, 0.9, 0.0, 10.0, 1000.0}, true},
        {"turbHi", 6, 500.0, initial, {1.0, 0.0, 0.5, 0.9, 1.0, 10.0, 500.0}, true},
        {"sharpTwo off", 0, 0.0, initial, initial, false},
        {"sharpTwo off with dir on", 0, 0.0, {0.0, 1.0, 0.5, 0.9, 0.0, 10.0, 1000.0},
         {1.0, 1.0, 0.5, 0.9, 0.0, 10.0, 1000.0}, true},
        {"sharpTurb 2", 4, 2.0, initial, {1.0, 0.0, 0.5, 0.9, 2.0, 10.0, 1000.0}, true},
    };
    for (const Case& c : cases) {
        // Each case starts from its own group and a cleared knob, so the order of cases has no
        // influence. Writing 0 to slot 0 while the direction part is on leaves slot 0 at 1.
        precise_tuning().sharp_two.update([&](SharpTwoGroup& g) { g = c.before; });
        precise_tuning().knob_two = 0;
        set_sharp_two(c.index, c.value);
        EXPECT_EQ(read_sharp_two(), c.after) << c.name;
        EXPECT_EQ(precise_tuning().knob_two.load() != 0, c.knob) << c.name;
    }
}

TEST_F(TuningGroups, SharpMixSwitchesTheTwoNormalFormOn) {
    set_sharp_mix(0.4);
    EXPECT_EQ(precise_tuning().sharp_mix.load(), 0.4);
    EXPECT_EQ(read_sharp_two()[0], 1.0);
    EXPECT_EQ(precise_tuning().knob_two.load(), 1);
}

TEST_F(TuningGroups, AttachReaderFallsBackWhileSwitchedOn) {
    EXPECT_FALSE(read_sharp_attach());
    set_sharp_attach(1, 0.3);
    // Only slot 1 was set: 0.6 is the reader's fallback, while the stored slot 2 stays NaN.
    EXPECT_EQ(read_sharp_attach(), (std::pair{0.3, 0.6}));
    EXPECT_TRUE(std::isnan(precise_tuning().attach.read()[2]));
}

TEST_F(TuningGroups, AppSetterSwitchesTheGroupAndBothKnobs) {
    set_sharp_app(0, 0.0);
    EXPECT_EQ(read_sharp_app()[0], 0.0);
    EXPECT_EQ(precise_tuning().knob_app.load(), 0);
    // Setting any later slot, here 4, also raises the switch in slot 0.
    set_sharp_app(4, 6.0);
    EXPECT_EQ(read_sharp_app(), (AppGroup{1.0, 0.15, 0.45, 2.0, 6.0}));
    EXPECT_EQ(precise_tuning().knob_app.load(), 1);
    EXPECT_EQ(precise_tuning().knob_two.load(), 1);
}

TEST_F(TuningGroups, KnikReaderNeedsOneStrengthAndFallsBack) {
    set_sharp_k(2, 30.0);
    EXPECT_FALSE(read_sharp_k());
    EXPECT_EQ(precise_tuning().knob_k_lead.load(), 0);
    set_sharp_k(0, 0.5);
    EXPECT_EQ(read_sharp_k(), (KnikGroup{0.5, 0.45, 30.0, 90.0}));
    EXPECT_EQ(precise_tuning().knob_k_lead.load(), 1);
    precise_tuning().sharp_k = nan_value;
    // The second entry comes from sharp_k: it read 0.45 before, and once unset it falls back to
    // 1.0.
    EXPECT_EQ(read_sharp_k(), (KnikGroup{0.5, 1.0, 30.0, 90.0}));
}

TEST_F(TuningGroups, SetterIndexOutsideTheGroupIsAProgrammingError) {
    // Each index is the group's size, the first one out of range.
    EXPECT_THROW(set_sharp_k(4, 1.0), FatalError);
    EXPECT_THROW(set_sharp_two(7, 1.0), FatalError);
    EXPECT_THROW(set_sharp_attach(3, 1.0), FatalError);
    EXPECT_THROW(set_sharp_app(5, 1.0), FatalError);
}

TEST_F(TuningGroups, CollisionChoiceIgnoresCaseAndBlanks) {
    const std::pair<const char*, int> accepted[] = {{"HRR", 1}, {" hrr ", 1}, {"1", 1}, {"Cumulant", 0},
                                                    {"pcum", 0}, {"0", 0},   {"mrt", 2}, {"\t2\n", 2}};
    for (const auto& [text, choice] : accepted) {
        // 7 is no valid choice, so a parse that stores nothing cannot pass on an old value.
        precise_tuning().precise_collision = 7;
        ASSERT_TRUE(parse_precise_collision(text).has_value()) << text;
        EXPECT_EQ(precise_tuning().precise_collision.load(), choice) << text;
    }
    const auto refused = parse_precise_collision(" MRTX ");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "unknown Precise collision 'mrtx' (cumulant, hrr, mrt)");
    EXPECT_EQ(parse_precise_collision("3").error(), "unknown Precise collision '3' (cumulant, hrr, mrt)");
    // Refused text leaves the last accepted choice, 2 from "\t2\n", in place.
    EXPECT_EQ(precise_tuning().precise_collision.load(), 2);
}

// This test resets nothing first, so it also fails if an earlier one leaves a group changed.
TEST(PreciseTuning, InitialValuesOfTheLockedGroups) {
    EXPECT_FALSE(read_sharp_k());
    EXPECT_FALSE(read_sharp_attach());
    EXPECT_EQ(read_coarse_cs(), 0.1);
    EXPECT_FALSE(any_hrr_flag());
    EXPECT_EQ(read_sharp_app(), (AppGroup{0.0, 0.15, 0.45, 2.0, 8.0}));
}

}  // namespace
}  // namespace kestrum
