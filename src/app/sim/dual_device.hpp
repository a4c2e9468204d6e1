#pragma once
// The two-device mode: the device layout, as the start-up line and the error report show
// it; the hook that opens the view's Vulkan device with a queue of the solver's family;
// and the shared slots through which the solver hands each new field to the view.
//
// Each field has two copies in buffers that both devices wrap. The solver copies a new
// result into the copy the view is not reading; two timeline semaphores order the work:
// the solver's copy waits for the view's last frame on that copy (`read_signal`), the
// view's frame waits for the copy it draws (`publish_signal`).
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/gpu_devices.hpp"
#include "gpu/vulkan/native_access.hpp"
#include "lbm/flow_handover.hpp"

namespace kestrum {

// "one device", "one device (fallback: {reason})",
// "Vulkan: view queue family {}, solver compute family {}" or
// "D3D12: view DIRECT queue, solver COMPUTE queue".
std::string describe_device_queues(const GpuDevices& devices);

// The enabled extensions of the device the hook opened, for the solver's device over it.
using ExtensionCell = std::shared_ptr<std::vector<std::string>>;

// Asks for queue 0 of `compute_family` (flags 0, priority 1.0) besides the device's own,
// and copies the enabled extension names into `cell`, replacing what it held.
gpu::VulkanDeviceOpenHook dual_device_queue_family_hook(std::uint32_t compute_family, ExtensionCell cell);

struct SlotPublication {
    std::uint32_t copy = 0;
    std::uint64_t step = 0;   // the model's coarse step of the published fields
    std::uint64_t value = 0;  // `publish_signal` reaches it when the copy has finished
};

// The publish and read bookkeeping over the two counters, free of any GPU object.
// Invariants: a pending publication has a larger value than the current one and never
// targets the current copy; each read ticket is at most the ticket counter.
struct SlotProtocol {
    std::optional<SlotPublication> current;  // the publication the view may read
    std::optional<SlotPublication> pending;  // submitted, perhaps not finished
    std::array<std::uint64_t, 2> read_tickets{};  // last ticket handed out per copy; 0: none
    std::uint64_t ticket_counter = 0;
    std::uint64_t last_value_seen = 0;  // the publication the previous guard read
    std::uint64_t publish_counter = 0;
    bool reader_active = false;
};

// What a publish does: copy into `target` after `read_signal` reaches `wait_ticket`
// (0: no wait), then signal `publish_signal` with `value`.
struct PublishPlan {
    std::uint32_t target = 0;
    std::uint64_t wait_ticket = 0;
    std::uint64_t value = 0;
};

// A finished pending publication becomes current unless a newer one already is.
void promote_finished(SlotProtocol& protocol, const SlotPublication& finished);
// The next publication's target, wait and value; advances the publish counter.
PublishPlan plan_publish(SlotProtocol& protocol);

// What a read guard is given: the current publication and its ticket.
struct ReadGrant {
    SlotPublication publication;
    std::uint64_t ticket = 0;
    bool changed = false;  // differs from what the previous grant read
};

// None while a reader is active or nothing has finished yet. `publish_value` reads
// `publish_signal` (none: the query failed) and is asked only when a publication is pending.
std::optional<ReadGrant> grant_read(SlotProtocol& protocol,
                                    const std::function<std::optional<std::uint64_t>()>& publish_value);

// The shared half of the slots, held by the solver, the window and the view; it frees the
// buffers and semaphores with its last reference.
struct SharedSlotsState {
    DeviceMode mode = DeviceMode::VulkanPair;
    VkSemaphore read_signal = VK_NULL_HANDLE;
    VkSemaphore publish_signal = VK_NULL_HANDLE;
    gpu::VulkanDeviceAccess native;
    std::vector<std::uint64_t> sizes;  // bytes per field
    std::array<std::vector<gpu::Buffer>, 2> view_buffers;    // per copy, one per field, device A
    std::array<std::vector<gpu::Buffer>, 2> solver_buffers;  // the same memory on device B
    std::vector<std::pair<VkBuffer, VkDeviceMemory>> native_memory;  // per copy and field
    gpu::Device view_device;
    gpu::Queue view_queue;
    gpu::Device solver_device;
    gpu::Queue solver_queue;

    std::mutex state_lock;  // guards `protocol`; never held across a GPU wait
    SlotProtocol protocol;
    std::mutex publish_lock;  // one publisher at a time; taken before `state_lock`

    SharedSlotsState() = default;
    SharedSlotsState(const SharedSlotsState&) = delete;
    SharedSlotsState& operator=(const SharedSlotsState&) = delete;
    ~SharedSlotsState();
};

// A level's two field buffers on the solver's device; both the same for a level with one.
struct SlotSource {
    gpu::Buffer buffer0;
    gpu::Buffer buffer1;
};

// The solver's handle of the slots: what it copies from and where.
class SharedSlots {
public:
    SharedSlots(std::vector<SlotSource> sources, std::shared_ptr<SharedSlotsState> state, gpu::Device solver_device);
    SharedSlots(SharedSlots&&) = default;
    SharedSlots& operator=(SharedSlots&&) = default;

    // Copies every level's current field (level i's buffer of parity step·2^i) into the
    // copy the view is not reading. Waits on the CPU only for the previous publication.
    void publish(std::uint64_t step);

    const std::vector<SlotSource>& sources() const { return sources_; }
    const std::shared_ptr<SharedSlotsState>& state() const { return state_; }

private:
    std::vector<SlotSource> sources_;
    std::shared_ptr<SharedSlotsState> state_;
    gpu::Device solver_device_;
};

struct CreatedSlots {
    SharedSlots slots;
    std::vector<std::vector<std::uint8_t>> display_masks;  // one per level
};

// The lowest memory type allowed by `type_bits` that is DEVICE_LOCAL.
std::optional<std::uint32_t> device_local_memory_type(std::uint32_t type_bits,
                                                      const VkPhysicalDeviceMemoryProperties& memory);

// Two copies of every level's field (the size of its buffer 0) shared by both devices,
// and the levels' display masks read back on the solver's device. Only for a Vulkan pair.
std::expected<CreatedSlots, std::string> create_shared_slots(const GpuDevices& devices,
                                                             const std::vector<ModelLevelView>& views);
// The same with the memory properties given, in place of the adapter's.
std::expected<CreatedSlots, std::string> create_shared_slots_with_memory(
    const GpuDevices& devices, const std::vector<ModelLevelView>& views, const VkPhysicalDeviceMemoryProperties& memory);

// The view's hold on one publication for one frame. Dropped without `shared_slot_unlock`
// it still lets the solver reuse its copy (an empty submission signals its ticket).
class SlotReadGuard {
public:
    SlotReadGuard(const ReadGrant& grant, std::shared_ptr<SharedSlotsState> state);
    SlotReadGuard(SlotReadGuard&& other) noexcept;
    SlotReadGuard& operator=(SlotReadGuard&&) = delete;
    SlotReadGuard(const SlotReadGuard&) = delete;
    SlotReadGuard& operator=(const SlotReadGuard&) = delete;
    ~SlotReadGuard();

    std::uint32_t copy = 0;
    std::uint64_t step = 0;
    std::uint64_t value = 0;
    std::uint64_t ticket = 0;
    std::shared_ptr<SharedSlotsState> state;
    bool changed = false;
    bool released = false;
};

// Never waits: none while another guard is out or before any copy has finished.
std::optional<SlotReadGuard> acquire_slot_guard(const std::shared_ptr<SharedSlotsState>& state);

// The view queue's next submission waits for `publish_signal` to reach `wait_value` (no
// wait for 0) and signals `read_signal` with `ticket`.
void queue_a_sync(const SharedSlotsState& state, const gpu::Queue& view_queue, std::uint64_t wait_value,
                  std::uint64_t ticket);

// After the frame's submission: the read is over.
void shared_slot_unlock(SlotReadGuard& guard);

// A guard given up without a frame: its wait and signal go out in an empty submission.
void release_shared_slot_guard(SlotReadGuard& guard);

}  // namespace kestrum
