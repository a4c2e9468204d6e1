/*
 * Resolves expressions written as calls, which in WGSL may be user functions, built-ins or type
 * constructors. call() decides which one it is and hands over to user_call(), builtin(), bitcast()
 * or construct(); constructors without template arguments pass through construct_inferred() first
 * to find their type. construct() checks the arguments against the type, then conversion(),
 * matrix_value() or composite_value() records the type and, when the arguments are constant, a
 * value. user_call() also adds to the call graph that reaches() searches for recursion. Null means
 * an error.
 */
#include "wgsl/resolver/checker.hpp"

namespace kestrum::wgsl {

const Type* Checker::call(Expr* e, bool statement) {
    // A call that already has a type is not processed again.
    if (e->type) return e->type;
    // A declaration found here wins over a built-in of the same name, so a user function called
    // min hides the built-in one.
    Decl* d = lookup(e->name);
    if (d && d->kind == DeclKind::Function) return user_call(e, d, statement);
    if (d && (d->kind == DeclKind::Struct || d->kind == DeclKind::Alias)) {
        if (!e->targs.empty()) return error(e->pos, fmt::format("type '{}' takes no template arguments", e->name));
        // The type is read only after ensure(), so that a struct or alias not yet resolved gets
        // its turn first.
        ensure(d);
        if (!d->type) return nullptr;
        return construct(e, d->type);
    }
    if (d) return error(e->pos, fmt::format("'{}' is not a function", e->name));
    for (auto& a : e->args)
        if (!expr(a.get())) return nullptr;
    const std::string& n = e->name;
    // Must come before the general built-in branch: bitcast is in the same table, but that branch
    // refuses the template argument it needs.
    if (n == "bitcast") return bitcast(e);
    if (is_builtin_function(n)) {
        if (!e->targs.empty()) return error(e->pos, fmt::format("function '{}' takes no template arguments", n));
        e->call = CallKind::Builtin;
        const Type* t = builtin(e);
        // atomicStore, textureStore and the barriers give void, so they may stand only as
        // statements.
        if (t && t->kind == TypeKind::Void && !statement)
            return error(e->pos, fmt::format("function '{}' returns no value", n));
        return t;
    }
    // Type constructors: complete types, or generic forms whose parameters are inferred.
    if ((is_vec_name(n) || is_mat_name(n) || n == "array") && e->targs.empty()) return construct_inferred(e);
    // Wraps the name and template arguments in a temporary identifier expression, the form
    // resolve_type() takes. The template arguments are lent to it by a move and handed back to e
    // after the type is resolved.
    Expr te;
    te.kind = ExprKind::Ident;
    te.pos = e->pos;
    te.name = n;
    te.targs = std::move(e->targs);
    bool known_type = scalar_named(n, e->pos) || is_vec_name(n) || is_mat_name(n) || n == "array" ||
                      predeclared_alias(n, e->pos);
    // If one of the lookups has already reported an error, this stops before 'unknown function' is
    // added to it.
    if (failed()) return nullptr;
    if (!known_type) {
        e->targs = std::move(te.targs);
        return error(e->pos, fmt::format("unknown function '{}'", n));
    }
    const Type* t = resolve_type(&te);
    e->targs = std::move(te.targs);
    if (!t) return nullptr;
    return construct(e, t);
}

// Checks a call to a user function and records it in the caller's callees. statement is true where
// the result may be absent.
const Type* Checker::user_call(Expr* e, Decl* f, bool statement) {
    if (!e->targs.empty()) return error(e->pos, "user functions take no template arguments");
    if (f->stage >= 0) return error(e->pos, fmt::format("entry point '{}' cannot be called", f->name));
    if (f == fn_) return error(e->pos, "recursion is not allowed");
    if (e->args.size() != f->params.size())
        return error(e->pos, fmt::format("wrong number of arguments for '{}': expected {}, found {}", f->name,
                                         f->params.size(), e->args.size()));
    for (size_t k = 0; k < e->args.size(); ++k) {
        if (!expr(e->args[k].get())) return nullptr;
        if (!assignable(e->args[k].get(), f->params[k]->type, "argument")) return nullptr;
    }
    e->decl = f;
    e->call = CallKind::Function;
    // Each callee is recorded once, and the search for a cycle runs only when an edge is new. If a
    // calls b and b calls a, the first edge finds nothing; adding the second makes the caller
    // reachable from its callee, and the error is reported there.
    if (fn_ && std::find(fn_->callees.begin(), fn_->callees.end(), f) == fn_->callees.end()) {
        fn_->callees.push_back(f);
        if (reaches(f, fn_)) return error(e->pos, "recursion is not allowed");
    }
    // A function without a return type has a null type, which counts as void.
    const Type* rt = f->type ? f->type : T.scalar(TypeKind::Void);
    if (rt->kind == TypeKind::Void && !statement) return error(e->pos, fmt::format("function '{}' returns no value", f->name));
    return set(e, rt);
}

// Depth-first search over the recorded callees with its own stack. The seen set keeps a function
// reached by several paths from being expanded twice and ends the search on a cyclic graph.
bool Checker::reaches(Decl* from, Decl* target) {
    std::set<Decl*> seen;
    std::vector<Decl*> work{from};
    while (!work.empty()) {
        Decl* f = work.back();
        work.pop_back();
        if (f == target) return true;
        if (!seen.insert(f).second) continue;
        for (Decl* c : f->callees) work.push_back(c);
    }
    return false;
}

const Type* Checker::bitcast(Expr* e) {
    if (e->targs.size() != 1) return error(e->pos, "'bitcast' needs one target type");
    const Type* to = resolve_type(e->targs[0].get());
    if (!to || !arg_count(e, 1, 1)) return nullptr;
    Expr* a = e->args[0].get();
    const Type* from = a->type;
    if (is_abstract(from)) {
        // Abstract ints keep their bits as i32, or u32 when they only fit there.
        const Type* s = T.scalar(TypeKind::F32);
        if (scalar_of(from)->kind == TypeKind::AbstractInt) {
            // One element outside the i32 range makes the whole vector u32: vec2(1, 3000000000)
            // becomes vec2<u32>. This reads a->value directly, so an abstract integer argument
            // must carry a constant value.
            auto fits_i32 = [](const ConstValue& v) { return v.i >= INT32_MIN && v.i <= INT32_MAX; };
            bool all_i32 = from->kind == TypeKind::Vector
                               ? std::all_of(a->value->elems.begin(), a->value->elems.end(), fits_i32)
                               : fits_i32(*a->value);
            s = T.scalar(all_i32 ? TypeKind::I32 : TypeKind::U32);
        }
        if (!concretize(a, with_scalar(from, s))) return nullptr;
        from = a->type;
    }
    // Gives 0 for types that cannot be reinterpreted: matrices, bools and types without a scalar.
    auto bits = [](const Type* t) -> uint64_t {
        const Type* s = scalar_of(t);
        if (!s || t->kind == TypeKind::Matrix || s->kind == TypeKind::Bool) return 0;
        return size_of(t);
    };
    // Testing from for 0 is enough, because equal sizes then rule out 0 for the target too. Sizes
    // are compared, not shapes, so f32 and vec2<f16> convert into each other.
    if (!bits(from) || bits(from) != bits(to))
        return error(e->pos, fmt::format("cannot bitcast {} to {}", type_name(from), type_name(to)));
    e->call = CallKind::Bitcast;
    e->ctor_type = to;
    return set(e, to);
}

// Finds the type for vec, mat and array constructors written without template arguments, then lets
// construct() check the arguments against it.
const Type* Checker::construct_inferred(Expr* e) {
    const std::string& n = e->name;
    if (e->args.empty()) return error(e->pos, fmt::format("'{}()' needs a template argument or arguments", n));
    // The component type comes from the arguments: the first concrete one, else abstract.
    const Type* s = nullptr;
    bool any_float = false;
    for (auto& a : e->args) {
        const Type* st = scalar_of(a->type);
        // Array elements need not have a scalar type, since they may be structs, so the argument's
        // own type stands in and the test below does not refuse them.
        if (n == "array") st = a->type;
        if (!st) return error(a->pos, fmt::format("invalid argument of type {} for '{}'", type_name(a->type), n));
        if (n != "array") {
            if (!is_abstract(st)) {
                if (!s) s = st;
            } else if (st->kind == TypeKind::AbstractFloat) {
                any_float = true;
            }
        }
    }
    if (n == "array") {
        const Type* et = nullptr;
        // The first concrete argument sets the element type. Failing that, an abstract float type
        // is preferred over an abstract integer one, so array(1, 2.5) holds abstract floats and
        // the 1 is converted in construct().
        for (auto& a : e->args)
            if (!is_abstract(a->type)) {
                et = a->type;
                break;
            }
        if (!et) {
            for (auto& a : e->args)
                if (scalar_of(a->type) && scalar_of(a->type)->kind == TypeKind::AbstractFloat) et = a->type;
            if (!et) et = e->args[0]->type;
        }
        return construct(e, T.array(et, static_cast<uint32_t>(e->args.size())));
    }
    // With no concrete argument the result stays abstract, so vec2(1, 2) can still become a float
    // or integer vector later.
    if (!s) s = T.scalar(any_float ? TypeKind::AbstractFloat : TypeKind::AbstractInt);
    // The digit after 'vec' is the width.
    if (is_vec_name(n)) return construct(e, T.vec(n[3] - '0', s));
    // Matrices have no integer form, so whole-number literals count as abstract floats, as in
    // mat2x2(1, 0, 0, 1).
    if (is_abstract(s)) s = T.scalar(TypeKind::AbstractFloat);
    if (s->kind != TypeKind::F32 && s->kind != TypeKind::F16 && s->kind != TypeKind::AbstractFloat)
        return error(e->pos, "matrix components must be floating point");
    // In a name such as mat2x3 the character at index 3 is the column count and the one at index 5
    // the row count.
    return construct(e, T.mat(n[3] - '0', n[5] - '0', s));
}

// Checks the arguments against a known type, with one branch per kind of type. Sets
// CallKind::Construct first; conversion() may change it to Convert.
const Type* Checker::construct(Expr* e, const Type* t) {
    // Needed for struct and alias constructors, which come here from call() before it has resolved
    // their arguments.
    for (auto& a : e->args)
        if (!expr(a.get())) return nullptr;
    e->ctor_type = t;
    e->call = CallKind::Construct;
    size_t n = e->args.size();
    if (n == 0) {
        if (!is_constructible(t)) return error(e->pos, fmt::format("type {} cannot be constructed", type_name(t)));
        set(e, t);
        // A matrix gets its type but no constant value here.
        if (t->kind != TypeKind::Matrix) {
            auto z = zero_value(t);
            if (z) e->value = std::move(*z);
        }
        return t;
    }
    if (t->is_scalar()) {
        if (n != 1) return error(e->pos, fmt::format("wrong number of arguments for '{}': expected 1, found {}", type_name(t), n));
        Expr* a = e->args[0].get();
        if (!a->type->is_scalar()) return error(a->pos, fmt::format("cannot convert {} to {}", type_name(a->type), type_name(t)));
        return conversion(e, t);
    }
    if (t->kind == TypeKind::Vector) {
        // One vector argument is a conversion and may change the component type, as from vec3<i32>
        // to vec3<f32>. It must be handled before the general case below, which tests each
        // argument with assignable().
        if (n == 1 && e->args[0]->type->kind == TypeKind::Vector) {
            if (e->args[0]->type->count != t->count) return error(e->pos, fmt::format("cannot convert {} to {}", type_name(e->args[0]->type), type_name(t)));
            return conversion(e, t);
        }
        // A single scalar fills every component, so it is exempt from the component count below.
        if (n == 1 && e->args[0]->type->is_scalar()) {
            if (!assignable(e->args[0].get(), t->elem, "argument")) return nullptr;
            set(e, t);
            if (e->args[0]->value) e->value = splat(*e->args[0]->value, t);
            return t;
        }
        // Scalars count as one and vectors as their width: vec4(v, 0, 1) with a vec2 gives 2 + 1 +
        // 1 = 4.
        uint32_t comps = 0;
        for (auto& a : e->args) {
            const Type* at = a->type;
            if (at->is_scalar()) {
                if (!assignable(a.get(), t->elem, "argument")) return nullptr;
                ++comps;
            } else if (at->kind == TypeKind::Vector) {
                if (!assignable(a.get(), T.vec(at->count, t->elem), "argument")) return nullptr;
                comps += at->count;
            } else {
                return error(a->pos, fmt::format("invalid argument of type {} for {}", type_name(at), type_name(t)));
            }
        }
        if (comps != t->count)
            return error(e->pos, fmt::format("wrong number of components for {}: expected {}, found {}", type_name(t), t->count, comps));
        return composite_value(e, t, true);
    }
    if (t->kind == TypeKind::Matrix) {
        if (n == 1 && e->args[0]->type->kind == TypeKind::Matrix) return conversion(e, t);
        const Type* col = T.vec(t->rows, t->elem);
        // A mat2x3 takes either 2 columns of vec3 or 6 scalars. The two counts cannot coincide,
        // since a column has at least two rows.
        if (n == t->count) {
            for (auto& a : e->args)
                if (!assignable(a.get(), col, "column")) return nullptr;
        } else if (n == t->count * t->rows) {
            for (auto& a : e->args)
                if (!assignable(a.get(), t->elem, "argument")) return nullptr;
        } else {
            return error(e->pos, fmt::format("wrong number of arguments for {}: expected {} columns or {} components, found {}",
                                             type_name(t), t->count, t->count * t->rows, n));
        }
        return matrix_value(e, t, col);
    }
    if (t->kind == TypeKind::Array) {
        if (!t->count) return error(e->pos, "runtime-sized arrays cannot be constructed");
        if (n != t->count) return error(e->pos, fmt::format("wrong number of arguments for {}: expected {}, found {}", type_name(t), t->count, n));
        const Type* et = t->elem;
        if (is_abstract(et)) {
            // Inferred abstract element type: arguments follow it (int to float as needed).
            for (auto& a : e->args)
                if (a->type != et) {
                    if (!abstract_converts(a->type, et)) return error(a->pos, fmt::format("type mismatch: array element of type {} where {} is expected", type_name(a->type), type_name(et)));
                    convert_abstract(a.get(), et);
                }
        } else {
            for (auto& a : e->args)
                if (!assignable(a.get(), et, "array element")) return nullptr;
        }
        // No flattening here: in an array of vectors each vector must remain one element.
        return composite_value(e, t, false);
    }
    if (t->kind == TypeKind::Struct) {
        if (n != t->members.size())
            return error(e->pos, fmt::format("wrong number of arguments for {}: expected {}, found {}", t->name, t->members.size(), n));
        // Arguments match members by position, and none may be left out.
        for (size_t k = 0; k < n; ++k)
            if (!assignable(e->args[k].get(), t->members[k].type, "member value")) return nullptr;
        return composite_value(e, t, false);
    }
    return error(e->pos, fmt::format("type {} cannot be constructed", type_name(t)));
}

const Type* Checker::matrix_value(Expr* e, const Type* t, const Type* column_type) {
    set(e, t);
    ConstValue v;
    v.type = t;
    for (auto& a : e->args)
        if (!a->value) return t;
    // The argument count alone tells the two accepted forms apart, which construct() has already
    // checked.
    bool by_columns = e->args.size() == t->count;
    for (uint32_t c = 0; c < t->count; ++c) {
        if (by_columns) {
            v.elems.push_back(*e->args[c]->value);
            continue;
        }
        ConstValue column;
        column.type = column_type;
        // Scalars are listed column by column. In a mat2x3, column 1 and row 2 come from argument
        // 1 * 3 + 2 = 5. Both forms thus give a value whose elements are columns.
        for (uint32_t r = 0; r < t->rows; ++r) column.elems.push_back(*e->args[c * t->rows + r]->value);
        v.elems.push_back(std::move(column));
    }
    e->value = std::move(v);
    return t;
}

// Builds a constant from the arguments in order, provided each has a value; otherwise just the
// type is set. flatten splices vector arguments in by component, so vec4(v, 0, 1) gets four
// elements and not three.
const Type* Checker::composite_value(Expr* e, const Type* t, bool flatten) {
    set(e, t);
    ConstValue v;
    v.type = t;
    for (auto& a : e->args) {
        if (!a->value) return t;
        if (flatten && a->type->kind == TypeKind::Vector) {
            for (auto& c : a->value->elems) v.elems.push_back(c);
        } else {
            v.elems.push_back(*a->value);
        }
    }
    e->value = std::move(v);
    return t;
}

// Handles a constructor whose one argument changes type, such as f32(i).
const Type* Checker::conversion(Expr* e, const Type* t) {
    Expr* a = e->args[0].get();
    if (is_abstract(a->type) && a->value) {
        // Abstract values convert exactly (or fail) at compile time.
        auto v = convert_value_explicit(*a->value, t);
        // The value is converted before concretize() gives the argument its default type, so the
        // result comes from the abstract value and not from a default-typed one.
        if (!v) return error(a->pos, v.error());
        concretize(a, default_type(a->type));
        e->value = std::move(*v);
        return set(e, t);
    }
    // Nothing to convert, so the value is passed through and the call kind stays Construct.
    if (a->type == t) {
        e->value = a->value;
        return set(e, t);
    }
    e->call = CallKind::Convert;
    set(e, t);
    // Matrix conversions are not folded, so the result has a type but no constant value. For other
    // types a constant that does not convert is an error at the argument.
    if (a->value && t->kind != TypeKind::Matrix) {
        auto v = convert_value_explicit(*a->value, t);
        if (!v) return error(a->pos, v.error());
        e->value = std::move(*v);
    }
    return t;
}

}  // namespace kestrum::wgsl
