#pragma once
// Shader modules made from WGSL text; compile errors go to the device's error scopes.
#include <memory>
#include <optional>
#include <string>

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct ShaderModuleImpl;
}

struct ShaderModuleDescriptor {
    std::string label{};
    std::string wgsl{};
};

class ShaderModule {
public:
    ShaderModule() = default;
    explicit ShaderModule(std::shared_ptr<detail::ShaderModuleImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    const std::string& label() const;
    // The compiler's message when the module did not compile.
    std::optional<std::string> compilation_error() const;
    bool operator==(const ShaderModule& o) const { return impl_ == o.impl_; }
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::ShaderModuleImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::ShaderModuleImpl> impl_;
};

}  // namespace kestrum::gpu
