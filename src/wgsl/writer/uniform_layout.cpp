/*
 * Checks struct and array layouts against the uniform buffer rules and writes the GLSL that reads
 * a uniform through a std140 block. uniform_copy declares that block and a plain global of the
 * ordinary type, and queues the statements that fill the global, so the queued text has to run
 * before the global is read. Matrices with narrow columns need another shape, because std140
 * spaces matrix columns 16 bytes apart: std140_type writes a parallel struct with one vector per
 * column and a function that converts it back. std140_done_ keeps a struct from being written
 * twice.
 */
#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

// Recurses through array elements and member types; a violation inside a nested struct is reported
// at the position of the inner member, not of the outer variable.
void Emitter::check_std140(const Type* t, SourcePos where) {
    if (t->kind == TypeKind::Array) {
        if (array_stride(t) % 16 != 0)
            error(where, fmt::format("array stride of {} in a uniform buffer must be a multiple of 16", type_name(t)));
        check_std140(t->elem, where);
        return;
    }
    if (t->kind != TypeKind::Struct) return;
    for (size_t k = 0; k < t->members.size(); ++k) {
        const StructMember& m = t->members[k];
        const Type* mt = m.type;
        if (mt->kind == TypeKind::Matrix) check_std140(mt, m.pos);
        if (mt->kind == TypeKind::Struct || mt->kind == TypeKind::Array) {
            if (m.offset % 16 != 0)
                error(m.pos, fmt::format("member '{}' of {} in a uniform buffer must be at an offset that is a multiple of 16", m.name, t->name));
            // A struct member's size is rounded up to 16 before the next member may start: 20
            // bytes count as 32, so after offset 16 the next one starts at 48 or later.
            if (k + 1 < t->members.size() && mt->kind == TypeKind::Struct &&
                t->members[k + 1].offset - m.offset < (size_of(mt) + 15) / 16 * 16)
                error(t->members[k + 1].pos, fmt::format("member '{}' of {} in a uniform buffer must start at least {} bytes after '{}'",
                                                         t->members[k + 1].name, t->name, (size_of(mt) + 15) / 16 * 16, m.name));
            check_std140(mt, m.pos);
        }
    }
}

bool Emitter::needs_std140_form(const Type* t) {
    switch (t->kind) {
        // A mat4x2<f32> aligns to 8 and needs the other form; columns of three or four f32 align
        // to 16 and already match std140.
        case TypeKind::Matrix: return align_of(t) < 16;
        case TypeKind::Array: return needs_std140_form(t->elem);
        case TypeKind::Struct:
            return std::any_of(t->members.begin(), t->members.end(), [](const StructMember& m) { return needs_std140_form(m.type); });
        default: return false;
    }
}

// Separate vectors keep their own alignment in std140, so narrow columns stay packed. Three
// columns named m become m_c0, m_c1 and m_c2, the names columns_to_matrix reads back.
std::string Emitter::column_members(const Type* mat, const std::string& name) {
    std::string s;
    const Type* col = m_.types.vec(mat->rows, mat->elem);
    for (uint32_t c = 0; c < mat->count; ++c) s += fmt::format("{}{} {}_c{};", c ? " " : "", type(col), name, c);
    return s;
}

std::string Emitter::columns_to_matrix(const Type* mat, const std::string& prefix) {
    std::string s = type(mat) + "(";
    for (uint32_t c = 0; c < mat->count; ++c) s += fmt::format("{}{}_c{}", c ? ", " : "", prefix, c);
    return s + ")";
}

std::string Emitter::std140_type(const Type* t) {
    if (!needs_std140_form(t)) return type(t);
    if (t->kind == TypeKind::Array) return std140_type(t->elem);  // dimensions go with the name
    std::string n = t->kind == TypeKind::Matrix ? "kx_std140_" + type(t) : "kx_std140_" + struct_name(t);
    if (!std140_done_.insert(n).second) return n;
    std::string body, convert;
    if (t->kind == TypeKind::Matrix) {
        body = "    " + column_members(t, "m") + "\n";
        convert = fmt::format("    return {};\n", columns_to_matrix(t, "x.m"));
    } else {
        convert = fmt::format("    {} r;\n", type(t));
        for (auto& gm : members_of(t)) {
            if (gm.wgsl_index < 0) {
                body += "    " + gm.text + ";\n";
                continue;
            }
            const StructMember& m = t->members[gm.wgsl_index];
            std::string mn = glsl_identifier(m.name);
            // A direct matrix member is spread into columns instead of wrapped in a struct, since
            // std140 aligns a struct to 16 and would move a mat2x2<f32> away from offset 8.
            if (m.type->kind == TypeKind::Matrix && needs_std140_form(m.type)) {
                body += "    " + column_members(m.type, mn) + "\n";
                convert += fmt::format("    r.{} = {};\n", mn, columns_to_matrix(m.type, "x." + mn));
            } else {
                body += "    " + std140_decl(m.type, mn) + ";\n";
                convert += converted(m.type, "r." + mn, "x." + mn, 1);
            }
        }
        convert += "    return r;\n";
    }
    // Appended after the member loop, so nested structs that std140_decl wrote are already
    // declared above this one, as GLSL requires.
    structs_ += fmt::format("struct {} {{\n{}}};\n", n, body);
    helper(n, [&] { return fmt::format("{} kx_from_std140({} x) {{\n{}}}\n", type(t), n, convert); });
    return n;
}

std::string Emitter::std140_decl(const Type* t, const std::string& name) {
    std::string dims;
    const Type* e = t;
    // Outer dimension first: two arrays of three elements give name[2][3].
    for (; e->kind == TypeKind::Array; e = e->elem) dims += fmt::format("[{}]", e->count);
    return std140_type(e) + " " + name + dims;
}

std::string Emitter::converted(const Type* t, const std::string& dst, const std::string& src, int depth) {
    std::string pad(static_cast<size_t>(depth) * 4, ' ');
    if (!needs_std140_form(t)) return fmt::format("{}{} = {};\n", pad, dst, src);
    if (t->kind != TypeKind::Array) return fmt::format("{}{} = kx_from_std140({});\n", pad, dst, src);
    // The depth names the loop variable, so nested loops use kx_i1, kx_i2 and do not shadow each
    // other.
    std::string i = fmt::format("kx_i{}", depth);
    return fmt::format("{0}for (uint {1} = 0u; {1} < {2}u; {1}++) {{\n{3}{0}}}\n", pad, i, t->count,
                       converted(t->elem, dst + "[" + i + "]", src + "[" + i + "]", depth + 1));
}

void Emitter::uniform_copy(Decl* g, const Binding& b) {
    const Type* t = g->type;
    std::string raw = "kx_raw_" + g->glsl_name;
    std::string member = t->kind == TypeKind::Matrix ? column_members(t, "v") : std140_decl(t, "v") + ";";
    globals_text_ += fmt::format("layout(std140, set = {}, binding = {}) uniform kx_block_{}_{} {{\n    {}\n}} {};\n",
                                 b.group, b.binding, b.group, b.binding, member, raw);
    globals_text_ += decl_text(t, g->glsl_name) + ";\n";
    var_access_[g] = g->glsl_name;
    uniform_copies_ += t->kind == TypeKind::Matrix
                           ? fmt::format("    {} = {};\n", g->glsl_name, columns_to_matrix(t, raw + ".v"))
                           : converted(t, g->glsl_name, raw + ".v", 1);
}

}  // namespace kestrum::wgsl
