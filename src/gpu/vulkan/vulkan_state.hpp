#pragma once
// Internal state behind the GPU interface's handles. Only src/gpu includes this.
#ifndef KESTRUM_GPU_INTERNAL
#error "gpu/vulkan holds the GPU layer's internals; use the gpu/ headers"
#endif
//
// Ownership: every object holds the DeviceCore (the VkDevice), so the device
// outlives its objects. The DeviceState (queue, error scopes, work in flight) is
// held by Device and Queue handles and by encoders; objects hold it only weakly,
// because work in flight keeps objects alive and a strong link back would make a
// cycle.
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gpu/buffer.hpp"
#include "gpu/device.hpp"
#include "gpu/types.hpp"
#include "gpu/vulkan/native_access.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::gpu::detail {

// The key to a handle's internals: `handle.impl({})` and `handle.state({})` compile
// only where this type is complete, which is inside the GPU layer.
struct Internal {};

std::string vk_result_text(VkResult result);

// A zeroed Vulkan info struct of the given type.
template <class T>
T vk_info(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

struct InstanceState {
    VkInstance instance = VK_NULL_HANDLE;
    bool surfaces = false;  // the window-system surface extensions are on
    ~InstanceState();
};

struct AdapterState {
    std::shared_ptr<InstanceState> instance;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties{};
    VkPhysicalDeviceMemoryProperties memory{};
    AdapterInfo info;
    Features features;
    Limits limits;
    uint32_t queue_family = 0;
    bool has_zero_init_extension = false;
    bool has_swapchain_extension = false;
    bool zero_init_supported = false;
    bool robust_buffer_access = false;
};

struct PooledCommandBuffer {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
};

// One VkQueue: the lock that every host access to it takes, and the timeline waits and
// signals that its next submission applies. Lock order: signals, waits, the queue.
struct NativeQueue {
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    std::mutex mutex;

    std::mutex wait_mutex;
    std::vector<VkSemaphore> wait_semaphores;
    std::vector<uint64_t> wait_values;
    std::vector<VkPipelineStageFlags> wait_stages;

    std::mutex signal_mutex;
    std::vector<VkSemaphore> signal_semaphores;
    std::vector<uint64_t> signal_values;
};

// The VkDevice itself, shared by every interface device made over it; destroyed with the
// last of them.
struct NativeDevice {
    VkDevice device = VK_NULL_HANDLE;
    VulkanDeviceFunctions functions;
    std::vector<uint32_t> queue_families;  // those created with a queue
    std::mutex queues_mutex;
    std::map<uint32_t, std::shared_ptr<NativeQueue>> queues;
    // Queue 0 of a family the device was created with; none for another family.
    std::shared_ptr<NativeQueue> queue(uint32_t family);
    ~NativeDevice();
};

// The VkDevice and what every object needs to create and destroy itself.
struct DeviceCore {
    std::shared_ptr<AdapterState> adapter;
    std::shared_ptr<NativeDevice> native;
    VkDevice device = VK_NULL_HANDLE;  // native->device
    std::shared_ptr<NativeQueue> native_queue;
    VkQueue queue = VK_NULL_HANDLE;  // native_queue->queue
    uint32_t queue_family = 0;
    std::vector<std::string> extensions;
    Features features;
    Limits limits;
    bool zero_init_workgroup_memory = false;
    MemoryHint memory_hint = MemoryHint::Performance;

    std::mutex pool_mutex;
    std::vector<PooledCommandBuffer> free_command_buffers;

    // Render passes by their attachment key (see render_pass_key); never freed
    // before the device, so pipelines and passes can share them.
    std::mutex render_pass_mutex;
    std::map<std::vector<uint32_t>, VkRenderPass> render_passes;
    VkRenderPass render_pass(const std::vector<uint32_t>& key);

    ~DeviceCore();
    // Memory type with all `required` flags, preferring one that also has `preferred`.
    std::optional<uint32_t> find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags required,
                                             VkMemoryPropertyFlags preferred) const;
    bool memory_type_host_visible(uint32_t type) const;
    PooledCommandBuffer acquire_command_buffer();
    void recycle_command_buffer(PooledCommandBuffer cb);

    // The memory of every live buffer and texture with its label, for the allocator report.
    std::mutex allocation_mutex;
    std::map<VkDeviceMemory, AllocationReportEntry> allocations;
    void record_allocation(VkDeviceMemory memory, const std::string& label, uint64_t size);
    void forget_allocation(VkDeviceMemory memory);
};

// A host-visible buffer that queue writes are copied through.
struct StagingChunk {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::byte* data = nullptr;
    uint64_t size = 0;
    uint64_t used = 0;
};

enum class MapState { Unmapped, Pending, Mapped };

struct DeviceState;

struct BufferImpl {
    std::shared_ptr<DeviceCore> core;
    std::weak_ptr<DeviceState> state;
    std::string label;
    uint64_t size = 0;
    uint32_t usage = 0;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::byte* host = nullptr;  // persistent mapping when the memory is host-visible
    bool valid = false;
    bool borrowed = false;  // a caller's VkBuffer: neither it nor its memory is ours to free

    std::mutex mutex;  // guards the map fields below
    MapState map_state = MapState::Unmapped;
    MapMode map_mode = MapMode::Read;
    uint64_t map_offset = 0;
    uint64_t map_size = 0;
    int live_ranges = 0;
    MapCallback pending_callback;

    ~BufferImpl();
};

struct BindGroupLayoutImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    bool valid = false;
    const BindGroupLayoutEntry* find(uint32_t binding) const;
    ~BindGroupLayoutImpl();
};

bool layouts_compatible(const BindGroupLayoutImpl& a, const BindGroupLayoutImpl& b);

struct PipelineLayoutImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    bool valid = false;
    ~PipelineLayoutImpl();
};

struct BindGroupImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    std::shared_ptr<BindGroupLayoutImpl> layout;
    std::vector<std::shared_ptr<BufferImpl>> buffers;
    std::vector<std::shared_ptr<void>> resources;  // texture views and samplers
    // Bound size of each layout entry, in the layout's entry order.
    std::vector<uint64_t> bound_sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    bool valid = false;
    ~BindGroupImpl();
};

struct ShaderModuleImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    std::string source;
    std::optional<wgsl::Module> module;
    std::string error;
    bool valid = false;
};

// A binding whose size the pipeline must check at dispatch time (explicit layouts
// that leave the minimum binding size to the shader).
struct DispatchSizeCheck {
    uint32_t group = 0;
    size_t entry_index = 0;  // in the group layout's entries
    uint32_t binding = 0;
    uint64_t min_size = 0;
};

struct ComputePipelineImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    std::shared_ptr<PipelineLayoutImpl> layout;
    std::vector<uint32_t> used_groups;  // groups the shader binds something in
    std::vector<DispatchSizeCheck> size_checks;
    VkPipeline pipeline = VK_NULL_HANDLE;
    bool valid = false;
    ~ComputePipelineImpl();
};

VkFormat vulkan_format(TextureFormat format);
VkCompareOp vulkan_compare(CompareFunction function);

struct TextureImpl {
    std::shared_ptr<DeviceCore> core;
    std::weak_ptr<DeviceState> state;
    std::string label;
    Extent3d size;
    uint32_t mip_level_count = 1;
    uint32_t sample_count = 1;
    TextureFormat format = TextureFormat::Undefined;
    uint32_t usage = 0;
    std::vector<TextureFormat> view_formats;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;  // none for images a swapchain owns
    std::shared_ptr<void> owner;             // the swapchain of a surface texture
    bool valid = false;
    ~TextureImpl();
};

struct TextureViewImpl {
    std::shared_ptr<DeviceCore> core;
    std::shared_ptr<TextureImpl> texture;
    std::string label;
    TextureFormat format = TextureFormat::Undefined;
    uint32_t base_mip_level = 0;
    uint32_t mip_level_count = 1;
    uint32_t width = 0;
    uint32_t height = 0;
    VkImageView view = VK_NULL_HANDLE;
    bool valid = false;
    ~TextureViewImpl();
};

struct SamplerImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    bool comparison = false;
    bool filtering = false;
    VkSampler sampler = VK_NULL_HANDLE;
    bool valid = false;
    ~SamplerImpl();
};

// Moves a whole image between layouts, ordered after all earlier work.
void record_image_layout(VkCommandBuffer cb, VkImage image, TextureFormat format, VkImageLayout from, VkImageLayout to);

struct VertexSlot {
    uint64_t stride = 0;
    bool per_instance = false;
    uint64_t attributes_end = 0;  // 0: the slot has no attributes
};

struct RenderPipelineImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    std::shared_ptr<PipelineLayoutImpl> layout;
    std::vector<uint32_t> used_groups;
    std::vector<DispatchSizeCheck> size_checks;
    std::vector<VertexSlot> vertex_slots;
    std::vector<TextureFormat> color_formats;  // Undefined for a hole
    TextureFormat depth_format = TextureFormat::Undefined;
    bool depth_writes = false;
    uint32_t sample_count = 1;
    VkPipeline pipeline = VK_NULL_HANDLE;
    bool valid = false;
    ~RenderPipelineImpl();
};

struct PipelineCacheImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    VkPipelineCache cache = VK_NULL_HANDLE;
    bool loaded = false;
    bool valid = false;
    ~PipelineCacheImpl();
};

struct QuerySetImpl {
    std::shared_ptr<DeviceCore> core;
    std::string label;
    uint32_t count = 0;
    VkQueryPool pool = VK_NULL_HANDLE;
    bool valid = false;
    std::mutex mutex;
    std::vector<uint8_t> written;  // set once a submitted command buffer wrote the query
    ~QuerySetImpl();
};

struct QueryWrite {
    std::shared_ptr<QuerySetImpl> set;
    uint32_t index = 0;
};

// What a recorded command buffer needs kept until the GPU has finished it.
struct Recording {
    std::vector<std::shared_ptr<void>> keep_alive;
    std::vector<BufferImpl*> used_buffers;  // kept alive by keep_alive
    std::vector<QueryWrite> query_writes;
};

struct PassState {
    std::string label;
    std::shared_ptr<ComputePipelineImpl> pipeline;
    std::vector<std::shared_ptr<BindGroupImpl>> groups;
    bool bindings_dirty = true;
    std::optional<PassTimestampWrites> timestamps;
};

struct VertexBinding {
    BufferImpl* buffer = nullptr;  // kept alive by the recording
    uint64_t offset = 0;
    uint64_t size = 0;
};

inline constexpr uint32_t max_vertex_buffers = 8;

struct RenderPassState {
    std::string label;
    std::shared_ptr<RenderPipelineImpl> pipeline;
    std::vector<std::shared_ptr<BindGroupImpl>> groups;
    bool bindings_dirty = true;
    std::array<VertexBinding, max_vertex_buffers> vertex{};
    uint32_t vertex_dirty = 0;  // slots to bind before the next draw
    VertexBinding index{};
    IndexFormat index_format = IndexFormat::Uint16;
    std::vector<TextureFormat> color_formats;
    TextureFormat depth_format = TextureFormat::Undefined;
    uint32_t sample_count = 1;
    uint32_t width = 0;
    uint32_t height = 0;
    bool begun = false;  // the Vulkan render pass was begun and must be ended
};

struct EncoderImpl {
    std::shared_ptr<DeviceState> state;
    std::shared_ptr<DeviceCore> core;
    std::string label;
    PooledCommandBuffer cb;
    Recording recording;
    std::optional<std::string> error;  // the first recording error
    bool barrier_needed = false;
    bool finished = false;
    std::optional<PassState> pass;
    std::optional<RenderPassState> render;
    ~EncoderImpl();
    void fail(std::string message);
    void keep(std::shared_ptr<void> object);
    void use_buffer(const std::shared_ptr<BufferImpl>& buffer);
    void barrier_if_needed();
};

struct CommandBufferImpl {
    std::shared_ptr<DeviceState> state;
    std::string label;
    PooledCommandBuffer cb;
    Recording recording;
    std::optional<std::string> error;
    bool submitted = false;
    ~CommandBufferImpl();
};

struct InFlight {
    SubmissionIndex index = 0;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<PooledCommandBuffer> command_buffers;
    std::vector<std::shared_ptr<void>> keep_alive;
    std::vector<StagingChunk> staging;
};

struct PendingMap {
    SubmissionIndex index = 0;
    std::shared_ptr<BufferImpl> buffer;
};

struct WorkDone {
    SubmissionIndex index = 0;
    std::function<void()> callback;
};

struct ErrorScope {
    ErrorFilter filter = ErrorFilter::Validation;
    std::optional<Error> error;
};

struct DeviceState {
    std::shared_ptr<DeviceCore> core;
    std::string label;

    // Guards the VkQueue, the pending writes and the work in flight.
    std::mutex mutex;
    SubmissionIndex last_submitted = 0;
    std::deque<InFlight> in_flight;
    std::vector<PendingMap> pending_maps;
    std::vector<WorkDone> work_done;
    std::optional<PooledCommandBuffer> pending_writes;
    std::vector<StagingChunk> pending_staging;
    std::vector<std::shared_ptr<void>> pending_keep_alive;
    bool pending_barrier_needed = false;
    std::vector<StagingChunk> free_staging;
    // Fences of finished submissions are reset only while nobody waits on any.
    std::vector<VkFence> free_fences;
    std::vector<VkFence> retired_fences;
    int waiters = 0;

    std::mutex error_mutex;
    std::unordered_map<std::thread::id, std::vector<ErrorScope>> scopes;
    UncapturedErrorCallback uncaptured;
    DeviceLostCallback lost_callback;
    std::atomic<bool> lost{false};
    std::atomic<bool> lost_detected{false};  // seen under `mutex`, acted on outside it
    std::string submit_failure;              // guarded by `mutex`

    ~DeviceState();

    void report(ErrorFilter type, std::string message);
    void mark_lost(DeviceLostReason reason, const std::string& message);
    // Under `mutex`: the pending-writes command buffer, begun if it was not.
    VkCommandBuffer pending_writes_locked();
    // Under `mutex`: room for `size` bytes in the staging memory of the pending writes.
    std::optional<std::pair<StagingChunk*, uint64_t>> staging_locked(uint64_t size);
    // Under `mutex`: submits the command buffers (after the pending writes) and
    // returns the new submission index.
    // A semaphore given is signalled when the submission finishes (for presentation).
    SubmissionIndex submit_locked(std::vector<PooledCommandBuffer> cbs, std::vector<std::shared_ptr<void>> keep,
                                  VkSemaphore signal = VK_NULL_HANDLE);
    // Waits (per `maintain`) and runs the callbacks of finished work.
    // After releasing `mutex`: reports what submit_locked met (device loss, failure).
    void after_submit_unlocked();
    // A wait gives up after `timeout_ns` and then sets `timed_out`.
    std::expected<PollStatus, PollError> poll(Maintain maintain, std::uint64_t timeout_ns = UINT64_MAX,
                                              bool* timed_out = nullptr);
    SubmissionIndex completed_index_locked();
    // Under `mutex`: takes the submissions up to `completed` off the in-flight list, keeping
    // their staging memory and fences for reuse. The caller hands them to release_finished
    // after releasing `mutex`.
    std::vector<InFlight> take_finished_locked(SubmissionIndex completed);
    // Without `mutex`: recycles the command buffers of finished submissions and drops what
    // they kept alive.
    void release_finished(std::vector<InFlight>& finished);
    // Without `mutex`: releases what the submissions that have finished by now held, without
    // waiting and without running callbacks (those wait for a poll). Each submit does this,
    // so a queue that is submitted to but never polled does not keep every resource.
    void retire_finished();
    VkFence acquire_fence_locked();
    void free_chunk(StagingChunk& chunk);
};

struct SurfaceState;
bool adapter_can_present(const AdapterState& adapter, const SurfaceState& surface);

std::optional<std::string> bind_group_error(const EncoderImpl& e, uint32_t index, const BindGroupImpl* group);
// Why the bound groups cannot serve a pipeline's draw or dispatch, if they cannot.
std::optional<std::string> bound_groups_error(const PipelineLayoutImpl& layout, const std::vector<uint32_t>& used_groups,
                                              const std::vector<DispatchSizeCheck>& size_checks,
                                              const std::string& label,
                                              const std::vector<std::shared_ptr<BindGroupImpl>>& groups);
// Group `index` of a pipeline's layout, or an invalid layout when there is none.
BindGroupLayout group_layout_of(const std::shared_ptr<DeviceCore>& core,
                                const std::shared_ptr<PipelineLayoutImpl>& layout, const std::string& label,
                                uint32_t index);

// Why a pipeline made on `core` cannot use the layout or cache its descriptor names, if it cannot.
inline std::optional<std::string> pipeline_layout_error(const std::shared_ptr<PipelineLayoutImpl>& layout,
                                                        const std::shared_ptr<DeviceCore>& core) {
    if (!layout || !layout->valid) return "its pipeline layout is invalid";
    if (layout->core != core) return "its pipeline layout belongs to another device";
    return std::nullopt;
}
inline std::optional<std::string> pipeline_cache_error(const std::shared_ptr<PipelineCacheImpl>& cache,
                                                       const std::shared_ptr<DeviceCore>& core) {
    if (!cache || !cache->valid) return "its pipeline cache is invalid";
    if (cache->core != core) return "its pipeline cache belongs to another device";
    return std::nullopt;
}
// The error scope and text of a pipeline the driver refused to create.
inline std::pair<ErrorFilter, std::string> pipeline_refusal(VkResult r) {
    const bool oom = r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return {oom ? ErrorFilter::OutOfMemory : ErrorFilter::Internal,
            fmt::format("the driver refused it: {}", vk_result_text(r))};
}

// Why the adapter cannot give a device for the descriptor (features, limits), if it cannot.
std::optional<std::string> device_request_error(const AdapterState& adapter, const DeviceDescriptor& descriptor);
// A VkDevice on the adapter's queue family; the hook, when given, may add queue requests.
std::expected<std::shared_ptr<DeviceState>, std::string> create_device_state(
    const std::shared_ptr<AdapterState>& adapter, const DeviceDescriptor& descriptor,
    const VulkanDeviceOpenHook* hook = nullptr);

void record_global_barrier(VkCommandBuffer cb);
void record_host_barrier(VkCommandBuffer cb);
void begin_command_buffer(VkCommandBuffer cb);

}  // namespace kestrum::gpu::detail

namespace kestrum::gpu::detail {

std::expected<std::shared_ptr<BindGroupLayoutImpl>, std::string> make_bind_group_layout(
    const std::shared_ptr<DeviceCore>& core, const std::string& label, std::vector<BindGroupLayoutEntry> entries);
std::expected<std::shared_ptr<PipelineLayoutImpl>, std::string> make_pipeline_layout(
    const std::shared_ptr<DeviceCore>& core, const std::string& label,
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups);

// Shared by the compute and render pipelines.
struct Specialization {
    std::vector<VkSpecializationMapEntry> entries;
    std::vector<uint8_t> data;
};
std::expected<Specialization, std::string> specialization(const wgsl::Module& module, const wgsl::EntryPoint& entry,
                                                          const std::vector<ConstantEntry>& constants);
// The bind group layout entry a shader binding asks for, in the given stages.
std::expected<BindGroupLayoutEntry, std::string> layout_entry_for(const wgsl::Binding& binding, uint32_t visibility);
// Why a layout entry cannot serve a shader binding, if it cannot.
std::optional<std::string> binding_mismatch(const BindGroupLayoutEntry& have, const wgsl::Binding& want);

}  // namespace kestrum::gpu::detail

namespace kestrum::gpu {
using detail::vk_info;
}
