/*
 * Works out the types of calls to WGSL built-in functions. builtin() finds the signature, checks
 * the argument count and runs the branch for the family, while texture functions go on to
 * texture_builtin(), which walks its arguments by position. The numeric branches share an order:
 * unify_args() gives abstract arguments a concrete type, numeric_arg() and same_shape() test what
 * came out, and set() or fold_result() records the result on the call. That order matters because
 * unify_args() changes argument types, so a type read before it may be out of date. Null means an
 * error, which callers pass up.
 */
#include "wgsl/resolver/checker.hpp"

namespace kestrum::wgsl {

bool Checker::is_builtin_function(const std::string& n) { return builtin_signature(n) != nullptr; }

// Both bounds are inclusive. Equal bounds only change the wording, so that a fixed count is not
// reported as a range.
bool Checker::arg_count(Expr* e, size_t lo, size_t hi) {
    size_t n = e->args.size();
    if (n >= lo && n <= hi) return true;
    if (lo == hi)
        error(e->pos, fmt::format("wrong number of arguments for '{}': expected {}, found {}", e->name, lo, n));
    else
        error(e->pos, fmt::format("wrong number of arguments for '{}': expected {} to {}, found {}", e->name, lo, hi, n));
    return false;
}

// Works in two passes over the listed arguments. The first finds the one concrete scalar type they
// share, and the second converts the abstract arguments to it, each keeping its own shape. For
// max(x, 1) with x a u32, the literal becomes u32. Vector widths are not compared here;
// same_shape() does that. Returns the shared scalar type, or null after an error.
const Type* Checker::unify_args(Expr* e, std::initializer_list<size_t> idx, bool want_float) {
    const Type* s = nullptr;
    bool any_float = false;
    for (size_t k : idx) {
        const Type* t = scalar_of(arg_type(e, k));
        if (!t) {
            error(e->args[k]->pos, fmt::format("argument of '{}' must be numeric, found {}", e->name, type_name(arg_type(e, k))));
            return nullptr;
        }
        if (!is_abstract(t)) {
            // Compares pointers, which relies on T handing out the same object for the same scalar
            // type.
            if (s && s != t) {
                error(e->args[k]->pos, fmt::format("type mismatch: arguments of '{}' have types {} and {}", e->name, type_name(s), type_name(t)));
                return nullptr;
            }
            s = t;
        } else if (t->kind == TypeKind::AbstractFloat) {
            any_float = true;
        }
    }
    // With no concrete argument to follow, one abstract float makes the whole group f32: min(1,
    // 2.5) is f32, while min(1, 2) is i32. want_float forces f32 even for whole numbers, as in
    // sqrt(4).
    if (!s) s = T.scalar(any_float || want_float ? TypeKind::F32 : TypeKind::I32);
    for (size_t k : idx) {
        Expr* a = e->args[k].get();
        if (is_abstract(a->type)) {
            if (!abstract_converts(scalar_of(a->type), s)) {
                error(a->pos, fmt::format("type mismatch: argument of type {} where {} is expected", type_name(a->type), type_name(s)));
                return nullptr;
            }
            if (!concretize(a, with_scalar(a->type, s))) return nullptr;
        }
    }
    return s;
}

// Needs identical types, not just equal widths. After unify_args() the scalars already agree, so
// what is left to catch is a difference such as vec3 against vec2 or against a scalar.
bool Checker::same_shape(Expr* e, size_t a, size_t b) {
    if (arg_type(e, a) != arg_type(e, b)) {
        error(e->args[b]->pos, fmt::format("type mismatch: arguments of '{}' have types {} and {}", e->name,
                                           type_name(arg_type(e, a)), type_name(arg_type(e, b))));
        return false;
    }
    return true;
}

// Accepts a scalar or vector and refuses matrices and bools, which unify_args() lets through
// because they too have a scalar type. Callers test argument 0 and rely on same_shape() to carry
// the result over to the others.
const Type* Checker::numeric_arg(Expr* e, size_t k, bool float_only, bool allow_int) {
    const Type* t = arg_type(e, k);
    const Type* s = scalar_of(t);
    if (!s || t->kind == TypeKind::Matrix || s->kind == TypeKind::Bool || (float_only && !is_float_scalar(s)) ||
        (!allow_int && is_integer_scalar(s)))
        return error(e->args[k]->pos, fmt::format("invalid argument type {} for '{}'", type_name(t), e->name));
    return t;
}

const Type* Checker::pointer_arg(Expr* e, size_t k) {
    const Type* t = arg_type(e, k);
    if (t->kind != TypeKind::Pointer) return error(e->args[k]->pos, fmt::format("argument of '{}' must be a pointer, found {}", e->name, type_name(t)));
    return t;
}

// Records the type first, then tries to compute the value. One argument without a constant value
// ends the attempt, and so does a fold that yields nothing; in both cases the call keeps its type
// and is simply not a constant.
const Type* Checker::fold_result(Expr* e, const Type* t) {
    set(e, t);
    std::vector<const ConstValue*> vals;
    for (auto& a : e->args) {
        if (!a->value) return t;
        vals.push_back(&*a->value);
    }
    if (auto v = fold_builtin(e->name, vals, t)) e->value = *v;
    return t;
}

// Makes the result struct of a built-in once for each base name and type, then returns the same
// object again. Sharing it matters because types are compared by pointer: two modf calls on the
// same type must give equal result types. The member list is read only when the struct is first
// made, so it must depend on nothing but base and t.
const Type* Checker::builtin_struct(const std::string& base, const Type* t, std::initializer_list<std::pair<const char*, const Type*>> members) {
    std::string name = fmt::format("{}{}_{}", kBuiltinStructPrefix, base, type_name(t));
    // Turns the type's spelling into an identifier: a tail of vec3<f32> would become vec3_f32_.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    auto it = builtin_structs_.find(name);
    if (it != builtin_structs_.end()) return it->second;
    Type* st = T.new_struct(name);
    st->builtin_struct = true;
    for (auto& [member, type] : members) {
        StructMember m;
        m.name = member;
        m.type = type;
        st->members.push_back(m);
    }
    builtin_structs_[name] = st;
    return st;
}

// Expects the arguments to have been resolved already, as call() does before coming here.
const Type* Checker::builtin(Expr* e) {
    const std::string& n = e->name;
    const Type* u32 = T.scalar(TypeKind::U32);
    const Type* i32 = T.scalar(TypeKind::I32);
    const Type* boolean = T.scalar(TypeKind::Bool);
    const BuiltinSignature* signature = builtin_signature(n);
    if (!signature) return error(e->pos, fmt::format("unknown function '{}'", n));
    // Passing this test is what lets the branches below index e->args without checking its size.
    // Texture functions take varying arguments and count their own.
    if (signature->family != BuiltinFamily::Texture && !arg_count(e, signature->min_args, signature->max_args)) return nullptr;
    switch (signature->family) {
        case BuiltinFamily::FloatUnary: {
            // Unifying a single argument still matters: it turns an abstract literal into f32
            // before the type is tested and returned.
            if (!unify_args(e, {0}, true) || !numeric_arg(e, 0, true)) return nullptr;
            return set(e, arg_type(e, 0));
        }
        case BuiltinFamily::AbsSign: {
            if (!unify_args(e, {0}, false) || !numeric_arg(e, 0, false)) return nullptr;
            // abs accepts u32, but sign does not. An abstract integer has become i32 by now, so
            // sign(3) passes.
            if (n == "sign" && scalar_of(arg_type(e, 0))->kind == TypeKind::U32)
                return error(e->args[0]->pos, "'sign' needs a signed argument");
            return fold_result(e, arg_type(e, 0));
        }
        case BuiltinFamily::IntUnary: {
            if (!unify_args(e, {0}, false)) return nullptr;
            const Type* t = arg_type(e, 0);
            // unify_args() turns an abstract float into f32, so countOneBits(1.5) is refused here
            // instead of being truncated.
            if (!is_integer_scalar(scalar_of(t)) || t->kind == TypeKind::Matrix)
                return error(e->args[0]->pos, fmt::format("'{}' needs an integer argument, found {}", n, type_name(t)));
            return set(e, t);
        }
        case BuiltinFamily::NumericPair: {
            // min and max also work on integers. The other names in this family want floats, so
            // pow(2, 3) is typed as f32.
            if (!unify_args(e, {0, 1}, n != "min" && n != "max")) return nullptr;
            if (!numeric_arg(e, 0, n != "min" && n != "max") || !same_shape(e, 0, 1)) return nullptr;
            return fold_result(e, arg_type(e, 0));
        }
        case BuiltinFamily::NumericTriple: {
            // clamp is the one member of this family that takes integers.
            if (!unify_args(e, {0, 1, 2}, n != "clamp")) return nullptr;
            if (!numeric_arg(e, 0, n != "clamp") || !same_shape(e, 0, 1) || !same_shape(e, 0, 2)) return nullptr;
            return fold_result(e, arg_type(e, 0));
        }
        case BuiltinFamily::Mix: {
            if (!unify_args(e, {0, 1, 2}, true)) return nullptr;
            if (!numeric_arg(e, 0, true) || !same_shape(e, 0, 1)) return nullptr;
            // The blend factor may be one scalar for whole vectors, as in mix(a, b, 0.5) with vec3
            // operands, so same_shape() would be too strict for it.
            if (arg_type(e, 2) != arg_type(e, 0) && arg_type(e, 2) != scalar_of(arg_type(e, 0)))
                return error(e->args[2]->pos, "'mix' blend factor must be a scalar or match the other arguments");
            return set(e, arg_type(e, 0));
        }
        case BuiltinFamily::ModfFrexp: {
            if (!unify_args(e, {0}, true) || !numeric_arg(e, 0, true)) return nullptr;
            const Type* t = arg_type(e, 0);
            if (n == "modf") return set(e, builtin_struct("modf_result", t, {{"fract", t}, {"whole", t}}));
            // The exponent has the shape of the argument but i32 components: for vec2<f32> it is
            // vec2<i32>.
            return set(e, builtin_struct("frexp_result", t, {{"fract", t}, {"exp", with_scalar(t, i32)}}));
        }
        case BuiltinFamily::LengthNormalize: {
            if (!unify_args(e, {0}, true) || !numeric_arg(e, 0, true)) return nullptr;
            // length also takes a scalar, but normalize does not.
            if (n == "normalize" && arg_type(e, 0)->kind != TypeKind::Vector) return error(e->args[0]->pos, "'normalize' needs a vector");
            return set(e, n == "length" ? scalar_of(arg_type(e, 0)) : arg_type(e, 0));
        }
        case BuiltinFamily::VectorPair: {
            // dot works on integer vectors too, so it neither asks for floats nor defaults whole
            // literals to f32.
            if (!unify_args(e, {0, 1}, n != "dot")) return nullptr;
            if (!numeric_arg(e, 0, n != "dot") || !same_shape(e, 0, 1)) return nullptr;
            const Type* t = arg_type(e, 0);
            // distance accepts two scalars. It and dot return one component, while reflect and
            // cross return the vector type.
            if (n != "distance" && t->kind != TypeKind::Vector) return error(e->args[0]->pos, fmt::format("'{}' needs vectors", n));
            if (n == "cross" && t->count != 3) return error(e->args[0]->pos, "'cross' needs 3-component vectors");
            return set(e, n == "distance" || n == "dot" ? scalar_of(t) : t);
        }
        case BuiltinFamily::FaceForward: {
            if (!unify_args(e, {0, 1, 2}, true)) return nullptr;
            if (!numeric_arg(e, 0, true) || !same_shape(e, 0, 1) || !same_shape(e, 0, 2)) return nullptr;
            return set(e, arg_type(e, 0));
        }
        case BuiltinFamily::Refract: {
            if (!unify_args(e, {0, 1, 2}, true)) return nullptr;
            // The third argument must be the component type itself, not a vector, so same_shape()
            // covers the first two alone.
            if (!numeric_arg(e, 0, true) || !same_shape(e, 0, 1) || arg_type(e, 2) != scalar_of(arg_type(e, 0)))
                return error(e->pos, "'refract' needs two vectors and a scalar");
            return set(e, arg_type(e, 0));
        }
        case BuiltinFamily::MatrixUnary: {
            const Type* t = arg_type(e, 0);
            // Abstract components take their default type first, and t is read again because the
            // argument's type has changed.
            if (is_abstract(t)) concretize(e->args[0].get(), default_type(t));
            t = arg_type(e, 0);
            if (t->kind != TypeKind::Matrix) return error(e->args[0]->pos, fmt::format("'{}' needs a matrix", n));
            if (n == "determinant") {
                if (t->count != t->rows) return error(e->args[0]->pos, "'determinant' needs a square matrix");
                return set(e, t->elem);
            }
            // count is the number of columns, so swapping it with rows transposes the type: a
            // mat2x3 gives a mat3x2.
            return set(e, T.mat(t->rows, t->count, t->elem));
        }
        case BuiltinFamily::Ldexp: {
            if (!unify_args(e, {0}, true) || !numeric_arg(e, 0, true)) return nullptr;
            // The exponent is kept out of unify_args(), which would pull it towards the float
            // type. It must be i32 in the shape of the first argument, so a vec2 value takes a
            // vec2<i32>.
            const Type* it = with_scalar(arg_type(e, 0), i32);
            if (!assignable(e->args[1].get(), it, "exponent")) return nullptr;
            return set(e, arg_type(e, 0));
        }
        case BuiltinFamily::AllAny: {
            const Type* t = arg_type(e, 0);
            if (scalar_of(t) != boolean || t->kind == TypeKind::Matrix) return error(e->args[0]->pos, fmt::format("'{}' needs bool arguments", n));
            return set(e, boolean);
        }
        case BuiltinFamily::Select: {
            const Type* ta = arg_type(e, 0);
            const Type* tb = arg_type(e, 1);
            if (!scalar_of(ta) || !scalar_of(tb)) return error(e->pos, "'select' needs scalar or vector values");
            // Brings the two values to a common type. Its result is not used, so failed() tells
            // whether it reported an error.
            unify(e->args[0].get(), e->args[1].get());
            if (failed()) return nullptr;
            ta = arg_type(e, 0);
            // When both values are still abstract they get the same default type, computed from
            // the first. Reading ta before either conversion keeps that target fixed for both.
            if (is_abstract(ta)) {
                concretize(e->args[0].get(), default_type(ta));
                concretize(e->args[1].get(), default_type(ta));
                ta = arg_type(e, 0);
            }
            if (!same_shape(e, 0, 1)) return nullptr;
            const Type* c = arg_type(e, 2);
            // A plain bool picks a whole value. A bool vector picks by component, so it needs
            // vector values of equal width: vec3 values take vec3<bool>.
            if (c != boolean && !(c->kind == TypeKind::Vector && c->elem == boolean && ta->kind == TypeKind::Vector && c->count == ta->count))
                return error(e->args[2]->pos, fmt::format("'select' condition must be bool or a bool vector of the value's size, found {}", type_name(c)));
            return fold_result(e, ta);
        }
        case BuiltinFamily::BitField: {
            // k is the index of the offset argument, and the count follows it. insertBits has the
            // new bits at index 1, which moves its offset to 2.
            size_t k = n == "extractBits" ? 1 : 2;
            if (!unify_args(e, k == 1 ? std::initializer_list<size_t>{0} : std::initializer_list<size_t>{0, 1}, false)) return nullptr;
            const Type* t = arg_type(e, 0);
            if (!is_integer_scalar(scalar_of(t))) return error(e->args[0]->pos, fmt::format("'{}' needs integers", n));
            if (k == 2 && !same_shape(e, 0, 1)) return nullptr;
            // Offset and count are u32 whatever the type of the value, so they stay out of
            // unification.
            if (!assignable(e->args[k].get(), u32, "offset") || !assignable(e->args[k + 1].get(), u32, "count")) return nullptr;
            return set(e, t);
        }
        case BuiltinFamily::Pack: {
            // The lookup cannot be null here, because the Pack entries of the signature table are
            // made from the same list that pack_info() searches.
            const PackInfo& p = *pack_info(n);
            const Type* vt = T.vec(p.comps, T.scalar(p.comp));
            // Packing takes the vector and gives a u32, and unpacking is the reverse:
            // pack2x16float takes vec2<f32>, and unpack2x16float returns it.
            if (p.pack) {
                if (!assignable(e->args[0].get(), vt, "argument")) return nullptr;
                return set(e, u32);
            }
            if (!assignable(e->args[0].get(), u32, "argument")) return nullptr;
            return set(e, vt);
        }
        case BuiltinFamily::ArrayLength: {
            if (!pointer_arg(e, 0)) return nullptr;
            const Type* t = arg_type(e, 0)->elem;
            // A count of 0 marks a runtime-sized array.
            if (t->kind != TypeKind::Array || t->count != 0 || arg_type(e, 0)->space != AddressSpace::Storage)
                return error(e->args[0]->pos, "'arrayLength' needs a pointer to a runtime-sized array in a storage buffer");
            return set(e, u32);
        }
        case BuiltinFamily::Atomic: {
            const Type* p = pointer_arg(e, 0);
            if (!p) return nullptr;
            if (p->elem->kind != TypeKind::Atomic) return error(e->args[0]->pos, fmt::format("'{}' needs a pointer to an atomic, found {}", n, type_name(p)));
            const Type* s = p->elem->elem;
            // Covers no operand for atomicLoad, one for a store or a read-modify-write, and two
            // for compare-exchange. Each must fit the scalar inside the atomic.
            for (size_t k = 1; k < e->args.size(); ++k)
                if (!assignable(e->args[k].get(), s, "argument")) return nullptr;
            if (n == "atomicStore") return set(e, T.scalar(TypeKind::Void));
            if (n == "atomicCompareExchangeWeak")
                return set(e, builtin_struct("atomic_compare_exchange_result", s, {{"old_value", s}, {"exchanged", T.scalar(TypeKind::Bool)}}));
            return set(e, s);
        }
        case BuiltinFamily::Barrier: {
            // Entry points have a stage of 0 or more and other functions a negative one. A barrier
            // inside a helper function therefore passes this test, as does one in a stage 0 entry
            // point.
            if (fn_ && fn_->stage > 0) return error(e->pos, fmt::format("'{}' is only for compute shaders", n));
            return set(e, T.scalar(TypeKind::Void));
        }
        case BuiltinFamily::WorkgroupUniformLoad: {
            if (!pointer_arg(e, 0)) return nullptr;
            if (arg_type(e, 0)->space != AddressSpace::Workgroup) return error(e->args[0]->pos, "'workgroupUniformLoad' needs a workgroup pointer");
            // The result is the type pointed to, not the pointer.
            return set(e, arg_type(e, 0)->elem);
        }
        case BuiltinFamily::Texture: return texture_builtin(e);
        // Bitcast is in the table but has no branch here, since call() handles it before reaching
        // this function.
        default: return error(e->pos, fmt::format("unknown function '{}'", n));
    }
}

// next is the index of the first argument not yet checked. Each step reads at next and moves it
// on, so the order of the checks below is the order of the parameters in WGSL.
const Type* Checker::texture_builtin(Expr* e) {
    const std::string& n = e->name;
    if (e->args.empty()) return error(e->pos, fmt::format("'{}' needs a texture argument", n));
    // textureGather may begin with a component number, as in textureGather(1, t, s, uv), which
    // puts the texture at index 1.
    size_t ti = n == "textureGather" && e->args[0]->type && e->args[0]->type->kind != TypeKind::Texture ? 1 : 0;
    if (ti >= e->args.size()) return error(e->pos, fmt::format("'{}' needs a texture argument", n));
    const Type* t = arg_type(e, ti);
    if (t->kind != TypeKind::Texture) return error(e->args[ti]->pos, fmt::format("'{}' needs a texture, found {}", n, type_name(t)));
    const Type* f32 = T.scalar(TypeKind::F32);
    const Type* i32 = T.scalar(TypeKind::I32);
    const Type* u32 = T.scalar(TypeKind::U32);
    bool depth = t->texture_kind == TextureKind::Depth || t->texture_kind == TextureKind::DepthMultisampled;
    bool storage = t->texture_kind == TextureKind::Storage;
    // Dimension codes are those of dim_from_suffix(). Array layers are not counted: 2d_array gives
    // 2 coordinates and cube gives 3.
    int cc = coord_count(t->dim);
    // There is no one-component vector, so a 1d coordinate is a plain f32.
    const Type* fcoord = cc == 1 ? f32 : T.vec(cc, f32);
    const Type* sample_result = depth ? f32 : T.vec(4, t->elem);
    size_t next = ti + 1;
    auto need = [&](size_t k, const Type* want, const char* what) -> bool {
        if (k >= e->args.size()) {
            error(e->pos, fmt::format("'{}' is missing its {} argument", n, what));
            return false;
        }
        return assignable(e->args[k].get(), want, what);
    };
    // Accepts i32 or u32, which a single wanted type in need() could not express. An abstract
    // argument takes its default type first, and comps of 1 means a scalar instead of a vector.
    auto need_int = [&](size_t k, uint32_t comps, const char* what) -> bool {
        if (k >= e->args.size()) {
            error(e->pos, fmt::format("'{}' is missing its {} argument", n, what));
            return false;
        }
        Expr* a = e->args[k].get();
        if (is_abstract(a->type)) concretize(a, default_type(a->type));
        const Type* s = scalar_of(a->type);
        bool ok = s && (s->kind == TypeKind::I32 || s->kind == TypeKind::U32) &&
                  (comps == 1 ? a->type->is_scalar() : a->type->kind == TypeKind::Vector && a->type->count == comps);
        if (!ok) error(a->pos, fmt::format("'{}' {} must be {} i32 or u32, found {}", n, what, comps == 1 ? "an" : "a vector of", type_name(a->type)));
        return ok;
    };
    // The two sampler kinds are not interchangeable, so the kind must match the function exactly.
    auto sampler_at = [&](size_t k, bool comparison) -> bool {
        if (k >= e->args.size() || arg_type(e, k)->kind != (comparison ? TypeKind::ComparisonSampler : TypeKind::Sampler)) {
            error(k < e->args.size() ? e->args[k]->pos : e->pos, fmt::format("'{}' needs a {} argument", n, comparison ? "sampler_comparison" : "sampler"));
            return false;
        }
        return true;
    };
    // used is how many arguments have been checked. For textureSample(t, s, uv, off) on a 2d
    // texture it is 3 of 4, so the last one is read as an offset with two integer components. A
    // second extra argument is an error.
    auto done = [&](size_t used, const Type* rt) -> const Type* {
        if (used < e->args.size()) {
            // Trailing constant offset.
            bool takes_offset = n.rfind("textureSample", 0) == 0 || n.rfind("textureGather", 0) == 0;
            if (used + 1 == e->args.size() && takes_offset && t->dim != 6 && t->dim != 4 && t->dim != 5) {
                if (!need_int(used, cc, "offset")) return nullptr;
            } else {
                return error(e->args[used]->pos, fmt::format("too many arguments for '{}'", n));
            }
        }
        return set(e, rt);
    };
    if (n == "textureDimensions") {
        if (e->args.size() > 2) return error(e->pos, "too many arguments for 'textureDimensions'");
        if (e->args.size() == 2 && !need_int(1, 1, "level")) return nullptr;
        // Cube and array textures report width and height alone, so they give vec2<u32>, as 2d
        // does.
        int dc = t->dim == 1 ? 1 : t->dim == 6 ? 3 : 2;
        return set(e, dc == 1 ? u32 : T.vec(dc, u32));
    }
    if (n == "textureNumLevels" || n == "textureNumLayers" || n == "textureNumSamples") {
        if (e->args.size() != 1) return error(e->pos, fmt::format("wrong number of arguments for '{}': expected 1, found {}", n, e->args.size()));
        return set(e, u32);
    }
    if (n == "textureLoad") {
        if (!need_int(next++, cc, "coordinates")) return nullptr;
        if (is_array_dim(t->dim) && !need_int(next++, 1, "array index")) return nullptr;
        // Storage textures take no level. For a multisampled texture the same position holds the
        // sample index, and only the name in the message differs. Loading from a sampled 2d_array
        // thus takes four arguments: texture, coordinates, array index and level.
        if (!storage && !need_int(next++, 1, t->texture_kind == TextureKind::Multisampled || t->texture_kind == TextureKind::DepthMultisampled ? "sample index" : "level"))
            return nullptr;
        if (next != e->args.size()) return error(e->pos, fmt::format("wrong number of arguments for '{}'", n));
        return set(e, depth ? f32 : T.vec(4, t->elem));
    }
    if (n == "textureStore") {
        if (!storage) return error(e->args[0]->pos, "'textureStore' needs a storage texture");
        if (!need_int(next++, cc, "coordinates")) return nullptr;
        if (is_array_dim(t->dim) && !need_int(next++, 1, "array index")) return nullptr;
        // The value is four components of the texture's element type, whatever the number of
        // channels in the format.
        if (!need(next++, T.vec(4, t->elem), "value")) return nullptr;
        if (next != e->args.size()) return error(e->pos, fmt::format("wrong number of arguments for '{}'", n));
        return set(e, T.scalar(TypeKind::Void));
    }
    // The functions below take a sampler, so storage textures stop here. The queries, textureLoad
    // and textureStore must come before this test because they accept storage textures or need
    // one.
    if (storage) return error(e->args[0]->pos, fmt::format("'{}' cannot sample a storage texture", n));
    bool compare = n == "textureSampleCompare" || n == "textureSampleCompareLevel" || n == "textureGatherCompare";
    if (n == "textureGather" && ti == 1 && !need_int(0, 1, "component")) return nullptr;
    // Sampler, coordinates and array index open the list for the functions left. For a cube_array
    // the level of textureSampleLevel is therefore at index 4, after a vec3 and an index.
    if (!sampler_at(next++, compare)) return nullptr;
    if (!need(next++, fcoord, "coordinates")) return nullptr;
    if (is_array_dim(t->dim) && !need_int(next++, 1, "array index")) return nullptr;
    if (n == "textureSample" || n == "textureSampleBaseClampToEdge") return done(next, sample_result);
    if (n == "textureSampleLevel") {
        // Depth textures take a whole-number level, others an f32 one.
        if (depth) {
            if (!need_int(next++, 1, "level")) return nullptr;
        } else if (!need(next++, f32, "level")) return nullptr;
        return done(next, sample_result);
    }
    if (n == "textureSampleBias") {
        if (!need(next++, f32, "bias")) return nullptr;
        return done(next, sample_result);
    }
    if (n == "textureSampleGrad") {
        // Both gradients have the shape of the coordinates. The || makes ddx take its index before
        // ddy.
        if (!need(next++, fcoord, "ddx") || !need(next++, fcoord, "ddy")) return nullptr;
        return done(next, sample_result);
    }
    if (compare) {
        if (!depth) return error(e->args[0]->pos, fmt::format("'{}' needs a depth texture", n));
        if (!need(next++, f32, "depth reference")) return nullptr;
        // Gathering returns four comparison results, and sampling returns one.
        return done(next, n == "textureGatherCompare" ? T.vec(4, f32) : f32);
    }
    if (n == "textureGather") return done(next, T.vec(4, depth ? f32 : t->elem));
    (void)i32;
    // Reached if a name is added to kTextureFunctions without a branch above.
    return error(e->pos, fmt::format("unknown function '{}'", n));
}

}  // namespace kestrum::wgsl
