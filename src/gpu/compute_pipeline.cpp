/*
 * Builds compute pipelines for a Device from a parsed WGSL module, and holds the binding rules
 * that the layout code relies on. Creation runs in a fixed order: find the entry point, check its
 * workgroup size, settle the pipeline layout, turn override values into specialization data,
 * compile to SPIR-V, then call Vulkan. The layout is either derived from the shader's bindings or
 * an explicit one checked against them. A failing step reports to the device's error scopes and
 * yields an object that is not valid instead of throwing. The batch form runs the single form on
 * worker threads and reports their errors on the calling thread.
 */
#include "gpu/compute_pipeline.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "core/binary16.hpp"
#include "core/par.hpp"
#include "gpu/device.hpp"
#include "gpu/vulkan/spirv_patch.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {


namespace {

using detail::BindGroupLayoutImpl;
using detail::ComputePipelineImpl;

// Converts one override value from double to the exact bytes of its WGSL type and appends them to
// the specialization blob. A value the type cannot hold is an error naming the override, and
// nothing is appended then, because each check runs before push.
std::expected<void, std::string> add_constant(detail::Specialization& specialization, const wgsl::OverrideConstant& ov, double v) {
    auto push = [&](const void* bytes, size_t size) {
        // The offset is the blob's size before the bytes go in, so the entry must be pushed first.
        // Values are packed without padding: an f16 at offset 0 followed by a u32 gives offsets 0
        // and 2.
        specialization.entries.push_back({ov.id, static_cast<uint32_t>(specialization.data.size()), size});
        const auto* p = static_cast<const uint8_t*>(bytes);
        specialization.data.insert(specialization.data.end(), p, p + size);
    };
    auto bad = [&](const char* what) {
        return std::unexpected(fmt::format("the value {} of override \"{}\" is not a valid {}", v, ov.name, what));
    };
    switch (ov.type) {
    case wgsl::ScalarType::Bool: {
        // Vulkan takes a boolean specialization constant as a 4-byte VkBool32, so the bool widens
        // to 32 bits. Every value other than zero counts as true.
        const uint32_t b = v != 0.0 ? 1 : 0;
        push(&b, 4);
        break;
    }
    case wgsl::ScalarType::I32: {
        // Comparing with trunc refuses fractions such as 1.5 and also NaN, which equals nothing.
        // Infinities pass that test and fall to the range check. Both must come before the cast,
        // which is undefined for a value outside the target type.
        if (!(v == std::trunc(v)) || v < -2147483648.0 || v > 2147483647.0) return bad("i32");
        const int32_t i = static_cast<int32_t>(v);
        push(&i, 4);
        break;
    }
    case wgsl::ScalarType::U32: {
        if (!(v == std::trunc(v)) || v < 0.0 || v > 4294967295.0) return bad("u32");
        const uint32_t u = static_cast<uint32_t>(v);
        push(&u, 4);
        break;
    }
    case wgsl::ScalarType::F32: {
        if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) return bad("f32");
        const float f = static_cast<float>(v);
        push(&f, 4);
        break;
    }
    case wgsl::ScalarType::F16: {
        // 65504 is the largest finite half float; larger magnitudes are refused, not rounded to
        // infinity. Only two bytes are pushed, so the entry size is 2 here and 4 for the other
        // types.
        if (!std::isfinite(v) || std::fabs(v) > 65504.0) return bad("f16");
        const uint16_t h = float_to_half_bits(static_cast<float>(v));
        push(&h, 2);
        break;
    }
    }
    return {};
}

}  // namespace

namespace detail {

// Matches the caller's constants with the module's overrides and builds the Vulkan map entries and
// data for those the entry point uses. Unknown keys fail first; after that, an override without a
// default must receive a value.
std::expected<Specialization, std::string> specialization(const wgsl::Module& module, const wgsl::EntryPoint& entry,
                                                          const std::vector<ConstantEntry>& constants) {
    // Keys are checked against the overrides of the whole module, not just this entry point's. A
    // constant for an override that only another entry point uses is therefore accepted and has no
    // effect here.
    std::set<std::string> known;
    for (const auto& ov : module.overrides) {
        known.insert(ov.name);
        known.insert(std::to_string(ov.id));
    }
    for (const auto& c : constants)
        if (!known.count(c.key)) return std::unexpected(fmt::format("the module has no override \"{}\"", c.key));
    Specialization result;
    for (const auto& ov : entry.overrides) {
        std::optional<double> value = ov.default_value;
        bool given = false;
        // The loop does not stop at the first match, so if a constant is given twice, for instance
        // once by name and once by id, the last one in the list wins.
        for (const auto& c : constants) {
            if (c.key == ov.name || c.key == std::to_string(ov.id)) {
                value = c.value;
                given = true;
            }
        }
        if (!value) return std::unexpected(fmt::format("override \"{}\" has no default and no value", ov.name));
        if (!given) continue;  // the shader's own default stands
        if (auto r = add_constant(result, ov, *value); !r) return std::unexpected(r.error());
        if (ov.given_flag_id) {
            // The shader takes the value only with its flag set; else it computes the default.
            const uint32_t given = 1;
            // The flag is a second specialization constant with its own id, placed right after the
            // value. With an i32 value at offset 0, the flag lands at offset 4 and the blob grows
            // to 8 bytes.
            result.entries.push_back({*ov.given_flag_id, static_cast<uint32_t>(result.data.size()), 4});
            const auto* p = reinterpret_cast<const uint8_t*>(&given);
            result.data.insert(result.data.end(), p, p + 4);
        }
    }
    return result;
}

// Translates a shader binding into the layout entry it asks for. Derived layouts use the result
// directly and binding_mismatch uses it as the wanted side of its comparison, so a change here
// affects both. Storage textures and textures that are not 2D come back as errors.
std::expected<BindGroupLayoutEntry, std::string> layout_entry_for(const wgsl::Binding& b, uint32_t visibility) {
    BindGroupLayoutEntry e;
    e.binding = b.binding;
    e.visibility = visibility;
    switch (b.kind) {
    case wgsl::BindingKind::UniformBuffer:
        e.type = BufferBindingLayout{BufferBindingType::Uniform, false, b.min_binding_size};
        return e;
    case wgsl::BindingKind::StorageBufferRead:
        e.type = BufferBindingLayout{BufferBindingType::ReadOnlyStorage, false, b.min_binding_size};
        return e;
    case wgsl::BindingKind::StorageBufferReadWrite:
        e.type = BufferBindingLayout{BufferBindingType::Storage, false, b.min_binding_size};
        return e;
    // The binding kind only tells comparison samplers from the rest, so an ordinary sampler
    // becomes Filtering. binding_mismatch allows for this by comparing nothing but the comparison
    // property.
    case wgsl::BindingKind::Sampler: e.type = SamplerBindingLayout{SamplerBindingType::Filtering}; return e;
    case wgsl::BindingKind::ComparisonSampler: e.type = SamplerBindingLayout{SamplerBindingType::Comparison}; return e;
    case wgsl::BindingKind::SampledTexture:
    case wgsl::BindingKind::DepthTexture: {
        if (b.dimension != wgsl::TextureDimension::D2)
            return std::unexpected(fmt::format("binding {} of group {} (\"{}\") is a texture of a dimension other than 2D, "
                                               "which this interface does not offer",
                                               b.binding, b.group, b.name));
        TextureBindingLayout t;
        t.multisampled = b.multisampled;
        switch (b.sample_type) {
        case wgsl::TextureSampleType::Sint: t.sample_type = TextureSampleType::Sint; break;
        case wgsl::TextureSampleType::Uint: t.sample_type = TextureSampleType::Uint; break;
        case wgsl::TextureSampleType::Depth: t.sample_type = TextureSampleType::Depth; break;
        case wgsl::TextureSampleType::UnfilterableFloat: t.sample_type = TextureSampleType::UnfilterableFloat; break;
        // WebGPU does not allow a multisampled texture to be filterable, so a float texture with
        // multisampling falls back to UnfilterableFloat.
        default: t.sample_type = b.multisampled ? TextureSampleType::UnfilterableFloat : TextureSampleType::Float; break;
        }
        // The binding kind overrides whatever sample type the switch chose.
        if (b.kind == wgsl::BindingKind::DepthTexture) t.sample_type = TextureSampleType::Depth;
        e.type = t;
        return e;
    }
    case wgsl::BindingKind::StorageTexture: break;
    }
    return std::unexpected(fmt::format("binding {} of group {} (\"{}\") is a storage texture, which this interface "
                                       "does not offer",
                                       b.binding, b.group, b.name));
}

// Returns the reason a layout entry cannot serve a shader binding, or nullopt when it can.
// Visibility is copied from the layout entry, so it never causes a mismatch; buffer sizes are not
// compared either. Callers check both themselves.
std::optional<std::string> binding_mismatch(const BindGroupLayoutEntry& have, const wgsl::Binding& b) {
    auto want = layout_entry_for(b, have.visibility);
    if (!want) return want.error();
    const auto other_kind = fmt::format("binding {} of group {} (\"{}\") has another kind in the layout", b.binding,
                                        b.group, b.name);
    if (const auto* w = std::get_if<BufferBindingLayout>(&want->type)) {
        const auto* h = std::get_if<BufferBindingLayout>(&have.type);
        // A shader that only reads may use a read-write storage entry, but a shader that writes
        // does not fit a read-only one.
        const bool fits = h && (h->type == w->type || (w->type == BufferBindingType::ReadOnlyStorage &&
                                                       h->type == BufferBindingType::Storage));
        return fits ? std::nullopt : std::optional<std::string>(other_kind);
    }
    if (const auto* w = std::get_if<SamplerBindingLayout>(&want->type)) {
        const auto* h = std::get_if<SamplerBindingLayout>(&have.type);
        const bool fits = h && ((w->type == SamplerBindingType::Comparison) == (h->type == SamplerBindingType::Comparison));
        return fits ? std::nullopt : std::optional<std::string>(other_kind);
    }
    const auto& w = std::get<TextureBindingLayout>(want->type);
    const auto* h = std::get_if<TextureBindingLayout>(&have.type);
    if (!h || h->multisampled != w.multisampled) return other_kind;
    // A shader that samples floats may be given an unfilterable float texture.
    const bool floats = [](TextureSampleType t) {
        return t == TextureSampleType::Float || t == TextureSampleType::UnfilterableFloat;
    }(h->sample_type);
    // Integer sample types need an exact match. Float, UnfilterableFloat and Depth bindings also
    // accept either float type in the layout: a shader wanting Float fits an UnfilterableFloat
    // entry, while one wanting Uint does not.
    const bool fits = h->sample_type == w.sample_type ||
                      (w.sample_type == TextureSampleType::Float && floats) ||
                      (w.sample_type == TextureSampleType::UnfilterableFloat && floats) ||
                      (w.sample_type == TextureSampleType::Depth && floats);
    return fits ? std::nullopt : std::optional<std::string>(other_kind);
}

}  // namespace detail

namespace {

using detail::specialization;

// Returns an error text if the workgroup is too large on one axis or in total.
std::optional<std::string> workgroup_error(const wgsl::EntryPoint& e, const Limits& l) {
    // The product is taken in 64 bits, since 65536 x 65536 x 1 would wrap to 0 in 32 bits and slip
    // under the invocation limit.
    const uint64_t total = uint64_t{e.workgroup_size[0]} * e.workgroup_size[1] * e.workgroup_size[2];
    if (e.workgroup_size[0] > l.max_compute_workgroup_size_x || e.workgroup_size[1] > l.max_compute_workgroup_size_y ||
        e.workgroup_size[2] > l.max_compute_workgroup_size_z || total > l.max_compute_invocations_per_workgroup)
        return fmt::format("workgroup size ({}, {}, {}) is above the device limits", e.workgroup_size[0],
                           e.workgroup_size[1], e.workgroup_size[2]);
    return std::nullopt;
}

// The derived ("auto") layout: one group layout per group up to the highest the shader uses.
std::expected<std::shared_ptr<detail::PipelineLayoutImpl>, std::string> derived_layout(
    const std::shared_ptr<detail::DeviceCore>& core, const std::string& label, const wgsl::EntryPoint& entry) {
    // Counts up to the highest group number, so gaps get a layout without entries. A shader using
    // groups 0 and 2 produces three layouts, the middle one empty, which keeps each layout's
    // position equal to its group number.
    uint32_t groups = 0;
    for (const auto& b : entry.bindings) groups = std::max(groups, b.group + 1);
    std::vector<std::vector<BindGroupLayoutEntry>> entries(groups);
    for (const auto& b : entry.bindings) {
        auto entry_for = detail::layout_entry_for(b, ShaderStage::COMPUTE);
        if (!entry_for) return std::unexpected(entry_for.error());
        entries[b.group].push_back(*entry_for);
    }
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> layouts;
    for (uint32_t g = 0; g < groups; ++g) {
        auto made = detail::make_bind_group_layout(core, fmt::format("{} group {}", label, g), std::move(entries[g]));
        if (!made) return std::unexpected(made.error());
        layouts.push_back(std::move(*made));
    }
    return detail::make_pipeline_layout(core, label, std::move(layouts));
}

// Checks the shader's bindings against an explicit layout.
std::optional<std::string> check_explicit_layout(const detail::PipelineLayoutImpl& layout,
                                                 const wgsl::EntryPoint& entry, ComputePipelineImpl& p) {
    // Every binding of the shader must be present, visible to compute and of a fitting kind. Extra
    // entries in the layout are allowed, since the loop only visits what the shader uses.
    for (const auto& b : entry.bindings) {
        if (b.group >= layout.groups.size())
            return fmt::format("the shader binds group {}, which the layout does not have", b.group);
        const auto& group = *layout.groups[b.group];
        const auto* le = group.find(b.binding);
        if (!le) return fmt::format("binding {} of group {} (\"{}\") is not in the layout", b.binding, b.group, b.name);
        if (!(le->visibility & ShaderStage::COMPUTE))
            return fmt::format("binding {} of group {} is not visible to compute shaders", b.binding, b.group);
        if (auto why = detail::binding_mismatch(*le, b)) return why;
        const auto* buffer = std::get_if<BufferBindingLayout>(&le->type);
        if (!buffer) continue;
        const auto& have = *buffer;
        // A minimum size of 0 means the layout makes no promise, so the shader's need is recorded
        // in size_checks instead of being refused. A stated minimum is compared at once: a layout
        // with 16 against a shader needing 64 fails.
        if (have.min_binding_size == 0) {
            // The second field is the entry's index within the group, found by pointer difference.
            // This relies on find() returning a pointer into group.entries.
            p.size_checks.push_back({b.group, static_cast<size_t>(le - group.entries.data()), b.binding,
                                     b.min_binding_size});
        } else if (have.min_binding_size < b.min_binding_size) {
            return fmt::format("binding {} of group {}: the layout's minimum size {} is below the shader's {}",
                               b.binding, b.group, have.min_binding_size, b.min_binding_size);
        }
    }
    return std::nullopt;
}

}  // namespace

ComputePipeline Device::create_compute_pipeline(const ComputePipelineDescriptor& d) const {
    const auto& core = state_->core;
    auto p = std::make_shared<ComputePipelineImpl>();
    p->core = core;
    p->label = d.label;
    auto fail = [&](ErrorFilter type, const std::string& why) {
        state_->report(type, fmt::format("Compute pipeline \"{}\" is invalid: {}", d.label, why));
        // A fresh object is returned because p may already hold a layout or size checks by the
        // time a step fails. Core and label are still filled in, so label() works on the invalid
        // pipeline.
        auto invalid = std::make_shared<ComputePipelineImpl>();
        invalid->core = core;
        invalid->label = d.label;
        return ComputePipeline(invalid);
    };
    const auto& m = d.module.impl({});
    if (!m || !m->valid) return fail(ErrorFilter::Validation, "its shader module is invalid");
    if (m->core != core) return fail(ErrorFilter::Validation, "its shader module belongs to another device");
    const wgsl::EntryPoint* entry = nullptr;
    for (const auto& e : m->module->entry_points) {
        if (e.stage != wgsl::Stage::Compute) continue;
        // With an empty name the first compute entry point is taken, and the `!entry` test keeps
        // later ones from replacing it. Entry points of other stages are skipped even if their
        // name matches.
        if (e.name == d.entry_point || (d.entry_point.empty() && !entry)) entry = &e;
    }
    if (!entry)
        return fail(ErrorFilter::Validation,
                    fmt::format("module \"{}\" has no compute entry point \"{}\"", m->label, d.entry_point));
    if (auto why = workgroup_error(*entry, core->limits)) return fail(ErrorFilter::Validation, *why);

    if (d.layout) {
        const auto& layout = d.layout->impl({});
        if (auto why = detail::pipeline_layout_error(layout, core)) return fail(ErrorFilter::Validation, *why);
        if (auto why = check_explicit_layout(*layout, *entry, *p)) return fail(ErrorFilter::Validation, *why);
        p->layout = layout;
    } else {
        auto layout = derived_layout(core, d.label, *entry);
        if (!layout) return fail(ErrorFilter::Validation, layout.error());
        p->layout = std::move(*layout);
    }
    // Drops repeats only against the previous element: bindings in groups 0, 0, 1 give 0, 1. Each
    // group appears once as long as bindings of the same group are adjacent.
    for (const auto& b : entry->bindings)
        if (p->used_groups.empty() || p->used_groups.back() != b.group) p->used_groups.push_back(b.group);

    auto specialization = detail::specialization(*m->module, *entry, d.constants);
    if (!specialization) return fail(ErrorFilter::Validation, specialization.error());
    if (d.cache) {
        if (auto why = detail::pipeline_cache_error(d.cache->impl({}), core)) return fail(ErrorFilter::Validation, *why);
    }
    auto spirv = wgsl::compile_entry_point_spirv(m->source, entry->name);
    if (!spirv) return fail(ErrorFilter::Validation, fmt::format("entry point \"{}\" did not compile: {}", entry->name,
                                                                 spirv.error().text()));
    // The SPIR-V is rewritten only if the caller asked for zeroed workgroup memory and the device
    // was created with support for it. Otherwise the compiled words are moved through unchanged.
    std::vector<uint32_t> code = (d.zero_initialize_workgroup_memory && core->zero_init_workgroup_memory)
                                     ? zero_initialize_workgroup_variables(*spirv)
                                     : std::move(*spirv);

    auto sm_info = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan wants the code size in bytes, while the vector counts 32-bit words.
    sm_info.codeSize = code.size() * 4;
    sm_info.pCode = code.data();
    VkShaderModule shader = VK_NULL_HANDLE;
    VkResult r = vkCreateShaderModule(core->device, &sm_info, nullptr, &shader);
    if (r != VK_SUCCESS) return fail(ErrorFilter::OutOfMemory, fmt::format("out of memory: {}", detail::vk_result_text(r)));

    // This struct only points into `specialization`, which must stay alive and unmodified until
    // the pipeline has been created.
    VkSpecializationInfo specialization_info{};
    specialization_info.mapEntryCount = static_cast<uint32_t>(specialization->entries.size());
    specialization_info.pMapEntries = specialization->entries.data();
    specialization_info.dataSize = specialization->data.size();
    specialization_info.pData = specialization->data.data();
    auto info = vk_info<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage = vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = shader;
    info.stage.pName = "main";
    info.stage.pSpecializationInfo = specialization->entries.empty() ? nullptr : &specialization_info;
    info.layout = p->layout->layout;
    const VkPipelineCache cache = d.cache ? d.cache->impl({})->cache : VK_NULL_HANDLE;
    r = vkCreateComputePipelines(core->device, cache, 1, &info, nullptr, &p->pipeline);
    // The module is needed only while the pipeline is being created, so it is destroyed before the
    // result is looked at. That covers the success and the failure path with one call.
    vkDestroyShaderModule(core->device, shader, nullptr);
    if (r != VK_SUCCESS) {
        p->pipeline = VK_NULL_HANDLE;
        const auto [filter, why] = detail::pipeline_refusal(r);
        return fail(filter, why);
    }
    // Set only after every step has succeeded; valid() reports this flag.
    p->valid = true;
    return ComputePipeline(p);
}

// Creates the pipelines in parallel and returns them in the order of the descriptors. Each worker
// writes only to its own slot of `made`, so the results need no lock.
std::vector<ComputePipeline> Device::create_compute_pipelines(std::span<const ComputePipelineDescriptor> descriptors) const {
    struct Made {
        ComputePipeline pipeline;
        std::vector<Error> errors;
    };
    std::vector<Made> made(descriptors.size());
    // Error scopes belong to a thread: each worker catches its pipeline's errors in scopes of its
    // own, and this thread reports them afterwards.
    constexpr ErrorFilter filters[] = {ErrorFilter::Internal, ErrorFilter::OutOfMemory, ErrorFilter::Validation};
    par_run_scoped(
        descriptors.size(),
        [&](std::size_t k) {
            // The scopes nest with Validation innermost. One scope per filter is needed because a
            // scope catches a single kind of error.
            for (ErrorFilter filter : filters) push_error_scope(filter);
            made[k].pipeline = create_compute_pipeline(descriptors[k]);
            // Scopes pop in reverse order, and inserting at the front turns that round again, so a
            // pipeline's errors end up as Internal, OutOfMemory, Validation.
            for (std::size_t n = 0; n < std::size(filters); ++n)
                if (auto error = pop_error_scope()) made[k].errors.insert(made[k].errors.begin(), std::move(*error));
        },
        "a pipeline creation thread failed");
    std::vector<ComputePipeline> pipelines;
    pipelines.reserve(made.size());
    for (Made& m : made) {
        // Reporting here lets the error scopes open on the calling thread catch the errors, in
        // descriptor order whichever worker finished first.
        for (Error& error : m.errors) state_->report(error.type, std::move(error.message));
        pipelines.push_back(std::move(m.pipeline));
    }
    return pipelines;
}

bool ComputePipeline::valid() const { return impl_ && impl_->valid; }
// Needs a pipeline that holds an object; unlike valid(), it does not check for an empty handle.
const std::string& ComputePipeline::label() const { return impl_->label; }

BindGroupLayout ComputePipeline::get_bind_group_layout(uint32_t index) const {
    if (!impl_) return detail::group_layout_of(nullptr, nullptr, "", index);
    return detail::group_layout_of(impl_->core, impl_->layout, impl_->label, index);
}

}  // namespace kestrum::gpu
