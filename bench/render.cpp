// Drawing through the GPU interface: a lit 100,000-triangle mesh with depth and
// 4× multisampling at 1600 × 950 (time per frame, GPU included), and the CPU cost
// of recording 10,000 small draws into one render pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <vector>

#include "gpu/gpu.hpp"

namespace {

using namespace kestrum;

constexpr uint32_t width = 1600;
constexpr uint32_t height = 950;
// Must not exceed the triangles of the mesh, as draw i reads vertices 3i to 3i + 2. Here 10,000
// draws use the first tenth of 100,000 triangles.
constexpr int small_draws = 10000;

// The model shader of the 3D view in miniature: transform, two-sided diffuse light.
constexpr const char* model_wgsl = R"(
struct View {
    view_proj: mat4x4<f32>,
    light: vec4<f32>,
    color: vec4<f32>,
}
@group(0) @binding(0) var<uniform> view: View;

struct Varyings {
    @builtin(position) position: vec4<f32>,
    @location(0) normal: vec3<f32>,
}

@vertex
fn vs(@location(0) position: vec3<f32>, @location(1) normal: vec3<f32>) -> Varyings {
    var out: Varyings;
    out.position = view.view_proj * vec4<f32>(position, 1.0);
    out.normal = normal;
    return out;
}

@fragment
fn fs(in: Varyings) -> @location(0) vec4<f32> {
    let diffuse = abs(dot(normalize(in.normal), normalize(view.light.xyz)));
    return vec4<f32>(view.color.rgb * (0.32 + 0.68 * diffuse), 1.0);
}
)";

// Six packed floats, 24 bytes. The pipeline in Scene repeats this layout as plain numbers, stride
// 24 with the normal at offset 12, so a new field means changing both.
struct MeshVertex {
    float position[3];
    float normal[3];
};

// A UV sphere of radius 0.8 with 2 · rings · segments triangles, as a plain list.
std::vector<MeshVertex> sphere(uint32_t rings, uint32_t segments) {
    // Ring 0 is the pole at y = +0.8 and the last ring the pole at y = -0.8. On a sphere about the
    // origin the unit normal is the position without its radius, so n serves for both.
    auto point = [&](uint32_t r, uint32_t s) {
        const float theta = std::numbers::pi_v<float> * float(r) / float(rings);
        const float phi = 2.0f * std::numbers::pi_v<float> * float(s) / float(segments);
        const float n[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
        return MeshVertex{{0.8f * n[0], 0.8f * n[1], 0.8f * n[2]}, {n[0], n[1], n[2]}};
    };
    std::vector<MeshVertex> out;
    // The product starts as size_t, so it is not formed in 32 bits. 250 rings and 200 segments
    // reserve 300,000 vertices.
    out.reserve(size_t{rings} * segments * 6);
    for (uint32_t r = 0; r < rings; ++r)
        for (uint32_t s = 0; s < segments; ++s) {
            // Corners of one quad, cut along a-c into two triangles. On the first ring a and d are
            // both the pole, and on the last b and c meet there, so one triangle of each polar
            // quad has practically no area but still counts.
            const auto a = point(r, s), b = point(r + 1, s), c = point(r + 1, s + 1), d = point(r, s + 1);
            for (const auto& v : {a, b, c, a, c, d}) out.push_back(v);
        }
    return out;
}

// Everything one sample count needs, built once and then only read by the benchmarks. Each Scene
// opens its own device, so its objects belong together and cannot be mixed with those of another
// Scene.
struct Scene {
    gpu::Device device;
    gpu::Queue queue;
    gpu::RenderPipeline pipeline;
    gpu::BindGroup view;
    gpu::Buffer mesh;
    uint32_t mesh_vertices = 0;
    gpu::Texture colour, depth, resolved;
    gpu::TextureView colour_view, depth_view, resolved_view;
    uint32_t samples = 4;

    explicit Scene(uint32_t sample_count) : samples(sample_count) {
        auto instance = *gpu::Instance::create();
        device = *instance.request_adapter()->request_device({"bench"});
        queue = device.queue();
        auto module = device.create_shader_module({"model", model_wgsl});
        gpu::RenderPipelineDescriptor d;
        d.label = "model";
        d.vertex = {module, "vs", {}, {{24, gpu::VertexStepMode::Vertex,
                                        {{gpu::VertexFormat::Float32x3, 0, 0}, {gpu::VertexFormat::Float32x3, 12, 1}}}}};
        d.depth_stencil = gpu::DepthStencilState{gpu::TextureFormat::Depth32Float, true, gpu::CompareFunction::Less};
        // A pipeline must have the same sample count as the attachments it draws to, so this and
        // the colour and depth targets below take the same value.
        d.multisample.count = samples;
        d.fragment = gpu::FragmentState{module, "fs", {}, {gpu::ColorTargetState{gpu::TextureFormat::Bgra8UnormSrgb}}};
        pipeline = device.create_render_pipeline(d);

        // 250 rings × 200 segments: 100,000 triangles.
        const auto vertices = sphere(250, 200);
        mesh_vertices = static_cast<uint32_t>(vertices.size());
        mesh = device.create_buffer({"mesh", vertices.size() * sizeof(MeshVertex),
                                     gpu::BufferUsage::VERTEX | gpu::BufferUsage::COPY_DST});
        queue.write_buffer(mesh, 0, std::span<const MeshVertex>(vertices));
        // Laid out as View in the shader: 16 floats of matrix by columns, then light, then colour,
        // 96 bytes. The matrix leaves x alone, scales y by 1.6 and maps z to 0.25z + 0.5, so the
        // sphere's depths run from 0.3 to 0.7, inside the clip range. Its y reaches 1.28, so the
        // top and bottom are cut off.
        const float uniform[24] = {1, 0, 0, 0, 0, 1.6f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0.5f, 1,
                                   0.3f, 0.8f, 0.5f, 0, 0.6f, 0.7f, 0.8f, 1};
        auto buffer = device.create_buffer({"view", sizeof(uniform), gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
        queue.write_buffer(buffer, 0, std::span<const float>(uniform));
        // The layout comes from the pipeline itself, so the pipeline has to exist before this
        // group.
        view = device.create_bind_group({"view", pipeline.get_bind_group_layout(0), {gpu::buffer_entry(0, buffer)}});

        // The parameter hides the member of the same name: the resolve target passes 1 while the
        // other two pass the Scene's count.
        auto target = [&](gpu::TextureFormat f, uint32_t samples) {
            gpu::TextureDescriptor t;
            t.size = {width, height, 1};
            t.sample_count = samples;
            t.format = f;
            t.usage = gpu::TextureUsage::RENDER_ATTACHMENT;
            return device.create_texture(t);
        };
        colour = target(gpu::TextureFormat::Bgra8UnormSrgb, samples);
        depth = target(gpu::TextureFormat::Depth32Float, samples);
        resolved = target(gpu::TextureFormat::Bgra8UnormSrgb, 1);
        colour_view = colour.create_view();
        depth_view = depth.create_view();
        resolved_view = resolved.create_view();
        device.poll(gpu::Maintain::wait());
    }

    gpu::RenderPassDescriptor pass() const {
        std::optional<gpu::TextureView> resolve;
        // Only a multisampled target can be resolved. With 4 samples the samples are discarded
        // once resolved; with 1 there is no resolve and the colour texture itself is stored.
        if (samples > 1) resolve = resolved_view;
        return {"UI 3D view",
                {gpu::RenderPassColorAttachment{colour_view, resolve, gpu::LoadOp::Clear,
                                                samples > 1 ? gpu::StoreOp::Discard : gpu::StoreOp::Store,
                                                {11 / 255.0, 18 / 255.0, 32 / 255.0, 1.0}}},
                gpu::RenderPassDepthStencilAttachment{depth_view, gpu::LoadOp::Clear, gpu::StoreOp::Discard, 1.0f}};
    }
};

// Builds a Scene on the first request for a sample count and returns the same one afterwards. The
// library may call a benchmark function several times while it looks for an iteration count, and
// the pipeline and mesh are not rebuilt each time.
Scene& scene(uint32_t samples) {
    static std::map<uint32_t, std::unique_ptr<Scene>> scenes;
    auto& s = scenes[samples];
    if (!s) s = std::make_unique<Scene>(samples);
    return *s;
}

// Argument: samples a pixel (4 as the view draws; 1 shows what multisampling costs).
void MeshFrame(benchmark::State& state) {
    auto& s = scene(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        auto encoder = s.device.create_command_encoder();
        auto pass = encoder.begin_render_pass(s.pass());
        pass.set_pipeline(s.pipeline);
        pass.set_bind_group(0, s.view);
        pass.set_vertex_buffer(0, s.mesh);
        pass.draw(s.mesh_vertices);
        pass.end();
        s.queue.submit(encoder.finish());
        // Blocks until the GPU has finished, so an iteration is a whole frame. The wait may use
        // little processor time, which is why the registration asks for real time.
        s.device.poll(gpu::Maintain::wait());
    }
    state.counters["triangles"] = s.mesh_vertices / 3.0;
}
BENCHMARK(MeshFrame)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Recording only: each draw takes its own three vertices of the mesh buffer.
void SmallDrawsRecording(benchmark::State& state) {
    auto& s = scene(4);
    for (auto _ : state) {
        auto encoder = s.device.create_command_encoder();
        auto pass = encoder.begin_render_pass(s.pass());
        pass.set_pipeline(s.pipeline);
        pass.set_bind_group(0, s.view);
        for (int i = 0; i < small_draws; ++i) {
            // Draw i starts at byte 72i, three vertices of 24 bytes each; the last one, i = 9999,
            // starts at 719,928. Rebinding the buffer for every draw is part of the cost being
            // measured.
            pass.set_vertex_buffer(0, s.mesh, uint64_t(i) * 3 * sizeof(MeshVertex), 3 * sizeof(MeshVertex));
            pass.draw(3);
        }
        pass.end();
        auto commands = encoder.finish();
        // Finishing the encoder is still timed; submission and the GPU's work are not. Waiting
        // here keeps one iteration's commands from still running while the next is recorded.
        state.PauseTiming();
        s.queue.submit(commands);
        s.device.poll(gpu::Maintain::wait());
        state.ResumeTiming();
    }
    // The library multiplies the count by the iterations, divides by the time and inverts the
    // result, giving seconds a draw. An iteration of 10 ms would show 1 µs.
    state.counters["per_draw"] =
        benchmark::Counter(double(small_draws), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(SmallDrawsRecording)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
