// The SA transport's set-up on the CPU: sub-steps, tables, initial state, uniforms, summary line
// and constant replacements; and the CPU reference of one pass against hand calculations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/binary16.hpp"
#include "core/pack_byte_words.hpp"
#include "core/precise_tuning.hpp"
#include "lbm/d3q19.hpp"
#include "precise/precise_options.hpp"
#include "precise/precise_sa3d.hpp"
#include "precise/sa3d_reference.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"

namespace kestrum {
namespace {

// Checks the functions that prepare the SA pass against small inputs with known answers, then the
// CPU reference of the pass against formulas worked out in the tests. The set-up tests call one
// function each and compare words, text or error messages; byte_of reads their packed tables,
// lowest byte first. The reference tests fill a Box, turn it into an input with input(), and ask
// for single cells or a whole pass. Tests that depend on tuning or environment variables set them
// first, since both are shared by the process.
std::uint8_t byte_of(const std::vector<std::uint32_t>& words, std::size_t i) {
    return static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
}

// One coarse step is 2^(levels - 1) finest steps, and n_sub · dt must equal that. Up to 4 they fit
// in one pass; 7 levels have 64, which gives 16 passes of 4.
TEST(PreciseSa3d, SubStepsCoverOneCoarseStepAtMostFourFinestStepsEach) {
    struct Case {
        std::size_t levels;
        std::uint32_t n_sub;
        double dt;
    };
    for (const Case c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{3, 1, 4}, Case{4, 2, 4}, Case{5, 4, 4}, Case{7, 16, 4}}) {
        const SaSubSteps s = sa_sub_steps(c.levels);
        EXPECT_EQ(s.n_sub, c.n_sub) << c.levels;
        EXPECT_EQ(s.dt, c.dt) << c.levels;
    }
    // ν = (τ - 0.5) / 3 on the coarsest level, doubled for each finer one: 0.06 / 3 = 0.02, and
    // with three levels 0.02 · 4 = 0.08.
    EXPECT_NEAR(sa_finest_viscosity(1, 0.56), 0.02, 1e-15);
    EXPECT_NEAR(sa_finest_viscosity(3, 0.56), 0.08, 1e-15);
    EXPECT_DOUBLE_EQ(sa_finest_viscosity(1, 0.5), 1e-9);  // never zero: ν̃/ν must stay finite
}

TEST(PreciseSa3d, BytesPackLowestFirstWithAZeroPaddedLastWord) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
    EXPECT_EQ(pack_byte_words(bytes), (std::vector<std::uint32_t>{0x04030201u, 0x05u}));
    EXPECT_TRUE(pack_byte_words({}).empty());
}

TEST(PreciseSa3d, SlotOrderPutsEachSlottedCellsByteAtItsPhysicalIndex) {
    // Three dense cells with bytes 5, 8, 12; the first in slot 1 place 3, the third in slot 2
    // place 0, the second without a slot.
    const std::vector<std::uint32_t> dense = pack_byte_words(std::vector<std::uint8_t>{5, 8, 12});
    const std::vector<std::uint32_t> physical{64 + 3, kNoSlotCell, 128};
    // Three slots, counting slot 0, hold 3 · 64 = 192 bytes, or 48 words.
    const auto words = sa_slot_order_distance(dense, physical, 3);
    ASSERT_TRUE(words.has_value()) << words.error();
    ASSERT_EQ(words->size(), 48u);
    // Looks at the whole table, so the byte 8 of the cell without a slot would show up wherever it
    // was put.
    for (std::size_t i = 0; i < 192; ++i) {
        const std::uint8_t expected = i == 67 ? 5 : i == 128 ? 12 : 0;
        EXPECT_EQ(byte_of(*words, i), expected) << i;
    }
    // 192 is one past the last index, 191. The function has to report an error instead of writing
    // outside the table.
    const std::vector<std::uint32_t> past{192, kNoSlotCell, 0};
    EXPECT_FALSE(sa_slot_order_distance(dense, past, 3).has_value());
}

TEST(PreciseSa3d, RansLayerGrowsFromTheModelsFront) {
    const std::uint32_t nx = 120;
    std::vector<std::uint32_t> mask(nx * 2, 0);
    mask[nx + 10] = 1;  // the front at x = 10, on the second row
    // A second solid cell further downstream, which must not move the front.
    mask[nx + 40] = 1;
    const auto table = rans_layer_table(mask, nx, 2000.0);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->size(), 60u);
    for (std::uint32_t x = 0; x <= 10; ++x) EXPECT_EQ(byte_of(*table, x), 0) << x;
    // The bytes are tenths of a cell: 10 cells behind the front the layer is 0.5 cells thick, and
    // 100 cells behind it 3.2.
    EXPECT_EQ(byte_of(*table, 20), 5);
    EXPECT_EQ(byte_of(*table, 110), 32);
    EXPECT_EQ(byte_of(*table, nx + 110), 32);  // every row alike
    // Far downstream at a low Reynolds number the layer would be 371 cells thick: the byte saturates.
    std::vector<std::uint32_t> long_mask(4000, 0);
    long_mask[0] = 1;
    const auto saturated = rans_layer_table(long_mask, 4000, 1.0);
    ASSERT_TRUE(saturated.has_value());
    EXPECT_EQ(byte_of(*saturated, 3999), 255);
    // Wall cells (2) without a solid cell (1) give no front to grow from, so there is no table.
    EXPECT_FALSE(rans_layer_table(std::vector<std::uint32_t>(8, 2), 4, 2000.0).has_value());
}

// 3ν / (16ν) = 0.1875 = 1.5 · 2^-3 whatever ν is, and its binary16 code is 0x3200. With 5 cells
// the unused high half of each third word is filled as well. The 32-bit form stores 3ν itself, one
// word a cell.
TEST(PreciseSa3d, InitialStateHoldsThreeNuInBothHalves) {
    const double nu = 0.02;
    const auto half = sa_initial_state(5, false, nu);
    ASSERT_EQ(half.size(), 6u);  // two halves of ceil(5 / 2) words
    for (const std::uint32_t w : half) EXPECT_EQ(w, 0x32003200u);
    EXPECT_FLOAT_EQ(half_bits_to_float(0x3200) * 16.0f * float(nu), float(3 * nu));
    const auto full = sa_initial_state(5, true, nu);
    ASSERT_EQ(full.size(), 10u);
    for (const std::uint32_t w : full) EXPECT_EQ(std::bit_cast<float>(w), 0.06f);
}

// The offsets pin four 16-byte vectors, the layout the shader reads. For 315 cells a half has 158
// words, so the first uniform reads at 0 and writes at 158, the second the reverse, and both find
// the distance table at 316.
TEST(PreciseSa3d, UniformsDifferOnlyInTheHalvesTheyReadAndWrite) {
    EXPECT_EQ(offsetof(PreciseSaUniform, a), 16u);
    EXPECT_EQ(offsetof(PreciseSaUniform, b), 32u);
    EXPECT_EQ(offsetof(PreciseSaUniform, o), 48u);
    const SaUniformInputs in{{9, 7, 5}, true, 4.0, 0.02, 0.65, true, 158, 0, -2.0f};
    const auto [a, b] = sa_uniforms(in);
    EXPECT_EQ(a.dims, (std::array<std::uint32_t, 4>{9, 7, 5, 1}));
    EXPECT_EQ(a.a, (std::array<float, 4>{4.0f, 0.02f, 0.65f, 0.05f}));
    EXPECT_EQ(a.b, (std::array<float, 4>{0.0f, 0.06f, 1.0f, 0.0f}));
    // The last word carries the bits of a float in an integer vector; converting the number
    // instead would give the shader another value.
    EXPECT_EQ(a.o, (std::array<std::uint32_t, 4>{0, 158, 316, std::bit_cast<std::uint32_t>(-2.0f)}));
    EXPECT_EQ(b.o, (std::array<std::uint32_t, 4>{158, 0, 316, std::bit_cast<std::uint32_t>(-2.0f)}));
    EXPECT_EQ(b.dims, a.dims);
    EXPECT_EQ(b.a, a.a);
    const auto sparse = sa_uniforms({{4, 4, 4}, false, 1.0, 0.02, 0.7, false, 32, 100, 0.0f});
    // The reverse case: an integer offset kept bit for bit in a float vector, so it has to be read
    // back with a bit cast.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sparse[0].b[3]), 100u);
    EXPECT_EQ(sparse[0].dims[3], 0u);
}

TEST(PreciseSa3d, SummaryLineAtTheInitialTuning) {
    // The collision suffix is made from the tuning, so values left by an earlier test would change
    // the expected text.
    test::reset_precise_tuning();
    EXPECT_EQ(sa_summary_line(0, 1, 2000, false, precise_collision_suffix()),
              "Precise SA RANS layer: factor 0, MASS_F 1, Re per cell 2000, off; collision HRR (sigma 0.98, wall 1, "
              "bulk-to-eq 1), Smagorinsky Cs 0.05, C_DES 0.65, sharp cos -1");
    EXPECT_EQ(sa_summary_line(2, 0.95, 1234.6, true, ""),
              "Precise SA RANS layer: factor 2, MASS_F 0.95, Re per cell 1235, on");
    // The reason in brackets appears for a positive factor without a layer. With a factor of 0 or
    // below the layer is simply off.
    EXPECT_EQ(sa_summary_line(2, 1, 10, false, ""),
              "Precise SA RANS layer: factor 2, MASS_F 1, Re per cell 10, off (no model cell)");
    EXPECT_EQ(sa_summary_line(-1, 1, 10, false, ""), "Precise SA RANS layer: factor -1, MASS_F 1, Re per cell 10, off");
}

TEST(PreciseSa3d, ConstantReplacementsOfTheText) {
    {
        const ScopedEnv def("KESTRUM_SADEF", nullptr);
        const auto plain = sa3d_text();
        ASSERT_TRUE(plain.has_value());
        // The replacement looks constants up by name in the text, so these declarations are what
        // KESTRUM_SADEF can act on. SA16 is an override and not a const, which is why setting it
        // fails below.
        for (const char* declared :
             {"const SA_SLA=false;", "const KAP=0.41;", "const CB1=0.1355;", "const CB2=0.622;", "const SIG=0.6666667;",
              "const CW2=0.3;", "const CV1=7.1;", "override SA16:bool"}) {
            EXPECT_NE(plain->find(declared), std::string::npos) << declared;
        }
        // The text must not use the f16 type, which in WGSL needs an optional device feature; the
        // 16-bit state has to work without it.
        EXPECT_EQ(plain->find("f16"), std::string::npos);
    }
    {
        const ScopedEnv def("KESTRUM_SADEF", "KAP=0.4;CB1=0.13;");
        ::testing::internal::CaptureStdout();
        const auto set = sa3d_text();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "wandproef: SA const KAP=0.4\nwandproef: SA const CB1=0.13\n");
        ASSERT_TRUE(set.has_value());
        EXPECT_NE(set->find("const KAP=0.4;"), std::string::npos);
        EXPECT_NE(set->find("const CB1=0.13;"), std::string::npos);
    }
    struct Bad {
        const char* value;
        const char* message;
    };
    // The three ways to fail: no equals sign, an unknown name, and a name that exists but is not
    // declared as a const.
    for (const Bad bad : {Bad{"X", "KESTRUM_SADEF: NAAM=waarde"}, Bad{"NOPE=1", "KESTRUM_SADEF: NOPE niet gevonden"},
                          Bad{"SA16=false", "KESTRUM_SADEF: SA16 niet gevonden"}}) {
        const ScopedEnv def("KESTRUM_SADEF", bad.value);
        const auto failed = sa3d_text();
        ASSERT_FALSE(failed.has_value()) << bad.value;
        EXPECT_EQ(failed.error(), bad.message);
    }
}

// ---- The CPU reference of one pass -------------------------------------------------------------

PackedField packed(float ux, float uy, float uz) { return *pack_macro_field(ux, uy, uz, 1.0f); }

// The arrays behind a reference input, with uniform start values: fluid at rest, no RANS layer,
// one distance byte for the whole grid. The byte counts tenths of a cell, so 5 means y = 0.5 and
// 255 means 25.5.
struct Box {
    GridDims dims;
    std::vector<PackedField> field;
    std::vector<std::uint32_t> mask;
    std::vector<std::uint8_t> distance;
    std::vector<std::uint8_t> rans;
    std::vector<float> nu_tilde;

    Box(GridDims d, float nt, std::uint8_t byte)
        : dims(d), field(d.cells(), packed(0, 0, 0)), mask(d.cells(), 0), distance(d.cells(), byte),
          rans(d.cells(), 0), nu_tilde(d.cells(), nt) {}
    // The mirror, the model, the layer factor and the bricks are not set here; a test that needs
    // them changes the returned input.
    Sa3dReferenceInput input(float nu, float dt) const {
        Sa3dReferenceInput in;
        in.dims = dims;
        in.dt = dt;
        in.nu = nu;
        in.field = field;
        in.mask = mask;
        in.distance = distance;
        in.rans = rans;
        in.nu_tilde = nu_tilde;
        return in;
    }
};

TEST(Sa3dReference, QuietUniformFlowOnlyDestroys) {
    // At rest, far from walls (byte 255: y = d̃ = 25.5), with no gradient: Ω = 0 makes S̃ its
    // floor, r = 10, f_w = g·(65/(g⁶+64))^(1/6) ≈ 65^(1/6), so ν̃ / (1 + dt·c_w1·f_w·ν̃/d̃²).
    const Box box({4, 4, 4}, 0.003f, 255);
    // Cell 21 is (1, 1, 1), so its six neighbours lie inside the grid.
    const auto in = box.input(0.001f, 1.0f);
    const Sa3dCellResult r = sa3d_reference_cell(in, 21);
    const double cw1 = 0.1355 / (0.41 * 0.41) + 1.622 / 0.6666667;
    const double expected = 0.003 / (1.0 + cw1 * std::pow(65.0, 1.0 / 6.0) * 0.003 / (25.5 * 25.5));
    // c_w1 is about 3.24, and the destruction lowers ν̃ by about 9e-8. The tolerance of 1e-9 is
    // small enough to notice if that term were missing.
    EXPECT_NEAR(r.nu_tilde, expected, 1e-9);
    const double chi = expected / 0.001;
    // ν_t is made from the new ν̃, not from the value at the start of the pass.
    EXPECT_NEAR(r.nu_t, expected * chi * chi * chi / (chi * chi * chi + 7.1 * 7.1 * 7.1), 1e-9);
}

TEST(Sa3dReference, SolidWallAndLimitCells) {
    Box box({4, 4, 4}, 0.003f, 5);
    box.mask[0] = 1;
    box.mask[1] = 2;
    box.field[2] = packed(0.3f, 0, 0);
    box.mask[2] = 2;
    const auto in = box.input(0.001f, 1.0f);
    const Sa3dCellResult solid = sa3d_reference_cell(in, 0);
    EXPECT_EQ(solid.nu_tilde, 0.0f);
    EXPECT_EQ(solid.nu_t, 0.0f);
    // A wall cell at rest: u_τ = √(ν·1e-9/0.5) stays in the viscous layer; ν̃ = κ·u_τ·0.5.
    const Sa3dCellResult still = sa3d_reference_cell(in, 1);
    // 1e-9 acts as the floor of the speed, so u_τ is about 1.4e-6 and ν̃ about 2.9e-7 rather than
    // zero.
    EXPECT_NEAR(still.nu_tilde, 0.41 * std::sqrt(0.001 * 1e-9 / 0.5) * 0.5, 1e-12);
    // Fast flow at a wall with a tiny viscosity: the log law would give far more than the limit.
    Sa3dReferenceInput thin = in;
    thin.nu = 1e-6f;
    // ν̃ = κ·u_τ·y reaches 0.05 at u_τ ≈ 0.0048 when y = 25.5, but would need about 0.24 at y =
    // 0.5. The larger distance is what brings this cell to the limit.
    const std::vector<std::uint8_t> far(64, 255);
    thin.distance = far;
    EXPECT_EQ(sa3d_reference_cell(thin, 2).nu_tilde, 0.05f);
}

TEST(Sa3dReference, DepartureOutsideTheGridKeepsTheCellsValue) {
    // A cell on the x = 0 face blown at +x by 5 cells a pass looks up x = -5: nothing there.
    Box box({4, 4, 4}, 0.003f, 255);
    box.field.assign(64, packed(5.0f, 0, 0));
    box.nu_tilde[1] = 0.004f;  // the +x neighbour differs; advection must not read it
    const auto in = box.input(0.001f, 1.0f);
    const float moved = sa3d_reference_cell(in, 0).nu_tilde;
    // Only diffusion from the +x neighbour and production from the (zero) vorticity remain.
    Box still = box;
    still.field.assign(64, packed(0, 0, 0));
    const float at_rest = sa3d_reference_cell(still.input(0.001f, 1.0f), 0).nu_tilde;
    EXPECT_NEAR(moved, at_rest, 1e-9f);
}

TEST(Sa3dReference, RansLayerChangesNothingUnderIddes) {
    Box box({6, 6, 6}, 0.003f, 20);
    // i % 6 is x, so the x velocity grows along x and the cell has a velocity gradient for the
    // length scale to act on.
    for (std::size_t i = 0; i < box.field.size(); ++i) box.field[i] = packed(0.5f * float(i % 6) / 6, 0.01f, 0);
    // 80 is 8.0 cells, and the factor 2 used below makes the layer 16 cells thick.
    box.rans.assign(box.rans.size(), 80);
    auto in = box.input(0.001f, 2.0f);
    in.iddes = true;
    const float without = sa3d_reference_cell(in, 100).nu_tilde;
    in.rans_factor = 2.0f;
    // An exact comparison: under IDDES the factor must not enter the arithmetic at all.
    EXPECT_EQ(sa3d_reference_cell(in, 100).nu_tilde, without);
    // Under DDES the layer (16 cells thick here, at y = 2) makes the cell pure RANS.
    in.iddes = false;
    const float rans = sa3d_reference_cell(in, 100).nu_tilde;
    in.rans_factor = 0.0f;
    EXPECT_NE(sa3d_reference_cell(in, 100).nu_tilde, rans);
}

TEST(Sa3dReference, OddCellCountLeavesTheLastHighHalfZero) {
    const Box box({3, 3, 3}, 0.003f, 255);
    const Sa3dPassResult r = sa3d_reference_pass(box.input(0.001f, 1.0f));
    // 27 cells take 14 words; cell 26 is in the low half of the last one.
    ASSERT_EQ(r.wlm.size(), 14u);
    EXPECT_NE(r.wlm.back() & 0xFFFFu, 0u);
    EXPECT_EQ(r.wlm.back() >> 16, 0u);
}

}  // namespace
}  // namespace kestrum
