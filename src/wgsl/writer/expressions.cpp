/*
 * Turns checked WGSL expressions into GLSL text, recursively: ex picks a writer by expression
 * kind, and the writers call ex on their operands and wrap the strings they get back. A value that
 * is already known is printed as a literal where its type allows. Where GLSL leaves a result
 * undefined that WGSL defines, as in integer division, oversized shifts, out-of-range indices and
 * float-to-integer conversion, run-time operands go through a mask, a clamp or a helper function.
 * The flag allow_flattened_ is shared down the recursion, so a writer that changes it restores it
 * once its operand is written.
 */
#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

std::string Emitter::ex(const Expr* e) {
    if (!e) return "";
    // Folding applies to scalars, vectors and matrices. Arrays and structs go on to the switch,
    // and a call to a user function is written as a call even when its value is known.
    if (e->value && e->type && (e->type->is_scalar() || e->type->kind == TypeKind::Vector || e->type->kind == TypeKind::Matrix) &&
        e->call != CallKind::Function)
        return literal(*e->value, e->type);
    switch (e->kind) {
        case ExprKind::Literal: return e->value ? literal(*e->value, e->type) : "0";
        case ExprKind::Ident: return ident(e);
        case ExprKind::Paren: return "(" + ex(e->args[0].get()) + ")";
        case ExprKind::Unary: return unary(e);
        case ExprKind::Binary: return binary(e);
        case ExprKind::Call: return call(e);
        case ExprKind::Index: return index(e);
        case ExprKind::Member: return member(e);
    }
    return "";
}

std::string Emitter::ident(const Expr* e) {
    Decl* d = e->decl;
    if (!d) return "0";
    // A let that holds a pointer yields no GLSL variable name here: a use is replaced by the text
    // stored in pointer_text_, or else by its initializer written out again.
    if (d->kind == DeclKind::Let && d->type && d->type->kind == TypeKind::Pointer) {
        auto it = pointer_text_.find(d);
        return it != pointer_text_.end() ? it->second : ex(d->init.get());
    }
    if (d->kind == DeclKind::Const && e->value && (d->type->kind == TypeKind::Array || d->type->kind == TypeKind::Struct) &&
        d->glsl_name.empty())
        return literal(*e->value, e->type);
    if (d->module_scope && d->kind == DeclKind::Var) {
        auto it = var_access_.find(d);
        if (it != var_access_.end()) {
            // member, & and * set allow_flattened_ for their operand while index clears it for its
            // base, so the same identifier is accepted in one position and reported in another.
            if (flattened_.count(d) && !allow_flattened_) error(e->pos, "a whole buffer holding a runtime-sized array cannot be used as a value");
            return it->second;
        }
    }
    if (e->value && !(d->type->kind == TypeKind::Array || d->type->kind == TypeKind::Struct)) return literal(*e->value, e->type);
    return d->glsl_name;
}

std::string Emitter::unary(const Expr* e) {
    const Expr* a = e->args[0].get();
    const std::string& op = e->name;
    // GLSL has no pointers, so taking a reference and following one leave no trace: both become
    // the text of their operand.
    if (op == "&" || op == "*") {
        bool saved = allow_flattened_;
        allow_flattened_ = true;
        std::string s = ex(a);
        allow_flattened_ = saved;
        return s;
    }
    std::string s = ex(a);
    if (op == "!" && a->type->kind == TypeKind::Vector) return "not(" + s + ")";
    return "(" + op + s + ")";
}

std::string Emitter::shift_amount(const Expr* b, const std::string& text) {
    // GLSL leaves a shift by 32 or more undefined. Masking with 31 keeps the low five bits, so a
    // run-time amount of 33 shifts by 1; a constant amount is written as it is.
    if (b->value) return text;
    return b->type->kind == TypeKind::Vector ? fmt::format("({} & {}(31u))", text, type(b->type)) : fmt::format("({} & 31u)", text);
}

std::string Emitter::binary(const Expr* e) {
    const Expr* a = e->args[0].get();
    const Expr* b = e->args[1].get();
    std::string l = ex(a);
    std::string r = ex(b);
    if (e->name == "<<" || e->name == ">>") return fmt::format("({} {} {})", l, e->name, shift_amount(b, r));
    return binop(e->name, l, r, a->type, b->type, e->type);
}

// The arithmetic helpers are declared with one type for both operands, so a scalar s beside a
// three-component float vector must first become vec3(s).
std::string Emitter::splat_to(const std::string& text, const Type* from, const Type* to) {
    if (from == to || to->kind != TypeKind::Vector || from->kind == TypeKind::Vector) return text;
    return type(to) + "(" + text + ")";
}

std::string Emitter::binop(const std::string& op, const std::string& l, const std::string& r, const Type* lt, const Type* rt,
                  const Type* result) {
    const Type* s = scalar_of(lt);
    bool vec = lt->kind == TypeKind::Vector || rt->kind == TypeKind::Vector;
    if (op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") {
        // On vectors GLSL's == gives one bool and < is not defined, so component-wise results come
        // from the named functions. The left operand's type alone decides which form is used.
        if (lt->kind != TypeKind::Vector) return fmt::format("({} {} {})", l, op, r);
        const char* f = op == "==" ? "equal" : op == "!=" ? "notEqual" : op == "<" ? "lessThan" : op == "<=" ? "lessThanEqual"
                      : op == ">" ? "greaterThan" : "greaterThanEqual";
        return fmt::format("{}({}, {})", f, l, r);
    }
    // GLSL has no & or | for bools, so the operands pass through unsigned integers and the result
    // is compared with zero. ^ on bools is the same as "not equal", which needs no conversion.
    if (s->kind == TypeKind::Bool && (op == "&" || op == "|" || op == "^")) {
        if (!vec) {
            if (op == "^") return fmt::format("({} != {})", l, r);
            return fmt::format("((uint({}) {} uint({})) != 0u)", l, op, r);
        }
        std::string ut = fmt::format("uvec{}", lt->count);
        if (op == "^") return fmt::format("notEqual({}, {})", l, r);
        return fmt::format("notEqual({0}({1}) {2} {0}({3}), {0}(0u))", ut, l, op, r);
    }
    // The helpers give defined results for a zero divisor and for the overflowing signed quotient.
    // A GLSL constant expression cannot call a user-defined function, so division in a constant
    // context keeps the plain operator.
    if ((op == "/" || op == "%") && is_integer_scalar(s) && !constant_context_) {
        std::string name = int_div_helper(result, op == "%");
        return fmt::format("{}({}, {})", name, splat_to(l, lt, result), splat_to(r, rt, result));
    }
    if (op == "%") {
        std::string name = float_rem_helper(result);
        return fmt::format("{}({}, {})", name, splat_to(l, lt, result), splat_to(r, rt, result));
    }
    return fmt::format("({} {} {})", l, op, r);
}

std::string Emitter::index(const Expr* e) {
    const Expr* base = e->args[0].get();
    const Expr* idx = e->args[1].get();
    const Type* bt = base->type->kind == TypeKind::Pointer ? base->type->elem : base->type;
    bool saved = allow_flattened_;
    allow_flattened_ = false;
    std::string b = ex(base);
    allow_flattened_ = saved;
    std::string i = ex(idx);
    if (idx->value) return fmt::format("{}[{}]", b, i);
    std::string ui = idx->type->kind == TypeKind::U32 ? i : "uint(" + i + ")";
    // Holds the index inside the object: with 4 elements the text is min(i, 3u), and a signed -1,
    // turned into 4294967295 by uint(), also lands on element 3. A runtime-sized array (count 0)
    // is asked for its length when the shader runs. That test comes first, so an override-sized
    // array needs a nonzero count to reach the count_expr case.
    std::string clamped = bt->kind == TypeKind::Array && bt->count == 0
                              ? fmt::format("min({}, uint({}.length()) - 1u)", ui, b)
                              : bt->count_expr ? fmt::format("min({}, {} - 1u)", ui, array_count_text(bt))
                                               : fmt::format("min({}, {}u)", ui, bt->count - 1);
    if (hoist_indices_) {
        // The clamp becomes a statement ahead of the expression still being built, and only its
        // name enters the text. temp_count_ keeps these names distinct.
        std::string name = fmt::format("kx_index{}", temp_count_++);
        line(fmt::format("uint {} = {};", name, clamped));
        clamped = name;
    }
    return fmt::format("{}[{}]", b, clamped);
}

std::string Emitter::member(const Expr* e) {
    const Expr* base = e->args[0].get();
    const Type* bt = base->type->kind == TypeKind::Pointer ? base->type->elem : base->type;
    bool saved = allow_flattened_;
    allow_flattened_ = true;
    std::string b = ex(base);
    allow_flattened_ = saved;
    if (bt->kind == TypeKind::Struct) {
        if (bt->builtin_struct) return b + "." + e->name;
        return b + "." + glsl_identifier(e->name);
    }
    std::string sw = e->name;
    for (char& c : sw) {
        if (c == 'r') c = 'x';
        else if (c == 'g') c = 'y';
        else if (c == 'b') c = 'z';
        else if (c == 'a') c = 'w';
    }
    return b + "." + sw;
}

std::string Emitter::args_text(const Expr* e, size_t from) {
    std::string s;
    for (size_t k = from; k < e->args.size(); ++k) s += (k > from ? ", " : "") + ex(e->args[k].get());
    return s;
}

std::string Emitter::call(const Expr* e) {
    switch (e->call) {
        case CallKind::Function: return fmt::format("{}({})", e->decl->glsl_name, args_text(e));
        case CallKind::Construct: return construct(e);
        case CallKind::Convert: return convert(e);
        case CallKind::Bitcast: return bitcast(e);
        case CallKind::Builtin: return builtin(e);
        default: return "0";
    }
}

std::string Emitter::construct(const Expr* e) {
    const Type* t = e->type;
    if (e->args.empty()) return zero(t);
    if (t->is_scalar()) return ex(e->args[0].get());
    if (t->kind == TypeKind::Struct) {
        std::vector<std::string> parts;
        for (auto& a : e->args) parts.push_back(ex(a.get()));
        type(t);
        return struct_ctor(t, parts);
    }
    return fmt::format("{}({})", type(t), args_text(e));
}

std::string Emitter::convert(const Expr* e) {
    const Type* to = e->type;
    const Expr* a = e->args[0].get();
    const Type* from = a->type;
    // GLSL leaves int() and uint() undefined for values out of range, so conversions outside a
    // constant context go through a saturating helper.
    if (is_float_scalar(scalar_of(from)) && is_integer_scalar(scalar_of(to)) && !constant_context_) {
        std::string name = f2i_helper(to, from);
        std::string arg = ex(a);
        // The helpers take 32-bit floats, so an f16 argument is widened first: a vec2<f16> is
        // wrapped in vec2().
        if (scalar_of(from)->kind == TypeKind::F16)
            arg = (from->kind == TypeKind::Vector ? fmt::format("vec{}", from->count) : std::string("float")) + "(" + arg + ")";
        return fmt::format("{}({})", name, arg);
    }
    return fmt::format("{}({})", type(to), ex(a));
}

std::string Emitter::bitcast(const Expr* e) {
    const Type* to = e->type;
    const Expr* a = e->args[0].get();
    const Type* from = a->type;
    std::string x = ex(a);
    if (from == to) return x;
    const Type* fs = scalar_of(from);
    const Type* ts = scalar_of(to);
    bool f16 = fs->kind == TypeKind::F16 || ts->kind == TypeKind::F16;
    if (!f16) {
        if (fs->kind == TypeKind::F32) return fmt::format("{}({}({}))", type(to), ts->kind == TypeKind::U32 ? "floatBitsToUint" : "floatBitsToInt", x);
        if (ts->kind == TypeKind::F32) return fmt::format("{}({})", fs->kind == TypeKind::U32 ? "uintBitsToFloat" : "intBitsToFloat", x);
        return fmt::format("{}({})", type(to), x);
    }
    uses_f16_ = true;
    // Through 32-bit words: a vec2<f16> is one word.
    auto to_words = [&](const Type* t, const std::string& v) -> std::string {
        const Type* s = scalar_of(t);
        if (s->kind == TypeKind::F16) {
            if (t->count == 2) return "packFloat2x16(" + v + ")";
            return fmt::format("uvec2(packFloat2x16({0}.xy), packFloat2x16({0}.zw))", v);
        }
        if (s->kind == TypeKind::F32) return (t->kind == TypeKind::Vector ? "floatBitsToUint(" : "floatBitsToUint(") + v + ")";
        if (s->kind == TypeKind::I32) return (t->kind == TypeKind::Vector ? type(m_.types.vec(t->count, m_.types.scalar(TypeKind::U32))) : std::string("uint")) + "(" + v + ")";
        return v;
    };
    std::string words = to_words(from, x);
    // Eight bytes means two words. From vec2<f32> to vec4<f16>, floatBitsToUint gives a uvec2 and
    // each of its words unpacks into two halves; from vec2<f16> to u32, packing gives a single
    // uint.
    bool two = size_of(to) == 8;
    if (ts->kind == TypeKind::F16) {
        if (!two) return "unpackFloat2x16(" + words + ")";
        return fmt::format("f16vec4(unpackFloat2x16(({0}).x), unpackFloat2x16(({0}).y))", words);
    }
    if (ts->kind == TypeKind::F32) return "uintBitsToFloat(" + words + ")";
    return fmt::format("{}({})", type(to), words);
}

}  // namespace kestrum::wgsl
