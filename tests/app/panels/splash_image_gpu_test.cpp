// The splash logo drawn by the GUI renderer into an RGBA8Unorm target on the machine's Vulkan
// device: at full strength it shows the stored picture unchanged, faded out it shows nothing.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <vector>

#include "app/panels/about_box.hpp"
#include "app/panels/panel_style.hpp"
#include "app/view/gui_renderer.hpp"
#include "app/view/gui_target.hpp"
#include "gpu/render_test_helpers.hpp"
#include "gui_frames.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum {
namespace {

class SplashImageTest : public test::GpuTest {
protected:
    // The target after one frame that draws the logo 660 points wide at the top left.
    std::vector<std::uint8_t> draw(std::uint8_t alpha) {
        test::GuiFrames gui;
        GuiRenderer renderer(gpu.device, *ImGui::GetIO().Fonts,
                             {gpu::TextureFormat::Rgba8Unorm, std::nullopt, 1, false});
        EXPECT_TRUE(renderer.valid());
        const GuiTexture splash = load_splash_texture(ImGui::GetCurrentContext(), 7);
        for (int frame = 0; frame < 2; ++frame) {
            ImGui::GetIO().DisplaySize = ImVec2(kSplashWidth, kSplashHeight);
            ImGui::NewFrame();
            ImGui::SetNextWindowPos({0, 0});
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
            ImGui::Begin("splash", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysAutoResize);
            splash_image(splash, static_cast<float>(kSplashWidth), alpha);
            ImGui::End();
            ImGui::PopStyleVar(2);
            ImGui::Render();
        }
        const ImDrawData& data = *ImGui::GetDrawData();
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        auto target = test::draw_gui_into_target(gpu.device, gpu.queue, renderer, data, gpu::TextureFormat::Rgba8Unorm,
                                                 kSplashWidth, kSplashHeight, {0, 0, 0, 0});
        auto bytes = test::read_texture(gpu.device, target);
        const auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        return bytes;
    }
};

TEST_F(SplashImageTest, FullStrengthShowsThePictureUnchangedAndZeroShowsNothing) {
    const auto picture = splash_picture_pixels();
    const auto shown = draw(255);
    ASSERT_EQ(shown.size(), picture.size());
    // Inside the rounded corners every pixel is the stored one (the picture is opaque).
    int differing = 0;
    for (std::uint32_t y = 10; y < kSplashHeight - 10; ++y) {
        for (std::uint32_t x = 10; x < kSplashWidth - 10; ++x) {
            const std::size_t i = (std::size_t{y} * kSplashWidth + x) * 4;
            for (int c = 0; c < 4; ++c) differing += std::abs(int(shown[i + c]) - int(picture[i + c])) > 1;
        }
    }
    EXPECT_EQ(differing, 0);
    // The rounded corner leaves the very corner pixel empty.
    EXPECT_EQ(test::texel(shown, kSplashWidth, 0, 0)[3], 0);

    const auto faded = draw(0);
    int drawn = 0;
    for (std::size_t i = 0; i < faded.size(); ++i) drawn += faded[i] != 0;
    EXPECT_EQ(drawn, 0);
}

}  // namespace
}  // namespace kestrum
