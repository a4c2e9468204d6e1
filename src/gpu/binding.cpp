/*
 * Builds bind group layouts, pipeline layouts and bind groups on Vulkan descriptor sets, checking
 * requests against the device limits before the Vulkan object is made. A layout's entries are
 * sorted by binding when it is made; lookup, compatibility tests and the index-by-index pairing of
 * resources, sizes and descriptor writes rely on that order. The detail functions return an error
 * text, and the Device methods turn it into a report plus an object that was not marked valid.
 * Later steps test that mark and the owning device, so a failed layout is refused where it is next
 * used.
 */
#include "gpu/binding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "gpu/device.hpp"
#include "gpu/vulkan/vulkan_state.hpp"

namespace kestrum::gpu {

namespace detail {




// Binary search, correct only because layout_entries_error sorted the entries by binding. The
// result points into entries, and match_entries relies on that to turn it back into an index. A
// binding that is absent gives null.
const BindGroupLayoutEntry* BindGroupLayoutImpl::find(uint32_t binding) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), binding,
                               [](const BindGroupLayoutEntry& e, uint32_t b) { return e.binding < b; });
    return it != entries.end() && it->binding == binding ? &*it : nullptr;
}

// Two separately made layouts match when their sorted entries are equal, so the order in which the
// entries were first listed does not matter. Neither the label nor the device is compared.
bool layouts_compatible(const BindGroupLayoutImpl& a, const BindGroupLayoutImpl& b) {
    return &a == &b || a.entries == b.entries;
}

// Layout creation, pool sizing and descriptor writes all take the type from here, which keeps the
// three in agreement. Every buffer type other than Uniform maps to a storage buffer.
VkDescriptorType descriptor_type(const BindGroupLayoutEntry& e) {
    if (std::holds_alternative<TextureBindingLayout>(e.type)) return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    if (std::holds_alternative<SamplerBindingLayout>(e.type)) return VK_DESCRIPTOR_TYPE_SAMPLER;
    const auto& buffer = std::get<BufferBindingLayout>(e.type);
    return buffer.type == BufferBindingType::Uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                     : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

namespace {

// Bits outside the three known stages would be dropped silently, so layout_entries_error rejects
// them beforehand.
VkShaderStageFlags stage_flags(uint32_t visibility) {
    VkShaderStageFlags out = 0;
    if (visibility & ShaderStage::VERTEX) out |= VK_SHADER_STAGE_VERTEX_BIT;
    if (visibility & ShaderStage::FRAGMENT) out |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (visibility & ShaderStage::COMPUTE) out |= VK_SHADER_STAGE_COMPUTE_BIT;
    return out;
}

// Buffers counted per shader stage; slot s belongs to visibility bit 1 << s.
struct StageCounts {
    uint32_t storage[3] = {0, 0, 0};
    uint32_t uniform[3] = {0, 0, 0};
};

// Adds to the counts it is given, so a pipeline layout can total several groups. A buffer counts
// once in each stage that sees it: visibility 3 raises slots 0 and 1. Textures and samplers are
// passed over.
void add_counts(StageCounts& counts, const std::vector<BindGroupLayoutEntry>& entries) {
    for (const auto& e : entries) {
        const auto* buffer = std::get_if<BufferBindingLayout>(&e.type);
        if (!buffer) continue;
        const bool uniform = buffer->type == BufferBindingType::Uniform;
        for (int s = 0; s < 3; ++s) {
            if (!(e.visibility & (1u << s))) continue;
            ++(uniform ? counts.uniform[s] : counts.storage[s]);
        }
    }
}

// Reports the first stage over a limit; a count equal to the limit passes. Stages are judged
// separately, so with a limit of 8, eight storage buffers in one stage and eight in another are
// accepted.
std::optional<std::string> counts_error(const StageCounts& counts, const Limits& limits) {
    for (int s = 0; s < 3; ++s) {
        if (counts.storage[s] > limits.max_storage_buffers_per_shader_stage)
            return fmt::format("{} storage buffers in one shader stage, more than the limit of {}",
                               counts.storage[s], limits.max_storage_buffers_per_shader_stage);
        if (counts.uniform[s] > limits.max_uniform_buffers_per_shader_stage)
            return fmt::format("{} uniform buffers in one shader stage, more than the limit of {}",
                               counts.uniform[s], limits.max_uniform_buffers_per_shader_stage);
    }
    return std::nullopt;
}

// Sorts the caller's vector in place as well as checking it. The sorted order outlives this call,
// since make_bind_group_layout stores the same vector and find searches it.
std::optional<std::string> layout_entries_error(std::vector<BindGroupLayoutEntry>& entries, const Limits& limits) {
    std::sort(entries.begin(), entries.end(),
              [](const BindGroupLayoutEntry& a, const BindGroupLayoutEntry& b) { return a.binding < b.binding; });
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Sorting puts equal bindings side by side, so comparing neighbours finds every duplicate:
        // 3, 0, 3 becomes 0, 3, 3 and fails at i = 2.
        if (i > 0 && entries[i - 1].binding == e.binding) return fmt::format("binding {} appears twice", e.binding);
        // The limit bounds the binding number, not the number of entries: with a limit of 1000 the
        // highest accepted binding is 999, even in a layout with a single entry.
        if (e.binding >= limits.max_bindings_per_bind_group)
            return fmt::format("binding {} is above the limit of {} bindings", e.binding,
                               limits.max_bindings_per_bind_group);
        if (e.visibility & ~(ShaderStage::VERTEX | ShaderStage::FRAGMENT | ShaderStage::COMPUTE))
            return fmt::format("binding {} has unknown visibility bits", e.binding);
        const auto* buffer = std::get_if<BufferBindingLayout>(&e.type);
        if (buffer && buffer->has_dynamic_offset)
            return fmt::format("binding {} asks for a dynamic offset, which this interface does not offer", e.binding);
        const auto* texture = std::get_if<TextureBindingLayout>(&e.type);
        if (texture && texture->multisampled && texture->sample_type == TextureSampleType::Float)
            return fmt::format("binding {}: a multisampled texture cannot be filterable", e.binding);
    }
    StageCounts counts;
    add_counts(counts, entries);
    return counts_error(counts, limits);
}

}  // namespace

// Takes the entries by value, so sorting them leaves the caller's descriptor as it was. The object
// is marked valid only after Vulkan has accepted the layout; every earlier exit returns a text
// instead of an object.
std::expected<std::shared_ptr<BindGroupLayoutImpl>, std::string> make_bind_group_layout(
    const std::shared_ptr<DeviceCore>& core, const std::string& label, std::vector<BindGroupLayoutEntry> entries) {
    auto out = std::make_shared<BindGroupLayoutImpl>();
    out->core = core;
    out->label = label;
    // Must come before the entries are stored, because this call also sorts them.
    if (auto why = layout_entries_error(entries, core->limits)) return std::unexpected(*why);
    out->entries = std::move(entries);
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& e : out->entries) {
        VkDescriptorSetLayoutBinding b{};
        b.binding = e.binding;
        b.descriptorType = descriptor_type(e);
        // One descriptor per binding; write_descriptors and its pool counts assume the same.
        b.descriptorCount = 1;
        b.stageFlags = stage_flags(e.visibility);
        bindings.push_back(b);
    }
    auto info = vk_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    // Taken after the loop, since push_back may move the array while it grows. With no entries the
    // count is 0 and Vulkan does not read the pointer.
    info.pBindings = bindings.data();
    const VkResult r = vkCreateDescriptorSetLayout(core->device, &info, nullptr, &out->layout);
    if (r != VK_SUCCESS) {
        // The output handle has no defined value after a failure, so it is put back to null before
        // the object is released.
        out->layout = VK_NULL_HANDLE;
        return std::unexpected(vk_result_text(r));
    }
    out->valid = true;
    return out;
}

// The position of a group in the list becomes its descriptor set number, so the order must be kept
// from groups through sets to Vulkan.
std::expected<std::shared_ptr<PipelineLayoutImpl>, std::string> make_pipeline_layout(
    const std::shared_ptr<DeviceCore>& core, const std::string& label,
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups) {
    auto out = std::make_shared<PipelineLayoutImpl>();
    out->core = core;
    out->label = label;
    if (groups.size() > core->limits.max_bind_groups)
        return std::unexpected(
            fmt::format("{} bind groups, more than the limit of {}", groups.size(), core->limits.max_bind_groups));
    StageCounts counts;
    std::vector<VkDescriptorSetLayout> sets;
    for (size_t i = 0; i < groups.size(); ++i) {
        // A gap in the list is an error too: a null entry is refused in the same way as a layout
        // that failed to build.
        if (!groups[i] || !groups[i]->valid) return std::unexpected(fmt::format("bind group layout {} is invalid", i));
        if (groups[i]->core != core)
            return std::unexpected(fmt::format("bind group layout {} belongs to another device", i));
        // The stage limits apply to the whole pipeline layout, so groups that pass alone can fail
        // together: two groups with 5 compute storage buffers each make 10, over a limit of 8.
        add_counts(counts, groups[i]->entries);
        sets.push_back(groups[i]->layout);
    }
    if (auto why = counts_error(counts, core->limits)) return std::unexpected(*why);
    // Keeps the group layouts owned by the result; sets holds only their raw handles.
    out->groups = std::move(groups);
    auto info = vk_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.setLayoutCount = static_cast<uint32_t>(sets.size());
    info.pSetLayouts = sets.data();
    const VkResult r = vkCreatePipelineLayout(core->device, &info, nullptr, &out->layout);
    if (r != VK_SUCCESS) {
        out->layout = VK_NULL_HANDLE;
        return std::unexpected(vk_result_text(r));
    }
    out->valid = true;
    return out;
}

}  // namespace detail

namespace {

using detail::BindGroupImpl;
using detail::BindGroupLayoutImpl;

// Checks one buffer entry against its layout entry; gives the bound size.
std::expected<uint64_t, std::string> check_buffer_entry(const detail::DeviceCore& core,
                                                        const BindGroupLayoutEntry& layout,
                                                        const BufferBinding& binding) {
    // The caller must already know that this layout entry is a buffer, since std::get throws for
    // another kind; match_entries chooses the check by that type.
    const auto& want = std::get<BufferBindingLayout>(layout.type);
    const auto& b = binding.buffer.impl();
    const uint32_t n = layout.binding;
    if (!b || !b->valid) return std::unexpected(fmt::format("binding {}: the buffer is invalid", n));
    if (b->core.get() != &core) return std::unexpected(fmt::format("binding {}: the buffer belongs to another device", n));
    const bool uniform = want.type == BufferBindingType::Uniform;
    const uint32_t usage = uniform ? BufferUsage::UNIFORM : BufferUsage::STORAGE;
    if (!(b->usage & usage))
        return std::unexpected(fmt::format("binding {}: buffer \"{}\" lacks the {} usage", n, b->label,
                                           uniform ? "UNIFORM" : "STORAGE"));
    const uint32_t align =
        uniform ? core.limits.min_uniform_buffer_offset_alignment : core.limits.min_storage_buffer_offset_alignment;
    // The required alignment differs by binding type: with an alignment of 256, offset 512 passes
    // and 128 fails.
    if (binding.offset % align != 0)
        return std::unexpected(fmt::format("binding {}: offset {} is not a multiple of {}", n, binding.offset, align));
    // Must precede the subtractions below, which are unsigned: offset 200 in a 100-byte buffer
    // would wrap to a huge remainder. An offset equal to the size passes here, and without an
    // explicit size it is then refused as an empty range.
    if (binding.offset > b->size)
        return std::unexpected(fmt::format("binding {}: offset {} lies past the end of buffer \"{}\" ({} bytes)", n,
                                           binding.offset, b->label, b->size));
    // Without an explicit size the binding runs to the end of the buffer: 1024 bytes from offset
    // 256 give 768. The default goes through the same checks as a given size.
    const uint64_t size = binding.size.value_or(b->size - binding.offset);
    if (size == 0) return std::unexpected(fmt::format("binding {}: the bound range is empty", n));
    // Compared with the room left rather than as offset + size, because that sum could overflow
    // for a very large size.
    if (size > b->size - binding.offset)
        return std::unexpected(fmt::format("binding {}: {} bytes at offset {} do not fit in buffer \"{}\" ({} bytes)",
                                           n, size, binding.offset, b->label, b->size));
    if (!uniform && size % 4 != 0)
        return std::unexpected(fmt::format("binding {}: a storage binding's size ({}) must be a multiple of 4", n, size));
    const uint64_t max = uniform ? core.limits.max_uniform_buffer_binding_size
                                 : core.limits.max_storage_buffer_binding_size;
    if (size > max)
        return std::unexpected(fmt::format("binding {}: {} bytes are more than the largest {} binding of {} bytes", n,
                                           size, uniform ? "uniform" : "storage", max));
    // Checks the size actually bound, not the buffer's full size. A minimum of 0 never fails here.
    if (size < want.min_binding_size)
        return std::unexpected(fmt::format("binding {}: buffer \"{}\" binds {} bytes, less than the minimum of {} bytes",
                                           n, b->label, size, want.min_binding_size));
    return size;
}

// Checks a texture view entry against its layout entry.
std::optional<std::string> check_texture_entry(const detail::DeviceCore& core, const BindGroupLayoutEntry& layout,
                                               const TextureView& view) {
    const auto& want = std::get<TextureBindingLayout>(layout.type);
    const auto& v = view.impl();
    const uint32_t n = layout.binding;
    // The order matters: the texture is reached through the view, so the view is tested first. A
    // valid view on a texture that is no longer valid is refused as well.
    if (!v || !v->valid || !v->texture->valid) return fmt::format("binding {}: the texture view is invalid", n);
    if (v->core.get() != &core) return fmt::format("binding {}: the texture view belongs to another device", n);
    const auto& t = *v->texture;
    if (!(t.usage & TextureUsage::TEXTURE_BINDING))
        return fmt::format("binding {}: texture \"{}\" lacks the TEXTURE_BINDING usage", n, t.label);
    // Must match both ways: a multisampled texture fails a plain layout, and a single-sampled one
    // fails a multisampled layout.
    if ((t.sample_count > 1) != want.multisampled)
        return fmt::format("binding {}: texture \"{}\" is {}multisampled, unlike the layout", n, t.label,
                           t.sample_count > 1 ? "" : "not ");
    const bool depth = is_depth(v->format);
    // Judged by the view's format, not the texture's. UnfilterableFloat accepts both depth and
    // other formats, Depth takes only depth formats and Float only the others, so a layout with a
    // further sample type is refused for every view.
    const bool fits = depth ? (want.sample_type == TextureSampleType::Depth ||
                               want.sample_type == TextureSampleType::UnfilterableFloat)
                            : (want.sample_type == TextureSampleType::Float ||
                               want.sample_type == TextureSampleType::UnfilterableFloat);
    if (!fits) return fmt::format("binding {}: texture \"{}\" ({}) does not give the layout's sample type", n, t.label,
                                  format_name(v->format));
    return std::nullopt;
}

// The comparison setting must match exactly, but filtering is checked one way: a non-filtering
// sampler is accepted where a filtering one is allowed, while a filtering sampler is refused by a
// NonFiltering layout.
std::optional<std::string> check_sampler_entry(const detail::DeviceCore& core, const BindGroupLayoutEntry& layout,
                                               const Sampler& sampler) {
    const auto& want = std::get<SamplerBindingLayout>(layout.type);
    const auto& s = sampler.impl();
    const uint32_t n = layout.binding;
    if (!s || !s->valid) return fmt::format("binding {}: the sampler is invalid", n);
    if (s->core.get() != &core) return fmt::format("binding {}: the sampler belongs to another device", n);
    if (s->comparison != (want.type == SamplerBindingType::Comparison))
        return fmt::format("binding {}: the sampler is {}a comparison sampler, unlike the layout", n,
                           s->comparison ? "" : "not ");
    if (want.type == SamplerBindingType::NonFiltering && s->filtering)
        return fmt::format("binding {}: the layout wants a non-filtering sampler", n);
    return std::nullopt;
}

// Creates a pool for just this group's set, allocates the set and fills it. Needs resolved and
// group.bound_sizes in the order of the layout's entries, as match_entries leaves them, because
// all three are read with the same index.
std::optional<std::string> write_descriptors(BindGroupImpl& group, const std::vector<BindingResource>& resolved) {
    auto& core = *group.core;
    // The pool needs a total per descriptor type: two uniform buffers and one sampler give two
    // pool sizes, with counts 2 and 1.
    std::map<VkDescriptorType, uint32_t> counts;
    for (const auto& e : group.layout->entries) ++counts[detail::descriptor_type(e)];
    std::vector<VkDescriptorPoolSize> sizes;
    for (auto [type, count] : counts) sizes.push_back({type, count});
    auto pool_info = vk_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    VkResult r = vkCreateDescriptorPool(core.device, &pool_info, nullptr, &group.pool);
    if (r != VK_SUCCESS) {
        group.pool = VK_NULL_HANDLE;
        return detail::vk_result_text(r);
    }
    auto alloc = vk_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = group.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &group.layout->layout;
    r = vkAllocateDescriptorSets(core.device, &alloc, &group.set);
    if (r != VK_SUCCESS) return detail::vk_result_text(r);
    // Sized in full before the loop because writes keeps pointers into infos and images; growing
    // either vector later would leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(resolved.size());
    std::vector<VkDescriptorImageInfo> images(resolved.size());
    std::vector<VkWriteDescriptorSet> writes(resolved.size());
    for (size_t i = 0; i < resolved.size(); ++i) {
        const auto& entry = group.layout->entries[i];
        writes[i] = vk_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstSet = group.set;
        writes[i].dstBinding = entry.binding;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = detail::descriptor_type(entry);
        if (const auto* b = std::get_if<BufferBinding>(&resolved[i])) {
            // Uses the size worked out by check_buffer_entry, since the binding's own size may be
            // absent.
            infos[i] = {b->buffer.impl()->buffer, b->offset, group.bound_sizes[i]};
            writes[i].pBufferInfo = &infos[i];
        } else if (const auto* v = std::get_if<TextureView>(&resolved[i])) {
            // A sampled image has no sampler of its own here. The image must be in the GENERAL
            // layout when a shader reads it through this descriptor.
            images[i] = {VK_NULL_HANDLE, v->impl()->view, VK_IMAGE_LAYOUT_GENERAL};
            writes[i].pImageInfo = &images[i];
        } else {
            // For a pure sampler descriptor Vulkan ignores the view and the layout.
            images[i] = {std::get<Sampler>(resolved[i]).impl()->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
            writes[i].pImageInfo = &images[i];
        }
    }
    // Vulkan reads the arrays during this call, so the local vectors may go away on return.
    vkUpdateDescriptorSets(core.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return std::nullopt;
}

// The entries in the layout's order, or what is wrong with them.
std::expected<std::vector<BindingResource>, std::string> match_entries(const detail::DeviceCore& core,
                                                                     const BindGroupLayoutImpl& layout,
                                                                     const std::vector<BindGroupEntry>& entries,
                                                                     std::vector<uint64_t>& sizes) {
    // One slot per layout entry, pointing into the caller's entries. The first loop fills the
    // slots and catches unknown and repeated bindings; the second walks them in layout order,
    // catches missing ones and checks each resource.
    std::vector<const BindGroupEntry*> by_layout(layout.entries.size(), nullptr);
    for (const auto& e : entries) {
        const auto* le = layout.find(e.binding);
        if (!le)
            return std::unexpected(fmt::format("binding {} is not in the layout (extra binding {})", e.binding,
                                               e.binding));
        // Pointer distance gives the entry's index: with layout bindings 0, 2 and 5, a resource
        // for binding 5 lands in slot 2.
        auto& slot = by_layout[static_cast<size_t>(le - layout.entries.data())];
        if (slot) return std::unexpected(fmt::format("binding {} is given twice", e.binding));
        slot = &e;
    }
    std::vector<BindingResource> resolved;
    for (size_t i = 0; i < by_layout.size(); ++i) {
        const auto& entry = layout.entries[i];
        const uint32_t n = entry.binding;
        if (!by_layout[i])
            return std::unexpected(fmt::format("binding {} of the layout has no resource (missing binding {})", n, n));
        const auto& resource = by_layout[i]->resource;
        if (std::holds_alternative<TextureBindingLayout>(entry.type)) {
            const auto* view = std::get_if<TextureView>(&resource);
            if (!view) return std::unexpected(fmt::format("binding {}: the layout wants a texture view", n));
            if (auto why = check_texture_entry(core, entry, *view)) return std::unexpected(*why);
            // Textures and samplers have no size, but a 0 is stored so that sizes keeps one
            // element per layout entry. This also needs sizes to be empty on entry.
            sizes.push_back(0);
        } else if (std::holds_alternative<SamplerBindingLayout>(entry.type)) {
            const auto* sampler = std::get_if<Sampler>(&resource);
            if (!sampler) return std::unexpected(fmt::format("binding {}: the layout wants a sampler", n));
            if (auto why = check_sampler_entry(core, entry, *sampler)) return std::unexpected(*why);
            sizes.push_back(0);
        } else {
            const auto* buffer = std::get_if<BufferBinding>(&resource);
            if (!buffer) return std::unexpected(fmt::format("binding {}: the layout wants a buffer", n));
            auto size = check_buffer_entry(core, entry, *buffer);
            // On an error sizes may already hold the values of earlier entries, so the caller must
            // not use it then.
            if (!size) return std::unexpected(size.error());
            sizes.push_back(*size);
        }
        resolved.push_back(resource);
    }
    return resolved;
}

}  // namespace

// Always returns an object. On failure the reason goes to the device's error report, and the
// object carries just the device core and the label, so later calls can refuse it by its missing
// valid mark.
BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& d) const {
    auto made = detail::make_bind_group_layout(state_->core, d.label, d.entries);
    if (made) return BindGroupLayout(std::move(*made));
    state_->report(ErrorFilter::Validation, fmt::format("Bind group layout \"{}\" is invalid: {}", d.label, made.error()));
    auto invalid = std::make_shared<BindGroupLayoutImpl>();
    invalid->core = state_->core;
    invalid->label = d.label;
    return BindGroupLayout(invalid);
}

// Collects the implementations without checking them; make_pipeline_layout does that and can name
// the index of a bad one. A failure is reported and answered with an object not marked valid, as
// for bind group layouts.
PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& d) const {
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
    for (const auto& g : d.bind_group_layouts) groups.push_back(g.impl());
    auto made = detail::make_pipeline_layout(state_->core, d.label, std::move(groups));
    if (made) return PipelineLayout(std::move(*made));
    state_->report(ErrorFilter::Validation, fmt::format("Pipeline layout \"{}\" is invalid: {}", d.label, made.error()));
    auto invalid = std::make_shared<detail::PipelineLayoutImpl>();
    invalid->core = state_->core;
    invalid->label = d.label;
    return PipelineLayout(invalid);
}

// Checks the layout, then matches the resources, then writes the descriptors; each step relies on
// the one before. The group is marked valid last, so no exit in between can hand out a half-built
// group as usable.
BindGroup Device::create_bind_group(const BindGroupDescriptor& d) const {
    auto group = std::make_shared<BindGroupImpl>();
    group->core = state_->core;
    group->label = d.label;
    group->layout = d.layout.impl();
    // Builds a fresh object instead of returning group, which may already hold some of the bound
    // sizes.
    auto fail = [&](const std::string& why) {
        state_->report(ErrorFilter::Validation, fmt::format("Bind group \"{}\" is invalid: {}", d.label, why));
        auto invalid = std::make_shared<BindGroupImpl>();
        invalid->core = state_->core;
        invalid->label = d.label;
        invalid->layout = d.layout.impl();
        return BindGroup(invalid);
    };
    if (!group->layout || !group->layout->valid) return fail("its layout is invalid");
    if (group->layout->core != state_->core) return fail("its layout belongs to another device");
    auto resolved = match_entries(*state_->core, *group->layout, d.entries, group->bound_sizes);
    if (!resolved) return fail(resolved.error());
    // Records the bound objects in the group in layout order, with buffers in a list apart from
    // views and samplers.
    for (const auto& r : *resolved) {
        if (const auto* b = std::get_if<BufferBinding>(&r)) group->buffers.push_back(b->buffer.impl());
        if (const auto* v = std::get_if<TextureView>(&r)) group->resources.push_back(v->impl());
        if (const auto* m = std::get_if<Sampler>(&r)) group->resources.push_back(m->impl());
    }
    // The resources have passed their checks by now, so a failure here comes from creating the
    // pool or allocating the set, and it is reported under the out-of-memory filter rather than as
    // a validation error.
    if (auto why = write_descriptors(*group, *resolved)) {
        state_->report(ErrorFilter::OutOfMemory, fmt::format("Out of memory: bind group \"{}\": {}", d.label, *why));
        auto invalid = std::make_shared<BindGroupImpl>();
        invalid->core = state_->core;
        invalid->label = d.label;
        return BindGroup(invalid);
    }
    group->valid = true;
    return BindGroup(group);
}

// The valid tests accept a handle without an implementation and answer false.
bool BindGroupLayout::valid() const { return impl_ && impl_->valid; }
// Needs an implementation to be present, unlike valid(). The list is in binding order, not the
// order given at creation, and the reference points into the shared implementation, so it must not
// outlive it.
const std::vector<BindGroupLayoutEntry>& BindGroupLayout::entries() const { return impl_->entries; }
bool PipelineLayout::valid() const { return impl_ && impl_->valid; }
bool BindGroup::valid() const { return impl_ && impl_->valid; }

}  // namespace kestrum::gpu
