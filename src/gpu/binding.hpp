/*
 * Declares the value types used to describe and hold shader resource bindings. The descriptor
 * structs are plain data filled in by the caller, while the layout and group classes are thin
 * handles around a shared implementation object. Copying a handle shares that object, and a
 * default-constructed handle holds nothing. A bind group descriptor carries the layout handle it
 * is made for together with one entry per bound resource.
 */
#pragma once
// Bind group layouts, pipeline layouts and bind groups.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/buffer.hpp"
#include "gpu/texture.hpp"
#include "gpu/types.hpp"

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct BindGroupLayoutImpl;
struct PipelineLayoutImpl;
struct BindGroupImpl;
}  // namespace detail

class BindGroupLayout {
public:
    BindGroupLayout() = default;
    explicit BindGroupLayout(std::shared_ptr<detail::BindGroupLayoutImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    const std::vector<BindGroupLayoutEntry>& entries() const;
    // Identity, not content: two layouts built separately from equal entries compare unequal,
    // while copies of one handle compare equal.
    bool operator==(const BindGroupLayout& o) const { return impl_ == o.impl_; }
    // Tests only that an object is attached. A layout whose lookup failed still has one, so it
    // converts to true; use valid() to tell whether it is usable.
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::BindGroupLayoutImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::BindGroupLayoutImpl> impl_;
};

struct PipelineLayoutDescriptor {
    std::string label{};
    std::vector<BindGroupLayout> bind_group_layouts{};
};

class PipelineLayout {
public:
    PipelineLayout() = default;
    explicit PipelineLayout(std::shared_ptr<detail::PipelineLayoutImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::PipelineLayoutImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::PipelineLayoutImpl> impl_;
};

struct BufferBinding {
    Buffer buffer{};
    uint64_t offset = 0;
    std::optional<uint64_t> size{};  // none: to the end of the buffer
};

using BindingResource = std::variant<BufferBinding, TextureView, Sampler>;

struct BindGroupEntry {
    uint32_t binding = 0;
    // Left unset, this holds the variant's first alternative, a BufferBinding with an empty Buffer
    // handle.
    BindingResource resource{};
};

// Shorthand for the common case of a whole buffer at one binding.
inline BindGroupEntry buffer_entry(uint32_t binding, const Buffer& buffer) {
    return BindGroupEntry{binding, BufferBinding{buffer, 0, std::nullopt}};
}

struct BindGroupDescriptor {
    std::string label{};
    BindGroupLayout layout{};
    std::vector<BindGroupEntry> entries{};
};

class BindGroup {
public:
    BindGroup() = default;
    explicit BindGroup(std::shared_ptr<detail::BindGroupImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    bool operator==(const BindGroup& o) const { return impl_ == o.impl_; }
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::BindGroupImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::BindGroupImpl> impl_;
};

}  // namespace kestrum::gpu
