/*
 * Checks a render pipeline descriptor against its shader modules and turns it into a Vulkan
 * graphics pipeline, or into an invalid object plus a reported error.
 * Device::create_render_pipeline runs the steps in order: find the entry points, check vertex
 * buffers and targets, settle the layout, compile the stages, build. The checks also fill the
 * RenderPipelineImpl, and build_pipeline reads its formats, sample count and layout from there, so
 * they must come first. Stages travel in a vector with the vertex stage at index 0 and the
 * fragment stage, if there is one, at index 1. Helpers hand their errors back;
 * create_render_pipeline alone reports them.
 */
#include "gpu/render_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "gpu/device.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

// Bytes one attribute takes in the buffer; vertex_buffers_error adds this to the offset to find
// where the attribute ends. A value outside the enum gives 0. A new format needs a case here, in
// vertex_vk_format and, unless it feeds floats, in vertex_scalar.
uint32_t vertex_format_size(VertexFormat format) {
    switch (format) {
    case VertexFormat::Float32: return 4;
    case VertexFormat::Float32x2: return 8;
    case VertexFormat::Float32x3: return 12;
    case VertexFormat::Float32x4: return 16;
    case VertexFormat::Uint32: return 4;
    case VertexFormat::Sint32: return 4;
    case VertexFormat::Unorm8x4: return 4;
    }
    return 0;
}

namespace detail {

// color_ops runs parallel to colors: build_pipeline passes one entry per colour target, holes
// included.
std::vector<uint32_t> render_pass_key(const std::vector<TextureFormat>& colors, const std::vector<uint32_t>& color_ops,
                                      uint32_t samples, TextureFormat depth, uint32_t depth_ops);

}  // namespace detail

namespace {

using detail::RenderPipelineImpl;

// Must agree with vertex_format_size: a wider Vulkan format would read past the end that was
// checked against the stride.
VkFormat vertex_vk_format(VertexFormat f) {
    switch (f) {
    case VertexFormat::Float32: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::Float32x2: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::Float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::Float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::Uint32: return VK_FORMAT_R32_UINT;
    case VertexFormat::Sint32: return VK_FORMAT_R32_SINT;
    case VertexFormat::Unorm8x4: return VK_FORMAT_R8G8B8A8_UNORM;
    }
    return VK_FORMAT_UNDEFINED;
}

// The shader's scalar type that a vertex format feeds.
wgsl::ScalarType vertex_scalar(VertexFormat f) {
    // The default covers Unorm8x4 as well as the Float32 formats, because normalised bytes reach
    // the shader as floats. A new integer format needs its own case, or it would be matched
    // against f32 inputs.
    switch (f) {
    case VertexFormat::Uint32: return wgsl::ScalarType::U32;
    case VertexFormat::Sint32: return wgsl::ScalarType::I32;
    default: return wgsl::ScalarType::F32;
    }
}

// Serves both the colour and the alpha half of a blend state. In the alpha half Vulkan takes the
// alpha component for the SRC_COLOR and DST_COLOR factors, so no separate table is needed.
VkBlendFactor blend_factor(BlendFactor f) {
    switch (f) {
    case BlendFactor::Zero: return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::One: return VK_BLEND_FACTOR_ONE;
    case BlendFactor::Src: return VK_BLEND_FACTOR_SRC_COLOR;
    case BlendFactor::OneMinusSrc: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Dst: return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::OneMinusDst: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case BlendFactor::DstAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    }
    return VK_BLEND_FACTOR_ONE;
}

// For Min and Max, Vulkan ignores the blend factors, whatever build_pipeline has filled in.
VkBlendOp blend_op(BlendOperation o) {
    switch (o) {
    case BlendOperation::Add: return VK_BLEND_OP_ADD;
    case BlendOperation::Subtract: return VK_BLEND_OP_SUBTRACT;
    case BlendOperation::ReverseSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case BlendOperation::Min: return VK_BLEND_OP_MIN;
    case BlendOperation::Max: return VK_BLEND_OP_MAX;
    }
    return VK_BLEND_OP_ADD;
}

VkPrimitiveTopology topology(PrimitiveTopology t) {
    switch (t) {
    case PrimitiveTopology::PointList: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case PrimitiveTopology::LineList: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case PrimitiveTopology::LineStrip: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case PrimitiveTopology::TriangleList: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    case PrimitiveTopology::TriangleStrip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    }
    return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// A borrowed view of one entry point: both pointers reach into the shader module's impl, so a
// Stage must not outlive that module. The finished pipeline keeps none of them.
struct Stage {
    const detail::ShaderModuleImpl* module = nullptr;
    const wgsl::EntryPoint* entry = nullptr;
};

// Resolves a module and an entry point name to a Stage, or gives the text of the refusal. Validity
// is tested before the entry points are walked, so an invalid module's contents are not read.
std::expected<Stage, std::string> find_stage(const std::shared_ptr<detail::DeviceCore>& core, const ShaderModule& m,
                                             const std::string& name, wgsl::Stage stage, const char* stage_name) {
    const auto& impl = m.impl();
    if (!impl || !impl->valid) return std::unexpected(fmt::format("its {} shader module is invalid", stage_name));
    if (impl->core != core) return std::unexpected(fmt::format("its {} shader module belongs to another device", stage_name));
    const wgsl::EntryPoint* found = nullptr;
    for (const auto& e : impl->module->entry_points) {
        if (e.stage != stage) continue;
        // An empty name takes the first entry point of the wanted stage, since found is then set
        // and blocks later ones. With entry points vs_a, fs_a, vs_b and no name, the vertex stage
        // gets vs_a.
        if (e.name == name || (name.empty() && !found)) found = &e;
    }
    if (!found)
        return std::unexpected(fmt::format("module \"{}\" has no {} entry point \"{}\"", impl->label, stage_name, name));
    return Stage{impl.get(), found};
}

// Checks the vertex buffers in themselves, then against the shader's inputs, and appends one slot
// per buffer. Slots are appended even for buffers without attributes, so a slot's index stays
// equal to its buffer's index. Returns nullopt when all is well; after an error slots may be
// partly filled, which is harmless as the caller drops that pipeline.
std::optional<std::string> vertex_buffers_error(const VertexState& v, const wgsl::EntryPoint& entry,
                                                std::vector<detail::VertexSlot>& slots) {
    if (v.buffers.size() > detail::max_vertex_buffers)
        return fmt::format("{} vertex buffers, more than the limit of {}", v.buffers.size(), detail::max_vertex_buffers);
    // Which format feeds each shader location, across all buffers, since locations are shared
    // between them.
    std::map<uint32_t, VertexFormat> located;
    for (size_t i = 0; i < v.buffers.size(); ++i) {
        const auto& b = v.buffers[i];
        if (b.array_stride % 4 != 0 || b.array_stride > 2048)
            return fmt::format("vertex buffer {}: stride {} is not a multiple of 4 up to 2048", i, b.array_stride);
        // The last field, attributes_end, starts at 0 and grows in the loop below.
        detail::VertexSlot slot{b.array_stride, b.step_mode == VertexStepMode::Instance, 0};
        for (const auto& a : b.attributes) {
            const uint64_t end = a.offset + vertex_format_size(a.format);
            if (a.offset % 4 != 0) return fmt::format("vertex buffer {}: attribute offset {} is not a multiple of 4", i, a.offset);
            // Stride 0 skips this check, as there is no element for the attribute to overrun. With
            // stride 16, a Float32x2 at offset 12 ends at 20 and is refused; with stride 20 it
            // fits exactly.
            if (b.array_stride != 0 && end > b.array_stride)
                return fmt::format("vertex buffer {}: the attribute at offset {} runs past the stride {}", i, a.offset,
                                   b.array_stride);
            // emplace leaves an existing key alone and returns false, which exposes a location
            // used twice, even from different buffers.
            if (!located.emplace(a.shader_location, a.format).second)
                return fmt::format("shader location {} is fed by two vertex attributes", a.shader_location);
            // The furthest byte used within one element: a Float32x3 at 0 and a Float32x2 at 12
            // end at 12 and 20, so this becomes 20. Attributes may come in any order, hence the
            // maximum.
            slot.attributes_end = std::max(slot.attributes_end, end);
        }
        slots.push_back(slot);
    }
    // Only inputs the shader declares are looked up, so attributes that it does not read are
    // accepted.
    for (const auto& in : entry.inputs) {
        auto it = located.find(in.location);
        if (it == located.end())
            return fmt::format("the vertex shader reads location {} (\"{}\"), which no vertex buffer feeds", in.location,
                               in.name);
        // Only the scalar type has to match; the number of components is not compared, so a
        // Float32x2 may feed an input with more or fewer of them.
        if (vertex_scalar(it->second) != in.component_type)
            return fmt::format("location {} (\"{}\") is fed a vertex format of another component type", in.location,
                               in.name);
    }
    return std::nullopt;
}

// Checks sample count, depth format and colour targets, and records them in p for build_pipeline.
// fragment may be null only when the descriptor has no fragment state, because the outputs are
// read after that early return.
std::optional<std::string> targets_error(const RenderPipelineDescriptor& d, const wgsl::EntryPoint* fragment,
                                         RenderPipelineImpl& p) {
    if (d.multisample.count != 1 && d.multisample.count != 4)
        return fmt::format("its sample count {} is neither 1 nor 4", d.multisample.count);
    p.sample_count = d.multisample.count;
    if (d.depth_stencil) {
        if (!is_depth(d.depth_stencil->format))
            return fmt::format("depth format {} is not a depth format", format_name(d.depth_stencil->format));
        p.depth_format = d.depth_stencil->format;
        p.depth_writes = d.depth_stencil->depth_write_enabled;
    }
    if (!d.fragment) return std::nullopt;
    if (d.fragment->targets.size() > 8) return "more than 8 colour targets";
    for (const auto& t : d.fragment->targets) {
        if (!t) {
            // A hole is kept as Undefined rather than dropped, so that color_formats stays indexed
            // by shader location. Targets {A, none, B} leave B at location 2.
            p.color_formats.push_back(TextureFormat::Undefined);
            continue;
        }
        if (t->format == TextureFormat::Undefined || is_depth(t->format))
            return fmt::format("colour target format {} cannot be rendered to", format_name(t->format));
        // build_pipeline copies the mask straight into Vulkan's flags, so stray bits have to be
        // stopped here.
        if (t->write_mask & ~ColorWrite::ALL) return "a colour write mask has unknown bits";
        p.color_formats.push_back(t->format);
    }
    for (const auto& out : fragment->outputs) {
        // The size test comes first and guards the indexing. Writing to a hole is refused just
        // like writing past the last target; a target that the shader does not write is accepted.
        if (out.location >= p.color_formats.size() || p.color_formats[out.location] == TextureFormat::Undefined)
            return fmt::format("the fragment shader writes location {}, which has no colour target", out.location);
        if (out.component_type != wgsl::ScalarType::F32)
            return fmt::format("location {} writes integers into a float colour target", out.location);
    }
    return std::nullopt;
}

// The derived layout: the bindings of both stages, each visible where it is used.
std::expected<std::shared_ptr<detail::PipelineLayoutImpl>, std::string> derived_layout(
    const std::shared_ptr<detail::DeviceCore>& core, const std::string& label, const std::vector<Stage>& stages) {
    // Keyed by group, then binding. The map's order also means each group's entries come out
    // sorted by binding below.
    std::map<std::pair<uint32_t, uint32_t>, BindGroupLayoutEntry> merged;
    uint32_t groups = 0;
    for (size_t s = 0; s < stages.size(); ++s) {
        const uint32_t visibility = s == 0 ? ShaderStage::VERTEX : ShaderStage::FRAGMENT;
        for (const auto& b : stages[s].entry->bindings) {
            auto entry = detail::layout_entry_for(b, visibility);
            if (!entry) return std::unexpected(entry.error());
            // One more than the highest group seen, so bindings in groups 0 and 2 give 3 groups,
            // and group 1 gets a layout with no entries. Without that filler, group 2 would move
            // to index 1.
            groups = std::max(groups, b.group + 1);
            // On a repeated key emplace keeps the stored entry and returns it, so the code after
            // the continue merges the second use into the first.
            auto [it, fresh] = merged.emplace(std::pair{b.group, b.binding}, *entry);
            if (fresh) continue;
            if (auto* buffer = std::get_if<BufferBindingLayout>(&it->second.type)) {
                const auto& other = std::get_if<BufferBindingLayout>(&entry->type);
                // Uniform and storage cannot share a binding. Two storage types that differ only
                // in access pass here and are reconciled next.
                if (!other || (other->type == BufferBindingType::Uniform) != (buffer->type == BufferBindingType::Uniform))
                    return std::unexpected(fmt::format("binding {} of group {} has two kinds in the two stages",
                                                       b.binding, b.group));
                // The stronger access wins: if one stage only reads the buffer and the other has
                // it as Storage, the merged entry is Storage.
                if (other->type == BufferBindingType::Storage) buffer->type = BufferBindingType::Storage;
                // The buffer must satisfy both stages: minimum sizes of 64 and 80 merge to 80.
                buffer->min_binding_size = std::max(buffer->min_binding_size, other->min_binding_size);
            } else if (it->second.type != entry->type) {
                // Bindings other than buffers must be identical in both stages. A stored
                // non-buffer entry that meets a buffer ends here too.
                return std::unexpected(
                    fmt::format("binding {} of group {} has two kinds in the two stages", b.binding, b.group));
            }
            // Widens the entry to both stages, or the second one could not see a binding that it
            // shares.
            it->second.visibility |= visibility;
        }
    }
    std::vector<std::vector<BindGroupLayoutEntry>> entries(groups);
    for (const auto& [key, entry] : merged) entries[key.first].push_back(entry);
    std::vector<std::shared_ptr<detail::BindGroupLayoutImpl>> layouts;
    for (uint32_t g = 0; g < groups; ++g) {
        auto made = detail::make_bind_group_layout(core, fmt::format("{} group {}", label, g), std::move(entries[g]));
        if (!made) return std::unexpected(made.error());
        layouts.push_back(std::move(*made));
    }
    return detail::make_pipeline_layout(core, label, std::move(layouts));
}

// Checks that the caller's layout offers what the stages bind. A layout may hold more than the
// shaders use, since only the shaders' bindings are walked. Buffer sizes that cannot be judged yet
// are added to p.size_checks.
std::optional<std::string> check_explicit_layout(const detail::PipelineLayoutImpl& layout,
                                                 const std::vector<Stage>& stages, RenderPipelineImpl& p) {
    for (size_t s = 0; s < stages.size(); ++s) {
        const uint32_t visibility = s == 0 ? ShaderStage::VERTEX : ShaderStage::FRAGMENT;
        for (const auto& b : stages[s].entry->bindings) {
            // Must precede the indexing of layout.groups below.
            if (b.group >= layout.groups.size())
                return fmt::format("the shader binds group {}, which the layout does not have", b.group);
            const auto& group = *layout.groups[b.group];
            const auto* le = group.find(b.binding);
            if (!le)
                return fmt::format("binding {} of group {} (\"{}\") is not in the layout", b.binding, b.group, b.name);
            if (!(le->visibility & visibility))
                return fmt::format("binding {} of group {} is not visible to {} shaders", b.binding, b.group,
                                   s == 0 ? "vertex" : "fragment");
            if (auto why = detail::binding_mismatch(*le, b)) return why;
            const auto* buffer = std::get_if<BufferBindingLayout>(&le->type);
            if (!buffer) continue;
            // A minimum of 0 in the layout promises nothing about the buffer's size, so the
            // shader's need is recorded instead of compared. The pointer difference is the entry's
            // index within the group: the third entry gives 2. A binding used by both stages is
            // recorded once for each.
            if (buffer->min_binding_size == 0) {
                p.size_checks.push_back({b.group, static_cast<size_t>(le - group.entries.data()), b.binding,
                                         b.min_binding_size});
            } else if (buffer->min_binding_size < b.min_binding_size) {
                // A layout minimum of 16 under a shader need of 64 would admit buffers too small
                // for the shader; 64 or more is accepted.
                return fmt::format("binding {} of group {}: the layout's minimum size {} is below the shader's {}",
                                   b.binding, b.group, buffer->min_binding_size, b.min_binding_size);
            }
        }
    }
    return std::nullopt;
}

// What one stage needs until the pipeline is created. info points into the vectors of
// specialization, so a copy's info would still point at the source's data; build_pipeline
// therefore uses these in place.
struct CompiledStage {
    VkShaderModule module = VK_NULL_HANDLE;
    detail::Specialization specialization;
    VkSpecializationInfo info{};
};

// Fills out with specialization data and a shader module. On failure it returns the error filter
// with the text, and leaves module null so that the caller's cleanup can run over all stages
// alike.
std::expected<void, std::pair<ErrorFilter, std::string>> compile_stage(VkDevice device, const Stage& stage,
                                                                       const std::vector<ConstantEntry>& constants,
                                                                       CompiledStage& out) {
    auto specialization = detail::specialization(*stage.module->module, *stage.entry, constants);
    if (!specialization) return std::unexpected(std::pair{ErrorFilter::Validation, specialization.error()});
    // Moved into out before the pointers are taken, so that they refer to storage that lives as
    // long as out does.
    out.specialization = std::move(*specialization);
    out.info.mapEntryCount = static_cast<uint32_t>(out.specialization.entries.size());
    out.info.pMapEntries = out.specialization.entries.data();
    out.info.dataSize = out.specialization.data.size();
    out.info.pData = out.specialization.data.data();
    auto spirv = wgsl::compile_entry_point_spirv(stage.module->source, stage.entry->name);
    if (!spirv)
        return std::unexpected(std::pair{ErrorFilter::Validation, fmt::format("entry point \"{}\" did not compile: {}",
                                                                              stage.entry->name, spirv.error().text())});
    auto info = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan wants the size in bytes, while the vector counts 32-bit words: 300 words are 1200
    // bytes.
    info.codeSize = spirv->size() * 4;
    info.pCode = spirv->data();
    const VkResult r = vkCreateShaderModule(device, &info, nullptr, &out.module);
    if (r != VK_SUCCESS) {
        // The handle is reset because a failed call need not leave a usable value in it, and the
        // cleanup destroys whatever is not null.
        out.module = VK_NULL_HANDLE;
        return std::unexpected(std::pair{ErrorFilter::OutOfMemory, detail::vk_result_text(r)});
    }
    return {};
}

// Translates the checked descriptor into Vulkan's create structures and makes the pipeline.
// Expects p to hold its core, layout, formats and sample count already, and compiled to match
// stages index for index. The structures point at locals of this function, so those must all stay
// alive and unmoved until the final call.
VkResult build_pipeline(const RenderPipelineDescriptor& d, RenderPipelineImpl& p, const std::vector<Stage>& stages,
                        std::vector<CompiledStage>& compiled, VkPipelineCache cache) {
    std::vector<VkPipelineShaderStageCreateInfo> stage_infos;
    for (size_t s = 0; s < stages.size(); ++s) {
        auto info = vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        info.stage = s == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        info.module = compiled[s].module;
        info.pName = "main";
        // A stage without constants passes null instead of an empty table.
        info.pSpecializationInfo = compiled[s].specialization.entries.empty() ? nullptr : &compiled[s].info;
        stage_infos.push_back(info);
    }
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    for (uint32_t i = 0; i < d.vertex.buffers.size(); ++i) {
        const auto& b = d.vertex.buffers[i];
        // A buffer without attributes needs no Vulkan binding. The others keep their own index i
        // as binding number, so if buffer 1 is empty, buffers 0 and 2 remain bindings 0 and 2.
        if (b.attributes.empty()) continue;
        bindings.push_back({i, static_cast<uint32_t>(b.array_stride),
                            b.step_mode == VertexStepMode::Instance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                    : VK_VERTEX_INPUT_RATE_VERTEX});
        for (const auto& a : b.attributes)
            attributes.push_back({a.shader_location, i, vertex_vk_format(a.format), static_cast<uint32_t>(a.offset)});
    }
    auto vertex_input = vk_info<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    vertex_input.vertexBindingDescriptionCount = static_cast<uint32_t>(bindings.size());
    vertex_input.pVertexBindingDescriptions = bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.data();

    auto assembly = vk_info<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology = topology(d.primitive.topology);
    // Giving a strip index format turns on primitive restart. The caller has already refused it
    // for list topologies.
    assembly.primitiveRestartEnable = d.primitive.strip_index_format.has_value();

    auto viewport = vk_info<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    // Only the counts matter here; the rectangles are dynamic state and get set while recording.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;

    auto raster = vk_info<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = d.primitive.cull_mode == CullMode::None    ? VK_CULL_MODE_NONE
                      : d.primitive.cull_mode == CullMode::Front ? VK_CULL_MODE_FRONT_BIT
                                                                 : VK_CULL_MODE_BACK_BIT;
    // The shaders negate clip-space y and Vulkan's framebuffer y runs down: the two
    // cancel, so triangles keep WebGPU's winding on the screen.
    raster.frontFace = d.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    // Widths other than 1.0 need the wideLines device feature.
    raster.lineWidth = 1.0f;

    // A named local because Vulkan takes a pointer to the mask; one 32-bit word is enough for up
    // to 32 samples.
    const VkSampleMask sample_mask = d.multisample.mask;
    auto multisample = vk_info<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = p.sample_count == 4 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
    multisample.pSampleMask = &sample_mask;
    multisample.alphaToCoverageEnable = d.multisample.alpha_to_coverage_enabled;

    auto depth = vk_info<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    if (d.depth_stencil) {
        depth.depthTestEnable = VK_TRUE;
        depth.depthWriteEnable = d.depth_stencil->depth_write_enabled;
        depth.depthCompareOp = detail::vulkan_compare(d.depth_stencil->depth_compare);
        // Both faces keep the stencil value and always pass, so stencil has no effect on drawing.
        depth.front = depth.back = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS, 0, 0, 0};
    }

    std::vector<VkPipelineColorBlendAttachmentState> blends;
    if (d.fragment) {
        for (const auto& t : d.fragment->targets) {
            // Zeroed, so a hole has an empty write mask and no blending. It is still pushed,
            // because the blend states must match the render pass's colour attachments in number
            // and position.
            VkPipelineColorBlendAttachmentState b{};
            if (t) {
                b.colorWriteMask = t->write_mask;  // the bits agree with Vulkan's
                if (t->blend) {
                    b.blendEnable = VK_TRUE;
                    b.srcColorBlendFactor = blend_factor(t->blend->color.src_factor);
                    b.dstColorBlendFactor = blend_factor(t->blend->color.dst_factor);
                    b.colorBlendOp = blend_op(t->blend->color.operation);
                    b.srcAlphaBlendFactor = blend_factor(t->blend->alpha.src_factor);
                    b.dstAlphaBlendFactor = blend_factor(t->blend->alpha.dst_factor);
                    b.alphaBlendOp = blend_op(t->blend->alpha.operation);
                }
            }
            blends.push_back(b);
        }
    }
    auto blend = vk_info<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    blend.attachmentCount = static_cast<uint32_t>(blends.size());
    blend.pAttachments = blends.data();

    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dynamic = vk_info<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;

    // The pipeline needs only a compatible render pass, and Vulkan's compatibility rules ignore
    // load and store operations. Zeros will therefore do for the ops, and the pipeline can be used
    // in passes with the same formats and sample count whatever they load or store.
    const std::vector<uint32_t> ops(p.color_formats.size(), 0);
    VkRenderPass render_pass =
        p.core->render_pass(detail::render_pass_key(p.color_formats, ops, p.sample_count, p.depth_format, 0));
    // render_pass gives only a null handle on failure, so a result code is chosen here for the
    // caller to translate.
    if (render_pass == VK_NULL_HANDLE) return VK_ERROR_OUT_OF_HOST_MEMORY;

    auto info = vk_info<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    info.stageCount = static_cast<uint32_t>(stage_infos.size());
    info.pStages = stage_infos.data();
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = p.layout->layout;
    info.renderPass = render_pass;
    info.subpass = 0;
    return vkCreateGraphicsPipelines(p.core->device, cache, 1, &info, nullptr, &p.pipeline);
}

}  // namespace

// Validates first and creates Vulkan objects for the stages last, so most refusals have nothing to
// release. On any failure the caller still gets a RenderPipeline object, one whose valid() is
// false.
RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& d) const {
    const auto& core = state_->core;
    auto p = std::make_shared<RenderPipelineImpl>();
    p->core = core;
    p->label = d.label;
    // Reports the error and returns a fresh impl with just the core and label, so nothing half
    // filled in p gets out.
    auto fail = [&](ErrorFilter type, const std::string& why) {
        state_->report(type, fmt::format("Render pipeline \"{}\" is invalid: {}", d.label, why));
        auto invalid = std::make_shared<RenderPipelineImpl>();
        invalid->core = core;
        invalid->label = d.label;
        return RenderPipeline(invalid);
    };
    std::vector<Stage> stages;
    auto vertex = find_stage(core, d.vertex.module, d.vertex.entry_point, wgsl::Stage::Vertex, "vertex");
    if (!vertex) return fail(ErrorFilter::Validation, vertex.error());
    stages.push_back(*vertex);
    if (d.fragment) {
        auto fragment = find_stage(core, d.fragment->module, d.fragment->entry_point, wgsl::Stage::Fragment, "fragment");
        if (!fragment) return fail(ErrorFilter::Validation, fragment.error());
        stages.push_back(*fragment);
    }
    if (auto why = vertex_buffers_error(d.vertex, *vertex->entry, p->vertex_slots)) return fail(ErrorFilter::Validation, *why);
    // stages[1] exists exactly when d.fragment is set, because a failed fragment lookup has
    // already returned.
    if (auto why = targets_error(d, d.fragment ? stages[1].entry : nullptr, *p)) return fail(ErrorFilter::Validation, *why);
    if (!d.fragment && !d.depth_stencil) return fail(ErrorFilter::Validation, "it has neither colour targets nor depth");
    if (d.primitive.strip_index_format && d.primitive.topology != PrimitiveTopology::LineStrip &&
        d.primitive.topology != PrimitiveTopology::TriangleStrip)
        return fail(ErrorFilter::Validation, "a strip index format needs a strip topology");

    if (d.layout) {
        const auto& layout = d.layout->impl();
        if (auto why = detail::pipeline_layout_error(layout, core)) return fail(ErrorFilter::Validation, *why);
        if (auto why = check_explicit_layout(*layout, stages, *p)) return fail(ErrorFilter::Validation, *why);
        p->layout = layout;
    } else {
        auto layout = derived_layout(core, d.label, stages);
        if (!layout) return fail(ErrorFilter::Validation, layout.error());
        p->layout = std::move(*layout);
    }
    // Collects the groups the shaders really bind, which may be fewer than an explicit layout has.
    // Sorting comes first because std::unique removes only neighbouring repeats: 1, 0, 1 becomes
    // 0, 1, 1 and then 0, 1.
    for (const auto& s : stages)
        for (const auto& b : s.entry->bindings) p->used_groups.push_back(b.group);
    std::sort(p->used_groups.begin(), p->used_groups.end());
    p->used_groups.erase(std::unique(p->used_groups.begin(), p->used_groups.end()), p->used_groups.end());

    if (d.cache) {
        if (auto why = detail::pipeline_cache_error(d.cache->impl(), core)) return fail(ErrorFilter::Validation, *why);
    }
    // Sized up front with null modules, so release can run at any point and skips stages not yet
    // compiled.
    std::vector<CompiledStage> compiled(stages.size());
    auto release = [&] {
        for (auto& c : compiled)
            if (c.module != VK_NULL_HANDLE) vkDestroyShaderModule(core->device, c.module, nullptr);
    };
    for (size_t s = 0; s < stages.size(); ++s) {
        // Reading d.fragment is sound for s above 0, as a second stage is only added when it is
        // set.
        const auto& constants = s == 0 ? d.vertex.constants : d.fragment->constants;
        if (auto r = compile_stage(core->device, stages[s], constants, compiled[s]); !r) {
            // If the fragment stage fails, the vertex stage's module already exists and must be
            // destroyed before returning.
            release();
            return fail(r.error().first, r.error().second);
        }
    }
    const VkResult r = build_pipeline(d, *p, stages, compiled, d.cache ? d.cache->impl()->cache : VK_NULL_HANDLE);
    // Vulkan lets shader modules go once pipeline creation has returned, so they are freed on
    // success and failure alike.
    release();
    if (r != VK_SUCCESS) {
        p->pipeline = VK_NULL_HANDLE;
        const auto [filter, why] = detail::pipeline_refusal(r);
        return fail(filter, why);
    }
    // Set last, so that only a pipeline that passed every step counts as valid.
    p->valid = true;
    return RenderPipeline(p);
}

// A handle without an impl counts as invalid rather than crashing.
bool RenderPipeline::valid() const { return impl_ && impl_->valid; }
// Needs impl_ to be set. A pipeline refused by create_render_pipeline qualifies, since fail gives
// it the requested label.
const std::string& RenderPipeline::label() const { return impl_->label; }

// Works for derived and explicit layouts alike, as both end up in impl_->layout. Refused pipelines
// take the second path too, with their core and label.
BindGroupLayout RenderPipeline::get_bind_group_layout(uint32_t index) const {
    if (!impl_) return detail::group_layout_of(nullptr, nullptr, "", index);
    return detail::group_layout_of(impl_->core, impl_->layout, impl_->label, index);
}

}  // namespace kestrum::gpu
