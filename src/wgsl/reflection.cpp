#include "wgsl/reflection.hpp"

namespace kestrum::wgsl {

ScalarType reflected_scalar(const Type* t) {
    switch (t->kind) {
        case TypeKind::Bool: return ScalarType::Bool;
        case TypeKind::I32: return ScalarType::I32;
        case TypeKind::U32: return ScalarType::U32;
        case TypeKind::F16: return ScalarType::F16;
        default: return ScalarType::F32;
    }
}

OverrideConstant reflect_override(const Decl& d) {
    OverrideConstant oc;
    oc.name = d.name;
    oc.id = d.id.value_or(0);
    oc.type = reflected_scalar(d.type);
    if (d.value) {
        oc.default_value = d.type->kind == TypeKind::Bool ? (d.value->b ? 1.0 : 0.0)
                           : is_float_scalar(d.type)     ? d.value->f
                                                         : static_cast<double>(d.value->i);
    }
    if (d.derived_default) oc.given_flag_id = oc.id + kGivenFlagIdBase;
    return oc;
}

std::vector<OverrideConstant> module_overrides(const Program& program) {
    std::vector<OverrideConstant> out;
    for (const auto& d : program.decls)
        if (d->kind == DeclKind::Override) out.push_back(reflect_override(*d));
    return out;
}

}  // namespace kestrum::wgsl
