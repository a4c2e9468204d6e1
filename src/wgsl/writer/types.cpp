/*
 * Spells WGSL types and constant values as GLSL text. Naming a struct through type also writes its
 * definition to structs_ on first use, so asking for a name has a lasting effect. layout_members
 * decides where padding goes, members_of caches that list, and both the definition and struct_ctor
 * read it, which keeps constructor arguments in step with the members. zero and literal build
 * values on top of these, and wherever an f16 is spelled uses_f16_ is set.
 */
#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

std::string Emitter::scalar_glsl(const Type* t) {
    switch (t->kind) {
        case TypeKind::Bool: return "bool";
        case TypeKind::I32: case TypeKind::AbstractInt: return "int";
        case TypeKind::U32: return "uint";
        case TypeKind::F32: case TypeKind::AbstractFloat: return "float";
        case TypeKind::F16: uses_f16_ = true; return "float16_t";
        default: return "void";
    }
}

// Float has an empty prefix: three f32 give vec3, three i32 give ivec3.
std::string Emitter::vec_prefix(const Type* s) {
    switch (s->kind) {
        case TypeKind::Bool: return "b";
        case TypeKind::I32: case TypeKind::AbstractInt: return "i";
        case TypeKind::U32: return "u";
        case TypeKind::F16: uses_f16_ = true; return "f16";
        default: return "";
    }
}

std::string Emitter::type(const Type* t) {
    if (!t) return "void";
    switch (t->kind) {
        case TypeKind::Vector: return vec_prefix(t->elem) + fmt::format("vec{}", t->count);
        case TypeKind::Matrix:
            // Both languages put columns before rows, so the numbers keep their order. The comma
            // expression sets the f16 flag on the way.
            return (t->elem->kind == TypeKind::F16 ? (uses_f16_ = true, "f16") : "") +
                   fmt::format("mat{}x{}", t->count, t->rows);
        // GLSL has no atomic type; plain integers are used with atomic functions.
        case TypeKind::Atomic: return scalar_glsl(t->elem);
        case TypeKind::Struct: return struct_name(t);
        case TypeKind::Array: {
            std::string dims;
            const Type* e = t;
            // Collects dimensions from the outside in, the order GLSL uses: array<array<f32, 4>,
            // 3> becomes float[3][4].
            while (e->kind == TypeKind::Array) {
                dims += e->count_expr ? "[" + array_count_text(e) + "]" : e->count ? fmt::format("[{}]", e->count) : "[]";
                e = e->elem;
            }
            return type(e) + dims;
        }
        case TypeKind::Pointer: return type(t->elem);
        default: return scalar_glsl(t);
    }
}

// The result is a uint in both cases, `20u` or `uint(...)`, so it can be compared with the uint
// index of zero_array_loop.
std::string Emitter::array_count_text(const Type* t) {
    if (!t->count_expr) return fmt::format("{}u", t->count);
    bool saved = constant_context_;
    constant_context_ = true;
    std::string n = "uint(" + ex(t->count_expr) + ")";
    constant_context_ = saved;
    return n;
}

std::string Emitter::decl_text(const Type* t, const std::string& name) {
    // A runtime-sized array carries its brackets after the name: array<u32> called v becomes `uint
    // v[]`.
    if (t->kind == TypeKind::Array && t->count == 0) return type(t->elem) + " " + name + "[]";
    return type(t) + " " + name;
}

// The declaration must already have its folded value and its GLSL name.
std::string Emitter::table_decl_text(const Decl* d) {
    return fmt::format("{} = {};", decl_text(d->type, d->glsl_name), literal(*d->value, d->type));
}

std::string Emitter::struct_name(const Type* t) {
    if (t->builtin_struct) {
        // Built-in structs swap the first two characters of their name for `kx_`, and their
        // members are written as they are, without padding.
        std::string n = "kx_" + t->name.substr(2);
        if (!emitted_structs_.count(t)) {
            emitted_structs_.insert(t);
            std::string body;
            for (auto& m : t->members) body += fmt::format("    {} {};\n", type(m.type), m.name);
            structs_ += fmt::format("struct {} {{\n{}}};\n", n, body);
        }
        return n;
    }
    std::string n = glsl_identifier(t->name);
    if (!emitted_structs_.count(t)) {
        emitted_structs_.insert(t);
        std::string body;
        // Building the member list names the member types first, so a nested struct's definition
        // reaches structs_ before the one that contains it, as GLSL requires.
        for (auto& m : members_of(t)) body += "    " + m.text + ";\n";
        structs_ += fmt::format("struct {} {{\n{}}};\n", n, body);
    }
    return n;
}

auto Emitter::members_of(const Type* t) -> const std::vector<GlslMember>& {
    auto it = struct_members_.find(t);
    if (it == struct_members_.end()) it = struct_members_.emplace(t, layout_members(t)).first;
    return it->second;
}

// Lists the members in order and adds explicit padding where WGSL places a member, or the end of
// the struct, later than alignment alone would.
auto Emitter::layout_members(const Type* t) -> std::vector<GlslMember> {
    std::vector<GlslMember> out;
    // The byte just past the last entry written so far.
    uint64_t pos = 0;
    int pads = 0;
    auto pad = [&](uint64_t bytes) {
        while (bytes > 0) {
            GlslMember p;
            // A uint needs both a whole word left to fill and a word-aligned position; otherwise a
            // two-byte float16_t goes in. Six bytes from position 2 become one float16_t and then,
            // at position 4, one uint.
            if (bytes % 4 == 0 && pos % 4 == 0) {
                p.text = fmt::format("uint kx_pad{}", pads++);
                p.pad_zero = "0u";
                bytes -= 4;
                pos += 4;
            } else {
                uses_f16_ = true;
                p.text = fmt::format("float16_t kx_pad{}", pads++);
                p.pad_zero = "float16_t(0.0)";
                bytes -= 2;
                pos += 2;
            }
            out.push_back(p);
        }
    };
    for (size_t k = 0; k < t->members.size(); ++k) {
        const StructMember& m = t->members[k];
        uint64_t natural = (pos + align_of(m.type) - 1) / align_of(m.type) * align_of(m.type);
        // The gap is filled from pos, not from the natural offset. After an f32, a vec4 at offset
        // 32 would naturally sit at 16, and 32 - 4 = 28 bytes are padded with seven uints.
        if (m.offset > natural) pad(m.offset - pos);
        GlslMember gm;
        gm.text = decl_text(m.type, glsl_identifier(m.name));
        // Ties the entry to its WGSL member, so struct_ctor can pick the matching value; padding
        // entries carry a zero text instead.
        gm.wgsl_index = static_cast<int>(k);
        out.push_back(gm);
        // Uses the size of the type alone, so extra room asked for on a member shows up as a gap
        // before the next one.
        pos = m.offset + size_of(m.type);
    }
    uint64_t wgsl_size = size_of(t);
    uint64_t nat_align = 1;
    for (auto& m : t->members) nat_align = std::max(nat_align, align_of(m.type));
    uint64_t natural_end = (pos + nat_align - 1) / nat_align * nat_align;
    // Tail padding keeps the stride right in arrays of the struct: members ending at 12 with
    // alignment 4 and a size of 32 get five more uints. Nothing may follow a runtime-sized array,
    // so such a struct gets none.
    if (wgsl_size > natural_end && !has_runtime_array(t)) pad(wgsl_size - pos);
    return out;
}

std::string Emitter::zero(const Type* t) {
    switch (t->kind) {
        case TypeKind::Bool: return "false";
        case TypeKind::I32: case TypeKind::AbstractInt: return "0";
        case TypeKind::U32: return "0u";
        case TypeKind::F32: case TypeKind::AbstractFloat: return "0.0";
        case TypeKind::F16: uses_f16_ = true; return "float16_t(0.0)";
        case TypeKind::Atomic: return zero(t->elem);
        // One scalar is enough: a vector repeats it, and a matrix puts it on the diagonal with
        // zeros elsewhere.
        case TypeKind::Vector: case TypeKind::Matrix: return type(t) + "(" + zero(t->elem) + ")";
        case TypeKind::Array: {
            std::string z = zero(t->elem);
            std::string s = type(t) + "(";
            // Every element is spelled out, so the text grows with the array length.
            for (uint32_t k = 0; k < t->count; ++k) s += (k ? ", " : "") + z;
            return s + ")";
        }
        case TypeKind::Struct: {
            std::vector<std::string> parts;
            for (auto& m : t->members) parts.push_back(zero(m.type));
            return struct_ctor(t, parts);
        }
        default: return "0";
    }
}

// Expects one part per WGSL member, in member order; padding is filled in here, so callers need
// not know about it.
std::string Emitter::struct_ctor(const Type* t, const std::vector<std::string>& parts) {
    std::string n = type(t);
    std::string s = n + "(";
    bool first = true;
    for (auto& gm : members_of(t)) {
        s += first ? "" : ", ";
        first = false;
        s += gm.wgsl_index < 0 ? gm.pad_zero : parts[gm.wgsl_index];
    }
    return s + ")";
}

std::string Emitter::literal(const ConstValue& v, const Type* t) {
    switch (t->kind) {
        case TypeKind::Bool: return v.b ? "true" : "false";
        case TypeKind::I32: case TypeKind::AbstractInt:
            // In GLSL a minus sign is an operator applied to a positive literal, and 2147483648
            // does not fit an int, so the smallest value is written as a subtraction.
            if (v.i == INT32_MIN) return "(-2147483647 - 1)";
            // The parentheses keep a negative number from joining a minus in front of it into
            // `--`.
            return v.i < 0 ? fmt::format("({})", v.i) : fmt::format("{}", v.i);
        case TypeKind::U32: return fmt::format("{}u", static_cast<uint32_t>(v.i));
        case TypeKind::F32: case TypeKind::AbstractFloat: return float_text(v.f, false);
        case TypeKind::F16: uses_f16_ = true; return float_text(v.f, true);
        case TypeKind::Vector: case TypeKind::Array: case TypeKind::Matrix: {
            // A matrix constant holds its columns, so each element is printed as a vector with as
            // many components as there are rows: a mat3x2 has three vec2 parts.
            const Type* part = t->kind == TypeKind::Matrix ? m_.types.vec(t->rows, t->elem) : t->elem;
            std::string s = type(t) + "(";
            for (size_t k = 0; k < v.elems.size(); ++k) s += (k ? ", " : "") + literal(v.elems[k], part);
            return s + ")";
        }
        case TypeKind::Struct: {
            std::vector<std::string> parts;
            for (size_t k = 0; k < v.elems.size(); ++k) parts.push_back(literal(v.elems[k], t->members[k].type));
            return struct_ctor(t, parts);
        }
        default: return zero(t);
    }
}

}  // namespace kestrum::wgsl
