// Drawing through the GPU interface, checked by reading the targets back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "gpu_test_helpers.hpp"
#include "render_test_helpers.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {
namespace {

namespace BufferUsage = gpu::BufferUsage;
namespace TextureUsage = gpu::TextureUsage;
using gpu::ErrorFilter;
using gpu::TextureFormat;

constexpr const char* shapes_wgsl = R"(
struct Varyings {
    @builtin(position) position: vec4<f32>,
    @location(0) color: vec4<f32>,
}

@vertex
fn vs_colored(@location(0) position: vec4<f32>, @location(1) color: vec4<f32>) -> Varyings {
    var out: Varyings;
    out.position = position;
    out.color = color;
    return out;
}

@fragment
fn fs_color(in: Varyings) -> @location(0) vec4<f32> {
    return in.color;
}

// Red on front faces, green on back faces.
@fragment
fn fs_facing(@builtin(front_facing) front: bool) -> @location(0) vec4<f32> {
    if (front) {
        return vec4<f32>(1.0, 0.0, 0.0, 1.0);
    }
    return vec4<f32>(0.0, 1.0, 0.0, 1.0);
}

// A full-target quad (two triangles) per instance: instance i fills the i-th
// vertical strip of `strips`, red for even and blue for odd instances.
const strips = 2.0;

@vertex
fn vs_strips(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> Varyings {
    var corners = array<vec2<f32>, 6>(vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 0.0), vec2<f32>(1.0, 1.0),
                                       vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 1.0), vec2<f32>(0.0, 1.0));
    let c = corners[v];
    var out: Varyings;
    let x0 = -1.0 + 2.0 * f32(i) / strips;
    out.position = vec4<f32>(x0 + c.x * 2.0 / strips, -1.0 + 2.0 * c.y, 0.5, 1.0);
    if (i % 2u == 0u) {
        out.color = vec4<f32>(1.0, 0.0, 0.0, 1.0);
    } else {
        out.color = vec4<f32>(0.0, 0.0, 1.0, 1.0);
    }
    return out;
}

// White on grid lines every 8 pixels, nothing elsewhere.
@fragment
fn fs_grid(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
    let g = p.xy / 8.0;
    let d = abs(fract(g + 0.5) - 0.5);
    let px = max(fwidth(g), abs(dpdx(g)) + abs(dpdy(g)));
    if (min(d.x, d.y) > 0.75 * px.x) {
        discard;
    }
    return vec4<f32>(1.0, 1.0, 1.0, 1.0);
}

@group(0) @binding(0) var image: texture_2d<f32>;
@group(0) @binding(1) var image_sampler: sampler;

struct Textured {
    @builtin(position) position: vec4<f32>,
    @location(0) uv: vec2<f32>,
}

@vertex
fn vs_fullscreen(@builtin(vertex_index) v: u32) -> Textured {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    var out: Textured;
    out.position = vec4<f32>(corners[v], 0.0, 1.0);
    // uv (0, 0) at the top left, as texture rows run.
    out.uv = vec2<f32>(corners[v].x * 0.5 + 0.5, 0.5 - corners[v].y * 0.5);
    return out;
}

@fragment
fn fs_textured(in: Textured) -> @location(0) vec4<f32> {
    return textureSample(image, image_sampler, in.uv);
}
)";

// One uniform block read by both stages, as the model view's shader does.
constexpr const char* uniform_wgsl = R"(
struct Tint {
    offset: vec4<f32>,
    color: vec4<f32>,
}
@group(0) @binding(0) var<uniform> tint: Tint;

@vertex
fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(corners[v], 0.0, 1.0) + tint.offset;
}

@fragment
fn fs() -> @location(0) vec4<f32> {
    return tint.color;
}
)";

// Invocation i writes its position to element 2i and its colour to 2i + 1, which is the byte
// layout of Vertex below. Three invocations therefore fill 96 bytes, and the render pipeline can
// read the buffer with its usual attributes.
constexpr const char* fill_vertices_wgsl = R"(
@group(0) @binding(0) var<storage, read_write> vertices: array<vec4<f32>>;

// One triangle over the left half of the target, green; 8 words a vertex.
@compute @workgroup_size(1)
fn fill(@builtin(global_invocation_id) id: vec3<u32>) {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(0.0, -1.0), vec2<f32>(-1.0, 1.0));
    vertices[2u * id.x] = vec4<f32>(corners[id.x], 0.5, 1.0);
    vertices[2u * id.x + 1u] = vec4<f32>(0.0, 1.0, 0.0, 1.0);
}
)";

// Must stay at 32 bytes with the colour at byte 16: the stride and offsets in colored() and the
// compute shader above both spell out this layout.
struct Vertex {
    float position[4];
    float color[4];
};

// w is fixed at 1, so x, y and z are already normalized device coordinates and z is the depth that
// gets tested.
Vertex vertex(float x, float y, float z, std::array<float, 4> c) { return {{x, y, z, 1.0f}, {c[0], c[1], c[2], c[3]}}; }

constexpr std::array<float, 4> red{1, 0, 0, 1};
constexpr std::array<float, 4> green{0, 1, 0, 1};

// Shares one device across the suite, because opening one per test would be repeated work, and
// wraps each test in a validation error scope. A test that provokes errors on purpose has to catch
// them in a scope of its own, through expect_validation_error, or TearDown fails it.
class RenderTest : public ::testing::Test {
protected:
    // A failed opening is stored instead of asserted here, so that SetUp can report the reason for
    // each test.
    static void SetUpTestSuite() {
        auto opened = open_test_device({false, false, "render tests"});
        if (opened) shared_ = new TestGpu(*opened);
        else problem_ = new TestDeviceProblem(opened.error());
    }
    // The pointer is static and outlives the suite, so it is cleared once its object is gone.
    static void TearDownTestSuite() {
        delete shared_;
        shared_ = nullptr;
    }
    void SetUp() override {
        // Having no Vulkan device is told apart from other opening problems and handled by the
        // macro; the assertion below covers the rest.
        if (problem_ && problem_->no_vulkan_device) KESTRUM_MISSING_GPU(problem_->message);
        ASSERT_NE(shared_, nullptr) << (problem_ ? problem_->message : "");
        device = shared_->device;
        queue = shared_->queue;
        // Pushed last, once a device is known to exist. It stays open for the whole test body and
        // is matched by the pop in TearDown.
        device.push_error_scope(ErrorFilter::Validation);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp. The handle is then still
        // empty and there is no scope to pop.
        if (!device) return;
        auto error = device.pop_error_scope();
        // The message is streamed only if the expectation fails, which is just when the optional
        // holds an error.
        EXPECT_FALSE(error.has_value()) << error->message;
    }

    // Compiles the source anew on each call, so a descriptor that needs both stages should call it
    // once and reuse the module.
    gpu::ShaderModule shapes() { return device.create_shader_module({"shapes", shapes_wgsl}); }

    // Returns a descriptor instead of a finished pipeline, so that tests can change culling,
    // depth, blending or sample count before creating it. The fragment entry point doubles as the
    // label.
    gpu::RenderPipelineDescriptor colored(TextureFormat format, const char* fragment = "fs_color") {
        gpu::RenderPipelineDescriptor d;
        d.label = fragment;
        d.vertex.module = shapes();
        d.vertex.entry_point = "vs_colored";
        // 32 is the stride in bytes. Location 0 reads the position at byte 0 and location 1 the
        // colour at byte 16, matching both Vertex and vs_colored.
        d.vertex.buffers = {{32,
                             gpu::VertexStepMode::Vertex,
                             {{gpu::VertexFormat::Float32x4, 0, 0}, {gpu::VertexFormat::Float32x4, 16, 1}}}};
        d.fragment = gpu::FragmentState{d.vertex.module, fragment, {}, {gpu::ColorTargetState{format}}};
        return d;
    }

    // Makes the buffer exactly as long as its vertices, with no slack: three vertices take 96
    // bytes, a figure the test of oversized draws looks for in its error text. COPY_DST is there
    // for the queue write.
    gpu::Buffer vertices(const std::vector<Vertex>& v) {
        auto buffer = device.create_buffer({"vertices", v.size() * sizeof(Vertex), BufferUsage::VERTEX | BufferUsage::COPY_DST});
        queue.write_buffer(buffer, 0, std::span<const Vertex>(v));
        return buffer;
    }

    // Runs `action` in a validation scope; it must raise an error that names `expected`.
    void expect_validation_error(const std::string& name, const std::function<void()>& action, const char* expected) {
        // Errors go to the innermost open scope. This one keeps the expected error away from the
        // scope opened in SetUp, which has to end empty.
        device.push_error_scope(ErrorFilter::Validation);
        action();
        auto error = device.pop_error_scope();
        // A fatal failure returns from this helper only, so a caller looping over a table goes on
        // to its next case.
        ASSERT_TRUE(error.has_value()) << name;
        EXPECT_NE(error->message.find(expected), std::string::npos) << name << ": " << error->message;
    }

    // The empty second field means there is no resolve target, so this suits single-sample
    // targets; the multisampling test builds its attachment by hand. Storing the result is what
    // lets the target be read back afterwards.
    static gpu::RenderPassColorAttachment clear_to(const gpu::Texture& target, gpu::Color c) {
        return {target.create_view(), std::nullopt, gpu::LoadOp::Clear, gpu::StoreOp::Store, c};
    }

    // Draws `count` vertices of `buffer` with `pipeline` into a cleared target.
    void draw(const gpu::Texture& target, const gpu::RenderPipeline& pipeline, const gpu::Buffer& buffer,
              uint32_t count, std::optional<gpu::RenderPassDepthStencilAttachment> depth = std::nullopt) {
        // Each call clears to opaque black, so pixels the draw leaves alone read as 0, 0, 0, 255.
        // It also means two calls cannot build on each other: triangles that must interact belong
        // in one buffer and one draw.
        auto encoder = device.create_command_encoder();
        auto pass = encoder.begin_render_pass({"draw", {clear_to(target, {0, 0, 0, 1})}, depth});
        pass.set_pipeline(pipeline);
        pass.set_vertex_buffer(0, buffer);
        pass.draw(count);
        // The pass has to end before its encoder can be finished.
        pass.end();
        queue.submit(encoder.finish());
    }

    inline static TestGpu* shared_ = nullptr;
    inline static TestDeviceProblem* problem_ = nullptr;
    // Empty until SetUp fills it from the shared device; TearDown relies on that to notice a
    // failed setup.
    gpu::Device device;
    gpu::Queue queue;
};

// In WebGPU's sense: y up, counter-clockwise as seen on the screen.
TEST_F(RenderTest, CounterClockwiseTrianglesAreFrontFacingAndCullingAgrees) {
    // Lower left, lower right, upper left: counter-clockwise with y up. Swapping the last two
    // corners below reverses the winding but covers the same pixels, so only facing can change the
    // outcome.
    const std::vector<Vertex> ccw = {vertex(-1, -1, 0.5, red), vertex(1, -1, 0.5, red), vertex(-1, 1, 0.5, red)};
    const std::vector<Vertex> cw = {ccw[0], ccw[2], ccw[1]};
    struct Case {
        const char* name;
        const std::vector<Vertex>* triangle;
        gpu::FrontFace front;
        gpu::CullMode cull;
        std::array<int, 4> expected;  // at the pixel near the lower-left corner
    };
    // Red means the shader saw a front face, green a back face, and black that culling removed the
    // triangle. The clockwise triangle with counter-clockwise fronts, for example, is green
    // unculled and black once back faces are culled.
    const Case cases[] = {
        {"ccw, front ccw", &ccw, gpu::FrontFace::Ccw, gpu::CullMode::None, {255, 0, 0, 255}},
        {"cw, front ccw", &cw, gpu::FrontFace::Ccw, gpu::CullMode::None, {0, 255, 0, 255}},
        {"cw, front cw", &cw, gpu::FrontFace::Cw, gpu::CullMode::None, {255, 0, 0, 255}},
        {"ccw, back culled", &ccw, gpu::FrontFace::Ccw, gpu::CullMode::Back, {255, 0, 0, 255}},
        {"ccw, front culled", &ccw, gpu::FrontFace::Ccw, gpu::CullMode::Front, {0, 0, 0, 255}},
        {"cw, back culled", &cw, gpu::FrontFace::Ccw, gpu::CullMode::Back, {0, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        auto d = colored(TextureFormat::Rgba8Unorm, "fs_facing");
        d.primitive.front_face = c.front;
        d.primitive.cull_mode = c.cull;
        auto target = make_target(device, TextureFormat::Rgba8Unorm, 8, 8);
        draw(target, device.create_render_pipeline(d), vertices(*c.triangle), 3);
        auto image = read_texture(device, target);
        // Row 7 is the bottom row (y up in clip space); the triangle covers the lower left.
        EXPECT_EQ(texel(image, 8, 0, 7), c.expected) << c.name;
        // The centre of pixel (7, 0) is at (0.875, 0.875) in clip space, beyond the slanted edge
        // from (1, -1) to (-1, 1). Losing the clear colour here would mean the wrong area was
        // filled.
        EXPECT_EQ(texel(image, 8, 7, 0), (std::array<int, 4>{0, 0, 0, 255})) << c.name << ": upper right stays clear";
    }
}

TEST_F(RenderTest, DepthTestsKeepTheNearerTriangleAsTheirCompareAndWritesSay) {
    // With two corners at 3, the triangle contains the whole square from -1 to 1, so any pixel of
    // the target can serve as the probe.
    auto full_triangle = [](std::array<float, 4> c, float z) {
        return std::vector<Vertex>{vertex(-1, -1, z, c), vertex(3, -1, z, c), vertex(-1, 3, z, c)};
    };
    struct Case {
        const char* name;
        gpu::CompareFunction compare;
        bool writes;
        float first_z;   // red, drawn first
        float second_z;  // green, drawn second
        std::array<int, 4> expected;
    };
    const std::array<int, 4> first{255, 0, 0, 255}, second{0, 255, 0, 255};
    // At equal depth 0.5 < 0.5 fails and red stays, while less-equal lets green through. Without
    // depth writes the buffer keeps its cleared 1.0, so green at 0.8 passes although red was drawn
    // at 0.2.
    const Case cases[] = {
        {"less, nearer first", gpu::CompareFunction::Less, true, 0.2f, 0.8f, first},
        {"less, nearer second", gpu::CompareFunction::Less, true, 0.8f, 0.2f, second},
        {"less, equal depth", gpu::CompareFunction::Less, true, 0.5f, 0.5f, first},
        {"less-equal, equal depth", gpu::CompareFunction::LessEqual, true, 0.5f, 0.5f, second},
        {"less, no depth writes", gpu::CompareFunction::Less, false, 0.2f, 0.8f, second},
    };
    for (const auto& c : cases) {
        auto d = colored(TextureFormat::Rgba8Unorm);
        d.depth_stencil = gpu::DepthStencilState{TextureFormat::Depth32Float, c.writes, c.compare};
        auto both = full_triangle(red, c.first_z);
        const auto later = full_triangle(green, c.second_z);
        // Triangles within one draw take effect in vertex order, so appending green after red
        // makes it the second one tested.
        both.insert(both.end(), later.begin(), later.end());
        auto target = make_target(device, TextureFormat::Rgba8Unorm, 4, 4);
        auto depth = make_target(device, TextureFormat::Depth32Float, 4, 4);
        // Depth is cleared to 1, the far end, so the first triangle passes in each case and the
        // result hinges on the second.
        draw(target, device.create_render_pipeline(d), vertices(both), 6,
             gpu::RenderPassDepthStencilAttachment{depth.create_view(), gpu::LoadOp::Clear, gpu::StoreOp::Store, 1.0f});
        EXPECT_EQ(texel(read_texture(device, target), 4, 2, 2), c.expected) << c.name;
    }
}

TEST_F(RenderTest, ViewportAndScissorLimitWhereADrawLands) {
    auto pipeline = device.create_render_pipeline(colored(TextureFormat::Rgba8Unorm));
    // Covers the full target when nothing limits it, so an unlit probe can only come from the
    // viewport or the scissor.
    auto buffer = vertices({vertex(-1, -1, 0.5, red), vertex(3, -1, 0.5, red), vertex(-1, 3, 0.5, red)});
    struct Case {
        const char* name;
        bool viewport;  // else a scissor
        bool lit_left_top, lit_right_top, lit_left_bottom;
    };
    const Case cases[] = {
        {"viewport over the left half", true, true, false, true},
        {"scissor over the top half", false, true, true, false},
    };
    for (const auto& c : cases) {
        auto target = make_target(device, TextureFormat::Rgba8Unorm, 8, 8);
        auto encoder = device.create_command_encoder();
        auto pass = encoder.begin_render_pass({"limited", {clear_to(target, {0, 0, 0, 1})}});
        pass.set_pipeline(pipeline);
        pass.set_vertex_buffer(0, buffer);
        // The viewport squeezes all of clip space into the left four columns, and clipping keeps
        // the oversized triangle from spilling past them. The scissor leaves the geometry where it
        // is and drops the pixels below row 3.
        if (c.viewport) pass.set_viewport(0, 0, 4, 8, 0, 1);
        else pass.set_scissor_rect(0, 0, 8, 4);
        pass.draw(3);
        pass.end();
        queue.submit(encoder.finish());
        auto image = read_texture(device, target);
        // The three probes lie in different quarters: (1, 1) is lit in both cases, (6, 1) only
        // under the scissor and (1, 6) only under the viewport.
        EXPECT_EQ(texel(image, 8, 1, 1)[0], c.lit_left_top ? 255 : 0) << c.name;
        EXPECT_EQ(texel(image, 8, 6, 1)[0], c.lit_right_top ? 255 : 0) << c.name;
        EXPECT_EQ(texel(image, 8, 1, 6)[0], c.lit_left_bottom ? 255 : 0) << c.name;
    }
}

TEST_F(RenderTest, ATargetCopiedAfterItsPassInTheSameEncoderHoldsTheDrawing) {
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 4, 4);
    auto buffer = vertices({vertex(-1, -1, 0.5, green), vertex(3, -1, 0.5, green), vertex(-1, 3, 0.5, green)});
    // Four rows at a pitch of 256 bytes. A row of four texels needs only 16, but copies into a
    // buffer require pitches that are multiples of 256.
    auto readback = device.create_buffer({"copy", 256 * 4, BufferUsage::MAP_READ | BufferUsage::COPY_DST});
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_render_pass({"draw", {clear_to(target, {0, 0, 0, 1})}});
    pass.set_pipeline(device.create_render_pipeline(colored(TextureFormat::Rgba8Unorm)));
    pass.set_vertex_buffer(0, buffer);
    pass.draw(3);
    pass.end();
    // Recorded after the pass has ended but in the same encoder, so one submission has to finish
    // the drawing before the copy reads it.
    encoder.copy_texture_to_buffer({target}, {readback, {0, 256, std::nullopt}}, {4, 4, 1});
    queue.submit(encoder.finish());
    bool mapped = false;
    readback.map_async(gpu::MapMode::Read, [&](auto r) { mapped = r.has_value(); });
    // Waits for the submitted work and for the map callback, which writes to a local of this test
    // by reference.
    ASSERT_TRUE(device.poll(gpu::Maintain::wait()).has_value());
    ASSERT_TRUE(mapped);
    // A view into the mapped memory, so it must be used before the unmap below.
    const auto bytes = readback.get_mapped_range()->bytes();
    // Row 3 starts at byte 768, texel 1 is four bytes further and green is its second byte, giving
    // index 773.
    EXPECT_EQ(std::to_integer<int>(bytes[3 * 256 + 4 + 1]), 255) << "green at (1, 3)";
    readback.unmap();
}

TEST_F(RenderTest, FourSamplesResolveToPartialCoverageOnEdges) {
    auto d = colored(TextureFormat::Rgba8Unorm);
    // Has to equal the sample count of the attachment made below.
    d.multisample.count = 4;
    auto pipeline = device.create_render_pipeline(d);
    // The diagonal from the lower left to the upper right crosses pixel centres.
    auto buffer = vertices({vertex(-1, -1, 0.5, red), vertex(1, -1, 0.5, red), vertex(1, 1, 0.5, red)});
    // The drawing goes into four samples per pixel here, and only the resolved single-sample
    // texture is read back. That is why the pass discards the multisampled contents after
    // resolving them.
    auto msaa = make_target(device, TextureFormat::Rgba8Unorm, 8, 8, 4);
    auto resolved = make_target(device, TextureFormat::Rgba8Unorm, 8, 8);
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_render_pass(
        {"msaa", {gpu::RenderPassColorAttachment{msaa.create_view(), resolved.create_view(), gpu::LoadOp::Clear,
                                                 gpu::StoreOp::Discard, {0, 0, 0, 1}}}});
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, buffer);
    pass.draw(3);
    pass.end();
    queue.submit(encoder.finish());
    auto image = read_texture(device, resolved);
    // The triangle covers the lower right half, so these two corners lie far from the edge and
    // must be wholly red or wholly clear.
    EXPECT_EQ(texel(image, 8, 7, 7)[0], 255) << "inside";
    EXPECT_EQ(texel(image, 8, 0, 0)[0], 0) << "outside";
    // Walks from pixel (0, 7) to (7, 0), the pixels cut by the slanted edge. A value strictly
    // between 0 and 255 shows that only some of the samples were covered; without multisampling
    // each would be one extreme or the other.
    int partial = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        const int r = texel(image, 8, i, 7 - i)[0];
        if (r > 0 && r < 255) ++partial;
    }
    // Six of eight are enough, which leaves room for the pixels at the ends of the edge.
    EXPECT_GE(partial, 6) << "pixels on the diagonal mix the triangle and the clear colour";
}

TEST_F(RenderTest, AVertexBufferWrittenByAComputePassInTheSameEncoderDraws) {
    // No layout is passed, so it is derived from the shader, and the bind group below has to take
    // its layout from this pipeline.
    auto compute = device.create_compute_pipeline(
        {"fill", std::nullopt, device.create_shader_module({"fill", fill_vertices_wgsl}), "fill"});
    // Carries both usages because one pass writes it as storage and the next reads it as vertices.
    // There is no queue write, so whatever is drawn came from the shader.
    auto buffer = device.create_buffer({"computed vertices", 3 * sizeof(Vertex), BufferUsage::STORAGE | BufferUsage::VERTEX});
    auto group = device.create_bind_group({"fill", compute.get_bind_group_layout(0), {gpu::buffer_entry(0, buffer)}});
    auto pipeline = device.create_render_pipeline(colored(TextureFormat::Rgba8Unorm));
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 8, 8);
    auto encoder = device.create_command_encoder();
    auto cpass = encoder.begin_compute_pass();
    cpass.set_pipeline(compute);
    cpass.set_bind_group(0, group);
    // Three workgroups of one invocation each give ids 0, 1 and 2, one per vertex.
    cpass.dispatch_workgroups(3);
    cpass.end();
    auto pass = encoder.begin_render_pass({"draw", {clear_to(target, {0, 0, 0, 1})}});
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, buffer);
    // Depends on the compute writes being visible to vertex fetching, although both passes sit in
    // a single submission and the test adds no synchronization of its own.
    pass.draw(3);
    pass.end();
    queue.submit(encoder.finish());
    auto image = read_texture(device, target);
    // The shader's triangle spans clip x from -1 to 0. Pixel (0, 7), centred at (-0.875, -0.875),
    // is inside it, and pixel (6, 7), at x = 0.625, is outside.
    EXPECT_EQ(texel(image, 8, 0, 7), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(texel(image, 8, 6, 7), (std::array<int, 4>{0, 0, 0, 255})) << "right half untouched";
}

TEST_F(RenderTest, ALineListDrawsOneRowOfPixels) {
    auto d = colored(TextureFormat::Rgba8Unorm);
    // Two vertices now make one line, so the draw below passes a count of 2.
    d.primitive.topology = gpu::PrimitiveTopology::LineList;
    // Row 2 of 8 has its centre at y = 1 − 2.5/4 = 0.375 in clip space.
    auto buffer = vertices({vertex(-1, 0.375f, 0.5, green), vertex(1, 0.375f, 0.5, green)});
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 8, 8);
    draw(target, device.create_render_pipeline(d), buffer, 2);
    auto image = read_texture(device, target);
    // Checks the whole image, so a line that is thicker, shorter or one row off fails as surely as
    // one that does not appear.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(texel(image, 8, x, y)[1], y == 2 ? 255 : 0) << x << ", " << y;
}

TEST_F(RenderTest, AlphaBlendingMixesSourceAndDestinationByTheSourceAlpha) {
    auto d = colored(TextureFormat::Rgba8Unorm);
    // Each target is optional, hence the arrow. Without a blend state the source colour would
    // simply replace what is there.
    d.fragment->targets[0]->blend = gpu::BlendState::alpha_blending();
    auto buffer = vertices({vertex(-1, -1, 0.5, {1, 0, 0, 0.25f}), vertex(3, -1, 0.5, {1, 0, 0, 0.25f}),
                            vertex(-1, 3, 0.5, {1, 0, 0, 0.25f})});
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 4, 4);
    auto encoder = device.create_command_encoder();
    // Clears to blue with alpha 0.5. Over an opaque background the alpha result would be 1 for any
    // source alpha, which would hide a wrong alpha equation.
    auto pass = encoder.begin_render_pass({"blend", {clear_to(target, {0, 0, 1, 0.5})}});
    pass.set_pipeline(device.create_render_pipeline(d));
    pass.set_vertex_buffer(0, buffer);
    pass.draw(3);
    pass.end();
    queue.submit(encoder.finish());
    const auto t = texel(read_texture(device, target), 4, 1, 1);
    // colour: src·a + dst·(1 − a); alpha: a + dst.a·(1 − a) = 0.25 + 0.5·0.75
    EXPECT_NEAR(t[0], 0.25 * 255, 1);
    // Green is zero in both source and destination. Red ends near 64, blue near 191 and alpha near
    // 159, each with a tolerance of one step for rounding.
    EXPECT_NEAR(t[1], 0, 1);
    EXPECT_NEAR(t[2], 0.75 * 255, 1);
    EXPECT_NEAR(t[3], 0.625 * 255, 1);
}

TEST_F(RenderTest, ClearColoursAreStoredPerFormat) {
    struct Case {
        TextureFormat format;
        std::array<int, 4> bytes;  // in memory order
    };
    // (11, 18, 32)/255 stored linearly, sRGB-encoded, and in BGRA order.
    const Case cases[] = {
        {TextureFormat::Rgba8Unorm, {11, 18, 32, 255}},
        {TextureFormat::Rgba8UnormSrgb, {59, 75, 99, 255}},
        {TextureFormat::Bgra8Unorm, {32, 18, 11, 255}},
        {TextureFormat::Bgra8UnormSrgb, {99, 75, 59, 255}},
    };
    for (const auto& c : cases) {
        auto target = make_target(device, c.format, 4, 2);
        auto encoder = device.create_command_encoder();
        // The clear value is linear whatever the format. No draw follows, as beginning and ending
        // the pass is enough to clear the target.
        auto pass = encoder.begin_render_pass({"clear", {clear_to(target, {11 / 255.0, 18 / 255.0, 32 / 255.0, 1})}});
        pass.end();
        queue.submit(encoder.finish());
        const auto t = texel(read_texture(device, target), 4, 3, 1);
        // Compares raw bytes in memory order, so BGRA formats list blue first. One step of
        // tolerance allows for rounding in the sRGB encoding.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(t[i], c.bytes[i], 1) << gpu::format_name(c.format) << " byte " << i;
    }
}

TEST_F(RenderTest, BlendingOnAnSrgbTargetIsLinear) {
    auto d = colored(TextureFormat::Rgba8UnormSrgb);
    // The hardware has to decode the stored colour, mix in linear light and encode again. Mixing
    // the encoded values directly would give about 128 here.
    d.fragment->targets[0]->blend = gpu::BlendState::alpha_blending();
    const std::array<float, 4> white_half{1, 1, 1, 0.5f};
    auto buffer = vertices({vertex(-1, -1, 0.5, white_half), vertex(3, -1, 0.5, white_half), vertex(-1, 3, 0.5, white_half)});
    auto target = make_target(device, TextureFormat::Rgba8UnormSrgb, 2, 2);
    draw(target, device.create_render_pipeline(d), buffer, 3);
    // Linear 0.5 over black, encoded: 255 · (1.055 · 0.5^(1/2.4) − 0.055) ≈ 188.
    EXPECT_NEAR(texel(read_texture(device, target), 2, 0, 0)[0], 188, 1);
}

TEST_F(RenderTest, WriteMaskNoneChangesOnlyDepth) {
    auto d = colored(TextureFormat::Rgba8Unorm);
    // The shader still outputs red, but no channel may be written, so the target keeps its clear
    // colour while the depth test and depth write go on.
    d.fragment->targets[0]->write_mask = 0;
    d.depth_stencil = gpu::DepthStencilState{TextureFormat::Depth32Float, true, gpu::CompareFunction::Less};
    auto buffer = vertices({vertex(-1, -1, 0.5, red), vertex(3, -1, 0.5, red), vertex(-1, 3, 0.5, red)});
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 4, 4);
    // The extra COPY_SRC usage lets the depth values be read back; the earlier depth test looks
    // only at colour and does without it.
    auto depth = make_target(device, TextureFormat::Depth32Float, 4, 4, 1, TextureUsage::COPY_SRC);
    draw(target, device.create_render_pipeline(d), buffer, 3,
         gpu::RenderPassDepthStencilAttachment{depth.create_view(), gpu::LoadOp::Clear, gpu::StoreOp::Store, 1.0f});
    EXPECT_EQ(texel(read_texture(device, target), 4, 2, 2), (std::array<int, 4>{0, 0, 0, 255}));
    const auto depth_bytes = read_texture(device, depth);
    float z = 0;
    // Rows come back tightly packed with one 4-byte float per texel, so pixel (2, 2) starts at
    // byte (2 * 4 + 2) * 4 = 40. Copying the bytes avoids reading a byte array through a float
    // pointer.
    std::memcpy(&z, depth_bytes.data() + (2 * 4 + 2) * 4, 4);
    EXPECT_FLOAT_EQ(z, 0.5f);
}

TEST_F(RenderTest, InstancesAndVertexIndicesPlaceQuadsWithoutVertexBuffers) {
    // Leaves the vertex buffers empty: vs_strips computes its corners from the vertex and instance
    // indices alone.
    gpu::RenderPipelineDescriptor d;
    d.label = "strips";
    d.vertex.module = shapes();
    d.vertex.entry_point = "vs_strips";
    d.fragment = gpu::FragmentState{d.vertex.module, "fs_color", {}, {gpu::ColorTargetState{TextureFormat::Rgba8Unorm}}};
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 8, 4);
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_render_pass({"strips", {clear_to(target, {0, 0, 0, 1})}});
    pass.set_pipeline(device.create_render_pipeline(d));
    // Six vertices form the two triangles of a quad, and two instances place it twice, side by
    // side.
    pass.draw(6, 2);
    pass.end();
    queue.submit(encoder.finish());
    auto image = read_texture(device, target);
    // Each strip is half of the 8 pixels, so columns 0 to 3 are red and 4 to 7 blue. Full coverage
    // also shows that no gap opens where the strips or their triangles meet.
    for (uint32_t x = 0; x < 8; ++x)
        EXPECT_EQ(texel(image, 8, x, 1), (x < 4 ? std::array<int, 4>{255, 0, 0, 255} : std::array<int, 4>{0, 0, 255, 255}))
            << x;
}

TEST_F(RenderTest, AGridDrawnWithDerivativesAndDiscardMatchesItsCpuExpectation) {
    gpu::RenderPipelineDescriptor d;
    d.label = "grid";
    d.vertex.module = shapes();
    d.vertex.entry_point = "vs_fullscreen";
    d.fragment = gpu::FragmentState{d.vertex.module, "fs_grid", {}, {gpu::ColorTargetState{TextureFormat::Rgba8Unorm}}};
    // A multiple of the 8-pixel spacing, so the right and bottom borders are grid lines too and
    // column 31 counts as lit.
    const uint32_t n = 32;
    auto target = make_target(device, TextureFormat::Rgba8Unorm, n, n);
    auto encoder = device.create_command_encoder();
    // Discarded pixels keep this black, which is how the CPU side tells them from the white lines.
    auto pass = encoder.begin_render_pass({"grid", {clear_to(target, {0, 0, 0, 1})}});
    pass.set_pipeline(device.create_render_pipeline(d));
    pass.draw(3);
    pass.end();
    queue.submit(encoder.finish());
    auto image = read_texture(device, target);
    // Pixel centres lie 0.5 from the lines at multiples of 8: columns and rows 8k − 1 and 8k.
    auto on_line = [](uint32_t i) { return (i + 1) % 8 == 0 || i % 8 == 0; };
    // Asserts instead of expecting, so a wrong grid stops at its first bad pixel and does not
    // report up to 1024 of them.
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x)
            ASSERT_EQ(texel(image, n, x, y)[0], on_line(x) || on_line(y) ? 255 : 0) << x << ", " << y;
}

TEST_F(RenderTest, TexturesWrittenByTheQueueAreSampledAsStored) {
    gpu::TextureDescriptor td;
    td.label = "2x2";
    td.size = {2, 2, 1};
    td.format = TextureFormat::Rgba8Unorm;
    // COPY_DST admits the queue write and TEXTURE_BINDING the sampling; the texture itself is
    // never read back.
    td.usage = TextureUsage::TEXTURE_BINDING | TextureUsage::COPY_DST;
    auto texture = device.create_texture(td);
    // Rows of 12 bytes: the queue takes any pitch.
    const uint8_t texels[] = {10, 20, 30, 255, 40, 50, 60, 255, 0, 0, 0, 0,
                              70, 80, 90, 255, 100, 110, 120, 255, 0, 0, 0, 0};
    // Two texels fill 8 of the 12 bytes in a row and the zeros after them are skipped. If the
    // pitch were ignored, those zeros would turn up as the first texel of the second row.
    queue.write_texture({texture}, std::as_bytes(std::span(texels)), {0, 12, std::nullopt}, {2, 2, 1});
    gpu::RenderPipelineDescriptor d;
    d.label = "textured";
    d.vertex.module = shapes();
    d.vertex.entry_point = "vs_fullscreen";
    d.fragment = gpu::FragmentState{d.vertex.module, "fs_textured", {}, {gpu::ColorTargetState{TextureFormat::Rgba8Unorm}}};
    auto pipeline = device.create_render_pipeline(d);
    // The layout comes from the pipeline and holds the texture at binding 0 and the sampler at 1,
    // as the shader declares them.
    auto group = device.create_bind_group(
        {"texture", pipeline.get_bind_group_layout(0), {{0, texture.create_view()}, {1, device.create_sampler()}}});
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 4, 4);
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_render_pass({"textured", {clear_to(target, {0, 0, 0, 1})}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.draw(3);
    pass.end();
    queue.submit(encoder.finish());
    auto image = read_texture(device, target);
    // Pixel (0, 0) of the 4x4 target samples at uv (0.125, 0.125), well inside the top left texel,
    // which reaches to 0.5. The four corners therefore return the four stored texels, and a
    // flipped v would swap the rows.
    EXPECT_EQ(texel(image, 4, 0, 0), (std::array<int, 4>{10, 20, 30, 255}));
    EXPECT_EQ(texel(image, 4, 3, 0), (std::array<int, 4>{40, 50, 60, 255}));
    EXPECT_EQ(texel(image, 4, 0, 3), (std::array<int, 4>{70, 80, 90, 255}));
    EXPECT_EQ(texel(image, 4, 3, 3), (std::array<int, 4>{100, 110, 120, 255}));
}

TEST_F(RenderTest, CopiesBetweenBuffersAndTexturesKeepTheBytes) {
    // A row has 12 bytes of texels inside a pitch of 256; the remaining 244 are padding that the
    // copy must step over.
    const uint32_t w = 3, h = 2, pitch = 256;
    std::vector<uint8_t> bytes(pitch * h);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    auto source = device.create_buffer({"source", bytes.size(), BufferUsage::COPY_SRC | BufferUsage::COPY_DST});
    queue.write_buffer(source, 0, std::span<const uint8_t>(bytes));
    // Both copy usages are needed: the first texture is written and then copied from, and the
    // second is written and then read back.
    auto make = [&](TextureFormat f) {
        gpu::TextureDescriptor td;
        td.size = {w, h, 1};
        td.format = f;
        td.usage = TextureUsage::COPY_SRC | TextureUsage::COPY_DST;
        return device.create_texture(td);
    };
    // sRGB and linear forms copy into each other unchanged.
    auto a = make(TextureFormat::Rgba8UnormSrgb), b = make(TextureFormat::Rgba8Unorm);
    // Read before anything is written to the texture, to show that new contents are zero and not
    // leftover memory.
    const auto fresh = read_texture(device, b);
    EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), [](uint8_t v) { return v == 0; })) << "textures start zeroed";
    auto encoder = device.create_command_encoder();
    // Goes through the sRGB texture first and the linear one second. A conversion at either step
    // would alter the bytes, so equality at the end shows that copies move raw data.
    encoder.copy_buffer_to_texture({source, {0, pitch, std::nullopt}}, {a}, {w, h, 1});
    encoder.copy_texture_to_texture({a}, {b}, {w, h, 1});
    queue.submit(encoder.finish());
    // The two sides are indexed differently: read_texture returns rows of 12 bytes with no
    // padding, while the source keeps its rows 256 bytes apart.
    auto image = read_texture(device, b);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w * 4; ++x) EXPECT_EQ(image[y * w * 4 + x], bytes[y * pitch + x]) << x << ", " << y;
}

TEST_F(RenderTest, CopyRowPitchesArePaddedTo256Bytes) {
    // 64 texels of four bytes make exactly 256 and need no padding; one more makes 260, which
    // moves up to the next multiple, 512.
    EXPECT_EQ(gpu::padded_bytes_per_row(64, TextureFormat::Rgba8Unorm), 256u);
    EXPECT_EQ(gpu::padded_bytes_per_row(65, TextureFormat::Rgba8Unorm), 512u);
}

TEST_F(RenderTest, BadTextureCopiesAreValidationErrors) {
    // 65 texels take 260 bytes per row, just over one pitch step. A pitch of 260 thus fails for
    // alignment and 256 for being too short, while 512 would do.
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 65, 2);
    auto msaa = make_target(device, TextureFormat::Rgba8Unorm, 4, 4, 4);
    gpu::TextureDescriptor plain;
    plain.size = {4, 4, 1};
    plain.format = TextureFormat::Rgba8Unorm;
    plain.usage = TextureUsage::TEXTURE_BINDING;
    auto unreadable = device.create_texture(plain);
    // Holds 4096 bytes, so at a pitch of 4096 the second row begins right at its end. At 512 the
    // two rows need only 512 + 260 = 772 bytes, which leaves the texture bounds as the sole fault
    // in that case.
    auto buffer = device.create_buffer({"copy", 4096, BufferUsage::COPY_DST | BufferUsage::MAP_READ});
    struct Case {
        const char* name;
        gpu::Texture texture;
        uint32_t pitch;
        gpu::Extent3d size;
        const char* expected;
    };
    // Each case breaks one rule, and the text it expects identifies that rule, so an error raised
    // for some other reason does not count as a pass.
    const Case cases[] = {
        {"pitch 260", target, 260, {65, 2, 1}, "multiple of 256"},
        {"pitch below a row", target, 256, {65, 2, 1}, "less than a row"},
        {"past the buffer", target, 4096, {65, 2, 1}, "more than the buffer"},
        {"outside the texture", target, 512, {66, 2, 1}, "leaves mip level"},
        {"multisampled", msaa, 256, {4, 4, 1}, "COPY_SRC"},
        {"no copy usage", unreadable, 256, {4, 4, 1}, "COPY_SRC"},
    };
    for (const auto& c : cases) {
        // Recording, finishing and submitting all happen inside the scope, so the error is caught
        // at whichever of these steps it is raised.
        expect_validation_error(c.name, [&] {
            auto encoder = device.create_command_encoder();
            encoder.copy_texture_to_buffer({c.texture}, {buffer, {0, c.pitch, std::nullopt}}, c.size);
            queue.submit(encoder.finish());
        }, c.expected);
    }
}

TEST_F(RenderTest, ExplicitLayoutsServeBothStagesThroughACachedPipeline) {
    auto module = device.create_shader_module({"tint", uniform_wgsl});
    // Returns the bind group layout along with the pipeline, because with an explicit layout the
    // bind group is created from that same object. Visibility is a parameter so that the last
    // check can withhold the uniform from the fragment stage.
    auto make = [&](uint32_t visibility, const gpu::PipelineCache& cache) {
        auto group = device.create_bind_group_layout(
            {"UI view", {{0, visibility, gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform, false, 0}}}});
        gpu::RenderPipelineDescriptor d;
        d.label = "tint";
        d.layout = device.create_pipeline_layout({"tint", {group}});
        d.vertex.module = module;
        d.vertex.entry_point = "vs";
        d.fragment = gpu::FragmentState{module, "fs", {}, {gpu::ColorTargetState{TextureFormat::Rgba8Unorm}}};
        d.cache = cache;
        return std::pair{device.create_render_pipeline(d), group};
    };
    auto cache = device.create_pipeline_cache({"render cache"});
    auto [pipeline, group_layout] = make(gpu::ShaderStage::VERTEX | gpu::ShaderStage::FRAGMENT, cache);
    ASSERT_TRUE(pipeline.valid());
    // Asked for after the pipeline exists, since building it is what gives the cache something to
    // hold.
    auto data = cache.data();
    ASSERT_TRUE(data.has_value());
    EXPECT_FALSE(data->empty());

    auto uniform = device.create_buffer({"tint", 32, BufferUsage::UNIFORM | BufferUsage::COPY_DST});
    // The first four floats are the offset, zero so that the triangle stays in place, and the last
    // four the colour. Together they fill the 32 bytes of the uniform block.
    const float tint[8] = {0, 0, 0, 0, 0.0f, 0.5f, 1.0f, 1.0f};
    queue.write_buffer(uniform, 0, std::span<const float>(tint));
    auto group = device.create_bind_group({"tint", group_layout, {gpu::buffer_entry(0, uniform)}});
    auto target = make_target(device, TextureFormat::Rgba8Unorm, 2, 2);
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_render_pass({"tint", {clear_to(target, {0, 0, 0, 1})}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.draw(3);
    pass.end();
    queue.submit(encoder.finish());
    const auto t = texel(read_texture(device, target), 2, 1, 1);
    // 0.5 * 255 is 127.5, which may round either way, whereas blue at 1.0 has to be exactly 255.
    EXPECT_NEAR(t[1], 128, 1);
    EXPECT_EQ(t[2], 255);

    // The fragment shader reads tint.color, so a layout visible to the vertex stage alone has to
    // be refused. The failure shows twice, as a scoped error and as an invalid pipeline handle.
    expect_validation_error("vertex-only layout", [&] { EXPECT_FALSE(make(gpu::ShaderStage::VERTEX, cache).first.valid()); },
                            "not visible to fragment shaders");
}

TEST_F(RenderTest, BadTexturesAndViewsAreValidationErrors) {
    // A valid starting point, created for real further down; the table cases each differ from it
    // in one field.
    gpu::TextureDescriptor good;
    good.label = "t";
    good.size = {8, 8, 1};
    good.format = TextureFormat::Rgba8Unorm;
    good.usage = TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC;
    // Works on a copy, so changes made for one case do not leak into the next.
    auto with = [&](auto change) {
        auto d = good;
        change(d);
        return d;
    };
    struct Case {
        const char* name;
        gpu::TextureDescriptor descriptor;
        const char* expected;
    };
    // The width is one more than the device's own limit, so the case holds on any device. An
    // 8-texel side halves through 8, 4, 2 and 1, which makes four mip levels the most it can have.
    // The multisampled case fails because the base descriptor includes COPY_SRC.
    const Case cases[] = {
        {"empty", with([](auto& d) { d.size.width = 0; }), "non-empty"},
        {"too wide", with([&](auto& d) { d.size.width = device.limits().max_texture_dimension_2d + 1; }), "largest"},
        {"two samples", with([](auto& d) { d.sample_count = 2; }), "neither 1 nor 4"},
        {"copyable multisampled", with([](auto& d) { d.sample_count = 4; }), "cannot be copied"},
        {"five mips of 8 texels", with([](auto& d) { d.mip_level_count = 5; }), "mip levels"},
        {"foreign view format", with([](auto& d) { d.view_formats = {TextureFormat::Bgra8Unorm}; }), "view format"},
    };
    for (const auto& c : cases)
        expect_validation_error(c.name, [&] { EXPECT_FALSE(device.create_texture(c.descriptor).valid()) << c.name; },
                                c.expected);

    auto texture = device.create_texture(good);
    // The texture was created without listing any view formats, so even its own sRGB counterpart
    // may not be used for a view.
    expect_validation_error("undeclared view format", [&] {
        EXPECT_FALSE(texture.create_view({"srgb view", TextureFormat::Rgba8UnormSrgb}).valid());
    }, "view formats");
}

TEST_F(RenderTest, AnSrgbViewOfALinearTextureEncodesWhatItStores) {
    gpu::TextureDescriptor d;
    d.label = "linear with an sRGB view";
    d.size = {2, 2, 1};
    d.format = TextureFormat::Rgba8Unorm;
    d.usage = TextureUsage::RENDER_ATTACHMENT | TextureUsage::COPY_SRC;
    // Declared when the texture is created; without this entry the view made below would be a
    // validation error, as the previous test shows.
    d.view_formats = {TextureFormat::Rgba8UnormSrgb};
    auto texture = device.create_texture(d);
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_render_pass(
        {"clear", {gpu::RenderPassColorAttachment{texture.create_view({"srgb", TextureFormat::Rgba8UnormSrgb}),
                                                  std::nullopt, gpu::LoadOp::Clear, gpu::StoreOp::Store,
                                                  {11 / 255.0, 18 / 255.0, 32 / 255.0, 1}}}});
    pass.end();
    queue.submit(encoder.finish());
    // Reads the texture itself, not the view, so these are the stored bytes. They are the encoded
    // 59, 75 and 99; had the view's format been ignored, they would be 11, 18 and 32.
    const auto t = texel(read_texture(device, texture), 2, 0, 0);
    EXPECT_NEAR(t[0], 59, 1);
    EXPECT_NEAR(t[1], 75, 1);
    EXPECT_NEAR(t[2], 99, 1);
}

TEST_F(RenderTest, DrawsThatBreakThePassRulesAreValidationErrors) {
    // Created outside the per-case scopes, so an error in building it would fail the test through
    // TearDown and could not pass for one of the expected draw errors.
    auto pipeline = device.create_render_pipeline(colored(TextureFormat::Rgba8Unorm));
    auto buffer = vertices({vertex(-1, -1, 0.5, red), vertex(1, -1, 0.5, red), vertex(-1, 1, 0.5, red)});
    auto srgb = make_target(device, TextureFormat::Rgba8UnormSrgb, 4, 4);
    auto linear = make_target(device, TextureFormat::Rgba8Unorm, 4, 4);
    struct Case {
        const char* name;
        gpu::Texture target;
        bool bind_buffer;
        uint32_t vertices;
        const char* expected;
    };
    // The buffer holds three vertices of 32 bytes, 96 in all, so a fourth would need 128. The
    // first case binds everything correctly and differs only in the format of its target.
    const Case cases[] = {
        {"pipeline for another format", srgb, true, 3, "does not fit the attachments"},
        {"no vertex buffer", linear, false, 3, "needs vertex buffer 0"},
        {"more vertices than the buffer holds", linear, true, 4, "holds 96 bytes"},
    };
    for (const auto& c : cases) {
        expect_validation_error(c.name, [&] {
            auto encoder = device.create_command_encoder();
            auto pass = encoder.begin_render_pass({"bad", {clear_to(c.target, {0, 0, 0, 1})}});
            pass.set_pipeline(pipeline);
            // Leaving the slot empty is the fault under test in the second case; the draw is still
            // issued, because that is what needs the buffer.
            if (c.bind_buffer) pass.set_vertex_buffer(0, buffer);
            pass.draw(c.vertices);
            pass.end();
            queue.submit(encoder.finish());
        }, c.expected);
    }
}

TEST_F(RenderTest, PipelinesWhoseShadersAndStateDisagreeAreRefused) {
    struct Case {
        const char* name;
        // Edits a complete, valid descriptor in place, which keeps each case down to the single
        // setting that breaks it.
        std::function<void(gpu::RenderPipelineDescriptor&)> change;
        const char* expected;
    };
    // Dropping the last attribute removes the colour that vs_colored reads at location 1. With a
    // stride of 24 that attribute, 16 bytes long from byte 16, would end at 32 and overrun its
    // vertex.
    const Case cases[] = {
        {"a location no buffer feeds", [](auto& d) { d.vertex.buffers[0].attributes.pop_back(); }, "location 1"},
        {"an integer format for a float input",
         [](auto& d) { d.vertex.buffers[0].attributes[1].format = gpu::VertexFormat::Uint32; }, "component type"},
        {"an attribute past the stride", [](auto& d) { d.vertex.buffers[0].array_stride = 24; }, "past the stride"},
        {"a depth format as colour target",
         [](auto& d) { d.fragment->targets[0]->format = TextureFormat::Depth32Float; }, "cannot be rendered"},
        {"three samples", [](auto& d) { d.multisample.count = 3; }, "neither 1 nor 4"},
        {"no such entry point", [](auto& d) { d.fragment->entry_point = "nowhere"; }, "no fragment entry point"},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, so edits do not pile up, and outside the inner scope, so an
        // error from compiling the shaders is not taken for the expected refusal.
        auto d = colored(TextureFormat::Rgba8Unorm);
        c.change(d);
        expect_validation_error(c.name, [&] { EXPECT_FALSE(device.create_render_pipeline(d).valid()) << c.name; },
                                c.expected);
    }
}

}  // namespace
}  // namespace kestrum::test
