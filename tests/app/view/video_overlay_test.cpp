// The legend over video frames without the panels: the frame's image is copied into the
// overlay's texture and the axis marks and legend are painted over it by a GUI context of the
// overlay's own, which leaves the window's context current.
#include "app/view/video_overlay.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <cstdint>
#include <vector>

#include "app/panels/gui_frames.hpp"
#include "app/view/overlay.hpp"
#include "gpu/render_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

// Runs a one-colour frame through the overlay's draw, reads the returned texture back to the CPU
// and compares single texels with the expected colours. The fixture supplies the three steps:
// making the frame, drawing and reading back, and checking for the frame's colour. Because the
// frame is flat, a texel that differs from it must have been painted by the overlay. Expected
// legend and mark positions come from the layout functions rather than from fixed pixels, so they
// follow layout changes. The frame and the overlay share one format.
constexpr gpu::TextureFormat kFormat = gpu::TextureFormat::Rgba8Unorm;
constexpr std::array<int, 3> kViewColour = {40, 90, 160};

class VideoOverlayTest : public test::GpuTest {
protected:
    // A frame target holding the 3D view's image: one colour.
    gpu::Texture view_image(std::uint32_t width, std::uint32_t height) {
        gpu::TextureDescriptor descriptor;
        descriptor.label = "frame";
        descriptor.size = {width, height, 1};
        descriptor.format = kFormat;
        // The clear pass below needs the attachment usage, and the overlay's copy out of the frame
        // needs the copy-source usage; without either, validation fails.
        descriptor.usage = gpu::TextureUsage::RENDER_ATTACHMENT | gpu::TextureUsage::COPY_SRC;
        gpu::Texture texture = gpu.device.create_texture(descriptor);
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        // An 8-bit channel divided by 255 returns to the same byte in a unorm texture: 40 / 255 ≈
        // 0.157 is stored as 40 again.
        const gpu::Color clear{kViewColour[0] / 255.0, kViewColour[1] / 255.0, kViewColour[2] / 255.0, 1.0};
        // The pass draws nothing; its clear on load fills the texture, and the store keeps that
        // fill for the later copy.
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {"view", {gpu::RenderPassColorAttachment{texture.create_view(), std::nullopt, gpu::LoadOp::Clear,
                                                     gpu::StoreOp::Store, clear}}});
        pass.end();
        // Submitted here, ahead of the overlay's own commands, so the queue fills the image before
        // it is copied.
        gpu.queue.submit(encoder.finish());
        return texture;
    }

    // Draws the overlay over the source and returns the result's bytes. The error scope opens
    // before the encoder exists and closes after the read-back, so a validation error in
    // recording, submitting or reading fails the test with its message.
    std::vector<std::uint8_t> overlaid(VideoOverlay& overlay, const gpu::Texture& source,
                                       const VideoOverlayContent& content) {
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        const gpu::Texture& result = overlay.draw(gpu.device, gpu.queue, encoder, source, content);
        // The recorded commands run only once submitted, so this has to precede the read-back.
        gpu.queue.submit(encoder.finish());
        EXPECT_EQ(result.width(), source.width());
        EXPECT_EQ(result.height(), source.height());
        auto bytes = test::read_texture(gpu.device, result);
        const auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return bytes;
    }

    static void expect_view_colour(const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t x,
                                   std::uint32_t y) {
        const auto px = test::texel(bytes, width, x, y);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], kViewColour[k], 1) << "(" << x << ", " << y << ") " << k;
    }
};

TEST_F(VideoOverlayTest, PaintsTheLegendOverACopyOfTheFrameFromItsFirstFrameAndKeepsTheWindowContext) {
    test::GuiFrames window_gui;  // the window's GUI context, current
    ImGuiContext* window_context = ImGui::GetCurrentContext();
    VideoOverlay overlay(gpu.device, kFormat);
    // Construction and drawing are checked separately, since either could leave another context
    // current.
    EXPECT_EQ(ImGui::GetCurrentContext(), window_context);

    Settings settings;
    settings.view_mode.set("slice");
    settings.color_map.set("3");
    VideoOverlayContent content;
    content.settings = &settings;
    // The offset −12 and speed 100 return in the expected layout and colours below; change them
    // together.
    content.legend = LegendInfo{-12.0f, 100.0};
    content.camera = CameraAngles{-0.75f, 0.38f};
    content.model_loaded = true;
    constexpr std::uint32_t kWidth = 400, kHeight = 400;
    const auto bytes = overlaid(overlay, view_image(kWidth, kHeight), content);
    EXPECT_EQ(ImGui::GetCurrentContext(), window_context);

    // The legend bar's segments in the palette's colours, as the on-screen legend paints them.
    const LegendLayout layout = legend_layout({{0, 0}, {float(kWidth), float(kHeight)}}, -12.0f);
    const LegendContent legend = legend_content(legend_settings_of(settings), 100.0, 1.0f);
    const float segment = (layout.bar.max.y - layout.bar.min.y) / kLegendSegments;
    for (const int i : {0, 20, 47}) {
        // Half a segment is added to land mid-height in segment i, away from its borders: segment
        // 20 is sampled 20.5 segment heights below the bar's top.
        const auto px = test::texel(bytes, kWidth, static_cast<std::uint32_t>(layout.bar.min.x + 7),
                                    static_cast<std::uint32_t>(layout.bar.min.y + segment * (i + 0.5f)));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], legend.segments[i][k], 2) << "segment " << i << " channel " << k;
    }
    // The axis marks' X disc in its colour.
    const ImVec2 centre = axis_marks_centre({{0, 0}, {float(kWidth), float(kHeight)}}, -12.0f);
    for (const AxisTip& tip : axis_mark_tips(centre, -0.75f, 0.38f)) {
        // Only the positive X tip is compared; the angles passed above must equal the content's
        // camera for the position to match.
        if (tip.label != 'X' || tip.sign != 1) continue;
        const auto px = test::texel(bytes, kWidth, static_cast<std::uint32_t>(tip.tip.x),
                                    static_cast<std::uint32_t>(tip.tip.y + 6));
        EXPECT_NEAR(px[0], 230, 2);
        EXPECT_NEAR(px[1], 70, 2);
        EXPECT_NEAR(px[2], 80, 2);
    }
    // Elsewhere the frame's image, copied unchanged.
    expect_view_colour(bytes, kWidth, 20, 20);
    expect_view_colour(bytes, kWidth, 200, 200);
}

// An empty speed leaves out the legend, and an unloaded model leaves out the marks although a
// camera is set. One overlay serves both sizes, so its texture has to change between draws.
TEST_F(VideoOverlayTest, WithoutLegendOrSceneTheFrameIsCopiedAsItIsAndTheTextureFollowsTheFrameSize) {
    test::GuiFrames window_gui;
    VideoOverlay overlay(gpu.device, kFormat);
    Settings settings;
    VideoOverlayContent content;
    content.settings = &settings;
    content.legend = LegendInfo{-12.0f, std::nullopt};
    content.camera = CameraAngles{-0.75f, 0.38f};
    content.model_loaded = false;
    for (const auto& [w, h] : {std::pair{96u, 64u}, std::pair{130u, 70u}}) {
        const auto bytes = overlaid(overlay, view_image(w, h), content);
        // Stops the test on a wrong size before the loop indexes the bytes; 96 × 64 texels of 4
        // bytes make 24576.
        ASSERT_EQ(bytes.size(), std::size_t{w} * h * 4);
        for (std::uint32_t y = 0; y < h; y += 7)
            for (std::uint32_t x = 0; x < w; x += 9) expect_view_colour(bytes, w, x, y);
    }
}

}  // namespace
}  // namespace kestrum
