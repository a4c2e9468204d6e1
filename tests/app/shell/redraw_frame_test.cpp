// One whole frame of the window drawn off-screen on the machine's Vulkan device and read
// back: the imported sample cube under the fitted camera, over the planned tunnel's floor.
#include "app/shell/redraw_frame.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "app/panels/panels.hpp"
#include "app/project/model_import.hpp"
#include "app/project/open_project.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/project_save.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/window_setup.hpp"
#include "app/off_screen_frame.hpp"
#include "app/view/overlay.hpp"
#include "support/gpu_test_device.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

constexpr std::uint32_t kWidth = 1600;
constexpr std::uint32_t kHeight = 950;
constexpr gpu::TextureFormat kFormat = gpu::TextureFormat::Bgra8UnormSrgb;

// The 8-bit sRGB encoding of a linear value.
int srgb8(double linear) {
    // Linear segment near black, power curve above it. For example 11 / 255 = 0.043 encodes to
    // 0.2297, which is 59 of 255. The clamp keeps values outside 0 to 1 from leaving the 8-bit
    // range.
    const double c = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<int>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0));
}

struct Pixel {
    int r, g, b;
};

// A world point in window pixels, y growing downwards. The position means something only when
// in_front is true, so callers check that before reading a pixel.
struct Projected {
    double x, y;
    bool in_front;
};

// SetUp only imports the cube. The tunnel is planned and the camera fitted during the first drawn
// frame, so a test has to draw once before project() or the domain gives the values that belong to
// the picture.
class RedrawFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = test::open_test_device();
        if (!opened) KESTRUM_MISSING_GPU(opened.error().message);
        gpu_ = std::move(*opened);

        test::open_off_screen_frame(state_, gpu_, kWidth, kHeight, kFormat);
        state_.settings.unit.set("1");
        import_model_file(state_, kestrum::test::assets_dir() + "/cube.stl", false);
        ASSERT_TRUE(state_.scene_source.has_value()) << state_.status_message;
        readback_ = gpu_.device.create_buffer({"frame read-back", std::uint64_t{kRowBytes} * kHeight,
                                               gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST});
    }

    void TearDown() override { drop_app_state(state_); }

    // The copy is recorded into the frame's own encoder, so it sees the finished target. A failed
    // read-back returns an empty image, which is why tests assert the pixel count before they
    // index into it.
    RgbaImage draw_and_read() {
        redraw_frame(state_, [&](gpu::CommandEncoder& encoder, const gpu::Texture& target) {
            encoder.copy_texture_to_buffer({target, 0, {}, gpu::TextureAspect::All},
                                           {readback_, {0, kRowBytes, kHeight}}, {kWidth, kHeight, 1});
        });
        auto image = read_back_buffer(readback_, kWidth, kHeight, kRowBytes, kFormat, gpu_.device);
        EXPECT_TRUE(image.has_value()) << gpu::message(image.error());
        return image ? *image : RgbaImage{};
    }

    // Pixels are stored row by row, four bytes each, in RGB order although the target is BGRA.
    // Nothing checks the range here: x and y must lie inside the image.
    static Pixel at(const RgbaImage& image, int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
        return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
    }

    Projected project(const std::array<float, 3>& p) const {
        // Must use the camera as the last frame left it; after a change to the camera, draw before
        // comparing positions with an image.
        const Mat4 m = view_projection_matrix(state_.camera, static_cast<float>(kWidth) / kHeight, false);
        std::array<double, 4> clip{};
        for (int r = 0; r < 4; ++r)
            clip[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
        // Divides by w and maps -1 to 1 onto the window, flipping y because clip space points up
        // and rows count down. A point on the view axis has x = y = 0 and lands at (800, 475).
        return {(clip[0] / clip[3] + 1.0) * 0.5 * kWidth, (1.0 - clip[1] / clip[3]) * 0.5 * kHeight, clip[3] > 0.0};
    }

    // The cube's corners on screen, widened by a few pixels for the edges' blending.
    std::array<double, 4> cube_box() const {
        std::array<double, 4> box{1e9, 1e9, -1e9, -1e9};
        // The three low bits of i choose the sign on each axis, so i = 5 gives the corner (0.5,
        // -0.5, 0.5). The box starts inverted, so the first corner sets all four sides.
        for (int i = 0; i < 8; ++i) {
            const Projected p = project({i & 1 ? 0.5f : -0.5f, i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f});
            box = {std::min(box[0], p.x), std::min(box[1], p.y), std::max(box[2], p.x), std::max(box[3], p.y)};
        }
        return {box[0] - 3, box[1] - 3, box[2] + 3, box[3] + 3};
    }

    static constexpr std::uint32_t kRowBytes = kWidth * 4;  // a multiple of 256
    test::TestGpu gpu_;
    AppState state_ = default_app_state();
    gpu::Buffer readback_;
};

constexpr Pixel kBackground{59, 75, 99};

// The rectangles of the GUI's windows drawn in the last frame, a point wider on every side
// for their outlines.
std::vector<ImRect> gui_rectangles() {
    std::vector<ImRect> rects;
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        // ImGui keeps windows that were not submitted this frame in its list with their old
        // rectangles; counting them would mask parts of the picture where nothing was drawn.
        if (!window->Active) continue;
        ImRect r = window->Rect();
        r.Expand(1.0f);
        rects.push_back(r);
    }
    return rects;
}  // the sRGB encoding of (11, 18, 32) / 255

bool is_background(const Pixel& p) {
    // One level of slack on each channel absorbs rounding in the blending and the sRGB encoding.
    return std::abs(p.r - kBackground.r) <= 1 && std::abs(p.g - kBackground.g) <= 1 && std::abs(p.b - kBackground.b) <= 1;
}

TEST_F(RedrawFrameTest, TheCubeStandsOnTheFloorOfItsPlannedTunnel) {
    // The scope stays open across both frames of this test and is popped at the end, so a
    // validation error in either one fails it.
    gpu_.device.push_error_scope(gpu::ErrorFilter::Validation);
    const RgbaImage image = draw_and_read();
    ASSERT_EQ(image.pixels.size(), std::size_t{kWidth} * kHeight * 4);

    // The automatic cell size planned a tunnel, and the view was fitted to it.
    ASSERT_TRUE(state_.domain_cache.has_value()) << state_.plan_text.value_or("");
    const ViewDomain& d = *state_.domain_cache;
    EXPECT_DOUBLE_EQ(state_.settings.cell_min, 20.0);
    EXPECT_FALSE(state_.fit_camera_requested);
    const double s = d.scale;
    // A symmetric domain stores only the half at z ≥ 0, while the view covers its mirror image
    // too. With 40 cells it spans -40 to 40, so the expected target sits at the middle of the
    // whole tunnel and the depth used below is 80.
    const double zlow = d.symmetric ? -double(d.dims[2]) : 0.0;
    EXPECT_NEAR(state_.camera.target[0], s * (d.dims[0] / 2.0 - d.origin[0]), 1e-4);
    EXPECT_NEAR(state_.camera.target[1], s * (d.dims[1] / 2.0 - d.origin[1]), 1e-4);
    EXPECT_NEAR(state_.camera.target[2], s * ((d.dims[2] + zlow) / 2.0 - d.origin[2]), 1e-4);
    // Half the diagonal of the tunnel in world units. The fitted distance is a fixed multiple of
    // it, about 5.26 r, so the tolerance is relative to r as well.
    const double r = 0.5 * s * std::sqrt(double(d.dims[0]) * d.dims[0] + double(d.dims[1]) * d.dims[1] +
                                         (d.dims[2] - zlow) * (d.dims[2] - zlow));
    EXPECT_NEAR(state_.camera.distance, r * (1.55 / 0.364 + 1.0), 1e-3 * r);
    ASSERT_TRUE(state_.graphics->floor_domain.has_value());

    // The cube's middle is lit in the model colour's range of shades.
    const Projected centre = project({0.0f, 0.0f, 0.0f});
    ASSERT_TRUE(centre.in_front);
    const Pixel cube = at(image, static_cast<int>(centre.x), static_cast<int>(centre.y));
    // Linear values, so the bounds pass through srgb8. The darkest shade is 0.32 of the colour:
    // for red 0.32 × 0.78 = 0.25 encodes to 137, and one level of slack is allowed.
    const std::array<double, 3> colour{0.78, 0.81, 0.86};
    const std::array<int, 3> got{cube.r, cube.g, cube.b};
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(got[c], srgb8(0.32 * colour[c]) - 1) << "channel " << c;
        EXPECT_LE(got[c], srgb8(colour[c]) + 1) << "channel " << c;
    }

    // The top edge looks past the tunnel at the background.
    EXPECT_TRUE(is_background(at(image, 2, 2)));
    EXPECT_TRUE(is_background(at(image, kWidth / 2, 2)));
    const Pixel corner = at(image, 2, 2);
    EXPECT_EQ(corner.r, kBackground.r);
    EXPECT_EQ(corner.g, kBackground.g);
    EXPECT_EQ(corner.b, kBackground.b);

    // The floor beside the cube is lighter than the background, and darker than the model.
    const float floor_y = static_cast<float>(-d.origin[1] * s);
    const auto box = cube_box();
    // Counts the points really examined. Some candidates are skipped below, and without the final
    // check the loop could pass without having looked at any floor.
    int floor_pixels = 0;
    for (const float x : {-1.5f, 1.5f, 0.0f, 2.5f})
        for (const float z : {-1.5f, 1.5f}) {
            const Projected p = project({x, floor_y, z});
            if (!p.in_front || p.x < 0 || p.y < 0 || p.x >= kWidth || p.y >= kHeight) continue;
            // Inside the cube's box the pixel may show the model instead of the floor.
            if (p.x >= box[0] && p.x <= box[2] && p.y >= box[1] && p.y <= box[3]) continue;
            const Pixel f = at(image, static_cast<int>(p.x), static_cast<int>(p.y));
            EXPECT_GT(f.r, kBackground.r + 5) << x << ", " << z;
            EXPECT_GT(f.g, kBackground.g + 5) << x << ", " << z;
            EXPECT_GT(f.b, kBackground.b + 5) << x << ", " << z;
            // Together with the check on red above, this keeps the floor's red strictly between 64
            // and 132.
            EXPECT_LT(f.r, srgb8(0.32 * colour[0]) - 5) << x << ", " << z;
            ++floor_pixels;
        }
    EXPECT_GT(floor_pixels, 0);

    // From below the floor, no floor pixel shows: all but the cube and the GUI's pieces is
    // background. The tunnel box's lines and the smoke nozzle's gizmo (shown with the panels)
    // are left out here.
    state_.camera.pitch = -0.35f;
    state_.settings.show_domain = false;
    state_.show_panels = false;
    const RgbaImage below = draw_and_read();
    ASSERT_EQ(below.pixels.size(), image.pixels.size());
    // The camera has moved, so the box computed for the first picture no longer applies. The
    // window rectangles are likewise read after this frame, since hiding the panels changes which
    // ones are drawn.
    const auto below_box = cube_box();
    const std::vector<ImRect> gui = gui_rectangles();
    int other = 0;
    // Every third pixel in both directions samples about a ninth of the picture, which keeps the
    // loop quick while a visible floor would still be hit many times.
    for (int y = 0; y < static_cast<int>(kHeight); y += 3)
        for (int x = 0; x < static_cast<int>(kWidth); x += 3) {
            if (x >= below_box[0] && x <= below_box[2] && y >= below_box[1] && y <= below_box[3]) continue;
            const ImVec2 p(static_cast<float>(x), static_cast<float>(y));
            if (std::ranges::any_of(gui, [&](const ImRect& r) { return r.Contains(p); })) continue;
            if (!is_background(at(below, x, y))) ++other;
        }
    EXPECT_EQ(other, 0);

    const auto error = gpu_.device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
}

TEST_F(RedrawFrameTest, AClickOnAnAxisMarkTurnsTheCameraInTheSameFrame) {
    draw_and_read();  // fits the view to the tunnel
    state_.camera.yaw = 0.4f;
    state_.camera.pitch = 0.2f;
    const ImVec2 centre = axis_marks_centre({{0, 0}, {float(kWidth), float(kHeight)}}, -352.0f);
    // Finds the tip of the positive Z mark for exactly the yaw and pitch set above; other angles
    // would place it elsewhere and the click would miss.
    ImVec2 z_tip{};
    for (const AxisTip& t : axis_mark_tips(centre, 0.4f, 0.2f))
        if (t.label == 'Z' && t.sign > 0) z_tip = t.tip;
    ImGuiIO& io = ImGui::GetIO();
    // A frame with the pointer resting on the mark comes first, so the press arrives on something
    // ImGui already knows to be hovered.
    io.MousePos = z_tip;
    draw_and_read();
    io.MouseDown[ImGuiMouseButton_Left] = true;
    draw_and_read();
    // The press alone must not turn the camera; the frame that sees the release does. The pitch
    // then becomes 1.553, just short of a quarter turn (1.571), and the yaw is kept.
    EXPECT_FLOAT_EQ(state_.camera.pitch, 0.2f);
    io.MouseDown[ImGuiMouseButton_Left] = false;
    draw_and_read();
    EXPECT_FLOAT_EQ(state_.camera.pitch, 1.553f);
    EXPECT_FLOAT_EQ(state_.camera.yaw, 0.4f);
}

TEST_F(RedrawFrameTest, AnOpenedProjectDrawsItsCube) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-frame-project-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = std::filesystem::path(pattern) / "cube";
    ProjectFolderWrite in;
    in.folder = folder;
    in.project_name = "cube";
    in.model_path = kestrum::test::assets_dir() + "/cube.stl";
    ASSERT_TRUE(write_project_files(state_.settings, in));

    // A scene of other settings and no model, then the project.
    const std::size_t triangles = state_.scene_source->mesh->triangles.size();
    // A wrong unit and an empty scene make sure that the values checked below come from the
    // project folder and are not left over from SetUp.
    state_.settings.unit.set("0.001");
    state_.scene_source.reset();
    open_project(state_, folder, false);
    EXPECT_EQ(state_.status_message, "Opened project \"cube\".");
    EXPECT_EQ(state_.settings.unit, "1");
    ASSERT_TRUE(state_.scene_source.has_value());
    EXPECT_EQ(state_.scene_source->mesh->triangles.size(), triangles);

    const RgbaImage image = draw_and_read();
    ASSERT_EQ(image.pixels.size(), std::size_t{kWidth} * kHeight * 4);
    const Projected centre = project({0.0f, 0.0f, 0.0f});
    ASSERT_TRUE(centre.in_front);
    const Pixel cube = at(image, static_cast<int>(centre.x), static_cast<int>(centre.y));
    EXPECT_FALSE(is_background(cube));
    EXPECT_GE(cube.r, srgb8(0.32 * 0.78) - 1);
    std::filesystem::remove_all(pattern);
}

TEST_F(RedrawFrameTest, ASavedProjectGetsThePreviewOfTheNextFrame) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrum-frame-preview-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = std::filesystem::path(pattern) / "cube";
    // Saving only requests the preview, since the picture has to come from a drawn frame. The file
    // must therefore be absent now and exist after the next frame, which also clears the request.
    save_project(state_, folder, "cube", ProjectSaver::Save);
    ASSERT_EQ(state_.status_message, "Saved project \"cube\" in " + folder.string() + ".");
    EXPECT_FALSE(std::filesystem::exists(folder / "preview.png"));
    (void)draw_and_read();
    EXPECT_FALSE(state_.project_preview_request);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, (folder / "preview.png").c_str()), 0) << image.message;
    // The output format is chosen between the two libpng calls: after the header is read, and
    // before PNG_IMAGE_SIZE and the final read depend on it.
    image.format = PNG_FORMAT_RGBA;
    EXPECT_EQ(image.width, 640u);
    // The preview keeps the window's proportions: 640 × 950 / 1600 = 380 rows.
    EXPECT_EQ(image.height, static_cast<png_uint_32>(std::lround(640.0 * kHeight / kWidth)));
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
    std::size_t transparent = 0;
    // Visits the alpha byte of each pixel, at 3, 7, 11 and so on; the preview must be opaque
    // throughout.
    for (std::size_t i = 3; i < pixels.size(); i += 4) transparent += pixels[i] != 255;
    EXPECT_EQ(transparent, 0u);
    std::filesystem::remove_all(pattern);
}

TEST_F(RedrawFrameTest, ATinyWindowMakesTinyTargets) {
    // Changes the size the next frame works from, as a resize would. The frame is drawn without
    // reading back, because the read-back copies 1600 × 950 pixels, more than this target holds.
    // One pixel is the smallest size a texture may have, so neither target may round down to zero.
    state_.graphics->surface_config.width = 1;
    state_.graphics->surface_config.height = 1;
    gpu_.device.push_error_scope(gpu::ErrorFilter::Validation);
    redraw_frame(state_);
    ASSERT_TRUE(gpu_.device.poll(gpu::Maintain::wait()).has_value());
    const auto error = gpu_.device.pop_error_scope();
    EXPECT_FALSE(error.has_value()) << error->message;
    const ViewTargets& t = state_.graphics->view_targets;
    ASSERT_TRUE(t.depth.valid());
    ASSERT_TRUE(t.colour.valid());
    EXPECT_EQ(t.depth.width(), 1u);
    EXPECT_EQ(t.depth.height(), 1u);
    EXPECT_EQ(t.colour.width(), 1u);
    EXPECT_EQ(t.colour.height(), 1u);
}

}  // namespace
}  // namespace kestrum
