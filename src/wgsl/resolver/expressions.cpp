/*
 * Checks the types of expressions and folds constants in one walk. expr dispatches on the node
 * kind, and the handlers check their operands through expr before they set the node's own type,
 * reference state, address space and access. A present value marks a node as constant, and
 * operators, indexing and member access fold from the values of their operands. Errors end the
 * walk: a null type is returned, and expr does nothing more once failed() is true.
 */
#include "wgsl/resolver/checker.hpp"

namespace kestrum::wgsl {

// Returns the type so that handlers can finish with one statement. A type on the node also tells
// expr that the node is done, so a later visit skips the handler.
const Type* Checker::set(Expr* e, const Type* t) {
    e->type = t;
    return t;
}

// Gives the type of e, or null when e is null or an error has been reported, which keeps one
// mistake from causing further messages. Callers must test for null before they use the type.
const Type* Checker::expr(Expr* e) {
    if (!e || failed()) return nullptr;
    if (e->type) return e->type;  // already checked (case selectors)
    switch (e->kind) {
        case ExprKind::Literal: return literal(e);
        case ExprKind::Ident: return ident(e);
        case ExprKind::Paren: {
            const Type* t = expr(e->args[0].get());
            Expr* in = e->args[0].get();
            // Parentheses are transparent: the constant and the reference state pass through, so
            // (x) can still be used where a reference to x is needed.
            e->value = in->value;
            e->is_ref = in->is_ref;
            e->space = in->space;
            e->access = in->access;
            return set(e, t);
        }
        case ExprKind::Unary: return unary(e);
        case ExprKind::Binary: return binary(e);
        case ExprKind::Call: return call(e, false);
        case ExprKind::Index: return index(e);
        case ExprKind::Member: return member(e);
    }
    return nullptr;
}

// Reads the digits as an abstract number and lets convert_value bring it to the suffix type, so
// range errors come from one place. 3000000000i fits the 64-bit parse and is then refused as i32.
const Type* Checker::literal(Expr* e) {
    const std::string& s = e->name;
    ConstValue v;
    if (s == "true" || s == "false") {
        v.type = T.scalar(TypeKind::Bool);
        v.b = s == "true";
        e->value = v;
        return set(e, v.type);
    }
    // Must be known before suffixes are looked at, since e and f are digits in hexadecimal: 0x1f
    // is the integer 31.
    bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    char last = s.back();
    // A decimal literal is a float through a point, an exponent or an f or h suffix; a hexadecimal
    // one through a point or a p exponent. So 1e5 is a float and 0x1e5 an integer.
    bool is_float = s.find('.') != std::string::npos || (!hex && (s.find('e') != std::string::npos || s.find('E') != std::string::npos)) ||
                    (hex && (s.find('p') != std::string::npos || s.find('P') != std::string::npos)) ||
                    (!hex && (last == 'f' || last == 'h'));
    std::string body = s;
    const Type* t = nullptr;
    if (is_float) {
        if (last == 'f' && !hex) {
            t = T.scalar(TypeKind::F32);
            body.pop_back();
        } else if (last == 'h') {
            if (!f16_) return error(e->pos, "f16 used without 'enable f16'");
            t = T.scalar(TypeKind::F16);
            body.pop_back();
        } else {
            t = T.scalar(TypeKind::AbstractFloat);
        }
        v.type = T.scalar(TypeKind::AbstractFloat);
        v.f = std::strtod(body.c_str(), nullptr);
        // strtod returns infinity for a number beyond the range of double.
        if (!std::isfinite(v.f)) return error(e->pos, "floating point literal out of range");
    } else {
        // Neither i nor u is a hexadecimal digit, so these suffixes are unambiguous in both bases.
        if (last == 'i') {
            t = T.scalar(TypeKind::I32);
            body.pop_back();
        } else if (last == 'u') {
            t = T.scalar(TypeKind::U32);
            body.pop_back();
        } else {
            t = T.scalar(TypeKind::AbstractInt);
        }
        // Runs after the suffix is removed, so 0u is left as a single 0 and passes, while 007 is
        // refused.
        if (body.size() > 1 && body[0] == '0' && !hex) return error(e->pos, "integer literals must not have leading zeros");
        // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE
        // would otherwise be taken for this literal's.
        errno = 0;
        unsigned long long u = std::strtoull(body.c_str(), nullptr, hex ? 16 : 10);
        // The unsigned parse reaches 2^64 - 1, but the constant is stored as int64_t, so the upper
        // half is refused too.
        if (errno == ERANGE || u > static_cast<unsigned long long>(INT64_MAX))
            return error(e->pos, "integer literal out of range");
        v.type = T.scalar(TypeKind::AbstractInt);
        v.i = static_cast<int64_t>(u);
    }
    auto c = convert_value(v, t);
    if (!c) return error(e->pos, c.error());
    e->value = *c;
    return set(e, t);
}

// Binds a name to its declaration and copies what the declaration's kind allows: variables give
// references, constants give values, and other value declarations give only a type.
const Type* Checker::ident(Expr* e) {
    if (!e->targs.empty()) return error(e->pos, fmt::format("'{}' is a type, not a value", e->name));
    Decl* d = lookup(e->name);
    if (!d) {
        // Reached only when no declaration has the name, so a declaration found by lookup takes
        // precedence over a built-in function.
        if (is_builtin_function(e->name)) return error(e->pos, fmt::format("function '{}' used as a value", e->name));
        return error(e->pos, fmt::format("unknown identifier '{}'", e->name));
    }
    e->decl = d;
    // A module-scope declaration may be used before its place in the source, so it goes through
    // ensure before its type and value are read. That step can fail itself, hence the test after
    // it.
    if (d->module_scope) ensure(d);
    if (failed()) return nullptr;
    switch (d->kind) {
        case DeclKind::Var:
            use_global(d);
            e->is_ref = true;
            e->space = d->space;
            e->access = d->access;
            // Textures and samplers live in the handle space and are used as values, so '&' on
            // them is refused.
            if (d->space == AddressSpace::Handle) e->is_ref = false;
            return set(e, d->type);
        case DeclKind::Const:
            use_global(d);
            e->value = d->value;
            return set(e, d->type);
        // An override gets a type but no value, as the pipeline may replace it; expressions built
        // on it are therefore not folded.
        case DeclKind::Override:
            use_global(d);
            return set(e, d->type);
        case DeclKind::Let:
        case DeclKind::Param:
            return set(e, d->type);
        case DeclKind::Function: return error(e->pos, fmt::format("function '{}' used as a value", e->name));
        default: return error(e->pos, fmt::format("type '{}' used as a value", e->name));
    }
}

// Handles '&' and '*' first, as they work on references and pointers, and then the operators on
// scalars, vectors and, for '-', matrices, whose result has the operand's type.
const Type* Checker::unary(Expr* e) {
    Expr* a = e->args[0].get();
    const Type* t = expr(a);
    if (!t) return nullptr;
    const std::string& op = e->name;
    if (op == "&") {
        // Needs the reference state left by the operand's own check, so a let, a parameter or a
        // computed value is refused.
        if (!a->is_ref) return error(e->pos, "'&' needs a variable or part of one");
        if (a->kind == ExprKind::Member && a->args[0]->type && a->args[0]->type->kind == TypeKind::Vector)
            return error(e->pos, "cannot take the address of a vector component");
        e->space = a->space;
        e->access = a->access;
        return set(e, T.pointer(a->space, t, a->access));
    }
    // The reference takes its space and access from the pointer type, so they survive when the
    // pointer was passed through a let or a parameter.
    if (op == "*") {
        if (t->kind != TypeKind::Pointer) return error(e->pos, fmt::format("'*' needs a pointer, found {}", type_name(t)));
        e->is_ref = true;
        e->space = t->space;
        e->access = t->access;
        return set(e, t->elem);
    }
    const Type* s = scalar_of(t);
    // Types without a scalar, such as structures, are refused with every operator here; a matrix
    // gets through only with '-'. After this test s is not null.
    if (!s || t->kind == TypeKind::Matrix) {
        if (!(op == "-" && t->kind == TypeKind::Matrix))
            return error(e->pos, fmt::format("operator '{}' cannot be applied to {}", op, type_name(t)));
    }
    if (op == "!" && s->kind != TypeKind::Bool) return error(e->pos, fmt::format("operator '!' needs bool, found {}", type_name(t)));
    if (op == "~" && !is_integer_scalar(s)) return error(e->pos, fmt::format("operator '~' needs an integer, found {}", type_name(t)));
    // An abstract integer is accepted, so -1 works without a suffix.
    if (op == "-" && (s->kind == TypeKind::Bool || s->kind == TypeKind::U32))
        return error(e->pos, fmt::format("operator '-' cannot be applied to {}", type_name(t)));
    set(e, t);
    // Negating a matrix gives a type only; the node holds no value even if the operand did.
    if (a->value && t->kind != TypeKind::Matrix) {
        auto v = fold_unary(op, *a->value, t);
        if (!v) return error(e->pos, v.error());
        e->value = std::move(*v);
    }
    return t;
}

const Type* Checker::binary(Expr* e) {
    Expr* a = e->args[0].get();
    Expr* b = e->args[1].get();
    if (!expr(a) || !expr(b)) return nullptr;
    return binary_types(e, a, b);
}

// Expects both operands to have types already. Operators fall into logical, shift and remaining
// groups, each with its own shape rules. Abstract operands may be given new types on the way, so
// ta and tb are read again from the nodes after such a step.
const Type* Checker::binary_types(Expr* e, Expr* a, Expr* b) {
    const std::string& op = e->name;
    const Type* ta = a->type;
    const Type* tb = b->type;
    // Reads ta and tb by reference, so the message shows the types as they are at the time of the
    // failure, after any conversion.
    auto mismatch = [&]() {
        return error(e->pos, fmt::format("type mismatch: operator '{}' cannot be applied to {} and {}", op,
                                         type_name(ta), type_name(tb)));
    };
    if (!scalar_of(ta) || !scalar_of(tb)) return mismatch();
    const Type* result = nullptr;
    if (op == "&&" || op == "||") {
        // Only plain bool is accepted; vectors of bool must use & and |.
        if (ta->kind != TypeKind::Bool || tb->kind != TypeKind::Bool) return mismatch();
        result = ta;
    } else if (op == "<<" || op == ">>") {
        if (!is_integer_scalar(scalar_of(ta)) || ta->kind == TypeKind::Matrix) return mismatch();
        // The u32 type in the shape of the shift amount: an abstract scalar becomes u32, an
        // abstract vec2 a vec2 of u32.
        const Type* ut = with_scalar(tb, T.scalar(TypeKind::U32));
        if (is_abstract(tb) && !concretize(b, ut)) return nullptr;
        tb = b->type;
        if (scalar_of(tb)->kind != TypeKind::U32) return error(b->pos, fmt::format("shift amount must be u32, found {}", type_name(tb)));
        if ((ta->kind == TypeKind::Vector) != (tb->kind == TypeKind::Vector) || (ta->kind == TypeKind::Vector && ta->count != tb->count))
            return mismatch();
        // With an amount known only at run time the result cannot be a constant, and an abstract
        // type needs one. The left side of 1 << n is therefore made concrete.
        if (is_abstract(ta) && !b->value) concretize(a, default_type(ta));
        result = a->type;
        ta = result;
        // Depends on the amount alone, so x << 32u is refused although x is not constant. An
        // abstract left side is skipped, as folding applies its 64-bit limit.
        if (b->value && !is_abstract(ta)) {
            // A constant shift must stay below the bit width.
            auto too_big = [](const ConstValue& v) { return v.i >= 32; };
            bool bad = tb->kind == TypeKind::Vector ? std::any_of(b->value->elems.begin(), b->value->elems.end(), too_big)
                                                    : too_big(*b->value);
            if (bad) return error(b->pos, "shift amount must be less than 32");
        }
    } else {
        unify(a, b);
        if (failed()) return nullptr;
        ta = a->type;
        tb = b->type;
        const Type* sa = scalar_of(ta);
        const Type* sb = scalar_of(tb);
        // Types are compared by pointer, here and below, which relies on the type table giving one
        // object for each distinct type.
        if (sa != sb) return mismatch();
        bool cmp = op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
        bool bitwise = op == "&" || op == "|" || op == "^";
        if (cmp) {
            // Comparisons do not repeat a scalar over a vector: both sides must have the same
            // type. Two vec3 operands give a vec3 of bool.
            if (ta != tb || ta->kind == TypeKind::Matrix) return mismatch();
            if (sa->kind == TypeKind::Bool && op != "==" && op != "!=") return mismatch();
            result = ta->kind == TypeKind::Vector ? T.vec(ta->count, T.scalar(TypeKind::Bool)) : T.scalar(TypeKind::Bool);
        } else if (bitwise) {
            // Same shape on both sides again; bool is allowed next to integers, for the forms that
            // do not short-circuit.
            if (ta != tb || ta->kind == TypeKind::Matrix) return mismatch();
            if (sa->kind != TypeKind::Bool && !is_integer_scalar(sa)) return mismatch();
            result = ta;
        } else {
            if (sa->kind == TypeKind::Bool) return mismatch();
            bool ma = ta->kind == TypeKind::Matrix, mb = tb->kind == TypeKind::Matrix;
            if (ma || mb) {
                if (op == "*") {
                    if (ma && mb) {
                        // count is the number of columns and rows the length of each. For mat2x3 *
                        // mat4x2 the 2 columns match the 2 rows, and the result has 4 columns of 3
                        // rows.
                        if (ta->count != tb->rows) return mismatch();
                        result = T.mat(tb->count, ta->rows, sa);
                    } else if (ma && tb->kind == TypeKind::Vector) {
                        // A column vector on the right needs one component per column: mat4x3 *
                        // vec4 gives a vec3.
                        if (ta->count != tb->count) return mismatch();
                        result = T.vec(ta->rows, sa);
                    } else if (mb && ta->kind == TypeKind::Vector) {
                        // A row vector on the left needs one component per row: vec3 * mat4x3
                        // gives a vec4.
                        if (tb->rows != ta->count) return mismatch();
                        result = T.vec(tb->count, sa);
                    } else if (ma && tb->is_scalar()) {
                        result = ta;
                    } else if (mb && ta->is_scalar()) {
                        result = tb;
                    } else {
                        return mismatch();
                    }
                } else if ((op == "+" || op == "-") && ta == tb) {
                    result = ta;
                } else {
                    return mismatch();
                }
            } else if (ta == tb) {
                result = ta;
            } else if (ta->kind == TypeKind::Vector && tb->is_scalar()) {
                // A scalar may stand on either side of a vector, and the result takes the vector's
                // type.
                result = ta;
            } else if (tb->kind == TypeKind::Vector && ta->is_scalar()) {
                result = tb;
            } else {
                return mismatch();
            }
        }
    }
    if ((ta->kind == TypeKind::Matrix || tb->kind == TypeKind::Matrix) && is_abstract(result)) {
        // Matrix arithmetic is not folded: abstract operands take their concrete types.
        if (!concretize(a, default_type(a->type)) || !concretize(b, default_type(b->type))) return nullptr;
        result = default_type(result);
    }
    set(e, result);
    // The operands' kinds are tested as well as the result's, because a matrix times a vector
    // gives a vector but fold_binary refuses matrices.
    if (a->value && b->value && result->kind != TypeKind::Matrix && ta->kind != TypeKind::Matrix &&
        tb->kind != TypeKind::Matrix) {
        auto v = fold_binary(op, *a->value, *b->value, result);
        if (!v) return error(e->pos, v.error());
        e->value = std::move(*v);
    } else if (is_abstract(result)) {
        // An abstract type has no run-time form, so it may only stay on a node that carries a
        // constant; the steps above make operands concrete to keep that rule.
        return error(e->pos, "internal: abstract operation without constant");
    }
    return result;
}

// Lets p[i] and p.x work on a pointer without an explicit '*'. For a pointer, space and access
// come from its type rather than from the node that holds it. via_ptr tells the caller that the
// result is a reference and that base->value must not be read as the pointee.
const Type* Checker::access_base(Expr* e, Expr* base, bool& via_ptr) {
    const Type* bt = base->type;
    via_ptr = bt->kind == TypeKind::Pointer;
    e->space = via_ptr ? bt->space : base->space;
    e->access = via_ptr ? bt->access : base->access;
    return via_ptr ? bt->elem : bt;
}

// Finds the element type, tests a constant index against the bounds, then folds if base and index
// are both constant.
const Type* Checker::index(Expr* e) {
    Expr* base = e->args[0].get();
    Expr* idx = e->args[1].get();
    if (!expr(base) || !expr(idx)) return nullptr;
    bool via_ptr = false;
    const Type* bt = access_base(e, base, via_ptr);
    const Type* it = idx->type;
    if (!is_integer_scalar(it)) return error(idx->pos, fmt::format("index must be i32 or u32, found {}", type_name(it)));
    const Type* et = nullptr;
    uint32_t count = 0;
    if (bt->kind == TypeKind::Array) {
        et = bt->elem;
        count = bt->count;
    } else if (bt->kind == TypeKind::Vector) {
        et = bt->elem;
        count = bt->count;
    } else if (bt->kind == TypeKind::Matrix) {
        // Indexing a matrix gives a column: m[1] of a mat4x3 is a vec3, and count limits the index
        // to 0 through 3.
        et = T.vec(bt->rows, bt->elem);
        count = bt->count;
    } else {
        return error(e->pos, fmt::format("cannot index a value of type {}", type_name(bt)));
    }
    if (idx->value) {
        int64_t i = idx->value->i;
        // A negative constant is refused for any base. The upper bound applies only with a nonzero
        // count and no count_expr, so other array lengths are not judged here; index 3 on a vec3
        // fails.
        if (i < 0 || (count && !bt->count_expr && i >= count))
            return error(idx->pos, fmt::format("index {} is out of bounds for {}", i, type_name(bt)));
    }
    // An abstract index must become concrete: i32 normally, u32 for constants above 2147483647.
    if (is_abstract(it)) concretize(idx, idx->value && idx->value->i >= 0 && idx->value->i > INT32_MAX ? T.scalar(TypeKind::U32) : T.scalar(TypeKind::I32));
    e->is_ref = base->is_ref || via_ptr;
    // Has to follow the bounds test, since at() throws on a missing element.
    if (base->value && idx->value && !via_ptr) {
        e->value = base->value->elems.at(static_cast<size_t>(idx->value->i));
    }
    return set(e, et);
}

// Handles structure members and vector swizzles, looking through a pointer as index does.
const Type* Checker::member(Expr* e) {
    Expr* base = e->args[0].get();
    if (!expr(base)) return nullptr;
    bool via_ptr = false;
    const Type* bt = access_base(e, base, via_ptr);
    e->is_ref = base->is_ref || via_ptr;
    if (bt->kind == TypeKind::Struct) {
        for (size_t k = 0; k < bt->members.size(); ++k) {
            if (bt->members[k].name == e->name) {
                // Relies on a structure constant holding its elements in the order of the type's
                // members.
                if (base->value && !via_ptr) e->value = base->value->elems.at(k);
                return set(e, bt->members[k].type);
            }
        }
        return error(e->pos, fmt::format("structure {} has no member '{}'", type_name(bt), e->name));
    }
    if (bt->kind == TypeKind::Vector) {
        const std::string& s = e->name;
        if (s.empty() || s.size() > 4) return error(e->pos, fmt::format("invalid swizzle '{}'", s));
        static const std::string xyzw = "xyzw", rgba = "rgba";
        // The first letter picks the set for the whole swizzle, so a mix such as xg fails in the
        // loop, as does a letter from neither set.
        bool use_x = xyzw.find(s[0]) != std::string::npos;
        const std::string& set_chars = use_x ? xyzw : rgba;
        ConstValue v;
        for (char c : s) {
            size_t k = set_chars.find(c);
            // The position must exist in the vector: z is position 2 and is refused on a vec2.
            // Repeated letters are fine.
            if (k == std::string::npos || k >= bt->count)
                return error(e->pos, fmt::format("invalid swizzle '{}' for {}", s, type_name(bt)));
            if (base->value && !via_ptr) v.elems.push_back(base->value->elems.at(k));
        }
        // The length of the swizzle, not of the base, sets the result: xxyy on a vec2 gives a
        // vec4.
        const Type* rt = s.size() == 1 ? bt->elem : T.vec(static_cast<uint32_t>(s.size()), bt->elem);
        // Several components do not form one place in memory, so the result is a value; a single
        // component keeps the base's reference state.
        if (s.size() > 1) e->is_ref = false;
        if (base->value && !via_ptr) {
            // A single component is already a complete scalar constant; several are wrapped in a
            // new vector that needs its own type.
            if (s.size() == 1) e->value = v.elems[0];
            else {
                v.type = rt;
                e->value = v;
            }
        }
        return set(e, rt);
    }
    return error(e->pos, fmt::format("value of type {} has no member '{}'", type_name(bt), e->name));
}

}  // namespace kestrum::wgsl
