/*
 * Translates checked declarations into the plain records of the reflection interface. Overrides,
 * resource variables and stage inputs or outputs each have their own conversion, and scalar types
 * go through one shared mapping. The functions keep no state and expect types to be resolved
 * already, since they dereference them without a test.
 */
#include "wgsl/reflection.hpp"

namespace kestrum::wgsl {

ScalarType reflected_scalar(const Type* t) {
    switch (t->kind) {
        case TypeKind::Bool: return ScalarType::Bool;
        case TypeKind::I32: return ScalarType::I32;
        case TypeKind::U32: return ScalarType::U32;
        case TypeKind::F16: return ScalarType::F16;
        // F32 and every kind not listed above end up here, so callers must pass a scalar;
        // reflect_stage_variable() takes the scalar of a vector first.
        default: return ScalarType::F32;
    }
}

OverrideConstant reflect_override(const Decl& d) {
    OverrideConstant oc;
    oc.name = d.name;
    oc.id = d.id.value_or(0);
    oc.type = reflected_scalar(d.type);
    // The default is always given as a double: a bool as 1.0 or 0.0, a float from `f`, an integer
    // from `i`. Without a value the field keeps its initial state.
    if (d.value) {
        oc.default_value = d.type->kind == TypeKind::Bool ? (d.value->b ? 1.0 : 0.0)
                           : is_float_scalar(d.type)     ? d.value->f
                                                         : static_cast<double>(d.value->i);
    }
    // An override with id 3 gets flag id 0x10003.
    if (d.derived_default) oc.given_flag_id = oc.id + kGivenFlagIdBase;
    return oc;
}

Binding reflect_binding(const Decl& d) {
    const Type* t = d.type;
    Binding b;
    b.name = d.name;
    b.group = d.group.value_or(0);
    b.binding = d.binding.value_or(0);
    // Buffers are told by address space and the rest by type, so this comes first and returns
    // before the texture fields are read.
    if (d.space == AddressSpace::Uniform || d.space == AddressSpace::Storage) {
        b.kind = d.space == AddressSpace::Uniform   ? BindingKind::UniformBuffer
                 : d.access == Access::ReadWrite    ? BindingKind::StorageBufferReadWrite
                                                    : BindingKind::StorageBufferRead;
        b.min_binding_size = size_of(t);
        return b;
    }
    if (t->kind == TypeKind::Sampler || t->kind == TypeKind::ComparisonSampler) {
        b.kind = t->kind == TypeKind::ComparisonSampler ? BindingKind::ComparisonSampler : BindingKind::Sampler;
        return b;
    }
    // The cast needs both enumerations to keep matching values.
    b.dimension = static_cast<TextureDimension>(t->dim);
    if (t->texture_kind == TextureKind::Storage) {
        b.kind = BindingKind::StorageTexture;
        b.storage_format = t->format;
        b.storage_access = t->access == Access::Read ? "read" : t->access == Access::Write ? "write" : "read_write";
        return b;
    }
    bool depth = t->texture_kind == TextureKind::Depth || t->texture_kind == TextureKind::DepthMultisampled;
    b.kind = depth ? BindingKind::DepthTexture : BindingKind::SampledTexture;
    b.multisampled = t->texture_kind == TextureKind::Multisampled || t->texture_kind == TextureKind::DepthMultisampled;
    // Depth is tested first, so `elem` is read only for sampled textures.
    b.sample_type = depth                            ? TextureSampleType::Depth
                    : t->elem->kind == TypeKind::I32 ? TextureSampleType::Sint
                    : t->elem->kind == TypeKind::U32 ? TextureSampleType::Uint
                                                     : TextureSampleType::Float;
    return b;
}

StageVariable reflect_stage_variable(const std::string& name, uint32_t location, const Type* t) {
    return {name, location, reflected_scalar(scalar_of(t)), t->kind == TypeKind::Vector ? t->count : 1};
}

std::vector<OverrideConstant> module_overrides(const Program& program) {
    std::vector<OverrideConstant> out;
    for (const auto& d : program.decls)
        if (d->kind == DeclKind::Override) out.push_back(reflect_override(*d));
    return out;
}

}  // namespace kestrum::wgsl
