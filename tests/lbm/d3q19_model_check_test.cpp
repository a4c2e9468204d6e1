/*
 * Feeds compare_checked_step hand-made GPU and CPU states of one step and checks the verdict, the
 * error text and the recorded maxima. CheckFixture builds both sides from the same values, so an
 * unchanged fixture matches exactly; a test then spoils entries on one side and calls compare. The
 * constructor copies the GPU side out as codes and bytes, so later edits to populations or fields
 * reach the CPU side alone. The last test checks total_force_bound by itself on small lists of
 * forces.
 */
#include "lbm/d3q19_model_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "lbm/d3q19_flow_gpu.hpp"

namespace kestrum {
namespace {

// A checked step as the GPU would have left it: the codes of the CPU populations in the
// storage arrangement after a step of parity p, the packed fields and the force records.
struct CheckFixture {
    GridDims dims;
    std::vector<D3q19Populations> populations;
    std::vector<PackedField> fields;
    std::vector<Vec3f> forces;
    std::vector<std::uint16_t> codes;
    std::vector<std::byte> field_bytes;
    std::vector<std::byte> force_bytes;

    // Velocity, density and force vary with the cell index, so data taken from the wrong cell
    // shows up as a difference: cell 7 gets u = 0.07, density 1.007 and a force of 0.007 in x. The
    // parity must agree with the step later given to compare.
    CheckFixture(GridDims d, std::uint32_t parity) : dims(d) {
        const std::uint64_t n = std::uint64_t{d.nx} * d.ny * d.nz;
        const std::uint64_t s = population_stride(n);
        // Slots that no cell fills below keep the start code; they are the padding of a grid whose
        // stride exceeds its cell count.
        codes.assign(19 * s, kModelStartCode);
        for (std::uint64_t x = 0; x < n; ++x) {
            const float u = 0.01f * static_cast<float>(x);
            D3q19Populations f = d3q19_equilibrium(1.0f + 0.001f * static_cast<float>(x), {u, -0.5f * u, 0.002f});
            // Populations as the CPU keeps them: already through the storage code.
            for (std::size_t q = 0; q < 19; ++q) f[q] = decode_population(q, encode_population(q, f[q]));
            populations.push_back(f);
            fields.push_back(pack_macro_field(u, -0.5f * u, 0.002f, 1.0f + 0.001f * static_cast<float>(x)).value());
            forces.push_back({0.001f * static_cast<float>(x), 0.0f, -0.0005f});
            for (std::size_t q = 0; q < 19; ++q) codes[slot(x, q, parity)] = encode_population(q, f[q]);
        }
        field_bytes.resize(8 * n);
        std::memcpy(field_bytes.data(), fields.data(), field_bytes.size());
        force_bytes.assign(16 * n, std::byte{0});
        // A force record takes 16 bytes, the three floats in the first 12 and zeros in the rest,
        // so cell 9 starts at byte 144.
        for (std::uint64_t x = 0; x < n; ++x) std::memcpy(force_bytes.data() + 16 * x, forces[x].data(), 12);
    }

    // Odd directions sit one cell downstream in the slot of their opposite; even ones stay
    // with their cell in the slot of their opposite; which of the two swaps the parity.
    std::uint64_t slot(std::uint64_t x, std::size_t q, std::uint32_t p) const {
        const std::uint64_t s = population_stride(cells());
        // The rest population does not move and has no opposite. Without this return, q − p would
        // also underflow for parity 1.
        if (q == 0) return x;
        const auto& c = D3q19Directions::vectors[q];
        // Direction 3 lands in row 3 with parity 0 and in row 4 with parity 1, at the downstream
        // cell; direction 4 takes row 4, then row 3, at its own cell.
        if (q % 2 == 1) return s * (q + p) + wrapped_neighbour_index(dims.nx, dims.ny, dims.nz, x, c[0], c[1], c[2]);
        return s * (q - p) + x;
    }
    std::uint64_t cells() const { return std::uint64_t{dims.nx} * dims.ny * dims.nz; }

    void set_gpu_force(std::uint64_t cell, std::size_t axis, float value) {
        std::memcpy(force_bytes.data() + 16 * cell + 4 * axis, &value, 4);
    }

    // step counts from 0 and the messages from 1, so step 6 is reported as step 7. maxima belongs
    // to the caller and is updated even when the comparison fails.
    std::expected<std::array<double, 3>, std::string> compare(bool mid, std::uint64_t step, CheckMaxima& maxima) const {
        return compare_checked_step(mid, step, dims, {codes, field_bytes, force_bytes},
                                    {populations, fields, forces}, maxima);
    }
};

TEST(CheckedStep, AMatchingStepReturnsTheGpuForceSum) {
    for (const std::uint64_t step : {6u, 7u}) {
        const CheckFixture fx({3, 2, 2}, step % 2);
        CheckMaxima maxima;
        auto sum = fx.compare(false, step, maxima);
        ASSERT_TRUE(sum.has_value()) << sum.error();
        // 0.001 · (0 + 1 + … + 11) in x, −0.0005 · 12 in z, in doubles of the f32 records.
        double x = 0.0;
        for (int i = 0; i < 12; ++i) x += static_cast<double>(0.001f * static_cast<float>(i));
        EXPECT_DOUBLE_EQ((*sum)[0], x);
        EXPECT_DOUBLE_EQ((*sum)[1], 0.0);
        EXPECT_DOUBLE_EQ((*sum)[2], 12 * static_cast<double>(-0.0005f));
        EXPECT_EQ(maxima.population, 0.0f);
        EXPECT_EQ(maxima.field, 0.0f);
        EXPECT_EQ(maxima.force, 0.0f);
    }
}

TEST(CheckedStep, APopulationMismatchNamesModeStepCellAndDirection) {
    struct Case {
        std::uint64_t step;
        std::uint64_t cell;
        std::size_t q;
        bool mid;
        const char* prefix;
    };
    // The cases mix both parities, both modes, odd and even directions, the rest population and
    // the last cell, so a wrong slot rule would name another cell or direction.
    const std::vector<Case> cases{
        {6, 4, 3, false, "Fast model step 7 population 4/3 mismatch "},
        {7, 4, 3, true, "Mid model step 8 population 4/3 mismatch "},
        {7, 11, 18, false, "Fast model step 8 population 11/18 mismatch "},
        {6, 0, 0, false, "Fast model step 7 population 0/0 mismatch "},
        {6, 5, 12, false, "Fast model step 7 population 5/12 mismatch "},
    };
    for (const Case& c : cases) {
        CheckFixture fx({3, 2, 2}, c.step % 2);
        fx.codes[fx.slot(c.cell, c.q, c.step % 2)] = encode_population(c.q, fx.populations[c.cell][c.q] + 0.001f);
        CheckMaxima maxima;
        auto result = fx.compare(c.mid, c.step, maxima);
        ASSERT_FALSE(result.has_value()) << c.prefix;
        // rfind from position 0 can match at the very start alone, which makes this a prefix test
        // and leaves the numbers after it free.
        EXPECT_EQ(result.error().rfind(c.prefix, 0), 0u) << result.error();
        EXPECT_GT(maxima.population, kCheckPopulationTolerance);
    }
}

TEST(CheckedStep, ASmallCodeStepPassesAndRaisesTheMaximum) {
    // One binary16 step of a code near 0 is far below the tolerance once scaled by 1/32768.
    CheckFixture fx({3, 2, 2}, 0);
    fx.codes[fx.slot(2, 7, 0)] += 1;
    CheckMaxima maxima;
    ASSERT_TRUE(fx.compare(false, 0, maxima).has_value());
    EXPECT_GT(maxima.population, 0.0f);
    EXPECT_LE(maxima.population, kCheckPopulationTolerance);
}

TEST(CheckedStep, ANaNOnEitherSideFails) {
    CheckFixture gpu_nan({3, 2, 2}, 0);
    // 0x7e00 is a quiet NaN in binary16. Ordered comparisons with NaN are false, so a check
    // written as difference > tolerance would let it pass.
    gpu_nan.codes[gpu_nan.slot(1, 5, 0)] = 0x7e00;
    CheckMaxima maxima;
    EXPECT_EQ(gpu_nan.compare(false, 0, maxima).error().rfind("Fast model step 1 population 1/5 mismatch", 0), 0u);

    CheckFixture cpu_nan({3, 2, 2}, 0);
    cpu_nan.populations[2][9] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(cpu_nan.compare(false, 0, maxima).error().rfind("Fast model step 1 population 2/9 mismatch", 0), 0u);
}

TEST(CheckedStep, PaddingOfAnOddGridMustKeepItsStartCode) {
    CheckFixture odd({3, 1, 1}, 0);
    CheckMaxima maxima;
    ASSERT_TRUE(odd.compare(false, 0, maxima).has_value());
    // Three cells do not fill the stride, so the last code of row 18 belongs to no cell.
    odd.codes.back() = 0;
    EXPECT_EQ(odd.compare(false, 0, maxima).error(), "D3Q19 model half-buffer padding was overwritten");

    // An even grid has no padding; its last code is direction 18 of a cell.
    CheckFixture even({3, 2, 2}, 1);
    even.codes.back() = kModelStartCode;
    EXPECT_NE(even.compare(false, 1, maxima).error(), "D3Q19 model half-buffer padding was overwritten");
}

TEST(CheckedStep, FieldAndForceMismatches) {
    CheckMaxima maxima;
    CheckFixture field({3, 2, 2}, 0);
    field.fields[7] = pack_macro_field(0.07f, -0.035f, 0.002f, 1.0f).value();  // density off by 0.007
    EXPECT_EQ(field.compare(true, 0, maxima).error().rfind("Mid model step 1 field 7 mismatch ", 0), 0u);

    CheckFixture force({3, 2, 2}, 0);
    // The CPU force in y is 0, so 3e-5 is the whole difference and too large; 1.5e-5 below still
    // passes.
    force.set_gpu_force(9, 1, 3e-5f);
    EXPECT_EQ(force.compare(false, 0, maxima).error().rfind("Fast model step 1 force 9/1 mismatch ", 0), 0u);

    CheckFixture close({3, 2, 2}, 0);
    close.set_gpu_force(9, 1, 1.5e-5f);
    CheckMaxima fresh;
    EXPECT_TRUE(close.compare(false, 0, fresh).has_value());
    EXPECT_EQ(fresh.force, 1.5e-5f);
}

TEST(CheckedStep, SmallPerCellDifferencesCanAddUpBeyondTheTotalBound) {
    // Every cell is 1.5e-5 off in y, within the per-cell tolerance; the twelve add up to
    // 1.8e-4 against a bound of max(0.001 · 0.066, 2e-5 + 1e-8 · 12).
    CheckFixture fx({3, 2, 2}, 0);
    // The CPU total is (0.066, 0, −0.006), about 0.066 long, which gives a bound of 6.6e-5. The
    // sum of 1.8e-4 exceeds it, though both print as 0.00 with two decimals.
    for (std::uint64_t cell = 0; cell < 12; ++cell) fx.set_gpu_force(cell, 1, 1.5e-5f);
    CheckMaxima maxima;
    EXPECT_EQ(fx.compare(false, 0, maxima).error(),
              "Fast model step 1 total force axis 1 differs by 0.00 (bound 0.00, total force size 0.066)");
}

TEST(TotalForceBound, FloorGrowsWithNonzeroRecordsAndScalesWithTheTotal) {
    EXPECT_DOUBLE_EQ(total_force_bound(std::vector<Vec3f>(5, Vec3f{0, 0, 0})), 2e-5);
    std::vector<Vec3f> cancelling;
    // The total cancels to 0, which leaves the floor for 1000 nonzero records: 2e-5 + 1e-5 = 3e-5.
    for (int i = 0; i < 1000; ++i) cancelling.push_back({i % 2 ? 1.0f : -1.0f, 0.0f, 0.0f});
    EXPECT_DOUBLE_EQ(total_force_bound(cancelling), 2e-5 + 1e-8 * 1000);
    double size = 0.0;
    EXPECT_DOUBLE_EQ(total_force_bound(std::vector<Vec3f>{{3.0f, 0.0f, 4.0f}}, &size), 0.005);
    EXPECT_DOUBLE_EQ(size, 5.0);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN record counts as nonzero, and its NaN total must not win the maximum, or the bound
    // itself would be NaN.
    EXPECT_DOUBLE_EQ(total_force_bound(std::vector<Vec3f>{{nan, 0.0f, 0.0f}}), 2e-5 + 1e-8);
}

}  // namespace
}  // namespace kestrum
