// The "UI model" and "UI floor" pipelines drawn into an off-screen view target and read back.
#include "app/view/model_pipelines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numbers>
#include <vector>

#include "app/view/camera.hpp"
#include "app/view/model_wgsl.hpp"
#include "app/view/view_pass.hpp"
#include "gpu/render_test_helpers.hpp"
#include "support/shared_gpu_suite.hpp"
#include "support/view_target.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::test {
namespace {

// Draws a small square model and a grid floor with the view's pipelines and compares the pixels
// read back with bytes worked out by hand. Helpers make the vertices and a ViewUniform; draw()
// uploads both, records one pass, submits it and returns the resolved image, from which pixel()
// picks a colour. The GPU tests share one uniform buffer, so each writes its own uniform before it
// submits. The last test goes through record_view_pass instead, and the shader test compares the
// uniform block's size without drawing.
constexpr std::uint32_t kSide = 64;
constexpr gpu::Color kClear{1.0, 0.0, 1.0, 1.0};  // magenta: nothing drawn
// kClear as bytes, 1.0 being 255; the two must change together, since a pixel equal to this counts
// as untouched. The model and floor colours expected below have far more green than 0, so they
// can't be mistaken for it.
const std::array<int, 3> kClearBytes{255, 0, 255};
constexpr std::array<float, 4> kModelColour{0.78f, 0.81f, 0.86f, 0.0f};

using Rgb = std::array<int, 3>;

// One device and one set of pipelines for every test of the file.
class ModelPipelinesTest : public SharedGpuSuite<ModelPipelinesTest, ModelPipelines> {
public:
    static ModelPipelines build(const gpu::Device& device) {
        // Rgba8Unorm stores values without sRGB encoding, so an expected byte is the shader's
        // value times 255: 0.78 gives 199.
        return create_model_pipelines(device, gpu::TextureFormat::Rgba8Unorm);
    }

protected:
    static ModelPipelines& pipelines() { return *built_; }

    // The model's vertices (position, normal) drawn with the uniform; the resolved target's bytes.
    std::vector<std::uint8_t> draw(const ViewUniform& uniform, const std::vector<float>& vertices, bool floor) {
        // With no vertices the buffer stays empty and the count 0, which is how the floor tests
        // draw without a model.
        ModelView view{gpu_->device, gpu_->queue, pipelines(), {}, 0};
        if (!vertices.empty()) {
            view.model_vertices = gpu_->device.create_buffer(
                {"UI model vertices", vertices.size() * sizeof(float), gpu::BufferUsage::VERTEX | gpu::BufferUsage::COPY_DST});
            gpu_->queue.write_buffer(view.model_vertices, 0, std::span<const float>(vertices));
            // Six floats make a vertex, so the 36 floats of square() count as 6.
            view.model_vertex_count = static_cast<std::uint32_t>(vertices.size() / 6);
        }
        // A queue write takes effect before work submitted after it, so this pass reads this
        // uniform even though the buffer is shared with earlier draws.
        gpu_->queue.write_buffer(pipelines().view_uniform, 0, std::span<const ViewUniform>(&uniform, 1));
        const ViewTarget target = make_view_target(gpu_->device, kSide, kSide);
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        auto encoder = gpu_->device.create_command_encoder();
        auto pass = begin_view_pass(encoder, target, kClear);
        draw_model_view(pass, view, true, floor);
        pass.end();
        gpu_->queue.submit(encoder.finish());
        auto bytes = read_texture(gpu_->device, target.resolved);
        auto error = gpu_->device.pop_error_scope();
        // The message is read only when the check fails, so an empty error is not dereferenced.
        EXPECT_FALSE(error.has_value()) << error->message;
        return bytes;
    }

    static Rgb pixel(const std::vector<std::uint8_t>& bytes, std::uint32_t x, std::uint32_t y) {
        const auto t = texel(bytes, kSide, x, y);
        return {t[0], t[1], t[2]};
    }
};

void expect_rgb_near(const Rgb& got, const Rgb& want, const char* what) {
    // One step of tolerance a channel leaves room for rounding to bytes.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1) << what << ", channel " << c;
}

// Clip space is world space: x right, y up, depth z.
ViewUniform identity_view(std::array<float, 4> light) {
    ViewUniform u;
    u.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u.light = light;
    u.color = kModelColour;
    return u;
}

// Two triangles covering the square from −0.75 to 0.75 at depth 0.5, in the given winding,
// with the normal (0, 0, ±1).
std::vector<float> square(bool counter_clockwise) {
    const float n = counter_clockwise ? 1.0f : -1.0f;
    std::array<std::array<float, 2>, 6> corners = {{{-0.75f, -0.75f}, {0.75f, -0.75f}, {0.75f, 0.75f},
                                                    {-0.75f, -0.75f}, {0.75f, 0.75f}, {-0.75f, 0.75f}}};
    // Swapping the last two corners of each triangle turns its winding round and still covers the
    // same square; n has already been flipped to match.
    if (!counter_clockwise) {
        std::swap(corners[1], corners[2]);
        std::swap(corners[4], corners[5]);
    }
    std::vector<float> v;
    for (const auto& c : corners) v.insert(v.end(), {c[0], c[1], 0.5f, 0.0f, 0.0f, n});
    return v;
}

TEST(ModelViewShader, TheUniformBlockIsAsLargeAsViewUniform) {
    const auto module = wgsl::compile_module(kModelViewText);
    ASSERT_TRUE(module.has_value());
    for (const auto& entry : module->entry_points) {
        // An assertion, not an expectation: it ends the test before bindings[0] could be read from
        // an empty list.
        ASSERT_EQ(entry.bindings.size(), 1u) << entry.name;
        EXPECT_EQ(entry.bindings[0].name, "view");
        EXPECT_EQ(entry.bindings[0].min_binding_size, sizeof(ViewUniform)) << entry.name;
    }
}

TEST_F(ModelPipelinesTest, TheModelIsShadedByTheAngleToTheLightOnBothFaces) {
    // Shade 0.32 + 0.68 |n · l| times the colour: 1.0 facing the light, 0.32 in grazing light.
    struct Case {
        const char* name;
        std::array<float, 4> light;
        Rgb expected;
    };
    // The lights of length 2 and 3 show that the shader normalises: taken as it is, the first
    // would give 0.32 + 0.68 × 2 = 1.68 and too bright a pixel. The light from behind shows the
    // absolute value. In grazing light red is 0.78 × 0.32 × 255 ≈ 64.
    const Case cases[] = {
        {"facing the light", {0.0f, 0.0f, 2.0f, 0.0f}, {199, 207, 219}},
        {"facing away from the light", {0.0f, 0.0f, -1.0f, 0.0f}, {199, 207, 219}},
        {"grazing light", {3.0f, 0.0f, 0.0f, 0.0f}, {64, 66, 70}},
    };
    for (const Case& c : cases) {
        // Both windings must give the same colour, so culling back faces would leave the centre
        // magenta in one of the two rounds.
        for (const bool ccw : {true, false}) {
            const auto bytes = draw(identity_view(c.light), square(ccw), false);
            expect_rgb_near(pixel(bytes, 32, 32), c.expected, c.name);
            EXPECT_EQ(pixel(bytes, 2, 2), kClearBytes) << "outside the model";
        }
    }
}

TEST_F(ModelPipelinesTest, TheSectionCutDiscardsOneSideOfThePlane) {
    // Pixel centres: row 10 at y = 0.67, row 48 at y = −0.52, column 48 at x = 0.52.
    struct Case {
        const char* name;
        std::array<float, 4> section;
        // Probed at pixels (16, 10), (16, 48) and (48, 32) in that order.
        bool upper_drawn, lower_drawn, right_drawn;
    };
    // The cases use section as axis (0 for x, 1 for y), position, side cut away (1 above, −1
    // below) and a switch, 0 for off. The right-hand probe is in row 32, at y = −0.02, so cutting
    // below y = 0.5 removes it as well as the lower one. The other two probes are in column 16, at
    // x = −0.48, and survive the cut above x = 0.
    const Case cases[] = {
        {"off", {1.0f, 0.5f, 1.0f, 0.0f}, true, true, true},
        {"y above 0.5 cut away", {1.0f, 0.5f, 1.0f, 1.0f}, false, true, true},
        {"y below 0.5 cut away", {1.0f, 0.5f, -1.0f, 1.0f}, true, false, false},
        {"x above 0 cut away", {0.0f, 0.0f, 1.0f, 1.0f}, true, true, false},
    };
    for (const Case& c : cases) {
        ViewUniform u = identity_view({0.0f, 0.0f, 1.0f, 0.0f});
        u.section = c.section;
        const auto bytes = draw(u, square(true), false);
        EXPECT_EQ(pixel(bytes, 16, 10) != kClearBytes, c.upper_drawn) << c.name;
        EXPECT_EQ(pixel(bytes, 16, 48) != kClearBytes, c.lower_drawn) << c.name;
        EXPECT_EQ(pixel(bytes, 48, 32) != kClearBytes, c.right_drawn) << c.name;
    }
}

// A floor of 1-unit grid cells at height 0 under a perspective camera.
ViewUniform floor_view(float pitch) {
    Camera camera;
    camera.yaw = 0.3f;
    camera.pitch = pitch;
    camera.distance = 6.0f;
    camera.size = 1.0f;
    ViewUniform u;
    u.view_proj = view_projection_matrix(camera, 1.0f, false);
    // Light from straight above gives an upward normal the full shade of 1.0, which the test with
    // a model over the floor relies on.
    u.light = {0.0f, 1.0f, 0.0f, 0.0f};
    u.color = kModelColour;
    u.floor = {-40.0f, 40.0f, -40.0f, 40.0f};
    u.floor2 = {0.0f, 1.0f, 1.0f, 0.0f};
    u.floor3 = {0.25f, 0.25f, 0.0f, 0.0f};
    return u;
}

TEST_F(ModelPipelinesTest, TheFloorIsATintOfTheBackgroundWithBrighterGridLines) {
    const auto bytes = draw(floor_view(0.6f), {}, true);
    // The lower half of the view sees the floor close up: whole cells and their lines.
    Rgb darkest{255, 255, 255}, brightest{0, 0, 0};
    for (std::uint32_t y = kSide / 2; y < kSide; ++y)
        for (std::uint32_t x = 0; x < kSide; ++x) {
            const Rgb p = pixel(bytes, x, y);
            // Stops at the first gap, because a magenta pixel would push brightest to 255 in red
            // and blue.
            ASSERT_NE(p, kClearBytes) << "floor missing at " << x << ", " << y;
            for (int c = 0; c < 3; ++c) {
                darkest[c] = std::min(darkest[c], p[c]);
                brightest[c] = std::max(brightest[c], p[c]);
            }
        }
    expect_rgb_near(darkest, {26, 33, 47}, "between grid lines");
    // A line about a pixel wide lifts the mix to 0.17 at most, (48, 55, 69).
    const Rgb line_limit{48, 55, 69};
    for (int c = 0; c < 3; ++c) {
        EXPECT_LE(brightest[c], line_limit[c] + 1) << "channel " << c;
        // Lines may fall up to 8 short of the limit where they don't fill a pixel. In red that
        // still asks for 40, well above the 26 of a bare cell, so a floor without lines fails.
        EXPECT_GE(brightest[c], line_limit[c] - 8) << "channel " << c << ": grid lines visible";
    }
}

TEST_F(ModelPipelinesTest, TheFloorSeenFromBelowDrawsNothing) {
    // The negative pitch puts the camera under the floor, looking up at its underside.
    const auto bytes = draw(floor_view(-0.6f), {}, true);
    for (std::uint32_t y = 0; y < kSide; ++y)
        for (std::uint32_t x = 0; x < kSide; ++x) ASSERT_EQ(pixel(bytes, x, y), kClearBytes) << x << ", " << y;
}

TEST_F(ModelPipelinesTest, TheModelHidesTheFloorBehindIt) {
    ViewUniform u = floor_view(0.6f);
    std::vector<float> model;
    // A flat square lying 1 unit above the floor around the target, normal up.
    const std::array<std::array<float, 2>, 6> corners = {{{-3, -3}, {3, -3}, {3, 3}, {-3, -3}, {3, 3}, {-3, 3}}};
    for (const auto& c : corners) model.insert(model.end(), {c[0], 1.0f, c[1], 0.0f, 1.0f, 0.0f});
    const auto bytes = draw(u, model, true);
    // Floor pixels reach about (48, 55, 69) at most, so this colour can only be the model's.
    expect_rgb_near(pixel(bytes, kSide / 2, kSide / 2), {199, 207, 219}, "the model in front of the floor");
}

TEST_F(ModelPipelinesTest, TheViewPassDrawsTheModelOverTheBackgroundIntoTheFrameTarget) {
    // Looking along −z at the square in the plane z = 0.5, lit from the eye.
    Camera camera;
    camera.yaw = std::numbers::pi_v<float> / 2;
    camera.pitch = 0.0f;
    camera.distance = 3.0f;
    ModelView view{gpu_->device, gpu_->queue, pipelines(), {}, 0};
    const std::vector<float> vertices = square(true);
    view.model_vertices = gpu_->device.create_buffer(
        {"UI model vertices", vertices.size() * sizeof(float), gpu::BufferUsage::VERTEX | gpu::BufferUsage::COPY_DST});
    gpu_->queue.write_buffer(view.model_vertices, 0, std::span<const float>(vertices));
    view.model_vertex_count = 6;
    // Light and colour come from frame_view_uniform here, not from identity_view, so the centre
    // pixel also checks the values it fills in.
    const ViewUniform uniform = frame_view_uniform(camera, 1.0f, false, {}, std::nullopt);
    gpu_->queue.write_buffer(pipelines().view_uniform, 0, std::span<const ViewUniform>(&uniform, 1));

    for (const bool draw_model : {true, false}) {
        // Fresh targets each round, so the model drawn in the first can't linger in the second,
        // which expects bare background at the centre.
        ViewTargets targets;
        ensure_view_targets(targets, gpu_->device, kSide, kSide, gpu::TextureFormat::Rgba8Unorm);
        auto frame = make_target(gpu_->device, gpu::TextureFormat::Rgba8Unorm, kSide, kSide);
        gpu_->device.push_error_scope(gpu::ErrorFilter::Validation);
        auto encoder = gpu_->device.create_command_encoder();
        record_view_pass(encoder, targets, frame.create_view(), view, draw_model, false);
        gpu_->queue.submit(encoder.finish());
        const auto bytes = read_texture(gpu_->device, frame);
        auto error = gpu_->device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        // Not kClear: record_view_pass takes no clear colour and lays down its own background.
        const Rgb background{11, 18, 32};
        expect_rgb_near(pixel(bytes, 32, 32), draw_model ? Rgb{199, 207, 219} : background, "centre");
        expect_rgb_near(pixel(bytes, 1, 1), background, "corner");
    }
}

}  // namespace
}  // namespace kestrum::test
