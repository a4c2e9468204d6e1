/*
 * Hands field data from a solver device to a view device through two copies of each field in
 * shared Vulkan buffers. Creation checks the sizes, makes two timeline semaphores and the buffers,
 * and reads back the masks; one shared state keeps the native handles. Each publish fills the copy
 * that is not current and leaves it pending, and a later read or publish promotes it once its
 * value is reached. A read guard holds a ticket, which the view queue must signal before the
 * solver overwrites that copy.
 */
#include "app/sim/dual_device.hpp"

#include <fmt/format.h>

#include "app/sim/field_publication.hpp"
#include "core/fatal_error.hpp"
#include "gpu/vulkan/queue_wait_signal.hpp"

namespace kestrum {

std::string describe_device_queues(const GpuDevices& devices) {
    switch (devices.kind) {
    case DeviceMode::D3d12Pair: return "D3D12: view DIRECT queue, solver COMPUTE queue";
    case DeviceMode::VulkanPair:
        return fmt::format("Vulkan: view queue family {}, solver compute family {}", devices.view_queue_family,
                           devices.solver_queue_family);
    // Of the three modes only this one leaves the switch, so a fallback reason is never shown for
    // a pair.
    case DeviceMode::OneDevice: break;
    }
    if (devices.fallback_reason) return fmt::format("one device (fallback: {})", *devices.fallback_reason);
    return "one device";
}

gpu::VulkanDeviceOpenHook dual_device_queue_family_hook(std::uint32_t compute_family, ExtensionCell cell) {
    return [compute_family, cell = std::move(cell)](std::vector<VkDeviceQueueCreateInfo>& queues,
                                                    const std::vector<const char*>& extensions) {
        // The create info points at it until the device is made, so it must outlive the call.
        static constexpr float priority = 1.0f;
        VkDeviceQueueCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        info.flags = 0;
        info.queueFamilyIndex = compute_family;
        info.queueCount = 1;
        info.pQueuePriorities = &priority;
        queues.push_back(info);
        // The names are copied into owned strings, so the cell does not depend on how long the
        // caller's pointers stay valid.
        cell->assign(extensions.begin(), extensions.end());
    };
}

namespace {

constexpr char kSizeError[] = "SharedSlots: sizes must be non-zero multiples of 4";

std::string result_error(VkResult result) { return gpu::vulkan_result_text(result); }

// A level's field buffer of the level's own step parity: level i runs 2^i steps per
// coarse step, so only the coarse level alternates.
const gpu::Buffer& source_of_step(const SlotSource& source, std::size_t level, std::uint64_t step) {
    // After coarse step 5 level 0 is read from buffer1, while level 1 has run 10 steps and level 2
    // has run 20, both even, so they are read from buffer0.
    const bool odd = level == 0 && (step & 1u) != 0;
    return odd ? source.buffer1 : source.buffer0;
}

std::expected<VkSemaphore, std::string> create_timeline(const gpu::VulkanDeviceAccess& native) {
    VkSemaphore semaphore = VK_NULL_HANDLE;
    const VkResult result = gpu::create_timeline_semaphore(native, &semaphore);
    if (result != VK_SUCCESS) return std::unexpected(result_error(result));
    return semaphore;
}

// One copy's buffer of one field: its own DEVICE_LOCAL allocation, recorded in the state
// as soon as it exists so that a later failure frees it.
std::expected<VkBuffer, std::string> create_slot_buffer(SharedSlotsState& state, std::uint64_t size,
                                                        const VkPhysicalDeviceMemoryProperties& memory,
                                                        std::uint32_t view_family, std::uint32_t solver_family) {
    const auto& f = state.native.functions;
    const std::array<std::uint32_t, 2> families{view_family, solver_family};
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    // Concurrent sharing may not name one family twice; one family needs no sharing.
    if (view_family != solver_family) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families.data();
    } else {
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    }
    VkBuffer buffer = VK_NULL_HANDLE;
    if (const VkResult r = f.create_buffer(state.native.device, &info, nullptr, &buffer); r != VK_SUCCESS)
        return std::unexpected(result_error(r));
    VkMemoryRequirements required{};
    f.get_buffer_memory_requirements(state.native.device, buffer, &required);
    const auto type = device_local_memory_type(required.memoryTypeBits, memory);
    // Until the pair is recorded in the state nothing else knows the buffer, so the two failure
    // paths before that destroy it by hand. After that the state's destructor does it, also for a
    // failed bind.
    if (!type) {
        f.destroy_buffer(state.native.device, buffer, nullptr);
        return std::unexpected(std::string("no DEVICE_LOCAL memory type"));
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = required.size;
    allocate.memoryTypeIndex = *type;
    VkDeviceMemory allocation = VK_NULL_HANDLE;
    if (const VkResult r = f.allocate_memory(state.native.device, &allocate, nullptr, &allocation); r != VK_SUCCESS) {
        f.destroy_buffer(state.native.device, buffer, nullptr);
        return std::unexpected(result_error(r));
    }
    state.native_memory.emplace_back(buffer, allocation);
    if (const VkResult r = f.bind_buffer_memory(state.native.device, buffer, allocation, 0); r != VK_SUCCESS)
        return std::unexpected(result_error(r));
    return buffer;
}

std::expected<void, std::string> create_slot_copies(SharedSlotsState& state, const GpuDevices& devices,
                                                    const VkPhysicalDeviceMemoryProperties& memory) {
    // Both devices' lists are filled in step, so the same copy and field index names the same
    // native buffer in each. Three levels make six buffers.
    for (std::uint32_t copy = 0; copy < 2; ++copy) {
        for (std::size_t field = 0; field < state.sizes.size(); ++field) {
            auto buffer = create_slot_buffer(state, state.sizes[field], memory, devices.view_queue_family,
                                             devices.solver_queue_family);
            if (!buffer) return std::unexpected(buffer.error());
            const gpu::BufferDescriptor descriptor{
                .label = fmt::format("{} slot {} field {}", "kestrum display", copy, field),
                .size = state.sizes[field],
                .usage = gpu::BufferUsage::COPY_SRC | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::STORAGE};
            state.view_buffers[copy].push_back(gpu::wrap_vulkan_buffer(state.view_device, *buffer, descriptor));
            state.solver_buffers[copy].push_back(gpu::wrap_vulkan_buffer(state.solver_device, *buffer, descriptor));
        }
    }
    return {};
}

std::optional<std::uint64_t> publish_signal_value(const SharedSlotsState& state) {
    std::uint64_t value = 0;
    const VkResult result =
        state.native.functions.get_semaphore_counter_value(state.native.device, state.publish_signal, &value);
    if (result != VK_SUCCESS) return std::nullopt;
    return value;
}

void wait_for_publish_signal(const SharedSlotsState& state, std::uint64_t value) {
    const VkResult result = gpu::wait_for_timeline(state.native, state.publish_signal, value, UINT64_MAX);
    if (result != VK_SUCCESS)
        throw FatalError(fmt::format("SharedSlots::publish: waiting for the previous publication failed: {}",
                                     result_error(result)));
}

}  // namespace

void promote_finished(SlotProtocol& protocol, const SlotPublication& finished) {
    // Values grow with each publication, so with value 4 current a finished 3 or 4 changes
    // nothing, and the view never goes back to older fields.
    if (protocol.current && protocol.current->value >= finished.value) return;
    protocol.current = finished;
}

// The previous publication must be promoted first, as the target is judged from the current one
// alone. Without reads the first plan is copy 0, wait 0, value 1; once that is promoted the next
// is copy 1, wait 0, value 2, and then copy 0 with value 3. Had the view read copy 0 under ticket
// 5, that third plan would wait for ticket 5.
PublishPlan plan_publish(SlotProtocol& protocol) {
    PublishPlan plan;
    plan.target = protocol.current ? 1 - protocol.current->copy : 0;
    plan.wait_ticket = protocol.read_tickets[plan.target];
    plan.value = ++protocol.publish_counter;
    return plan;
}

// Promotes the pending publication if its value is reached, then grants whatever is current. With
// value 1 current and last read, and value 2 pending, a counter of 1 grants value 1 with changed
// false, and a counter of 2 grants value 2 with changed true.
std::optional<ReadGrant> grant_read(SlotProtocol& protocol,
                                    const std::function<std::optional<std::uint64_t>()>& publish_value) {
    if (protocol.reader_active) return std::nullopt;
    if (protocol.pending) {
        const auto reached = publish_value();
        // A failed query is treated like an unfinished copy: the view goes on with the current
        // publication, if there is one.
        if (reached && *reached >= protocol.pending->value) {
            promote_finished(protocol, *protocol.pending);
            protocol.pending.reset();
        }
    }
    if (!protocol.current) return std::nullopt;
    ReadGrant grant;
    grant.publication = *protocol.current;
    grant.ticket = ++protocol.ticket_counter;
    // Replaces the copy's earlier ticket. The new one is larger, so waiting for it covers the
    // earlier reads of this copy too.
    protocol.read_tickets[protocol.current->copy] = grant.ticket;
    protocol.reader_active = true;
    // Published values start at 1 and last_value_seen at 0, so the first grant counts as changed.
    grant.changed = protocol.current->value != protocol.last_value_seen;
    protocol.last_value_seen = protocol.current->value;
    return grant;
}

SharedSlotsState::~SharedSlotsState() {
    // The native buffers must outlive every submission that uses them.
    if (solver_device) (void)solver_device.poll(gpu::Maintain::wait());
    if (view_device) (void)view_device.poll(gpu::Maintain::wait());
    // The wrappers go before the native buffers under them, so none is left over a destroyed
    // handle. The semaphores, too, may go only after both waits, because submissions refer to
    // them.
    for (auto& copy : view_buffers) copy.clear();
    for (auto& copy : solver_buffers) copy.clear();
    const auto& f = native.functions;
    for (const auto& [buffer, allocation] : native_memory) {
        f.destroy_buffer(native.device, buffer, nullptr);
        f.free_memory(native.device, allocation, nullptr);
    }
    if (read_signal != VK_NULL_HANDLE) f.destroy_semaphore(native.device, read_signal, nullptr);
    if (publish_signal != VK_NULL_HANDLE) f.destroy_semaphore(native.device, publish_signal, nullptr);
}

SharedSlots::SharedSlots(std::vector<SlotSource> sources, std::shared_ptr<SharedSlotsState> state,
                         gpu::Device solver_device)
    : sources_(std::move(sources)), state_(std::move(state)), solver_device_(std::move(solver_device)) {}

// The previous publication is promoted before the target is chosen, so the target is the copy that
// was current until then. The view may still hold a guard on it; the solver queue then waits for
// that ticket on the GPU, and this thread does not.
void SharedSlots::publish(std::uint64_t step) {
    SharedSlotsState& s = *state_;
    gpu::CommandEncoder encoder = solver_device_.create_command_encoder({.label = "kestrum display publish"});
    if (sources_.size() != s.sizes.size()) throw FatalError("SharedSlots::publish: one source per field");

    // Held to the end of the function: two publishers could otherwise choose the same target and
    // submit their values out of order.
    std::lock_guard publishing(s.publish_lock);
    std::optional<SlotPublication> previous;
    {
        std::lock_guard lock(s.state_lock);
        // Once taken out, the publication cannot be promoted by a reader, so until the wait below
        // is over the view keeps getting the older current copy.
        previous = std::exchange(s.protocol.pending, std::nullopt);
    }
    if (previous) {
        // state_lock is free during this wait, so the view can still acquire and release guards.
        // That matters because the awaited copy may itself be waiting for a ticket the view has
        // yet to signal.
        wait_for_publish_signal(s, previous->value);
        std::lock_guard lock(s.state_lock);
        promote_finished(s.protocol, *previous);
    }
    PublishPlan plan;
    {
        std::lock_guard lock(s.state_lock);
        plan = plan_publish(s.protocol);
    }
    // Each copy runs from offset 0 over the size of the level's buffer 0 taken at creation, so its
    // second buffer must be at least as large.
    for (std::size_t level = 0; level < sources_.size(); ++level)
        encoder.copy_buffer_to_buffer(source_of_step(sources_[level], level, step), 0,
                                      s.solver_buffers[plan.target][level], 0, s.sizes[level]);
    // Timeline semaphores allow a wait to be submitted before its signal. This one ends when the
    // view submits the frame, or the empty submission, that carries the ticket.
    if (plan.wait_ticket != 0) gpu::add_wait_semaphore(s.solver_queue, s.read_signal, plan.wait_ticket);
    gpu::add_signal_semaphore(s.solver_queue, s.publish_signal, plan.value);
    s.solver_queue.submit(encoder.finish());
    // Recorded only after the submission, so whoever finds a pending value can count on its signal
    // being queued.
    std::lock_guard lock(s.state_lock);
    s.protocol.pending = SlotPublication{plan.target, step, plan.value};
}

// With type_bits 0b0110 and only types 0 and 2 DEVICE_LOCAL, type 0 is not allowed, type 1 is not
// local, and type 2 is returned.
std::optional<std::uint32_t> device_local_memory_type(std::uint32_t type_bits,
                                                      const VkPhysicalDeviceMemoryProperties& memory) {
    for (std::uint32_t type = 0; type < memory.memoryTypeCount && type < 32; ++type) {
        const bool allowed = (type_bits & (1u << type)) != 0;
        if (allowed && (memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) return type;
    }
    return std::nullopt;
}

std::expected<CreatedSlots, std::string> create_shared_slots(const GpuDevices& devices,
                                                             const std::vector<ModelLevelView>& views) {
    return create_shared_slots_with_memory(devices, views, gpu::vulkan_adapter(devices.adapter).memory);
}

std::expected<CreatedSlots, std::string> create_shared_slots_with_memory(
    const GpuDevices& devices, const std::vector<ModelLevelView>& views, const VkPhysicalDeviceMemoryProperties& memory) {
    if (views.empty()) return std::unexpected(std::string(kSizeError));
    std::vector<std::uint64_t> sizes;
    for (const ModelLevelView& level : views) {
        // A level without a first buffer counts as size 0 and is refused, as is 4098, which leaves
        // a remainder of 2; 4096 passes.
        const std::uint64_t size = level.fields[0] ? level.fields[0].size() : 0;
        if (size == 0 || size % 4 != 0) return std::unexpected(std::string(kSizeError));
        sizes.push_back(size);
    }
    if (devices.kind != DeviceMode::VulkanPair) return std::unexpected(std::string("Vulkan device A"));

    // Everything made below is recorded in the state at once: a failure drops it, which
    // frees what exists so far.
    auto state = std::make_shared<SharedSlotsState>();
    state->mode = devices.kind;
    state->native = gpu::vulkan_device(devices.view_device);
    state->sizes = std::move(sizes);
    state->view_device = devices.view_device;
    state->view_queue = devices.view_queue;
    state->solver_device = devices.solver_device();
    state->solver_queue = devices.solver_queue();
    // Tested before the first semaphore is made. The state's destructor then finds null semaphores
    // and no buffers, so it destroys nothing on the null device.
    if (state->native.device == VK_NULL_HANDLE) return std::unexpected(std::string("Vulkan device A"));
    auto read_signal = create_timeline(state->native);
    if (!read_signal) return std::unexpected(read_signal.error());
    state->read_signal = *read_signal;
    auto publish_signal = create_timeline(state->native);
    if (!publish_signal) return std::unexpected(publish_signal.error());
    state->publish_signal = *publish_signal;
    if (gpu::vulkan_adapter(devices.adapter).physical == VK_NULL_HANDLE)
        return std::unexpected(std::string("Vulkan adapter"));
    if (auto made = create_slot_copies(*state, devices, memory); !made) return std::unexpected(made.error());

    auto masks = read_display_masks(state->solver_device, state->solver_queue, views);
    if (!masks) return std::unexpected(masks.error());
    std::vector<SlotSource> sources;
    sources.reserve(views.size());
    for (const ModelLevelView& level : views) sources.push_back({level.fields[0], level.fields[1]});
    // Copied out first, because the order in which call arguments are evaluated is unspecified and
    // the state might already have been moved from.
    gpu::Device solver_device = state->solver_device;
    return CreatedSlots{SharedSlots(std::move(sources), std::move(state), std::move(solver_device)),
                        std::move(*masks)};
}

SlotReadGuard::SlotReadGuard(const ReadGrant& grant, std::shared_ptr<SharedSlotsState> shared)
    : copy(grant.publication.copy),
      step(grant.publication.step),
      value(grant.publication.value),
      ticket(grant.ticket),
      state(std::move(shared)),
      changed(grant.changed) {}

// The source is marked released and loses its state, so only the new guard gives the ticket back.
// Two releases would signal one ticket twice and could clear reader_active under a later reader.
SlotReadGuard::SlotReadGuard(SlotReadGuard&& other) noexcept
    : copy(other.copy),
      step(other.step),
      value(other.value),
      ticket(other.ticket),
      state(std::move(other.state)),
      changed(other.changed),
      released(std::exchange(other.released, true)) {}

SlotReadGuard::~SlotReadGuard() {
    if (state) release_shared_slot_guard(*this);
}

std::optional<SlotReadGuard> acquire_slot_guard(const std::shared_ptr<SharedSlotsState>& state) {
    std::lock_guard lock(state->state_lock);
    auto grant = grant_read(state->protocol, [&] { return publish_signal_value(*state); });
    if (!grant) return std::nullopt;
    return std::optional<SlotReadGuard>(std::in_place, *grant, state);
}

void queue_a_sync(const SharedSlotsState& state, const gpu::Queue& view_queue, std::uint64_t wait_value,
                  std::uint64_t ticket) {
    // The grant has already seen this value reached on the CPU; the wait on the queue is what
    // makes the solver queue's writes visible to the view's commands.
    if (wait_value != 0) gpu::add_wait_semaphore(view_queue, state.publish_signal, wait_value);
    gpu::add_signal_semaphore(view_queue, state.read_signal, ticket);
}

void shared_slot_unlock(SlotReadGuard& guard) {
    // Keeps the guard's destructor from signalling the ticket again. The ticket's signal must be
    // submitted before this call, since the next acquire may hand out a larger ticket at once and
    // a timeline semaphore only accepts rising values.
    guard.released = true;
    std::lock_guard lock(guard.state->state_lock);
    guard.state->protocol.reader_active = false;
}

// Has no effect on a guard that was unlocked or moved from. Without the empty submission the
// solver's next copy into this slot would wait for a ticket that nobody signals.
void release_shared_slot_guard(SlotReadGuard& guard) {
    if (guard.released || !guard.state) return;
    queue_a_sync(*guard.state, guard.state->view_queue, guard.value, guard.ticket);
    guard.state->view_queue.submit(std::span<const gpu::CommandBuffer>{});
    shared_slot_unlock(guard);
}

}  // namespace kestrum
