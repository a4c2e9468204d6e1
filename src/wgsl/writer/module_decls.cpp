/*
 * Turns module-scope declarations into GLSL globals and records in the entry point the overrides
 * and bindings that go with them. global picks the form by declaration kind and address space and
 * hands buffers, textures and samplers to buffer_var and handle_var, while derived_override deals
 * with overrides whose defaults read other overrides. The text is appended to globals_text_ in
 * call order, so what a declaration refers to has to be emitted before it. For buffers declared
 * here, var_access_ keeps the expression that reaches the variable's contents.
 */
#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

void Emitter::global(Decl* g, EntryPoint& ep) {
    const std::string& n = g->glsl_name;
    switch (g->kind) {
        case DeclKind::Const:
            // Only array and struct constants become a named table; other constants leave no
            // declaration here.
            if (g->type->kind == TypeKind::Array || g->type->kind == TypeKind::Struct)
                globals_text_ += table_decl_text(g) + "\n";
            return;
        case DeclKind::Override: {
            OverrideConstant oc = reflect_override(*g);
            ConstValue def;
            def.type = g->type;
            if (g->value) def = *g->value;
            ep.overrides.push_back(oc);
            // The override is already in ep.overrides at this point, so it is still reported
            // although no constant_id is written for it. Axis 1 of a u32 override gives
            // `uint(gl_WorkGroupSize.y)`.
            if (int k = workgroup_axis(g); k >= 0) {
                // One specialization constant per id: the workgroup size already is this override.
                globals_text_ += fmt::format("const {0} {1} = {0}(gl_WorkGroupSize.{2});\n", type(g->type), n, "xyz"[k]);
                return;
            }
            globals_text_ += fmt::format("layout(constant_id = {}) const {} {} = {};\n", glsl_spec_id(oc.id), type(g->type), n,
                                         literal(def, g->type));
            return;
        }
        case DeclKind::Var: break;
        default: return;
    }
    const Type* t = g->type;
    switch (g->space) {
        case AddressSpace::Private:
            globals_text_ += decl_text(t, n) + ";\n";
            private_inits_.push_back(g);
            return;
        case AddressSpace::Workgroup:
            globals_text_ += "shared " + decl_text(t, n) + ";\n";
            // GLSL shared variables cannot take an initializer, so only the bare declaration is
            // written and the variable is noted in a list.
            workgroup_vars_.push_back(g);
            return;
        case AddressSpace::Uniform:
        case AddressSpace::Storage: buffer_var(g, ep); return;
        case AddressSpace::Handle: handle_var(g, ep); return;
        default: return;
    }
}

void Emitter::derived_override(Decl* g, EntryPoint& ep) {
    if (emitted_overrides_.count(g)) return;
    // Marked before the recursion, so an override read by several others is emitted once.
    emitted_overrides_.insert(g);
    std::vector<Decl*> read;
    overrides_read(g->init.get(), read);
    // GLSL needs a name declared before its use, so derived overrides that this default reads go
    // first.
    for (Decl* d : read)
        if (d->derived_default && d != g) derived_override(d, ep);
    OverrideConstant oc = reflect_override(*g);
    ep.overrides.push_back(oc);
    const std::string& n = g->glsl_name;
    std::string t = type(g->type);
    // Two specialization constants stand for one override: kx_set_ carries a supplied value and
    // kx_given_ says whether there is one. For `override n = m * 2`, n is computed from m while
    // kx_given_n is false and equals kx_set_n once it is true. A flag is needed because zero is
    // itself a value that may be supplied.
    globals_text_ += fmt::format("layout(constant_id = {}) const {} kx_set_{} = {};\n", glsl_spec_id(oc.id), t, n, zero(g->type));
    globals_text_ += fmt::format("layout(constant_id = {}) const bool kx_given_{} = false;\n", glsl_spec_id(*oc.given_flag_id), n);
    bool saved = constant_context_;
    constant_context_ = true;
    std::string init = ex(g->init.get());
    constant_context_ = saved;
    std::string value = fmt::format("(kx_given_{0} ? kx_set_{0} : {1}({2}))", n, t, init);
    if (is_float_scalar(g->type)) {
        // Float arithmetic cannot be a specialization constant: computed at the start of main.
        globals_text_ += fmt::format("{} {};\n", t, n);
        // Dependencies were handled first, so these assignments also stand in an order where a
        // float override read by another already has its value.
        derived_inits_ += fmt::format("    {} = {};\n", n, value);
    } else {
        globals_text_ += fmt::format("const {} {} = {};\n", t, n, value);
    }
}

void Emitter::buffer_var(Decl* g, EntryPoint& ep) {
    const Type* t = g->type;
    bool uniform = g->space == AddressSpace::Uniform;
    Binding b = reflect_binding(*g);
    ep.bindings.push_back(b);
    if (uniform) check_std140(t, g->pos);
    // The binding is recorded before this branch, so it is reported whichever form the uniform
    // takes.
    if (uniform && needs_std140_form(t)) {
        uniform_copy(g, b);
        return;
    }
    std::string qual = uniform ? "uniform" : g->access == Access::Read ? "readonly buffer" : "buffer";
    // Group and binding make the block name, for example kx_block_0_3 for group 0, binding 3.
    std::string block = fmt::format("kx_block_{}_{}", b.group, b.binding);
    std::string layout = fmt::format("layout({}, set = {}, binding = {})", uniform ? "std140" : "std430", b.group, b.binding);
    if (t->kind == TypeKind::Struct && has_runtime_array(t)) {
        // A struct ending in a runtime-sized array becomes the block itself.
        std::string body;
        // GLSL allows an unsized array only as the last member of a block, not inside a struct, so
        // the members are written straight into the block. They come from members_of and so keep
        // their padding. There is no `v` member in this form, and flattened_ remembers that.
        for (auto& gm : members_of(t)) body += "    " + gm.text + ";\n";
        globals_text_ += fmt::format("{} {} {} {{\n{}}} {};\n", layout, qual, block, body, g->glsl_name);
        flattened_.insert(g);
        var_access_[g] = g->glsl_name;
    } else {
        // Everything else is wrapped in a single member `v`, which is why the access text ends in
        // `.v`.
        globals_text_ += fmt::format("{} {} {} {{\n    {};\n}} {};\n", layout, qual, block, decl_text(t, "v"), g->glsl_name);
        var_access_[g] = g->glsl_name + ".v";
    }
}

void Emitter::handle_var(Decl* g, EntryPoint& ep) {
    const Type* t = g->type;
    Binding b = reflect_binding(*g);
    // The parenthesis stays open because a storage image still has to add its format to the
    // layout.
    std::string layout = fmt::format("layout(set = {}, binding = {}", b.group, b.binding);
    if (t->kind == TypeKind::Sampler || t->kind == TypeKind::ComparisonSampler) {
        bool cmp = t->kind == TypeKind::ComparisonSampler;
        globals_text_ += fmt::format("{}) uniform {} {};\n", layout, cmp ? "samplerShadow" : "sampler", g->glsl_name);
    } else if (t->texture_kind == TextureKind::Storage) {
        // Read-write access gets no qualifier, as a GLSL image without one allows both.
        std::string q = t->access == Access::Read ? "readonly " : t->access == Access::Write ? "writeonly " : "";
        globals_text_ += fmt::format("{}, {}) uniform {}{}image{} {};\n", layout, image_format(t->format), q,
                                     vec_prefix(t->elem), texture_dim_glsl(t->dim), g->glsl_name);
    } else {
        // Depth textures take no component prefix, which in GLSL means float. A multisampled i32
        // texture gets the prefix `i` and the suffix `MS`.
        bool depth = t->texture_kind == TextureKind::Depth || t->texture_kind == TextureKind::DepthMultisampled;
        bool ms = t->texture_kind == TextureKind::Multisampled || t->texture_kind == TextureKind::DepthMultisampled;
        globals_text_ += fmt::format("{}) uniform {}texture{}{} {};\n", layout, depth ? "" : vec_prefix(t->elem),
                                     texture_dim_glsl(t->dim), ms ? "MS" : "", g->glsl_name);
    }
    ep.bindings.push_back(b);
}

}  // namespace kestrum::wgsl
