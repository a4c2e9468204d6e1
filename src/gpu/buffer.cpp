/*
 * Creates zero-filled Vulkan buffers and runs their CPU mapping life cycle. Creation checks the
 * usage flags and size, allocates and clears memory, and on failure reports to the device and
 * returns a handle marked invalid. A map request moves the buffer from Unmapped to Pending and
 * queues an entry on the device state, and unmap returns it to Unmapped. The buffer's mutex guards
 * the map state and the count of live ranges, while the device state's mutex guards the queued
 * writes and pending maps.
 */
#include "gpu/buffer.hpp"

#include <fmt/format.h>

#include <cstring>

#include "core/fatal_error.hpp"
#include "gpu/device.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {


namespace {

using detail::BufferImpl;
using detail::DeviceState;

// Returns the reason a usage mask is refused, or nothing when it is acceptable. Unknown bits are
// rejected before the mapping rules, so those only ever see known flags. MAP_READ | COPY_DST
// passes, but MAP_READ | MAP_WRITE fails at the first mapping rule.
std::optional<std::string> usage_error(uint32_t usage) {
    if (usage == 0) return "its usage is empty";
    if (usage & ~BufferUsage::ALL) return fmt::format("its usage has unknown bits {:#x}", usage & ~BufferUsage::ALL);
    if ((usage & BufferUsage::MAP_READ) && (usage & ~(BufferUsage::MAP_READ | BufferUsage::COPY_DST)))
        return "MAP_READ may be combined only with COPY_DST";
    if ((usage & BufferUsage::MAP_WRITE) && (usage & ~(BufferUsage::MAP_WRITE | BufferUsage::COPY_SRC)))
        return "MAP_WRITE may be combined only with COPY_SRC";
    return std::nullopt;
}

// COPY_SRC, COPY_DST and QUERY_RESOLVE need no line of their own because both transfer bits are
// set for every buffer. The finer distinction is enforced by checks against the original usage
// mask, not by Vulkan.
VkBufferUsageFlags vulkan_usage(uint32_t usage) {
    // Every buffer can be a copy target: creation zeroes it with a fill.
    VkBufferUsageFlags out = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (usage & BufferUsage::INDEX) out |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (usage & BufferUsage::VERTEX) out |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (usage & BufferUsage::UNIFORM) out |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (usage & BufferUsage::STORAGE) out |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (usage & BufferUsage::INDIRECT) out |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    return out;
}

// Allocates and zeroes the buffer's memory; an error text on failure.
std::optional<std::string> allocate(BufferImpl& b, DeviceState& state) {
    auto& core = *b.core;
    auto info = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    // Rounds up to a multiple of 4 with a minimum of 4: 0 becomes 4 and 10 becomes 12. Vulkan
    // forbids zero-sized buffers, and a whole-size fill covers only complete 4-byte words, so
    // without rounding the tail would stay unzeroed. Range checks still use the requested b.size.
    info.size = std::max<uint64_t>(4, (b.size + 3) & ~uint64_t{3});
    info.usage = vulkan_usage(b.usage);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = vkCreateBuffer(core.device, &info, nullptr, &b.buffer);
    if (r != VK_SUCCESS) {
        b.buffer = VK_NULL_HANDLE;
        return detail::vk_result_text(r);
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(core.device, b.buffer, &req);
    const bool mappable = b.usage & (BufferUsage::MAP_READ | BufferUsage::MAP_WRITE);
    std::optional<uint32_t> type;
    // Mappable buffers need host-visible, coherent memory, because nothing here flushes or
    // invalidates mapped ranges. Reading back also asks for cached memory, since CPU reads from
    // uncached memory are slow.
    if (mappable) {
        type = core.find_memory_type(req.memoryTypeBits,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                     (b.usage & BufferUsage::MAP_READ) ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : 0);
    } else {
        type = core.find_memory_type(req.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    }
    if (!type) return "no memory type fits the buffer";
    auto alloc = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = *type;
    r = vkAllocateMemory(core.device, &alloc, nullptr, &b.memory);
    if (r != VK_SUCCESS) {
        b.memory = VK_NULL_HANDLE;
        return detail::vk_result_text(r);
    }
    core.record_allocation(b.memory, b.label, req.size);
    r = vkBindBufferMemory(core.device, b.buffer, b.memory, 0);
    if (r != VK_SUCCESS) return detail::vk_result_text(r);
    // Decided by the memory type actually chosen, not by the usage flags, so a buffer without map
    // usage is also cleared by the CPU when its memory happens to be host visible. The mapping is
    // left in place, and get_mapped_range later hands out pointers into it.
    if (core.memory_type_host_visible(*type)) {
        void* ptr = nullptr;
        r = vkMapMemory(core.device, b.memory, 0, VK_WHOLE_SIZE, 0, &ptr);
        if (r != VK_SUCCESS) return detail::vk_result_text(r);
        b.host = static_cast<std::byte*>(ptr);
        std::memset(b.host, 0, info.size);
        return std::nullopt;
    }
    // Memory the CPU cannot reach is zeroed by a fill in the device's pending write commands. The
    // device mutex is held while that shared command buffer is fetched and recorded into, and the
    // barrier flag notes that a write was added.
    std::lock_guard lock(state.mutex);
    VkCommandBuffer cb = state.pending_writes_locked();
    if (cb == VK_NULL_HANDLE) return "no command buffer for zeroing the buffer";
    vkCmdFillBuffer(cb, b.buffer, 0, VK_WHOLE_SIZE, 0);
    state.pending_barrier_needed = true;
    return std::nullopt;
}

}  // namespace

std::string usage_text(uint32_t usage) {
    static constexpr std::string_view kNames[] = {"MAP_READ", "MAP_WRITE", "COPY_SRC", "COPY_DST", "INDEX",
                                                  "VERTEX",   "UNIFORM",   "STORAGE",  "INDIRECT", "QUERY_RESOLVE"};
    std::string text;
    // The position in kNames is the bit number, so the table must stay in step with the flag
    // values: 4 | 8 sets bits 2 and 3 and gives "COPY_SRC | COPY_DST".
    for (uint32_t bit = 0; bit < std::size(kNames); ++bit) {
        if (!(usage & (1u << bit))) continue;
        if (!text.empty()) text += " | ";
        text += kNames[bit];
    }
    if (const uint32_t unknown = usage & ~BufferUsage::ALL) {
        if (!text.empty()) text += " | ";
        text += fmt::format("{:#x}", unknown);
    }
    return text.empty() ? std::string("NONE") : text;
}

// Always returns a handle with an implementation behind it, even after an error, so label, size
// and usage remain readable. The valid flag is set only once allocation has succeeded entirely.
Buffer Device::create_buffer(const BufferDescriptor& d) const {
    auto b = std::make_shared<BufferImpl>();
    b->core = state_->core;
    b->state = state_;
    b->label = d.label;
    b->size = d.size;
    b->usage = d.usage;
    if (auto why = usage_error(d.usage)) {
        state_->report(ErrorFilter::Validation, fmt::format("Buffer \"{}\" is invalid: {}", d.label, *why));
        return Buffer(b);
    }
    const uint64_t limit = state_->core->limits.max_buffer_size;
    // Checked before allocate so that an oversized request never reaches the driver.
    if (d.size > limit) {
        state_->report(ErrorFilter::OutOfMemory,
                       fmt::format("Out of memory: buffer \"{}\" of {} bytes is larger than the device's largest "
                                   "buffer size of {} bytes",
                                   d.label, d.size, limit));
        return Buffer(b);
    }
    if (auto why = allocate(*b, *state_)) {
        state_->report(ErrorFilter::OutOfMemory, fmt::format("Out of memory: buffer \"{}\" of {} bytes could not be "
                                                             "allocated: {}",
                                                             d.label, d.size, *why));
        // Release what was made so far; the handle stays as an invalid buffer.
        auto invalid = std::make_shared<BufferImpl>();
        invalid->core = b->core;
        invalid->state = b->state;
        invalid->label = b->label;
        invalid->size = b->size;
        invalid->usage = b->usage;
        return Buffer(invalid);
    }
    b->valid = true;
    return Buffer(b);
}

// These accessors read through the handle without a null test, so they must not be called on a
// default-constructed Buffer. valid() makes that test itself.
uint64_t Buffer::size() const { return impl_->size; }
uint32_t Buffer::usage() const { return impl_->usage; }
const std::string& Buffer::label() const { return impl_->label; }
bool Buffer::valid() const { return impl_ && impl_->valid; }

bool Buffer::is_mapped() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->map_state == detail::MapState::Mapped;
}

// Refusals are delivered through the callback before this returns. An accepted request stores the
// callback in the buffer and queues a PendingMap tied to a submission number.
void Buffer::map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) const {
    auto fail = [&](BufferMapError e) {
        if (callback) callback(std::unexpected(e));
    };
    BufferImpl& b = *impl_;
    if (!b.valid) return fail(BufferMapError::InvalidBuffer);
    const uint32_t needed = mode == MapMode::Read ? BufferUsage::MAP_READ : BufferUsage::MAP_WRITE;
    if (!(b.usage & needed)) return fail(BufferMapError::MissingUsage);
    // Checked before the subtraction below, which would wrap around for an offset past the end.
    if (offset > b.size) return fail(BufferMapError::OutOfRange);
    if (size == 0) size = b.size - offset;
    // Applies to the resolved size too: mapping all of a 10-byte buffer with size 0 gives 10,
    // which is not a multiple of 4 and is refused.
    if (offset % 8 != 0 || size % 4 != 0) return fail(BufferMapError::Misaligned);
    if (size > b.size - offset) return fail(BufferMapError::OutOfRange);
    // The buffer holds only a weak reference to the device state, so a device that is already gone
    // is treated like a lost one.
    auto state = b.state.lock();
    if (!state || state->lost) return fail(BufferMapError::DeviceLost);
    {
        std::lock_guard lock(b.mutex);
        if (b.map_state == detail::MapState::Mapped) return fail(BufferMapError::AlreadyMapped);
        if (b.map_state == detail::MapState::Pending) return fail(BufferMapError::MapAlreadyPending);
        b.map_state = detail::MapState::Pending;
        b.map_mode = mode;
        b.map_offset = offset;
        b.map_size = size;
        b.pending_callback = std::move(callback);
    }
    {
        std::lock_guard lock(state->mutex);
        // Queue writes made before the request belong to "work before the map".
        if (state->pending_writes) state->submit_locked({}, {});
        // last_submitted is read after the flush above and under the same lock, so it includes the
        // writes just submitted. Reading it earlier would let the map complete before they had
        // finished.
        state->pending_maps.push_back(detail::PendingMap{state->last_submitted, impl_});
    }
    // Runs after both mutexes have been released.
    state->after_submit_unlocked();
}

// Offsets count from the start of the buffer, not of the mapped part. With 32 bytes mapped at
// offset 16, valid offsets run from 16 to 48, the default offset 0 is out of range, and offset 24
// with size 0 yields 24 bytes.
std::expected<MappedRange, MappedRangeError> Buffer::get_mapped_range(uint64_t offset, uint64_t size) const {
    BufferImpl& b = *impl_;
    std::lock_guard lock(b.mutex);
    if (b.map_state != detail::MapState::Mapped) return std::unexpected(MappedRangeError::NotMapped);
    const uint64_t end = b.map_offset + b.map_size;
    if (offset < b.map_offset || offset > end) return std::unexpected(MappedRangeError::OutOfRange);
    if (size == 0) size = end - offset;
    if (size > end - offset) return std::unexpected(MappedRangeError::OutOfRange);
    if (offset % 8 != 0 || size % 4 != 0) return std::unexpected(MappedRangeError::Misaligned);
    // Even an empty range counts as live. Each increment is matched by one decrement in
    // MappedRange::release, and unmap refuses to proceed until the count is back to zero.
    ++b.live_ranges;
    return MappedRange(impl_, std::span<std::byte>(b.host + offset, size));
}

void Buffer::unmap() const {
    BufferImpl& b = *impl_;
    MapCallback aborted;
    {
        std::lock_guard lock(b.mutex);
        if (b.map_state == detail::MapState::Pending) {
            // The callback is moved out under the lock but called after it is released, so it may
            // use this buffer again without deadlocking. The explicit null assignment is needed
            // because a moved-from std::function has an unspecified value.
            aborted = std::move(b.pending_callback);
            b.pending_callback = nullptr;
        } else if (b.map_state == detail::MapState::Mapped && b.live_ranges > 0) {
            throw FatalError(fmt::format("buffer \"{}\" unmapped while a mapped range of it is still in use", b.label));
        }
        b.map_state = detail::MapState::Unmapped;
    }
    if (aborted) aborted(std::unexpected(BufferMapError::Aborted));
}

MappedRange::MappedRange(std::shared_ptr<detail::BufferImpl> buffer, std::span<std::byte> bytes)
    : buffer_(std::move(buffer)), bytes_(bytes) {}

// Moving transfers the live-range count along with the pointer. The source is left with a null
// buffer, so its destructor releases nothing.
MappedRange::MappedRange(MappedRange&& other) noexcept : buffer_(std::move(other.buffer_)), bytes_(other.bytes_) {
    other.bytes_ = {};
}

MappedRange& MappedRange::operator=(MappedRange&& other) noexcept {
    if (this != &other) {
        // Gives up the range held so far first, otherwise its count would never drop and the old
        // buffer could not be unmapped.
        release();
        buffer_ = std::move(other.buffer_);
        bytes_ = other.bytes_;
        other.bytes_ = {};
    }
    return *this;
}

MappedRange::~MappedRange() { release(); }

void MappedRange::release() {
    if (!buffer_) return;
    std::lock_guard lock(buffer_->mutex);
    --buffer_->live_ranges;
    buffer_.reset();
    bytes_ = {};
}

}  // namespace kestrum::gpu
