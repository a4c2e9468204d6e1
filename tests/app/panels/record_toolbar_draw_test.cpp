// The recording toolbar drawn by the real redraw in an off-screen frame on the machine's
// Vulkan device and read back: its place at the bottom centre and the armed Rec button's fill.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <memory>

#include "app/off_screen_frame.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/redraw_frame.hpp"
#include "support/gpu_test_device.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

// Renders whole application frames into an off-screen texture, copies the last step of each redraw
// into a buffer and checks the result in two ways. Position and width come from the GUI library's
// own window record, while the button colour comes from the pixels read back. The size, row length
// and format constants are shared by the frame, the buffer and the decoding, so they have to
// change together.
constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 950;
// 1600 * 4 = 6400 = 25 * 256, so rows lie in the buffer without padding. A new width has to keep
// this: 1610 would give 6440, which is not a multiple.
constexpr std::uint32_t kRowBytes = kWidth * 4;  // a multiple of 256
constexpr gpu::TextureFormat kFormat = gpu::TextureFormat::Bgra8UnormSrgb;

struct Pixel {
    int r, g, b;
};

// Fractions are cut off, and no bounds are checked, so the caller makes sure the image is filled.
// With a width of 1600, x = 10.7 and y = 2 give (2 * 1600 + 10) * 4 = 12840.
Pixel at(const RgbaImage& image, float x, float y) {
    const std::size_t i =
        (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
}

bool near(const Pixel& p, const Pixel& q, int tolerance) {
    return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance && std::abs(p.b - q.b) <= tolerance;
}

class RecordToolbarDrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = test::open_test_device();
        if (!opened) KESTRUM_MISSING_GPU(opened.error().message);
        gpu_ = std::move(*opened);
        test::open_off_screen_frame(state_, gpu_, kWidth, kHeight, kFormat);
        readback_ = gpu_.device.create_buffer({"frame read-back", std::uint64_t{kRowBytes} * kHeight,
                                               gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    }
    // Runs before the fixture's members are destroyed, so the device is still there while the
    // state is dropped.
    void TearDown() override { drop_app_state(state_); }

    RgbaImage draw_and_read() {
        // The copy is recorded through the redraw's own encoder, so the buffer receives the frame
        // just drawn.
        redraw_frame(state_, [&](gpu::CommandEncoder& encoder, const gpu::Texture& target) {
            encoder.copy_texture_to_buffer({target, 0, {}, gpu::TextureAspect::All},
                                           {readback_, {0, kRowBytes, kHeight}}, {kWidth, kHeight, 1});
        });
        auto image = read_back_buffer(readback_, kWidth, kHeight, kRowBytes, kFormat, gpu_.device);
        // The error text is built only when the expectation fails. The empty image returned then
        // is caught by the size check in the test.
        EXPECT_TRUE(image.has_value()) << gpu::message(image.error());
        return image ? *image : RgbaImage{};
    }

    test::TestGpu gpu_;
    AppState state_ = default_app_state();
    gpu::Buffer readback_;
};

TEST_F(RecordToolbarDrawTest, TheArmedRecButtonIsFilledAndTheBarSitsAtTheBottomCentre) {
    // A model makes Rec usable; armed before a run.
    state_.scene_source = SceneSource{};
    state_.scene_source->path = "box.stl";
    state_.scene_source->mesh =
        std::make_shared<TriangleMesh>(make_triangle_mesh(test::box_triangles({0, 0, 0}, {2000, 1000, 500})));
    state_.rec_armed = true;
    RgbaImage image;
    for (int frame = 0; frame < 3; ++frame) image = draw_and_read();  // new windows settle in their second frame
    // Stops the test before a pixel is looked up in an empty or short image.
    ASSERT_EQ(image.pixels.size(), std::size_t{kWidth} * kHeight * 4);
    ASSERT_TRUE(state_.rec_armed);

    // Window lookup by name works on the current context, so the application's own has to be made
    // current first.
    ImGui::SetCurrentContext(state_.gui.get());
    const ImGuiWindow* bar = ImGui::FindWindowByName("##recording toolbar");
    ASSERT_NE(bar, nullptr);
    const ImRect area = bar->Rect();
    EXPECT_NEAR((area.Min.x + area.Max.x) / 2.0f, kWidth / 2.0f, 1.0f);
    // For the 1600 by 950 frame this puts the bottom edge at 862, the centre at 800 and the least
    // width at 832, each edge within a pixel.
    EXPECT_NEAR(area.Max.y, kHeight - 88.0f, 1.0f);
    EXPECT_GE(area.GetWidth(), 0.52f * kWidth);

    // The Rec button is the row's first item; look beside its label.
    const ImVec2 start = bar->DC.CursorStartPos;
    const float middle = start.y + ImGui::GetFrameHeight() / 2.0f;
    const Pixel fill = at(image, start.x + 4.0f, middle);
    // The target is an sRGB format, so the colour passes through a conversion and rounding; two
    // steps per channel allow for that.
    EXPECT_TRUE(near(fill, {150, 90, 30}, 2)) << fill.r << ", " << fill.g << ", " << fill.b;
}

}  // namespace
}  // namespace kestrum
