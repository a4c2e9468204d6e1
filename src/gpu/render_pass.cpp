/*
 * Records render passes into a command encoder. Beginning a pass validates its attachments, turns
 * their formats and operations into a key, fetches the matching Vulkan render pass from the
 * device's cache and builds a framebuffer for it. The setters then store state in the encoder's
 * open pass, and each draw checks that state and binds what changed since the last one. A failed
 * check is noted on the encoder or reported to the device; once the encoder holds an error, later
 * calls still check their arguments but record no Vulkan commands.
 */
#include "gpu/render_pass.hpp"

#include <fmt/format.h>

#include "gpu/command_encoder.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

namespace detail {

namespace {

// Bits of an attachment's operations inside a render pass key.
constexpr uint32_t op_load = 1;
constexpr uint32_t op_discard = 2;
// collect() writes these three bits as the plain numbers 1, 2 and 4, so both places must change
// together.
constexpr uint32_t op_resolve = 4;

// Bits that are not set mean clear and store, so ops 0 clears the attachment at the start and
// keeps the result. A sample count other than 4 is treated as 1.
VkAttachmentDescription attachment(TextureFormat format, uint32_t samples, uint32_t ops) {
    VkAttachmentDescription a{};
    a.format = vulkan_format(format);
    a.samples = samples == 4 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
    a.loadOp = (ops & op_load) ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = (ops & op_discard) ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Textures stay in the general layout for their whole life.
    a.initialLayout = VK_IMAGE_LAYOUT_GENERAL;
    a.finalLayout = VK_IMAGE_LAYOUT_GENERAL;
    return a;
}

}  // namespace

// [colour count, (format, ops) per colour, samples, depth format, depth ops]
std::vector<uint32_t> render_pass_key(const std::vector<TextureFormat>& colors, const std::vector<uint32_t>& color_ops,
                                      uint32_t samples, TextureFormat depth, uint32_t depth_ops) {
    std::vector<uint32_t> key;
    // One colour without depth gives 6 entries: 1, its format, its ops, the samples, the undefined
    // depth format and 0.
    key.reserve(colors.size() * 2 + 4);
    key.push_back(static_cast<uint32_t>(colors.size()));
    for (size_t i = 0; i < colors.size(); ++i) {
        key.push_back(static_cast<uint32_t>(colors[i]));
        key.push_back(color_ops[i]);
    }
    key.push_back(samples);
    key.push_back(static_cast<uint32_t>(depth));
    key.push_back(depth_ops);
    return key;
}

// Returns the cached render pass for a key from render_pass_key, or builds it from the key alone.
// Attachments are numbered colours first, then resolve targets, then depth, and collect() must
// list its views in the same order. A failed creation gives a null handle and is not cached, so
// the next call tries again.
VkRenderPass DeviceCore::render_pass(const std::vector<uint32_t>& key) {
    // Held through the creation, so two threads with the same new key cannot both build a pass.
    std::lock_guard lock(render_pass_mutex);
    if (auto it = render_passes.find(key); it != render_passes.end()) return it->second;
    // With two colours, the formats sit at 1 and 3, their ops at 2 and 4, the samples at 5, the
    // depth format at 6 and its ops at 7.
    const uint32_t colors = key[0];
    const uint32_t samples = key[1 + 2 * colors];
    const auto depth = static_cast<TextureFormat>(key[2 + 2 * colors]);
    const uint32_t depth_ops = key[3 + 2 * colors];
    std::vector<VkAttachmentDescription> attachments;
    // References start out unused, so an empty colour slot keeps its place and the shader output
    // numbers still match.
    std::vector<VkAttachmentReference> color_refs(colors, {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_GENERAL});
    std::vector<VkAttachmentReference> resolve_refs(colors, {VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_GENERAL});
    bool any_resolve = false;
    for (uint32_t i = 0; i < colors; ++i) {
        const auto format = static_cast<TextureFormat>(key[1 + 2 * i]);
        if (format == TextureFormat::Undefined) continue;
        // The number is taken before the push, so it is the index the new attachment gets. After
        // an empty slot it is lower than the slot number.
        color_refs[i].attachment = static_cast<uint32_t>(attachments.size());
        attachments.push_back(attachment(format, samples, key[2 + 2 * i]));
    }
    // A second loop, so that the resolve targets follow all the colours. Empty slots have ops 0
    // and are skipped here too.
    for (uint32_t i = 0; i < colors; ++i) {
        if (!(key[2 + 2 * i] & op_resolve)) continue;
        any_resolve = true;
        resolve_refs[i].attachment = static_cast<uint32_t>(attachments.size());
        auto a = attachment(static_cast<TextureFormat>(key[1 + 2 * i]), 1, op_discard);
        // Both operations are replaced: the old contents of a resolve target are not needed, and
        // the resolved result has to be kept.
        a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        attachments.push_back(a);
    }
    VkAttachmentReference depth_ref{VK_ATTACHMENT_UNUSED, VK_IMAGE_LAYOUT_GENERAL};
    if (depth != TextureFormat::Undefined) {
        depth_ref.attachment = static_cast<uint32_t>(attachments.size());
        attachments.push_back(attachment(depth, samples, depth_ops));
    }
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = colors;
    subpass.pColorAttachments = color_refs.data();
    // Vulkan reads one resolve reference per colour when the pointer is set, which is why
    // resolve_refs has an entry for the unresolved colours as well.
    subpass.pResolveAttachments = any_resolve ? resolve_refs.data() : nullptr;
    subpass.pDepthStencilAttachment = depth != TextureFormat::Undefined ? &depth_ref : nullptr;
    auto info = vk_info<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    info.attachmentCount = static_cast<uint32_t>(attachments.size());
    info.pAttachments = attachments.data();
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (vkCreateRenderPass(device, &info, nullptr, &pass) != VK_SUCCESS) return VK_NULL_HANDLE;
    render_passes.emplace(key, pass);
    return pass;
}

}  // namespace detail

namespace {

using detail::EncoderImpl;
using detail::RenderPassState;

// Owns one framebuffer. The encoder keeps a shared pointer to it for as long as the recorded
// commands need it, and `core` keeps the device there until the framebuffer is destroyed.
struct Framebuffer {
    std::shared_ptr<detail::DeviceCore> core;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    ~Framebuffer() {
        if (framebuffer != VK_NULL_HANDLE) vkDestroyFramebuffer(core->device, framebuffer, nullptr);
    }
};

// The attachment checks shared by colour, resolve and depth views.
std::optional<std::string> view_error(const EncoderImpl& e, const TextureView& view, const char* what) {
    const auto& v = view.impl();
    if (!v || !v->valid) return fmt::format("the {} view is invalid", what);
    if (!v->texture->valid)
        return fmt::format("the {} texture \"{}\" is no longer valid (a presented surface texture?)", what,
                           v->texture->label);
    if (v->core != e.core) return fmt::format("the {} view \"{}\" belongs to another device", what, v->label);
    if (!(v->texture->usage & TextureUsage::RENDER_ATTACHMENT))
        return fmt::format("the {} texture \"{}\" lacks the RENDER_ATTACHMENT usage", what, v->texture->label);
    // Vulkan allows just one mip level in a framebuffer attachment.
    if (v->mip_level_count != 1) return fmt::format("the {} view \"{}\" has more than one mip level", what, v->label);
    return std::nullopt;
}

// `views` and `clears` run in parallel, in the attachment order of DeviceCore::render_pass.
// `color_ops` has one entry per colour slot instead, empty slots included.
struct Attachments {
    std::vector<VkImageView> views;
    std::vector<VkClearValue> clears;
    std::vector<uint32_t> color_ops;
    uint32_t depth_ops = 0;
};

// Checks the descriptor and fills `pass` and `out` on the way. It stops at the first problem and
// returns its text, leaving both partly filled, so `out` is of use only when no text comes back.
std::optional<std::string> collect(EncoderImpl& e, const RenderPassDescriptor& d, RenderPassState& pass,
                                   Attachments& out) {
    bool sized = false;
    // The first view sets the size and sample count of the pass and so matches itself; later ones
    // are compared with it.
    auto size_matches = [&](const detail::TextureViewImpl& v) {
        if (!sized) {
            pass.width = v.width;
            pass.height = v.height;
            pass.sample_count = v.texture->sample_count;
            sized = true;
        }
        return v.width == pass.width && v.height == pass.height;
    };
    if (d.color_attachments.size() > 8) return "more than 8 colour attachments";
    // Resolve targets are gathered apart and appended after the last colour, as the render pass
    // numbers them.
    std::vector<VkImageView> resolves;
    std::vector<VkClearValue> resolve_clears;
    for (size_t i = 0; i < d.color_attachments.size(); ++i) {
        const auto& c = d.color_attachments[i];
        // An empty slot takes part in the formats and ops but adds no view, so later slots keep
        // their index.
        if (!c) {
            pass.color_formats.push_back(TextureFormat::Undefined);
            out.color_ops.push_back(0);
            continue;
        }
        if (auto why = view_error(e, c->view, "colour")) return why;
        const auto& v = *c->view.impl();
        if (is_depth(v.format)) return fmt::format("colour attachment {} has the depth format {}", i, format_name(v.format));
        if (!size_matches(v)) return "the attachments differ in size";
        if (v.texture->sample_count != pass.sample_count) return "the attachments differ in sample count";
        uint32_t ops = (c->load_op == LoadOp::Load ? 1u : 0u) | (c->store_op == StoreOp::Discard ? 2u : 0u);
        if (c->resolve_target) {
            if (auto why = view_error(e, *c->resolve_target, "resolve")) return why;
            const auto& r = *c->resolve_target->impl();
            if (v.texture->sample_count == 1) return fmt::format("colour attachment {} is resolved but has one sample", i);
            if (r.texture->sample_count != 1) return fmt::format("the resolve target of attachment {} is multisampled", i);
            if (r.format != v.format) return fmt::format("the resolve target of attachment {} has another format", i);
            if (r.width != v.width || r.height != v.height)
                return fmt::format("the resolve target of attachment {} has another size", i);
            ops |= 4u;
            resolves.push_back(r.view);
            // Vulkan looks clear values up by attachment number, so the resolve target needs a
            // placeholder. For one resolved colour with depth the order is colour, resolve, depth,
            // and the depth clear must be at index 2.
            resolve_clears.push_back({});
            // The recorded pass refers to the view after the caller may have let go of it.
            e.keep(c->resolve_target->impl());
        }
        VkClearValue clear{};
        clear.color.float32[0] = static_cast<float>(c->clear_value.r);
        clear.color.float32[1] = static_cast<float>(c->clear_value.g);
        clear.color.float32[2] = static_cast<float>(c->clear_value.b);
        clear.color.float32[3] = static_cast<float>(c->clear_value.a);
        out.views.push_back(v.view);
        out.clears.push_back(clear);
        out.color_ops.push_back(ops);
        pass.color_formats.push_back(v.format);
        e.keep(c->view.impl());
    }
    out.views.insert(out.views.end(), resolves.begin(), resolves.end());
    out.clears.insert(out.clears.end(), resolve_clears.begin(), resolve_clears.end());
    if (d.depth_stencil_attachment) {
        const auto& ds = *d.depth_stencil_attachment;
        if (auto why = view_error(e, ds.view, "depth")) return why;
        const auto& v = *ds.view.impl();
        if (!is_depth(v.format)) return fmt::format("the depth attachment has the colour format {}", format_name(v.format));
        if (!size_matches(v)) return "the attachments differ in size";
        if (v.texture->sample_count != pass.sample_count) return "the attachments differ in sample count";
        // Written as a negated test so that NaN is refused as well.
        if (!(ds.depth_clear_value >= 0.0f && ds.depth_clear_value <= 1.0f))
            return fmt::format("the depth clear value {} is outside 0..1", ds.depth_clear_value);
        out.depth_ops = (ds.depth_load_op == LoadOp::Load ? 1u : 0u) | (ds.depth_store_op == StoreOp::Discard ? 2u : 0u);
        VkClearValue clear{};
        clear.depthStencil = {ds.depth_clear_value, 0};
        out.views.push_back(v.view);
        out.clears.push_back(clear);
        pass.depth_format = v.format;
        e.keep(ds.view.impl());
    }
    // No view was seen: the list was empty or held just empty slots, and there is no depth, so the
    // pass has no size.
    if (!sized) return "it has no attachments";
    return std::nullopt;
}

// False (after noting why) when the render pass cannot take a command now.
bool open_for_draws(EncoderImpl& e) {
    // Misuse after finish() is reported to the device at once, while the other failures here are
    // noted on the encoder.
    if (e.finished) {
        e.state->report(ErrorFilter::Validation, fmt::format("Command encoder \"{}\" is used after finish()", e.label));
        return false;
    }
    if (!e.render) {
        e.fail("a render pass command came after the pass ended");
        return false;
    }
    // Without a Vulkan command buffer there is nothing to record into, and the caller returns
    // quietly.
    return e.cb.buffer != VK_NULL_HANDLE;
}

// Checks what a draw needs and binds what changed; false when the draw is refused.
bool prepare_draw(EncoderImpl& e, uint64_t vertices_end, uint64_t instances_end, bool check_vertices) {
    // Both ends are one past the last element read: draw(3, 1, 2, 0) passes 5 for the vertices and
    // 1 for the instances.
    auto& pass = *e.render;
    const auto& p = pass.pipeline;
    if (!p) {
        e.fail(fmt::format("render pass \"{}\" draws without a pipeline", pass.label));
        return false;
    }
    // Groups are checked and bound at the draw, not when they are set, because the pipeline and
    // its groups may arrive in any order and the check needs both.
    if (pass.bindings_dirty) {
        const auto& layout = *p->layout;
        if (auto why = detail::bound_groups_error(layout, p->used_groups, p->size_checks, p->label, pass.groups)) {
            e.fail(*why);
            return false;
        }
        if (e.error) return false;
        // One call per group, since the indexes a pipeline uses may have gaps.
        for (uint32_t g : p->used_groups)
            vkCmdBindDescriptorSets(e.cb.buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, layout.layout, g, 1,
                                    &pass.groups[g]->set, 0, nullptr);
        pass.bindings_dirty = false;
    }
    // Checked at every draw, even when no binding changed, because the counts differ from draw to
    // draw.
    for (uint32_t slot = 0; slot < p->vertex_slots.size(); ++slot) {
        const auto& s = p->vertex_slots[slot];
        // The pipeline reads nothing from this slot, so it may stay unset.
        if (s.attributes_end == 0) continue;
        const auto& bound = pass.vertex[slot];
        if (!bound.buffer) {
            e.fail(fmt::format("\"{}\" needs vertex buffer {}, which is not set", p->label, slot));
            return false;
        }
        const uint64_t end = s.per_instance ? instances_end : vertices_end;
        // An indexed draw does not know its highest vertex; its per-instance buffers are still
        // checked.
        if (!check_vertices && !s.per_instance) continue;
        // The last element needs its attributes but not a full stride. With stride 16, attributes
        // ending at 12 and 3 vertices, the draw needs 2 * 16 + 12 = 44 bytes. The test for 0 keeps
        // `end - 1` from wrapping.
        if (end > 0 && (end - 1) * s.stride + s.attributes_end > bound.size) {
            e.fail(fmt::format("a draw reads {} {}s of vertex buffer {}, which holds {} bytes", end,
                               s.per_instance ? "instance" : "vertex", slot, bound.size));
            return false;
        }
    }
    if (e.error) return false;
    // Bit n stands for slot n, so a draw after one changed buffer rebinds that slot alone.
    if (pass.vertex_dirty) {
        for (uint32_t slot = 0; slot < detail::max_vertex_buffers; ++slot) {
            if (!(pass.vertex_dirty & (1u << slot)) || !pass.vertex[slot].buffer) continue;
            const VkBuffer buffer = pass.vertex[slot].buffer->buffer;
            const VkDeviceSize offset = pass.vertex[slot].offset;
            vkCmdBindVertexBuffers(e.cb.buffer, slot, 1, &buffer, &offset);
        }
        pass.vertex_dirty = 0;
    }
    return true;
}

// Checks a vertex or index buffer and stores in `bound` the number of bytes visible from `offset`.
// Without a size that is the rest of the buffer: 192 for 256 bytes at offset 64. The offset is
// tested before the subtraction, which would otherwise wrap.
std::optional<std::string> bound_buffer_error(const EncoderImpl& e, const Buffer& buffer, uint32_t usage,
                                              const char* usage_name, uint64_t offset, std::optional<uint64_t> size,
                                              uint64_t& bound) {
    const auto& b = buffer.impl();
    if (!b || !b->valid) return fmt::format("buffer \"{}\" is invalid", b ? b->label : std::string());
    if (b->core != e.core) return fmt::format("buffer \"{}\" belongs to another device", b->label);
    if (!(b->usage & usage)) return fmt::format("buffer \"{}\" lacks the {} usage", b->label, usage_name);
    if (offset > b->size) return fmt::format("offset {} lies past the end of buffer \"{}\"", offset, b->label);
    bound = size.value_or(b->size - offset);
    if (bound > b->size - offset)
        return fmt::format("{} bytes at offset {} do not fit in buffer \"{}\" ({} bytes)", bound, offset, b->label,
                           b->size);
    return std::nullopt;
}

}  // namespace

// Returns an encoder in every case, so callers do not check for failure here; errors surface
// through the encoder or the device. The pass is stored as open before any Vulkan work, and
// `begun` tells whether Vulkan started it.
RenderPassEncoder CommandEncoder::begin_render_pass(const RenderPassDescriptor& d) {
    auto& e = *impl_;
    if (e.finished) {
        e.state->report(ErrorFilter::Validation, fmt::format("Command encoder \"{}\" is used after finish()", e.label));
        return RenderPassEncoder(impl_);
    }
    // The pass already open stays as it is, and the returned encoder refers to that one.
    if (e.pass || e.render) {
        e.fail(fmt::format("render pass \"{}\" began while another pass was open", d.label));
        return RenderPassEncoder(impl_);
    }
    RenderPassState pass;
    pass.label = d.label;
    Attachments attachments;
    if (auto why = collect(e, d, pass, attachments)) {
        e.fail(fmt::format("render pass \"{}\": {}", d.label, *why));
        // Later commands of this pass find it open and are ignored.
        e.render = std::move(pass);
        return RenderPassEncoder(impl_);
    }
    e.render = std::move(pass);
    // The pass is open for later checks, but nothing is recorded and `begun` stays unset.
    if (e.cb.buffer == VK_NULL_HANDLE || e.error) return RenderPassEncoder(impl_);
    auto& r = *e.render;
    const VkRenderPass vk_pass = e.core->render_pass(detail::render_pass_key(
        r.color_formats, attachments.color_ops, r.sample_count, r.depth_format, attachments.depth_ops));
    auto framebuffer = std::make_shared<Framebuffer>();
    framebuffer->core = e.core;
    auto info = vk_info<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    info.renderPass = vk_pass;
    info.attachmentCount = static_cast<uint32_t>(attachments.views.size());
    info.pAttachments = attachments.views.data();
    info.width = r.width;
    info.height = r.height;
    info.layers = 1;
    // The null test comes first, so no framebuffer is created for a render pass that could not be
    // made. Both failures are noted as out of memory.
    if (vk_pass == VK_NULL_HANDLE ||
        vkCreateFramebuffer(e.core->device, &info, nullptr, &framebuffer->framebuffer) != VK_SUCCESS) {
        // Keeps the destructor from destroying a handle that was never created.
        framebuffer->framebuffer = VK_NULL_HANDLE;
        e.fail(fmt::format("render pass \"{}\": out of memory for its framebuffer", d.label));
        return RenderPassEncoder(impl_);
    }
    e.keep(framebuffer);
    // Must come before the pass begins: inside one, Vulkan accepts a barrier only with a subpass
    // self-dependency, and these render passes set none up.
    e.barrier_if_needed();
    auto begin = vk_info<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = vk_pass;
    begin.framebuffer = framebuffer->framebuffer;
    begin.renderArea = {{0, 0}, {r.width, r.height}};
    // One value per attachment, including those that load; Vulkan ignores the values of
    // attachments that are not cleared.
    begin.clearValueCount = static_cast<uint32_t>(attachments.clears.size());
    begin.pClearValues = attachments.clears.data();
    vkCmdBeginRenderPass(e.cb.buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    // end() closes the Vulkan pass just when this is set.
    r.begun = true;
    // Each pass starts with the whole target as viewport and scissor, so a draw needs neither
    // setter first.
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(r.width), static_cast<float>(r.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {r.width, r.height}};
    vkCmdSetViewport(e.cb.buffer, 0, 1, &viewport);
    vkCmdSetScissor(e.cb.buffer, 0, 1, &scissor);
    return RenderPassEncoder(impl_);
}

// Takes a pipeline whose formats, depth format and sample count equal those of the pass. Setting
// the current pipeline again does nothing.
void RenderPassEncoder::set_pipeline(const RenderPipeline& pipeline) {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    auto& pass = *e.render;
    const auto& p = pipeline.impl();
    if (!p || !p->valid) return e.fail(fmt::format("render pipeline \"{}\" is invalid", p ? p->label : std::string()));
    if (p->core != e.core) return e.fail(fmt::format("render pipeline \"{}\" belongs to another device", p->label));
    if (pass.pipeline == p) return;
    // Colour formats are compared slot by slot, so an empty slot in the pass needs an undefined
    // format at the same place in the pipeline.
    if (p->color_formats != pass.color_formats || p->depth_format != pass.depth_format ||
        p->sample_count != pass.sample_count)
        return e.fail(fmt::format("render pipeline \"{}\" does not fit the attachments of render pass \"{}\"", p->label,
                                  pass.label));
    e.keep(p);
    pass.pipeline = p;
    // Another pipeline may use other groups or another layout, so the next draw checks and binds
    // them again.
    pass.bindings_dirty = true;
    // The pipeline is remembered even so, and later draws are checked against it.
    if (e.error) return;
    vkCmdBindPipeline(e.cb.buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
}

// Stores the group for the next draw; nothing is bound here. The index is checked by
// bind_group_error before the list grows to hold it.
void RenderPassEncoder::set_bind_group(uint32_t index, const BindGroup& group) {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    auto& pass = *e.render;
    const auto& g = group.impl();
    if (auto why = detail::bind_group_error(e, index, g.get())) return e.fail(*why);
    if (pass.groups.size() <= index) pass.groups.resize(index + 1);
    // Setting the same group again leaves the bindings unmarked and saves a rebind at the next
    // draw.
    if (pass.groups[index] == g) return;
    e.keep(g);
    for (const auto& b : g->buffers) e.use_buffer(b);
    pass.groups[index] = g;
    pass.bindings_dirty = true;
}

// Stores the buffer range for the slot and marks it for binding at the next draw. The slot limit
// is checked first because the slot indexes the pass's array and picks a bit in the mask.
void RenderPassEncoder::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset,
                                          std::optional<uint64_t> size) {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    if (slot >= detail::max_vertex_buffers)
        return e.fail(fmt::format("vertex buffer slot {} is not below the limit of {}", slot, detail::max_vertex_buffers));
    uint64_t bound = 0;
    if (auto why = bound_buffer_error(e, buffer, BufferUsage::VERTEX, "VERTEX", offset, size, bound)) return e.fail(*why);
    if (offset % 4) return e.fail(fmt::format("vertex buffer offset {} is not a multiple of 4", offset));
    auto& v = e.render->vertex[slot];
    const auto& b = buffer.impl();
    // The resolved size is compared, so leaving the size out equals naming the rest of the buffer.
    if (v.buffer == b.get() && v.offset == offset && v.size == bound) return;
    e.use_buffer(b);
    v = {b.get(), offset, bound};
    e.render->vertex_dirty |= 1u << slot;
}

// Unlike vertex buffers, the index buffer is bound at once. Its range and format are stored too,
// because draw_indexed checks its indices against them.
void RenderPassEncoder::set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset,
                                         std::optional<uint64_t> size) {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    uint64_t bound = 0;
    if (auto why = bound_buffer_error(e, buffer, BufferUsage::INDEX, "INDEX", offset, size, bound)) return e.fail(*why);
    const uint64_t index_size = format == IndexFormat::Uint16 ? 2 : 4;
    // Vulkan wants the offset to be a multiple of the index size: 2 for Uint16, otherwise 4.
    if (offset % index_size) return e.fail(fmt::format("index buffer offset {} is not a multiple of {}", offset, index_size));
    const auto& b = buffer.impl();
    e.use_buffer(b);
    e.render->index = {b.get(), offset, bound};
    e.render->index_format = format;
    if (e.error) return;
    vkCmdBindIndexBuffer(e.cb.buffer, b->buffer, offset,
                         format == IndexFormat::Uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
}

// The ends are added in 64 bits, so a large first vertex plus a large count cannot wrap past the
// buffer check.
void RenderPassEncoder::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                             uint32_t first_instance) {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    if (!prepare_draw(e, uint64_t{first_vertex} + vertex_count, uint64_t{first_instance} + instance_count, true)) return;
    // An empty draw is still validated, and it binds pending state, before it is dropped.
    if (vertex_count == 0 || instance_count == 0) return;
    vkCmdDraw(e.cb.buffer, vertex_count, instance_count, first_vertex, first_instance);
}

void RenderPassEncoder::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                                     int32_t base_vertex, uint32_t first_instance) {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    auto& pass = *e.render;
    if (!pass.index.buffer) return e.fail(fmt::format("render pass \"{}\" draws indexed without an index buffer", pass.label));
    const uint64_t index_size = pass.index_format == IndexFormat::Uint16 ? 2 : 4;
    // Twelve Uint16 indices from the first need 24 bytes. The sum and product are in 64 bits and
    // cannot wrap.
    if ((uint64_t{first_index} + index_count) * index_size > pass.index.size)
        return e.fail(fmt::format("an indexed draw reads indices {}..{} of an index buffer of {} bytes", first_index,
                                  uint64_t{first_index} + index_count, pass.index.size));
    // Vertex indices come from the buffer; robust buffer access keeps them inside.
    if (!prepare_draw(e, 0, uint64_t{first_instance} + instance_count, false)) return;
    if (index_count == 0 || instance_count == 0) return;
    vkCmdDrawIndexed(e.cb.buffer, index_count, instance_count, first_index, base_vertex, first_instance);
}

// The area must lie inside the target and the depth range inside 0..1, in rising order. The
// viewport stays in force for the rest of the pass or until the next call.
void RenderPassEncoder::set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    const auto& pass = *e.render;
    // The negated form also refuses NaN, for which each comparison is false.
    if (!(width >= 0.0f && height >= 0.0f && x >= 0.0f && y >= 0.0f && x + width <= pass.width &&
          y + height <= pass.height))
        return e.fail(fmt::format("viewport ({}, {}, {}, {}) leaves the {}×{} target", x, y, width, height, pass.width,
                                  pass.height));
    if (!(min_depth >= 0.0f && max_depth <= 1.0f && min_depth <= max_depth))
        return e.fail(fmt::format("viewport depth range {}..{} is not inside 0..1", min_depth, max_depth));
    if (e.error) return;
    const VkViewport viewport{x, y, width, height, min_depth, max_depth};
    vkCmdSetViewport(e.cb.buffer, 0, 1, &viewport);
}

// A rectangle that leaves the target is refused, not clipped; an empty one inside it is accepted.
void RenderPassEncoder::set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    const auto& pass = *e.render;
    // In 32 bits, x plus width could wrap to a small number and pass.
    if (uint64_t{x} + width > pass.width || uint64_t{y} + height > pass.height)
        return e.fail(fmt::format("scissor ({}, {}, {}, {}) leaves the {}×{} target", x, y, width, height, pass.width,
                                  pass.height));
    if (e.error) return;
    const VkRect2D scissor{{static_cast<int32_t>(x), static_cast<int32_t>(y)}, {width, height}};
    vkCmdSetScissor(e.cb.buffer, 0, 1, &scissor);
}

// Closes the pass, so later commands on this encoder object are refused until another pass begins.
void RenderPassEncoder::end() {
    auto& e = *enc_;
    if (!open_for_draws(e)) return;
    // Read before reset(), which destroys the pass state.
    const bool begun = e.render->begun;
    e.render.reset();
    // A pass that failed to start has no Vulkan begin to match, and an end without one is invalid.
    if (!begun) return;
    vkCmdEndRenderPass(e.cb.buffer);
    // Asks for a barrier before later work, so that it sees what this pass drew; begin_render_pass
    // calls barrier_if_needed() for the next pass.
    e.barrier_needed = true;
}

}  // namespace kestrum::gpu
