/*
 * Turns ImGui draw data into indexed draws with one pipeline, one projection uniform and one
 * texture bind group per picture. The constructor builds the pipeline first, because the bind
 * groups take their layouts from it. Each frame, update_buffers joins the draw lists into one
 * vertex and one index buffer and uploads new pictures, and render then walks the same lists in
 * the same order to find each command's range. Call update_buffers before render with the same
 * draw data: it may replace the buffers and create the bind groups that render records into the
 * pass.
 */
#include "app/view/gui_renderer.hpp"

#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "app/view/gui_textures.hpp"
#include "app/view/gui_wgsl.hpp"

namespace kestrum {

namespace {

// Vertices and indices are copied to the GPU as raw bytes, so a changed ImGui configuration must
// stop the build here. The 20 bytes are position (8), texture coordinates (8) and packed colour
// (4).
static_assert(sizeof(ImDrawVert) == 20, "the vertex layout below follows ImGui's default ImDrawVert");
static_assert(sizeof(ImDrawIdx) == 2, "the index format below follows ImGui's default 16-bit indices");

// The font texture's id in ImGui's draw commands (one texture is all ImGui 1.86 uses).
ImTextureID font_texture_id() { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)); }

// The descriptor names no pipeline layout, so the bind groups for groups 0 and 1 are made from the
// layouts the finished pipeline reports.
gpu::RenderPipeline make_pipeline(const gpu::Device& device, const GuiRendererOptions& options) {
    auto module = device.create_shader_module({"GUI", std::string(kGuiText)});
    gpu::RenderPipelineDescriptor d;
    d.label = "GUI";
    d.vertex.module = module;
    d.vertex.entry_point = "vs_main";
    d.vertex.buffers = {{sizeof(ImDrawVert),
                         gpu::VertexStepMode::Vertex,
                         {{gpu::VertexFormat::Float32x2, offsetof(ImDrawVert, pos), 0},
                          {gpu::VertexFormat::Float32x2, offsetof(ImDrawVert, uv), 1},
                          {gpu::VertexFormat::Unorm8x4, offsetof(ImDrawVert, col), 2}}}};
    // A pipeline must declare the depth format of the pass it draws in. With depth writes off and
    // the comparison Always, the GUI covers whatever was drawn before and leaves the depth values
    // as they were.
    if (options.depth_format)
        d.depth_stencil = gpu::DepthStencilState{*options.depth_format, false, gpu::CompareFunction::Always};
    d.multisample.count = options.sample_count;
    gpu::ColorTargetState target{options.output_format, gpu::BlendState::alpha_blending(), gpu::ColorWrite::ALL};
    // Both switches are shader constants fixed when the pipeline is built, so another output
    // format or dithering choice needs another renderer.
    d.fragment = gpu::FragmentState{module,
                                    "fs_main",
                                    {{"SRGB_TARGET", gpu::is_srgb(options.output_format) ? 1.0 : 0.0},
                                     {"DITHERING", options.dithering ? 1.0 : 0.0}},
                                    {target}};
    return device.create_render_pipeline(d);
}

gpu::Sampler linear_sampler(const gpu::Device& device) {
    gpu::SamplerDescriptor sd;
    sd.label = "GUI textures";
    sd.mag_filter = gpu::FilterMode::Linear;
    sd.min_filter = gpu::FilterMode::Linear;
    return device.create_sampler(sd);
}

// An RGBA8 picture as a texture with its bind group for the pipeline's group 1.
gpu::BindGroup upload_rgba(const gpu::Device& device, const gpu::Queue& queue, const gpu::RenderPipeline& pipeline,
                           const gpu::Sampler& sampler, const std::string& label, uint32_t width, uint32_t height,
                           const unsigned char* pixels) {
    gpu::TextureDescriptor td;
    td.label = label;
    td.size = {width, height, 1};
    td.format = gpu::TextureFormat::Rgba8Unorm;
    td.usage = gpu::TextureUsage::TEXTURE_BINDING | gpu::TextureUsage::COPY_DST;
    auto texture = device.create_texture(td);
    // Rows are tightly packed, four bytes a pixel: a 100 × 50 picture is 20000 bytes with 400
    // bytes a row. The caller must supply that many, as the span is built from the size alone.
    const size_t bytes = size_t(width) * size_t(height) * 4;
    queue.write_texture({texture}, std::as_bytes(std::span(pixels, bytes)), {0, width * 4, std::nullopt}, td.size);
    return device.create_bind_group({label, pipeline.get_bind_group_layout(1), {{0, texture.create_view()}, {1, sampler}}});
}

gpu::BindGroup upload_fonts(const gpu::Device& device, const gpu::RenderPipeline& pipeline, const gpu::Sampler& sampler,
                            ImFontAtlas& fonts) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    fonts.GetTexDataAsRGBA32(&pixels, &width, &height);
    // ImGui copies this id into the draw commands that use the font atlas, so it has to be set
    // before the GUI builds a frame for this renderer; bind_group_of recognises it there.
    fonts.SetTexID(font_texture_id());
    return upload_rgba(device, device.queue(), pipeline, sampler, "GUI fonts", static_cast<uint32_t>(width),
                       static_cast<uint32_t>(height), pixels);
}

}  // namespace

GuiRenderer::GuiRenderer(const gpu::Device& device, ImFontAtlas& fonts, const GuiRendererOptions& options)
    : device_(device), pipeline_(make_pipeline(device, options)) {
    // Sixteen bytes hold the four floats update_buffers writes: the scale in x and y, then the
    // offset in x and y.
    uniforms_ = device.create_buffer({"GUI globals", 16, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
    globals_ = device.create_bind_group({"GUI globals", pipeline_.get_bind_group_layout(0), {gpu::buffer_entry(0, uniforms_)}});
    sampler_ = linear_sampler(device);
    font_ = upload_fonts(device, pipeline_, sampler_, fonts);
}

bool GuiRenderer::valid() const { return pipeline_.valid() && globals_.valid() && font_.valid(); }

// Replaces the buffer only when it is absent or too small, and does not carry the old contents
// over; update_buffers writes all the data again afterwards.
void GuiRenderer::ensure_capacity(gpu::Buffer& buffer, uint64_t bytes, uint32_t usage, const char* label) {
    if (buffer && buffer.size() >= bytes) return;
    // Rounding up to a power of two, at least 4096, keeps a slowly growing GUI from getting a new
    // buffer every frame: 5000 bytes give a buffer of 8192, which then serves until more than 8192
    // are needed.
    buffer = device_.create_buffer({label, std::bit_ceil(std::max<uint64_t>(bytes, 4096)), usage | gpu::BufferUsage::COPY_DST});
}

// Every other texture id is a registered picture (GuiImage); the registration keeps it alive
// while draw commands name it.
void GuiRenderer::ensure_picture(const gpu::Queue& queue, void* texture_id) {
    if (texture_id == font_texture_id() || !texture_id) return;
    const auto* image = static_cast<const GuiImage*>(texture_id);
    auto found = pictures_.find(texture_id);
    // Pictures are keyed by address, and a new registration can land at the address of a freed
    // one. The serial tells them apart, so the new picture is uploaded instead of the old one
    // being shown.
    if (found != pictures_.end() && found->second.serial == image->serial) return;
    // Pixel data that does not match the stated size is not uploaded, as upload_rgba would read
    // past its end.
    if (image->rgba.size() != size_t(image->width) * image->height * 4 || image->width == 0) return;
    pictures_[texture_id] = {image->serial, upload_rgba(device_, queue, pipeline_, sampler_, image->name, image->width,
                                                        image->height, image->rgba.data())};
}

// Null means the id has no uploaded picture, and render then skips the command. The pointers lead
// into font_ and the map's nodes, which stay in place while render runs, so render can compare
// them to spot a texture change.
const gpu::BindGroup* GuiRenderer::bind_group_of(void* texture_id) const {
    if (texture_id == font_texture_id()) return &font_;
    const auto found = pictures_.find(texture_id);
    return found == pictures_.end() ? nullptr : &found->second.bind_group;
}

void GuiRenderer::update_buffers(const gpu::Queue& queue, const ImDrawData& draw_data) {
    if (draw_data.DisplaySize.x <= 0 || draw_data.DisplaySize.y <= 0) return;  // a minimised window draws nothing
    // Position times scale plus offset gives clip coordinates, with y turned upwards. An 800 × 600
    // display at (0, 0) has scale (0.0025, -1/300) and offset (-1, 1), so (0, 0) goes to (-1, 1)
    // and (800, 600) to (1, -1). Subtracting DisplayPos times scale puts a display that starts
    // elsewhere in the same range.
    const float scale[2] = {2.0f / draw_data.DisplaySize.x, -2.0f / draw_data.DisplaySize.y};
    const float globals[4] = {scale[0], scale[1], -1.0f - draw_data.DisplayPos.x * scale[0],
                              1.0f - draw_data.DisplayPos.y * scale[1]};
    queue.write_buffer(uniforms_, 0, std::span<const float>(globals));
    if (draw_data.TotalVtxCount == 0) return;
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
    vertices.reserve(static_cast<size_t>(draw_data.TotalVtxCount));
    // The one extra place is for the padding index below.
    indices.reserve(static_cast<size_t>(draw_data.TotalIdxCount) + 1);
    for (int i = 0; i < draw_data.CmdListsCount; ++i) {
        const ImDrawList& list = *draw_data.CmdLists[i];
        vertices.insert(vertices.end(), list.VtxBuffer.begin(), list.VtxBuffer.end());
        indices.insert(indices.end(), list.IdxBuffer.begin(), list.IdxBuffer.end());
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (!cmd.UserCallback) ensure_picture(queue, cmd.TextureId);
        }
    }
    // Three 16-bit indices take 6 bytes and are padded to 8. The added index is never drawn, since
    // the draws count by ElemCount.
    if (indices.size() % 2) indices.push_back(0);  // queue writes come in whole words
    ensure_capacity(vertices_, vertices.size() * sizeof(ImDrawVert), gpu::BufferUsage::VERTEX, "GUI vertices");
    ensure_capacity(indices_, indices.size() * sizeof(ImDrawIdx), gpu::BufferUsage::INDEX, "GUI indices");
    queue.write_buffer(vertices_, 0, std::span<const ImDrawVert>(vertices));
    queue.write_buffer(indices_, 0, std::span<const ImDrawIdx>(indices));
}

void GuiRenderer::render(gpu::RenderPassEncoder& pass, const ImDrawData& draw_data) const {
    const ImVec2 clip_scale = draw_data.FramebufferScale;
    const float fb_width = draw_data.DisplaySize.x * clip_scale.x;
    const float fb_height = draw_data.DisplaySize.y * clip_scale.y;
    // The same empty cases make update_buffers return early, so the vertex and index buffers may
    // not exist yet.
    if (fb_width <= 0 || fb_height <= 0 || draw_data.TotalVtxCount == 0) return;
    pass.set_pipeline(pipeline_);
    pass.set_bind_group(0, globals_);
    // Tracks the bind group set last, so that runs of commands with the same texture do not set it
    // again.
    const gpu::BindGroup* bound = &font_;
    pass.set_bind_group(1, font_);
    pass.set_vertex_buffer(0, vertices_);
    pass.set_index_buffer(indices_, gpu::IndexFormat::Uint16);
    const ImVec2 origin = draw_data.DisplayPos;
    uint32_t vertex_base = 0, index_base = 0;
    for (int i = 0; i < draw_data.CmdListsCount; ++i) {
        const ImDrawList& list = *draw_data.CmdLists[i];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback) {
                // Resetting the render state is a no-op here: every command sets what it needs.
                if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(&list, &cmd);
                continue;
            }
            // The clip rectangle in framebuffer pixels, clamped to the target.
            const float x0 = std::clamp((cmd.ClipRect.x - origin.x) * clip_scale.x, 0.0f, fb_width);
            const float y0 = std::clamp((cmd.ClipRect.y - origin.y) * clip_scale.y, 0.0f, fb_height);
            const float x1 = std::clamp((cmd.ClipRect.z - origin.x) * clip_scale.x, 0.0f, fb_width);
            const float y1 = std::clamp((cmd.ClipRect.w - origin.y) * clip_scale.y, 0.0f, fb_height);
            // Clamping turns a rectangle wholly outside the target into an empty one, which is
            // dropped here.
            if (x1 <= x0 || y1 <= y0 || cmd.ElemCount == 0) continue;
            const gpu::BindGroup* texture = bind_group_of(cmd.TextureId);
            if (!texture) continue;  // a picture that could not be uploaded
            if (texture != bound) {
                pass.set_bind_group(1, *texture);
                bound = texture;
            }
            // Both edges are cut to whole pixels before subtracting, so the rectangle ends at the
            // cut right edge: 10.6 to 20.4 gives start 10 and width 10. Casting the width by
            // itself would give 9.
            const auto sx = static_cast<uint32_t>(x0), sy = static_cast<uint32_t>(y0);
            pass.set_scissor_rect(sx, sy, static_cast<uint32_t>(x1) - sx, static_cast<uint32_t>(y1) - sy);
            pass.draw_indexed(cmd.ElemCount, 1, index_base + cmd.IdxOffset,
                              static_cast<int32_t>(vertex_base + cmd.VtxOffset), 0);
        }
        // Each list numbers its vertices and indices from zero, so the bases advance by whole
        // lists, whatever commands were skipped. After a list of 100 vertices and 150 indices, the
        // next list's first command starts at index 150 with base vertex 100. The base vertex also
        // lets 16-bit indices reach beyond 65536 joined vertices.
        vertex_base += static_cast<uint32_t>(list.VtxBuffer.Size);
        index_base += static_cast<uint32_t>(list.IdxBuffer.Size);
    }
}

}  // namespace kestrum
