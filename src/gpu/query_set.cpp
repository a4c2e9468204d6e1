/*
 * Creates timestamp query sets and answers basic questions about them. A failed creation is
 * reported to the device and still returns a handle, one whose valid() is false.
 */
#include "gpu/query_set.hpp"

#include <fmt/format.h>

#include "gpu/device.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {


// WebGPU's ceiling on queries per set.
constexpr uint32_t max_queries = 4096;

QuerySet Device::create_query_set(const QuerySetDescriptor& d) const {
    auto q = std::make_shared<detail::QuerySetImpl>();
    q->core = state_->core;
    q->label = d.label;
    q->count = d.count;
    // The returned set keeps its label and count, but `valid` is not set and no pool is attached.
    auto fail = [&](ErrorFilter type, const std::string& why) {
        state_->report(type, fmt::format("Query set \"{}\" is invalid: {}", d.label, why));
        return QuerySet(q);
    };
    if (!state_->core->features.contains(Feature::TimestampQuery))
        return fail(ErrorFilter::Validation, "timestamp queries need the timestamp-query feature");
    if (d.count == 0 || d.count > max_queries)
        return fail(ErrorFilter::Validation, fmt::format("its count {} is not between 1 and {}", d.count, max_queries));
    auto info = vk_info<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = d.count;
    const VkResult r = vkCreateQueryPool(state_->core->device, &info, nullptr, &q->pool);
    if (r != VK_SUCCESS) {
        // The handle is reset after a failed create so that nothing later takes it for a pool.
        q->pool = VK_NULL_HANDLE;
        return fail(ErrorFilter::OutOfMemory, fmt::format("out of memory: {}", detail::vk_result_text(r)));
    }
    // One flag per query, all clear at first; Queue::submit sets a flag when it takes a command
    // buffer that writes that query.
    q->written.assign(d.count, 0);
    q->valid = true;
    return QuerySet(q);
}

bool QuerySet::valid() const { return impl_ && impl_->valid; }
uint32_t QuerySet::count() const { return impl_ ? impl_->count : 0; }

}  // namespace kestrum::gpu
