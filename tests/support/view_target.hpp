#pragma once
// The 3D view's render target for drawing tests: a four-sample RGBA8 colour target resolved
// into a readable one, and a four-sample 32-bit float depth target, opened as the view's pass.
#include <cstdint>
#include <vector>

#include "app/view/model_pipelines.hpp"
#include "gpu/gpu.hpp"
#include "gpu/render_test_helpers.hpp"

namespace kestrum::test {

struct ViewTarget {
    gpu::Texture colour, resolved, depth;
};

inline ViewTarget make_view_target(const gpu::Device& device, std::uint32_t width, std::uint32_t height) {
    return {make_target(device, gpu::TextureFormat::Rgba8Unorm, width, height, kViewSampleCount),
            make_target(device, gpu::TextureFormat::Rgba8Unorm, width, height),
            make_target(device, gpu::TextureFormat::Depth32Float, width, height, kViewSampleCount)};
}

// The "UI 3D view" pass into `target`, cleared to `clear`.
inline gpu::RenderPassEncoder begin_view_pass(gpu::CommandEncoder& encoder, const ViewTarget& target, gpu::Color clear) {
    return encoder.begin_render_pass(
        {"UI 3D view",
         {gpu::RenderPassColorAttachment{target.colour.create_view(), target.resolved.create_view(), gpu::LoadOp::Clear,
                                         gpu::StoreOp::Store, clear}},
         gpu::RenderPassDepthStencilAttachment{target.depth.create_view()}});
}

}  // namespace kestrum::test
