/*
 * Writes the GLSL helper functions that give integer division, remainders and float-to-integer
 * conversion defined results. A request returns the function's name for the caller to use and adds
 * its text to helpers_ the first time its key is seen. Vector versions are overloads under the
 * same name; those for integer division and conversion call the scalar version once per component,
 * so the scalar one is added first.
 */
#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

void Emitter::helper(const std::string& key, const std::function<std::string()>& text) {
    if (!helper_keys_.insert(key).second) return;
    helpers_ += text();
}

std::string Emitter::per_component(const std::string& name, const Type* rt, const std::vector<const Type*>& ats) {
    std::string params, body;
    for (size_t k = 0; k < ats.size(); ++k) params += fmt::format("{}{} a{}", k ? ", " : "", type(ats[k]), k);
    static const char* comps = "xyzw";
    for (uint32_t c = 0; c < rt->count; ++c) {
        std::string args;
        for (size_t k = 0; k < ats.size(); ++k)
            args += fmt::format("{}a{}{}", k ? ", " : "", k, ats[k]->kind == TypeKind::Vector ? fmt::format(".{}", comps[c]) : "");
        body += fmt::format("{}{}({})", c ? ", " : "", name, args);
    }
    // For two-component signed division this gives ivec2 kx_div(ivec2 a0, ivec2 a1), returning
    // ivec2(kx_div(a0.x, a1.x), kx_div(a0.y, a1.y)).
    return fmt::format("{0} {1}({2}) {{\n    return {0}({3});\n}}\n", type(rt), name, params, body);
}

std::string Emitter::int_div_helper(const Type* t, bool rem) {
    const Type* s = scalar_of(t);
    std::string name = rem ? "kx_rem" : "kx_div";
    bool sign = s->kind == TypeKind::I32;
    helper(name + scalar_glsl(s), [&] {
        std::string st = scalar_glsl(s);
        std::string z = sign ? "0" : "0u";
        // The smallest int divided by -1 does not fit in an int. It is spelled as a subtraction
        // because GLSL reads the minus apart from the number, and 2147483648 alone is too large
        // for an int.
        std::string guard = sign ? " || (a == (-2147483647 - 1) && b == -1)" : "";
        if (!rem)
            return fmt::format("{0} kx_div({0} a, {0} b) {{\n    return (b == {1}{2}) ? (b == {1} ? a : a) : a / b;\n}}\n", st, z, guard);
        // A zero divisor gives 0 here, while kx_div returns a. The remainder is built from the
        // quotient because GLSL leaves % undefined for negative operands: -7 and 3 give -7 - 3 *
        // -2 = -1.
        return fmt::format("{0} kx_rem({0} a, {0} b) {{\n    return (b == {1}{2}) ? {1} : a - b * (a / b);\n}}\n", st, z, guard);
    });
    if (t->kind == TypeKind::Vector) helper(name + type(t), [&] { return per_component(name, t, {t, t}); });
    return name;
}

std::string Emitter::float_rem_helper(const Type* t) {
    helper("kx_frem" + type(t), [&] {
        // trunc gives the result the sign of a, unlike GLSL's mod, which uses floor: -5.5 and 2.0
        // give -1.5, where mod gives 0.5.
        return fmt::format("{0} kx_frem({0} a, {0} b) {{\n    return a - b * trunc(a / b);\n}}\n", type(t));
    });
    return "kx_frem";
}

std::string Emitter::f2i_helper(const Type* to, const Type* from) {
    bool u = scalar_of(to)->kind == TypeKind::U32;
    std::string name = u ? "kx_f2u" : "kx_f2i";
    helper(name, [&] {
        // Out-of-range values saturate and NaN becomes 0: -1.0 gives 0u and 5e9 gives 4294967295u.
        if (u)
            return std::string("uint kx_f2u(float x) {\n    if (isnan(x) || x <= 0.0) return 0u;\n"
                               "    if (x >= 4294967296.0) return 4294967295u;\n    return uint(x);\n}\n");
        return std::string("int kx_f2i(float x) {\n    if (isnan(x)) return 0;\n    if (x >= 2147483648.0) return 2147483647;\n"
                           "    if (x <= -2147483648.0) return (-2147483647 - 1);\n    return int(x);\n}\n");
    });
    if (to->kind == TypeKind::Vector) {
        const Type* fv = m_.types.vec(to->count, m_.types.scalar(TypeKind::F32));
        helper(name + type(to), [&] { return per_component(name, to, {fv}); });
    }
    (void)from;
    return name;
}

}  // namespace kestrum::wgsl
