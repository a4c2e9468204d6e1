/*
 * Creates the logical Vulkan device and runs its life: command buffer and staging reuse,
 * submission, completion tracking, error scopes and device loss. Queue writes gather in one
 * pending command buffer, which goes out ahead of the command buffers of the next submission. Each
 * submission gets the next index and a fence, and waits in in_flight until poll or retire_finished
 * sees the fence signalled and recycles what it held. Methods ending in _locked expect the state's
 * mutex to be held. User callbacks, error reports and mark_lost run after it is released, which is
 * why failures are first stored in lost_detected or submit_failure.
 */
#include "gpu/device.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "core/fatal_error.hpp"
#include "gpu/bounded_wait.hpp"
#include "gpu/instance.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

std::string_view message(BufferMapError e) {
    switch (e) {
    case BufferMapError::AlreadyMapped: return "the buffer is already mapped";
    case BufferMapError::MapAlreadyPending: return "a map of the buffer is already pending";
    case BufferMapError::MissingUsage: return "the buffer was not created with the usage this map mode needs";
    case BufferMapError::Misaligned: return "the map offset must be a multiple of 8 and the size a multiple of 4";
    case BufferMapError::OutOfRange: return "the map range lies outside the buffer";
    case BufferMapError::InvalidBuffer: return "the buffer is invalid";
    case BufferMapError::Aborted: return "the map was aborted by unmap before it completed";
    case BufferMapError::DeviceLost: return "the device is lost";
    }
    return "unknown map error";
}

std::string_view message(MappedRangeError e) {
    switch (e) {
    case MappedRangeError::NotMapped: return "the buffer is not mapped";
    case MappedRangeError::OutOfRange: return "the range lies outside the mapped range";
    case MappedRangeError::Misaligned: return "the range offset must be a multiple of 8 and its size a multiple of 4";
    }
    return "unknown mapped range error";
}

std::string_view message(PollError e) {
    switch (e) {
    case PollError::DeviceLost: return "the device is lost";
    }
    return "unknown poll error";
}

namespace detail {

// 4 MiB. It is the smallest size of a staging chunk and the only size kept for reuse.
constexpr uint64_t staging_chunk_size = 4ull << 20;

// Finished staging chunks kept for the next writes. Uploads of a run come in bursts (a model,
// a new grid), so performance keeps a burst's worth ready and memory usage keeps one chunk
// for the small writes of every frame.
constexpr std::size_t spare_staging_chunks(MemoryHint hint) { return hint == MemoryHint::Performance ? 8 : 1; }

// Opens a buffer for a single submission, which fits the pool: buffers are reset before they are
// handed out again.
void begin_command_buffer(VkCommandBuffer cb) {
    auto begin = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    // Work of earlier command buffers must be visible to this one.
    record_global_barrier(cb);
}

// Makes all earlier device writes visible to every later read and write, whatever the stage. It is
// a full stall between the two sides, traded for not tracking individual resources.
void record_global_barrier(VkCommandBuffer cb) {
    auto barrier = vk_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
}

// Makes device writes available to reads by the CPU. Waiting on a fence alone does not do this, so
// it must be recorded before the work whose results are read through mapped memory is submitted.
void record_host_barrier(VkCommandBuffer cb) {
    auto barrier = vk_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                         0, nullptr);
}

NativeDevice::~NativeDevice() {
    if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
}

// Returns the shared record of a family's queue, or null if the device was not created with that
// family. Everyone asking for the same family gets the same NativeQueue and so the same mutex,
// which Vulkan's rule of one thread at a time per queue depends on.
std::shared_ptr<NativeQueue> NativeDevice::queue(uint32_t family) {
    if (std::find(queue_families.begin(), queue_families.end(), family) == queue_families.end()) return nullptr;
    std::lock_guard lock(queues_mutex);
    auto& slot = queues[family];
    if (!slot) {
        slot = std::make_shared<NativeQueue>();
        slot->family = family;
        vkGetDeviceQueue(device, family, 0, &slot->queue);
    }
    return slot;
}

// The VkDevice itself goes with `native`, after the objects of this interface device.
DeviceCore::~DeviceCore() {
    if (device == VK_NULL_HANDLE) return;
    // Destroying a pool frees its command buffer too. Only pools on the free list are reached, so
    // buffers still in use must have been recycled by now; DeviceState's destructor does that for
    // those it holds.
    for (auto& cb : free_command_buffers) vkDestroyCommandPool(device, cb.pool, nullptr);
    for (auto& [key, pass] : render_passes) vkDestroyRenderPass(device, pass, nullptr);
}

// Picks the first memory type that is allowed by type_bits and has both the required and the
// preferred flags. Failing that, it returns the first with the required flags alone, or nullopt.
// If types 1 and 3 both meet the requirement but only 3 has the preferred flags, the result is 3;
// with no preferred flags it is 1.
std::optional<uint32_t> DeviceCore::find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags required,
                                                     VkMemoryPropertyFlags preferred) const {
    const auto& mem = adapter->memory;
    std::optional<uint32_t> fallback;
    for (uint32_t i = 0; i < mem.memoryTypeCount; ++i) {
        if (!(type_bits & (1u << i))) continue;
        const auto flags = mem.memoryTypes[i].propertyFlags;
        if ((flags & required) != required) continue;
        if ((flags & preferred) == preferred) return i;
        if (!fallback) fallback = i;
    }
    return fallback;
}

bool DeviceCore::memory_type_host_visible(uint32_t type) const {
    return adapter->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
}

// Hands out a recycled command buffer or creates one with a pool of its own. One pool per buffer
// lets threads record at the same time, since Vulkan forbids concurrent use of a pool, and lets
// recycling reset the whole pool. On failure both handles are null, so callers test `buffer`.
PooledCommandBuffer DeviceCore::acquire_command_buffer() {
    {
        std::lock_guard lock(pool_mutex);
        if (!free_command_buffers.empty()) {
            auto cb = free_command_buffers.back();
            free_command_buffers.pop_back();
            return cb;
        }
    }
    PooledCommandBuffer out;
    auto pool_info = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool_info.queueFamilyIndex = queue_family;
    if (vkCreateCommandPool(device, &pool_info, nullptr, &out.pool) != VK_SUCCESS) return {};
    auto alloc = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    alloc.commandPool = out.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(device, &alloc, &out.buffer) != VK_SUCCESS) {
        vkDestroyCommandPool(device, out.pool, nullptr);
        return {};
    }
    return out;
}

// The GPU must have finished with the buffer, or never have received it, because resetting a pool
// with pending work is invalid. The reset happens before the buffer is listed, so another thread
// can only pick up a clean one.
void DeviceCore::recycle_command_buffer(PooledCommandBuffer cb) {
    if (cb.pool == VK_NULL_HANDLE) return;
    vkResetCommandPool(device, cb.pool, 0);
    std::lock_guard lock(pool_mutex);
    free_command_buffers.push_back(cb);
}

namespace {

// Creates a mapped upload buffer with memory of its own, or returns nullopt after undoing the
// steps already taken. Asking for host-coherent memory means that writes through `data` need no
// explicit flush.
std::optional<StagingChunk> make_chunk(DeviceCore& core, uint64_t size) {
    StagingChunk c;
    c.size = size;
    auto info = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(core.device, &info, nullptr, &c.buffer) != VK_SUCCESS) return std::nullopt;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(core.device, c.buffer, &req);
    auto type = core.find_memory_type(req.memoryTypeBits,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
    auto alloc = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = req.size;
    // The 0 is a filler that never reaches Vulkan: the condition below tests `type` first and
    // skips the allocation when it is empty.
    alloc.memoryTypeIndex = type.value_or(0);
    void* ptr = nullptr;
    if (!type || vkAllocateMemory(core.device, &alloc, nullptr, &c.memory) != VK_SUCCESS ||
        vkBindBufferMemory(core.device, c.buffer, c.memory, 0) != VK_SUCCESS ||
        vkMapMemory(core.device, c.memory, 0, VK_WHOLE_SIZE, 0, &ptr) != VK_SUCCESS) {
        // Freeing memory also unmaps it, so no separate unmap is needed, here or in free_chunk.
        if (c.memory) vkFreeMemory(core.device, c.memory, nullptr);
        vkDestroyBuffer(core.device, c.buffer, nullptr);
        return std::nullopt;
    }
    c.data = static_cast<std::byte*>(ptr);
    // Listed with the resources: the kept chunks are the device's memory as much as they are.
    core.record_allocation(c.memory, "queue write staging", req.size);
    return c;
}

}  // namespace

// Undoes make_chunk, including its entry in the allocation list. The entry is removed before the
// memory is freed, so the handle cannot be reused by a new allocation while the old entry still
// stands. The GPU must be done with the chunk.
void DeviceState::free_chunk(StagingChunk& chunk) {
    core->forget_allocation(chunk.memory);
    vkDestroyBuffer(core->device, chunk.buffer, nullptr);
    vkFreeMemory(core->device, chunk.memory, nullptr);
    chunk = {};
}

DeviceState::~DeviceState() {
    if (!core || core->device == VK_NULL_HANDLE) return;
    {
        // Only this device's queue: another interface device may be using the VkDevice's others.
        std::lock_guard lock(core->native_queue->mutex);
        vkQueueWaitIdle(core->queue);
    }
    // The idle wait above has finished all submitted work, so these can be released without
    // looking at their fences. Command buffers go back to the core, which destroys their pools
    // later.
    for (auto& f : in_flight) {
        for (auto& cb : f.command_buffers) core->recycle_command_buffer(cb);
        for (auto& c : f.staging) free_chunk(c);
        vkDestroyFence(core->device, f.fence, nullptr);
    }
    in_flight.clear();
    if (pending_writes) core->recycle_command_buffer(*pending_writes);
    for (auto& c : pending_staging) free_chunk(c);
    for (auto& c : free_staging) free_chunk(c);
    // Maps that never completed still get their callback, with DeviceLost, so that a caller
    // waiting for an answer receives one. The callback is moved out under the buffer's mutex and
    // called after it is released.
    for (auto& m : pending_maps) {
        MapCallback cb;
        {
            std::lock_guard lock(m.buffer->mutex);
            m.buffer->map_state = MapState::Unmapped;
            cb = std::move(m.buffer->pending_callback);
        }
        if (cb) cb(std::unexpected(BufferMapError::DeviceLost));
    }
    for (VkFence f : free_fences) vkDestroyFence(core->device, f, nullptr);
    for (VkFence f : retired_fences) vkDestroyFence(core->device, f, nullptr);
}

// Delivers an error to the innermost scope of this thread with a matching filter, or else to the
// uncaptured callback or stderr. With scopes Validation and then OutOfMemory open, a validation
// error passes over the inner one and lands in the outer.
void DeviceState::report(ErrorFilter type, std::string message) {
    UncapturedErrorCallback callback;
    {
        std::lock_guard lock(error_mutex);
        auto it = scopes.find(std::this_thread::get_id());
        if (it != scopes.end()) {
            for (auto scope = it->second.rbegin(); scope != it->second.rend(); ++scope) {
                if (scope->filter != type) continue;
                // A scope keeps only its first error; later ones of the same kind are swallowed,
                // not passed on to an outer scope.
                if (!scope->error) scope->error = Error{type, std::move(message)};
                return;
            }
        }
        // The callback is copied so that it can run without error_mutex held; otherwise a callback
        // that opens a scope or replaces the handler would block on the same mutex.
        callback = uncaptured;
    }
    const Error error{type, std::move(message)};
    if (callback) {
        callback(error);
    } else {
        std::fprintf(stderr, "kestrum: uncaptured GPU error on device \"%s\": %s\n", label.c_str(),
                     error.message.c_str());
    }
}

void DeviceState::mark_lost(DeviceLostReason reason, const std::string& message) {
    // The exchange lets a single caller through, so the loss callback fires at most once even if
    // several threads notice the loss together. If destroy() comes first, a later driver loss is
    // not announced.
    if (lost.exchange(true)) return;
    std::vector<PendingMap> maps;
    {
        std::lock_guard lock(mutex);
        // Swapping the list out means each pending map is answered by one owner, and its callback
        // can run without the state's mutex.
        maps.swap(pending_maps);
    }
    for (auto& m : maps) {
        MapCallback cb;
        {
            std::lock_guard lock(m.buffer->mutex);
            m.buffer->map_state = MapState::Unmapped;
            cb = std::move(m.buffer->pending_callback);
        }
        if (cb) cb(std::unexpected(BufferMapError::DeviceLost));
    }
    DeviceLostCallback callback;
    {
        std::lock_guard lock(error_mutex);
        callback = lost_callback;
    }
    if (callback) {
        callback(reason, message);
    } else if (reason != DeviceLostReason::Destroyed) {
        std::fprintf(stderr, "kestrum: GPU device \"%s\" lost: %s\n", label.c_str(), message.c_str());
    }
}

// Returns the open command buffer that gathers queue writes, starting one if there is none. The
// result is null when no command buffer could be made.
VkCommandBuffer DeviceState::pending_writes_locked() {
    if (!pending_writes) {
        auto cb = core->acquire_command_buffer();
        if (cb.buffer == VK_NULL_HANDLE) return VK_NULL_HANDLE;
        begin_command_buffer(cb.buffer);
        pending_writes = cb;
        // begin_command_buffer has just recorded a global barrier, so an older request for one is
        // already met.
        pending_barrier_needed = false;
    }
    if (pending_barrier_needed) {
        record_global_barrier(pending_writes->buffer);
        pending_barrier_needed = false;
    }
    return pending_writes->buffer;
}

// Reserves staging space and returns the chunk with the offset to write at, or nullopt if memory
// runs out. The pointer refers into pending_staging, so it must be used before that list changes.
std::optional<std::pair<StagingChunk*, uint64_t>> DeviceState::staging_locked(uint64_t size) {
    // Rounds up to a multiple of 16, so 20 bytes take 32 and the next reservation in the chunk
    // starts on a 16-byte boundary again.
    const uint64_t aligned = (size + 15) & ~uint64_t{15};
    if (!pending_staging.empty()) {
        // Only the newest chunk is tried. Space left in older ones stays unused until their
        // submission has finished.
        auto& c = pending_staging.back();
        if (c.size - c.used >= aligned) {
            const uint64_t at = c.used;
            c.used += aligned;
            return std::pair{&c, at};
        }
    }
    // Free chunks all have the standard size, so a size up to 4 MiB fits, and rounding cannot push
    // it over because 4 MiB is itself a multiple of 16. A larger request gets a chunk of its own.
    if (size <= staging_chunk_size && !free_staging.empty()) {
        pending_staging.push_back(free_staging.back());
        free_staging.pop_back();
    } else {
        auto c = make_chunk(*core, std::max(staging_chunk_size, aligned));
        if (!c) return std::nullopt;
        pending_staging.push_back(*c);
    }
    auto& c = pending_staging.back();
    c.used = aligned;
    return std::pair{&c, uint64_t{0}};
}

namespace {

// The one vkQueueSubmit: the command buffers, then the fence; the queue's pending timeline
// waits hold the whole submission, and its pending signals (after the binary `signal`
// for presentation, if any) fire when it has finished. Both lists are empty afterwards.
VkResult submit_to_queue(NativeQueue& queue, const std::vector<VkCommandBuffer>& command_buffers,
                         VkSemaphore signal, VkFence fence) {
    // Both list mutexes stay locked until the lists are cleared, so a semaphore added by another
    // thread falls wholly into this submission or the next. The order is signals, waits, then the
    // queue's own mutex; keep it elsewhere to avoid a deadlock.
    std::lock_guard signals_lock(queue.signal_mutex);
    std::lock_guard waits_lock(queue.wait_mutex);
    std::vector<VkSemaphore> signals;
    std::vector<uint64_t> signal_values;
    if (signal != VK_NULL_HANDLE) {
        signals.push_back(signal);
        // The filler keeps the two arrays parallel: Vulkan pairs signal value i with semaphore i,
        // so leaving it out would shift all the timeline values by one.
        signal_values.push_back(0);  // a binary semaphore's value is ignored
    }
    signals.insert(signals.end(), queue.signal_semaphores.begin(), queue.signal_semaphores.end());
    signal_values.insert(signal_values.end(), queue.signal_values.begin(), queue.signal_values.end());

    auto timeline = vk_info<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    timeline.waitSemaphoreValueCount = static_cast<uint32_t>(queue.wait_values.size());
    timeline.pWaitSemaphoreValues = queue.wait_values.data();
    timeline.signalSemaphoreValueCount = static_cast<uint32_t>(signal_values.size());
    timeline.pSignalSemaphoreValues = signal_values.data();
    auto submit = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    const bool timeline_entries = !queue.wait_semaphores.empty() || !queue.signal_semaphores.empty();
    if (timeline_entries) submit.pNext = &timeline;
    submit.waitSemaphoreCount = static_cast<uint32_t>(queue.wait_semaphores.size());
    submit.pWaitSemaphores = queue.wait_semaphores.data();
    submit.pWaitDstStageMask = queue.wait_stages.data();
    submit.commandBufferCount = static_cast<uint32_t>(command_buffers.size());
    submit.pCommandBuffers = command_buffers.data();
    submit.signalSemaphoreCount = static_cast<uint32_t>(signals.size());
    submit.pSignalSemaphores = signals.data();
    VkResult r = VK_SUCCESS;
    {
        std::lock_guard queue_lock(queue.mutex);
        r = vkQueueSubmit(queue.queue, 1, &submit, fence);
    }
    // Cleared whatever the result was, so a failed submission uses up its waits and signals and
    // they are not carried into the next one.
    queue.wait_semaphores.clear();
    queue.wait_values.clear();
    queue.wait_stages.clear();
    queue.signal_semaphores.clear();
    queue.signal_values.clear();
    return r;
}

}  // namespace

// Submits the pending writes followed by cbs, and keeps `keep` alive until the GPU is done with
// them. Returns the new index. On failure it returns the previous index, drops everything handed
// in and leaves the cause in lost_detected or submit_failure, so callers must run
// after_submit_unlocked once the mutex is released.
SubmissionIndex DeviceState::submit_locked(std::vector<PooledCommandBuffer> cbs,
                                           std::vector<std::shared_ptr<void>> keep, VkSemaphore signal) {
    InFlight entry;
    std::vector<VkCommandBuffer> raw;
    raw.reserve(cbs.size() + 1);
    if (pending_writes) {
        // The pending buffer goes first, so writes queued before this submission are seen by its
        // commands. The host barrier is its last command, after all the recorded writes.
        record_host_barrier(pending_writes->buffer);
        vkEndCommandBuffer(pending_writes->buffer);
        raw.push_back(pending_writes->buffer);
        entry.command_buffers.push_back(*pending_writes);
        entry.staging = std::move(pending_staging);
        entry.keep_alive = std::move(pending_keep_alive);
        // A moved-from container has no promised content, so both lists are emptied explicitly
        // before new writes use them.
        pending_staging.clear();
        pending_keep_alive.clear();
        pending_writes.reset();
    }
    for (auto& cb : cbs) {
        raw.push_back(cb.buffer);
        entry.command_buffers.push_back(cb);
    }
    if (entry.keep_alive.empty()) {
        entry.keep_alive = std::move(keep);
    } else {
        for (auto& k : keep) entry.keep_alive.push_back(std::move(k));
    }
    const SubmissionIndex index = last_submitted + 1;
    entry.fence = acquire_fence_locked();
    const VkResult r = entry.fence == VK_NULL_HANDLE ? VK_ERROR_OUT_OF_HOST_MEMORY
                                                     : submit_to_queue(*core->native_queue, raw, signal, entry.fence);
    if (r != VK_SUCCESS) {
        // A fence from a refused submission was never signalled, so it can return to the free list
        // without a reset.
        if (entry.fence != VK_NULL_HANDLE) free_fences.push_back(entry.fence);
        for (auto& cb : entry.command_buffers) core->recycle_command_buffer(cb);
        for (auto& c : entry.staging) free_chunk(c);
        if (r == VK_ERROR_DEVICE_LOST) lost_detected = true;
        else submit_failure = vk_result_text(r);
        return last_submitted;
    }
    // The index advances only on success. Indices in in_flight therefore have no gaps, which
    // completed_index_locked needs.
    last_submitted = index;
    entry.index = index;
    in_flight.push_back(std::move(entry));
    return index;
}

// Passes on the failures that submit_locked stored. The mutex must not be held here, because
// mark_lost and the swap below both take it, and user callbacks may run.
void DeviceState::after_submit_unlocked() {
    if (lost_detected.exchange(false)) mark_lost(DeviceLostReason::Unknown, "the driver reported the device lost");
    std::string failure;
    {
        std::lock_guard lock(mutex);
        failure.swap(submit_failure);
    }
    if (!failure.empty()) report(ErrorFilter::OutOfMemory, fmt::format("Queue submission failed: {}", failure));
}

// Returns an unsignalled fence: new ones start that way, and recycled ones have been reset before
// reaching the free list. Null means that creation failed.
VkFence DeviceState::acquire_fence_locked() {
    if (!free_fences.empty()) {
        VkFence f = free_fences.back();
        free_fences.pop_back();
        return f;
    }
    VkFence f = VK_NULL_HANDLE;
    auto info = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (vkCreateFence(core->device, &info, nullptr, &f) != VK_SUCCESS) return VK_NULL_HANDLE;
    return f;
}

// Finds the last index up to which everything is finished by stopping at the first fence that is
// not signalled. With 5, 6 and 7 in flight and only 5 and 7 signalled, the result is 5. With
// nothing unfinished it is last_submitted.
SubmissionIndex DeviceState::completed_index_locked() {
    for (const auto& f : in_flight) {
        const VkResult r = vkGetFenceStatus(core->device, f.fence);
        if (r == VK_SUCCESS) continue;
        // The loss is only noted here, since mark_lost takes the mutex the caller is holding.
        if (r == VK_ERROR_DEVICE_LOST) lost_detected = true;
        return f.index - 1;
    }
    return last_submitted;
}

// Removes finished submissions from the front of in_flight and sorts out their staging and fences
// under the lock. Their command buffers and kept objects are returned, so that release_finished
// can deal with them after unlocking.
std::vector<InFlight> DeviceState::take_finished_locked(SubmissionIndex completed) {
    std::vector<InFlight> finished;
    while (!in_flight.empty() && in_flight.front().index <= completed) {
        auto& f = in_flight.front();
        retired_fences.push_back(f.fence);
        for (auto& c : f.staging) {
            // Only chunks of the standard size are kept, up to the number the memory hint allows;
            // staging_locked counts on that size. Oversized and surplus chunks are freed at once.
            if (c.size == staging_chunk_size && free_staging.size() < spare_staging_chunks(core->memory_hint)) {
                c.used = 0;
                free_staging.push_back(c);
            } else {
                free_chunk(c);
            }
        }
        f.staging.clear();
        finished.push_back(std::move(f));
        in_flight.pop_front();
    }
    // poll waits on fence handles without the mutex, so resetting one now could make another
    // thread wait on a fence that is no longer signalled. Retired fences therefore pile up until
    // no waiter is left and are then reset together.
    if (waiters == 0 && !retired_fences.empty()) {
        vkResetFences(core->device, static_cast<uint32_t>(retired_fences.size()), retired_fences.data());
        free_fences.insert(free_fences.end(), retired_fences.begin(), retired_fences.end());
        retired_fences.clear();
    }
    return finished;
}

// Call without the mutex: dropping the last reference to a kept object runs its destructor here.
void DeviceState::release_finished(std::vector<InFlight>& finished) {
    for (auto& f : finished)
        for (auto& cb : f.command_buffers) core->recycle_command_buffer(cb);
    finished.clear();  // releases the objects the finished work kept alive
}

// Frees what finished submissions held, without blocking and without completing maps or work-done
// callbacks. Those stay queued for poll, which still finds them because completed_index_locked
// also counts submissions that have already left in_flight.
void DeviceState::retire_finished() {
    if (lost) return;
    std::vector<InFlight> finished;
    {
        std::lock_guard lock(mutex);
        if (in_flight.empty()) return;
        finished = take_finished_locked(completed_index_locked());
    }
    if (lost_detected.exchange(false)) mark_lost(DeviceLostReason::Unknown, "the driver reported the device lost");
    release_finished(finished);
}

// Optionally waits, then collects finished work, completes maps and runs callbacks. A timeout is
// not an error: whatever did finish is still collected, and *timed_out tells the caller. That flag
// is written only if there was a fence to wait for, so the caller must initialise it.
std::expected<PollStatus, PollError> DeviceState::poll(Maintain maintain, std::uint64_t timeout_ns,
                                                       bool* timed_out) {
    if (maintain.kind != Maintain::Kind::Poll && !lost) {
        std::vector<VkFence> fences;
        {
            std::lock_guard lock(mutex);
            // Pending writes are submitted before the target is chosen, so a full wait covers them
            // too.
            if (pending_writes) submit_locked({}, {});
            // A requested index beyond the last submission is cut back to it: asking for 12 when 9
            // is the newest waits for 9.
            const SubmissionIndex target = maintain.kind == Maintain::Kind::Wait
                                               ? last_submitted
                                               : std::min(maintain.index, last_submitted);
            for (const auto& f : in_flight)
                if (f.index <= target) fences.push_back(f.fence);
            // Fences stay unrecycled while anyone waits on them.
            if (!fences.empty()) ++waiters;
        }
        after_submit_unlocked();
        if (!fences.empty()) {
            const VkResult r = vkWaitForFences(core->device, static_cast<uint32_t>(fences.size()), fences.data(),
                                               VK_TRUE, timeout_ns);
            if (r == VK_ERROR_DEVICE_LOST) lost_detected = true;
            if (timed_out) *timed_out = r == VK_TIMEOUT;
            std::lock_guard lock(mutex);
            --waiters;
        }
    }
    if (lost_detected.exchange(false)) mark_lost(DeviceLostReason::Unknown, "the driver reported the device lost");
    if (lost) return std::unexpected(PollError::DeviceLost);

    std::vector<InFlight> finished;
    std::vector<PendingMap> maps;
    std::vector<WorkDone> done;
    bool queue_empty = false;
    {
        std::lock_guard lock(mutex);
        const SubmissionIndex completed = completed_index_locked();
        finished = take_finished_locked(completed);
        // Entries still waiting are moved to the front and stay; the tail from split_maps on is
        // moved out and erased. The index is compared with `completed` from this same locked
        // section, so fences and maps agree.
        auto split_maps = std::partition(pending_maps.begin(), pending_maps.end(),
                                         [&](const PendingMap& m) { return m.index > completed; });
        maps.assign(std::make_move_iterator(split_maps), std::make_move_iterator(pending_maps.end()));
        pending_maps.erase(split_maps, pending_maps.end());
        // The stable variant keeps work-done callbacks in the order they were registered.
        auto split_done = std::stable_partition(work_done.begin(), work_done.end(),
                                                [&](const WorkDone& w) { return w.index > completed; });
        done.assign(std::make_move_iterator(split_done), std::make_move_iterator(work_done.end()));
        work_done.erase(split_done, work_done.end());
        // Writes recorded but not yet submitted count as outstanding work, so a plain poll, which
        // does not submit them, reports a queue that is not empty.
        queue_empty = completed >= last_submitted && !pending_writes;
    }
    release_finished(finished);
    for (auto& m : maps) {
        MapCallback cb;
        {
            std::lock_guard lock(m.buffer->mutex);
            // The map may have been aborted between leaving the state's mutex and taking the
            // buffer's. Its state is then no longer Pending, and it must not be turned into
            // Mapped.
            if (m.buffer->map_state != MapState::Pending) continue;
            m.buffer->map_state = MapState::Mapped;
            cb = std::move(m.buffer->pending_callback);
            m.buffer->pending_callback = nullptr;
        }
        if (cb) cb({});
    }
    for (auto& w : done)
        if (w.callback) w.callback();
    return PollStatus{queue_empty};
}

namespace {

// Each family once, in the order first asked: a family has its queue once however often it
// was requested.
std::vector<VkDeviceQueueCreateInfo> distinct_families(const std::vector<VkDeviceQueueCreateInfo>& requests) {
    // Vulkan rejects a device request that lists the same family twice. The first request wins,
    // with its queue count and priorities, and later ones for that family are dropped.
    std::vector<VkDeviceQueueCreateInfo> out;
    for (const auto& r : requests) {
        const bool seen = std::any_of(out.begin(), out.end(), [&](const VkDeviceQueueCreateInfo& o) {
            return o.queueFamilyIndex == r.queueFamilyIndex;
        });
        if (!seen) out.push_back(r);
    }
    return out;
}

// Looks up a function for this particular device, which skips the loader's dispatch. Vulkan
// returns null for a function the device does not offer.
template <class F>
void load_function(VkDevice device, const char* name, F& out) {
    out = reinterpret_cast<F>(vkGetDeviceProcAddr(device, name));
}

VulkanDeviceFunctions device_functions(VkDevice device) {
    VulkanDeviceFunctions f;
    load_function(device, "vkCreateSemaphore", f.create_semaphore);
    load_function(device, "vkDestroySemaphore", f.destroy_semaphore);
    load_function(device, "vkWaitSemaphores", f.wait_semaphores);
    load_function(device, "vkGetSemaphoreCounterValue", f.get_semaphore_counter_value);
    load_function(device, "vkCreateBuffer", f.create_buffer);
    load_function(device, "vkDestroyBuffer", f.destroy_buffer);
    load_function(device, "vkGetBufferMemoryRequirements", f.get_buffer_memory_requirements);
    load_function(device, "vkAllocateMemory", f.allocate_memory);
    load_function(device, "vkFreeMemory", f.free_memory);
    load_function(device, "vkBindBufferMemory", f.bind_buffer_memory);
    return f;
}

}  // namespace

// Opens the VkDevice and builds the core and state around it. The features, queue and extension
// structs are chained by pointers to locals, so they must all stay in scope until vkCreateDevice
// returns.
std::expected<std::shared_ptr<DeviceState>, std::string> create_device_state(
    const std::shared_ptr<AdapterState>& adapter, const DeviceDescriptor& descriptor,
    const VulkanDeviceOpenHook* hook) {
    const bool f16 = descriptor.required_features.contains(Feature::ShaderF16);
    const float priority = 1.0f;
    auto queue_info = vk_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueFamilyIndex = adapter->queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;

    // This struct joins the chain only if the adapter supports the extension. Without it the chain
    // is features, f11, f12; with it, `zero` hangs off f12.
    auto zero = vk_info<VkPhysicalDeviceZeroInitializeWorkgroupMemoryFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ZERO_INITIALIZE_WORKGROUP_MEMORY_FEATURES_KHR);
    zero.shaderZeroInitializeWorkgroupMemory = VK_TRUE;
    auto f12 = vk_info<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    f12.shaderFloat16 = f16;
    // Core in Vulkan 1.2: the two-device mode orders its queues with timeline semaphores.
    f12.timelineSemaphore = VK_TRUE;
    auto f11 = vk_info<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    f11.storageBuffer16BitAccess = f16;
    f11.uniformAndStorageBuffer16BitAccess = f16;
    f11.pNext = &f12;
    auto features = vk_info<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    // Out-of-bounds accesses of a buffer stay inside it, as WebGPU promises.
    features.features.robustBufferAccess = adapter->robust_buffer_access;
    features.pNext = &f11;
    std::vector<const char*> extensions;
    if (adapter->has_swapchain_extension) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (adapter->zero_init_supported) {
        extensions.push_back(VK_KHR_ZERO_INITIALIZE_WORKGROUP_MEMORY_EXTENSION_NAME);
        f12.pNext = &zero;
    }

    std::vector<VkDeviceQueueCreateInfo> queue_requests{queue_info};
    // The hook may add queue families and extensions before the device is created. It must leave
    // the adapter's own family in the list, because the core's queue is fetched from that family
    // below and queue() returns null for one that was not requested.
    if (hook && *hook) (*hook)(queue_requests, extensions);
    queue_requests = distinct_families(queue_requests);

    auto info = vk_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    info.pNext = &features;
    info.queueCreateInfoCount = static_cast<uint32_t>(queue_requests.size());
    info.pQueueCreateInfos = queue_requests.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();

    auto native = std::make_shared<NativeDevice>();
    const VkResult r = vkCreateDevice(adapter->physical, &info, nullptr, &native->device);
    if (r != VK_SUCCESS) {
        // Vulkan does not promise the handle's value after a failure, and NativeDevice's
        // destructor destroys any handle that is not null.
        native->device = VK_NULL_HANDLE;
        return std::unexpected(fmt::format("Vulkan device creation failed on \"{}\": {}", adapter->info.name,
                                           vk_result_text(r)));
    }
    native->functions = device_functions(native->device);
    for (const auto& q : queue_requests) native->queue_families.push_back(q.queueFamilyIndex);

    auto core = std::make_shared<DeviceCore>();
    core->adapter = adapter;
    core->native = native;
    core->device = native->device;
    core->queue_family = adapter->queue_family;
    core->native_queue = native->queue(adapter->queue_family);
    core->queue = core->native_queue->queue;
    core->extensions.assign(extensions.begin(), extensions.end());
    core->features = descriptor.required_features;
    // A property of the device, not something to switch on: it comes with 16-bit floats.
    if (f16 && adapter->features.contains(Feature::ShaderF16RoundToNearestEven))
        core->features.insert(Feature::ShaderF16RoundToNearestEven);
    // Without requested limits the device gets everything the adapter offers, whereas features are
    // only those asked for.
    core->limits = descriptor.required_limits.value_or(adapter->limits);
    core->zero_init_workgroup_memory = adapter->zero_init_supported;
    core->memory_hint = descriptor.memory_hint;

    auto state = std::make_shared<DeviceState>();
    state->core = core;
    state->label = descriptor.label;
    return state;
}

}  // namespace detail

Queue Device::queue() const { return Queue(state_); }
Features Device::features() const { return state_->core->features; }
Limits Device::limits() const { return state_->core->limits; }
const AdapterInfo& Device::adapter_info() const { return state_->core->adapter->info; }
const std::string& Device::label() const { return state_->label; }

// Scopes are kept per thread, so a scope catches only errors reported on the thread that opened it
// and must be popped there.
void Device::push_error_scope(ErrorFilter filter) const {
    std::lock_guard lock(state_->error_mutex);
    state_->scopes[std::this_thread::get_id()].push_back(detail::ErrorScope{filter, std::nullopt});
}

// Closes the innermost scope of this thread and returns its error, if it caught one. Calling it
// with no open scope is a programming error and throws.
std::optional<Error> Device::pop_error_scope() const {
    std::lock_guard lock(state_->error_mutex);
    auto it = state_->scopes.find(std::this_thread::get_id());
    if (it == state_->scopes.end() || it->second.empty())
        throw FatalError("pop_error_scope called with no error scope open on this thread");
    auto error = std::move(it->second.back().error);
    it->second.pop_back();
    // A thread's entry goes away with its last scope, so the map does not grow with every
    // short-lived thread that once used scopes.
    if (it->second.empty()) state_->scopes.erase(it);
    return error;
}

void Device::on_uncaptured_error(UncapturedErrorCallback callback) const {
    std::lock_guard lock(state_->error_mutex);
    state_->uncaptured = std::move(callback);
}

void Device::set_device_lost_callback(DeviceLostCallback callback) const {
    std::lock_guard lock(state_->error_mutex);
    state_->lost_callback = std::move(callback);
}

bool Device::is_lost() const { return state_->lost; }

// Lists the allocations recorded with the core and adds up their sizes. The lock is held
// throughout, so the total always matches the list.
std::optional<AllocatorReport> Device::generate_allocator_report() const {
    detail::DeviceCore& core = *state_->core;
    AllocatorReport report;
    std::lock_guard lock(core.allocation_mutex);
    report.allocations.reserve(core.allocations.size());
    for (const auto& [memory, entry] : core.allocations) {
        report.allocations.push_back(entry);
        report.total_allocated_bytes += entry.size;
    }
    report.total_reserved_bytes = report.total_allocated_bytes;
    return report;
}

void Device::destroy() const {
    {
        // The state's mutex comes before the queue's, the same order as in submit_locked. Both are
        // released before mark_lost, which takes the state's mutex again.
        std::lock_guard lock(state_->mutex);
        std::lock_guard queue_lock(state_->core->native_queue->mutex);
        vkQueueWaitIdle(state_->core->queue);
    }
    // Marks the device as lost but destroys no Vulkan objects; those go when the last owner of the
    // state lets go. From here on poll returns DeviceLost.
    state_->mark_lost(DeviceLostReason::Destroyed, "the device was destroyed");
}

std::expected<PollStatus, PollError> Device::poll(Maintain maintain) const { return state_->poll(maintain); }

// Waits for all submitted work, but no longer than `limit`, and maps poll's outcome to three
// cases.
BoundedWait wait_within(const Device& device, std::chrono::nanoseconds limit) {
    bool timed_out = false;
    // A negative limit becomes 0, which is just a check. Cast directly, -1 would turn into the
    // largest 64-bit value and wait practically forever.
    const auto timeout_ns = static_cast<std::uint64_t>(std::max<std::chrono::nanoseconds::rep>(limit.count(), 0));
    const auto polled = device.state(detail::Internal{})->poll(Maintain::wait(), timeout_ns, &timed_out);
    if (!polled) return BoundedWait::DeviceLost;
    return timed_out ? BoundedWait::TimedOut : BoundedWait::Done;
}

}  // namespace kestrum::gpu
