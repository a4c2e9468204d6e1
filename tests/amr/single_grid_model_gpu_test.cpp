/*
 * Builds single-grid models on the shared test device and checks what comes back: the model's
 * state, its error text and the lines it printed. Several tests replace the mesh's voxels by a
 * grid with a few chosen solid cells, and the common build helper captures the output. GPU buffers
 * are read back as raw words and decoded here by hand, so stored values can be compared with plain
 * formulas. Later tests go through the builder entry and through process-wide settings (a stored
 * sweep box, moving parts, environment variables), which have to be cleared before the next test
 * starts.
 */
#include "amr/single_grid_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cube_run_fixture.hpp"
#include "amr/d3q19_model_amr_gpu.hpp"
#include "amr/model_advance.hpp"
#include "amr/model_builder.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_model_step.hpp"
#include "lbm/pop_f32.hpp"
#include "refine/tunnel_fixture.hpp"
#include "shared_gpu_fixture.hpp"
#include "support/gpu_test_device.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

using test::read_words;

test::TestGpu& shared_gpu() { return test::process_test_gpu(); }

// Throws when the tunnel settings are refused, so tests that alter a PhysicalSetup afterwards
// start from one that passed validation.
PhysicalSetup setup_of(const RunSettings& run, SolverMode mode) {
    auto setup = validate_physical_setup(run.tunnel, mode);
    if (!setup) throw std::runtime_error(message(setup.error()));
    return *setup;
}

// The newline is part of the match, so the text must run to the end of a printed line; a longer
// line that merely begins with it does not count.
bool has_line(const std::string& out, const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
}

// Keeps the printed text beside the model or the error, so a test can also require that a refused
// build printed nothing.
struct Built {
    std::expected<std::unique_ptr<D3q19Model>, std::string> model;
    std::string out;
};

Built build(const RunSettings& run, const PhysicalSetup& setup, SolverMode mode, bool floor_contact = false,
            std::optional<std::vector<LevelGeometry>> prepared = std::nullopt,
            const FlowSnapshot* continued = nullptr) {
    // Taken before the capture starts: the first call in the process opens the device, and
    // anything printed by that must stay out of the output the tests compare.
    const test::TestGpu& gpu = shared_gpu();
    testing::internal::CaptureStdout();
    auto model = build_d3q19_model(std::nullopt, std::move(prepared), gpu.device, gpu.queue, run, setup, continued,
                                   floor_contact, mode);
    return {std::move(model), testing::internal::GetCapturedStdout()};
}

// An all-fluid level of the setup's grid with the listed cells solid.
LevelGeometry level_with_solids(const PhysicalSetup& setup, std::initializer_list<std::array<std::uint32_t, 3>> cells) {
    const std::uint64_t n = std::uint64_t{setup.nx} * setup.ny * setup.nz;
    LevelGeometry level;
    level.mask.assign(n, 0u);
    level.solid.assign(n, 0u);
    level.cell_normal.assign(n, {0u, 0u});
    for (const auto& c : cells) {
        // x runs fastest, then y, then z: with nx = 10 and ny = 5, cell (3, 2, 2) is 3 + 10·(2 +
        // 5·2) = 123. Both products are widened to 64 bits before they are formed, so large grids
        // do not wrap.
        const std::uint64_t i = c[0] + std::uint64_t{setup.nx} * (c[1] + std::uint64_t{setup.ny} * c[2]);
        level.mask[i] = 1;
        level.solid[i] = 1;
    }
    // Counts list entries, not marked cells, so a cell must not be listed twice.
    level.solid_count = cells.size();
    return level;
}

// A build on prepared geometry: the setup's grid, all fluid but the listed cells.
Built build_on_level(const RunSettings& run, SolverMode mode,
                     std::initializer_list<std::array<std::uint32_t, 3>> solids, bool floor_contact = false,
                     const FlowSnapshot* continued = nullptr) {
    // The level is sized from the same setup the build receives; a level of another size would be
    // refused as missing geometry.
    const PhysicalSetup setup = setup_of(run, mode);
    std::vector<LevelGeometry> levels;
    levels.push_back(level_with_solids(setup, solids));
    return build(run, setup, mode, floor_contact, std::move(levels), continued);
}

// The equilibrium of direction q at density 1 and velocity (u, 0, 0), by the textbook formula.
double equilibrium_x(std::size_t q, double u) {
    // Rest first, then three axis pairs, then six diagonal pairs; each odd q is followed by its
    // opposite q + 1. Only the x components are needed because the velocity has no other part.
    static const int cx[19] = {0, 1, -1, 0, 0, 0, 0, 1, -1, 1, -1, 1, -1, 1, -1, 0, 0, 0, 0};
    static const double w[19] = {1.0 / 3,  1.0 / 18, 1.0 / 18, 1.0 / 18, 1.0 / 18, 1.0 / 18, 1.0 / 18,
                                 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36,
                                 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36};
    // For q = 1 and u = 0.06: cu = 0.06, and the result is (1 + 0.18 + 0.0162 − 0.0054) / 18 ≈
    // 0.06616. At u = 0 the bare weight is left.
    const double cu = cx[q] * u;
    return w[q] * (1.0 + 3.0 * cu + 4.5 * cu * cu - 1.5 * u * u);
}

// Normal numbers carry a hidden bit worth 1024: 0x3555 has exponent 13 and mantissa 341, so it
// decodes to 1365·2^−12 ≈ 0.33325. Exponent 0 has no hidden bit and covers zero and the subnormals
// in steps of 2^−24.
double half_to_double(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    const double sign = (h & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

// The population codes of the three buffers as one list of 19·s codes, whatever the
// device stores (binary16, or 32-bit floats of the code values).
std::vector<double> stored_values(const D3q19Model& model) {
    const bool half = population_bytes_for_device(model.device) == 2;
    std::vector<double> values;
    for (const gpu::Buffer& buffer : model.buffers.populations.buffers) {
        const std::vector<std::uint32_t> words = read_words(model.device, buffer);
        if (half) {
            // One word packs two codes, the lower half first; pushing them the other way round
            // would swap neighbouring cells.
            for (std::uint32_t word : words) {
                values.push_back(half_to_double(static_cast<std::uint16_t>(word & 0xffff)));
                values.push_back(half_to_double(static_cast<std::uint16_t>(word >> 16)));
            }
        } else {
            for (std::uint32_t word : words) {
                float f = 0.0f;
                std::memcpy(&f, &word, 4);
                values.push_back(f);
            }
        }
    }
    return values;
}

// Buffers are rounded up to whole words and 16 bytes: slot k of cell i sits in the buffer of
// its direction group at (k − first direction of the group)·s + i.
double stored_at(const std::vector<double>& values, const D3q19Model& model, std::size_t slot, std::uint64_t cell) {
    const bool half = population_bytes_for_device(model.device) == 2;
    const std::size_t groups[3] = {0, 7, 13};
    std::uint64_t base = 0;
    // The groups hold directions 0–6, 7–12 and 13–18. Slot 8 falls in group 1, so the lookup skips
    // buffer 0 and reads at base + 1·stride + cell.
    std::size_t group = slot >= 13 ? 2 : slot >= 7 ? 1 : 0;
    for (std::size_t g = 0; g < group; ++g) {
        const std::uint64_t bytes = model.buffers.populations.buffers[g].size();
        // The base advances by the buffer's real size and not by a number of strides, because
        // stored_values also copied the rounding at the end of each buffer.
        base += half ? bytes / 2 : bytes / 4;
    }
    return values[base + (slot - groups[group]) * model.stride + cell];
}

TEST(SingleGridModel, SampleCubeStartsFromEquilibriumInTheStepZeroArrangement) {
    const RunSettings run = cube_run();
    const PhysicalSetup setup = setup_of(run, SolverMode::Fast);
    // The count has to be odd for this test: the checks below expect a stride of cells + 1, and
    // the extra slot is the padding read at the end.
    ASSERT_EQ(setup.nx * setup.ny * setup.nz % 2, 1u) << setup.nx << "x" << setup.ny << "x" << setup.nz;
    Built built = build(run, setup, SolverMode::Fast);
    ASSERT_TRUE(built.model.has_value()) << built.model.error();
    EXPECT_NE(built.out.find("GPU memory for the grid buffers: about "), std::string::npos) << built.out;
    // The printed figure must be the model's own estimate, in units of 1e9 bytes and rounded to
    // two decimals.
    EXPECT_TRUE(has_line(built.out, fmt::format("GPU memory for the grid buffers: about {:.2f} GB",
                                                static_cast<double>((*built.model)->memory_estimate) / 1e9)))
        << built.out;
    const D3q19Model& model = **built.model;
    ASSERT_EQ(model.cells, std::uint64_t{setup.nx} * setup.ny * setup.nz);
    EXPECT_EQ(model.stride, model.cells + 1);
    EXPECT_GT(std::count(model.solid.begin(), model.solid.end(), 1), 0);
    EXPECT_TRUE(model.kernels.lean.has_value());
    EXPECT_TRUE(model.kernels.check.has_value());
    // A production run never compiles the standard family it does not step with.
    EXPECT_FALSE(model.kernels.standard.has_value());
    EXPECT_FALSE(model.sa.has_value());

    const std::vector<double> values = stored_values(model);
    // A fresh run starts at a thousandth of its target speed; with this fixture's 0.06 that is
    // 0.00006.
    const double moving = 0.001 * setup.lattice_speed;
    const int c[19][3] = {{0, 0, 0},  {1, 0, 0},  {-1, 0, 0}, {0, 1, 0},  {0, -1, 0}, {0, 0, 1},  {0, 0, -1},
                          {1, 1, 0},  {-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}, {1, 0, 1},  {-1, 0, -1}, {1, 0, -1},
                          {-1, 0, 1}, {0, 1, 1},  {0, -1, -1}, {0, 1, -1}, {0, -1, 1}};
    const auto wrap = [](std::int64_t v, std::uint32_t n) { return static_cast<std::uint64_t>((v + n) % n); };
    double worst = 0.0;
    for (std::uint32_t z = 0; z < setup.nz; ++z)
        for (std::uint32_t y = 0; y < setup.ny; ++y)
            for (std::uint32_t x = 0; x < setup.nx; ++x) {
                const std::uint64_t cell = x + std::uint64_t{setup.nx} * (y + std::uint64_t{setup.ny} * z);
                // Solid cells start at rest, so their populations must decode to the bare weights.
                const double u = model.solid[cell] == 1 ? 0.0 : moving;
                for (std::size_t q = 0; q < 19; ++q) {
                    // Step 0: f_q of an odd q waits in slot q + 1 of the downstream neighbour,
                    // f_q of an even q in slot q − 1 of the cell itself.
                    std::size_t slot = q;
                    std::uint64_t at = cell;
                    if (q % 2 == 1) {
                        slot = q + 1;
                        at = wrap(x + c[q][0], setup.nx) +
                             setup.nx * (wrap(y + c[q][1], setup.ny) + setup.ny * wrap(z + c[q][2], setup.nz));
                    } else if (q > 0) {
                        slot = q - 1;
                    }
                    const double code = stored_at(values, model, slot, at);
                    // Codes hold the deviation from the rest equilibrium, scaled by 2^15, which
                    // keeps small differences from being lost beside the much larger weights. For
                    // q = 1 at u = 0.00006 the deviation is about 1.0e-5 and the code about 0.328.
                    const double decoded = code / 32768.0 + equilibrium_x(q, 0.0);
                    worst = std::max(worst, std::abs(decoded - equilibrium_x(q, u)));
                }
            }
    // The bound leaves room for binary16 rounding: near a code of 0.328 the step is 2^−12, so
    // rounding costs at most 2^−13 / 32768 ≈ 3.7e-9 in the population.
    EXPECT_LT(worst, 1e-8);
    // Every direction's padding slot keeps the start code 0x3555 (0.333 as binary16).
    for (std::size_t slot = 0; slot < 19; ++slot) {
        EXPECT_EQ(stored_at(values, model, slot, model.cells), half_to_double(0x3555)) << "slot " << slot;
    }
}

TEST(SingleGridModel, ZeroDimensionFailsBeforeAnyGpuObject) {
    RunSettings run = cube_run();
    PhysicalSetup setup = setup_of(run, SolverMode::Fast);
    // Zeroed after validation, so the refusal has to come from the builder and not from setup_of.
    setup.ny = 0;
    const Built built = build(run, setup, SolverMode::Fast);
    ASSERT_FALSE(built.model.has_value());
    EXPECT_EQ(built.model.error(), "grid dimensions must be nonzero");
    EXPECT_EQ(built.out, "");
}

TEST(SingleGridModel, GridOverTheBufferLimitFailsBeforeAnythingIsMade) {
    const RunSettings run = cube_run();
    PhysicalSetup setup = setup_of(run, SolverMode::Fast);
    // This makes 2^30 cells: even at two bytes per code, the buffer of seven directions alone
    // would take 7·2^31 bytes, about 15 GB.
    setup.nx = setup.ny = setup.nz = 1024;
    const Built built = build(run, setup, SolverMode::Fast);
    ASSERT_FALSE(built.model.has_value());
    // rfind from position 0 can match only at the start, so this is a prefix test; the size that
    // follows in the message is left open.
    EXPECT_EQ(built.model.error().rfind("Fast/Mid model: the population buffer would need ", 0), 0u)
        << built.model.error();
    // A build that goes ahead prints its memory line, so empty output shows that the refusal came
    // before it.
    EXPECT_EQ(built.out, "");
}

TEST(SingleGridModel, FloorContactRefusedInTheTwoLowestLayersOnly) {
    RunSettings run = cube_run();
    run.tunnel.floor = FloorKind::no_slip;
    struct Case {
        std::uint32_t y;
        bool floor_contact;
        bool builds;
    };
    // The first two cases sit on either side of the limit between layers 1 and 2. The third puts
    // the cell in the bottom layer, where only the permission can let it through.
    for (const Case& k : {Case{1, false, false}, Case{2, false, true}, Case{0, true, true}}) {
        SCOPED_TRACE(testing::Message() << "y " << k.y << " contact " << k.floor_contact);
        const Built built = build_on_level(run, SolverMode::Fast, {{5, k.y, 6}}, k.floor_contact);
        if (k.builds) {
            EXPECT_TRUE(built.model.has_value()) << built.model.error();
        } else {
            ASSERT_FALSE(built.model.has_value());
            EXPECT_EQ(built.model.error(),
                      "Fast/Mid floor-contact geometry requires --experimental-floor-contact or more clearance");
        }
    }
}

TEST(SingleGridModel, PreparedGeometryOfAnotherGridIsMissing) {
    const RunSettings run = cube_run();
    const PhysicalSetup setup = setup_of(run, SolverMode::Fast);
    PhysicalSetup other = setup;
    // One cell narrower in x, so the level's arrays are ny·nz entries short of what the setup
    // needs.
    other.nx -= 1;
    std::vector<LevelGeometry> levels;
    levels.push_back(level_with_solids(other, {}));
    const Built built = build(run, setup, SolverMode::Fast, false, std::move(levels));
    ASSERT_FALSE(built.model.has_value());
    EXPECT_EQ(built.model.error(), "Missing model geometry");
    // An engaged but empty list is not the same as nullopt: it claims prepared geometry and holds
    // none, so the build fails instead of finding the solid cells from the mesh.
    const Built none = build(run, setup, SolverMode::Fast, false, std::vector<LevelGeometry>{});
    ASSERT_FALSE(none.model.has_value());
    EXPECT_EQ(none.model.error(), "Missing model geometry");
}

TEST(SingleGridModel, ContinuedFlowMustFitAndKeepsItsSpeed) {
    const RunSettings run = cube_run();
    const PhysicalSetup setup = setup_of(run, SolverMode::Fast);
    const std::uint64_t n = std::uint64_t{setup.nx} * setup.ny * setup.nz;
    VelocityDensity flow;
    flow.inflow_speed = 0.05;
    flow.fields.push_back(std::vector<FlowRecord>(n - 1, FlowRecord{0.05f, 0.0f, 0.0f, 1.0f}));
    flow.solid.push_back(std::vector<std::uint8_t>(n - 1, 0));
    // Copied while the arrays are still one cell short; the records pushed below complete flow and
    // leave this copy as it is.
    FlowSnapshot short_one = flow;
    std::vector<LevelGeometry> levels;
    levels.push_back(level_with_solids(setup, {}));
    // levels is copied here and moved into the second build, so both builds see the same geometry
    // and only the flow differs.
    const Built refused = build(run, setup, SolverMode::Fast, false, levels, &short_one);
    ASSERT_FALSE(refused.model.has_value());
    EXPECT_EQ(refused.model.error(), "The flow to continue does not fit this grid");

    flow.fields[0].push_back(FlowRecord{0.05f, 0.0f, 0.0f, 1.0f});
    flow.solid[0].push_back(0);
    const FlowSnapshot fitting = flow;
    const Built built = build(run, setup, SolverMode::Fast, false, std::move(levels), &fitting);
    ASSERT_TRUE(built.model.has_value()) << built.model.error();
    const D3q19Model& model = **built.model;
    EXPECT_TRUE(model.continues_flow);
    // The snapshot's 0.05 replaces both the usual start speed and the run's target of 0.06. With
    // start and target equal there is nothing to ramp, and the length drops to one step.
    EXPECT_EQ(model.soft_start.start_speed, 0.05);
    EXPECT_EQ(model.soft_start.target_speed, 0.05);
    EXPECT_EQ(model.soft_start.length, 1u);
    // The continued state reaches the fields: u_x = 0.05 as binary16 in every cell.
    const std::vector<std::uint32_t> fields = read_words(model.device, model.buffers.fields);
    // A cell takes two words, with u_x in the lower half of the first, so the last cell's value is
    // in word 2·(n − 1). Binary16 steps near 0.05 are 2^−15 ≈ 3e-5, well inside the tolerance.
    EXPECT_NEAR(half_to_double(static_cast<std::uint16_t>(fields[0] & 0xffff)), 0.05, 1e-4);
    EXPECT_NEAR(half_to_double(static_cast<std::uint16_t>(fields[2 * (n - 1)] & 0xffff)), 0.05, 1e-4);
}

TEST(SingleGridModel, MidTurbulenceChoiceDecidesTheSaState) {
    RunSettings run = cube_run();
    struct Case {
        std::uint32_t choice;
        bool sa;
        bool note;
    };
    // Choice 0 brings the SA state and its printed note, choice 2 neither; the two cases must also
    // differ in the mode bit and the label checked below.
    for (const Case& k : {Case{0, true, true}, Case{2, false, false}}) {
        SCOPED_TRACE(testing::Message() << "choice " << k.choice);
        run.turbulence = k.choice;
        const Built built = build_on_level(run, SolverMode::Mid, {{8, 6, 6}, {9, 6, 6}});
        ASSERT_TRUE(built.model.has_value()) << built.model.error();
        const D3q19Model& model = **built.model;
        EXPECT_EQ(built.out.find("Mid SA: DDES (C_DES 0.7) runs also for sarans.\n") != std::string::npos, k.note)
            << built.out;
        EXPECT_EQ(model.sa.has_value(), k.sa);
        EXPECT_EQ(model.eddy_mode_bit, k.sa ? 64u : 0u);
        // With SA on, the model has to carry the label of the SA state's own eddy part, so the two
        // cannot drift apart; without it the label is fixed text.
        EXPECT_EQ(model.eddy.label(), k.sa ? model.sa->eddy.label() : "Mid no eddy");
        // Mid uses the base family in both cases: the turbulence choice changes the eddy part, not
        // which of these families is compiled.
        EXPECT_TRUE(model.kernels.base.has_value());
        EXPECT_FALSE(model.kernels.lean.has_value());
        EXPECT_FALSE(model.kernels.standard.has_value());
    }
}

TEST(SingleGridModel, VerificationRunKeepsItsInitialFlowAndOnlyTheStandardFamily) {
    RunSettings run = cube_run();
    run.verify = true;
    const PhysicalSetup setup = setup_of(run, SolverMode::Fast);
    const Built built = build_on_level(run, SolverMode::Fast, {{8, 6, 6}});
    ASSERT_TRUE(built.model.has_value()) << built.model.error();
    const D3q19Model& model = **built.model;
    EXPECT_TRUE(model.kernels.standard.has_value());
    EXPECT_FALSE(model.kernels.lean.has_value());
    EXPECT_FALSE(model.kernels.base.has_value());
    EXPECT_FALSE(model.kernels.check.has_value());
    ASSERT_EQ(model.initial_populations.size(), model.cells);
    ASSERT_TRUE(model.check_geometry.has_value());
    // Index of the listed cell (8, 6, 6). It must hold the rest weights, while cell 0, a fluid
    // corner, must hold the equilibrium at the start speed; checking both shows that the initial
    // flow respects the solid mask.
    const std::uint64_t solid_cell = 8 + std::uint64_t{setup.nx} * (6 + std::uint64_t{setup.ny} * 6);
    for (std::size_t q = 0; q < 19; ++q) {
        // Values after the round trip through the codes, as 32-bit floats.
        EXPECT_NEAR(model.initial_populations[solid_cell][q], equilibrium_x(q, 0.0), 1e-7);
        EXPECT_NEAR(model.initial_populations[0][q], equilibrium_x(q, 0.001 * setup.lattice_speed), 1e-7);
    }
}

TEST(SingleGridModel, ForceNormalisationFallsBackToTheReferenceArea) {
    RunSettings run = cube_run();
    // One triangle in the plane of the flow and the up axis: no frontal area.
    run.mesh = std::make_shared<const TriangleMesh>(
        test::mesh_of({Triangle{{{{-0.5f, -0.5f, 0.0f}, {0.5f, -0.5f, 0.0f}, {0.0f, 0.5f, 0.0f}}}}}));
    const Built built = build_on_level(run, SolverMode::Fast, {{8, 6, 6}});
    ASSERT_TRUE(built.model.has_value()) << built.model.error();
    const D3q19Model& model = **built.model;
    // Compared exactly: a frontal area of zero is the condition under which the reference area has
    // to step in, since dividing forces by it would be meaningless.
    EXPECT_EQ(model.frontal_area_m2, 0.0);
    const double dx = 0.2 / 6.0;
    // Half the squared lattice speed times the reference area in cell faces: 0.04 m² at dx = 1/30
    // m is 36 faces, so the value is 0.0018·36 = 0.0648.
    EXPECT_NEAR(model.pressure_area, 0.5 * 0.06 * 0.06 * 0.04 / (dx * dx), 1e-12);
    // The time step follows from matching speeds: 0.06 cells per step must equal 100 km/h, which
    // gives 0.002 m / 27.78 m/s = 7.2e-5 s.
    const double dt = 0.06 * dx / (100.0 / 3.6);
    // Checked as a ratio to 1 because the scale itself is about 292 here; that makes the tolerance
    // a relative one.
    EXPECT_NEAR(model.force_scale / (1.225 * std::pow(dx, 4) / (dt * dt)), 1.0, 1e-12);
    EXPECT_EQ(model.soft_start.start_speed, 0.001 * 0.06);
    EXPECT_EQ(model.soft_start.target_speed, 0.06);
    EXPECT_EQ(model.soft_start.length, soft_start_ramp_steps(0));
}

// ---- the builder entry ----------------------------------------------------------------------

std::expected<FastMidModel, std::string> build_entry(const RunSettings& run, SolverMode mode) {
    const test::TestGpu& gpu = shared_gpu();
    // Output is not captured here, unlike in build(), so a test that wants it kept or silenced
    // opens the capture around its own call.
    return build_model(std::nullopt, nullptr, RefinementOptions{}, gpu.device, gpu.queue, run, nullptr, false, mode);
}

TEST(ModelBuilder, SingleGridWithoutLevels) {
    RunSettings run = cube_run();
    testing::internal::CaptureStdout();
    auto single = build_entry(run, SolverMode::Fast);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(single.has_value()) << single.error();
    // The result holds one of two model kinds, and the accessor of the other kind returns null,
    // which is why both pointers are checked along with the tag.
    EXPECT_EQ(single->kind(), FastMidModel::SingleGrid);
    ASSERT_NE(single->single_grid(), nullptr);
    EXPECT_EQ(single->multi_level(), nullptr);
    // One view at the coarse origin, scale 1, and nothing to offer a rebuilt model.
    const ModelViews views = model_level_views(*single);
    ASSERT_EQ(views.levels.size(), 1u);
    EXPECT_EQ(views.levels[0].origin, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(views.levels[0].scale, 1u);
    EXPECT_FALSE(amr_update_snapshot(*single).has_value());
}

TEST(ModelBuilder, RunCheckErrorsComeBackUnchanged) {
    testing::internal::CaptureStdout();
    const auto precise = build_entry(cube_run(), SolverMode::Precise);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no builder ran
    ASSERT_FALSE(precise.has_value());
    EXPECT_EQ(precise.error(), "Fast/Mid model execution does not run Precise");
    RunSettings fast_sa = cube_run();
    // Mid answers choice 0 with an SA state; Fast has to refuse it rather than run silently
    // without one.
    fast_sa.turbulence = 0;
    EXPECT_EQ(build_entry(fast_sa, SolverMode::Fast).error(), "Fast has no SA turbulence model; use Mid or Precise");
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace {

// Process-wide stores and switches set by a test and restored when it ends.
struct StoredAnimation {
    explicit StoredAnimation(std::optional<SweepBox> box) { set_animation_sweep_box(box); }
    ~StoredAnimation() {
        // Clears the store instead of putting an earlier value back. Being in the destructor, this
        // also runs when a failed ASSERT leaves the test early, so neither the box nor the
        // variable reaches the next test.
        set_animation_sweep_box(std::nullopt);
        ::unsetenv("KESTRUM_CPU_PATCH");
    }
};

TEST(ModelBuilder, CpuPatchSwitchHandsTheSweepBoxOn) {
    RunSettings run = cube_run();
    run.turbulence = kNoTurbulenceModel;
    const StoredAnimation animation(SweepBox{{-0.1, -0.1, -0.1}, {0.1, 0.1, 0.1}});
    // Present with an empty value: a Mid build lays out the box's slots.
    ::setenv("KESTRUM_CPU_PATCH", "", 1);
    testing::internal::CaptureStdout();
    const auto with_box = build_entry(run, SolverMode::Mid);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(with_box.has_value()) << with_box.error();
    // Refers into with_box, which has to outlive these checks.
    const D3q19Model& laid_out = *with_box->single_grid();
    ASSERT_TRUE(laid_out.slot_layout.has_value());
    EXPECT_TRUE(laid_out.geometry.has_value());
    EXPECT_TRUE(laid_out.window.has_value());
    // Unset: no box, whatever is stored.
    ::unsetenv("KESTRUM_CPU_PATCH");
    testing::internal::CaptureStdout();
    // The box is still stored during this second build, so only the missing variable can keep the
    // slots from being laid out.
    const auto without = build_entry(run, SolverMode::Mid);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(without.has_value()) << without.error();
    EXPECT_FALSE(without->single_grid()->slot_layout.has_value());
    // The geometry stays for in-place updates of link records and normals.
    EXPECT_TRUE(without->single_grid()->geometry.has_value());
}

TEST(SingleGridModel, MovingPartsWithoutASweepBuildWithoutGpuVoxels) {
    MovingPart part;
    // Three rows of four, the shift in the last column: the identity, so the part stands in its
    // rest pose.
    part.to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    part.rest_min = {-0.1, -0.1, -0.1};
    part.rest_max = {0.1, 0.1, 0.1};
    set_moving_parts({part});
    const StoredAnimation no_animation(std::nullopt);
    ::unsetenv("KESTRUM_GPU_VOXEL");
    const Built built = build_on_level(cube_run(), SolverMode::Fast, {{8, 6, 6}});
    // Cleared straight after the build and ahead of the first ASSERT, which could otherwise leave
    // the test with the part still registered for later builds.
    set_moving_parts({});
    ASSERT_TRUE(built.model.has_value()) << built.model.error();
    EXPECT_TRUE(has_line(built.out, "Moving parts: 1 with wall velocity (single grid)")) << built.out;
    EXPECT_TRUE(has_line(built.out, "GPU voxels off for this run: no sweep of the moving parts")) << built.out;
    const D3q19Model& model = **built.model;
    EXPECT_TRUE(model.moving_parts);
    EXPECT_FALSE(model.gpu_voxel_pose.has_value());
    ASSERT_EQ(model.wall_velocity_words.size(), 132u);
    EXPECT_EQ(model.wall_velocity_words[0], 0x3f800000u);  // one part, as a float
}

// The impulse a patchable model holds per slot, summed in f64 over its boundary cells, apart
// for the cells inside and outside its window.
struct WallImpulse {
    std::array<double, 3> inside{};
    std::array<double, 3> outside{};
    std::uint64_t walls_inside = 0;
    std::uint64_t walls_outside = 0;
    double magnitude = 0.0;  // sum of the absolute components
};

WallImpulse wall_impulse(const D3q19Model& m) {
    const std::vector<std::uint32_t> words = read_words(m.device, m.buffers.force);
    WallImpulse result;
    for (std::uint64_t i = 0; i < m.cells; ++i) {
        const std::uint32_t v = m.geometry->mask[i];
        // Mask values 0 and 1 are fluid and solid cells without a force slot; from 2 on, the value
        // names slot v − 2.
        if (v < 2) continue;
        // Undoes the cell index: with nx = 10 and ny = 5, i = 123 gives x = 3, y = 12 % 5 = 2 and
        // z = 12 / 5 = 2.
        const std::int64_t x = i % m.dims.nx;
        const std::int64_t y = (i / m.dims.nx) % m.dims.ny;
        const std::int64_t z = i / m.dims.nx / m.dims.ny;
        const bool inside = m.window->contains(x, y, z);
        ++(inside ? result.walls_inside : result.walls_outside);
        for (std::size_t a = 0; a < 3; ++a) {
            float f = 0.0f;
            // A slot is four words wide and its first three are the x, y and z components as
            // 32-bit floats: mask value 5 means slot 3, words 12 to 14. The at() call throws if a
            // slot lies past the buffer.
            std::memcpy(&f, &words.at(4 * std::uint64_t{v - 2} + a), 4);
            (inside ? result.inside : result.outside)[a] += f;
            result.magnitude += std::abs(f);
        }
    }
    return result;
}

TEST(SingleGridModel, PatchableModelForceHoldsTheWallsInsideItsSlotBox) {
    RunSettings run = cube_run();
    run.turbulence = kNoTurbulenceModel;
    const PhysicalSetup setup = setup_of(run, SolverMode::Mid);
    const test::TestGpu& gpu = shared_gpu();
    // A sweep over the cube's rear face: the slot box holds part of the walls, not all.
    testing::internal::CaptureStdout();
    auto built = build_d3q19_model(SweepBox{{0.3, -0.2, -0.2}, {0.5, 0.2, 0.2}}, std::nullopt, gpu.device,
                                   gpu.queue, run, setup, nullptr, false, SolverMode::Mid);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(built.has_value()) << built.error();
    D3q19Model& m = **built;
    // These have to be ASSERTs: wall_impulse dereferences the window and the geometry without
    // testing them.
    ASSERT_TRUE(m.slot_layout.has_value());
    ASSERT_TRUE(m.window.has_value());
    ASSERT_TRUE(m.geometry.has_value());
    ASSERT_TRUE(m.kernels.check.has_value());

    auto stepped = step_uniform_model(m, 8);
    ASSERT_TRUE(stepped.has_value()) << stepped.error();
    const WallImpulse walls = wall_impulse(m);
    // Both sides need walls, otherwise the sum below could agree even if one side were left out of
    // the model's force.
    ASSERT_GT(walls.walls_inside, 0u);
    ASSERT_GT(walls.walls_outside, 0u);
    // Scaled by the sum of absolute components, because pushes on opposite faces cancel and the
    // net force can be far smaller than its terms. The added 1e-15 keeps the bound above zero.
    const double tolerance = 1e-9 * walls.magnitude + 1e-15;
    // The box's walls carry a share far above the tolerance, so leaving them out shows.
    EXPECT_GT(std::abs(walls.inside[0]), 1e3 * tolerance);
    // The buffer is summed here on the host in 64-bit floats, independently of the force the model
    // reports after its steps, and the two must agree on each axis.
    for (std::size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(m.force[a], walls.inside[a] + walls.outside[a], tolerance) << "axis " << a;
}

}  // namespace
}  // namespace kestrum

