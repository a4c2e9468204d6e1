#pragma once
// A GUI frame's draw data drawn by the program's renderer into a fresh colour target, the way
// the frame's "UI panels" pass draws it, for tests that read the pixels back.
#include <imgui.h>

#include <cstdint>

#include "app/view/gui_renderer.hpp"
#include "gpu/gpu.hpp"

namespace kestrum::test {

inline gpu::Texture draw_gui_into_target(const gpu::Device& device, const gpu::Queue& queue, GuiRenderer& renderer,
                                         const ImDrawData& data, gpu::TextureFormat format, std::uint32_t width,
                                         std::uint32_t height, gpu::Color clear) {
    gpu::TextureDescriptor td;
    td.label = "GUI target";
    td.size = {width, height, 1};
    td.format = format;
    td.usage = gpu::TextureUsage::RENDER_ATTACHMENT | gpu::TextureUsage::COPY_SRC;
    auto target = device.create_texture(td);
    renderer.update_buffers(queue, data);
    auto encoder = device.create_command_encoder();
    auto pass = encoder.begin_render_pass(
        {"UI panels", {gpu::RenderPassColorAttachment{target.create_view(), std::nullopt, gpu::LoadOp::Clear,
                                                      gpu::StoreOp::Store, clear}}});
    renderer.render(pass, data);
    pass.end();
    queue.submit(encoder.finish());
    return target;
}

}  // namespace kestrum::test
