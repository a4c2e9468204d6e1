// The surface-pressure histogram: the automatic scale from the bins, the sampling schedule
// frame by frame and the dispatch size; on the Vulkan device the renderer's cp_hist kernel
// over small meshes in synthetic fields, the read-back harvested over later frames without
// waiting, and the surface pipeline's colours.
#include "app/view/cp_histogram.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/settings.hpp"
#include "app/view/model_pipelines.hpp"
#include "app/view/slice_frame.hpp"
#include "app/view/view_pass.hpp"
#include "gpu/readback.hpp"
#include "gpu/render_test_helpers.hpp"
#include "support/shared_gpu_suite.hpp"
#include "support/view_levels.hpp"

namespace kestrum::test {
namespace {

// ---- the scale ---------------------------------------------------------------------------------

CpCounts all_in(std::size_t bin, std::uint32_t weight) {
    CpCounts counts{};
    counts[bin] = weight;
    return counts;
}

TEST(CpScale, TheFiveAndNinetyFivePercentBinsSetTheScale) {
    struct Case {
        const char* name;
        CpCounts counts;
        std::optional<float> expected;
    };
    CpCounts spread{};
    spread[10] = 5;   // Cp (10.5)(6/64) − 4 = −3.015625: the 5 % point
    spread[42] = 90;  // Cp −0.015625
    spread[53] = 5;   // Cp 1.015625: the 95 % point is still bin 42
    CpCounts wide{};
    wide[21] = 50;  // Cp −2.015625
    wide[53] = 50;  // Cp 1.015625
    const Case cases[] = {
        // Bin 63 stands for Cp 1.953125: lo is raised to −0.05, s = min(40, 1 / 1.953125).
        {"all at Cp 1.953125", all_in(63, 1000), 0.512f},
        // Bin 42 stands for Cp −0.015625: lo −0.05, hi 0.05, s = min(40, 20) clamped to 10.
        {"all at Cp 0", all_in(42, 1000), 10.0f},
        // Bin 0 stands for Cp −3.953125: s = 2 / 3.953125, hi raised to 0.05.
        {"all at Cp -3.953125", all_in(0, 1000), static_cast<float>(2.0 / 3.953125)},
        // lo −3.015625, hi −0.015625 → 0.05: s = min(0.66321, 20).
        {"a suction tail", spread, static_cast<float>(2.0 / 3.015625)},
        // lo −2.015625 (running sum 50 ≥ 5), hi 1.015625: s = min(0.99225, 0.98462).
        {"both ends wide", wide, static_cast<float>(1.0 / 1.015625)},
        {"a total of 20 counts", all_in(42, 20), 10.0f},
        {"a total below 20 changes nothing", all_in(63, 19), std::nullopt},
        {"no weight", CpCounts{}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto s = cp_scale_of(c.counts);
        ASSERT_EQ(s.has_value(), c.expected.has_value()) << c.name;
        if (s) {
            EXPECT_NEAR(*s, *c.expected, 1e-6) << c.name;
        }
    }
}

TEST(CpScale, NewScalesAreSmoothedOnlyFromTheTwentyFirstFastFrame) {
    EXPECT_FLOAT_EQ(next_pressure_scale(2.0f, 10.0f, 20, false), 10.0f);
    EXPECT_FLOAT_EQ(next_pressure_scale(2.0f, 10.0f, 21, false), 0.7f * 2.0f + 0.3f * 10.0f);
    EXPECT_FLOAT_EQ(next_pressure_scale(2.0f, 10.0f, 500, true), 10.0f);
}

// ---- the schedule ------------------------------------------------------------------------------

struct ScheduleFrame {
    bool mode_on;
    std::optional<double> t;  // the batch's simulated time; none without a published batch
    bool samples;
};

void run_schedule(const char* name, const std::vector<ScheduleFrame>& frames, double t0 = 1.0) {
    CpHistogram cp;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ScheduleFrame& f = frames[i];
        std::optional<CpClock> clock;
        if (f.t) clock = CpClock{*f.t, t0};
        EXPECT_EQ(cp_sample_due(cp, f.mode_on, true, clock), f.samples) << name << ", frame " << i + 1;
    }
}

TEST(CpSchedule, WithoutABatchEveryTenthModeFrameSamples) {
    std::vector<ScheduleFrame> frames;
    for (int frame = 1; frame <= 25; ++frame) frames.push_back({true, std::nullopt, frame == 1 || frame == 11 || frame == 21});
    run_schedule("no batch", frames);

    // Leaving the mode resets the count: the first frame back samples at once.
    run_schedule("leaving and returning",
                 {{true, {}, true}, {true, {}, false}, {false, {}, false}, {true, {}, true}, {true, {}, false}});
}

TEST(CpSchedule, WithABatchTheSpacingIsSimulatedTime) {
    // t0 = 1: every 0.2 D/U before it, every 1.0 from it on; time going back samples at once.
    run_schedule("a run", {{true, 0.1, true},     // first mode frame; next 0.3
                           {true, 0.2, false},
                           {true, 0.31, true},    // next 0.51
                           {true, 0.45, false},
                           {true, 0.52, true},    // next 0.72
                           {true, 1.0, true},     // from t0 on: next 2.0
                           {true, 1.5, false},
                           {true, 1.99, false},
                           {true, 2.0, true},     // next 3.0
                           {true, 0.05, true},    // a restarted run: next 0.25
                           {true, 0.1, false},
                           {true, 0.26, true}});
    run_schedule("leaving and returning", {{true, 0.1, true}, {true, 0.15, false}, {false, 0.16, false},
                                           {true, 0.17, true}, {true, 0.2, false}});
}

TEST(CpSchedule, TheCadenceFlagFollowsTheStep) {
    CpHistogram cp;
    ASSERT_TRUE(cp_sample_due(cp, true, true, CpClock{0.5, 1.0}));
    EXPECT_FALSE(cp.slow_cadence);
    EXPECT_DOUBLE_EQ(cp.next_sample, 0.7);
    ASSERT_TRUE(cp_sample_due(cp, true, true, CpClock{1.2, 1.0}));
    EXPECT_TRUE(cp.slow_cadence);
    EXPECT_DOUBLE_EQ(cp.next_sample, 2.2);
    // A busy read-back or an empty mesh takes no sample, but the mode frames still count.
    EXPECT_FALSE(cp_sample_due(cp, true, false, CpClock{5.0, 1.0}));
    EXPECT_EQ(cp.mode_frames, 3u);
}

TEST(CpSchedule, AFailedMappingKeepsTheScaleAndTheNextSampleRetries) {
    ViewRenderer renderer;  // the harvest of an idle read-back touches no GPU object
    renderer.pressure_scale = 3.0f;
    ASSERT_TRUE(cp_sample_due(renderer.cp, true, true, CpClock{0.1, 1.0}));
    renderer.cp.state->store(kCpMapRequested);
    cp_histogram_completion(renderer.cp.state)(std::unexpected(gpu::BufferMapError::InvalidBuffer));
    EXPECT_EQ(renderer.cp.state->load(), kCpIdle);
    harvest_cp_readback(renderer);
    EXPECT_FLOAT_EQ(renderer.pressure_scale, 3.0f);
    EXPECT_FALSE(cp_sample_due(renderer.cp, true, true, CpClock{0.2, 1.0}));
    EXPECT_TRUE(cp_sample_due(renderer.cp, true, true, CpClock{0.31, 1.0}));
}

TEST(CpDispatch, TrianglesSpreadOverYBeyond65535Workgroups) {
    struct Case {
        std::uint32_t vertices;
        std::array<std::uint32_t, 2> expected;
    };
    const Case cases[] = {
        {0, {1, 1}},
        {3, {1, 1}},
        {2, {1, 1}},  // no whole triangle
        {64 * 3, {1, 1}},
        {65 * 3, {2, 1}},
        {4'194'240u * 3, {65535, 1}},
        {4'194'304u * 3, {65535, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(cp_dispatch_size(c.vertices), c.expected) << c.vertices << " vertices";
}

// ---- on the device -------------------------------------------------------------------------------

using Vec3 = std::array<float, 3>;
using Rgb = std::array<int, 3>;

// The free stream of the synthetic fields.
constexpr float kU = 0.05f;
// ρ − 1 for a pressure coefficient at kU.
constexpr float rho_minus_one(float cp) { return cp * 1.5f * kU * kU; }

struct Triangle {
    Vec3 p0, p1, p2;
    Vec3 normal;        // every vertex's
    bool first_normal_zero = false;
};

std::vector<float> vertex_floats(const std::vector<Triangle>& triangles) {
    std::vector<float> floats;
    for (const Triangle& t : triangles) {
        int corner = 0;
        for (const Vec3& p : {t.p0, t.p1, t.p2}) {
            const Vec3 n = corner++ == 0 && t.first_normal_zero ? Vec3{} : t.normal;
            floats.insert(floats.end(), {p[0], p[1], p[2], n[0], n[1], n[2]});
        }
    }
    return floats;
}

// A right triangle with its right angle at `corner`, legs of `leg` m along the two axes
// across `normal` (an axis): leg² / 2 m², its centroid leg / 3 from the corner on each.
Triangle triangle_at(Vec3 corner, Vec3 normal, float leg) {
    const int axis = normal[0] != 0.0f ? 0 : normal[1] != 0.0f ? 1 : 2;
    const int first = axis == 0 ? 1 : 0;
    const int second = axis == 2 ? 1 : 2;
    Vec3 p1 = corner, p2 = corner;
    p1[first] += leg;
    p2[second] += leg;
    return {corner, p1, p2, normal};
}

// World metres are coarse cells here (one metre a cell, the world origin at cell 0).
SliceUniform cell_uniform(std::uint32_t symmetry) {
    SliceUniform u;
    u.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u.center = {0.0f, 0.0f, 0.0f, 1.0f};
    u.params = {kU, 0.0f, 0.0f, 1.0f};
    u.flags = {1, symmetry, 0, 0};
    u.levels[0] = {{0, 0, 0, 1}, {8, 8, 8, 0}};
    return u;
}

class CpHistogramGpuTest : public SharedGpuSuite<CpHistogramGpuTest, ViewRenderer> {
public:
    static ViewRenderer build(const gpu::Device& device) {
        return create_view_pipelines(device, gpu::TextureFormat::Rgba8Unorm);
    }

protected:
    static ViewRenderer& renderer() { return *built_; }

    gpu::Buffer mesh(const std::vector<Triangle>& triangles) {
        const auto floats = vertex_floats(triangles);
        auto buffer = gpu_->device.create_buffer(
            {"UI model vertices", std::max<std::uint64_t>(floats.size() * 4, 4),
             gpu::BufferUsage::COPY_DST | gpu::BufferUsage::VERTEX | gpu::BufferUsage::STORAGE});
        if (!floats.empty()) gpu_->queue.write_buffer(buffer, 0, std::span<const float>(floats));
        return buffer;
    }

    void bind_field(const SliceUniform& uniform, const LevelSpec& level) {
        auto& r = renderer();
        levels_ = {make_level(gpu_->device, gpu_->queue, level)};
        r.slice_groups[0] = SliceGroupSlot{0, {}, slice_bind_group(r, gpu_->device, levels_, std::vector<std::uint8_t>{0})};
        gpu_->queue.write_buffer(r.uniform, 0, std::span<const SliceUniform>(&uniform, 1));
    }

    // One histogram round over the triangles, the bins first filled with garbage.
    CpCounts histogram(const SliceUniform& uniform, const LevelSpec& level, const std::vector<Triangle>& triangles) {
        auto& r = renderer();
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        bind_field(uniform, level);
        const std::vector<std::uint32_t> garbage(kCpBinCount, 0xDEADBEEFu);
        gpu_->queue.write_buffer(r.cp_bins, 0, std::span<const std::uint32_t>(garbage));
        const auto vertices = mesh(triangles);
        auto encoder = gpu_->device.create_command_encoder();
        record_cp_round(r, gpu_->device, encoder, vertices, static_cast<std::uint32_t>(triangles.size() * 3));
        EXPECT_EQ(r.cp.state->load(), kCpCopyRecorded);
        gpu_->queue.submit(encoder.finish());
        const auto bytes = gpu::read_buffer_blocking(gpu_->device, {r.cp_readback, 0, 256});
        const auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        r.cp = CpHistogram{};
        r.slice_groups = {};
        CpCounts counts{};
        if (bytes) std::memcpy(counts.data(), bytes->data(), sizeof(counts));
        else ADD_FAILURE() << gpu::message(bytes.error());
        return counts;
    }

    // The resolved colour at the middle of a 32 × 32 target filled by the model's surface.
    Rgb surface_colour(const SliceUniform& uniform, const LevelSpec& level, Vec3 normal) {
        auto& r = renderer();
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        bind_field(uniform, level);
        // Clip space is world space: two triangles over the whole target at depth 0.5.
        const std::vector<Triangle> quad{{{-1, -1, 0.5f}, {1, -1, 0.5f}, {1, 1, 0.5f}, normal},
                                         {{-1, -1, 0.5f}, {1, 1, 0.5f}, {-1, 1, 0.5f}, normal}};
        const auto vertices = mesh(quad);
        auto colour = make_target(gpu_->device, gpu::TextureFormat::Rgba8Unorm, 32, 32, kViewSampleCount);
        auto resolved = make_target(gpu_->device, gpu::TextureFormat::Rgba8Unorm, 32, 32);
        auto depth = make_target(gpu_->device, gpu::TextureFormat::Depth32Float, 32, 32, kViewSampleCount);
        auto encoder = gpu_->device.create_command_encoder();
        auto pass = encoder.begin_render_pass(
            {"UI 3D view",
             {gpu::RenderPassColorAttachment{colour.create_view(), resolved.create_view(), gpu::LoadOp::Clear,
                                             gpu::StoreOp::Store, gpu::Color{0, 0, 0, 1}}},
             gpu::RenderPassDepthStencilAttachment{depth.create_view()}});
        draw_surface_pressure(pass, r, vertices, 6);
        pass.end();
        gpu_->queue.submit(encoder.finish());
        const auto bytes = read_texture(gpu_->device, resolved);
        const auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        r.slice_groups = {};
        const auto t = texel(bytes, 32, 16, 16);
        return {t[0], t[1], t[2]};
    }

    std::vector<ModelLevelView> levels_;
};

LevelSpec all_solid() {
    LevelSpec spec = uniform_level(kU);
    spec.mask = [](std::uint32_t, std::uint32_t, std::uint32_t) { return 1u; };
    return spec;
}

// Cp 0 below cell layer z = 4, Cp −5 from it on.
LevelSpec layered_level() {
    LevelSpec spec = uniform_level(kU);
    spec.field = [](std::uint32_t, std::uint32_t, std::uint32_t k) {
        return packed(kU, 0.0f, 0.0f, k >= 4 ? rho_minus_one(-5.0f) : 0.0f);
    };
    return spec;
}

TEST_F(CpHistogramGpuTest, EachTriangleAddsItsAreaToTheBinOfItsCp) {
    struct Case {
        const char* name;
        LevelSpec level;
        std::uint32_t symmetry;
        Triangle triangle;
        std::optional<std::size_t> bin;  // none: the triangle adds nothing
        std::uint32_t weight;
    };
    const Vec3 up{0, 1, 0};
    const Vec3 middle{4.0f, 4.0f, 4.0f};
    Triangle zero_normal = triangle_at(middle, up, 1.0f);
    zero_normal.first_normal_zero = true;
    const Case cases[] = {
        // Cp 0: bin ⌊(0 + 4) / 6 × 64⌋ = 42; 0.5 m² is 500,000 mm².
        {"free stream", uniform_level(kU), 0, triangle_at(middle, up, 1.0f), 42, 500'000},
        {"Cp 2.5 (ρ = 1.009375)", uniform_level(kU, rho_minus_one(2.5f)), 0, triangle_at(middle, up, 1.0f), 63, 500'000},
        {"Cp -5 (ρ = 0.98125)", uniform_level(kU, rho_minus_one(-5.0f)), 0, triangle_at(middle, up, 1.0f), 0, 500'000},
        // ⌊(−1.1 + 4) / 6 × 64⌋ = ⌊30.93⌋.
        {"Cp -1.1", uniform_level(kU, rho_minus_one(-1.1f)), 0, triangle_at(middle, up, 1.0f), 30, 500'000},
        {"2 m² counts 1 m²", uniform_level(kU), 0, triangle_at(middle, up, 2.0f), 42, 1'000'000},
        {"a tiny triangle counts 1", uniform_level(kU), 0, triangle_at(middle, up, 1e-4f), 42, 1},
        {"a zero first normal", uniform_level(kU), 0, zero_normal, std::nullopt, 0},
        {"both probes in solid", all_solid(), 0, triangle_at(middle, up, 1.0f), std::nullopt, 0},
        {"both probes outside the tunnel", uniform_level(kU), 0, triangle_at({20, 4, 4}, up, 1.0f), std::nullopt, 0},
        // The normal points into the solid column (cells 2..4 in x and y): the probe inside, at
        // x = 3.5, finds none; the one on the other side, at x = 6.5, the free stream.
        {"a normal into the body", block_level(MaskForm::Plain, kU), 0, triangle_at({5, 3.5f, 4}, {-1, 0, 0}, 1.0f), 42,
         500'000},
        // Under the symmetry plane the probe at (4.5, 4.83, −5.17) reads cells z = 4, 5 above it.
        {"mirrored half", layered_level(), 1, triangle_at({3, 4.5f, -5.5f}, {1, 0, 0}, 1.0f), 0, 500'000},
        {"no symmetry plane: outside", layered_level(), 0, triangle_at({3, 4.5f, -5.5f}, {1, 0, 0}, 1.0f),
         std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const CpCounts counts = histogram(cell_uniform(c.symmetry), c.level, {c.triangle});
        for (std::size_t b = 0; b < kCpBinCount; ++b) {
            const std::uint32_t expected = c.bin && *c.bin == b ? c.weight : 0;
            EXPECT_EQ(counts[b], expected) << c.name << ", bin " << b;
        }
    }
}

TEST_F(CpHistogramGpuTest, EveryTriangleOfSeveralWorkgroupsCountsOnce) {
    // 130 tiny triangles (three workgroups, the last partly empty) and 30 of 0.5 m².
    std::vector<Triangle> triangles;
    for (int i = 0; i < 130; ++i) triangles.push_back(triangle_at({1.0f + 0.04f * i, 4, 4}, {0, 1, 0}, 1e-4f));
    for (int i = 0; i < 30; ++i) triangles.push_back(triangle_at({4, 4, 1.0f + 0.2f * i}, {0, 0, 1}, 1.0f));
    const CpCounts counts = histogram(cell_uniform(0), uniform_level(kU), triangles);
    EXPECT_EQ(counts[42], 130u + 30u * 500'000u);
}

TEST_F(CpHistogramGpuTest, TheReadBackIsHarvestedOnLaterFramesWithoutWaiting) {
    auto& r = renderer();
    gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
    bind_field(cell_uniform(0), uniform_level(kU));
    r.surface_pressure_mode = true;
    const auto vertices = mesh({triangle_at({4, 4, 4}, {0, 1, 0}, 1.0f)});
    const CpClock clock{0.1, 1.0};
    const auto frame = [&] {
        auto encoder = gpu_->device.create_command_encoder();
        record_cp_histogram(r, gpu_->device, encoder, &vertices, 3, clock);
        gpu_->queue.submit(encoder.finish());
    };
    frame();  // samples at once
    EXPECT_EQ(r.cp.state->load(), kCpCopyRecorded);
    frame();  // asks for the mapping and goes on
    EXPECT_EQ(r.cp.state->load(), kCpMapRequested);
    EXPECT_FLOAT_EQ(r.pressure_scale, 1.0f);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (r.cp.state->load() == kCpMapRequested && std::chrono::steady_clock::now() < until) {
        (void)gpu_->device.poll(gpu::Maintain::poll());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r.cp.state->load(), kCpMapped);
    frame();  // all weight at Cp 0: the scale is 10, not yet smoothed (third mode frame)
    EXPECT_EQ(r.cp.state->load(), kCpIdle);
    EXPECT_FLOAT_EQ(r.pressure_scale, 10.0f);
    EXPECT_EQ(r.cp.mode_frames, 3u);
    const auto error = gpu_->device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;

    // Leaving the mode samples nothing and restarts the count.
    r.surface_pressure_mode = false;
    frame();
    EXPECT_EQ(r.cp.state->load(), kCpIdle);
    EXPECT_EQ(r.cp.mode_frames, 0u);
    r.cp = CpHistogram{};
    r.pressure_scale = 1.0f;
    r.surface_pressure_mode = false;
    r.slice_groups = {};
}

// A closed box of half-size `h` m around the world origin, its normals outwards.
std::vector<Triangle> box_around_origin(float h) {
    std::vector<Triangle> faces;
    for (int axis = 0; axis < 3; ++axis)
        for (const float side : {-h, h}) {
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            Vec3 normal{}, c00{}, c10{}, c11{}, c01{};
            normal[axis] = side > 0 ? 1.0f : -1.0f;
            for (Vec3* corner : {&c00, &c10, &c11, &c01}) (*corner)[axis] = side;
            c00[a] = -h, c00[b] = -h;
            c10[a] = h, c10[b] = -h;
            c11[a] = h, c11[b] = h;
            c01[a] = -h, c01[b] = h;
            faces.push_back({c00, c10, c11, normal});
            faces.push_back({c00, c11, c01, normal});
        }
    return faces;
}

TEST_F(CpHistogramGpuTest, ThePressureViewDrawsTheModelBySurfacePressureOnceTimeRuns) {
    // The camera sits inside a 10 m box that fills the view; at 5 m a coarse cell the box
    // lies within cells 3..5 of an 8³ tunnel of Cp −1.5.
    auto& r = renderer();
    gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
    ModelViews v;
    v.levels = {make_level(gpu_->device, gpu_->queue, uniform_level(kU, rho_minus_one(-1.5f)))};
    v.center = {4.0, 4.0, 4.0};
    v.cells_per_reference_length = 1.0;
    v.cell_size = 5.0;
    v.lattice_inflow_velocity = kU;
    v.coarse_dims = {8, 8, 8};
    Settings settings;
    settings.view_mode.set("pressure");
    settings.floor.set("0");
    const auto box = box_around_origin(5.0f);
    const auto vertices = mesh(box);
    ModelView model{gpu_->device, gpu_->queue, create_model_pipelines(gpu_->device, gpu::TextureFormat::Rgba8Unorm),
                    vertices, static_cast<std::uint32_t>(box.size() * 3)};
    ViewTargets targets;
    ensure_view_targets(targets, gpu_->device, 32, 32, gpu::TextureFormat::Rgba8Unorm);
    const auto resolved = make_target(gpu_->device, gpu::TextureFormat::Rgba8Unorm, 32, 32);
    SliceFrame frame;
    frame.width = 32;
    frame.height = 32;

    // The middle pixel of the view pass after the frame's view state for this step and scale.
    const auto draw = [&](std::uint64_t step, float scale) {
        frame.pressure_scale = scale;
        const SliceSource source{&v, 1, step};
        const auto uniform = slice_uniform(source, settings, frame);
        EXPECT_TRUE(uniform && uniform->colour[3] == scale) << "colour.w carries the scale";
        update_slice_view(r, gpu_->device, gpu_->queue, source, settings, frame);
        const ViewUniform view = frame_view_uniform(frame.camera, 1.0f, false, {}, std::nullopt);
        gpu_->queue.write_buffer(model.pipelines.view_uniform, 0, std::span<const ViewUniform>(&view, 1));
        auto encoder = gpu_->device.create_command_encoder();
        record_view_pass(encoder, targets, resolved.create_view(), model, true, false, &r);
        gpu_->queue.submit(encoder.finish());
        const auto t = texel(read_texture(gpu_->device, resolved), 32, 16, 16);
        return Rgb{t[0], t[1], t[2]};
    };
    const Rgb at_rest = draw(0, 1.0f);
    EXPECT_FALSE(r.surface_pressure_mode);
    const Rgb running = draw(40, 1.0f);
    EXPECT_TRUE(r.surface_pressure_mode);
    const Rgb halved = draw(40, 0.5f);
    const auto error = gpu_->device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
    r.slice_groups = {};
    r.surface_pressure_mode = false;

    // At t = 0 the model pipeline's grey (0.78, 0.81, 0.86); then the suction blue of Cp −1.5,
    // (0.11, 0.30, 0.59) × shade, and at half the scale the lighter blue of Cp −0.75.
    EXPECT_LT(at_rest[2] - at_rest[0], 40);
    EXPECT_GE(running[2] - running[0], 40);
    EXPECT_GT(halved[0] + halved[1] + halved[2], running[0] + running[1] + running[2] + 60);
    EXPECT_GE(halved[2] - halved[0], 40);
}

TEST_F(CpHistogramGpuTest, TheSurfaceIsColouredByThePressureJustOffIt) {
    // Cells 0..8 across the target in x and y, z = 4 at depth 0.5. Shade 0.72 + 0.28 |n · l|
    // with l = (0.6, 0.8, −0.5) / √1.25: 0.92026 facing +y, 0.87026 facing +x.
    struct Case {
        const char* name;
        LevelSpec level;
        Vec3 normal;
        float scale;
        Rgb expected;
    };
    const Case cases[] = {
        // Cp 0 is the palette's neutral (0.92, 0.93, 0.94).
        {"Cp 0 facing +y", uniform_level(kU), {0, 1, 0}, 1.0f, {216, 218, 221}},
        {"Cp 0 facing +x", uniform_level(kU), {1, 0, 0}, 1.0f, {204, 206, 209}},
        {"Cp 0, unnormalised normal", uniform_level(kU), {0, 3, 0}, 1.0f, {216, 218, 221}},
        // Cp −0.5 scaled by 2 is the palette's Cp −1 colour (0.16, 0.45, 0.82).
        {"Cp -0.5 at scale 2", uniform_level(kU, rho_minus_one(-0.5f)), {0, 1, 0}, 2.0f, {38, 106, 192}},
        // No flow on either side: the grey (0.63, 0.66, 0.71).
        {"no flow", all_solid(), {0, 1, 0}, 1.0f, {148, 155, 167}},
    };
    for (const Case& c : cases) {
        SliceUniform u = cell_uniform(0);
        u.center = {4.0f, 4.0f, 2.0f, 0.25f};
        u.colour = {0.0f, 0.0f, 0.0f, c.scale};
        const Rgb got = surface_colour(u, c.level, c.normal);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], c.expected[ch], 1) << c.name << ", channel " << ch;
    }
}

}  // namespace
}  // namespace kestrum::test
