// Whole frames of the streamline, smoke and vortex views drawn off-screen through the real
// redraw, over a published batch of uniform or swirling flow: the particle and vortex passes
// the frame runs, what they leave on screen, and the automatic threshold and slice position
// that never count as unsaved work.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/panels/panels.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/slice.hpp"
#include "app/off_screen_frame.hpp"
#include "app/view/slice_frame.hpp"
#include "support/gpu_test_device.hpp"
#include "support/view_levels.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 400;
constexpr gpu::TextureFormat kFormat = gpu::TextureFormat::Rgba8Unorm;
constexpr std::uint32_t kRowBytes = kWidth * 4;  // a multiple of 256
constexpr float kSpeed = 0.05f;
// A frame's first particle pass waits for the driver to compile the kernel (tens of seconds
// on a loaded machine with an empty driver cache), as the program's screenshot does.
constexpr std::chrono::seconds kFirstFrameLimit{300};

class ParticleFrameTest : public ::testing::Test {
protected:
    // The tunnel's one level: uniform flow along x.
    virtual test::LevelSpec tunnel_level() const { return test::uniform_level(kSpeed, 0.0f, {32, 16, 16}); }

    void SetUp() override {
        auto opened = test::open_test_device();
        if (!opened) KESTRUM_MISSING_GPU(opened.error().message);
        gpu_ = std::move(*opened);

        test::open_off_screen_frame(state_, gpu_, kWidth, kHeight, kFormat);
        state_.settings.floor.set("0");

        // A 32 × 16 × 16 tunnel, 0.1 m cells, D = 10 cells, the reference point at (8, 0, 8).
        ModelViews views;
        views.levels.push_back(test::make_level(gpu_.device, gpu_.queue, tunnel_level()));
        views.center = {8.0, 0.0, 8.0};
        views.cells_per_reference_length = 10.0;
        views.cell_size = 0.1;
        views.lattice_inflow_velocity = kSpeed;
        views.coarse_dims = {32, 16, 16};
        state_.solver = std::make_shared<SolverHandle>();
        state_.solver->views = ViewsCopy{std::move(views), 1};
        state_.solver->last_step = 100;
        // Looking at the tunnel's middle from the side and above.
        state_.camera.target = {0.8f, 0.8f, 0.0f};
        state_.camera.distance = 7.0f;
        state_.camera.size = 4.0f;

        readback_ = gpu_.device.create_buffer({"frame read-back", std::uint64_t{kRowBytes} * kHeight,
                                               gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    }

    void TearDown() override { drop_app_state(state_); }

    RgbaImage draw_and_read() {
        redraw_frame(state_, [&](gpu::CommandEncoder& encoder, const gpu::Texture& target) {
            encoder.copy_texture_to_buffer({target, 0, {}, gpu::TextureAspect::All},
                                           {readback_, {0, kRowBytes, kHeight}}, {kWidth, kHeight, 1});
        });
        auto image = read_back_buffer(readback_, kWidth, kHeight, kRowBytes, kFormat, gpu_.device, kFirstFrameLimit);
        EXPECT_TRUE(image.has_value()) << gpu::message(image.error());
        return image ? *image : RgbaImage{};
    }

    // Pixels within `tolerance` of an RGB colour.
    static int pixels_near(const RgbaImage& image, std::array<int, 3> colour, int tolerance) {
        int count = 0;
        for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
            bool near = true;
            for (int c = 0; c < 3; ++c) near = near && std::abs(int(image.pixels[i + c]) - colour[c]) <= tolerance;
            count += near ? 1 : 0;
        }
        return count;
    }

    test::TestGpu gpu_;
    AppState state_ = default_app_state();
    gpu::Buffer readback_;
};

TEST_F(ParticleFrameTest, TheLinesViewTracesAndDrawsRibbonsInTheFreeStreamColour) {
    state_.settings.view_mode.set("lines");
    state_.settings.lines_count = 5;
    state_.settings.lines_count_y = 5;
    gpu_.device.push_error_scope(gpu::ErrorFilter::Validation);
    const RgbaImage image = draw_and_read();
    const auto error = gpu_.device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;

    ASSERT_TRUE(state_.view_renderer);
    const ViewRenderer& r = *state_.view_renderer;
    EXPECT_EQ(r.particle_count, 64u);
    EXPECT_EQ(particle_dispatches(r), (std::vector<ParticleDispatch>{{ParticlePass::Advance, 1}}));
    EXPECT_EQ(particle_draws(r), (std::vector<ParticleDraw>{{ParticleDrawKind::Ribbons, 6, 64 * 128}}));
    // The free stream at the lines' start, 0.8 opaque over the background.
    EXPECT_GE(pixels_near(image, {206, 167, 98}, 2), 100);

    // The next frame at the same step traces nothing and draws the same lines.
    const RgbaImage again = draw_and_read();
    EXPECT_TRUE(particle_dispatches(r).empty());
    EXPECT_GE(pixels_near(again, {206, 167, 98}, 2), 100);
}

TEST_F(ParticleFrameTest, TheSmokeViewAdvancesAndDrawsItsParticles) {
    state_.settings.view_mode.set("smoke");
    gpu_.device.push_error_scope(gpu::ErrorFilter::Validation);
    draw_and_read();
    ASSERT_TRUE(state_.view_renderer);
    const ViewRenderer& r = *state_.view_renderer;
    // The first frame resets the smoke through the advance pass.
    EXPECT_EQ(particle_dispatches(r), (std::vector<ParticleDispatch>{{ParticlePass::Advance, 128}}));

    // Steps arrive: the smoke moves and is born; no cohort outside Flow 2.
    for (int frame = 0; frame < 3; ++frame) {
        state_.solver->last_step += 20;
        draw_and_read();
        EXPECT_EQ(r.particle_count, 8192u);
        EXPECT_FALSE(r.run_cohort);
    }
    EXPECT_EQ(particle_dispatches(r), (std::vector<ParticleDispatch>{{ParticlePass::Advance, 128}}));
    EXPECT_EQ(particle_draws(r), (std::vector<ParticleDraw>{{ParticleDrawKind::Ribbons, 6, 8192 * 128},
                                                            {ParticleDrawKind::Sprites, 6, 8192}}));
    EXPECT_GT(r.pacing.emitted_total, 0u);
    const auto error = gpu_.device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;

    // Flow 2 births a cohort of 32 in the frames whose whole steps moved.
    state_.settings.particle_flow.set("early");
    bool cohort = false;
    for (int frame = 0; frame < 5 && !cohort; ++frame) {
        state_.solver->last_step += 20;
        // The Flow 2 clock takes a gap of more than 1.5 s between frames for a pause and stands
        // still; a slow (sanitized) build draws a frame in about that time.
        auto& clock = state_.time_mean_frame.flow2_clock;
        if (clock.last_call) clock.last_call = std::chrono::steady_clock::now() - std::chrono::milliseconds(50);
        draw_and_read();
        cohort = particle_dispatches(r).front() == ParticleDispatch{ParticlePass::Cohort, 1};
    }
    EXPECT_TRUE(cohort);
}

// Solid-body rotation about the tunnel's x axis at (y, z) = (8, 8), 0.006 a step, on the
// free stream.
test::LevelSpec swirling_level() {
    test::LevelSpec spec = test::uniform_level(kSpeed, 0.0f, {32, 16, 16});
    spec.field = [](std::uint32_t, std::uint32_t j, std::uint32_t k) {
        const float y = j + 0.5f - 8.0f, z = k + 0.5f - 8.0f;
        return test::packed(kSpeed, -0.006f * z, 0.006f * y, 0.0f);
    };
    return spec;
}

// The vortex view over a tunnel whose flow swirls about its axis.
class VortexFrameTest : public ParticleFrameTest {
protected:
    test::LevelSpec tunnel_level() const override { return swirling_level(); }

    void SetUp() override {
        ParticleFrameTest::SetUp();
        state_.settings.view_mode.set("vortex");
        state_.settings.vortex_count = 0.0;  // 50,000 particles
        state_.settings.vortex_size = 6.0;
    }

    // A frame that must raise no validation error.
    RgbaImage draw_checked() {
        gpu_.device.push_error_scope(gpu::ErrorFilter::Validation);
        RgbaImage image = draw_and_read();
        const auto error = gpu_.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return image;
    }

    static int pixels_off_background(const RgbaImage& image) {
        int count = 0;
        for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4)
            count += image.pixels[i] != 11 || image.pixels[i + 1] != 18 || image.pixels[i + 2] != 32;
        return count;
    }
};

TEST_F(VortexFrameTest, TheVortexViewMakesItsBuffersPacesAndDrawsSprites) {
    const RgbaImage first = draw_checked();
    ASSERT_TRUE(state_.view_renderer);
    const ViewRenderer& r = *state_.view_renderer;
    const VortexView& v = r.vortex_view;
    ASSERT_TRUE(v.buffers);
    EXPECT_EQ(v.buffers->particles.size(), 67108864u);
    EXPECT_EQ(v.buffers->uniforms.size(), 8192u);
    EXPECT_EQ(v.buffers->groups.size(), 32u);
    EXPECT_EQ(v.count, 50000u);
    const auto dispatch = vortex_dispatch(r);
    ASSERT_TRUE(dispatch);
    EXPECT_EQ(dispatch->pipeline->label(), "UI vortex particles (Fast/Mid)");
    EXPECT_EQ(dispatch->groups, 391u);
    EXPECT_EQ(dispatch->bind_groups, 1u);
    EXPECT_TRUE(draws_vortex_particles(r));
    EXPECT_TRUE(particle_draws(r).empty());
    EXPECT_TRUE(particle_dispatches(r).empty());
    const int panels = pixels_off_background(first);  // placed, but no weight yet: the panels only
    EXPECT_EQ(v.pacing.frame_counter, 1u);
    // D = 10 cells: the automatic threshold is 2 log10(10 / 50) + 1.5 = 0.102, made 0.1.
    EXPECT_EQ(state_.settings.vortex_q, 0.1);

    // Steps arrive: the particles sit in the swirl, gain weight and show.
    RgbaImage shown;
    for (int frame = 0; frame < 6; ++frame) {
        state_.solver->last_step += 20;
        shown = draw_checked();
    }
    EXPECT_EQ(v.pacing.last_time, state_.solver->last_step);
    EXPECT_GT(pixels_off_background(shown), panels + 200);

    // The slice view draws its plane instead: no vortex pass, no sprites, the record let go.
    state_.settings.view_mode.set("slice");
    draw_checked();
    EXPECT_FALSE(vortex_dispatch(r));
    EXPECT_FALSE(draws_vortex_particles(r));
    EXPECT_FALSE(v.pacing.initialised);
    EXPECT_TRUE(v.buffers) << "the buffers stay";
}

TEST_F(VortexFrameTest, ThePreciseSolverTakesTheFinestLevelsVelocities) {
    state_.settings.solver_mode.set("precise");
    draw_checked();
    const auto dispatch = vortex_dispatch(*state_.view_renderer);
    ASSERT_TRUE(dispatch);
    EXPECT_EQ(dispatch->pipeline->label(), "UI vortex particles");
}

TEST_F(VortexFrameTest, AutomaticAdjustmentsLeaveNoUnsavedSettings) {
    // Saved as the settings stand: the threshold and the slice position the first batch sets
    // refresh the saved fingerprint.
    state_.settings.position = 2.0;
    state_.settings.view_mode.set("slice");
    state_.saved_fingerprint = settings_fingerprint(state_);
    draw_checked();
    EXPECT_EQ(state_.settings.vortex_q, 0.1);
    EXPECT_EQ(state_.settings.position, 0.8) << "the reference point, z 8 cells = 0.8 D";
    EXPECT_EQ(state_.saved_fingerprint, settings_fingerprint(state_));

    // Changed by hand before the frame: the automatic changes do not hide that.
    state_.settings.vortex_q = 1.5;
    state_.settings.slice_opacity = 0.3;
    const std::string saved = *state_.saved_fingerprint;
    state_.solver->views->generation = 2;  // a new model
    draw_checked();
    EXPECT_EQ(state_.settings.vortex_q, 0.1);
    EXPECT_EQ(state_.saved_fingerprint, saved);
}

TEST(VortexSliceUniform, SpritesAreTheVortexSizeInWindowPixels) {
    ModelViews v;
    v.cells_per_reference_length = 10.0;
    v.cell_size = 0.1;
    v.lattice_inflow_velocity = kSpeed;
    v.coarse_dims = {32, 16, 16};
    v.levels.resize(1);
    Settings s;
    s.view_mode.set("vortex");
    s.vortex_size = 3.5;
    const std::pair<float, float> cases[] = {{1.0f, 3.5f}, {0.5f, 3.5f}, {2.0f, 7.0f}};
    for (const auto& [scale, size] : cases) {
        SliceFrame frame;
        frame.scale_factor = scale;
        const auto u = slice_uniform({&v, 1, 0}, s, frame);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->particles[3], size) << "scale " << scale;
    }
}

}  // namespace
}  // namespace kestrum
