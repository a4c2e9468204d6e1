#pragma once
// Draws Dear ImGui's draw data through the GPU interface into any colour target.
// One renderer serves one ImGui context (its font atlas and the pictures registered as GUI
// textures) and one kind of target.
#include <cstdint>
#include <map>
#include <optional>

#include "gpu/gpu.hpp"

struct ImDrawData;
struct ImFontAtlas;

namespace kestrum {

struct GuiRendererOptions {
    gpu::TextureFormat output_format = gpu::TextureFormat::Bgra8UnormSrgb;
    std::optional<gpu::TextureFormat> depth_format{};  // the pass's depth format, if it has one
    uint32_t sample_count = 1;
    bool dithering = true;
};

class GuiRenderer {
public:
    // Builds the pipeline and uploads the atlas's font texture; errors go to the
    // device's error scopes (check valid()).
    GuiRenderer(const gpu::Device& device, ImFontAtlas& fonts, const GuiRendererOptions& options);

    bool valid() const;
    // Writes this frame's vertices, indices and projection through the queue, and uploads
    // the pictures its draw commands name for the first time; call before submitting the
    // encoder whose pass render() records into.
    void update_buffers(const gpu::Queue& queue, const ImDrawData& draw_data);
    // Records the draw lists into an open pass over a target of the options' kind,
    // of the draw data's display size times its framebuffer scale.
    void render(gpu::RenderPassEncoder& pass, const ImDrawData& draw_data) const;

private:
    void ensure_capacity(gpu::Buffer& buffer, uint64_t bytes, uint32_t usage, const char* label);
    void ensure_picture(const gpu::Queue& queue, void* texture_id);
    const gpu::BindGroup* bind_group_of(void* texture_id) const;

    // An uploaded picture: the registration it was made from and its bind group.
    struct Picture {
        uint64_t serial = 0;
        gpu::BindGroup bind_group;
    };

    gpu::Device device_;
    gpu::RenderPipeline pipeline_;
    gpu::Buffer uniforms_;
    gpu::BindGroup globals_;
    gpu::BindGroup font_;
    gpu::Sampler sampler_;
    std::map<const void*, Picture> pictures_;
    gpu::Buffer vertices_;
    gpu::Buffer indices_;
};

}  // namespace kestrum
