/*
 * Turns type expressions into type objects and moves abstract literals to concrete types.
 * resolve_type() recurses through template arguments, trying user declarations first, then
 * scalars, short aliases and the parameterised types. Types come from T, which hands out one
 * object for each distinct type, so the code compares them by pointer. The conversion helpers
 * first decide from types alone whether a change is allowed, then rewrite the value and type of
 * the expression node together. Failures are reported where they are found and passed up as null,
 * false or an empty value.
 */
#include "wgsl/resolver/checker.hpp"

namespace kestrum::wgsl {

bool Checker::is_predeclared_name(const std::string& n) {
    static const std::set<std::string, std::less<>> names = {"bool", "i32", "u32", "f32", "f16", "vec2", "vec3",
                                                             "vec4", "array", "atomic", "ptr", "sampler"};
    return names.count(n) > 0;
}

// Null has two meanings: the name is no scalar, or f16 was refused with an error. Callers tell
// them apart with failed().
const Type* Checker::scalar_named(const std::string& n, SourcePos p) {
    if (n == "bool") return T.scalar(TypeKind::Bool);
    if (n == "i32") return T.scalar(TypeKind::I32);
    if (n == "u32") return T.scalar(TypeKind::U32);
    if (n == "f32") return T.scalar(TypeKind::F32);
    if (n == "f16") {
        if (!f16_) return error(p, "f16 used without 'enable f16'");
        return T.scalar(TypeKind::F16);
    }
    return nullptr;
}

const Type* Checker::predeclared_alias(const std::string& n, SourcePos p) {
    auto suffix_type = [&](char c) -> const Type* {
        switch (c) {
            case 'f': return T.scalar(TypeKind::F32);
            case 'i': return T.scalar(TypeKind::I32);
            case 'u': return T.scalar(TypeKind::U32);
            case 'h':
                if (!f16_) return error(p, "f16 used without 'enable f16'");
                return T.scalar(TypeKind::F16);
            default: return nullptr;
        }
    };
    // An unknown fifth character makes suffix_type() return null, so the name simply counts as no
    // alias. `vec3f` gives '3' - '0' = 3 components of f32.
    if (n.size() == 5 && n.compare(0, 3, "vec") == 0 && n[3] >= '2' && n[3] <= '4') {
        const Type* s = suffix_type(n[4]);
        return s ? T.vec(n[3] - '0', s) : nullptr;
    }
    // The final letter is tested here because matrices have only f and h forms, while
    // suffix_type() would also accept i and u. `mat4x3f` passes 4 and then 3 to T.mat, the column
    // count before the row count.
    if (n.size() == 7 && n.compare(0, 3, "mat") == 0 && n[4] == 'x' && n[3] >= '2' && n[3] <= '4' &&
        n[5] >= '2' && n[5] <= '4' && (n[6] == 'f' || n[6] == 'h')) {
        const Type* s = suffix_type(n[6]);
        return s ? T.mat(n[3] - '0', n[5] - '0', s) : nullptr;
    }
    return nullptr;
}

// Matches the bare name only, such as `vec3`, whose component type comes as a template argument.
// The five-character forms belong to predeclared_alias().
bool Checker::is_vec_name(const std::string& n) {
    return n.size() == 4 && n.compare(0, 3, "vec") == 0 && n[3] >= '2' && n[3] <= '4';
}

bool Checker::is_mat_name(const std::string& n) {
    return n.size() == 6 && n.compare(0, 3, "mat") == 0 && n[4] == 'x' && n[3] >= '2' && n[3] <= '4' &&
           n[5] >= '2' && n[5] <= '4';
}

std::optional<uint64_t> Checker::const_uint(Expr* e, const char* what) {
    const Type* t = expr(e);
    if (!t) return std::nullopt;
    if (!e->value || !is_integer_scalar(t)) {
        error(e->pos, fmt::format("{} must be a constant integer expression", what));
        return std::nullopt;
    }
    // Tested before the cast, since -1 would otherwise turn into the largest 64-bit value.
    if (e->value->i < 0) {
        error(e->pos, fmt::format("{} must not be negative", what));
        return std::nullopt;
    }
    return static_cast<uint64_t>(e->value->i);
}

// Returns null on failure with the error already reported, so callers pass the null on without a
// message of their own. A null expression, or an earlier failure, gives null at once.
const Type* Checker::resolve_type(Expr* e) {
    if (!e || failed()) return nullptr;
    if (e->kind != ExprKind::Ident) return error(e->pos, "expected a type");
    const std::string& n = e->name;
    SourcePos p = e->pos;
    auto targ_type = [&](size_t k) -> const Type* {
        // A missing argument is an error here, so once targ_type(0) has returned a type, the code
        // after it may index targs[0] freely.
        if (k >= e->targs.size()) return error(p, fmt::format("'{}' needs a template argument", n));
        return resolve_type(e->targs[k].get());
    };
    auto no_targs = [&](const Type* t) -> const Type* {
        // A null type passes straight through, which keeps an earlier error from being followed by
        // a second one about template arguments.
        if (t && !e->targs.empty()) return error(p, fmt::format("type '{}' takes no template arguments", n));
        return t;
    };
    // User declarations shadow predeclared names.
    if (Decl* d = lookup(n)) {
        if (d->kind == DeclKind::Struct || d->kind == DeclKind::Alias) {
            // Module declarations may be used ahead of their place in the source, so the
            // declaration is resolved before its type is read.
            ensure(d);
            return no_targs(d->type);
        }
        return error(p, fmt::format("'{}' is not a type", n));
    }
    if (const Type* s = scalar_named(n, p)) return no_targs(s);
    // Separates a refused f16 from a name that is no scalar. Without this test the refusal would
    // run on to the 'unknown type' error at the end.
    if (failed()) return nullptr;
    if (const Type* a = predeclared_alias(n, p)) return no_targs(a);
    if (failed()) return nullptr;
    if (is_vec_name(n)) {
        if (e->targs.size() != 1) return error(p, fmt::format("'{}' needs one component type", n));
        const Type* el = targ_type(0);
        if (!el) return nullptr;
        if (!el->is_scalar() || is_abstract(el)) return error(e->targs[0]->pos, "vector components must be scalars");
        return T.vec(n[3] - '0', el);
    }
    if (is_mat_name(n)) {
        if (e->targs.size() != 1) return error(p, fmt::format("'{}' needs one component type", n));
        const Type* el = targ_type(0);
        if (!el) return nullptr;
        if (el->kind != TypeKind::F32 && el->kind != TypeKind::F16)
            return error(e->targs[0]->pos, "matrix components must be f32 or f16");
        return T.mat(n[3] - '0', n[5] - '0', el);
    }
    if (n == "array") {
        if (e->targs.empty() || e->targs.size() > 2) return error(p, "'array' needs an element type and an optional size");
        const Type* el = targ_type(0);
        if (!el) return nullptr;
        if (has_runtime_array(el) || el->kind == TypeKind::Texture || el->kind == TypeKind::Pointer ||
            el->kind == TypeKind::Sampler || el->kind == TypeKind::Void)
            return error(e->targs[0]->pos, fmt::format("'{}' cannot be an array element", type_name(el)));
        // Zero stands for a runtime-sized array, as in `array<f32>`. That is why an explicit size
        // of zero has to be refused below.
        uint32_t count = 0;
        if (e->targs.size() == 2) {
            Expr* ce = e->targs[1].get();
            if (!expr(ce)) return nullptr;
            // A size that already has a constant value takes the ordinary path below, even if its
            // expression would also pass as an override expression.
            if (!ce->value && is_override_expression(ce) && is_integer_scalar(ce->type)) {
                if (!override_arrays_allowed_)
                    return error(ce->pos, "only arrays in workgroup variables may be sized by an override");
                auto v = value_with_defaults(ce);
                // The array keeps the size expression along with a count taken from the defaults.
                // That count is held between 1 and 65536: a default of 0 gives 1, 100000 gives
                // 65536, and a size with no default value gives 1.
                return T.override_array(el, ce, static_cast<uint32_t>(std::clamp<int64_t>(v ? v->i : 1, 1, 1 << 16)));
            }
            auto c = const_uint(ce, "array size");
            if (!c) return nullptr;
            if (*c == 0) return error(e->targs[1]->pos, "array size must be greater than zero");
            // Limiting the count to 2^28 first makes the narrowing to 32 bits lossless.
            if (*c > (1u << 28)) return error(e->targs[1]->pos, "array size is too large");
            count = static_cast<uint32_t>(*c);
            // The bound itself is allowed: 2^28 elements of vec4f at 16 bytes each come to exactly
            // 2^32 bytes and pass.
            if (size_of(el) * count > (uint64_t{1} << 32)) return error(e->targs[1]->pos, "array is too large");
        }
        return T.array(el, count);
    }
    if (n == "atomic") {
        const Type* el = targ_type(0);
        if (!el) return nullptr;
        if (el->kind != TypeKind::I32 && el->kind != TypeKind::U32)
            return error(e->targs[0]->pos, "atomic type must be atomic<i32> or atomic<u32>");
        return T.atomic(el);
    }
    if (n == "ptr") {
        if (e->targs.size() < 2 || e->targs.size() > 3) return error(p, "'ptr' needs an address space, a type and an optional access mode");
        AddressSpace sp = space_from(e->targs[0].get());
        if (sp == AddressSpace::None) return nullptr;
        const Type* el = targ_type(1);
        if (!el) return nullptr;
        // The access mode when none is written: read for storage and uniform, read_write for the
        // other address spaces. A third argument replaces it.
        Access ac = sp == AddressSpace::Storage ? Access::Read : sp == AddressSpace::Uniform ? Access::Read : Access::ReadWrite;
        if (e->targs.size() == 3) {
            ac = access_from(e->targs[2].get());
            if (ac == Access::None) return nullptr;
        }
        return T.pointer(sp, el, ac);
    }
    if (n == "sampler") return no_targs(T.sampler(false));
    if (n == "sampler_comparison") return no_targs(T.sampler(true));
    // The depth and storage prefixes must be tested before the general `texture_` branch, which
    // would match them too and fail on their suffixes. The 14 is the length of this prefix; 16 and
    // 8 play the same part below.
    if (n.rfind("texture_depth_", 0) == 0) {
        std::string rest = n.substr(14);
        if (rest == "multisampled_2d") return no_targs(T.texture(TextureKind::DepthMultisampled, 2, T.scalar(TypeKind::F32), "", Access::None));
        int dim = dim_from_suffix(rest);
        // Zero means the suffix was not recognised. The other listed codes are valid for some
        // textures but not for this family, and get the same message.
        if (!dim || dim == 1 || dim == 6) return error(p, fmt::format("unknown type '{}'", n));
        return no_targs(T.texture(TextureKind::Depth, dim, T.scalar(TypeKind::F32), "", Access::None));
    }
    if (n.rfind("texture_storage_", 0) == 0) {
        int dim = dim_from_suffix(n.substr(16));
        if (!dim || dim == 4 || dim == 5) return error(p, fmt::format("unknown type '{}'", n));
        if (e->targs.size() != 2) return error(p, fmt::format("'{}' needs a texel format and an access mode", n));
        Expr* f = e->targs[0].get();
        // The format must be known before texel_channel() is asked for its channel type. The type
        // keeps the format name as well.
        if (f->kind != ExprKind::Ident || !kTexelFormats.count(f->name))
            return error(f->pos, "unknown texel format");
        Access ac = access_from(e->targs[1].get());
        if (ac == Access::None) return nullptr;
        return T.texture(TextureKind::Storage, dim, T.scalar(texel_channel(f->name)), f->name, ac);
    }
    if (n == "texture_multisampled_2d" || n.rfind("texture_", 0) == 0) {
        // The multisampled name carries more than a dimension after the prefix, so its dimension
        // is set directly instead of being parsed.
        bool ms = n == "texture_multisampled_2d";
        int dim = ms ? 2 : dim_from_suffix(n.substr(8));
        if (!dim) return error(p, fmt::format("unknown type '{}'", n));
        const Type* st = targ_type(0);
        if (!st) return nullptr;
        if (st->kind != TypeKind::F32 && st->kind != TypeKind::I32 && st->kind != TypeKind::U32)
            return error(e->targs[0]->pos, "texture sample type must be f32, i32 or u32");
        return T.texture(ms ? TextureKind::Multisampled : TextureKind::Sampled, dim, st, "", Access::None);
    }
    return error(p, fmt::format("unknown type '{}'", n));
}

// Reports the error itself, so a caller that receives None only has to return. access_from() works
// the same way.
AddressSpace Checker::space_from(Expr* e) {
    std::string n = e->kind == ExprKind::Ident ? e->name : "";
    if (n == "function") return AddressSpace::Function;
    if (n == "private") return AddressSpace::Private;
    if (n == "workgroup") return AddressSpace::Workgroup;
    if (n == "uniform") return AddressSpace::Uniform;
    if (n == "storage") return AddressSpace::Storage;
    error(e->pos, "unknown address space");
    return AddressSpace::None;
}

Access Checker::access_from(Expr* e) {
    std::string n = e->kind == ExprKind::Ident ? e->name : "";
    if (n == "read") return Access::Read;
    if (n == "write") return Access::Write;
    if (n == "read_write") return Access::ReadWrite;
    error(e->pos, "unknown access mode");
    return Access::None;
}

// Rebuilds composites around the default of their element, so a vec3 of abstract integers becomes
// vec3<i32>. Concrete scalars come back as they are.
const Type* Checker::default_type(const Type* t) {
    if (!t) return t;
    switch (t->kind) {
        case TypeKind::AbstractInt: return T.scalar(TypeKind::I32);
        case TypeKind::AbstractFloat: return T.scalar(TypeKind::F32);
        case TypeKind::Vector: return T.vec(t->count, default_type(t->elem));
        case TypeKind::Matrix: return T.mat(t->count, t->rows, default_type(t->elem));
        case TypeKind::Array: return T.array(default_type(t->elem), t->count);
        default: return t;
    }
}

// Keeps the shape and swaps the innermost scalar: an array of abstract vec2 with s = f32 becomes
// an array of vec2<f32>. Types that are neither composites handled here nor scalars return
// unchanged.
const Type* Checker::with_scalar(const Type* t, const Type* s) {
    switch (t->kind) {
        case TypeKind::Vector: return T.vec(t->count, s);
        case TypeKind::Matrix: return T.mat(t->count, t->rows, s);
        case TypeKind::Array: return T.array(with_scalar(t->elem, s), t->count);
        default: return t->is_scalar() ? s : t;
    }
}

// Does nothing and reports success when the expression is not abstract or no target is given. If
// the conversion fails, the node keeps its old value and type.
bool Checker::concretize(Expr* e, const Type* target) {
    if (!e || !e->type || !is_abstract(e->type) || !target) return true;
    if (!e->value) {
        error(e->pos, "internal: abstract value without a constant");
        return false;
    }
    auto v = convert_value(*e->value, target);
    if (!v) {
        error(e->pos, v.error());
        return false;
    }
    e->value = std::move(*v);
    e->type = target;
    return true;
}

// Looks at types only; whether the value itself fits is found out when it is converted. Integers
// may become floats, but an abstract float never becomes an integer, so `1.0` is refused for an
// i32. Composites need the same shape and are judged by their elements.
bool Checker::abstract_converts(const Type* from, const Type* to) {
    if (from == to) return true;
    if (!from || !to) return false;
    if (from->kind == TypeKind::AbstractInt)
        return to->kind == TypeKind::I32 || to->kind == TypeKind::U32 || to->kind == TypeKind::F32 ||
               to->kind == TypeKind::F16 || to->kind == TypeKind::AbstractFloat;
    if (from->kind == TypeKind::AbstractFloat)
        return to->kind == TypeKind::F32 || to->kind == TypeKind::F16;
    if (from->kind == to->kind && (from->kind == TypeKind::Vector || from->kind == TypeKind::Array) &&
        from->count == to->count)
        return abstract_converts(from->elem, to->elem);
    if (from->kind == TypeKind::Matrix && to->kind == TypeKind::Matrix && from->count == to->count && from->rows == to->rows)
        return abstract_converts(from->elem, to->elem);
    return false;
}

// More than a test: on success an abstract expression has been rewritten to the target type. The
// expression must have been typed by expr() beforehand, and `what` names its role in the error
// text.
bool Checker::assignable(Expr* e, const Type* target, const char* what) {
    const Type* t = e->type;
    if (!t || !target) return false;
    if (t == target) return true;
    if (is_abstract(t) && abstract_converts(t, target)) return concretize(e, target);
    error(e->pos, fmt::format("type mismatch: {} of type {} where {} is expected", what, type_name(t), type_name(target)));
    return false;
}

// Aligns only the scalar types and leaves shapes alone, so in `v * 2` with a vec3f v the literal
// becomes an f32, not a vector. Where no conversion is allowed the operands stay different without
// an error, and the caller must deal with that.
void Checker::unify(Expr* a, Expr* b) {
    const Type* sa = scalar_of(a->type);
    const Type* sb = scalar_of(b->type);
    if (!sa || !sb || sa == sb) return;
    if (is_abstract(sa) && !is_abstract(sb)) {
        if (abstract_converts(sa, sb)) concretize(a, with_scalar(a->type, sb));
    } else if (is_abstract(sb) && !is_abstract(sa)) {
        if (abstract_converts(sb, sa)) concretize(b, with_scalar(b->type, sa));
    } else if (is_abstract(sa) && is_abstract(sb)) {
        // The two scalars differ and are both abstract, so one is an integer and the other a
        // float. In `1 + 2.5` the 1 is converted and the result stays abstract.
        const Type* af = T.scalar(TypeKind::AbstractFloat);
        if (sa->kind == TypeKind::AbstractInt) convert_abstract(a, with_scalar(a->type, af));
        else convert_abstract(b, with_scalar(b->type, af));
    }
}

// Unlike concretize(), this reads the value without testing that there is one, so the expression
// must already hold a constant.
void Checker::convert_abstract(Expr* e, const Type* target) {
    auto v = convert_value(*e->value, target);
    if (!v) {
        error(e->pos, v.error());
        return;
    }
    e->value = std::move(*v);
    e->type = target;
}

}  // namespace kestrum::wgsl
