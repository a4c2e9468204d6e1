// The uniform block of a Precise level: its layout against the WGSL struct, and the values
// a level gets from the run description, its own input and the switches.
#include "precise/precise_params.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/precise_tuning.hpp"
#include "precise/precise_ab_wgsl.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"
#include "wgsl/reader/parser.hpp"
#include "wgsl/resolver/resolver.hpp"

namespace kestrum {
namespace {

using Vec4 = PreciseVec4;

// The switches the block reads, cleared for each test.
class PreciseParamsTest : public ::testing::Test {
protected:
    // The environment members below are already constructed when this runs, so the reset happens
    // with the switches cleared. The second reset keeps changed tuning from reaching later tests
    // in the same process.
    void SetUp() override { test::reset_precise_tuning(); }
    void TearDown() override { test::reset_precise_tuning(); }

    ScopedEnv walls_{"KESTRUM_WALLS", nullptr};
    ScopedEnv wale_{"KESTRUM_WALE", nullptr};
    ScopedEnv wall_mode_{"KESTRUM_WALLMODE", nullptr};
    ScopedEnv reference_{"KESTRUM_IMEM_VEL_G_REFMM", nullptr};
    ScopedEnv gain_{"KESTRUM_IMEM_VEL_G", nullptr};
    ScopedEnv height_{"KESTRUM_IMEM_YS_MM", nullptr};
};

// The lengths and the relaxation time are exact in binary, and so are the results of doubling them
// or subtracting 0.5. That lets the tests below compare most of the block with EXPECT_EQ instead
// of a tolerance.
PreciseRunDescription sample_run() {
    PreciseRunDescription run;
    run.tau = 0.625;
    run.body_centre = {10.25, 3.5, 7.0};
    run.finest_cell_mm = 1.5;
    run.lattice_inflow = 0.04f;
    run.coarse_cells_per_length = 32.0f;
    run.sa_on = true;
    return run;
}

// Sets nothing but the cell counts. The origin keeps its default of zero, so a position on this
// level is simply the coarse position minus 0.5.
PreciseLevelInput coarse_level() {
    PreciseLevelInput level;
    level.dims = {6, 5, 4};
    return level;
}

// Level 1 over the parent box from (4, 0, 1), touching what `flags` says.
PreciseLevelInput refined_level(std::uint32_t flags) {
    // The doubled positions that the tests expect follow from the origin set here, which is the
    // low corner of the parent box. The dims are given by hand and arrive unchanged in the block.
    PreciseLevelInput level;
    level.has_parent_box = 1;
    level.parent_box = {{4, 0, 1}, {9, 3, 5}};
    level.box_flags = flags;
    level.origin = {4.0, 0.0, 1.0};
    level.dims = {16, 10, 14};
    return level;
}

// Equal within four units in the last place per component: for values computed in double
// and stored as floats.
void expect_close(const Vec4& got, const Vec4& expected, const std::string& what) {
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], expected[i]) << what << " component " << i;
}

// For calls that should succeed. On an error it records a failure and hands back a default block,
// so the caller can go on reading fields without touching an empty result. The 21 ends up in
// off2[3], and the layout fields are left at their defaults; a test that expects an error or needs
// its own layout calls precise_level_params directly.
PreciseParams params_of(const PreciseRunDescription& run, const PreciseLevelInput& level, std::size_t index = 0,
                        std::size_t count = 1) {
    auto params = precise_level_params(run, level, index, count, 21, {});
    EXPECT_TRUE(params) << params.error();
    return params ? *params : PreciseParams{};
}

// Guards the agreement between the C++ block, which is uploaded as raw bytes, and the struct the
// kernels read. A member added, moved or resized on one side alone would make the kernels read
// wrong values without an error, so names, offsets and sizes are compared against the parsed
// kernel text.
TEST(PreciseParamsLayout, MatchesTheWgslStructWordForWord) {
    wgsl::Program program;
    wgsl::Diagnostics diags;
    // The kernels' own declaration, the one every Precise pipeline reads the block through.
    const std::string_view ab = kPreciseAbText;
    const std::size_t start = ab.find("struct Params");
    ASSERT_NE(start, std::string_view::npos);
    // The first closing brace ends the struct, which holds as long as its body contains no braces
    // of its own.
    const std::size_t end = ab.find('}', start);
    ASSERT_NE(end, std::string_view::npos);
    // The added uniform variable makes this fragment a module in which the struct is used in the
    // uniform address space, as it is in the kernels.
    const std::string text = std::string(ab.substr(start, end + 1 - start)) + "\n@group(0) @binding(0) var<uniform> p: Params;\n";
    wgsl::parse_module(text, program, diags);
    if (!diags.failed()) wgsl::check_module(program, diags);
    ASSERT_FALSE(diags.failed());
    const wgsl::Type* params = nullptr;
    for (const auto& d : program.decls)
        if (d->kind == wgsl::DeclKind::Struct && d->name == "Params") params = d->type;
    ASSERT_TRUE(params);
    // Thirteen single vectors plus the 17 vectors of wh make 30 vectors of 16 bytes, 480 in all.
    EXPECT_EQ(wgsl::size_of(params), 480u);
    // Must stay in the order of the WGSL declaration, because the loop below pairs the two lists
    // by index.
    const std::pair<const char*, std::size_t> members[] = {
        {"dims", offsetof(PreciseParams, dims)},   {"fluid", offsetof(PreciseParams, fluid)},
        {"body", offsetof(PreciseParams, body)},   {"test", offsetof(PreciseParams, test)},
        {"clo", offsetof(PreciseParams, clo)},     {"chi", offsetof(PreciseParams, chi)},
        {"plo", offsetof(PreciseParams, plo)},     {"phi", offsetof(PreciseParams, phi)},
        {"off", offsetof(PreciseParams, off)},     {"model", offsetof(PreciseParams, model)},
        {"wall", offsetof(PreciseParams, wall)},   {"off2", offsetof(PreciseParams, off2)},
        {"live", offsetof(PreciseParams, live)},   {"wh", offsetof(PreciseParams, wh)},
    };
    // Has to stop the test on a mismatch, since the loop indexes the parsed members with this
    // table's length.
    ASSERT_EQ(params->members.size(), std::size(members));
    for (std::size_t i = 0; i < std::size(members); ++i) {
        EXPECT_EQ(params->members[i].name, members[i].first);
        EXPECT_EQ(params->members[i].offset, members[i].second) << members[i].first;
        // Each member before wh is one 16-byte vector, so member i starts at 16 i and wh, the last
        // one, starts at 16 x 13 = 208.
        EXPECT_EQ(params->members[i].offset, 16 * i) << members[i].first;
    }
    EXPECT_EQ(wgsl::size_of(params->members.back().type), 17u * 16u);
}

TEST(PreciseParamsLayout, BytesAreLittleEndianAtTheMembersOffsets) {
    PreciseParams params;
    params.dims[0] = 0x04030201u;
    params.test[1] = 2.0f;               // 0x40000000
    params.off2[3] = 0xa0b0c0d0u;
    params.wh[16][3] = -1.0f;            // 0xbf800000
    // The byte positions follow from the layout: test is member 3, so test[1] is at 48 + 4 = 52;
    // off2 is member 11, so off2[3] is at 176 + 12 = 188; wh[16][3] is at 208 + 256 + 12 = 476,
    // the last word of the block.
    const auto bytes = precise_params_bytes(params);
    const auto at = [&](std::size_t i) { return std::to_integer<unsigned>(bytes[i]); };
    EXPECT_EQ(std::vector<unsigned>({at(0), at(1), at(2), at(3)}), std::vector<unsigned>({1, 2, 3, 4}));
    EXPECT_EQ(std::vector<unsigned>({at(52), at(53), at(54), at(55)}), std::vector<unsigned>({0, 0, 0, 0x40}));
    EXPECT_EQ(std::vector<unsigned>({at(188), at(189), at(190), at(191)}),
              std::vector<unsigned>({0xd0, 0xc0, 0xb0, 0xa0}));
    EXPECT_EQ(std::vector<unsigned>({at(476), at(477), at(478), at(479)}),
              std::vector<unsigned>({0, 0, 0x80, 0xbf}));
}

TEST(PreciseParamsLayout, EveryWordLandsAtItsMembersOffset) {
    // Distinct words everywhere; on a little-endian host the block's own bytes are the upload.
    static_assert(std::endian::native == std::endian::little);
    std::array<std::uint32_t, kPreciseParamsBytes / 4> words{};
    // Word i carries its index in the low bytes and a different non-zero top byte; word 2, for
    // example, is 0x03000002. A word written to the wrong place or with its bytes reversed
    // therefore cannot match.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0x01000000u * (i % 251 + 1) + static_cast<std::uint32_t>(i);
    // bit_cast compiles only if both sides have the same size, so this line also ties
    // sizeof(PreciseParams) to the upload size.
    const auto params = std::bit_cast<PreciseParams>(words);
    const auto bytes = precise_params_bytes(params);
    EXPECT_EQ(std::memcmp(bytes.data(), words.data(), bytes.size()), 0);
}

TEST_F(PreciseParamsTest, SingleLevelWithDefaults) {
    // One level and no overrides, so this is the baseline that the switch tests below change one
    // vector at a time. The layout vectors stay zero because params_of passes none.
    const PreciseParams p = params_of(sample_run(), coarse_level());
    const Vec4 zero{};
    for (const Vec4* layout : {&p.clo, &p.chi, &p.plo, &p.phi, &p.live}) EXPECT_EQ(*layout, zero);
    EXPECT_EQ(p.off, (PreciseUVec4{0, 0, 0, 0}));
    EXPECT_EQ(p.off2, (PreciseUVec4{0, 0, 0, 21}));
    EXPECT_EQ(p.dims, (PreciseUVec4{6, 5, 4, 0}));
    EXPECT_EQ(p.fluid, (Vec4{0.04f, 0.625f, 0.0f, 32.0f}));
    // The first three components are the body centre (10.25, 3.5, 7) minus 0.5, with no scaling on
    // a coarse level.
    EXPECT_EQ(p.body, (Vec4{9.75f, 3.0f, 6.5f, 3.0f}));
    EXPECT_EQ(p.test, (Vec4{0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(p.model, (Vec4{1.0f, 0.0f, 0.05f, 3.0f}));
    EXPECT_EQ(p.wall, (Vec4{1.0f, 0.5f, 2.0f, 0.0f}));
    for (const Vec4& entry : p.wh) EXPECT_EQ(entry, zero);
}

TEST_F(PreciseParamsTest, SwitchesAndFlagsOfTheCoarseLevel) {
    // One change to the run or one environment variable per row, or both, and the one vector in
    // which the result must show. The change is a plain function pointer, so its lambdas cannot
    // capture anything.
    struct Case {
        const char* what;
        void (*change)(PreciseRunDescription&);
        const char* variable;
        const char* value;
        int member;  // 0 test, 1 model, 2 wall
        Vec4 expected;
    };
    const auto keep = [](PreciseRunDescription&) {};
    // Rows that look alike differ in how a switch is read. The WALE switch is on when unset, off
    // for "0" and also off for the empty text, while a byte that is not valid text counts as
    // unset. The walls switch picks the kind of wall but does nothing unless the run has tunnel
    // walls. A moving floor also puts the inflow speed 0.04 in the last component.
    const Case cases[] = {
        {"SA off", [](PreciseRunDescription& r) { r.sa_on = false; }, nullptr, nullptr, 2, {1.0f, 0.5f, 0.0f, 0.0f}},
        {"unreadable wall mode", keep, "KESTRUM_WALLMODE", "abc", 2, {1.0f, 0.5f, 2.0f, 0.0f}},
        {"wall mode 3", keep, "KESTRUM_WALLMODE", "3", 2, {3.0f, 0.5f, 2.0f, 0.0f}},
        {"Smagorinsky instead of WALE", keep, "KESTRUM_WALE", "0", 1, {0.0f, 0.0f, 0.05f, 3.0f}},
        {"WALE switch set to the empty text", keep, "KESTRUM_WALE", "", 1, {0.0f, 0.0f, 0.05f, 3.0f}},
        {"WALE switch that is not text reads as unset", keep, "KESTRUM_WALE", "\xff", 1, {1.0f, 0.0f, 0.05f, 3.0f}},
        {"no-slip floor", [](PreciseRunDescription& r) { r.floor = FloorKind::no_slip; }, nullptr, nullptr, 0,
         {0.0f, 1.0f, 0.0f, 0.0f}},
        {"stationary floor", [](PreciseRunDescription& r) { r.floor = FloorKind::stationary; }, nullptr, nullptr, 0,
         {0.0f, 3.0f, 0.0f, 0.0f}},
        {"moving floor", [](PreciseRunDescription& r) { r.floor = FloorKind::moving; }, nullptr, nullptr, 0,
         {0.0f, 2.0f, 0.0f, 0.04f}},
        {"tunnel walls", [](PreciseRunDescription& r) { r.tunnel_walls = true; }, nullptr, nullptr, 0,
         {0.0f, 0.0f, 1.0f, 0.0f}},
        {"side walls only", [](PreciseRunDescription& r) { r.tunnel_walls = true; }, "KESTRUM_WALLS", "2", 0,
         {0.0f, 0.0f, 2.0f, 0.0f}},
        {"walls switch without the walls flag", keep, "KESTRUM_WALLS", "2", 0, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"symmetry plane", [](PreciseRunDescription& r) { r.symmetry = true; }, nullptr, nullptr, 0,
         {1.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        PreciseRunDescription run = sample_run();
        c.change(run);
        // Constructed only for rows that name a variable, and destroyed at the end of each pass,
        // so a setting does not reach the next row.
        std::optional<ScopedEnv> setting;
        if (c.variable) setting.emplace(c.variable, c.value);
        const PreciseParams p = params_of(run, coarse_level());
        const Vec4& got = c.member == 0 ? p.test : c.member == 1 ? p.model : p.wall;
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(PreciseParamsTest, SmagorinskyConstantThatIsNotANumberGivesZero) {
    // A NaN is unequal to itself, so the check against 0 would fail if the value were passed on.
    // The second half stores 0.125, which is exact as a float, to show that an ordinary value does
    // come through.
    precise_tuning().smag_cs.store(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(params_of(sample_run(), coarse_level()).model[2], 0.0f);
    precise_tuning().smag_cs.store(0.125);
    EXPECT_EQ(params_of(sample_run(), coarse_level()).model[2], 0.125f);
}

TEST_F(PreciseParamsTest, RefinedLevelScalesAndKeepsOnlyTheBoundariesItsBoxReaches) {
    PreciseRunDescription run = sample_run();
    // The run asks for all three boundaries, so what is missing from the result was dropped
    // because of the box flags. Tunnel walls are dropped in all four rows: no combination of the
    // two flags gives a refined level a non-zero third component.
    run.symmetry = true;
    run.tunnel_walls = true;
    run.floor = FloorKind::moving;
    struct Case {
        std::uint32_t flags;
        Vec4 test;
    };
    const Case cases[] = {
        {0, {0.0f, 0.0f, 0.0f, 0.0f}},
        {kBoxTouchesFloor, {0.0f, 2.0f, 0.0f, 0.04f}},
        {kBoxTouchesSymmetry, {1.0f, 0.0f, 0.0f, 0.0f}},
        {kBoxTouchesFloor | kBoxTouchesSymmetry, {1.0f, 2.0f, 0.0f, 0.04f}},
    };
    for (const Case& c : cases) {
        const PreciseParams p = params_of(run, refined_level(c.flags), 1, 2);
        EXPECT_EQ(p.test, c.test) << c.flags;
        EXPECT_EQ(p.dims, (PreciseUVec4{16, 10, 14, 3}));
        // Relaxation time 2 (0.625 - 0.5) + 0.5, reference length 2 x 32 cells.
        EXPECT_EQ(p.fluid, (Vec4{0.04f, 0.75f, 0.0f, 64.0f}));
        // (c - o) 2 - 0.5 for c = (10.25, 3.5, 7), o = (4, 0, 1).
        EXPECT_EQ(p.body, (Vec4{12.0f, 6.5f, 11.5f, 3.0f}));
    }
}

// The centre shifts by j in x and z, so an entry stored in another wheel's place is noticed. The
// axis has unit length, 0.36 + 0.64 = 1.
PreciseWheelRecord wheel(int j) {
    PreciseWheelRecord w;
    w.centre = {10.0 + j, 1.5, 3.0 + j};
    w.axis = {0.0, 0.6, 0.8};
    w.radius = 2.0;
    w.half_width = 0.5;
    return w;
}

TEST_F(PreciseParamsTest, EightWheelsFillTheTableAndANinthIsLeftOut) {
    PreciseRunDescription run = sample_run();
    for (int j = 0; j < 9; ++j) run.wheels.push_back(wheel(j));
    struct Case {
        std::size_t level;
        PreciseLevelInput input;
    };
    const Case cases[] = {{0, coarse_level()}, {1, refined_level(kBoxTouchesFloor)}};
    for (const Case& c : cases) {
        const PreciseParams p = params_of(run, c.input, c.level, 2);
        EXPECT_EQ(p.wh[0][0], 8.0f);
        // Wheel j occupies wh[1 + 2j] and wh[2 + 2j] behind the count in wh[0]. Wheel 7 therefore
        // takes 15 and 16, which fills the 17 vectors and leaves no place for a ninth.
        for (int j = 0; j < 8; ++j) {
            const float fj = static_cast<float>(j);
            if (c.level == 0) {
                // Centre - 0.5, radius; axis u / radius = 0.02 axis, half width.
                EXPECT_EQ(p.wh[1 + 2 * j], (Vec4{9.5f + fj, 1.0f, 2.5f + fj, 2.0f})) << j;
                // The first vector is exact in binary and compared as such. The scaled axis is
                // not, because 0.04 / 2 x 0.6 is rounded on the way to float, hence the looser
                // comparison.
                expect_close(p.wh[2 + 2 * j], {0.0f, 0.012f, 0.016f, 0.5f}, std::to_string(j));
            } else {
                // (centre - (4, 0, 1)) 2 - 0.5, radius 4 cells; u / 4 = 0.01; half width 1.
                EXPECT_EQ(p.wh[1 + 2 * j], (Vec4{11.5f + 2 * fj, 2.5f, 3.5f + 2 * fj, 4.0f})) << j;
                expect_close(p.wh[2 + 2 * j], {0.0f, 0.006f, 0.008f, 1.0f}, std::to_string(j));
            }
        }
    }
}

TEST_F(PreciseParamsTest, ProbeHeightInFinestCells) {
    // The height is given in millimetres and stored in finest cells: 3 / 1.5 = 2. It goes into the
    // last component of the shared slot, which is free here because a single wheel uses only wh[1]
    // and wh[2].
    ScopedEnv height("KESTRUM_IMEM_YS_MM", "3");
    PreciseRunDescription run = sample_run();
    run.wheels.push_back(wheel(0));
    testing::internal::CaptureStdout();
    const PreciseParams p = params_of(run, coarse_level());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "wandproef: meetpunt wandmodel op 3 mm = 2.00 fijnste cellen (1.500 mm)\n");
    EXPECT_EQ(p.wh[kPreciseSharedSlot], (Vec4{0.0f, 0.0f, 0.0f, 2.0f}));
    // The wheel keeps its own entries.
    EXPECT_EQ(p.wh[1], (Vec4{9.5f, 1.0f, 2.5f, 2.0f}));
}

TEST_F(PreciseParamsTest, GainPerLevelDoublesTowardsTheCoarseLevelAndOnlyTheFinestPrints) {
    ScopedEnv reference("KESTRUM_IMEM_VEL_G_REFMM", "3");
    const PreciseRunDescription run = sample_run();
    // Three levels, finest 1.5 mm: h = 6, 3, 1.5 mm; G h / R with G 0.02, R 3.
    const float expected[] = {0.04f, 0.02f, 0.01f};
    // The cell size is the finest one doubled for each level above it, so level 0 of three has 1.5
    // x 4 = 6 mm and a gain of 0.02 x 6 / 3 = 0.04. The message must appear once per run, so the
    // two coarser levels have to print nothing.
    for (std::size_t level = 0; level < 3; ++level) {
        testing::internal::CaptureStdout();
        const PreciseParams p = params_of(run, level == 0 ? coarse_level() : refined_level(0), level, 3);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_FLOAT_EQ(p.wh[kPreciseSharedSlot][2], expected[level]) << level;
        EXPECT_EQ(p.wh[kPreciseSharedSlot][3], 0.0f);
        EXPECT_EQ(printed, level == 2 ? "wandproef: regelaar G per laag, fijnste 0.0100 (G 0.02 x 1.500/3 mm)\n" : "")
            << level;
    }
}

TEST_F(PreciseParamsTest, GainSwitchReadings) {
    struct Case {
        const char* reference;
        const char* gain;
        float expected;
    };
    // An unreadable gain is not treated like a missing one: "fast" gives 0.2, so 0.2 x 1.5 / 3 =
    // 0.1, whereas the unset gain in the test above is 0.02. Without a positive reference size the
    // per-level gain stays 0.
    const Case cases[] = {
        {"3", "0.06", 0.03f},  // 0.06 x 1.5 / 3
        {"3", "fast", 0.1f},   // an unreadable gain is 0.2
        {"0", nullptr, 0.0f},  // a reference size must be above 0
        {"-3", nullptr, 0.0f},
        {"mm", nullptr, 0.0f},
    };
    for (const Case& c : cases) {
        ScopedEnv reference("KESTRUM_IMEM_VEL_G_REFMM", c.reference);
        ScopedEnv gain("KESTRUM_IMEM_VEL_G", c.gain);
        testing::internal::CaptureStdout();
        const PreciseParams p = params_of(sample_run(), coarse_level());
        // The text is thrown away, but the capture still has to be closed, because GoogleTest
        // allows one stdout capture at a time and the next row opens another.
        testing::internal::GetCapturedStdout();
        EXPECT_FLOAT_EQ(p.wh[kPreciseSharedSlot][2], c.expected) << c.reference << " " << (c.gain ? c.gain : "-");
    }
}

TEST_F(PreciseParamsTest, EightWheelsRefuseTheProbeHeightAndKeepTheirSlotFromTheGain) {
    PreciseRunDescription run = sample_run();
    for (int j = 0; j < 8; ++j) run.wheels.push_back(wheel(j));
    {
        // Lives in its own block so that the probe height is gone before the second half, which
        // expects the same eight wheels to be accepted. Seven wheels end at wh[14], while the
        // eighth needs wh[16], where the height would go.
        ScopedEnv height("KESTRUM_IMEM_YS_MM", "3");
        const auto p = precise_level_params(run, coarse_level(), 0, 1, 21, {});
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error(), "IMEM_YS_MM: hoogstens 7 wielen (wh[16] is bezet)");
    }
    // Without a probe height the eighth wheel's second vector is the shared slot, and a
    // per-level gain neither overwrites it nor stops the run.
    for (const char* reference : {static_cast<const char*>(nullptr), "3"}) {
        ScopedEnv gain("KESTRUM_IMEM_VEL_G_REFMM", reference);
        testing::internal::CaptureStdout();
        const PreciseParams p = params_of(run, coarse_level());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << (reference ? reference : "-");
        expect_close(p.wh[kPreciseSharedSlot], {0.0f, 0.012f, 0.016f, 0.5f}, "shared slot");
    }
}

TEST_F(PreciseParamsTest, LayoutFieldsArePassedThrough) {
    // The numbers differ within each vector and from one vector's coordinates to the next, so
    // swapped fields or components show up.
    PreciseLayoutFields layout;
    layout.clo = {1, 2, 3, 1};
    layout.chi = {4, 5, 6, 3};
    layout.plo = {7, 8, 9, 1};
    layout.phi = {10, 11, 12, 2};
    layout.off = {13, 14, 15, 16};
    layout.off2 = {17, 18, 19};
    // off2 takes its first three components from the layout and its fourth from the separate
    // argument, here 40.
    const auto p = precise_level_params(sample_run(), refined_level(3), 1, 2, 40, layout);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->clo, layout.clo);
    EXPECT_EQ(p->chi, layout.chi);
    EXPECT_EQ(p->plo, layout.plo);
    EXPECT_EQ(p->phi, layout.phi);
    EXPECT_EQ(p->off, layout.off);
    EXPECT_EQ(p->off2, (PreciseUVec4{17, 18, 19, 40}));
}

}  // namespace
}  // namespace kestrum
