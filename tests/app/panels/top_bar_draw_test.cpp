// The top bar drawn in a whole off-screen frame on the machine's Vulkan device and read back:
// the flags of `--open file` and `--open about` show the File menu's frame under the row and
// the About window at the centre; the recording toolbar sits at the bottom centre with the
// armed Rec button's fill.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <memory>

#include "app/panels/panels.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/window_setup.hpp"
#include "app/off_screen_frame.hpp"
#include "support/gpu_test_device.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 950;
constexpr std::uint32_t kRowBytes = kWidth * 4;  // a multiple of 256
constexpr gpu::TextureFormat kFormat = gpu::TextureFormat::Bgra8UnormSrgb;

struct Pixel {
    int r, g, b;
};

Pixel at(const RgbaImage& image, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
}

bool near(const Pixel& p, const Pixel& q, int tolerance) {
    return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance && std::abs(p.b - q.b) <= tolerance;
}

constexpr Pixel kBackground{59, 75, 99};  // the view's background
constexpr Pixel kMenuFill{12, 20, 36};

class TopBarDrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = test::open_test_device();
        if (!opened) KESTRUM_MISSING_GPU(opened.error().message);
        gpu_ = std::move(*opened);
        test::open_off_screen_frame(state_, gpu_, kWidth, kHeight, kFormat);
        readback_ = gpu_.device.create_buffer({"frame read-back", std::uint64_t{kRowBytes} * kHeight,
                                               gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    }
    void TearDown() override { drop_app_state(state_); }

    RgbaImage draw_and_read() {
        redraw_frame(state_, [&](gpu::CommandEncoder& encoder, const gpu::Texture& target) {
            encoder.copy_texture_to_buffer({target, 0, {}, gpu::TextureAspect::All},
                                           {readback_, {0, kRowBytes, kHeight}}, {kWidth, kHeight, 1});
        });
        auto image = read_back_buffer(readback_, kWidth, kHeight, kRowBytes, kFormat, gpu_.device);
        EXPECT_TRUE(image.has_value()) << gpu::message(image.error());
        return image ? *image : RgbaImage{};
    }

    test::TestGpu gpu_;
    AppState state_ = default_app_state();
    gpu::Buffer readback_;
};

TEST_F(TopBarDrawTest, TheFileMenuHangsUnderTheRowAndAboutSitsAtTheCentre) {
    state_.file_menu_open = true;  // --open file
    state_.about_open = true;      // --open about
    gpu_.device.push_error_scope(gpu::ErrorFilter::Validation);
    RgbaImage image;
    for (int frame = 0; frame < 3; ++frame) image = draw_and_read();  // new windows settle in their second frame
    const auto error = gpu_.device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
    ASSERT_EQ(image.pixels.size(), std::size_t{kWidth} * kHeight * 4);

    // The menu's fill below the buttons, inside its margin.
    bool fill_found = false;
    int fill_top = 0;
    for (int y = 10; y < 120 && !fill_found; ++y) {
        if (near(at(image, 18, y), kMenuFill, 2)) {
            fill_found = true;
            fill_top = y;
        }
    }
    ASSERT_TRUE(fill_found) << "no menu fill under the row";
    EXPECT_GT(fill_top, 10 + 20) << "the menu starts under the button row";
    EXPECT_TRUE(near(at(image, 5, fill_top + 5), kBackground, 1)) << "left of the area's offset";

    // The About window covers the middle of the screen, 330 points wide, centred; the side
    // panels reach down past the middle at both edges.
    const int y = static_cast<int>(kHeight / 2);
    constexpr int kSidePanelRoom = 400;
    int left = -1, right = -1;
    for (int x = kSidePanelRoom; x < static_cast<int>(kWidth) - kSidePanelRoom; ++x) {
        if (!near(at(image, x, y), kBackground, 1)) {
            if (left < 0) left = x;
            right = x;
        }
    }
    ASSERT_GE(left, 0) << "nothing drawn across the middle";
    EXPECT_NEAR(right - left + 1, 330, 2);
    EXPECT_NEAR((left + right + 1) / 2.0, kWidth / 2.0, 2);
}

TEST_F(TopBarDrawTest, TheArmedRecButtonIsFilledAndTheBarSitsAtTheBottomCentre) {
    // A model makes Rec usable; armed before a run.
    state_.scene_source = SceneSource{};
    state_.scene_source->path = "box.stl";
    state_.scene_source->mesh =
        std::make_shared<TriangleMesh>(make_triangle_mesh(test::box_triangles({0, 0, 0}, {2000, 1000, 500})));
    state_.rec_armed = true;
    RgbaImage image;
    for (int frame = 0; frame < 3; ++frame) image = draw_and_read();  // new windows settle in their second frame
    ASSERT_EQ(image.pixels.size(), std::size_t{kWidth} * kHeight * 4);
    ASSERT_TRUE(state_.rec_armed);

    ImGui::SetCurrentContext(state_.gui.get());
    const ImGuiWindow* bar = ImGui::FindWindowByName("##recording toolbar");
    ASSERT_NE(bar, nullptr);
    const ImRect area = bar->Rect();
    EXPECT_NEAR((area.Min.x + area.Max.x) / 2.0f, kWidth / 2.0f, 1.0f);
    EXPECT_NEAR(area.Max.y, kHeight - 88.0f, 1.0f);
    EXPECT_GE(area.GetWidth(), 0.52f * kWidth);

    // The Rec button is the row's first item; look beside its label.
    const ImVec2 start = bar->DC.CursorStartPos;
    const float middle = start.y + ImGui::GetFrameHeight() / 2.0f;
    const Pixel fill = at(image, static_cast<int>(start.x + 4.0f), static_cast<int>(middle));
    EXPECT_TRUE(near(fill, {150, 90, 30}, 2)) << fill.r << ", " << fill.g << ", " << fill.b;
}

}  // namespace
}  // namespace kestrum
