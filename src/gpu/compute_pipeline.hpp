#pragma once
// Compute pipelines with an explicit or a derived ("auto") layout.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gpu/binding.hpp"
#include "gpu/pipeline_cache.hpp"
#include "gpu/shader_module.hpp"

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct ComputePipelineImpl;
}

// An override constant by its WGSL name or by its numeric id written as text.
struct ConstantEntry {
    std::string key{};
    double value = 0.0;
};

struct ComputePipelineDescriptor {
    std::string label{};
    std::optional<PipelineLayout> layout{};  // none: derived from the shader
    ShaderModule module{};
    std::string entry_point{};
    std::vector<ConstantEntry> constants{};
    bool zero_initialize_workgroup_memory = true;
    std::optional<PipelineCache> cache{};
};

class ComputePipeline {
public:
    ComputePipeline() = default;
    explicit ComputePipeline(std::shared_ptr<detail::ComputePipelineImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    const std::string& label() const;
    // The layout of group `index`; for derived layouts, the group as the shader declares it.
    BindGroupLayout get_bind_group_layout(uint32_t index) const;
    bool operator==(const ComputePipeline& o) const { return impl_ == o.impl_; }
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::ComputePipelineImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::ComputePipelineImpl> impl_;
};

}  // namespace kestrum::gpu
