#pragma once
// A logical GPU device: creates every object, owns the error scopes, polls for
// finished work. Handles are shared: copies name the same device. Everything here
// may be called from several threads at once.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/binding.hpp"
#include "gpu/buffer.hpp"
#include "gpu/command_encoder.hpp"
#include "gpu/compute_pipeline.hpp"
#include "gpu/pipeline_cache.hpp"
#include "gpu/query_set.hpp"
#include "gpu/queue.hpp"
#include "gpu/render_pipeline.hpp"
#include "gpu/texture.hpp"
#include "gpu/shader_module.hpp"
#include "gpu/types.hpp"

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct DeviceState;
}

class Adapter;

struct AllocationReportEntry {
    std::string name;  // the resource's label
    uint64_t size = 0;
};

struct AllocatorReport {
    std::vector<AllocationReportEntry> allocations;
    uint64_t total_allocated_bytes = 0;
    uint64_t total_reserved_bytes = 0;
};

using UncapturedErrorCallback = std::function<void(const Error&)>;
using DeviceLostCallback = std::function<void(DeviceLostReason, const std::string&)>;

class Device {
public:
    Device() = default;
    explicit Device(std::shared_ptr<detail::DeviceState> state) : state_(std::move(state)) {}

    Queue queue() const;
    Features features() const;
    Limits limits() const;
    const AdapterInfo& adapter_info() const;
    const std::string& label() const;

    Buffer create_buffer(const BufferDescriptor& descriptor) const;
    ShaderModule create_shader_module(const ShaderModuleDescriptor& descriptor) const;
    BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor) const;
    PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& descriptor) const;
    BindGroup create_bind_group(const BindGroupDescriptor& descriptor) const;
    ComputePipeline create_compute_pipeline(const ComputePipelineDescriptor& descriptor) const;
    // The pipelines made side by side, one worker thread each: the driver's translation of a
    // kernel is most of a run's start-up. Each pipeline and each error is as
    // create_compute_pipeline would give it; the errors reach this thread's error scopes in the
    // order of the descriptors.
    std::vector<ComputePipeline> create_compute_pipelines(std::span<const ComputePipelineDescriptor> descriptors) const;
    RenderPipeline create_render_pipeline(const RenderPipelineDescriptor& descriptor) const;
    Texture create_texture(const TextureDescriptor& descriptor) const;
    Sampler create_sampler(const SamplerDescriptor& descriptor = {}) const;
    PipelineCache create_pipeline_cache(const PipelineCacheDescriptor& descriptor) const;
    QuerySet create_query_set(const QuerySetDescriptor& descriptor) const;
    CommandEncoder create_command_encoder(const CommandEncoderDescriptor& descriptor = {}) const;

    // Error scopes belong to the calling thread: errors of this device raised on
    // this thread go to the innermost open scope of the matching filter.
    void push_error_scope(ErrorFilter filter) const;
    // The first error the innermost scope caught, if any. Popping with no open scope
    // on this thread is a fatal error.
    std::optional<Error> pop_error_scope() const;
    // Receives errors that no scope caught; by default they are printed to stderr.
    void on_uncaptured_error(UncapturedErrorCallback callback) const;
    // Called once when the device is lost (a driver failure or destroy()).
    void set_device_lost_callback(DeviceLostCallback callback) const;
    bool is_lost() const;
    // Loses the device on purpose: pending maps fail, later work is dropped.
    void destroy() const;

    // Runs the callbacks of finished work (buffer maps, work-done), optionally first
    // waiting for all work or for one submission. Fails only when the device is lost.
    std::expected<PollStatus, PollError> poll(Maintain maintain = Maintain::poll()) const;

    // The memory of the live buffers and textures, one entry per allocation. Each resource
    // has a memory block of its own, so the reserved total equals the allocated one.
    std::optional<AllocatorReport> generate_allocator_report() const;

    // Two handles name the same device when they compare equal.
    bool operator==(const Device& other) const { return state_ == other.state_; }
    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<detail::DeviceState>& state(const detail::Internal&) const { return state_; }

private:
    std::shared_ptr<detail::DeviceState> state_;
};

}  // namespace kestrum::gpu
