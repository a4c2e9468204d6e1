// The base variant on the GPU: the run it builds from the base text (one copy of 16-bit float
// populations in four buffers), the builds it refuses, and the sample cube stepped with it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/binary16.hpp"
#include "core/lattice_directions.hpp"
#include "precise/base_storage_reference.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/precise_base.hpp"
#include "precise/precise_kernel_bindings.hpp"
#include "precise/precise_pipeline_table.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "support/gpu_test_device.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"
#include "precise/wall_level_fixture.hpp"
#include "precise/wall_step_gpu_check.hpp"

namespace kestrum {
namespace {

constexpr float kInflow = 0.05f;

// The base text and a wall model it holds: iMEM without the velocity coupling.
struct BaseVariantEnv {
    ScopedEnv ab{"KESTRUM_AB", "0"};
    ScopedEnv vel{"KESTRUM_IMEM_VEL", "0"};
};

// One device per precision for the whole suite, so that the base pipelines the first test builds
// serve the others (the software driver's first dispatches cost most of the time).
class PreciseBaseVariantGpu : public ::testing::TestWithParam<bool> {
protected:
    static void TearDownTestSuite() {
        precise_pipeline_store().set(std::nullopt);
        devices().clear();
    }
    void SetUp() override {
        test::reset_precise_tuning();
        auto& slot = devices()[GetParam()];
        if (!slot) {
            test::TestDeviceOptions options;
            options.shader_f16 = GetParam();
            auto opened = test::open_test_device(options);
            if (!opened && opened.error().no_vulkan_device) KESTRUM_MISSING_GPU(opened.error().message);
            ASSERT_TRUE(opened.has_value()) << opened.error().message;
            slot = std::make_unique<test::TestGpu>(std::move(*opened));
        }
        if (GetParam() && !slot->device.features().contains(gpu::Feature::ShaderF16)) {
            GTEST_SKIP() << "the adapter offers no shader-f16";
        }
        gpu = *slot;
    }
    void TearDown() override { test::reset_precise_tuning(); }
    static std::map<bool, std::unique_ptr<test::TestGpu>>& devices() {
        static std::map<bool, std::unique_ptr<test::TestGpu>> opened;
        return opened;
    }

    test::TestGpu gpu;

    std::expected<PreciseBase, std::string> build(std::span<const PreciseLevelInput> levels) {
        testing::internal::CaptureStdout();
        auto base = precise_base_new(gpu.device, gpu.queue, test::plain_precise_run(kInflow), levels);
        testing::internal::GetCapturedStdout();
        return base;
    }
};

std::vector<std::uint64_t> population_sizes(const PreciseLevel& level) {
    std::vector<std::uint64_t> sizes;
    for (const gpu::Buffer& b : level.buffers)
        if (b.label() == "Precise base populations") sizes.push_back(b.size());
    return sizes;
}

TEST_P(PreciseBaseVariantGpu, SingleLevelHoldsFourPopulationBuffersAndNoAbBuffers) {
    BaseVariantEnv env;
    auto level = test::empty_precise_level({8, 8, 8});
    auto base = build(std::span(&level->input, 1));
    ASSERT_TRUE(base.has_value()) << base.error();
    EXPECT_FALSE(base->ab);
    const PreciseLevel& l = base->levels.at(0);
    // B = 64 · 3³ = 1728 brick cells; 2 bytes a population with 16-bit floats, 4 without.
    const std::uint64_t e = GetParam() ? 2 : 4;
    EXPECT_EQ(population_sizes(l), (std::vector<std::uint64_t>{7 * 1728 * e, 7 * 1728 * e, 7 * 1728 * e, 6 * 1728 * e}));
    EXPECT_EQ(population_sizes(l)[0], GetParam() ? 24192u : 48384u);
    EXPECT_EQ(population_sizes(l)[3], GetParam() ? 20736u : 41472u);
    for (const gpu::Buffer& b : l.buffers) {
        EXPECT_NE(b.label(), "Precise base dead-neighbour mask");
        EXPECT_NE(b.label(), "Precise base nc basis cache");
    }
    EXPECT_TRUE(l.bind_groups[0].valid() && l.bind_groups[1].valid());
}

TEST_P(PreciseBaseVariantGpu, BuildsFromTheBaseTextStopWhereTheTextLacksWhatTheyNeed) {
    if (!GetParam()) GTEST_SKIP() << "the refusals do not depend on the storage precision";
    auto level = test::empty_precise_level({8, 8, 8});
    {
        // The built-in switches couple the wall velocity, whose mixing anchor the base text lacks.
        ScopedEnv ab("KESTRUM_AB", "0");
        ScopedEnv vel("KESTRUM_IMEM_VEL", std::nullopt);
        ScopedEnv mix("KESTRUM_IMEM_VEL_MIX", std::nullopt);
        auto base = build(std::span(&level->input, 1));
        ASSERT_FALSE(base.has_value());
        EXPECT_EQ(base.error(), "IMEM_VEL_MIX niet gevonden");
    }
    // Two levels need the transfer kernels, which only the A/B text has.
    BaseVariantEnv env;
    auto parent = test::empty_precise_level({12, 10, 10});
    auto child = test::empty_precise_level({6, 6, 6});
    child->input.has_parent_box = 1;
    child->input.parent_box = {{4, 3, 3}, {5, 4, 4}};
    child->input.origin = {4.0, 3.0, 3.0};
    const std::vector<PreciseLevelInput> inputs{parent->input, child->input};
    auto base = build(inputs);
    ASSERT_FALSE(base.has_value());
    EXPECT_TRUE(base.error().starts_with("Precise base shader: ")) << base.error();
    EXPECT_GT(base.error().size(), std::string("Precise base shader: ").size());
}

TEST_P(PreciseBaseVariantGpu, SampleCubeRunsOneHundredHealthySteps) {
    if (!GetParam()) GTEST_SKIP() << "one precision is enough for the run";
    BaseVariantEnv env;
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu.device, gpu.queue, test::unit_cube_settings());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_FALSE(run->solver.ab);
    ASSERT_EQ(run->solver.levels.size(), 1u);
    const auto reduced = precise_run_steps(run->solver, 100);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite((*reduced)[k])) << k;
    EXPECT_GT((*reduced)[0], 0.0);  // drag along the flow
    EXPECT_EQ((*reduced)[3], 0.0);  // no unhealthy cell
}

// The base buffers as the device holds them: binary16 values two to a word with 16-bit floats,
// one 32-bit float a word without.
std::vector<std::uint32_t> device_words(const std::vector<float>& values, bool f16) {
    std::vector<std::uint32_t> words(f16 ? (values.size() + 1) / 2 : values.size(), 0u);
    for (std::size_t e = 0; e < values.size(); ++e) {
        if (f16) words[e / 2] |= std::uint32_t(float_to_half_bits(values[e])) << (16 * (e % 2));
        else words[e] = std::bit_cast<std::uint32_t>(values[e]);
    }
    return words;
}
std::uint16_t device_half(const std::vector<std::uint32_t>& words, std::size_t e, bool f16) {
    if (f16) return std::uint16_t(words[e / 2] >> (16 * (e % 2)));
    return float_to_half_bits(std::bit_cast<float>(words[e]));
}
std::uint16_t code_of(int q, float population) { return float_to_half_bits((population - d3q27_weight(q)) * 32768.0f); }
// Codes one binary16 step apart at most; near the weight, where a step is finer than a 32-bit float
// near the population, within 1.5e-7 of the population (a few cells of the slip floor's row differ by
// that much in a parity-1 pass).
bool codes_agree(std::uint16_t a, std::uint16_t b) {
    if (std::abs(test::ordered(a) - test::ordered(b)) <= 1) return true;
    return std::fabs(half_bits_to_float(a) - half_bits_to_float(b)) / 32768.0f <= 1.5e-7f;
}

// A wall step of a level whose fluid cells are all wall records (so it steps the body, the slip
// floor's row, the tunnel faces and the outlet), from the floor snapshot on, against the reference.
TEST_P(PreciseBaseVariantGpu, OneWallStepMatchesTheReference) {
    BaseVariantEnv env;
    const bool f16 = GetParam();
    auto small = test::empty_precise_level({8, 8, 8});
    auto base = build(std::span(&small->input, 1));
    ASSERT_TRUE(base.has_value()) << base.error();

    for (const bool odd : {false, true}) {
        SCOPED_TRACE(odd ? "parity 1" : "parity 0");
        test::WallLevelSpec spec;
        spec.seed = odd ? 4 : 5;
        PreciseParams params = test::default_wall_params(spec.dims);
        params.test = {0.0f, 3.0f, 2.0f, 0.0f};  // stationary slip floor, tunnel walls on the z faces ("2")
        WallStepLevel level = test::make_wall_level(spec, params);
        const Cell3 n = level.dims();
        level.base_storage.emplace(n);
        for (int z = -1; z <= n[2]; ++z)
            for (int y = -1; y <= n[1]; ++y)
                for (int x = -1; x <= n[0]; ++x)
                    for (int q = 0; q < 27; ++q) level.base_storage->set(q, {x, y, z}, level.storage.get(0, q, {x, y, z}));
        // The run's default wall model without the text variants the base text lacks.
        WallStepSwitches sw = test::imem_run_switches();
        sw.imem = ImemSwitches{};
        sw.spalding = false;
        sw.sharp.k = 1.0f;
        sw.mass_f = 0.95f;
        sw.coll = 1;
        sw.hrr_sigma_wall = 1.0f;
        sw.nc_cache = false;
        sw.base_sides = true;
        sw.odd = odd;

        test::PreciseKernelBindings bindings;
        test::upload_wall_level(bindings, gpu, level);
        for (int b = 0; b < 4; ++b) bindings.put(gpu, std::uint32_t(b + 1), device_words(level.base_storage->buffers()[b], f16));
        const std::string floor_label = odd ? "snapFloorQO" : "snapFloorQE";
        const std::string step_label = odd ? "stepOWall" : "stepEWall";
        const std::uint32_t columns = std::uint32_t(n[0] * n[2]);
        bindings.run(gpu, base->pipelines.at(floor_label), floor_label, (27 * columns + 127) / 128);
        const std::uint32_t walls = std::uint32_t(level.forces.size());
        bindings.run(gpu, base->pipelines.at(step_label), step_label, (walls + 127) / 128);
        // What the floor records must hold: every direction of each column's own previous
        // post-collision populations, read before the step rewrites the storage.
        std::vector<float> floor_expected;
        for (int x = 0; x < n[0]; ++x)
            for (int q = 0; q < 27; ++q) floor_expected.push_back(level.base_storage->own_post(odd ? 1 : 0, q, {x, 0, 0}));
        precise_snap_floor(level, odd ? 1 : 0);
        precise_wall_step(level, sw);

        for (int b = 0; b < 4; ++b) {
            const std::vector<std::uint32_t> got = bindings.words(gpu, std::uint32_t(b + 1));
            const std::vector<float>& want = level.base_storage->buffers()[b];
            int bad = 0;
            for (std::size_t e = 0; e < want.size() && bad < 8; ++e) {
                const std::uint16_t a = device_half(got, e, f16);
                const std::uint16_t r = float_to_half_bits(want[e]);
                if (!codes_agree(a, r)) {
                    ++bad;
                    ADD_FAILURE() << "buffer " << b << " element " << e << ": " << half_bits_to_float(a) << " against "
                                  << want[e];
                }
            }
        }
        const std::vector<std::uint32_t> field = bindings.words(gpu, 11);
        int bad = 0;
        for (std::size_t i = 0; i < level.field.size() && bad < 8; ++i) {
            for (int part = 0; part < 4; ++part) {
                const auto a = std::uint16_t(field[2 * i + std::size_t(part / 2)] >> (16 * (part % 2)));
                const auto r = std::uint16_t(level.field[i].words[std::size_t(part / 2)] >> (16 * (part % 2)));
                // Density − 1 comes from a 32-bit density near 1, a few of whose last bits span
                // many binary16 steps of a small difference.
                const bool near = part == 3 && std::fabs(half_bits_to_float(a) - half_bits_to_float(r)) <= 6e-7f;
                if (std::abs(test::ordered(a) - test::ordered(r)) > 1 && !near) {
                    ++bad;
                    ADD_FAILURE() << "field of cell " << i << " part " << part << ": " << half_bits_to_float(a)
                                  << " against " << half_bits_to_float(r);
                }
            }
        }
        const std::vector<std::uint32_t> forces = bindings.words(gpu, 12);
        for (std::size_t r = 0; r < level.forces.size(); ++r) {
            for (int a = 0; a < 4; ++a) {
                const float g = std::bit_cast<float>(forces[4 * r + std::size_t(a)]);
                const float c = level.forces[r][std::size_t(a)];
                ASSERT_LE(std::fabs(g - c), 1e-6f + 1e-4f * std::fabs(c)) << "force entry " << r << " component " << a;
            }
        }
        // Wall records as the stored populations hold them; the floor records every direction of
        // every fluid column, copied as they stand.
        const std::vector<std::uint32_t> posts = bindings.words(gpu, 17);
        const std::size_t floor_start = level.posts.size() - 27 * std::size_t(columns);
        for (std::size_t k = 0; k < level.posts.size(); ++k) {
            const int q = int(k % 27);
            const float g = std::bit_cast<float>(posts[k]);
            if (k < floor_start) {
                ASSERT_TRUE(codes_agree(code_of(q, g), code_of(q, level.posts[k]))) << "wall record entry " << k;
            } else {
                ASSERT_EQ(g, level.posts[k]) << "floor record entry " << k;
            }
        }
        // Columns (x, 0) of the row z = 0, which has no solid cell.
        for (std::size_t k = 0; k < floor_expected.size(); ++k) {
            ASSERT_EQ(std::bit_cast<float>(posts[floor_start + k]), floor_expected[k]) << "column " << k / 27 << " q " << k % 27;
        }
        // The top face is a frictionless wall: no normal velocity, and not the inflow.
        const std::uint32_t nx = std::uint32_t(n[0]), ny = std::uint32_t(n[1]);
        for (int z = 1; z < n[2] - 1; ++z) {
            for (int x = 1; x < n[0] - 1; ++x) {
                const std::size_t i = std::size_t(x) + nx * (ny - 1 + ny * std::uint32_t(z));
                if (level.mask[i] < 2) continue;
                const std::uint32_t w0 = field[2 * i];
                EXPECT_EQ(half_bits_to_float(std::uint16_t(w0 >> 16)), 0.0f) << "u_y at the top, x " << x << " z " << z;
                EXPECT_NE(half_bits_to_float(std::uint16_t(w0 & 0xffffu)), half_bits_to_float(float_to_half_bits(params.fluid[0])));
            }
        }
    }
}

KESTRUM_INSTANTIATE_PRECISIONS(PreciseBaseVariantGpu);

}  // namespace
}  // namespace kestrum
