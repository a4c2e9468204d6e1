#pragma once
// Render passes of a command encoder: attachments, draws, viewport and scissor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/binding.hpp"
#include "gpu/buffer.hpp"
#include "gpu/render_pipeline.hpp"
#include "gpu/texture.hpp"

namespace kestrum::gpu {

namespace detail {
struct EncoderImpl;
}

enum class LoadOp { Clear, Load };
enum class StoreOp { Store, Discard };

// Linear colour values; an sRGB attachment stores them encoded.
struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 0.0;
};

struct RenderPassColorAttachment {
    TextureView view{};
    std::optional<TextureView> resolve_target{};
    LoadOp load_op = LoadOp::Clear;
    StoreOp store_op = StoreOp::Store;
    Color clear_value{};
};

struct RenderPassDepthStencilAttachment {
    TextureView view{};
    LoadOp depth_load_op = LoadOp::Clear;
    StoreOp depth_store_op = StoreOp::Store;
    float depth_clear_value = 1.0f;
};

struct RenderPassDescriptor {
    std::string label{};
    std::vector<std::optional<RenderPassColorAttachment>> color_attachments{};
    std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment{};
};

// A render pass of its encoder; the encoder takes no other commands until end().
class RenderPassEncoder {
public:
    RenderPassEncoder() = default;
    explicit RenderPassEncoder(std::shared_ptr<detail::EncoderImpl> enc) : enc_(std::move(enc)) {}
    void set_pipeline(const RenderPipeline& pipeline);
    void set_bind_group(uint32_t index, const BindGroup& group);
    // Size none: to the end of the buffer.
    void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0,
                           std::optional<uint64_t> size = std::nullopt);
    void set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset = 0,
                          std::optional<uint64_t> size = std::nullopt);
    void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0,
              uint32_t first_instance = 0);
    void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0,
                      int32_t base_vertex = 0, uint32_t first_instance = 0);
    // In framebuffer pixels, y down from the top; the pass starts with the whole target.
    void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
    void set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void end();

private:
    std::shared_ptr<detail::EncoderImpl> enc_;
};

}  // namespace kestrum::gpu
