// Whole frames of the streamline and smoke views drawn off-screen through the real redraw,
// over a published batch of uniform flow: the particle passes the frame runs and what they
// leave on screen.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/panels/panels.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/slice.hpp"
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
    void SetUp() override {
        auto opened = test::open_test_device();
        if (!opened) KESTRUM_MISSING_GPU(opened.error().message);
        gpu_ = std::move(*opened);

        state_.gui = create_gui_context();
        setup_fonts(state_.gui.get());
        auto graphics = std::make_shared<WindowGraphics>();
        graphics->view_device = gpu_.device;
        graphics->view_queue = gpu_.queue;
        graphics->surface_config.width = kWidth;
        graphics->surface_config.height = kHeight;
        graphics->surface_config.format = kFormat;
        graphics->gui_renderer.emplace(gpu_.device, *ImGui::GetIO().Fonts, GuiRendererOptions{kFormat, std::nullopt, 1, true});
        state_.graphics = graphics;
        state_.model_view = ModelView{gpu_.device, gpu_.queue, create_model_pipelines(gpu_.device, kFormat), {}, 0};
        state_.hidden = true;
        state_.settings.floor.set("0");

        // A 32 × 16 × 16 tunnel of uniform flow along x, 0.1 m cells, D = 10 cells.
        ModelViews views;
        views.levels.push_back(test::make_level(gpu_.device, gpu_.queue, test::uniform_level(kSpeed, 0.0f, {32, 16, 16})));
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
        draw_and_read();
        cohort = particle_dispatches(r).front() == ParticleDispatch{ParticlePass::Cohort, 1};
    }
    EXPECT_TRUE(cohort);
}

}  // namespace
}  // namespace kestrum
