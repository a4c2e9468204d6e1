// Frames of a real window on the virtual display: a shown window draws into its surface and
// presents it; a hidden one draws every frame off-screen.
#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>
#include <string>

#include "app/shell/frame_utilities.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/window_setup.hpp"
#include "platform/window.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

// Draws frames through the program's own redraw and checks which texture each one went to, its
// size and its corner colour. The fixture prepares the window system and GUI context, a test sets
// its options and opens the window, and each draw hooks into the frame's command encoder to copy
// the target into a buffer. What was seen comes back in this struct, whose image stays empty when
// no copy could be made or read.
struct DrawnTarget {
    std::string label;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<RgbaImage> image;
};

class PresentTest : public ::testing::Test {
protected:
    // Vulkan named: no driver test in a child process.
    const ScopedEnv vulkan_{"KESTRUM_BACKENDS", "vulkan"};

    void SetUp() override {
        const auto system = platform::initialise_window_system();
        ASSERT_TRUE(system.has_value()) << system.error();
        state_.gui = create_gui_context();
    }
    // GoogleTest calls this even after a fatal failure in SetUp, so the state may arrive here
    // without a GUI context or graphics.
    void TearDown() override {
        drop_app_state(state_);
    }

    // Kept out of SetUp so that a test can change the state first, as the hidden one does. A
    // failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void open_window() {
        testing::internal::CaptureStdout();
        const auto setup = setup_window_gpu(state_);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(setup.has_value()) << setup.error();
    }

    // One frame, with a copy of its target read back when the target allows copies.
    DrawnTarget draw() {
        WindowGraphics& g = *state_.graphics;
        DrawnTarget drawn;
        gpu::Buffer copy;
        std::uint32_t row_bytes = 0;
        redraw_frame(state_, [&](gpu::CommandEncoder& encoder, const gpu::Texture& target) {
            drawn = {target.label(), target.width(), target.height(), std::nullopt};
            // Leaving here keeps `copy` empty, so the read-back below is skipped and only label
            // and size are reported.
            if (!(target.usage() & gpu::TextureUsage::COPY_SRC)) return;
            row_bytes = gpu::padded_bytes_per_row(target.width(), target.format());
            // Rows are padded, so the size is the padded row times the height; widening to 64 bits
            // first keeps the product from overflowing.
            copy = g.view_device.create_buffer({"frame copy", std::uint64_t{row_bytes} * target.height(),
                                                gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
            encoder.copy_texture_to_buffer({target, 0, {}, gpu::TextureAspect::All},
                                           {copy, {0, row_bytes, target.height()}},
                                           {target.width(), target.height(), 1});
        });
        if (copy) {
            // Read only after the redraw has returned, since the callback merely records the copy
            // into the encoder.
            auto image = read_back_buffer(copy, drawn.width, drawn.height, row_bytes, g.surface_config.format,
                                          g.view_device);
            EXPECT_TRUE(image.has_value()) << gpu::message(image.error());
            if (image) drawn.image = std::move(*image);
        }
        return drawn;
    }

    // Declared after `vulkan_`, so the backend variable is set before the default state is built
    // and outlives it.
    AppState state_ = default_app_state();
};

TEST_F(PresentTest, AShownWindowDrawsIntoItsSurface) {
    ASSERT_NO_FATAL_FAILURE(open_window());
    WindowGraphics& g = *state_.graphics;
    g.view_device.push_error_scope(gpu::ErrorFilter::Validation);
    for (int frame = 0; frame < 3; ++frame) {
        const DrawnTarget drawn = draw();
        EXPECT_NE(drawn.label, "screenshot") << "frame " << frame;
        EXPECT_EQ(drawn.width, g.surface_config.width);
        EXPECT_EQ(drawn.height, g.surface_config.height);
        // The expected bytes hold for an sRGB format only, and a surface that allows no copies
        // yields no image; label and size are checked either way.
        if (drawn.image && gpu::is_srgb(g.surface_config.format)) {
            // The top-left corner shows the view's background.
            EXPECT_EQ(drawn.image->pixels[0], 59);
            EXPECT_EQ(drawn.image->pixels[1], 75);
            EXPECT_EQ(drawn.image->pixels[2], 99);
        }
    }
    const auto error = g.view_device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
}

TEST_F(PresentTest, AHiddenWindowDrawsEveryFrameOffScreen) {
    // Must be set before the window is opened, because the set-up works from this state.
    state_.hidden = true;
    ASSERT_NO_FATAL_FAILURE(open_window());
    for (int frame = 0; frame < 3; ++frame) {
        const DrawnTarget drawn = draw();
        EXPECT_EQ(drawn.label, "screenshot") << "frame " << frame;
        // Unlike a surface, the off-screen target has to allow copies, so a missing image is a
        // failure here.
        ASSERT_TRUE(drawn.image.has_value());
        EXPECT_EQ(drawn.image->pixels[0], 59);
    }
}

}  // namespace
}  // namespace kestrum
