/*
 * Checks a parsed WGSL module's top-level declarations and writes types, constant values, layouts,
 * address spaces and ids back into its Decl nodes. A name table comes first, then every function
 * signature, then the remaining declarations and bodies, and last the two passes that need the
 * whole module. Global declarations are checked through ensure, which works on demand and detects
 * cycles, so source order does not matter. Errors go to a shared diagnostics object, and its
 * failed state stops later steps. While a body is checked, fn_ and scopes_ describe the current
 * function, and the globals recorded on it later drive the per-entry-point binding check.
 */
#include "wgsl/resolver/checker.hpp"

namespace kestrum::wgsl {

// Fills globals_ completely before anything is resolved, so lookup finds a declaration that stands
// further down in the source. The later loops rely on that, and each of them stops once an error
// has been reported.
void Checker::run() {
    f16_ = m_.has_enable("f16");
    for (auto& decl : m_.decls) {
        if (d_.failed()) return;
        Decl* dp = decl.get();
        dp->module_scope = true;
        // Const asserts stay out of the name table. They are evaluated in the third loop, in
        // source order with the other declarations.
        if (dp->kind == DeclKind::ConstAssert) continue;
        if (globals_.count(dp->name)) {
            error(dp->pos, fmt::format("redeclaration of '{}'", dp->name));
            return;
        }
        if (is_predeclared_name(dp->name)) {
            // Shadowing a built-in at module scope is allowed by WGSL but we keep it simple.
        }
        globals_[dp->name] = dp;
    }
    // All signatures come before the first body, so while any body is checked every function
    // already has its parameter and return types, whichever is declared first.
    for (auto& decl : m_.decls)
        if (decl->kind == DeclKind::Function && !d_.failed()) signature(decl.get());
    for (auto& decl : m_.decls) {
        if (d_.failed()) return;
        if (decl->kind == DeclKind::Function) function_body(decl.get());
        else if (decl->kind == DeclKind::ConstAssert) const_assert(decl->init.get(), decl->pos);
        else ensure(decl.get());
    }
    // Both passes need finished declarations. Free override ids can be picked only once every
    // explicit '@id' has been stored, and the binding check reads the globals and callees lists of
    // the functions.
    if (!d_.failed()) assign_override_ids();
    if (!d_.failed()) check_bindings();
}

// Returns a null pointer so that a function with a pointer result can report and bail out in one
// statement, as constant_initializer does.
std::nullptr_t Checker::error(SourcePos p, std::string msg) {
    d_.error(p, std::move(msg));
    return nullptr;
}

// Searches the innermost scope first and module scope last, so a local hides an outer local or a
// global of the same name. An unknown name gives null, with no error reported here.
Decl* Checker::lookup(const std::string& name) {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        auto f = it->find(name);
        if (f != it->end()) return f->second;
    }
    auto g = globals_.find(name);
    return g == globals_.end() ? nullptr : g->second;
}

// Only the innermost scope is searched for a duplicate, so redeclaring a name from an enclosing
// scope is shadowing and is accepted.
void Checker::declare_local(Decl* d) {
    if (scopes_.empty()) return;
    auto& s = scopes_.back();
    if (s.count(d->name)) {
        error(d->pos, fmt::format("redeclaration of '{}'", d->name));
        return;
    }
    s[d->name] = d;
}

// Records a module-scope declaration on the function being checked, once and in order of first
// use. With no current function nothing is recorded. check_bindings depends on this list to know
// which resources an entry point reaches.
void Checker::use_global(Decl* d) {
    if (!fn_ || !d->module_scope) return;
    if (std::find(fn_->globals.begin(), fn_->globals.end(), d) == fn_->globals.end()) fn_->globals.push_back(d);
}

// Checks a global declaration at most once. The state goes from 0 (untouched) to 1 (in progress)
// to 2 (done). Meeting state 1 means that checking the declaration led back to itself, as with
// 'const a = b; const b = a;', and is reported as an error instead of recursing without end.
// Functions fall into the default case, since signature and function_body handle them.
void Checker::ensure(Decl* d) {
    int& st = state_[d];
    if (st == 2 || failed()) return;
    if (st == 1) {
        error(d->pos, fmt::format("'{}' refers to itself", d->name));
        return;
    }
    st = 1;
    // Module-scope declarations are checked outside any function's scopes.
    auto saved_scopes = std::move(scopes_);
    // A moved-from container has an unspecified content, so it is emptied explicitly before the
    // nested check looks names up in it.
    scopes_.clear();
    Decl* saved_fn = fn_;
    // With no current function, use_global ignores whatever this declaration's own initializer
    // mentions, and nothing gets charged to the function that happened to trigger the check.
    fn_ = nullptr;
    switch (d->kind) {
        case DeclKind::Struct: struct_decl(d); break;
        case DeclKind::Alias: d->type = resolve_type(d->type_expr.get()); break;
        case DeclKind::Const: const_decl(d); break;
        case DeclKind::Override: override_decl(d); break;
        case DeclKind::Var: global_var(d); break;
        default: break;
    }
    // The caller may be halfway through a function body, so its scopes and current function must
    // be back in place before returning.
    scopes_ = std::move(saved_scopes);
    fn_ = saved_fn;
    st = 2;
}

// Yields the value of a single-argument attribute. Callers treat an empty result as a failure and
// stop without adding a message of their own.
std::optional<uint64_t> Checker::attr_uint(const Attribute& a) {
    if (a.args.size() != 1) {
        error(a.pos, fmt::format("attribute '{}' needs one argument", a.name));
        return std::nullopt;
    }
    return const_uint(a.args[0].get(), fmt::format("argument of '@{}'", a.name).c_str());
}

// Resolves the members in order and gives each a byte offset from its alignment and size, which
// attributes may raise. An error returns at once and leaves the type with just the members handled
// so far.
void Checker::struct_decl(Decl* d) {
    Type* t = m_.types.new_struct(d->name);
    d->type = t;
    uint64_t offset = 0;
    std::set<std::string> names;
    for (size_t k = 0; k < d->members.size(); ++k) {
        Decl* md = d->members[k].get();
        const Type* mt = resolve_type(md->type_expr.get());
        if (!mt) return;
        if (!names.insert(md->name).second) {
            error(md->pos, fmt::format("duplicate member '{}'", md->name));
            return;
        }
        // Nothing can be placed after a member whose length is known only at run time, so it is
        // accepted in the last position alone.
        if (has_runtime_array(mt) && k + 1 != d->members.size()) {
            error(md->pos, "a runtime-sized array must be the last member");
            return;
        }
        if (mt->kind == TypeKind::Pointer || mt->kind == TypeKind::Texture || mt->kind == TypeKind::Sampler ||
            mt->kind == TypeKind::ComparisonSampler) {
            error(md->pos, fmt::format("'{}' cannot be a structure member", type_name(mt)));
            return;
        }
        StructMember m;
        m.name = md->name;
        m.type = mt;
        m.pos = md->pos;
        m.align = align_of(mt);
        m.size = size_of(mt);
        for (auto& a : md->attrs) {
            if (a.name == "align") {
                auto v = attr_uint(a);
                if (!v) return;
                // v & (v - 1) clears the lowest set bit, so it is zero only for powers of two: 16
                // & 15 is 0, but 12 & 11 is 8. Zero would pass that test and then divide by zero
                // in the offset rounding, hence its own check.
                if (*v == 0 || (*v & (*v - 1)) || *v < m.align) {
                    error(a.pos, "'@align' must be a power of two no smaller than the member's alignment");
                    return;
                }
                m.align = *v;
            } else if (a.name == "size") {
                auto v = attr_uint(a);
                if (!v) return;
                // '@size' can only enlarge a member. The extra bytes become padding, because the
                // next offset starts after m.size.
                if (*v < m.size) {
                    error(a.pos, "'@size' must be at least the member's size");
                    return;
                }
                m.size = *v;
            } else if (a.name == "location") {
                auto v = attr_uint(a);
                if (!v) return;
                m.location = static_cast<uint32_t>(*v);
            } else if (a.name == "builtin") {
                m.builtin = builtin_name(a);
            } else if (a.name == "interpolate") {
                m.flat = !a.args.empty() && a.args[0]->name == "flat";
            } else if (a.name != "invariant") {
                error(a.pos, fmt::format("unknown member attribute '@{}'", a.name));
                return;
            }
        }
        // Rounds the offset up to the next multiple of the alignment. Offset 4 with alignment 16
        // gives 19 / 16 * 16 = 16, and an offset already at 16 stays there. A member of size 12
        // placed at 16 then moves the running offset to 28.
        offset = (offset + m.align - 1) / m.align * m.align;
        m.offset = offset;
        offset += m.size;
        t->members.push_back(std::move(m));
    }
    if (t->members.empty()) error(d->pos, "a structure needs at least one member");
}

// Returns the name from '@builtin'. A malformed attribute gives an empty string, which the entry
// point checks read as no built-in at all. An unknown name is reported but still returned.
std::string Checker::builtin_name(const Attribute& a) {
    if (a.args.size() != 1 || a.args[0]->kind != ExprKind::Ident) {
        error(a.pos, "'@builtin' needs a built-in value name");
        return {};
    }
    static const std::set<std::string, std::less<>> known = {
        "global_invocation_id", "local_invocation_id", "local_invocation_index", "workgroup_id",
        "num_workgroups", "vertex_index", "instance_index", "position", "front_facing", "frag_depth",
        "sample_index", "sample_mask"};
    if (!known.count(a.args[0]->name)) error(a.args[0]->pos, fmt::format("unknown built-in value '{}'", a.args[0]->name));
    return a.args[0]->name;
}

void Checker::const_decl(Decl* d) {
    const Type* declared = d->type_expr ? resolve_type(d->type_expr.get()) : nullptr;
    // A null declared type means either that none was written or that it failed to resolve. Only
    // the second case stops here.
    if (d->type_expr && !declared) return;
    const Type* t = expr(d->init.get());
    if (!t) return;
    if (!d->init->value) {
        error(d->init->pos, fmt::format("the initializer of const '{}' is not a constant expression", d->name));
        return;
    }
    // A written type wins over the type of the initializer. Without one, an abstract scalar keeps
    // its abstract type, so 'const n = 3' is not fixed to a concrete integer here, while an
    // abstract array is made concrete.
    if (declared) {
        if (!assignable(d->init.get(), declared, "initializer")) return;
        t = declared;
    } else if (is_abstract(t) && (t->kind == TypeKind::Array)) {
        // Arrays are indexed at run time, so they take a concrete type now.
        concretize(d->init.get(), default_type(t));
        t = d->init->type;
    }
    d->type = t;
    d->value = d->init->value;
}

// Shared by overrides and private variables. Unlike const_decl, it makes any initializer without a
// written type concrete, scalars included. It returns the resulting type, or null when a check
// failed, and the caller supplies the message for a non-constant initializer.
const Type* Checker::constant_initializer(Decl* d, const Type* declared, const char* not_constant) {
    const Type* it = expr(d->init.get());
    if (!it) return nullptr;
    if (!d->init->value) return error(d->init->pos, not_constant);
    if (declared) return assignable(d->init.get(), declared, "initializer") ? declared : nullptr;
    concretize(d->init.get(), default_type(it));
    return d->init->type;
}

// Settles type, id and default value. An override without '@id' leaves here with no id and
// receives one from assign_override_ids.
void Checker::override_decl(Decl* d) {
    const Type* declared = d->type_expr ? resolve_type(d->type_expr.get()) : nullptr;
    if (d->type_expr && !declared) return;
    for (auto& a : d->attrs) {
        if (a.name == "id") {
            auto v = attr_uint(a);
            if (!v) return;
            if (*v > 65535) {
                error(a.pos, "'@id' must be below 65536");
                return;
            }
            d->id = static_cast<uint32_t>(*v);
        } else {
            error(a.pos, fmt::format("unknown attribute '@{}' on an override", a.name));
            return;
        }
    }
    const Type* t = declared;
    if (d->init) {
        if (!expr(d->init.get())) return;
        // The initializer has no constant value because it reads other overrides. It is marked as
        // derived, and its value is computed from the defaults of those overrides. That value may
        // be absent, so readers test it first.
        if (!d->init->value && is_override_expression(d->init.get())) {
            if (declared && !assignable(d->init.get(), declared, "initializer")) return;
            t = d->init->type;
            d->derived_default = true;
            d->value = value_with_defaults(d->init.get());
        } else {
            t = constant_initializer(d, declared, "override initializers must be override expressions");
            if (!t) return;
            d->value = d->init->value;
        }
    }
    if (!t) {
        error(d->pos, "an override without initializer needs a type");
        return;
    }
    // This check comes after both initializer paths, so it also covers a type taken from the
    // initializer.
    if (!t->is_scalar() || is_abstract(t)) {
        error(d->pos, "an override must have a scalar type");
        return;
    }
    d->type = t;
}

void Checker::global_var(Decl* d) {
    std::string sp = d->space_name;
    // The flag is up only while the type of a workgroup variable is resolved. It is lowered before
    // the failure check below, so an early return cannot leave it set for the next declaration.
    override_arrays_allowed_ = sp == "workgroup";
    const Type* declared = d->type_expr ? resolve_type(d->type_expr.get()) : nullptr;
    override_arrays_allowed_ = false;
    if (d->type_expr && !declared) return;
    for (auto& a : d->attrs) {
        if (a.name == "group" || a.name == "binding") {
            auto v = attr_uint(a);
            if (!v) return;
            (a.name == "group" ? d->group : d->binding) = static_cast<uint32_t>(*v);
        } else {
            error(a.pos, fmt::format("unknown attribute '@{}' on a variable", a.name));
            return;
        }
    }
    // A variable without an address space must be a texture or sampler, and it becomes a read-only
    // handle.
    if (sp.empty()) {
        if (!declared || !(declared->kind == TypeKind::Texture || declared->kind == TypeKind::Sampler ||
                           declared->kind == TypeKind::ComparisonSampler)) {
            error(d->pos, "a module-scope 'var' needs an address space");
            return;
        }
        d->space = AddressSpace::Handle;
        d->access = Access::Read;
    } else if (sp == "private") d->space = AddressSpace::Private;
    else if (sp == "workgroup") d->space = AddressSpace::Workgroup;
    else if (sp == "uniform") d->space = AddressSpace::Uniform;
    else if (sp == "storage") d->space = AddressSpace::Storage;
    else if (sp == "function") {
        error(d->pos, "'function' variables are only allowed inside functions");
        return;
    } else {
        error(d->pos, fmt::format("unknown address space '{}'", sp));
        return;
    }
    if (d->space != AddressSpace::Handle) {
        // Defaults: uniform and storage are read-only, private and workgroup are read-write. Only
        // storage may then change its mode through an explicit access name.
        d->access = d->space == AddressSpace::Uniform ? Access::Read : Access::ReadWrite;
        if (d->space == AddressSpace::Storage) d->access = Access::Read;
        if (!d->access_name.empty()) {
            if (d->space != AddressSpace::Storage) {
                error(d->pos, "only storage variables take an access mode");
                return;
            }
            if (d->access_name == "read") d->access = Access::Read;
            else if (d->access_name == "read_write") d->access = Access::ReadWrite;
            else {
                error(d->pos, fmt::format("storage access must be 'read' or 'read_write', found '{}'", d->access_name));
                return;
            }
        }
    }
    const Type* t = declared;
    if (d->init) {
        if (d->space != AddressSpace::Private) {
            error(d->init->pos, "only private variables may have an initializer at module scope");
            return;
        }
        t = constant_initializer(d, declared, "module-scope initializers must be constant expressions");
        if (!t) return;
    }
    if (!t) {
        error(d->pos, "a variable needs a type or an initializer");
        return;
    }
    d->type = t;
    // Presence is tested, not the number, so '@group(0)' counts as given. Requiring both
    // attributes here is what lets check_bindings read the binding of anything that has a group.
    bool resource = d->space == AddressSpace::Uniform || d->space == AddressSpace::Storage || d->space == AddressSpace::Handle;
    if (resource && (!d->group || !d->binding)) {
        error(d->pos, fmt::format("resource variable '{}' needs '@group' and '@binding'", d->name));
        return;
    }
    if (!resource && (d->group || d->binding)) {
        error(d->pos, "only resource variables take '@group' and '@binding'");
        return;
    }
    if ((d->space == AddressSpace::Uniform || d->space == AddressSpace::Storage) && !is_host_shareable(t)) {
        error(d->pos, fmt::format("type '{}' cannot be used in a buffer", type_name(t)));
        return;
    }
    if (d->space == AddressSpace::Uniform && has_runtime_array(t)) {
        error(d->pos, "uniform buffers cannot hold runtime-sized arrays");
        return;
    }
    if ((d->space == AddressSpace::Private || d->space == AddressSpace::Workgroup) && has_runtime_array(t)) {
        error(d->pos, "runtime-sized arrays are only allowed in storage buffers");
        return;
    }
    // A storage texture carries its access mode in its type, which replaces the read-only default
    // given to handles.
    if (d->space == AddressSpace::Handle && d->type->kind == TypeKind::Texture &&
        d->type->texture_kind == TextureKind::Storage)
        d->access = d->type->access;
    // Runs after the access mode is final. A storage variable holding atomics with no access mode
    // is therefore rejected, because its default is read-only.
    if (contains_atomic(t) && d->space != AddressSpace::Workgroup &&
        !(d->space == AddressSpace::Storage && d->access == Access::ReadWrite)) {
        error(d->pos, "atomics need a read_write storage or a workgroup variable");
        return;
    }
}

// Looks through arrays and structures at any depth. A null type counts as holding no atomic.
bool Checker::contains_atomic(const Type* t) {
    if (!t) return false;
    if (t->kind == TypeKind::Atomic) return true;
    if (t->kind == TypeKind::Array) return contains_atomic(t->elem);
    if (t->kind == TypeKind::Struct)
        for (auto& m : t->members)
            if (contains_atomic(m.type)) return true;
    return false;
}

// Explicit ids are collected first, so automatic ones cannot collide with an id written further
// down. The rest take the lowest free number in source order: for a, b with '@id(0)', c, and d
// with '@id(2)', a gets 1 and c gets 3.
void Checker::assign_override_ids() {
    std::set<uint32_t> used;
    for (auto& d : m_.decls) {
        if (d->kind != DeclKind::Override || !d->id) continue;
        if (!used.insert(*d->id).second) {
            error(d->pos, fmt::format("override id {} is used twice", *d->id));
            return;
        }
    }
    uint32_t next = 0;
    for (auto& d : m_.decls) {
        if (d->kind != DeclKind::Override || d->id) continue;
        while (used.count(next)) ++next;
        d->id = next;
        used.insert(next);
    }
}

void Checker::check_bindings() {
    // Two resources may share a slot only when no entry point uses both; checked per entry point.
    for (auto& d : m_.decls) {
        // A negative stage marks a declaration that is not an entry point. The sets below are
        // rebuilt for each entry point, so two of them may reuse the same slot.
        if (d->stage < 0) continue;
        std::set<std::pair<uint32_t, uint32_t>> slots;
        std::set<Decl*> seen;
        std::vector<Decl*> work{d.get()};
        std::set<Decl*> visited;
        while (!work.empty()) {
            Decl* f = work.back();
            work.pop_back();
            // Each function is expanded once, which also ends the walk when the call graph has a
            // cycle or a shared helper.
            if (!visited.insert(f).second) continue;
            for (Decl* g : f->globals) {
                // Overrides also sit in this list and have no group, so they are skipped. The seen
                // set keeps one variable used by two functions from clashing with itself.
                if (!g->group || !seen.insert(g).second) continue;
                if (!slots.insert({*g->group, *g->binding}).second) {
                    error(g->pos, fmt::format("entry point '{}' uses two resources at @group({}) @binding({})",
                                              d->name, *g->group, *g->binding));
                    return;
                }
            }
            for (Decl* c : f->callees) work.push_back(c);
        }
    }
}

// Sets stage, workgroup size, parameter types and return type, without looking at the body. Stages
// are 0 for compute, 1 for vertex and 2 for fragment.
void Checker::signature(Decl* f) {
    for (auto& a : f->attrs) {
        if (a.name == "compute") f->stage = 0;
        else if (a.name == "vertex") f->stage = 1;
        else if (a.name == "fragment") f->stage = 2;
        else if (a.name == "workgroup_size") {
            if (a.args.empty() || a.args.size() > 3) {
                error(a.pos, "'@workgroup_size' takes one to three arguments");
                return;
            }
            for (size_t k = 0; k < a.args.size(); ++k) {
                // A dimension takes one of three routes: the bare name of an override, an
                // expression over overrides, or a constant. The first two keep the override or the
                // expression for later and store a provisional size from the defaults.
                if (Decl* ov = override_dimension(a.args[k].get())) {
                    f->wg_override[k] = ov;
                    // No current function is set while signatures are checked, so use_global would
                    // record nothing. The override is added to the function's list by hand.
                    if (std::find(f->globals.begin(), f->globals.end(), ov) == f->globals.end()) f->globals.push_back(ov);
                    // The default is clamped to 1..1024, so 4096 is stored as 1024, and an
                    // override without a default counts as 1.
                    f->workgroup_size[k] = ov->value ? static_cast<uint32_t>(std::clamp<int64_t>(ov->value->i, 1, 1024)) : 1;
                    continue;
                }
                // override_dimension returns null both for an expression it does not handle and
                // after an error. Only the failure state tells the two apart.
                if (failed()) return;
                Expr* size = a.args[k].get();
                if (!expr(size)) return;
                if (!size->value && is_override_expression(size)) {
                    if (!is_integer_scalar(size->type)) {
                        error(size->pos, "workgroup size must be an integer");
                        return;
                    }
                    f->wg_expr[k] = size;
                    auto v = value_with_defaults(size);
                    f->workgroup_size[k] = static_cast<uint32_t>(std::clamp<int64_t>(v ? v->i : 1, 1, 1024));
                    std::vector<Decl*> read;
                    overrides_read(size, read);
                    for (Decl* ov : read)
                        if (std::find(f->globals.begin(), f->globals.end(), ov) == f->globals.end()) f->globals.push_back(ov);
                    continue;
                }
                auto v = const_uint(size, "workgroup size");
                if (!v) return;
                if (*v == 0 || *v > 1024) {
                    error(a.args[k]->pos, "workgroup size must be between 1 and 1024");
                    return;
                }
                f->workgroup_size[k] = static_cast<uint32_t>(*v);
            }
            // Each dimension may be in range while the product is not: 16 x 8 x 8 is 1024 and
            // passes, 16 x 16 x 8 is 2048 and fails. Override dimensions take part with their
            // provisional sizes.
            if (uint64_t{f->workgroup_size[0]} * f->workgroup_size[1] * f->workgroup_size[2] > 1024) {
                error(a.pos, "workgroup has more than 1024 invocations");
                return;
            }
        } else if (a.name != "must_use") {
            error(a.pos, fmt::format("unknown function attribute '@{}'", a.name));
            return;
        }
    }
    // Stage and size are compared only after the loop, since the attributes may be written in
    // either order.
    bool has_wg = std::any_of(f->attrs.begin(), f->attrs.end(), [](auto& a) { return a.name == "workgroup_size"; });
    if (f->stage == 0 && !has_wg) {
        error(f->pos, fmt::format("compute entry point '{}' needs '@workgroup_size'", f->name));
        return;
    }
    if (f->stage != 0 && has_wg) {
        error(f->pos, "'@workgroup_size' is only for compute entry points");
        return;
    }
    std::set<std::string> names;
    for (auto& p : f->params) {
        p->type = resolve_type(p->type_expr.get());
        if (!p->type) return;
        if (!names.insert(p->name).second) {
            error(p->pos, fmt::format("duplicate parameter '{}'", p->name));
            return;
        }
        if (p->type->kind == TypeKind::Pointer && p->type->space != AddressSpace::Function &&
            p->type->space != AddressSpace::Private) {
            error(p->pos, "pointer parameters must point into the function or private address space");
            return;
        }
        // Must run before entry_param, which reads the built-in name and location stored here.
        io_attributes(p->attrs, *p);
        if (f->stage >= 0) entry_param(f, p.get());
    }
    if (f->type_expr) {
        f->type = resolve_type(f->type_expr.get());
        if (!f->type) return;
        // The function's own Decl holds the built-in name and location of its return value, which
        // the check below reads.
        io_attributes(f->return_attrs, *f);
        if (f->stage == 0) {
            error(f->type_expr->pos, "compute entry points return nothing");
            return;
        }
        if (f->stage > 0 && f->type->kind != TypeKind::Struct && f->builtin.empty() && !f->location) {
            error(f->type_expr->pos, "an entry point's return value needs '@location' or '@builtin'");
            return;
        }
    } else {
        f->type = T.scalar(TypeKind::Void);
        if (f->stage == 1) error(f->pos, "a vertex entry point must return a position");
    }
}

// Returns the override when the expression, apart from parentheses, is just its name. Null without
// an error sends signature on to its general expression path.
Decl* Checker::override_dimension(Expr* e) {
    while (e->kind == ExprKind::Paren) e = e->args[0].get();
    if (e->kind != ExprKind::Ident || !e->targs.empty()) return nullptr;
    Decl* d = lookup(e->name);
    if (!d || d->kind != DeclKind::Override) return nullptr;
    // Signatures are checked before the loop that visits overrides, so the type, value and derived
    // flag read below may not exist until this call.
    ensure(d);
    if (d->derived_default) return nullptr;  // a size computed from other overrides
    if (!d->type || !is_integer_scalar(d->type)) {
        error(e->pos, "workgroup size must be an integer");
        return nullptr;
    }
    // signature skips its own expr call for a dimension returned from here, so the expression is
    // checked at this point.
    expr(e);
    return d;
}

// Stores attributes on a parameter, or on the function for its return value. An error does not end
// the loop; it shows up in the shared failure state.
void Checker::io_attributes(std::vector<Attribute>& attrs, Decl& d) {
    for (auto& a : attrs) {
        if (a.name == "builtin") d.builtin = builtin_name(a);
        else if (a.name == "location") {
            auto v = attr_uint(a);
            if (v) d.location = static_cast<uint32_t>(*v);
        } else if (a.name == "interpolate") d.flat = !a.args.empty() && a.args[0]->name == "flat";
        else if (a.name != "invariant") error(a.pos, fmt::format("unknown attribute '@{}'", a.name));
    }
}

// A structure parameter is judged by its direct members, each of which needs a location or a
// built-in name. Any other type needs one on the parameter itself.
void Checker::entry_param(Decl* f, Decl* p) {
    if (p->type->kind == TypeKind::Struct) {
        for (auto& m : p->type->members)
            if (m.builtin.empty() && !m.location) {
                error(m.pos, "entry point input members need '@location' or '@builtin'");
                return;
            }
        return;
    }
    if (p->builtin.empty() && !p->location) {
        error(p->pos, fmt::format("parameter '{}' of entry point '{}' needs '@location' or '@builtin'", p->name, f->name));
    }
}

// Needs the parameter types that signature resolved. The parameters go into the one scope opened
// here, and fn_ stays set for the length of the body so that use_global can record what it
// touches.
void Checker::function_body(Decl* f) {
    if (failed()) return;
    fn_ = f;
    scopes_.clear();
    scopes_.emplace_back();
    for (auto& p : f->params) declare_local(p.get());
    block(f->body.get(), true);
    scopes_.clear();
    fn_ = nullptr;
}

// Results are left in the module's declarations and in diags; the checker itself lasts only for
// this call.
void check_module(Program& module, Diagnostics& diags) { Checker(module, diags).run(); }

}  // namespace kestrum::wgsl
