/*
 * Copies the frame into a texture of its own and paints GUI marks over that copy, so the source
 * stays untouched. The constructor prepares a second ImGui context and its renderer; each draw
 * then sizes the texture, records the copy, builds the GUI frame, uploads its buffers and records
 * the pass. ImGui works on one global current context, so both entry points put the earlier one
 * back.
 */
#include "app/view/video_overlay.hpp"

#include <imgui.h>

#include "app/panels/panels.hpp"

namespace kestrum {
namespace {

// Makes `context` current for the lifetime of the guard and puts the earlier one back.
class CurrentGuiContext {
public:
    explicit CurrentGuiContext(ImGuiContext* context) : earlier_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(context);
    }
    ~CurrentGuiContext() { ImGui::SetCurrentContext(earlier_); }
    CurrentGuiContext(const CurrentGuiContext&) = delete;
    CurrentGuiContext& operator=(const CurrentGuiContext&) = delete;

private:
    ImGuiContext* earlier_;
};

}  // namespace

VideoOverlay::VideoOverlay(const gpu::Device& device, gpu::TextureFormat format) : format_(format) {
    ImGuiContext* earlier = ImGui::GetCurrentContext();
    context_ = create_gui_context();
    setup_fonts(context_.get());
    // The font atlas comes from ImGui::GetIO(), which answers for the current context, so the
    // overlay's context must be current here.
    renderer_.emplace(device, *ImGui::GetIO().Fonts, GuiRendererOptions{format, std::nullopt, 1, true});
    ImGui::SetCurrentContext(earlier);
}

void VideoOverlay::ensure_texture(const gpu::Device& device, const gpu::Texture& source) {
    // Only the size is compared, as the format is fixed at construction.
    if (texture_ && texture_.width() == source.width() && texture_.height() == source.height()) return;
    gpu::TextureDescriptor descriptor;
    descriptor.label = "video overlay";
    descriptor.size = {source.width(), source.height(), 1};
    descriptor.format = format_;
    descriptor.usage =
        gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::COPY_DST | gpu::TextureUsage::RENDER_ATTACHMENT;
    texture_ = device.create_texture(descriptor);
    view_ = texture_.create_view();
}

const ImDrawData& VideoOverlay::paint(const VideoOverlayContent& content, std::uint32_t width, std::uint32_t height) {
    ImGuiIO& io = ImGui::GetIO();
    // A ratio that is not positive counts as 1. At 2 pixels per point, a 3840 pixel frame is laid
    // out 1920 points wide.
    const float ppp = content.pixels_per_point > 0.0f ? content.pixels_per_point : 1.0f;
    io.DisplaySize = ImVec2(static_cast<float>(width) / ppp, static_cast<float>(height) / ppp);
    io.DisplayFramebufferScale = ImVec2(ppp, ppp);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    video_overlay_pass(*content.settings, content.legend, content.camera, content.model_loaded,
                       content.pressure_scale);
    ImGui::Render();
    // ImGui owns this data and keeps it valid only until the context's next NewFrame.
    return *ImGui::GetDrawData();
}

const gpu::Texture& VideoOverlay::draw(const gpu::Device& device, const gpu::Queue& queue,
                                       gpu::CommandEncoder& encoder, const gpu::Texture& source,
                                       const VideoOverlayContent& content) {
    ensure_texture(device, source);
    encoder.copy_texture_to_texture({source}, {texture_}, {source.width(), source.height(), 1});
    const CurrentGuiContext current(context_.get());
    const ImDrawData& data = paint(content, source.width(), source.height());
    renderer_->update_buffers(queue, data);
    gpu::RenderPassColorAttachment colour;
    colour.view = view_;
    // Load keeps the copied frame under the marks; Clear would erase it.
    colour.load_op = gpu::LoadOp::Load;
    colour.store_op = gpu::StoreOp::Store;
    gpu::RenderPassEncoder pass = encoder.begin_render_pass({"video overlay", {colour}, std::nullopt});
    renderer_->render(pass, data);
    pass.end();
    return texture_;
}

}  // namespace kestrum
