#pragma once
// The model and floor pipelines of the 3D view: one WGSL module with one uniform block, the
// "UI model" pipeline that draws the placed model lit and the "UI floor" pipeline that draws
// the grid floor under it, built once on the view device.
#include <array>
#include <cstdint>

#include "gpu/gpu.hpp"

namespace kestrum {

// The uniform block of the "UI model" module.
struct ViewUniform {
    std::array<float, 16> view_proj{};  // column-major
    std::array<float, 4> light{};       // xyz: light direction
    std::array<float, 4> color{};       // rgb: model colour
    std::array<float, 4> section{};     // axis, cut position, side sign, on (> 0.5)
    std::array<float, 4> floor{};       // x from floor[0] to floor[1], z from floor[2] to floor[3]
    std::array<float, 4> floor2{};      // height, view units to grid units divisor, grid spacing
    std::array<float, 4> floor3{};      // xy: grid offset
};
static_assert(sizeof(ViewUniform) == 160, "ViewUniform is 160 bytes, as the shader declares it");

// A model vertex: position, then the triangle's unit normal.
inline constexpr std::uint64_t kModelVertexBytes = 24;

// Multisampling of the 3D view's targets.
inline constexpr std::uint32_t kViewSampleCount = 4;

struct ModelPipelines {
    gpu::ShaderModule module;
    gpu::BindGroupLayout view_layout;  // "UI view": binding 0, the uniform block
    gpu::RenderPipeline model;
    gpu::RenderPipeline floor;
    gpu::Buffer view_uniform;  // "UI view", 160 bytes
    gpu::BindGroup view_group;

    bool valid() const;
};

// Builds the module, layouts, pipelines (with the device's pipeline cache when it has one),
// the uniform buffer and its bind group for colour targets of `target_format`, Depth32Float
// depth and four samples a pixel. Errors go to the device's error scopes (check valid()).
ModelPipelines create_model_pipelines(const gpu::Device& device, gpu::TextureFormat target_format);

// The model-view state of the 3D view: the pipelines and the model's vertex buffer.
struct ModelView {
    gpu::Device device;
    gpu::Queue queue;
    ModelPipelines pipelines;
    gpu::Buffer model_vertices;  // "UI model vertices"; absent before the first model
    std::uint32_t model_vertex_count = 0;
};

// Records the model (when asked and there is one) and then the floor into an open pass over
// the view's targets; the uniform must have been written before the pass is submitted.
void draw_model_view(gpu::RenderPassEncoder& pass, const ModelView& view, bool draw_model, bool draw_floor);

}  // namespace kestrum
