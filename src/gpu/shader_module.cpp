/*
 * Turns WGSL text into a shader module in steps that can each refuse it: compile, then check the
 * enabled extensions against the device's features. A refusal is reported to the device and also
 * kept in the module, so the caller gets a handle either way and asks valid() or
 * compilation_error().
 */
#include "gpu/shader_module.hpp"

#include <fmt/format.h>

#include "gpu/device.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& d) const {
    auto m = std::make_shared<detail::ShaderModuleImpl>();
    m->core = state_->core;
    m->label = d.label;
    m->source = d.wgsl;
    auto compiled = wgsl::compile_module_cached(d.wgsl);
    if (!compiled) {
        m->error = compiled.error().text();
        state_->report(ErrorFilter::Validation,
                       fmt::format("Shader module \"{}\" did not compile: {}", d.label, m->error));
        return ShaderModule(m);
    }
    // The compiler accepts f16 without knowing the device, so the feature has to be checked here.
    if (compiled->enables_f16 && !state_->core->features.contains(Feature::ShaderF16)) {
        m->error = "the module enables f16, but the device was made without the shader-f16 feature";
        state_->report(ErrorFilter::Validation, fmt::format("Shader module \"{}\" is invalid: {}", d.label, m->error));
        return ShaderModule(m);
    }
    if (compiled->enables_f16_round_to_nearest_even &&
        !state_->core->features.contains(Feature::ShaderF16RoundToNearestEven)) {
        m->error = fmt::format("the module enables {}, but the device cannot declare that rounding of 16-bit floats",
                               wgsl::kF16RoundToNearestEvenExtension);
        state_->report(ErrorFilter::Validation, fmt::format("Shader module \"{}\" is invalid: {}", d.label, m->error));
        return ShaderModule(m);
    }
    m->module = std::move(*compiled);
    // Set last, after every check, so a module returned early stays invalid.
    m->valid = true;
    return ShaderModule(m);
}

bool ShaderModule::valid() const { return impl_ && impl_->valid; }
const std::string& ShaderModule::label() const { return impl_->label; }
// Also gives the messages for missing device features, not just the compiler's; an empty handle
// gives none.
std::optional<std::string> ShaderModule::compilation_error() const {
    if (!impl_ || impl_->error.empty()) return std::nullopt;
    return impl_->error;
}

}  // namespace kestrum::gpu
