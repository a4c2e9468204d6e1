/*
 * Turns a driver pipeline cache into bytes that can be stored, and such bytes back into a cache.
 * PipelineCache::data() puts a 24-byte wrapper before the driver's data, and
 * Device::create_pipeline_cache() passes the bytes through usable_payload(), which strips that
 * wrapper once its checks hold. Data that fails a check counts as no data, so the cache starts
 * empty and no error is reported. The writing and reading sides share the wrapper layout and must
 * change together.
 */
#include "gpu/pipeline_cache.hpp"

#include <fmt/format.h>

#include <cstring>

#include "gpu/device.hpp"
#include "gpu/instance.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {


namespace {

// Our wrapper around the driver's data: magic, payload size and a hash of the
// payload, so that a truncated or damaged file never reaches the driver.
constexpr char magic[8] = {'K', 'S', 'T', 'R', 'M', 'P', 'C', '1'};
// Magic at offset 0, payload size at 8, payload hash at 16; the payload starts at 24.
constexpr size_t wrapper_size = 8 + 8 + 8;

uint64_t fnv1a(std::span<const uint8_t> bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Copying with memcpy avoids an unaligned access, as `p` may point anywhere in a byte buffer. The
// value is in host byte order, just as data() writes it.
uint64_t read_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The driver data inside `data` when it is intact and made for this device.
std::span<const uint8_t> usable_payload(std::span<const uint8_t> data, const VkPhysicalDeviceProperties& device) {
    // The 32 bytes are the driver's own header: four 32-bit fields and a 16-byte UUID. This test
    // comes first because the subtraction and the fixed-offset reads below rely on it.
    if (data.size() < wrapper_size + 32 || std::memcmp(data.data(), magic, 8) != 0) return {};
    const uint64_t size = read_u64(data.data() + 8);
    // The match must be exact: a 1048-byte input has to state 1024, so both missing and extra
    // bytes are refused.
    if (size != data.size() - wrapper_size) return {};
    auto payload = data.subspan(wrapper_size);
    if (fnv1a(payload) != read_u64(data.data() + 16)) return {};
    const uint32_t header_size = read_u32(payload.data());
    const uint32_t header_version = read_u32(payload.data() + 4);
    const uint32_t vendor = read_u32(payload.data() + 8);
    const uint32_t device_id = read_u32(payload.data() + 12);
    if (header_size < 32 || header_size > payload.size()) return {};
    if (header_version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) return {};
    if (vendor != device.vendorID || device_id != device.deviceID) return {};
    if (std::memcmp(payload.data() + 16, device.pipelineCacheUUID, VK_UUID_SIZE) != 0) return {};
    // This is a view into the caller's bytes, not a copy.
    return payload;
}

}  // namespace

PipelineCache Device::create_pipeline_cache(const PipelineCacheDescriptor& d) const {
    auto c = std::make_shared<detail::PipelineCacheImpl>();
    c->core = state_->core;
    c->label = d.label;
    if (!state_->core->features.contains(Feature::PipelineCache)) {
        state_->report(ErrorFilter::Validation,
                       fmt::format("Pipeline cache \"{}\" is invalid: the device was made without the {} feature",
                                   d.label, feature_name(Feature::PipelineCache)));
        return PipelineCache(c);
    }
    const auto payload = usable_payload(d.data, state_->core->adapter->properties);
    auto info = vk_info<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
    info.initialDataSize = payload.size();
    info.pInitialData = payload.empty() ? nullptr : payload.data();
    VkResult r = vkCreatePipelineCache(state_->core->device, &info, nullptr, &c->cache);
    // With an empty payload a retry would repeat the same call, so that failure goes straight to
    // the error report below.
    if (r != VK_SUCCESS && !payload.empty()) {
        // The driver turned the data down after all: start empty.
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        r = vkCreatePipelineCache(state_->core->device, &info, nullptr, &c->cache);
        c->loaded = false;
    } else {
        c->loaded = !payload.empty();
    }
    if (r != VK_SUCCESS) {
        c->cache = VK_NULL_HANDLE;
        c->loaded = false;
        state_->report(ErrorFilter::OutOfMemory,
                       fmt::format("Out of memory: pipeline cache \"{}\": {}", d.label, detail::vk_result_text(r)));
        return PipelineCache(c);
    }
    c->valid = true;
    return PipelineCache(c);
}

bool PipelineCache::valid() const { return impl_ && impl_->valid; }
bool PipelineCache::loaded_from_data() const { return impl_ && impl_->loaded; }

std::optional<std::vector<uint8_t>> PipelineCache::data() const {
    if (!valid()) return std::nullopt;
    const VkDevice device = impl_->core->device;
    std::vector<uint8_t> out;
    size_t size = 0;
    // The cache may grow between asking for the size and for the data: ask again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (vkGetPipelineCacheData(device, impl_->cache, &size, nullptr) != VK_SUCCESS || size == 0) return std::nullopt;
        out.assign(wrapper_size + size, 0);
        const VkResult r = vkGetPipelineCacheData(device, impl_->cache, &size, out.data() + wrapper_size);
        // On success `size` holds the bytes actually written, which may be fewer than were asked
        // for.
        if (r == VK_SUCCESS) break;
        if (r != VK_INCOMPLETE || attempt == 3) return std::nullopt;
    }
    // Drops any unused tail before hashing, since the stored size and hash must cover exactly the
    // bytes that are returned.
    out.resize(wrapper_size + size);
    const uint64_t payload_size = size;
    const uint64_t hash = fnv1a(std::span<const uint8_t>(out).subspan(wrapper_size));
    std::memcpy(out.data(), magic, 8);
    std::memcpy(out.data() + 8, &payload_size, 8);
    std::memcpy(out.data() + 16, &hash, 8);
    return out;
}

}  // namespace kestrum::gpu
