/*
 * Describes a render pipeline as plain data and gives out a handle to the finished one. A
 * RenderPipelineDescriptor gathers the vertex, primitive, depth, multisample and fragment states,
 * and their defaults give an opaque triangle list with one sample and no culling. RenderPipeline
 * shares its state through a pointer, so copies refer to the same pipeline.
 */
#pragma once
// Render pipelines with an explicit or a derived ("auto") layout. They follow
// WebGPU's conventions: clip-space y points up, depth runs 0..1, and a
// counter-clockwise triangle (as seen on the screen) is front-facing under
// FrontFace::Ccw.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/binding.hpp"
#include "gpu/compute_pipeline.hpp"
#include "gpu/pipeline_cache.hpp"
#include "gpu/shader_module.hpp"
#include "gpu/texture.hpp"

namespace kestrum::gpu {

namespace detail {
// Forward declarations suffice here because shared_ptr can hold an incomplete type; code that
// looks inside needs the full definitions.
struct Internal;
struct RenderPipelineImpl;
}

enum class VertexFormat { Float32, Float32x2, Float32x3, Float32x4, Uint32, Sint32, Unorm8x4 };
uint32_t vertex_format_size(VertexFormat format);

enum class VertexStepMode { Vertex, Instance };

struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32x4;
    uint64_t offset = 0;
    uint32_t shader_location = 0;
};

struct VertexBufferLayout {
    uint64_t array_stride = 0;
    VertexStepMode step_mode = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes{};
};

struct VertexState {
    ShaderModule module{};
    std::string entry_point{};
    std::vector<ConstantEntry> constants{};
    std::vector<VertexBufferLayout> buffers{};
};

enum class PrimitiveTopology { PointList, LineList, LineStrip, TriangleList, TriangleStrip };
enum class IndexFormat { Uint16, Uint32 };
enum class FrontFace { Ccw, Cw };
enum class CullMode { None, Front, Back };

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    std::optional<IndexFormat> strip_index_format{};
    FrontFace front_face = FrontFace::Ccw;
    CullMode cull_mode = CullMode::None;
};

// With Less, a fragment at depth 0.3 passes over a stored 0.5 and, with writing on, replaces it;
// an equal depth fails.
struct DepthStencilState {
    TextureFormat format = TextureFormat::Depth32Float;
    bool depth_write_enabled = true;
    CompareFunction depth_compare = CompareFunction::Less;
};

struct MultisampleState {
    uint32_t count = 1;  // 1 or 4
    // All 32 bits are set, so no sample is masked out; with a count of 4 just the lowest four bits
    // matter.
    uint32_t mask = ~0u;
    bool alpha_to_coverage_enabled = false;
};

enum class BlendFactor { Zero, One, Src, OneMinusSrc, SrcAlpha, OneMinusSrcAlpha, Dst, OneMinusDst, DstAlpha, OneMinusDstAlpha };
enum class BlendOperation { Add, Subtract, ReverseSubtract, Min, Max };

// The defaults compute src · 1 + dst · 0, which replaces the old value as if there were no
// blending.
struct BlendComponent {
    BlendFactor src_factor = BlendFactor::One;
    BlendFactor dst_factor = BlendFactor::Zero;
    BlendOperation operation = BlendOperation::Add;
};

struct BlendState {
    BlendComponent color{};
    BlendComponent alpha{};
    // colour = src · src.a + dst · (1 − src.a); alpha = src.a + dst.a · (1 − src.a)
    static BlendState alpha_blending() {
        // For src 1.0 with alpha 0.25 over an opaque dst of 0.5, colour is 0.25 + 0.375 = 0.625
        // and alpha is 0.25 + 0.75 = 1.
        return {{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
                {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
    }
};

namespace ColorWrite {
inline constexpr uint32_t RED = 1u << 0;
inline constexpr uint32_t GREEN = 1u << 1;
inline constexpr uint32_t BLUE = 1u << 2;
inline constexpr uint32_t ALPHA = 1u << 3;
// The four bits together: 1 + 2 + 4 + 8 = 15. A new channel bit would have to be added here too.
inline constexpr uint32_t ALL = 0xf;
}  // namespace ColorWrite

struct ColorTargetState {
    TextureFormat format = TextureFormat::Undefined;
    std::optional<BlendState> blend{};
    uint32_t write_mask = ColorWrite::ALL;
};

struct FragmentState {
    ShaderModule module{};
    std::string entry_point{};
    std::vector<ConstantEntry> constants{};
    // An empty entry holds its place in the list, so the targets after it keep their index.
    std::vector<std::optional<ColorTargetState>> targets{};
};

struct RenderPipelineDescriptor {
    std::string label{};
    std::optional<PipelineLayout> layout{};  // none: derived from the shaders
    VertexState vertex{};
    PrimitiveState primitive{};
    std::optional<DepthStencilState> depth_stencil{};
    MultisampleState multisample{};
    std::optional<FragmentState> fragment{};
    std::optional<PipelineCache> cache{};
};

class RenderPipeline {
public:
    RenderPipeline() = default;
    explicit RenderPipeline(std::shared_ptr<detail::RenderPipelineImpl> impl) : impl_(std::move(impl)) {}
    bool valid() const;
    const std::string& label() const;
    // The layout of group `index`; for derived layouts, the group as the shaders declare it.
    BindGroupLayout get_bind_group_layout(uint32_t index) const;
    // Tests just the pointer and does not ask valid(), so true means that there is a state, not
    // that it is usable.
    explicit operator bool() const { return impl_ != nullptr; }
    const std::shared_ptr<detail::RenderPipelineImpl>& impl(const detail::Internal&) const { return impl_; }

private:
    std::shared_ptr<detail::RenderPipelineImpl> impl_;
};

}  // namespace kestrum::gpu
