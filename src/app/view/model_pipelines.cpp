/*
 * Builds the two pipelines that draw the model and the floor, and records their draws. Both come
 * from one descriptor and share one explicit bind group layout, so a single bind group with the
 * view uniform serves them both. The module and the layout have to exist before the descriptors
 * are filled from them.
 */
#include "app/view/model_pipelines.hpp"

#include <string>

#include "app/view/model_wgsl.hpp"
#include "gpu/pipeline_cache_store.hpp"

namespace kestrum {

namespace {

// Gives the settings both pipelines share and leaves the vertex buffers empty; the model's caller
// adds its own. The module is read from p, so it must already be set there.
gpu::RenderPipelineDescriptor pipeline_descriptor(const gpu::Device& device, const ModelPipelines& p,
                                                  const gpu::PipelineLayout& layout,
                                                  gpu::TextureFormat target_format, const char* label,
                                                  const char* vertex_entry, const char* fragment_entry) {
    gpu::RenderPipelineDescriptor d;
    d.label = label;
    d.layout = layout;
    d.vertex.module = p.module;
    d.vertex.entry_point = vertex_entry;
    // With culling off, triangles show from both sides, whichever way they are wound.
    d.primitive = {gpu::PrimitiveTopology::TriangleList, std::nullopt, gpu::FrontFace::Ccw, gpu::CullMode::None};
    // Nearer fragments win whatever the draw order; at equal depth, the one drawn first stays.
    d.depth_stencil = gpu::DepthStencilState{gpu::TextureFormat::Depth32Float, true, gpu::CompareFunction::Less};
    d.multisample = {kViewSampleCount, ~0u, false};
    d.fragment = gpu::FragmentState{p.module, fragment_entry, {}, {gpu::ColorTargetState{target_format, std::nullopt, gpu::ColorWrite::ALL}}};
    d.cache = gpu::pipeline_cache_for_device(device);
    return d;
}

}  // namespace

bool ModelPipelines::valid() const {
    return model.valid() && floor.valid() && view_uniform.valid() && view_group.valid();
}

ModelPipelines create_model_pipelines(const gpu::Device& device, gpu::TextureFormat target_format) {
    ModelPipelines p;
    p.module = device.create_shader_module({"UI model", std::string(kModelViewText)});
    gpu::BindGroupLayoutEntry uniform_entry;
    uniform_entry.binding = 0;
    uniform_entry.visibility = gpu::ShaderStage::VERTEX | gpu::ShaderStage::FRAGMENT;
    uniform_entry.type = gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform, false, 0};
    p.view_layout = device.create_bind_group_layout({"UI view", {uniform_entry}});
    const gpu::PipelineLayout layout = device.create_pipeline_layout({"UI model", {p.view_layout}});

    auto model = pipeline_descriptor(device, p, layout, target_format, "UI model", "vs", "fs");
    // The stride of 24 bytes is two vectors of three floats: the position at byte 0 and the normal
    // at byte 12.
    model.vertex.buffers = {{kModelVertexBytes,
                             gpu::VertexStepMode::Vertex,
                             {{gpu::VertexFormat::Float32x3, 0, 0}, {gpu::VertexFormat::Float32x3, 12, 1}}}};
    p.model = device.create_render_pipeline(model);
    // The floor keeps no vertex buffer, so its vertex shader has to make the corners from the
    // vertex number and the uniform.
    p.floor = device.create_render_pipeline(pipeline_descriptor(device, p, layout, target_format, "UI floor", "floor_vs", "floor_fs"));

    p.view_uniform = device.create_buffer({"UI view", sizeof(ViewUniform), gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    p.view_group = device.create_bind_group({"UI view", p.view_layout, {gpu::buffer_entry(0, p.view_uniform)}});
    return p;
}

void draw_model_view(gpu::RenderPassEncoder& pass, const ModelView& view, bool draw_model, bool draw_floor) {
    // Set once for both draws, which works because the two pipelines were made with the same
    // layout.
    pass.set_bind_group(0, view.pipelines.view_group);
    // The floor does not depend on a model, so the view can be drawn before the first one is
    // loaded.
    if (draw_model && view.model_vertices && view.model_vertex_count > 0) {
        pass.set_pipeline(view.pipelines.model);
        pass.set_vertex_buffer(0, view.model_vertices);
        pass.draw(view.model_vertex_count);
    }
    if (draw_floor) {
        pass.set_pipeline(view.pipelines.floor);
        // Six vertices are the two triangles of one rectangle.
        pass.draw(6);
    }
}

}  // namespace kestrum
