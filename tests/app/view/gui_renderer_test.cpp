// The GUI renderer draws ImGui frames into linear and sRGB targets.
#include "app/view/gui_renderer.hpp"
#include "app/view/gui_target.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>

#include "gpu/render_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

using gpu::TextureFormat;

constexpr uint32_t side = 256;

// One ImGui context per test, with the demo window open and a coloured square
// drawn over everything.
class GuiFrame {
public:
    GuiFrame() : context_(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(float(side), float(side));
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
    }
    ~GuiFrame() { ImGui::DestroyContext(context_); }
    GuiFrame(const GuiFrame&) = delete;
    GuiFrame& operator=(const GuiFrame&) = delete;

    ImDrawData& build(bool clip_square) {
        // A new window is laid out in its first frame and shown from the second.
        ImGui::NewFrame();
        ImGui::ShowDemoWindow();
        ImGui::Render();
        ImGui::NewFrame();
        // Over the target's top left; the clip test wants it out of the way.
        ImGui::SetWindowPos("Dear ImGui Demo", clip_square ? ImVec2(-2000, 0) : ImVec2(0, 0));
        ImGui::ShowDemoWindow();
        ImDrawList* top = ImGui::GetForegroundDrawList();
        if (clip_square) top->PushClipRect(ImVec2(200, 200), ImVec2(220, 240));
        top->AddRectFilled(ImVec2(200, 200), ImVec2(240, 240), IM_COL32(31, 111, 178, 255));
        if (clip_square) top->PopClipRect();
        ImGui::Render();
        return *ImGui::GetDrawData();
    }

private:
    ImGuiContext* context_;
};

std::array<int, 3> read_pixel(const gpu::Device& device, const gpu::Texture& target, uint32_t x, uint32_t y) {
    const auto t = texel(read_texture(device, target), side, x, y);
    return {t[0], t[1], t[2]};
}

class GuiRendererTest : public GpuTest {
protected:
    gpu::Texture draw(TextureFormat format, bool clip_square) {
        GuiFrame frame;
        GuiRenderer renderer(gpu.device, *ImGui::GetIO().Fonts, {format, std::nullopt, 1, true});
        EXPECT_TRUE(renderer.valid());
        ImDrawData& data = frame.build(clip_square);
        auto target = draw_gui_into_target(gpu.device, gpu.queue, renderer, data, format, side, side, {0, 0, 0, 1});
        return target;
    }
};

TEST_F(GuiRendererTest, TheDemoWindowAndAFilledSquareKeepTheirColoursOnLinearAndSrgbTargets) {
    for (auto format : {TextureFormat::Rgba8Unorm, TextureFormat::Rgba8UnormSrgb}) {
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        auto target = draw(format, false);
        const auto square = read_pixel(gpu.device, target, 220, 220);
        auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << gpu::format_name(format) << ": " << error->message;
        EXPECT_NEAR(square[0], 31, 1) << gpu::format_name(format);
        EXPECT_NEAR(square[1], 111, 1) << gpu::format_name(format);
        EXPECT_NEAR(square[2], 178, 1) << gpu::format_name(format);
        // The demo window sits at the top left and is drawn: something other than the clear colour.
        const auto window = read_pixel(gpu.device, target, 80, 40);
        EXPECT_NE(window, (std::array<int, 3>{0, 0, 0})) << gpu::format_name(format);
    }
}

TEST_F(GuiRendererTest, ClipRectanglesBecomeScissors) {
    auto target = draw(TextureFormat::Rgba8Unorm, true);
    EXPECT_NEAR(read_pixel(gpu.device, target, 210, 230)[2], 178, 1) << "inside the clip rectangle";
    EXPECT_EQ(read_pixel(gpu.device, target, 230, 230), (std::array<int, 3>{0, 0, 0})) << "outside it";
}

}  // namespace
}  // namespace kestrum::test
