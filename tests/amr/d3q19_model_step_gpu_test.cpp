// The batch step, its CPU check mode and the flow hand-over on single-grid models of the
// sample cube, built by the model builder on the software driver.
#include "lbm/d3q19_model_step.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "amr/amr_flow_state.hpp"
#include "cube_run_fixture.hpp"
#include "amr/single_grid_model.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/pop_f32.hpp"
#include "refine/tunnel_fixture.hpp"
#include "support/scoped_env.hpp"
#include "shared_gpu_fixture.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

test::TestGpu& step_gpu() { return test::process_test_gpu(); }

// An aggregate, so a test names only the leading members it needs: {mode, true} turns the CPU
// check on and leaves turbulence off.
struct ModelChoice {
    SolverMode mode = SolverMode::Fast;
    bool verify = false;
    std::uint32_t turbulence = kNoTurbulenceModel;
};

// The setup is validated for the same mode that the builder gets. A non-null snapshot makes the
// new model continue from that flow instead of the plain start. Failures throw, since ASSERT_
// macros cannot be used in a function that returns a value.
std::unique_ptr<D3q19Model> build_cube(const ModelChoice& choice, const FlowSnapshot* continued = nullptr) {
    RunSettings run = cube_run();
    run.verify = choice.verify;
    run.turbulence = choice.turbulence;
    auto setup = validate_physical_setup(run.tunnel, choice.mode);
    if (!setup) throw std::runtime_error(message(setup.error()));
    const test::TestGpu& gpu = step_gpu();
    testing::internal::CaptureStdout();
    auto model = build_d3q19_model(std::nullopt, std::nullopt, gpu.device, gpu.queue, run, *setup, continued, false,
                                   choice.mode);
    testing::internal::GetCapturedStdout();
    if (!model) throw std::runtime_error("cube model: " + model.error());
    return std::move(*model);
}

// Copies the whole buffer, four bytes for each word read, including any tail that the caller does
// not want.
std::vector<std::byte> bytes_of(const gpu::Device& device, const gpu::Buffer& buffer) {
    const std::vector<std::uint32_t> words = test::read_words(device, buffer);
    std::vector<std::byte> bytes(4 * words.size());
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// The population codes of the model, binary16 whatever the device stores.
std::vector<std::uint16_t> population_codes(const D3q19Model& model) {
    std::vector<std::byte> all;
    for (std::size_t b = 0; b < 3; ++b) {
        const auto part = bytes_of(model.device, model.buffers.populations.buffers[b]);
        // Only the bytes the model counts as populations are kept, so a longer device buffer adds
        // no tail. The three buffers join in direction order: 0 to 6, 7 to 12 and 13 to 18. One
        // index, direction slot times stride plus cell, then reaches every code.
        all.insert(all.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(model.buffers.populations.bytes[b]));
    }
    const std::vector<std::byte> half = readback_populations_as_half(model.device, all);
    std::vector<std::uint16_t> codes(half.size() / 2);
    std::memcpy(codes.data(), half.data(), 2 * codes.size());
    return codes;
}

// Writes one code at element `element` of population buffer `b` in the device's width.
void overwrite_code(const D3q19Model& model, std::size_t b, std::uint64_t element, std::uint16_t code) {
    // The whole buffer is read, changed in one place and written back, so the neighbouring codes
    // survive.
    std::vector<std::uint32_t> words = test::read_words(model.device, model.buffers.populations.buffers[b]);
    const std::uint32_t width = population_bytes_for_device(model.device);
    if (width == 2) {
        std::uint32_t& word = words[element / 2];
        // Two codes share a word, the even element in the low half. Element 5 is in word 2 at
        // shift 16, and the mask clears just those 16 bits before the new code goes in.
        const std::uint32_t shift = 16 * (element % 2);
        word = (word & ~(0xffffu << shift)) | (std::uint32_t{code} << shift);
    } else {
        // With the wider storage each element fills a word of its own, so the code is widened to a
        // float and its bits are copied in.
        const float value = half_bits_to_float(code);
        std::memcpy(&words[element], &value, 4);
    }
    test::write_words(model.queue, model.buffers.populations.buffers[b], words);
}

// Keeps the step's result next to what it printed, so a test can judge both after the capture has
// ended.
struct Captured {
    std::expected<void, std::string> result;
    std::string out;
};

Captured step_capturing(D3q19Model& model, std::uint32_t steps) {
    testing::internal::CaptureStdout();
    // The step runs before the return statement ends the capture. A failed step is handed back
    // rather than asserted here, so the capture is closed on failure too and the next one can
    // start.
    auto result = step_uniform_model(model, steps);
    return {std::move(result), testing::internal::GetCapturedStdout()};
}

// ---- CPU check mode -------------------------------------------------------------------------

TEST(BatchStepCpuCheck, FastMidAndMidWithSaMatchTheCpuReferenceFor64Steps) {
    const std::vector<std::pair<const char*, ModelChoice>> choices{
        {"fast", {SolverMode::Fast, true}},
        {"mid", {SolverMode::Mid, true}},
        {"mid with SA", {SolverMode::Mid, true, 1}},
    };
    for (const auto& [name, choice] : choices) {
        SCOPED_TRACE(name);
        auto model = build_cube(choice);
        // The padding check further down needs an odd cell count: only then does rounding the
        // stride up to even leave one unused code at the end of each direction.
        ASSERT_EQ(model->cells % 2, 1u);
        ASSERT_EQ(model->sa.has_value(), choice.turbulence != kNoTurbulenceModel);
        // The batches start at steps 0, 1 and 32, so both an even and an odd first step are
        // covered, and 1 + 31 + 32 gives the 64 steps expected below.
        for (const std::uint32_t batch : {1u, 31u, 32u}) {
            auto stepped = step_capturing(*model, batch);
            ASSERT_TRUE(stepped.result.has_value()) << stepped.result.error();
        }
        EXPECT_EQ(model->step, 64u);
        if (model->sa) {
            // The count runs on across batches: eight checks for the 64 steps together.
            EXPECT_EQ(model->sa->cpu.checks, 8u);
        }
        // The upper bounds alone would also hold for maxima of zero, so this shows that a real
        // difference was measured.
        EXPECT_GT(model->check_maxima.population, 0.0f);
        EXPECT_LE(model->check_maxima.population, kCheckPopulationTolerance);
        EXPECT_LE(model->check_maxima.field, kCheckFieldTolerance);
        EXPECT_LE(model->check_maxima.force, kCheckForceTolerance);
        // The flow has met the cube: a drag in +x.
        EXPECT_GT(model->force[0], 0.0);
        const auto codes = population_codes(*model);
        // The last code of direction 18 belongs to no cell. It must still hold the value written
        // at the start, or some pass has written beyond the cells.
        EXPECT_EQ(codes[19 * model->stride - 1], kModelStartCode);
    }
}

TEST(BatchStepCpuCheck, AnOverwrittenPaddingCodeFailsTheNextStep) {
    auto model = build_cube({SolverMode::Fast, true});
    // Two good steps first show that the model runs with its padding intact, so the later failure
    // comes from the overwritten code.
    ASSERT_TRUE(step_capturing(*model, 2).result.has_value());
    // Direction 18 is element 5·s + (s − 1) of buffer C.
    overwrite_code(*model, 2, 6 * model->stride - 1, 0x3c00);
    auto stepped = step_capturing(*model, 3);
    // The batch asks for three steps and fails in its first, which is why the step count below
    // stays at 2.
    ASSERT_FALSE(stepped.result.has_value());
    EXPECT_EQ(stepped.result.error(), "D3Q19 model half-buffer padding was overwritten");
    EXPECT_EQ(model->step, 2u);  // the failing step is not counted
}

// ---- batches without the check ----------------------------------------------------------------

// A solid cell whose 26 neighbours are all solid.
std::uint64_t inner_solid_cell(const D3q19Model& model) {
    const GridDims d = model.dims;
    // Cells are numbered with x fastest, then y, then z. The lambda does no range check, so
    // callers must keep every coordinate inside the grid.
    auto solid = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        return model.solid[static_cast<std::size_t>(x + d.nx * (y + std::int64_t{d.ny} * z))] == 1;
    };
    // The loops leave out the outermost layer on each side, which keeps all neighbours of a
    // candidate inside the grid.
    for (std::int64_t z = 1; z + 1 < d.nz; ++z)
        for (std::int64_t y = 1; y + 1 < d.ny; ++y)
            for (std::int64_t x = 1; x + 1 < d.nx; ++x) {
                bool inner = true;
                // The base-3 digits of k, each less 1, are the offsets. For k = 14 they are 2, 1,
                // 1, which means the neighbour at x + 1; k = 13 is the cell itself. The loop stops
                // at the first cell that is not solid.
                for (int k = 0; k < 27 && inner; ++k) inner = solid(x + k % 3 - 1, y + k / 3 % 3 - 1, z + k / 9 - 1);
                if (inner) return static_cast<std::uint64_t>(x + d.nx * (y + std::int64_t{d.ny} * z));
            }
    throw std::runtime_error("the cube has no inner solid cell");
}

// Fast steps that neither output nor keep fields run pipelines without the field write and the
// impulse store, and a bulk prologue that trusts the bulk bits: twelve steps in one batch (ten of
// them such steps) must leave every population code as twelve batches of one output step do.
TEST(BatchStep, FastStepsWithoutOutputStreamAsOutputStepsDo) {
    auto batched = build_cube({SolverMode::Fast});
    auto single = build_cube({SolverMode::Fast});
    for (D3q19Model* model : {batched.get(), single.get()}) {
        // Without the lean pipelines both models would take the same path and the comparison would
        // prove nothing.
        ASSERT_TRUE(model->kernels.lean.has_value());
        model->soft_start.start_speed = model->soft_start.target_speed;  // one inflow for every batch
    }
    ASSERT_TRUE(step_capturing(*batched, 12).result.has_value());
    for (int k = 0; k < 12; ++k) ASSERT_TRUE(step_capturing(*single, 1).result.has_value());
    ASSERT_EQ(batched->step, single->step);
    const auto codes = population_codes(*batched);
    const auto expected = population_codes(*single);
    ASSERT_EQ(codes.size(), expected.size());
    // Counting the differing codes keeps a failure to one number instead of a dump of two long
    // vectors.
    std::size_t differing = 0;
    for (std::size_t e = 0; e < codes.size(); ++e) differing += codes[e] != expected[e] ? 1 : 0;
    EXPECT_EQ(differing, 0u);
    // The flow has moved off the start arrangement.
    EXPECT_NE(codes, population_codes(*build_cube({SolverMode::Fast})));
}

TEST(BatchStep, SampleCubeRuns200StepsWithFiniteForcesAndStatistics) {
    for (const SolverMode mode : {SolverMode::Fast, SolverMode::Mid}) {
        SCOPED_TRACE(mode == SolverMode::Fast ? "fast" : "mid");
        auto model = build_cube({mode});
        ASSERT_TRUE(model->kernels.check.has_value());
        std::uint32_t batches = 0;
        for (std::uint32_t done = 0; done < 200; done += 32, ++batches) {
            // The last batch is cut to what is left: six batches of 32 reach step 192, and a
            // seventh runs the remaining 8.
            auto stepped = step_capturing(*model, std::min(32u, 200 - done));
            ASSERT_TRUE(stepped.result.has_value()) << stepped.result.error();
        }
        EXPECT_EQ(model->step, 200u);
        for (const double f : model->force) EXPECT_TRUE(std::isfinite(f));
        EXPECT_GT(model->force[0], 0.0);
        // The drag must clearly exceed the force along z, whichever sign that has.
        EXPECT_GT(model->force[0], 10.0 * std::fabs(model->force[2]));
        // Each batch reads back once whatever its length, so the count is 7 here and not 200.
        EXPECT_EQ(model->stats.readbacks, batches);
        EXPECT_EQ(model->stats.seen, 1u);
        // The flow starts at density 1, so once it has met the body there must be cells below and
        // above that value.
        EXPECT_LT(model->stats.min_density, 1.0f);
        EXPECT_GT(model->stats.max_density, 1.0f);
        // The speed bounds are loose on purpose of range: the fastest cell must exceed half the
        // inflow speed of step 0, which rules out a flow at rest, and stay under 0.3, which rules
        // out a run that is blowing up.
        EXPECT_GT(model->stats.max_speed, 0.5f * static_cast<float>(soft_start_value(model->soft_start, 0)));
        EXPECT_LT(model->stats.max_speed, 0.3f);
    }
}

TEST(BatchStep, ANaNInsideTheBodyFailsTheNextBatch) {
    for (const SolverMode mode : {SolverMode::Fast, SolverMode::Mid}) {
        SCOPED_TRACE(mode == SolverMode::Fast ? "fast" : "mid");
        auto model = build_cube({mode});
        ASSERT_TRUE(step_capturing(*model, 4).result.has_value());
        // With solid cells all round, the bad value sits away from the fluid, so the test shows
        // that the check looks at solid cells as well.
        const std::uint64_t cell = inner_solid_cell(*model);
        // Direction 9 lives in buffer B at element 2·s + cell.
        overwrite_code(*model, 1, 2 * model->stride + cell, 0x7e00);
        auto stepped = step_capturing(*model, 4);
        ASSERT_FALSE(stepped.result.has_value());
        EXPECT_EQ(stepped.result.error(), "GPU mode: non-finite population or field");
        // Four good steps plus the first three of the failing batch make 7.
        EXPECT_EQ(model->step, 7u);  // the last step, which read back, is not counted
    }
}

TEST(BatchStep, GpuTimeAndPassProfileLines) {
    auto model = build_cube({SolverMode::Fast});
    const bool timestamps = model->device.features().contains(gpu::Feature::TimestampQuery);
    {
        // The variable is set for this block only, so the profile run further down prints no batch
        // time line.
        ScopedEnv timing("KESTRUM_GPU_TIME", "");
        auto first = step_capturing(*model, 5);
        ASSERT_TRUE(first.result.has_value()) << first.result.error();
        auto second = step_capturing(*model, 1);
        ASSERT_TRUE(second.result.has_value()) << second.result.error();
        // The batch time needs timestamps written inside the encoder. A device without that
        // feature prints nothing, and the step itself must still succeed.
        if (model->device.features().contains(gpu::Feature::TimestampQueryInsideEncoders)) {
            // The match covers the whole output, so a batch gives exactly one line, whether it
            // runs five steps or one.
            const std::regex line(R"(GPU BATCH \d+\.\d{3} ms\n)");
            EXPECT_TRUE(std::regex_match(first.out, line)) << first.out;
            EXPECT_TRUE(std::regex_match(second.out, line)) << second.out;
        } else {
            EXPECT_EQ(first.out, "");
        }
    }
    ScopedEnv profile("KESTRUM_PROFILE_PASSES", "1");
    auto profiled = step_capturing(*model, 20);
    ASSERT_TRUE(profiled.result.has_value()) << profiled.result.error();
    // Without timestamps there is nothing to profile; the batch must run silently, and the checks
    // on the line are skipped.
    if (!timestamps) {
        EXPECT_EQ(profiled.out, "");
        return;
    }
    // Twenty steps with a mean over 18 means that two are left out. The pass names and their order
    // are part of what is matched.
    const std::regex line(
        R"(Pass profile \(20 steps, mean of the last 18\): lean rest \d+\.\d{3} ms, lean border \d+\.\d{3} ms, )"
        R"(lean bulk \d+\.\d{3} ms, lean plain rest \d+\.\d{3} ms; sum \d+\.\d{3} ms per step\n)");
    EXPECT_TRUE(std::regex_match(profiled.out, line)) << profiled.out;
    // Profiling must count steps as usual: 5 + 1 + 20 = 26.
    EXPECT_EQ(model->step, 26u);
    EXPECT_GT(model->force[0], 0.0);
}

// ---- hand-over ------------------------------------------------------------------------------------

FastMidModel holding(std::unique_ptr<D3q19Model> model) { return FastMidModel{std::move(model)}; }

TEST(FlowHandover, FullStateOfAFastModelContinuesStepForStep) {
    FastMidModel old_model = holding(build_cube({SolverMode::Fast}));
    D3q19Model& old_grid = *old_model.single_grid();
    const test::TestGpu& gpu = step_gpu();
    ASSERT_TRUE(step_capturing(old_grid, 5).result.has_value());
    // After five steps the model stands at an odd step, and the full state can be taken over only
    // at an even one. Three more steps bring it to 8.
    auto odd = read_flow_state_for_update(old_model, gpu.device, gpu.queue);
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error(), "Model update: step parity differs");

    ASSERT_TRUE(step_capturing(old_grid, 3).result.has_value());
    auto state = read_flow_state_for_update(old_model, gpu.device, gpu.queue);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_FALSE(state->sa_buffer_index.has_value());
    EXPECT_TRUE(state->level_steps.empty());
    ASSERT_EQ(state->buffer_images.size(), 6u);
    // The images come in a fixed order with the first population buffer at index 0, cut to the
    // bytes the model counts.
    EXPECT_EQ(state->buffer_images[0].size(), old_grid.buffers.populations.bytes[0]);

    auto snapshot = read_back_running_flow(old_model, gpu.device, gpu.queue);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    const FlowSnapshot continued = *snapshot;
    // The new model is first built from the velocity and density snapshot. The full state written
    // later replaces that start with the exact populations, which the snapshot does not carry.
    FastMidModel new_model = holding(build_cube({SolverMode::Fast}, &continued));
    D3q19Model& new_grid = *new_model.single_grid();

    // Both misfits are tried on copies and before the good write, while the new model has not
    // stepped. Later the parity error would hide the size errors.
    FullFlowState short_list = *state;
    short_list.buffer_images.pop_back();
    EXPECT_EQ(amr_write_flow_state(new_model, short_list).error(),
              "Model update: full flow state does not fit (5 vs 6 buffers)");
    FullFlowState wrong_size = *state;
    // Four bytes are one word less, the smallest change that keeps the image a whole number of
    // words.
    wrong_size.buffer_images[2].resize(wrong_size.buffer_images[2].size() - 4);
    EXPECT_EQ(amr_write_flow_state(new_model, wrong_size).error(),
              fmt::format("Model update: full flow state does not fit (buffer 2: {} vs {} bytes)",
                          state->buffer_images[2].size() - 4, state->buffer_images[2].size()));

    ASSERT_TRUE(amr_write_flow_state(new_model, *state).has_value());
    ASSERT_TRUE(step_capturing(old_grid, 4).result.has_value());
    ASSERT_TRUE(step_capturing(new_grid, 4).result.has_value());
    // Equal codes, not merely close ones: the state must carry everything that the next four steps
    // depend on. The force is compared exactly for the same reason.
    EXPECT_EQ(population_codes(new_grid), population_codes(old_grid));
    EXPECT_EQ(new_grid.force, old_grid.force);

    // A model that has stepped is no longer open to a written state.
    EXPECT_EQ(amr_write_flow_state(new_model, *state).error(), "Model update: step parity differs");
}

TEST(FlowHandover, AVelocityAndDensitySnapshotOnTheSameGridKeepsThePackedFields) {
    FastMidModel old_model = holding(build_cube({SolverMode::Mid}));
    D3q19Model& old_grid = *old_model.single_grid();
    const test::TestGpu& gpu = step_gpu();
    ASSERT_TRUE(step_capturing(old_grid, 7).result.has_value());
    auto snapshot = read_back_running_flow(old_model, gpu.device, gpu.queue);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    // The snapshot takes the inflow speed the soft start had reached at step 7, so a continued
    // model does not begin its ramp again.
    EXPECT_EQ(snapshot->inflow_speed, soft_start_value(old_grid.soft_start, 7));
    ASSERT_EQ(snapshot->fields.size(), 1u);
    ASSERT_EQ(snapshot->solid[0], old_grid.solid);

    // Step 7 left the current fields in copy 1.
    const auto current = bytes_of(gpu.device, old_grid.buffers.next_fields);
    const FlowSnapshot continued = *snapshot;
    auto new_grid = build_cube({SolverMode::Mid}, &continued);
    // The new model has not stepped, so its current fields are in copy 0, while the old one's are
    // in copy 1.
    const auto kept = bytes_of(gpu.device, new_grid->buffers.fields);
    // A packed field takes 8 bytes. The old buffer must hold one for each cell before the loop
    // compares by offset.
    ASSERT_GE(current.size(), 8 * old_grid.cells);
    // Only fluid cells are compared, and bit for bit: unpacking into the snapshot and packing
    // again has to give the same words. Solid cells are left out of the comparison.
    std::size_t fluid_differences = 0;
    for (std::uint64_t i = 0; i < old_grid.cells; ++i)
        if (old_grid.solid[i] == 0 && std::memcmp(current.data() + 8 * i, kept.data() + 8 * i, 8) != 0)
            ++fluid_differences;
    EXPECT_EQ(fluid_differences, 0u);
}

// Two field copies that differ and a plain mask, for the read-back of one level.
struct TwoCopies {
    ModelLevelView view;
    std::vector<std::array<float, 4>> copy0, copy1;
};

// The number of field records is separate from the grid size, so a test can make field buffers
// that are too short for the grid. The mask always covers the whole grid.
TwoCopies two_field_copies(GridDims dims, std::uint64_t field_cells) {
    const test::TestGpu& gpu = step_gpu();
    const std::uint64_t n = std::uint64_t{dims.nx} * dims.ny * dims.nz;
    TwoCopies out;
    std::array<std::vector<std::uint32_t>, 2> words;
    for (std::uint64_t i = 0; i < field_cells; ++i)
        for (int c = 0; c < 2; ++c) {
            // Cell 3 gets 0.03 in copy 0 and 0.53 in copy 1. With 24 cells copy 0 ends at 0.23, so
            // the two copies share no value and a mix-up cannot go unseen.
            const float u = 0.01f * static_cast<float>(i) + (c == 0 ? 0.0f : 0.5f);
            const PackedField f = pack_macro_field(u, 0.0f, 0.0f, 1.0f).value();
            words[c].insert(words[c].end(), f.words.begin(), f.words.end());
            (c == 0 ? out.copy0 : out.copy1).push_back({u, 0.0f, 0.0f, 1.0f});
        }
    std::vector<std::uint32_t> mask(n, 0);
    // One solid cell at index 0 is enough to show that the mask comes back in place.
    mask[0] = 1;
    for (int c = 0; c < 2; ++c) {
        // COPY_SRC is needed because the read-back copies out of these buffers.
        out.view.fields[c] = gpu::create_buffer_with_data(gpu.device, gpu.queue, "test fields",
                                                          std::as_bytes(std::span(words[c])),
                                                          gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC);
        out.view.field_bytes[c] = 4 * words[c].size();
    }
    out.view.mask = gpu::create_buffer_with_data(gpu.device, gpu.queue, "test mask", std::as_bytes(std::span(mask)),
                                                 gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_SRC);
    out.view.mask_bytes = 4 * n;
    out.view.dims = dims;
    return out;
}

// Packing rounds the values, so what is read back equals the packed and unpacked record and not
// the float it was made from. Expected values go through the same round trip to allow an exact
// comparison.
std::vector<std::array<float, 4>> round_tripped(const std::vector<std::array<float, 4>>& records) {
    std::vector<std::array<float, 4>> out;
    for (const auto& r : records) {
        const MacroField m = unpack_macro_field(pack_macro_field(r[0], r[1], r[2], r[3]).value()).value();
        out.push_back({m.ux, m.uy, m.uz, m.density});
    }
    return out;
}

TEST(FlowReadback, StepParityPicksTheFieldCopyOfTheCoarseLevel) {
    const test::TestGpu& gpu = step_gpu();
    const TwoCopies level = two_field_copies({4, 3, 2}, 24);
    const std::vector<ModelLevelView> views{level.view};
    // An odd step number selects copy 1 and an even one copy 0, the order in which a step swaps
    // its two field copies.
    auto at7 = read_back_flow(gpu.device, gpu.queue, views, 7, 0.05);
    ASSERT_TRUE(at7.has_value()) << at7.error();
    EXPECT_EQ(at7->fields[0], round_tripped(level.copy1));
    EXPECT_EQ(at7->inflow_speed, 0.05);
    EXPECT_EQ(at7->solid[0][0], 1u);
    EXPECT_EQ(at7->solid[0][1], 0u);
    auto at8 = read_back_flow(gpu.device, gpu.queue, views, 8, 0.05);
    ASSERT_TRUE(at8.has_value()) << at8.error();
    EXPECT_EQ(at8->fields[0], round_tripped(level.copy0));

    // A finer level is always read from copy 0.
    const std::vector<ModelLevelView> two_levels{level.view, level.view};
    // The same view serves as both levels, so the two results differ only by the rule for the
    // level: at step 7 level 0 gives copy 1 and level 1 gives copy 0.
    auto fine = read_back_flow(gpu.device, gpu.queue, two_levels, 7, 0.05);
    ASSERT_TRUE(fine.has_value()) << fine.error();
    EXPECT_EQ(fine->fields[0], round_tripped(level.copy1));
    EXPECT_EQ(fine->fields[1], round_tripped(level.copy0));
}

TEST(FlowReadback, AFieldBufferOneCellShortIsTheWrongSize) {
    const test::TestGpu& gpu = step_gpu();
    // The grid has 4 · 3 · 2 = 24 cells but only 23 field records. The read must fail as a whole
    // instead of returning a short level.
    const TwoCopies level = two_field_copies({4, 3, 2}, 23);
    const std::vector<ModelLevelView> views{level.view};
    auto read = read_back_flow(gpu.device, gpu.queue, views, 0, 0.05);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "Flow readback has the wrong size");
}

}  // namespace
}  // namespace kestrum
