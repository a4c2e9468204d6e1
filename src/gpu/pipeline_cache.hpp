#pragma once
// Driver pipeline caches whose data can be saved and handed to a later device.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct PipelineCacheImpl;
}

struct PipelineCacheDescriptor {
    std::string label{};
    // Data from PipelineCache::data(), possibly of another device or damaged: it is
    // checked (integrity, driver vendor, device and cache version) and ignored
    // unless it fits this device.
    std::span<const uint8_t> data{};
};

class PipelineCache {
public:
    PipelineCache() = default;
    explicit PipelineCache(std::shared_ptr<detail::PipelineCacheImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    // True when the descriptor's data was accepted and handed to the driver.
    bool loaded_from_data() const;
    // The cache's current contents, with a header that identifies the device; none
    // when the driver gives nothing.
    std::optional<std::vector<uint8_t>> data() const;
    bool operator==(const PipelineCache& o) const { return impl_ == o.impl_; }
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::PipelineCacheImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::PipelineCacheImpl> impl_;
};

}  // namespace kestrum::gpu
