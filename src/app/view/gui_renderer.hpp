#pragma once
// Draws Dear ImGui's draw data through the GPU interface into any colour target.
// One renderer serves one ImGui context (its font atlas) and one kind of target.
#include <cstdint>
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
    // Writes this frame's vertices, indices and projection through the queue; call
    // before submitting the encoder whose pass render() records into.
    void update_buffers(const gpu::Queue& queue, const ImDrawData& draw_data);
    // Records the draw lists into an open pass over a target of the options' kind,
    // of the draw data's display size times its framebuffer scale.
    void render(gpu::RenderPassEncoder& pass, const ImDrawData& draw_data) const;

private:
    void ensure_capacity(gpu::Buffer& buffer, uint64_t bytes, uint32_t usage, const char* label);

    gpu::Device device_;
    gpu::RenderPipeline pipeline_;
    gpu::Buffer uniforms_;
    gpu::BindGroup globals_;
    gpu::BindGroup font_;
    gpu::Buffer vertices_;
    gpu::Buffer indices_;
};

}  // namespace kestrum
