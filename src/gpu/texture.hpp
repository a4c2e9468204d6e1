/*
 * Declares the descriptors callers fill in and the light handles they get back for textures, views
 * and samplers. A handle only wraps a shared pointer, so copies refer to the same object. It can
 * be empty, which operator bool tells, or hold an object whose creation failed, which valid()
 * tells. Textures and samplers come from the device, views from a texture.
 */
#pragma once
// Textures, their views and samplers. Textures start zeroed, as WebGPU's do.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/buffer.hpp"
#include "gpu/types.hpp"

namespace kestrum::gpu {

namespace detail {
struct Internal;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
}  // namespace detail

enum class TextureDimension { D2 };

// The defaults alone don't pass validation: format and usage must be set, and size must describe
// one non-empty 2D image.
struct TextureDescriptor {
    std::string label{};
    Extent3d size{};
    uint32_t mip_level_count = 1;
    uint32_t sample_count = 1;  // 1 or 4
    TextureDimension dimension = TextureDimension::D2;
    TextureFormat format = TextureFormat::Undefined;
    uint32_t usage = 0;
    // Formats other than the texture's own that views may use. Only its sRGB or linear twin is
    // accepted, and it must be listed here at creation, as create_view refuses it otherwise.
    std::vector<TextureFormat> view_formats{};
};

enum class TextureAspect { All, DepthOnly };

struct TextureViewDescriptor {
    std::string label{};
    std::optional<TextureFormat> format{};  // none: the texture's format
    uint32_t base_mip_level = 0;
    std::optional<uint32_t> mip_level_count{};  // none: the rest of the levels
    TextureAspect aspect = TextureAspect::All;
};

class TextureView {
public:
    TextureView() = default;
    explicit TextureView(std::shared_ptr<detail::TextureViewImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    const std::string& label() const;
    explicit operator bool() const { return impl_ != nullptr; }
    // detail::Internal is only declared here, so code that doesn't see its definition can't make
    // one and can't reach the implementation.
    const std::shared_ptr<detail::TextureViewImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::TextureViewImpl> impl_;
};

class Texture {
public:
    Texture() = default;
    explicit Texture(std::shared_ptr<detail::TextureImpl> impl) : impl_(std::move(impl)) {}
    // False when creation failed (the error went to the device's error scopes).
    bool valid() const;
    const std::string& label() const;
    uint32_t width() const;
    uint32_t height() const;
    uint32_t mip_level_count() const;
    uint32_t sample_count() const;
    TextureFormat format() const;
    uint32_t usage() const;
    TextureView create_view(const TextureViewDescriptor& descriptor = {}) const;
    // Compares identity, not contents: two textures made from equal descriptors differ, while two
    // empty handles are equal.
    bool operator==(const Texture& other) const { return impl_ == other.impl_; }
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::TextureImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::TextureImpl> impl_;
};

enum class AddressMode { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode { Nearest, Linear };
enum class CompareFunction { Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always };

struct SamplerDescriptor {
    std::string label{};
    AddressMode address_mode_u = AddressMode::ClampToEdge;
    AddressMode address_mode_v = AddressMode::ClampToEdge;
    AddressMode address_mode_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    FilterMode mipmap_filter = FilterMode::Nearest;
    float lod_min_clamp = 0.0f;
    // High enough to leave every level reachable, since a 32-bit side gives at most 32 levels,
    // numbered 0 to 31.
    float lod_max_clamp = 32.0f;
    // When set, the sampler compares against a reference value using this function; when empty, it
    // samples normally.
    std::optional<CompareFunction> compare{};
};

class Sampler {
public:
    Sampler() = default;
    explicit Sampler(std::shared_ptr<detail::SamplerImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::SamplerImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::SamplerImpl> impl_;
};

// One mip level of a texture, from `origin`, as the end of a copy.
struct ImageCopyTexture {
    Texture texture{};
    uint32_t mip_level = 0;
    Origin3d origin{};
    TextureAspect aspect = TextureAspect::All;
};

struct ImageCopyBuffer {
    Buffer buffer{};
    TextureDataLayout layout{};
};

// Bytes per row of a copy of `width` texels, padded to COPY_BYTES_PER_ROW_ALIGNMENT.
uint32_t padded_bytes_per_row(uint32_t width, TextureFormat format);

}  // namespace kestrum::gpu
