/*
 * Folds WGSL constants held as ConstValue trees: a scalar keeps its payload in b, i or f according
 * to its kind, and a composite keeps its parts in elems. The unary, binary and conversion entry
 * points walk the tree down to scalars, compute in double or 64-bit integers, and pass arithmetic
 * results through check_float or check_int, which attach the type and refuse what it cannot hold.
 * Failures travel up as message text in std::expected, without a source position, so the caller
 * has to add one. No state is kept between calls.
 */
#include "wgsl/resolver/const_eval.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/binary16.hpp"

namespace kestrum::wgsl {

namespace {

// Kinds whose payload is read from i; the sign of a U32 is never set there, since it is held as a
// non-negative 64-bit number.
bool is_int_kind(TypeKind k) { return k == TypeKind::I32 || k == TypeKind::U32 || k == TypeKind::AbstractInt; }
bool is_float_kind(TypeKind k) { return k == TypeKind::F32 || k == TypeKind::F16 || k == TypeKind::AbstractFloat; }

// Rounds to the target's precision before testing the range, so a double that is finite but too
// large for F32, such as 1e39, turns infinite and is refused. AbstractFloat keeps full double
// precision and fails only on infinity or NaN.
std::expected<ConstValue, std::string> check_float(double f, const Type* t) {
    ConstValue v;
    v.type = t;
    // The folded value becomes the one an f32 would hold: 0.1 continues as about 0.10000000149, so
    // later steps see that rounding.
    if (t->kind == TypeKind::F32) f = static_cast<double>(static_cast<float>(f));
    if (t->kind == TypeKind::F16) f = round_to_half(f);
    if (!std::isfinite(f) || (t->kind == TypeKind::F16 && std::fabs(f) > 65504.0))
        return std::unexpected(fmt::format("value cannot be represented as {}", type_name(t)));
    v.f = f;
    return v;
}

// The value arrives in 64 bits so that a result too large for I32 or U32 is still visible here:
// 4294967296 and -1 both fail for U32. AbstractInt needs no test because int64_t is its whole
// range.
std::expected<ConstValue, std::string> check_int(int64_t i, const Type* t) {
    ConstValue v;
    v.type = t;
    v.i = i;
    if (t->kind == TypeKind::I32 && (i < INT32_MIN || i > INT32_MAX))
        return std::unexpected(fmt::format("value {} cannot be represented as i32", i));
    if (t->kind == TypeKind::U32 && (i < 0 || i > static_cast<int64_t>(UINT32_MAX)))
        return std::unexpected(fmt::format("value {} cannot be represented as u32", i));
    return v;
}

// Float to integer conversion as the shader does it at run time: truncate, saturate, NaN to 0.
int64_t saturate_to(double f, TypeKind k) {
    if (std::isnan(f)) return 0;
    double lo = k == TypeKind::U32 ? 0.0 : k == TypeKind::I32 ? -2147483648.0 : -9.2233720368547758e18;
    // The upper bound for 64 bits is the largest double below 2^63; 2^63 itself does not fit in
    // int64_t.
    double hi = k == TypeKind::U32 ? 4294967295.0 : k == TypeKind::I32 ? 2147483647.0 : 9.2233720368547748e18;
    f = std::trunc(f);
    // The bounds are compared before the cast because casting an out-of-range double to an integer
    // is undefined in C++. For I32, 3e9 gives 2147483647; for U32, -1.5 truncates to -1 and gives
    // 0.
    if (f <= lo) return static_cast<int64_t>(lo);
    if (f >= hi) return static_cast<int64_t>(hi);
    return static_cast<int64_t>(f);
}

// The target kind selects the branch and the source kind selects the payload to read.
// explicit_conv matters only for integer targets: bool and float targets treat both modes alike.
std::expected<ConstValue, std::string> convert_scalar(const ConstValue& v, const Type* to, bool explicit_conv) {
    TypeKind from = v.type->kind;
    if (to->kind == TypeKind::Bool) {
        ConstValue r;
        r.type = to;
        r.b = from == TypeKind::Bool ? v.b : is_int_kind(from) ? v.i != 0 : v.f != 0;
        return r;
    }
    if (is_float_kind(to->kind)) {
        // Integers go through double, so an AbstractInt beyond 2^53 may be rounded rather than
        // refused.
        double f = from == TypeKind::Bool ? (v.b ? 1 : 0) : is_int_kind(from) ? static_cast<double>(v.i) : v.f;
        return check_float(f, to);
    }
    // Integer targets.
    int64_t i = 0;
    if (from == TypeKind::Bool) i = v.b ? 1 : 0;
    else if (is_float_kind(from)) {
        // Refused even when the value is whole, such as 2.0, because the decision rests on the
        // type alone.
        if (!explicit_conv) return std::unexpected("cannot convert a floating point value to an integer implicitly");
        i = saturate_to(v.f, to->kind);
    } else {
        i = v.i;
        // The I32 value -1 becomes 4294967295 as U32, and that converts back to -1. AbstractInt is
        // left out, so an abstract -1 going to U32 keeps its value and fails in check_int.
        if (explicit_conv && from != TypeKind::AbstractInt) {
            // i32 <-> u32 keeps the bits.
            if (to->kind == TypeKind::I32) i = static_cast<int32_t>(static_cast<uint32_t>(i));
            if (to->kind == TypeKind::U32) i = static_cast<uint32_t>(i);
        }
    }
    return check_int(i, to);
}

// Applies f to each scalar of a value and rebuilds the same shape around the results. result
// describes the type after the operation and is narrowed to the component type on the way down;
// the first failing component ends the walk with its error.
template <class F>
std::expected<ConstValue, std::string> componentwise(const ConstValue& a, const Type* result, F f) {
    // Empty elems is what marks a scalar in this representation.
    if (a.elems.empty()) return f(a, result);
    ConstValue r;
    r.type = result;
    if (result->kind == TypeKind::Matrix) {
        // Columns keep their vector shape; every component takes the matrix's component type.
        for (const ConstValue& column : a.elems) {
            ConstValue c;
            c.type = column.type;
            for (const ConstValue& x : column.elems) {
                auto y = f(x, result->elem);
                if (!y) return y;
                c.elems.push_back(std::move(*y));
            }
            r.elems.push_back(std::move(c));
        }
        return r;
    }
    // A vector hands its component type down; other non-matrix result types are passed on
    // unchanged.
    const Type* elem = result->kind == TypeKind::Vector ? result->elem : result;
    for (size_t k = 0; k < a.elems.size(); ++k) {
        auto x = componentwise(a.elems[k], elem ? elem : a.elems[k].type, f);
        if (!x) return x;
        r.elems.push_back(std::move(*x));
    }
    return r;
}

// A scalar answers for every index, which is how a vector and a scalar combine without building a
// splat first. For a composite, k must be below its element count.
const ConstValue& component(const ConstValue& v, size_t k) { return v.elems.empty() ? v : v.elems[k]; }

// A bool result type means logic or comparison; otherwise the operation is arithmetic. The kind is
// taken from a alone, so b must keep its payload in the same field, which also holds for an
// integer shifted by a U32.
std::expected<ConstValue, std::string> scalar_binary(const std::string& op, const ConstValue& a,
                                                     const ConstValue& b, const Type* rt) {
    TypeKind k = a.type->kind;
    ConstValue r;
    r.type = rt;
    if (rt->kind == TypeKind::Bool) {
        // Both operands are already evaluated, so the short-circuit forms fold exactly like & and
        // |.
        if (k == TypeKind::Bool) {
            if (op == "==") r.b = a.b == b.b;
            else if (op == "!=") r.b = a.b != b.b;
            else if (op == "&&" || op == "&") r.b = a.b && b.b;
            else if (op == "||" || op == "|") r.b = a.b || b.b;
            else if (op == "^") r.b = a.b != b.b;
            else return std::unexpected(fmt::format("operator '{}' is not defined for bool", op));
            return r;
        }
        bool fl = is_float_kind(k);
        auto cmp = [&](auto x, auto y) -> std::expected<ConstValue, std::string> {
            if (op == "==") r.b = x == y;
            else if (op == "!=") r.b = x != y;
            else if (op == "<") r.b = x < y;
            else if (op == "<=") r.b = x <= y;
            else if (op == ">") r.b = x > y;
            else if (op == ">=") r.b = x >= y;
            else return std::unexpected(fmt::format("operator '{}' does not give bool", op));
            return r;
        };
        // Comparing U32 as signed 64-bit numbers keeps the right order, as 4294967295 is stored as
        // a positive value.
        return fl ? cmp(a.f, b.f) : cmp(a.i, b.i);
    }
    if (is_float_kind(k)) {
        double x = a.f, y = b.f, z = 0;
        if (op == "+") z = x + y;
        else if (op == "-") z = x - y;
        else if (op == "*") z = x * y;
        else if (op == "/") {
            // Tested here so that the message names the cause; check_float would only report an
            // unrepresentable infinity.
            if (y == 0) return std::unexpected("division by zero in a constant expression");
            z = x / y;
        } else if (op == "%") {
            if (y == 0) return std::unexpected("remainder by zero in a constant expression");
            // Truncating the quotient gives the remainder the sign of the dividend: -7.5 % 2 is
            // -7.5 - 2 * -3 = -1.5.
            z = x - y * std::trunc(x / y);
        } else return std::unexpected(fmt::format("operator '{}' is not defined for floating point values", op));
        return check_float(z, rt);
    }
    int64_t x = a.i, y = b.i, z = 0;
    bool u = k == TypeKind::U32;
    if (op == "+" || op == "-" || op == "*") {
        // 128 bits hold any sum, difference or product of two int64_t values, so the overflow test
        // cannot overflow itself. Adding two AbstractInt values of 2^62 gives 2^63, which is
        // refused.
        __int128 w = op == "+" ? static_cast<__int128>(x) + y : op == "-" ? static_cast<__int128>(x) - y
                                                                         : static_cast<__int128>(x) * y;
        if (w > INT64_MAX || w < INT64_MIN) return std::unexpected("integer overflow in a constant expression");
        z = static_cast<int64_t>(w);
    } else if (op == "/" || op == "%") {
        if (y == 0) return std::unexpected(op == "/" ? "division by zero in a constant expression"
                                                     : "remainder by zero in a constant expression");
        // The quotient 2147483648 does not fit in I32; the remainder form is refused by the same
        // test.
        if (k == TypeKind::I32 && x == INT32_MIN && y == -1) return std::unexpected("integer overflow in a constant expression");
        // This must be caught before the division below, where the same operands would be
        // undefined behaviour in C++.
        if (k == TypeKind::AbstractInt && x == INT64_MIN && y == -1) return std::unexpected("integer overflow in a constant expression");
        z = op == "/" ? x / y : x % y;
    } else if (op == "&") z = x & y;
    else if (op == "|") z = x | y;
    else if (op == "^") z = x ^ y;
    else if (op == "<<" || op == ">>") {
        // An AbstractInt shifts as a 64-bit number, the concrete kinds as 32-bit ones.
        int bits = k == TypeKind::AbstractInt ? 64 : 32;
        if (y < 0 || y >= bits) return std::unexpected("shift amount out of range in a constant expression");
        if (op == "<<") {
            // Shifting as unsigned avoids undefined behaviour for negative values. The result is
            // then brought back to the form its kind is stored in: the U32 1 << 31 stays the
            // positive 2147483648.
            uint64_t ux = static_cast<uint64_t>(x) << y;
            z = u ? static_cast<int64_t>(ux & 0xffffffffu)
                  : k == TypeKind::I32 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(ux)))
                                       : static_cast<int64_t>(ux);
        } else {
            // One signed shift serves all kinds: a negative value fills with its sign, so -8 >> 1
            // is -4, while U32 is stored non-negative and fills with zeros.
            z = x >> y;
        }
    } else return std::unexpected(fmt::format("operator '{}' is not defined for integers", op));
    return check_int(z, rt);
}

}  // namespace

// Copies the scalar as it is, so it must already have the vector's component type.
ConstValue splat(const ConstValue& scalar, const Type* vec_type) {
    ConstValue r;
    r.type = vec_type;
    for (uint32_t k = 0; k < vec_type->count; ++k) r.elems.push_back(scalar);
    return r;
}

// Recurses through vectors and arrays until convert_scalar handles the leaves. The number of
// elements comes from v and is not compared with target, so the caller must pass matching shapes.
std::expected<ConstValue, std::string> convert_value_impl(const ConstValue& v, const Type* target, bool explicit_conv) {
    if (!target || !v.type) return std::unexpected("bad constant");
    if (target->is_scalar()) {
        if (!v.type->is_scalar()) return std::unexpected(fmt::format("cannot convert {} to {}", type_name(v.type), type_name(target)));
        return convert_scalar(v, target, explicit_conv);
    }
    if (target->kind == TypeKind::Struct) {
        // Structures are never converted member by member; they match only when both sides point
        // at the same Type object.
        if (v.type == target) return v;
        return std::unexpected(fmt::format("cannot convert {} to {}", type_name(v.type), type_name(target)));
    }
    ConstValue r;
    r.type = target;
    for (size_t k = 0; k < v.elems.size(); ++k) {
        const Type* et = target->kind == TypeKind::Matrix ? nullptr : target->elem;
        if (target->kind == TypeKind::Matrix) {
            // Columns are vectors of the matrix's component type.
            const Type* ct = v.elems[k].type;
            ConstValue col;
            col.type = ct;
            for (auto& c : v.elems[k].elems) {
                auto x = convert_scalar(c, target->elem, explicit_conv);
                if (!x) return x;
                col.elems.push_back(*x);
            }
            r.elems.push_back(col);
            continue;
        }
        auto x = convert_value_impl(v.elems[k], et, explicit_conv);
        if (!x) return x;
        r.elems.push_back(std::move(*x));
    }
    return r;
}

// In this mode a float never turns into an integer, and the I32 value -1 going to U32 fails the
// range test instead of being reinterpreted.
std::expected<ConstValue, std::string> convert_value(const ConstValue& v, const Type* target) {
    return convert_value_impl(v, target, false);
}

std::expected<ConstValue, std::string> convert_value_explicit(const ConstValue& v, const Type* target) {
    return convert_value_impl(v, target, true);
}

// Builds the zero of a type recursively, structure members in declaration order. A scalar gets
// only its type set and relies on the default payload of ConstValue being zero.
std::expected<ConstValue, std::string> zero_value(const Type* t) {
    ConstValue v;
    v.type = t;
    if (t->is_scalar()) return v;
    uint64_t n = 0;
    const Type* et = nullptr;
    if (t->kind == TypeKind::Vector) {
        n = t->count;
        et = t->elem;
    } else if (t->kind == TypeKind::Array) {
        n = t->count;
        et = t->elem;
    } else if (t->kind == TypeKind::Matrix) {
        return std::unexpected("matrix constant");
    } else if (t->kind == TypeKind::Struct) {
        for (auto& m : t->members) {
            auto x = zero_value(m.type);
            if (!x) return x;
            v.elems.push_back(std::move(*x));
        }
        return v;
    } else {
        return std::unexpected(fmt::format("type {} has no zero value", type_name(t)));
    }
    // The limit is tested before the element is built and copied: 65536 elements pass, 65537 do
    // not.
    if (n > kMaxConstElements) return std::unexpected("constant is too large");
    auto e = zero_value(et);
    if (!e) return e;
    v.elems.assign(n, *e);
    return v;
}

// The lambda sees one scalar at a time, with rt as that scalar's result type, and componentwise
// restores the shape.
std::expected<ConstValue, std::string> fold_unary(const std::string& op, const ConstValue& v, const Type* result) {
    return componentwise(v, result, [&](const ConstValue& x, const Type* rt) -> std::expected<ConstValue, std::string> {
        ConstValue r;
        r.type = rt;
        if (op == "!") {
            r.b = !x.b;
            return r;
        }
        if (op == "-") {
            if (is_float_kind(rt->kind)) return check_float(-x.f, rt);
            // The I32 minimum has no positive counterpart, so its negation stays -2147483648, as
            // in two's complement. The AbstractInt minimum is an error instead.
            if (rt->kind == TypeKind::I32 && x.i == INT32_MIN) return check_int(INT32_MIN, rt);
            if (x.i == INT64_MIN) return std::unexpected("integer overflow in a constant expression");
            return check_int(-x.i, rt);
        }
        if (op == "~") {
            // Inverting the 64-bit payload sets the upper bits too: ~5 is -6 there, and the cast
            // leaves 4294967290. For I32 the result is already in range.
            if (rt->kind == TypeKind::U32) return check_int(static_cast<uint32_t>(~x.i), rt);
            return check_int(~x.i, rt);
        }
        return std::unexpected(fmt::format("operator '{}' cannot be evaluated", op));
    });
}

// Pairs components by index, repeating a scalar operand. Two vectors must have equal lengths,
// which is not tested here.
std::expected<ConstValue, std::string> fold_binary(const std::string& op, const ConstValue& a, const ConstValue& b,
                                                   const Type* result) {
    if (a.type && a.type->kind == TypeKind::Matrix) return std::unexpected("matrix constant arithmetic");
    if (b.type && b.type->kind == TypeKind::Matrix) return std::unexpected("matrix constant arithmetic");
    // A scalar has no elems, so the larger count is the vector's: three for a vec3 times a scalar,
    // zero when both are scalars.
    size_t n = std::max(a.elems.size(), b.elems.size());
    if (n == 0) return scalar_binary(op, a, b, result);
    ConstValue r;
    r.type = result;
    for (size_t k = 0; k < n; ++k) {
        // The component type of the result steers scalar_binary: for a vector comparison it is
        // bool, which selects the comparison branch.
        auto x = scalar_binary(op, component(a, k), component(b, k), result->elem);
        if (!x) return x;
        r.elems.push_back(std::move(*x));
    }
    return r;
}

// Works component by component through pick and one. An empty result means the call is not folded,
// not that it is wrong, so no message goes with it.
std::optional<ConstValue> fold_builtin(const std::string& name, const std::vector<const ConstValue*>& args,
                                       const Type* result) {
    if (!result || !(result->is_scalar() || result->kind == TypeKind::Vector)) return std::nullopt;
    size_t n = result->kind == TypeKind::Vector ? result->count : 0;
    const Type* st = scalar_of(result);
    // Collects the k-th component of each argument; a scalar argument is repeated, so select works
    // with one bool for a whole vector.
    auto pick = [&](size_t k) {
        std::vector<ConstValue> comps;
        for (auto* a : args) comps.push_back(n ? component(*a, k) : *a);
        return comps;
    };
    auto one = [&](const std::vector<ConstValue>& c) -> std::optional<ConstValue> {
        ConstValue r;
        r.type = st;
        bool fl = is_float_kind(st->kind);
        auto less = [&](const ConstValue& x, const ConstValue& y) { return fl ? x.f < y.f : x.i < y.i; };
        if (name == "min" && c.size() == 2) return less(c[1], c[0]) ? c[1] : c[0];
        if (name == "max" && c.size() == 2) return less(c[0], c[1]) ? c[1] : c[0];
        if (name == "clamp" && c.size() == 3) {
            // Raises to the lower bound first and then cuts at the upper one, so the upper bound
            // wins if they cross: clamp(5, 8, 3) goes to 8 and then to 3.
            ConstValue x = less(c[0], c[1]) ? c[1] : c[0];
            return less(c[2], x) ? c[2] : x;
        }
        if (name == "abs" && c.size() == 1) {
            r = c[0];
            // The I32 minimum is left as it is because 2147483648 does not fit.
            if (fl) r.f = std::fabs(r.f);
            else if (st->kind != TypeKind::U32 && r.i < 0 && !(st->kind == TypeKind::I32 && r.i == INT32_MIN)) r.i = -r.i;
            return r;
        }
        // The condition comes last: true takes the second argument, false the first.
        if (name == "select" && c.size() == 3) return c[2].b ? c[1] : c[0];
        return std::nullopt;
    };
    if (n == 0) {
        auto r = one(pick(0));
        // one may return a copy of an argument, so the result's scalar type is set on it here.
        if (r) r->type = st;
        return r;
    }
    ConstValue out;
    out.type = result;
    for (size_t k = 0; k < n; ++k) {
        auto r = one(pick(k));
        if (!r) return std::nullopt;
        r->type = st;
        out.elems.push_back(*r);
    }
    return out;
}

}  // namespace kestrum::wgsl
