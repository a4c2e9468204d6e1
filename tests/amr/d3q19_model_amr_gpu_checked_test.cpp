// The comparisons of the reference-checked level step, without a GPU.
#include "amr/d3q19_model_amr_gpu_checked.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestrum {
namespace {

// Checks the host-side helpers that hold GPU results against reference values, on small hand-made
// arrays. A comparison returns an expected whose error text names the failing element, and it
// raises a running maximum that the caller passes by reference. The tests go from the building
// blocks, float text and the tolerance rule, to the comparisons of populations, packed fields,
// impulses and filter scales. Cells marked as covered are left out of the impulse and filter-scale
// checks.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ShortestF32Text, ReadsBackAsTheSameFloatWithoutAnExponent) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.0000001f, "0.0000001"}, {1.0f, "1"},          {2.0f, "2"},         {1.5f, "1.5"},
        {0.1f, "0.1"},             {-0.000008f, "-0.000008"}, {65504.0f, "65504"}, {0.3333333f, "0.3333333"},
        {kNaN, "NaN"},             {kInf, "inf"},        {-kInf, "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = shortest_f32_text(c.value);
        EXPECT_EQ(text, c.text);
        // NaN compares unequal to itself, so the round trip can be checked by equality for finite
        // values alone.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::stof(text), c.value);
        }
    }
    // A value whose shortest text needs every digit still reads back exactly.
    const float third = 1.0f / 3.0f;
    // 0.3333333f in the table and 1.0f / 3.0f are neighbouring floats, so seven digits would read
    // back as the wrong one here; the text needs an eighth.
    EXPECT_EQ(std::stof(shortest_f32_text(third)), third);
    EXPECT_EQ(shortest_f32_text(1e-30f).find('e'), std::string::npos);
}

TEST(CheckedTolerance, EqualPassesNonFiniteAlwaysFails) {
    struct Case {
        const char* name;
        float difference;
        float tolerance;
        bool beyond;
    };
    // The first float above the tolerance already counts as beyond, so the limit itself is
    // inclusive. NaN needs care: a plain `difference > tolerance` is false for NaN and would let
    // it pass.
    const Case cases[] = {
        {"equal to the population tolerance", kCheckedPopulationTolerance, kCheckedPopulationTolerance, false},
        {"equal to the field tolerance", kCheckedFieldTolerance, kCheckedFieldTolerance, false},
        {"equal to the impulse tolerance", kCheckedImpulseTolerance, kCheckedImpulseTolerance, false},
        {"next float above", std::nextafter(kCheckedImpulseTolerance, 1.0f), kCheckedImpulseTolerance, true},
        {"NaN", kNaN, kCheckedFieldTolerance, true},
        {"infinity", kInf, kCheckedFieldTolerance, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(beyond_tolerance(c.difference, c.tolerance), c.beyond);
    }
}

TEST(ComparePopulationCodes, NamesTheFirstSlotBeyondTheTolerance) {
    // Three cells: stride 4, so slot 3 of every direction is padding and compared too.
    const std::uint64_t stride = 4;
    // Slots run direction by direction: slot s belongs to direction s / 4 and cell s % 4, 76 slots
    // in all. The code depends on the direction too, so 0.05 is encoded for each direction.
    std::vector<std::uint16_t> cpu(19 * stride);
    for (std::size_t s = 0; s < cpu.size(); ++s) cpu[s] = encode_population(s / stride, 0.05f);
    float largest = 0.0f;
    EXPECT_TRUE(compare_population_codes("Fast AMR coarse step 1 level 0 step 1", cpu, cpu, stride, largest));
    EXPECT_EQ(largest, 0.0f);

    std::vector<std::uint16_t> gpu = cpu;
    gpu[2 * stride + 3] = 0x7E00;  // NaN in the padding slot of direction 2
    // The NaN sits in slot 2 · 4 + 3 = 11, which the message turns back into q = 11 / 4 = 2 and
    // cell = 11 % 4 = 3.
    const auto failed = compare_population_codes("Fast AMR coarse step 1 level 0 step 1", gpu, cpu, stride, largest);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Fast AMR coarse step 1 level 0 step 1: population slot 11 (cell 3, q 2) GPU NaN vs CPU " +
                                  shortest_f32_text(decode_population(2, cpu[11])));
    EXPECT_EQ(largest, 0.0f);  // NaN never raises the maximum
}

TEST(ComparePackedFields, ComparesVelocityAndDensityOffset) {
    const PackedField rest = *pack_macro_field(0.05f, 0.0f, 0.0f, 1.0f);
    const std::vector<PackedField> cpu{rest, rest};
    std::vector<PackedField> gpu = cpu;
    // Density is compared as its offset from 1, so a density of 1.001 shows up as about 0.001 in
    // the message.
    gpu[1] = *pack_macro_field(0.05f, 0.0f, 0.0f, 1.001f);
    float largest = 0.0f;
    const auto failed = compare_packed_fields("Mid AMR coarse step 2 level 1 step 1", gpu, cpu, largest);
    ASSERT_FALSE(failed);
    // rfind with position 0 is a starts-with test. It leaves the digits after 0.001 open, since
    // packing may round the offset.
    EXPECT_EQ(failed.error().rfind("Mid AMR coarse step 2 level 1 step 1: field cell 1 GPU 0.001", 0), 0u)
        << failed.error();
    EXPECT_NEAR(largest, 0.001f, 1e-5f);
}

TEST(ImpulseTotalBound, GrowsBy1e8PerCellWithImpulse) {
    // The first term is the float 0.00002f widened to double, hence the long literal. 1000 cells
    // add 1000 · 1e-8 = 0.00001.
    EXPECT_EQ(impulse_total_bound(0), 0.000019999999494757503);
    EXPECT_DOUBLE_EQ(impulse_total_bound(1000), 0.000019999999494757503 + 0.00001);
}

TEST(CompareLevelImpulses, ChecksCellsThenTotals) {
    struct Case {
        const char* name;
        std::vector<Vec3f> gpu;
        std::vector<Vec3f> cpu;
        std::vector<std::uint32_t> covered;
        std::string error;  // empty: passes
    };
    const float tol = kCheckedImpulseTolerance;
    // Totals are printed with nine decimals and the statistics with two, so in the last case a
    // difference of 0.00003 and a bound of 0.00002003 both read 0.00.
    const Case cases[] = {
        {"a difference equal to the tolerance passes", {{tol, 0, 0}}, {{0, 0, 0}}, {0}, ""},
        {"NaN fails", {{0, kNaN, 0}}, {{0, 0, 0}}, {0}, "P: impulse cell 0/1 GPU NaN vs CPU 0"},
        {"a covered cell is not compared", {{1, 1, 1}, {0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}, {1, 0}, ""},
        // Three cells each 0.00001 apart: every one within its tolerance, the sum 0.00003
        // beyond 0.00002 + 3e-8; no cell has impulse on the CPU side.
        {"total beyond its bound with no impulse: rms 0",
         {{0.00001f, 0, 0}, {0.00001f, 0, 0}, {0.00001f, 0, 0}},
         {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
         {0, 0, 0},
         "P: total impulse axis 0 GPU 0.000030000 vs CPU 0.000000000 (difference 0.00 > bound 0.00, 3 cells, 0 with "
         "impulse; per cell max 0.00, rms 0.00, sqrt(n)*rms 0.00)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float largest = 0.0f;
        const auto result = compare_level_impulses("P", c.gpu, c.cpu, c.covered, largest);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(CompareLevelImpulses, ReturnsTheGpuTotalsOfComputedCells) {
    // Cells 0 and 2 add up to (1.5, 2.0, 2.0); counting the covered cell 1 would give (6.5, 7.0,
    // 7.0). The same array stands on both sides, so no difference can end the call early.
    const std::vector<Vec3f> gpu{{1.0f, 2.0f, 3.0f}, {5.0f, 5.0f, 5.0f}, {0.5f, 0.0f, -1.0f}};
    const std::vector<std::uint32_t> covered{0, 1, 0};
    float largest = 0.0f;
    const auto totals = compare_level_impulses("P", gpu, gpu, covered, largest);
    ASSERT_TRUE(totals);
    EXPECT_EQ(*totals, (std::array<double, 3>{1.5, 2.0, 2.0}));
}

TEST(ExpectedFilterScale, FallsFromTwoAtTheFacesToOneAt25Cells) {
    // 60 cells along every axis; cell (30, 30, 30) is 29 cells from every face.
    struct Case {
        const char* name;
        FilterScaleLevel level;
        std::array<std::uint32_t, 3> cell;
        float expected;
    };
    // After the dimensions come the switch, the floor flag and the symmetry flag. The last two
    // take the y = 0 and the z = 0 face out of the distance.
    const FilterScaleLevel on{{60, 60, 60}, true, false, false};
    // With d the distance in cells to the nearest face that counts, the expected values fit 2 - (d
    // - 1) / 24 held between 1 and 2: d = 13 gives 2 - 12 / 24 = 1.5. From the far face, x = 46
    // gives d = 59 - 46 = 13.
    const Case cases[] = {
        {"on a face", on, {0, 30, 30}, 2.0f},
        {"d = 1", on, {30, 1, 30}, 2.0f},
        {"d = 13", on, {30, 30, 13}, 1.5f},
        {"d = 13 from the far face", on, {60 - 1 - 13, 30, 30}, 1.5f},
        {"d = 25", on, {30, 30, 25}, 1.0f},
        {"deep inside", on, {30, 30, 30}, 1.0f},
        {"floor face does not count", {{60, 60, 60}, true, true, false}, {30, 0, 30}, 1.0f},
        {"symmetry face does not count", {{60, 60, 60}, true, false, true}, {30, 30, 13}, 1.0f},
        {"switch off", {{60, 60, 60}, false, false, false}, {0, 0, 0}, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(expected_filter_scale(c.level, c.cell[0], c.cell[1], c.cell[2]), c.expected);
    }
}

TEST(CompareFilterScale, CountsComputedCellsAndNamesAMismatch) {
    const FilterScaleLevel off{{2, 2, 1}, false, false, false};
    float largest = 0.0f;
    // With the switch off the expected scale is 1. Cell 1 is covered, so its 7 is ignored and 3 of
    // the 4 cells are counted.
    const std::vector<std::uint32_t> covered{0, 1, 0, 0};
    const auto counted = compare_filter_scale("Mid AMR level 1 first step", off, std::vector<float>{1, 7, 1, 1},
                                              covered, largest);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(*counted, 3u);

    const auto failed = compare_filter_scale("Mid AMR level 1 first step", off, std::vector<float>{1, 1, 1, 2},
                                             covered, largest);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Mid AMR level 1 first step: filter scale cell 3 [1, 1, 0] GPU 2 vs CPU 1");

    // Five entries on a 2 × 2 × 1 grid: cell 4 would have z = 4 / 4 = 1, outside the grid. This
    // error comes without the caller's prefix.
    const std::vector<std::uint32_t> beyond{0, 0, 0, 0, 0};
    const auto outside = compare_filter_scale("P", off, std::vector<float>(5, 1.0f), beyond, largest);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "filter scale coordinate");
}

}  // namespace
}  // namespace kestrum
