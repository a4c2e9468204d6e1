// A Precise run built from its settings and started from a previous flow: the sample cube's run
// with its force numbers, views and grid report; a continued flow checked against the CPU
// storage reference; a full flow state carried into a fresh solver, with the new solver's
// geometry words kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "amr/cube_run_fixture.hpp"
#include "refine/tunnel_fixture.hpp"
#include "lbm/pop_f32.hpp"
#include "precise/precise_base_gpu.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "core/shared_state.hpp"
#include "precise/ab_storage_reference.hpp"
#include "precise/imem_run_fixture.hpp"
#include "precise/d3q27_reference.hpp"
#include "precise/precise_flow_handover.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_suite_fixture.hpp"
#include "precise/precise_views.hpp"
#include "support/scoped_env.hpp"
#include "support/tuning_reset.hpp"
#include "core/precise_tuning.hpp"

namespace kestrum {
namespace {

using Words = std::vector<std::uint32_t>;
using Levels = std::vector<std::vector<FlowRecord>>;
using ::testing::HasSubstr;

constexpr float kInflow = 0.04f;
constexpr GridDims kDims{8, 8, 8};

// An 8³ level with a 2 × 2 × `depth` solid block at `corner` and three wall cells beside it.
std::unique_ptr<test::PreciseTestLevel> block_level(int corner, int depth = 2) {
    auto level = test::empty_precise_level(kDims);
    LevelGeometry& g = level->geometry;
    // Mask value 1 marks solid cells. The depth changes the block along z alone, so two blocks at
    // the same corner share their wall cells while differing in their solid ones.
    for (int z = corner; z < corner + depth; ++z)
        for (int y = corner; y < corner + 2; ++y)
            for (int x = corner; x < corner + 2; ++x) g.mask[kDims.index(x, y, z)] = 1;
    // For corner 3 these are the cells (5,3,3), (3,2,4) and (2,4,3). They do not depend on the
    // depth, which keeps the buffer sizes equal for tests that carry a state from one block to the
    // other.
    const std::array<std::array<int, 3>, 3> walls{{{corner + 2, corner, corner},
                                                   {corner, corner - 1, corner + 1},
                                                   {corner - 1, corner + 1, corner}}};
    for (std::uint32_t w = 0; w < walls.size(); ++w) {
        const std::uint64_t i = kDims.index(walls[w][0], walls[w][1], walls[w][2]);
        // Values from 2 up mark wall cells and hold their index plus 2, so the three cells get 2,
        // 3 and 4. The count set below has to match.
        g.mask[i] = 2 + w;
        g.cell_normal[i] = {0x3c000000u, 0u};
    }
    g.boundary_count = 3;
    g.links.assign(21, 0u);
    g.solid.assign(kDims.cells(), 0);
    // Derived from the finished mask: solid cells get 1, and the wall cells with their values of 2
    // and more stay 0.
    for (std::size_t i = 0; i < g.mask.size(); ++i) g.solid[i] = g.mask[i] == 1 ? 1 : 0;
    return level;
}

class PreciseFlowHandoverGpu : public test::PreciseDeviceSuite {
protected:
    // Records a failed build and returns a null pointer, so callers assert the result first. The
    // level stays with the caller.
    std::unique_ptr<PreciseBase> build(const test::PreciseTestLevel& level) {
        auto base = precise_base_new(gpu_->device, gpu_->queue, test::plain_precise_run(kInflow),
                                     std::span(&level.input, 1));
        EXPECT_TRUE(base.has_value()) << (base ? "" : base.error());
        if (!base) return nullptr;
        return std::make_unique<PreciseBase>(std::move(*base));
    }
    // The same build with the SA transport switched on. What the build prints is captured and
    // dropped, and the capture ends before the check so that a failure message still appears.
    std::unique_ptr<PreciseBase> build_with_sa(const test::PreciseTestLevel& level) {
        PreciseRunDescription run = test::plain_precise_run(kInflow);
        run.sa_on = true;
        testing::internal::CaptureStdout();
        auto base = precise_base_new(gpu_->device, gpu_->queue, run, std::span(&level.input, 1));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(base.has_value()) << (base ? "" : base.error());
        return base ? std::make_unique<PreciseBase>(std::move(*base)) : nullptr;
    }
    Words words(const gpu::Buffer& buffer) { return test::read_words(gpu_->device, buffer); }
    // Reads the buffers in the order of the state list, so two runs can be compared as a whole and
    // a position means the same buffer in both.
    std::vector<Words> state_words(const PreciseBase& base) {
        std::vector<Words> all;
        for (const gpu::Buffer& b : precise_state_buffers(base)) all.push_back(words(b));
        return all;
    }
    // Collects what a finished run hands to its successor: the buffer images in list order, the
    // step count and parity of the levels and, with SA, the place of its buffer and the half in
    // use.
    FullFlowState read_state(const PreciseBase& base) {
        FullFlowState state;
        auto images = collect_resume_readbacks(precise_state_buffers(base), gpu_->device, gpu_->queue);
        EXPECT_TRUE(images.has_value());
        if (images) state.buffer_images = std::move(*images);
        for (const PreciseLevel& level : base.levels) state.level_steps.push_back({level.step_count, level.parity});
        if (base.sa) {
            // The SA state is the last entry of the list, so with ten buffers its index is 9.
            state.sa_buffer_index = precise_state_buffers(base).size() - 1;
            state.sa_parity = base.sa->k;
        }
        return state;
    }
};

// A flow that differs from cell to cell in every component.
std::vector<FlowRecord> varied_flow(std::uint64_t cells) {
    std::vector<FlowRecord> flow;
    for (std::uint64_t i = 0; i < cells; ++i) {
        // The index runs through x first, then y, then z: cell 83 is x = 3, y = 2, z = 1. The
        // cells of the tests' grids are laid out the same way.
        const auto x = static_cast<int>(i % 8), y = static_cast<int>(i / 8 % 8), z = static_cast<int>(i / 64);
        // The speeds stay small and the densities between 0.98 and 1.02, so that each record can
        // be packed. Cell 83 gets 0.016, -0.006 and 0 for the speed and 1.01 for the density.
        flow.push_back({0.01f + 0.002f * x, -0.003f * y, 0.004f * (z % 3) - 0.004f,
                        0.98f + 0.01f * ((x + 2 * y + z) % 5)});
    }
    return flow;
}

// The order is a contract: a carried state is matched to the new solver by position alone. Other
// tests here rely on it too, such as those that treat entry 4 as the basis cache.
TEST_F(PreciseFlowHandoverGpu, StateListOrder) {
    const auto level = block_level(3);
    auto base = build(*level);
    ASSERT_TRUE(base);
    const auto list = precise_state_buffers(*base);
    std::vector<std::string> labels;
    for (const gpu::Buffer& b : list) labels.push_back(b.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"Precise imem filter", "Precise base populations A",
                                                "Precise base populations B", "Precise base dead-neighbour mask",
                                                "Precise base nc basis cache", "Precise base field",
                                                "Precise base previous field", "Precise base wlm",
                                                "Precise base mom"}));
}

TEST_F(PreciseFlowHandoverGpu, ContinuedFlowThatDoesNotFitRunsNothing) {
    const auto level = block_level(3);
    auto base = build(*level);
    ASSERT_TRUE(base);
    int passes = 0;
    // Counts the passes recorded for this solver, so that a refusal can be shown to come before
    // any work on the device.
    base->pass_recorder = [&passes](const PreciseRecordedPass&) { ++passes; };
    const Words field = words(base->levels[0].field);
    const std::uint64_t n = kDims.cells();

    std::vector<FlowRecord> density_zero = varied_flow(n);
    // One bad cell among 512 must be enough to refuse the whole flow. The speed of 70000 set below
    // lies above 65504, the largest finite half-precision number.
    density_zero[17][3] = 0.0f;
    std::vector<FlowRecord> too_fast = varied_flow(n);
    too_fast[40][0] = 70000.0f;
    const struct {
        std::vector<std::vector<FlowRecord>> levels;
        std::string error;
    } cases[] = {
        {{varied_flow(n - 1)}, "The flow to continue does not fit this grid"},
        {{varied_flow(n), varied_flow(n)}, "The flow to continue does not fit this grid"},
        {{}, "The flow to continue does not fit this grid"},
        {{density_zero}, "macro field density must remain positive after packing"},
        {{too_fast}, "macro field cannot be represented as finite half precision"},
    };
    // The cases share one solver, so a refusal that left something behind would show in the checks
    // after the loop: no pass, the same field words and a ramp that still starts from rest.
    for (const auto& c : cases) {
        const auto continued = precise_continue_flow(*base, c.levels, 0.03);
        ASSERT_FALSE(continued.has_value());
        EXPECT_EQ(continued.error(), c.error);
    }
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(words(base->levels[0].field), field);
    EXPECT_TRUE(base->ramp.from_rest);
}

TEST_F(PreciseFlowHandoverGpu, ContinuedFlowRebuildsBothCopiesAtEquilibrium) {
    const auto level = block_level(3);
    auto base = build(*level);
    ASSERT_TRUE(base);
    const std::vector<FlowRecord> flow = varied_flow(kDims.cells());
    // The speed of 0.03 differs from the 0.04 the run was built with, so the ramp checks at the
    // end can tell which of the two was taken.
    ASSERT_TRUE(precise_continue_flow(*base, Levels{flow}, 0.03).has_value());

    // The reference does on the CPU what the solver must do on the device: it fills both
    // population copies from one row of 27 values a cell, with the same mask.
    AbLevelReference reference({8, 8, 8}, level->geometry.mask, true);
    Words expected_field;
    for (int z = 0, i = 0; z < 8; ++z)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x, ++i) {
                const bool solid = level->geometry.mask[i] == 1;
                const auto packed = pack_macro_field(flow[i][0], flow[i][1], flow[i][2], flow[i][3]);
                ASSERT_TRUE(packed.has_value());
                // Unpacked again on purpose: the solver sees the speeds and density after rounding
                // to half precision, so the expected populations must start from the rounded
                // values and not from the original floats.
                const auto m = unpack_macro_field(*packed);
                // A solid cell gets populations at rest with density 1, whatever the flow holds
                // there, while its field words are zero.
                const Vec3f u = solid ? Vec3f{0, 0, 0} : Vec3f{m->ux, m->uy, m->uz};
                const float rho = solid ? 1.0f : m->density;
                Populations27 row{};
                for (int q = 0; q < 27; ++q) row[q] = eq_population(q, rho, u);
                reference.init_cell({x, y, z}, row);
                const PackedField f = solid ? PackedField{} : *packed;
                expected_field.insert(expected_field.end(), f.words.begin(), f.words.end());
            }
    const PreciseLevel& l = base->levels[0];
    Words field = words(l.field);
    // The comparison covers the words of the cells; what the buffer may hold behind them is cut
    // off.
    field.resize(expected_field.size());
    EXPECT_EQ(field, expected_field);
    EXPECT_EQ(words(l.buffers[6]), reference.copy(0));
    EXPECT_EQ(words(l.buffers[7]), reference.copy(1));
    EXPECT_NE(reference.copy(0), reference.copy(1));  // the block's neighbours differ in copy B
    // A continued flow starts a new count: the level stands at step 0 with parity 1. The ramp is
    // finished with equal start and target speeds, so the inflow is not brought up from rest
    // again.
    EXPECT_EQ(l.parity, 1u);
    EXPECT_EQ(l.step_count, 0u);
    EXPECT_TRUE(base->ramp.done);
    EXPECT_FALSE(base->ramp.from_rest);
    EXPECT_EQ(base->ramp.start_speed, 0.03);
    EXPECT_EQ(base->ramp.target_speed, 0.03);
}

TEST_F(PreciseFlowHandoverGpu, FullStateThatDoesNotFitWritesNothing) {
    const auto level = block_level(3);
    auto base = build(*level);
    ASSERT_TRUE(base);
    const std::vector<Words> before = state_words(*base);
    FullFlowState fitting = read_state(*base);
    ASSERT_EQ(fitting.buffer_images.size(), 9u);  // eight per level and the exchange buffer
    // The images were read from this same solver, so writing them back unchanged could not be
    // noticed. Filled with 0x5A, even a partly written state would differ from the words saved
    // before.
    for (auto& image : fitting.buffer_images) std::fill(image.begin(), image.end(), std::uint8_t{0x5A});

    FullFlowState extra = fitting;
    extra.buffer_images.push_back({1, 2, 3, 4});
    FullFlowState short_fifth = fitting;
    const std::uint64_t fifth = short_fifth.buffer_images[4].size();
    // Four bytes short is one word, the smallest mismatch of a word buffer. The message counts
    // from zero and so calls the fifth image buffer 4.
    short_fifth.buffer_images[4].resize(fifth - 4);
    FullFlowState with_sa = fitting;
    // This solver has no SA transport, so a state that names an SA buffer must be refused although
    // the number and sizes of its images fit.
    with_sa.sa_buffer_index = 0;
    FullFlowState two_levels = fitting;
    // Step counts for two levels do not fit a solver of one level, even with fitting buffers.
    two_levels.level_steps.push_back({0, 0});
    const struct {
        const FullFlowState* state;
        std::string error;
    } cases[] = {
        {&extra, "Model update: full flow state does not fit (10 vs 9 buffers)"},
        {&short_fifth, fmt::format("Model update: full flow state does not fit (buffer 4: {} vs {} bytes)",
                                   fifth - 4, fifth)},
        {&with_sa, "Model update: full flow state does not fit this grid"},
        {&two_levels, "Model update: full flow state does not fit this grid"},
    };
    for (const auto& c : cases) {
        const auto carried = precise_carry_state(*base, *c.state);
        ASSERT_FALSE(carried.has_value());
        EXPECT_EQ(carried.error(), c.error);
    }
    EXPECT_EQ(state_words(*base), before);
}

TEST_F(PreciseFlowHandoverGpu, CarriedStateContinuesTheOldRun) {
    const auto level = block_level(3);
    const std::vector<FlowRecord> flow = varied_flow(kDims.cells());
    auto old_run = build(*level);
    ASSERT_TRUE(old_run);
    ASSERT_TRUE(precise_continue_flow(*old_run, Levels{flow}, 0.03).has_value());
    // An odd number of steps well away from the start, so that the step count and the populations
    // both differ from those of a newly built solver.
    ASSERT_TRUE(precise_run_steps(*old_run, 37).has_value());
    const FullFlowState state = read_state(*old_run);
    ASSERT_EQ(state.level_steps[0][0], 37u);

    auto fresh = build(*level);
    ASSERT_TRUE(fresh);
    // The new solver is first set to the same starting flow, and the full state is then written
    // over it. If the carry left out the populations, they would still be those of step 0.
    ASSERT_TRUE(precise_continue_flow(*fresh, Levels{flow}, 0.03).has_value());
    // Cleared so that finding it set below can only come from the carry.
    fresh->levels[0].wall_snap_pending = false;
    ASSERT_TRUE(precise_carry_state(*fresh, state).has_value());
    EXPECT_EQ(state_words(*fresh), state_words(*old_run));
    EXPECT_EQ(fresh->levels[0].step_count, 37u);
    EXPECT_EQ(fresh->levels[0].parity, old_run->levels[0].parity);
    EXPECT_TRUE(fresh->levels[0].wall_snap_pending);

    // Four steps must record one snap: the pending flag is used up by the first and does not
    // repeat the pass.
    int snaps = 0;
    fresh->pass_recorder = [&snaps](const PreciseRecordedPass& p) {
        if (p.label.starts_with("snapWall")) ++snaps;
    };
    // The old run snaps as well, so both take the same passes.
    old_run->levels[0].wall_snap_pending = true;
    ASSERT_TRUE(precise_run_steps(*old_run, 4).has_value());
    ASSERT_TRUE(precise_run_steps(*fresh, 4).has_value());
    EXPECT_EQ(snaps, 1);
    EXPECT_EQ(words(fresh->levels[0].buffers[6]), words(old_run->levels[0].buffers[6]));
    EXPECT_EQ(words(fresh->levels[0].buffers[7]), words(old_run->levels[0].buffers[7]));
}

TEST_F(PreciseFlowHandoverGpu, SaTransportJoinsTheStateAndKeepsItsPingPong) {
    const auto level = block_level(3);
    auto old_run = build_with_sa(*level);
    ASSERT_TRUE(old_run && old_run->sa);
    const auto list = precise_state_buffers(*old_run);
    ASSERT_EQ(list.size(), 10u);  // eight for the level, the exchange buffer, the SA state
    EXPECT_EQ(list.back().label(), "Precise base SA state");

    // One SA pass per coarse step on a single level: after three steps the index stands at 1.
    ASSERT_TRUE(precise_run_steps(*old_run, 3).has_value());
    ASSERT_EQ(old_run->sa->k, 1u);
    const FullFlowState state = read_state(*old_run);
    ASSERT_EQ(state.sa_buffer_index, std::optional<std::uint64_t>(9));

    auto fresh = build_with_sa(*level);
    ASSERT_TRUE(fresh && fresh->sa);
    ASSERT_EQ(fresh->sa->k, 0u);
    // The ten images are all still there, so the refusal rests on the missing index and not on the
    // buffer count.
    FullFlowState without_sa = state;
    without_sa.sa_buffer_index.reset();
    const auto refused = precise_carry_state(*fresh, without_sa);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Model update: full flow state does not fit this grid");
    // The same solver takes the complete state after the refusal. The index must come over with
    // the words, since it says which half of the buffer is current; a new solver starts at 0.
    ASSERT_TRUE(precise_carry_state(*fresh, state).has_value());
    EXPECT_EQ(fresh->sa->k, 1u);
    EXPECT_EQ(words(fresh->sa->state), words(old_run->sa->state));
}

TEST_F(PreciseFlowHandoverGpu, CarriedStateKeepsTheNewGeometryWords) {
    const auto old_level = block_level(3);
    const auto new_level = block_level(3, 1);  // the same wall-cell count, other dead neighbours
    auto old_run = build(*old_level);
    auto fresh = build(*new_level);
    ASSERT_TRUE(old_run && fresh);
    // Buffers 8 and 9 hold the dead-neighbour mask and the basis cache. Both belong to the
    // geometry, so the new solver's words have to outlive the carry.
    const Words new_dead = words(fresh->levels[0].buffers[8]);
    const Words new_basis = words(fresh->levels[0].buffers[9]);
    // Without a difference between the two geometries the check after the carry would pass even if
    // the old words had been written.
    ASSERT_NE(words(old_run->levels[0].buffers[8]), new_dead);
    // A cache of a new solver holds 0xFFFFFFFF in its words. The zeros put into the state below
    // are therefore recognisable if they reach the new solver.
    ASSERT_TRUE(std::all_of(new_basis.begin(), new_basis.end(), [](std::uint32_t w) { return w == 0xFFFFFFFFu; }));

    FullFlowState state = read_state(*old_run);
    std::fill(state.buffer_images[4].begin(), state.buffer_images[4].end(), std::uint8_t{0});  // a used cache
    ASSERT_TRUE(precise_carry_state(*fresh, state).has_value());
    EXPECT_EQ(words(fresh->levels[0].buffers[8]), new_dead);
    EXPECT_EQ(words(fresh->levels[0].buffers[9]), new_basis);
    // The populations still come from the old run, so keeping the geometry words does not mean
    // that the carry was skipped.
    EXPECT_EQ(words(fresh->levels[0].buffers[6]), words(old_run->levels[0].buffers[6]));
}

// The SA state holds, behind the two halves of its transported variable, the wall distance and
// RANS layer of its geometry: of the same size for any geometry on the same grid.
TEST_F(PreciseFlowHandoverGpu, CarriedStateKeepsTheNewGeometrysWallDistances) {
    const auto old_level = block_level(3);
    const auto new_level = block_level(3, 1);  // a thinner block: other distances to the wall
    auto old_run = build_with_sa(*old_level);
    auto fresh = build_with_sa(*new_level);
    ASSERT_TRUE(old_run && old_run->sa && fresh && fresh->sa);
    ASSERT_TRUE(precise_run_steps(*old_run, 3).has_value());  // a transported variable of its own
    // The first two times half_words words are the two halves of the transported variable and come
    // from the old run. The words behind them follow from the geometry and stay those of the new
    // solver.
    const auto halves = static_cast<std::ptrdiff_t>(2 * fresh->sa->half_words);
    const Words old_state = words(old_run->sa->state);
    const Words new_state = words(fresh->sa->state);
    ASSERT_EQ(old_state.size(), new_state.size());
    ASSERT_LT(halves, static_cast<std::ptrdiff_t>(new_state.size()));
    // Both parts must differ before the carry. Otherwise the checks at the end could not tell a
    // word that was kept from one that was copied.
    ASSERT_NE(Words(old_state.begin() + halves, old_state.end()), Words(new_state.begin() + halves, new_state.end()));
    ASSERT_NE(Words(old_state.begin(), old_state.begin() + halves), Words(new_state.begin(), new_state.begin() + halves));

    ASSERT_TRUE(precise_carry_state(*fresh, read_state(*old_run)).has_value());
    const Words carried = words(fresh->sa->state);
    EXPECT_EQ(Words(carried.begin(), carried.begin() + halves), Words(old_state.begin(), old_state.begin() + halves));
    EXPECT_EQ(Words(carried.begin() + halves, carried.end()), Words(new_state.begin() + halves, new_state.end()));
}

// The sample cube (assets/cube.stl) at unit 1 on a single level, with the symmetry plane.
PhysicalSettings cube_settings() { return test::unit_cube_settings(); }

TEST_F(PreciseFlowHandoverGpu, SampleCubeRun) {
    const PhysicalSettings settings = cube_settings();
    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu_->device, gpu_->queue, settings);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(run.has_value()) << run.error();
    // No moving parts are set, so the build has no reason to mention GPU voxels.
    EXPECT_THAT(printed, ::testing::Not(HasSubstr("GPU voxels")));

    ASSERT_EQ(run->plan.levels.size(), 1u);
    const RefinementLevel& coarse = run->plan.levels[0];
    const std::uint64_t cells = std::uint64_t{coarse.nx} * coarse.ny * coarse.nz;
    EXPECT_GE(cells, 50'000u);
    EXPECT_LE(cells, 200'000u);
    // The symmetry plane leaves half of the model in the tunnel, so forces count twice.
    EXPECT_EQ(run->symmetry_factor, 2.0);
    const double dx = run->setup.dx;
    const double wind = 100.0 / 3.6;
    // The time step follows from the wind, 100 km/h or about 27.8 m/s, being 0.04 cells a step: a
    // step lasts 0.04 times the cell size divided by the wind speed. The force scale is the air
    // density times the fourth power of the cell size over the square of this time.
    const double dt = 0.04 * dx / wind;
    EXPECT_NEAR(run->force_scale, 1.225 * std::pow(dx, 4) / (dt * dt), 1e-9 * run->force_scale);
    // The area is expressed in cell faces. With cells of 0.05 m, for example, 1 m² would be 400 of
    // them.
    EXPECT_NEAR(run->reference_area, 1.0 / (dx * dx), 1e-6 / (dx * dx));  // the unit cube faces the flow with 1 m²

    const ModelViews views = precise_display_mask(*run);
    ASSERT_EQ(views.levels.size(), 1u);
    EXPECT_EQ(views.levels[0].origin, coarse.origin);
    EXPECT_EQ(views.levels[0].scale, 1u);
    EXPECT_EQ(views.levels[0].dims, (GridDims{coarse.nx, coarse.ny, coarse.nz}));
    EXPECT_EQ(views.levels[0].fields[0].label(), "Precise base field");
    EXPECT_EQ(views.levels[0].fields[1].label(), "Precise base previous field");
    EXPECT_EQ(views.levels[0].mask.label(), "Precise base mask");
    EXPECT_EQ(views.coarse_dims, (std::array<std::uint32_t, 3>{coarse.nx, coarse.ny, coarse.nz}));
    EXPECT_TRUE(views.symmetry);
    EXPECT_EQ(views.cell_size, dx);

    StepStats report = precise_gpu_bytes(*run);
    EXPECT_EQ(report.cells, cells);
    EXPECT_NEAR(report.finest_cell_mm, dx * 1000.0, 1e-9);
    const PreciseLevelShape shape{{coarse.nx, coarse.ny, coarse.nz}, std::nullopt};
    auto estimate = precise_memory_estimate(std::span(&shape, 1), population_bytes_for_device(gpu_->device));
    ASSERT_TRUE(estimate.has_value());
    EXPECT_GT(report.gpu_bytes, *estimate);  // bricks carry a ghost layer the estimate leaves out
    // Every grid buffer by its label; reduction, wall-diagnostic and moving-part buffers stay out.
    const std::set<std::string> counted{"Precise base forces", "Precise base summary", "Precise base links",
                                        "Precise base wall normals", "Precise base boundary posts",
                                        "Precise imem filter", "Precise base populations A",
                                        "Precise base populations B", "Precise base dead-neighbour mask",
                                        "Precise base nc basis cache", "Precise base field",
                                        "Precise base previous field", "Precise base mask", "Precise base wlm",
                                        "Precise base uniform", "Precise base mom", "Precise base SA state",
                                        "Precise base SA uniform", "Precise base SA uniform 2"};
    const PreciseLevel& l = run->solver.levels[0];
    ASSERT_TRUE(run->solver.sa.has_value());
    const PreciseSa& sa = *run->solver.sa;
    // Gathers the buffers of the level, the run and the SA transport, including some that do not
    // count, such as the reduction's. The label set then picks the counted ones, so the sum is
    // made independently of the report.
    std::vector<gpu::Buffer> all = l.buffers;
    for (const gpu::Buffer& b : {l.field, l.previous_field, l.mask, l.wlm, l.wall_diag, l.reduce_out, l.reduce_read,
                                 run->solver.uniforms[0].buffer, run->solver.mom, sa.state, sa.uniform_a,
                                 sa.uniform_b}) {
        all.push_back(b);
    }
    std::uint64_t expected_bytes = 0;
    for (const gpu::Buffer& b : all) expected_bytes += counted.contains(b.label()) ? b.size() : 0;
    EXPECT_EQ(report.gpu_bytes, expected_bytes);

    // A plan level of no cells adds none; a sparse solver level shows no view.
    run->plan.levels.push_back(coarse);
    // A level with nx of 0 has a product of 0 cells, so the reported cell count must not move.
    run->plan.levels.back().nx = 0;
    EXPECT_EQ(precise_gpu_bytes(*run).cells, cells);
    run->plan.levels.pop_back();
    // The flag is flipped on the finished run just to ask for the views, and set back before the
    // run takes its steps.
    run->solver.levels[0].sparse = true;
    EXPECT_TRUE(precise_display_mask(*run).levels.empty());
    run->solver.levels[0].sparse = false;

    // The turbulence transport is on by default and steps with the flow.
    EXPECT_TRUE(run->solver.sa.has_value());
    const auto reduced = precise_run_steps(run->solver, 200);
    ASSERT_TRUE(reduced.has_value()) << reduced.error();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite((*reduced)[k])) << k;
    EXPECT_GT((*reduced)[0], 0.0);
    EXPECT_EQ((*reduced)[3], 0.0);
}

TEST_F(PreciseFlowHandoverGpu, BuildRefusesAFlowOfOtherLevels) {
    const PhysicalSettings settings = cube_settings();
    // The flow has an inflow speed but no levels. Unlike a full state that does not fit, which the
    // build leaves aside with a message, a flow of the wrong shape makes the build fail.
    VelocityDensity flow;
    flow.inflow_speed = 0.04;
    auto run = precise_build_run(gpu_->device, gpu_->queue, settings, &flow);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "The flow to continue does not fit this grid");
}

TEST_F(PreciseFlowHandoverGpu, BuildRefusesALevelOutsideTheTunnel) {
    // Six levels around a tiny model in a tunnel only 7 coarse cells high: level 1 cannot be
    // placed, and the build stops before any geometry is made.
    PhysicalSettings settings;
    settings.run = cube_run();
    settings.run.tunnel = sample_tunnel();
    settings.run.tunnel.model_extents = {0.01, 0.01, 0.01};
    settings.run.tunnel.levels = 6;
    settings.run.tunnel.smallest_cell_mm = 2.6;
    auto run = precise_build_run(gpu_->device, gpu_->queue, settings);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "Refinement level 1 does not fit the tunnel.");
}

// The build continues a flow and writes a full state over it when the state fits; when it
// does not, it says so and keeps the continued flow.
TEST_F(PreciseFlowHandoverGpu, BuildCarriesAFullStateOrSaysWhyNot) {
    PhysicalSettings settings = cube_settings();
    // Cells of 100 mm keep the grid small, since this test builds the run three times.
    settings.run.tunnel.smallest_cell_mm = 100.0;
    auto old_run = precise_build_run(gpu_->device, gpu_->queue, settings);
    ASSERT_TRUE(old_run.has_value()) << old_run.error();
    ASSERT_TRUE(precise_run_steps(old_run->solver, 6).has_value());
    const FullFlowState state = read_state(old_run->solver);
    std::uint64_t bytes = 0;
    for (const auto& chunk : state.buffer_images) bytes += chunk.size();

    const std::uint64_t cells = old_run->solver.levels[0].cell_count;
    VelocityDensity flow;
    flow.inflow_speed = 0.03;
    // A uniform flow of the right size at the given inflow speed with density 1. It fits the grid,
    // so the build can fall back on it when the full state is refused.
    flow.fields = {std::vector<FlowRecord>(cells, FlowRecord{0.03f, 0.0f, 0.0f, 1.0f})};
    flow.solid = {std::vector<std::uint8_t>(cells, 0)};

    // A state whose SA part does not match this solver's.
    FullFlowState other_sa = state;
    // Turns the SA part into the opposite of what the state has, so the mismatch holds whether or
    // not the settings switch the transport on.
    if (state.sa_buffer_index) other_sa.sa_buffer_index.reset();
    else other_sa.sa_buffer_index = 1;
    testing::internal::CaptureStdout();
    auto refused = precise_build_run(gpu_->device, gpu_->queue, settings, &flow, &other_sa);
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_THAT(printed, HasSubstr("Model update: full flow state does not fit this grid; continuing from velocity "
                                   "and density only\n"));
    // The level at step 0 shows that the six old steps were not carried, and the finished ramp
    // shows that the plain flow was continued.
    EXPECT_EQ(refused->solver.levels[0].step_count, 0u);
    EXPECT_TRUE(refused->solver.ramp.done);

    testing::internal::CaptureStdout();
    auto carried = precise_build_run(gpu_->device, gpu_->queue, settings, &flow, &state);
    printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(carried.has_value()) << carried.error();
    EXPECT_THAT(printed, HasSubstr(fmt::format("Model update: full flow state carried over via the CPU ({} MB: "
                                               "populations, fields, SA)\n",
                                               (bytes + 500'000) / 1'000'000)));
    EXPECT_EQ(carried->solver.levels[0].step_count, 6u);
    // Every buffer but the non-equilibrium basis cache, which the new solver starts empty.
    std::vector<Words> now = state_words(carried->solver);
    std::vector<Words> old = state_words(old_run->solver);
    // Entry 4 of the state list is the basis cache. It is taken out of both lists so that the
    // other entries still line up.
    now.erase(now.begin() + 4);
    old.erase(old.begin() + 4);
    EXPECT_EQ(now, old);
}

TEST_F(PreciseFlowHandoverGpu, BuildRunsTheSaTransportAsThePreciseSaValueSays) {
    PhysicalSettings settings = cube_settings();
    settings.run.tunnel.smallest_cell_mm = 100.0;
    for (const std::uint8_t on : {0, 1}) {
        // The value is shared by the whole process and is read at the build. It is reset after the
        // loop so that later tests find the usual tuning.
        precise_tuning().precise_sa.store(on);
        testing::internal::CaptureStdout();
        auto run = precise_build_run(gpu_->device, gpu_->queue, settings);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(run.has_value()) << run.error();
        EXPECT_EQ(run->solver.sa.has_value(), on == 1);
        // The SA state adds one buffer to the nine of a single level, so a state from a run with
        // the transport does not fit a run without it.
        EXPECT_EQ(precise_state_buffers(run->solver).size(), on == 1 ? 10u : 9u);
    }
    test::reset_precise_tuning();
}

TEST_F(PreciseFlowHandoverGpu, BuildWithMovingPartsSaysWhyGpuVoxelsStayOff) {
    ScopedEnv voxels("KESTRUM_GPU_VOXEL", nullptr);
    PhysicalSettings settings = cube_settings();
    settings.run.tunnel.smallest_cell_mm = 100.0;
    MovingPart part;
    // Three rows of four numbers: the identity with no shift, so the part stands in its rest pose.
    part.to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    part.rest_min = {-0.2, -0.2, -0.2};
    part.rest_max = {0.2, 0.2, 0.2};
    set_moving_parts({part});
    // The parts and the sweep box are set for the whole process and not passed to the build.
    // Clearing the box makes the missing sweep the reason that has to be printed.
    set_animation_sweep_box(std::nullopt);

    testing::internal::CaptureStdout();
    auto run = precise_build_run(gpu_->device, gpu_->queue, settings);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Cleared before the first assertion, so that a failure here leaves no parts behind for the
    // tests that follow.
    set_moving_parts({});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_THAT(printed, HasSubstr("GPU voxels off for this run: no sweep of the moving parts\n"));
    EXPECT_THAT(printed, HasSubstr("Moving parts: 1 with wall velocity (Precise)\n"));
    EXPECT_FALSE(run->solver.voxelizer.has_value());

    // With a sweep the pose preparation runs; a part that owns no triangles of the model is
    // refused with the preparation's own reason, and the run builds without a voxeliser.
    set_moving_parts({part});
    set_animation_sweep_box(SweepBox{{-0.2, -0.2, -0.2}, {0.2, 0.2, 0.2}});
    testing::internal::CaptureStdout();
    auto refused = precise_build_run(gpu_->device, gpu_->queue, settings);
    const std::string told = testing::internal::GetCapturedStdout();
    set_moving_parts({});
    set_animation_sweep_box(std::nullopt);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_THAT(told, HasSubstr("GPU voxels off for this run: "));
    // The first build's reason must not appear again: with a sweep set, the refusal has to come
    // from a later stage.
    EXPECT_THAT(told, ::testing::Not(HasSubstr("no sweep of the moving parts")));
    EXPECT_THAT(told, ::testing::Not(HasSubstr("GPU voxels (Precise)")));
    EXPECT_FALSE(refused->solver.voxelizer.has_value());
    // A refused preparation must not leave a handover waiting for the finest level's grid, where a
    // later build of the same size could pick it up.
    EXPECT_FALSE(take_gpu_voxel_handover({refused->plan.levels.back().nx, refused->plan.levels.back().ny,
                                          refused->plan.levels.back().nz})
                     .has_value());
}

}  // namespace
}  // namespace kestrum
