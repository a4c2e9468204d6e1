// The "CLIP3D" kernels on the test device against their CPU reference, and the Freeze loop's
// GPU objects, over synthetic levels.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/record/clip3d_wgsl.hpp"
#include "app/record/freeze_clip_shader.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/freeze_playback.hpp"
#include "freeze_fixture.hpp"
#include "wgsl/reader/parser.hpp"
#include "wgsl/resolver/resolver.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::test {
namespace {

// Runs the three clip kernels on small synthetic levels and compares their output with a CPU
// reference, after checking the shader's uniform layout against the C++ struct. Record averages
// blocks of a level's field into a coarse frame in the capture slot; blend mixes up to four stored
// frames by weight; upsample interpolates the mix into the display field and puts solid cells at
// rest. The helpers write the uniforms and frames through the queue before they submit the passes
// that read them, and then read the buffers back. The last tests lower device limits to check
// split dispatches and the choice of the coarsening factor.
TEST(FreezeClipModule, TheUniformLayoutIsTheShaders) {
    wgsl::Program program;
    wgsl::Diagnostics diags;
    wgsl::parse_module(kClip3dText, program, diags);
    // Both stages report into the same diagnostics, so the one assertion below covers them, and a
    // module that failed to parse is not resolved.
    if (!diags.failed()) wgsl::check_module(program, diags);
    ASSERT_FALSE(diags.failed());
    const wgsl::Type* clip = nullptr;
    for (const auto& d : program.decls)
        if (d->kind == wgsl::DeclKind::Struct && d->name == "Clip") clip = d->type;
    ASSERT_TRUE(clip);
    EXPECT_EQ(wgsl::size_of(clip), sizeof(Clip));
    const std::pair<const char*, std::size_t> offsets[] = {
        {"fine", 0}, {"coarse", 16}, {"slots", 32}, {"w", 48}, {"misc", 64}};
    // The count comes first and is fatal, because the loop indexes the members by the length of
    // the expected table.
    ASSERT_EQ(clip->members.size(), std::size(offsets));
    for (std::size_t i = 0; i < std::size(offsets); ++i) {
        EXPECT_EQ(clip->members[i].name, offsets[i].first);
        EXPECT_EQ(clip->members[i].offset, offsets[i].second) << offsets[i].first;
    }
    const auto module = wgsl::compile_module(kClip3dText);
    ASSERT_TRUE(module.has_value()) << module.error().text();
    std::vector<std::string> entries;
    for (const auto& entry : module->entry_points) {
        entries.push_back(entry.name);
        // The dispatch sizes count 128 cells to a group: 300 cells need three groups. Another size
        // here would leave cells out or run past them.
        EXPECT_EQ(entry.workgroup_size[0], 128u) << entry.name;
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"record", "blend", "upsample"}));
}

class FreezeClipTest : public FreezeGpuSuite<FreezeClipTest> {};

// The record pass of every level over field copy 0 of the run's levels.
void record_into_capture_slot(const TestGpu& gpu, FreezeLoop& loop, const ModelViews& run) {
    // Record reads no stored frames, so the slots and weights are zero; only the capture slot,
    // where it writes, matters.
    freeze_write_clip_uniforms(loop, gpu.queue, kFreezeCaptureSlot, {0, 0, 0, 0}, {0, 0, 0, 0});
    auto encoder = gpu.device.create_command_encoder();
    auto pass = encoder.begin_compute_pass();
    // Keeps the bind groups of all levels alive until the submission.
    std::vector<gpu::BindGroup> groups;
    for (std::size_t l = 0; l < loop.levels.size(); ++l) {
        const FreezeLevel& level = loop.levels[l];
        // The layout also has bindings for the blend buffer and the mask, and a bind group must
        // fill every binding of its layout.
        groups.push_back(freeze_clip_bind_group(gpu.device, loop.layout, level.uniform, run.levels[l].fields[0],
                                                level.frames, level.blend_buffer, run.levels[l].mask));
        pass.set_pipeline(loop.record);
        pass.set_bind_group(0, groups.back());
        // Sized by the coarse cells, which are what this pass writes, not by the fine cells it
        // reads.
        pass.dispatch_workgroups(level.coarse_groups[0], level.coarse_groups[1]);
    }
    pass.end();
    gpu.queue.submit(encoder.finish());
}

Words capture_slot_words(const TestGpu& gpu, const FreezeLevel& level) {
    // A frame takes 8 bytes a coarse cell and the four playback slots come first, so the capture
    // slot starts at 4 · 8 = 32 bytes a cell. For 27 cells that is bytes 864 to 1080, the end of
    // the buffer.
    return read_range(gpu, level.frames, 32 * level.coarse_cells, 8 * level.coarse_cells);
}

void put_gpu_frame(const TestGpu& gpu, const FreezeLevel& level, std::uint32_t gpu_slot, const Words& words) {
    // Slots 0 to 3 lie one after another: with 24 coarse cells, slot 2 starts at byte 384. The
    // words must fill exactly one frame, or they would run into the next slot.
    gpu.queue.write_buffer(level.frames, gpu_slot * 8 * level.coarse_cells, std::span<const std::uint32_t>(words));
}

// Blend and upsample of every level into its display field; the display field's words.
std::vector<Words> blend_and_upsample(const TestGpu& gpu, FreezeLoop& loop, std::array<std::uint32_t, 4> slots,
                                      std::array<float, 4> weights) {
    // Queue writes take effect before work submitted later, so the passes below see these slots
    // and weights. The weight at an index belongs to the slot at the same index.
    freeze_write_clip_uniforms(loop, gpu.queue, 0, slots, weights);
    auto encoder = gpu.device.create_command_encoder();
    freeze_record_blend_passes(loop, encoder);
    gpu.queue.submit(encoder.finish());
    return display_fields(gpu, loop);
}

TEST_F(FreezeClipTest, RecordAveragesBlocksOfEveryLevel) {
    const LevelSpec fine = spec_of({5, 5, 5}, [](auto i, auto j, auto k) { return varied(i, j, k); });
    const LevelSpec finer = spec_of({3, 4, 2}, [](auto i, auto j, auto k) { return varied(i, j, k, 0.25f); });
    const ModelViews run = views_of({make_level(gpu().device, gpu().queue, fine),
                                     make_level(gpu().device, gpu().queue, finer)});
    FreezeLoop loop = build_loop(gpu(), run, "2");
    ASSERT_EQ(loop.levels.size(), 2u);
    // Coarse dimensions round up: 5 cells at factor 2 make 3, the last block being one cell thick.
    // An edge block averages only the cells that exist.
    EXPECT_EQ(loop.levels[0].coarse_dims, (Dims{3, 3, 3}));
    EXPECT_EQ(loop.levels[1].coarse_dims, (Dims{2, 2, 1}));
    record_into_capture_slot(gpu(), loop, run);

    const Words fine_field = field_words(fine.dims, fine.field);
    const Words coarse = capture_slot_words(gpu(), loop.levels[0]);
    EXPECT_TRUE(packed_near(coarse, reference_record(fine_field, {5, 5, 5}, 2)));
    // The corner coarse cell (2, 2, 2) holds the single fine cell (4, 4, 4).
    EXPECT_EQ(coarse[2 * 26], fine_field[2 * 124]);
    // Indices run x first: 2 + 3 · 2 + 9 · 2 = 26 and 4 + 5 · 4 + 25 · 4 = 124, with two words a
    // cell. The mean of one cell is that cell, so the words must match exactly and not just
    // nearly.
    EXPECT_EQ(coarse[2 * 26 + 1], fine_field[2 * 124 + 1]);
    EXPECT_TRUE(packed_near(capture_slot_words(gpu(), loop.levels[1]),
                            reference_record(field_words(finer.dims, finer.field), {3, 4, 2}, 2)));
}

TEST_F(FreezeClipTest, BlendWeighsItsInputsAsGiven) {
    const GridDims dims{4, 3, 2};
    const ModelViews run = views_of({make_level(gpu().device, gpu().queue,
                                                     spec_of(dims, [](auto i, auto j, auto k) { return varied(i, j, k); }))});
    FreezeLoop loop = build_loop(gpu(), run, "1");
    const FreezeLevel& level = loop.levels[0];
    // Density 1 and 1.5 everywhere, velocities varied; NaN in the slots weighted 0.
    const Words a = field_words(dims, [](auto i, auto j, auto k) {
        auto c = varied(i, j, k);
        // The upper half of the second word holds ρ − 1. Clearing it gives density 1 and leaves
        // the velocity component in the lower half alone.
        c[1] &= 0xFFFFu;
        return c;
    });
    const Words b = field_words(dims, [](auto i, auto j, auto k) {
        auto c = varied(i, j, k, 0.1f);
        c[1] = (c[1] & 0xFFFFu) | (std::uint32_t{0x3800u} << 16);  // ρ − 1 = 0.5
        return c;
    });
    // All bits set reads as NaN in every half. Zero times NaN is still NaN, so the kernel has to
    // leave out inputs of weight 0 instead of multiplying them.
    const Words nan(a.size(), 0xFFFFFFFFu);
    // The frames go into slots out of order, so a kernel that ignored the slot list and took slots
    // 0, 1, 2 and 3 would read NaN or the wrong weight.
    put_gpu_frame(gpu(), level, 2, a);
    put_gpu_frame(gpu(), level, 0, b);
    put_gpu_frame(gpu(), level, 1, nan);
    put_gpu_frame(gpu(), level, 3, nan);
    struct Case {
        std::array<float, 4> weights;
        float density;
    };
    // Densities are weighed whole, not as ρ − 1: 0.75 · 1 + 0.25 · 1.5 = 1.125. The second set of
    // weights adds up to 0.75 and is not normalised: 0.5 · 1 + 0.25 · 1.5 = 0.875, where summing
    // the stored offsets would give 1.125.
    for (const Case& c : {Case{{0.75f, 0.25f, 0.0f, 0.0f}, 1.125f}, Case{{0.5f, 0.25f, 0.0f, 0.0f}, 0.875f}}) {
        const auto display = blend_and_upsample(gpu(), loop, {2, 0, 1, 3}, c.weights);
        EXPECT_TRUE(packed_near(display[0], reference_blend({a, b, nan, nan}, c.weights, level.coarse_cells)));
        for (std::size_t cell = 0; cell < level.coarse_cells; ++cell)
            EXPECT_EQ(unpack_cell(display[0], cell)[3], c.density) << "cell " << cell;
    }
    // One input of weight 1 comes back unchanged at factor 1.
    EXPECT_EQ(blend_and_upsample(gpu(), loop, {2, 0, 0, 0}, {1, 0, 0, 0})[0], a);
}

TEST_F(FreezeClipTest, UpsampleInterpolatesTheBlendedFrame) {
    const GridDims dims{6, 5, 3};
    const ModelViews run = views_of({make_level(gpu().device, gpu().queue,
                                                     spec_of(dims, [](auto i, auto j, auto k) { return varied(i, j, k); }))});
    FreezeLoop loop = build_loop(gpu(), run, "2");
    const FreezeLevel& level = loop.levels[0];
    ASSERT_EQ(level.coarse_dims, (Dims{3, 3, 2}));
    // Written straight into a slot instead of recorded, so a fault in the record pass cannot hide
    // or cause a difference here.
    const Words coarse = field_words({3, 3, 2}, [](auto i, auto j, auto k) { return varied(3 * i, 5 * j, 7 * k); });
    put_gpu_frame(gpu(), level, 1, coarse);
    // A single input of weight 1 passes through the blend, which leaves interpolation as the only
    // change. Along x, fine cell 1 has its centre at 1.5 / 2 = 0.75 coarse cells, a quarter of the
    // way from the first coarse centre at 0.5 to the second at 1.5.
    const auto display = blend_and_upsample(gpu(), loop, {1, 0, 0, 0}, {1, 0, 0, 0});
    EXPECT_TRUE(packed_near(display[0], reference_upsample(coarse, {3, 3, 2}, {6, 5, 3}, 2, {})));
    // Fine cell (0, 0, 0) lies before the first coarse centre on every axis: the clamp
    // repeats coarse cell (0, 0, 0).
    EXPECT_TRUE(packed_near(Words(display[0].begin(), display[0].begin() + 2), Words(coarse.begin(), coarse.begin() + 2)));
}

TEST_F(FreezeClipTest, UpsamplePutsSolidCellsAtRestInEveryMaskForm) {
    const GridDims dims{4, 3, 2};
    const CellField field = [](auto i, auto j, auto k) { return varied(i, j, k, 0.05f); };
    const Words frame = field_words(dims, field);
    // Each form stores the same mask values in its own way, so the display must come out the same
    // for all of them.
    for (MaskForm form : {MaskForm::M01, MaskForm::M08, MaskForm::M16, MaskForm::M32, MaskForm::Plain}) {
        LevelSpec spec = spec_of(dims, field);
        spec.form = form;
        // Cell 5 solid; cell 7 a boundary cell, which counts as fluid.
        spec.mask = [](auto i, auto j, auto k) {
            // The cell index for 4 × 3 × 2 cells: cell 5 is (1, 1, 0) and cell 7 is (3, 1, 0).
            const auto cell = i + 4 * j + 12 * k;
            return cell == 5 ? 1u : (cell == 7 ? 2u : 0u);
        };
        const ModelViews run = views_of({make_level(gpu().device, gpu().queue, spec)});
        FreezeLoop loop = build_loop(gpu(), run, "1");
        put_gpu_frame(gpu(), loop.levels[0], 0, frame);
        const auto display = blend_and_upsample(gpu(), loop, {0, 0, 0, 0}, {1, 0, 0, 0});
        Words want = frame;
        // Cell 5 owns words 10 and 11. Zero words mean zero velocity and ρ − 1 = 0, so a solid
        // cell shows density 1. At factor 1 the other cells keep their exact words.
        want[10] = 0;
        want[11] = 0;
        EXPECT_EQ(display[0], want) << "mask form " << static_cast<int>(form);
    }
}

TEST_F(FreezeClipTest, BuildsTheLabelledObjectsAnEmptyLoopAndTheDisplayViews) {
    const ModelViews run = views_of(
        {make_level(gpu().device, gpu().queue, spec_of({5, 5, 5}, [](auto i, auto j, auto k) { return varied(i, j, k); })),
         make_level(gpu().device, gpu().queue, spec_of({1, 1, 1}, [](auto, auto, auto) { return packed(0, 0, 0, 0); }))});
    FreezeLoop loop = build_loop(gpu(), run, "2");
    ASSERT_EQ(loop.levels.size(), 2u);
    EXPECT_EQ(loop.factor, 2u);
    EXPECT_EQ(loop.grid_id, 7u);
    // One frame covers all levels, at 8 bytes a coarse cell: 27 cells of the first level and 1 of
    // the second.
    EXPECT_EQ(loop.frame_bytes, 8u * (27 + 1));
    EXPECT_EQ(loop.capacity, 256u);
    EXPECT_EQ(loop.interval, 20u);  // two levels at u = 0.05
    EXPECT_EQ(loop.count, 0u);
    EXPECT_EQ(loop.cursor, 0u);
    EXPECT_FALSE(loop.last_step.has_value());
    EXPECT_EQ(loop.slot_steps, std::vector<std::int64_t>(256, -1));
    EXPECT_EQ(loop.gpu_slots, (std::array<std::int64_t, 4>{-1, -1, -1, -1}));
    EXPECT_TRUE(loop.record.valid() && loop.blend.valid() && loop.upsample.valid());
    struct Sizes {
        std::uint64_t display, frames, blend;
    };
    // For 125 fine and 27 coarse cells: 125 · 8 = 1000 for display, 27 · 8 · 5 = 1080 for four
    // playback slots and the capture slot, and 27 · 8 = 216 for the blend. A single cell needs
    // only 8 bytes for display and blend, but those buffers do not go below 16.
    const Sizes sizes[] = {{1000, 1080, 216}, {16, 40, 16}};
    for (std::size_t l = 0; l < 2; ++l) {
        const FreezeLevel& level = loop.levels[l];
        const ModelLevelView& view = loop.views.levels[l];
        EXPECT_EQ(view.fields[0].label(), "Freeze display field");
        EXPECT_EQ(view.fields[0].size(), sizes[l].display);
        // Both copies are the same buffer, so a reader that picks one by the parity of the step
        // gets the display field either way.
        EXPECT_TRUE(view.fields[0] == view.fields[1]) << "level " << l;
        // Playback writes to a field of its own and leaves the run's untouched, while the mask is
        // the run's own buffer.
        EXPECT_FALSE(view.fields[0] == run.levels[l].fields[0]);
        EXPECT_TRUE(view.mask == run.levels[l].mask);
        EXPECT_EQ(level.frames.label(), "Freeze GPU frames");
        EXPECT_EQ(level.frames.size(), sizes[l].frames);
        EXPECT_EQ(level.blend_buffer.label(), "Freeze blend");
        EXPECT_EQ(level.blend_buffer.size(), sizes[l].blend);
        EXPECT_EQ(level.uniform.label(), "Freeze uniform");
        EXPECT_EQ(level.uniform.size(), 80u);
        EXPECT_EQ(level.slots.size(), 256u);
        EXPECT_EQ(level.staging_count, 0u);
    }
    EXPECT_EQ(loop.views.lattice_inflow_velocity, run.lattice_inflow_velocity);
}

// A device whose limits are lowered below the software driver's own.
std::optional<TestGpu> limited_device(const std::function<void(gpu::Limits&)>& lower) {
    // Starts from default limits and lets the caller lower single ones. A device that does not
    // open is reported here and comes back empty, so callers must check the result before using
    // it.
    TestDeviceOptions options;
    gpu::Limits limits;
    lower(limits);
    options.limits = limits;
    auto opened = open_test_device(options);
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

TEST(FreezeClipLimits, TwoRowDispatchesCoverEveryCellOnce) {
    auto gpu = limited_device([](gpu::Limits& l) { l.max_compute_workgroups_per_dimension = 2; });
    ASSERT_TRUE(gpu);
    // Collects validation errors from here to the pop, which takes in the loop's construction and
    // every dispatch, so a group count over the limit would be caught.
    gpu->device.push_error_scope(gpu::ErrorFilter::Validation);
    const GridDims dims{300, 1, 1};
    // The first component grows with i, so a cell written to the wrong place differs from the
    // expected words.
    const CellField field = [](auto i, auto, auto) { return packed(0.001f * float(i + 1), 0.5f, -0.25f, 0.01f); };
    const ModelViews run = views_of({make_level(gpu->device, gpu->queue, spec_of(dims, field))});
    FreezeLoop loop = build_loop(*gpu, run, "1");
    ASSERT_EQ(loop.levels.size(), 1u);
    // 300 cells need three groups of 128, more than the two allowed in one dimension, so they
    // become two rows of two. That makes 512 invocations, of which the last 212 have no cell.
    EXPECT_EQ(loop.levels[0].coarse_groups, (std::array<std::uint32_t, 2>{2, 2}));
    EXPECT_EQ(loop.levels[0].fine_groups, (std::array<std::uint32_t, 2>{2, 2}));
    const Words words = field_words(dims, field);
    record_into_capture_slot(*gpu, loop, run);
    EXPECT_EQ(capture_slot_words(*gpu, loop.levels[0]), words);
    put_gpu_frame(*gpu, loop.levels[0], 0, words);
    EXPECT_EQ(blend_and_upsample(*gpu, loop, {0, 0, 0, 0}, {1, 0, 0, 0})[0], words);
    auto error = gpu->device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
}

TEST(FreezeClipLimits, TheDeviceCheckRaisesTheFactorOrRefusesTheLoop) {
    // A 40³ level: five full frames take 2,560,000 bytes, five at factor 2 320,000, at 4 40,000.
    const GridDims dims{40, 40, 40};
    const CellField field = [](auto i, auto j, auto k) { return varied(i, j, k); };
    {
        auto gpu = limited_device([](gpu::Limits& l) { l.max_storage_buffer_binding_size = 2'000'000; });
        ASSERT_TRUE(gpu);
        const ModelViews run = views_of({make_level(gpu->device, gpu->queue, spec_of(dims, field))});
        FreezeLoop loop = build_loop(*gpu, run, "1", 0.1);
        EXPECT_EQ(loop.factor, 2u);
        // The capacity of full frames (512,000 bytes in 0.1 GB), not of the smaller ones.
        EXPECT_EQ(loop.capacity, 195u);
        // 20³ coarse cells at 8 bytes each.
        EXPECT_EQ(loop.frame_bytes, 64'000u);
        ASSERT_EQ(loop.levels.size(), 1u);
        EXPECT_EQ(loop.levels[0].frames.size(), 320'000u);
    }
    {
        // Even factor 4 leaves 10³ cells, and five such frames take 40,000 bytes. That is the last
        // factor tried, so the build returns an error naming it.
        auto gpu = limited_device([](gpu::Limits& l) { l.max_storage_buffer_binding_size = 30'000; });
        ASSERT_TRUE(gpu);
        const ModelViews run = views_of({make_level(gpu->device, gpu->queue, spec_of(dims, field))});
        FreezeSettings settings;
        settings.resolution = "1";
        // Called directly because build_loop hands back a finished loop, while this case needs the
        // error.
        const auto loop = build_freeze_pipelines(gpu->device, 1, run, 0, settings);
        ASSERT_FALSE(loop.has_value());
        EXPECT_EQ(loop.error(), "Freeze: a refinement level is too large for this GPU (factor 4)");
    }
}

}  // namespace
}  // namespace kestrum::test
