#pragma once
// Recording GPU work: compute and render passes, buffer and texture copies,
// clears, timestamps.
// Commands run in recording order and each sees the writes of those before it.
#include <memory>
#include <optional>
#include <string>

#include "gpu/binding.hpp"
#include "gpu/buffer.hpp"
#include "gpu/compute_pipeline.hpp"
#include "gpu/query_set.hpp"
#include "gpu/render_pass.hpp"
#include "gpu/texture.hpp"

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct EncoderImpl;
struct CommandBufferImpl;
}  // namespace detail

struct CommandEncoderDescriptor {
    std::string label{};
};

struct PassTimestampWrites {
    QuerySet query_set{};
    std::optional<uint32_t> beginning_of_pass_write_index{};
    std::optional<uint32_t> end_of_pass_write_index{};
};

struct ComputePassDescriptor {
    std::string label{};
    std::optional<PassTimestampWrites> timestamp_writes{};
};

struct CommandBufferDescriptor {
    std::string label{};
};

class CommandBuffer {
public:
    CommandBuffer() = default;
    explicit CommandBuffer(std::shared_ptr<detail::CommandBufferImpl> impl) : impl_(std::move(impl)) {}
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::CommandBufferImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::CommandBufferImpl> impl_;
};

// A compute pass of its encoder; the encoder takes no other commands until end().
class ComputePassEncoder {
public:
    ComputePassEncoder() = default;
    explicit ComputePassEncoder(std::shared_ptr<detail::EncoderImpl> enc) : enc_(std::move(enc)) {}
    void set_pipeline(const ComputePipeline& pipeline);
    void set_bind_group(uint32_t index, const BindGroup& group);
    void dispatch_workgroups(uint32_t x, uint32_t y = 1, uint32_t z = 1);
    void write_timestamp(const QuerySet& query_set, uint32_t index);
    void end();

private:
    std::shared_ptr<detail::EncoderImpl> enc_;
};

class CommandEncoder {
public:
    CommandEncoder() = default;
    explicit CommandEncoder(std::shared_ptr<detail::EncoderImpl> impl) : impl_(std::move(impl)) {}

    ComputePassEncoder begin_compute_pass(const ComputePassDescriptor& descriptor = {});
    RenderPassEncoder begin_render_pass(const RenderPassDescriptor& descriptor);
    void copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset, const Buffer& destination,
                               uint64_t destination_offset, uint64_t size);
    // Fills with zeros; size none means "to the end of the buffer".
    void clear_buffer(const Buffer& buffer, uint64_t offset = 0, std::optional<uint64_t> size = std::nullopt);
    // Texture copies move the stored bytes (sRGB data stays encoded). Bytes per row
    // must be a multiple of COPY_BYTES_PER_ROW_ALIGNMENT; multisampled textures
    // cannot be copied.
    void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                const Extent3d& size);
    void copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination,
                                const Extent3d& size);
    void copy_texture_to_texture(const ImageCopyTexture& source, const ImageCopyTexture& destination,
                                 const Extent3d& size);
    void write_timestamp(const QuerySet& query_set, uint32_t index);
    void resolve_query_set(const QuerySet& query_set, uint32_t first_query, uint32_t query_count,
                           const Buffer& destination, uint64_t destination_offset);
    // Ends recording. Recording errors become one validation error here and an
    // invalid command buffer, which a submission refuses.
    CommandBuffer finish(const CommandBufferDescriptor& descriptor = {});

    explicit operator bool() const { return impl_ != nullptr; }

private:
    std::shared_ptr<detail::EncoderImpl> impl_;
};

}  // namespace kestrum::gpu
