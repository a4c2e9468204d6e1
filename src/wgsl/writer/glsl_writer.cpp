/*
 * Drives the writing of one entry point, from the call graph to the finished GLSL string and its
 * reflection. run collects what the entry point reaches, names the module's declarations, then
 * writes overrides, other globals, functions and main() into separate buffers. These are joined
 * only at the end, because writing an expression can still add helpers. Workgroup sizes computed
 * from overrides, and the real specialization constant ids, travel in // kx_ comment lines beside
 * the code.
 */
#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

namespace {

// SPIR-V's RoundingModeRTE execution mode (4462) for 16-bit floats, with its capability
// RoundingModeRTE (4467): GLSL itself has no words for a rounding mode.
constexpr std::string_view kF16RoundToNearestEvenGlsl =
    "#extension GL_EXT_spirv_intrinsics : require\n"
    "spirv_execution_mode(extensions = [\"SPV_KHR_float_controls\"], capabilities = [4467], 4462, 16);\n";

}  // namespace

EntryPoint Emitter::run() {
    EntryPoint ep;
    ep.name = entry_.name;
    ep.stage = static_cast<Stage>(entry_.stage);
    for (int k = 0; k < 3; ++k) ep.workgroup_size[k] = entry_.workgroup_size[k];
    // The order matters: naming sorts globals_, which must already hold what the functions use,
    // and it sets the glsl_name that later text refers to.
    collect_reachable(&entry_);
    name_module_decls();
    // Overrides first: workgroup arrays may be sized by them, and derived ones read others.
    for (Decl* g : globals_)
        if (g->kind == DeclKind::Override && !g->derived_default) global(g, ep);
    for (Decl* g : globals_)
        if (g->kind == DeclKind::Override && g->derived_default) derived_override(g, ep);
    for (Decl* g : globals_)
        if (g->kind != DeclKind::Override) global(g, ep);
    for (Decl* f : functions_) function(f);
    entry_wrapper(ep);
    ep.uses_f16 = uses_f16_;
    std::sort(ep.bindings.begin(), ep.bindings.end(), [](const Binding& a, const Binding& b) {
        return std::tie(a.group, a.binding) < std::tie(b.group, b.binding);
    });
    std::string head = "#version 450\n";
    if (f16_enabled()) {
        head += "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require\n";
        head += "#extension GL_EXT_shader_16bit_storage : require\n";
    }
    head += "#extension GL_EXT_samplerless_texture_functions : require\n";
    if (uses_unroll_) head += "#extension GL_EXT_control_flow_attributes : require\n";
    if (m_.has_enable(kF16RoundToNearestEvenExtension)) head += kF16RoundToNearestEvenGlsl;
    // workgroup_layout fills workgroup_programs_ as a side effect. The operand is bound by
    // reference, so the concatenation reads it after the call has returned.
    if (ep.stage == Stage::Compute) head += workgroup_layout(ep) + workgroup_programs_;
    // This must follow workgroup_layout, which can still add ids through glsl_spec_id.
    head += spec_id_line();
    // GLSL needs declarations before use: structs, then globals, then the helpers and the
    // functions that call them, with main() last.
    ep.glsl = head + structs_ + globals_text_ + helpers_ + functions_text_ + main_text_;
    return ep;
}

std::string Emitter::workgroup_layout(EntryPoint& ep) {
    std::string dims;
    static const char* axis = "xyz";
    for (int k = 0; k < 3; ++k) {
        if (const Expr* size = entry_.wg_expr[k]) {
            // glslang can only tie a dimension to one specialization constant; the SPIR-V
            // stage replaces this placeholder with the expression written below.
            dims += fmt::format("{}local_size_{}_id = {}, local_size_{} = {}", k ? ", " : "", axis[k],
                                glsl_spec_id(kWorkgroupSizePlaceholderId + k), axis[k], ep.workgroup_size[k]);
            workgroup_size_program(k, size);
        } else if (Decl* ov = entry_.wg_override[k]) {
            // The size without a pipeline value is the override's default, which glslang
            // would otherwise take as 1.
            ep.workgroup_size_overrides[k] = ov->name;
            dims += fmt::format("{}local_size_{}_id = {}, local_size_{} = {}", k ? ", " : "", axis[k], glsl_spec_id(*ov->id),
                                axis[k], ep.workgroup_size[k]);
        } else {
            dims += fmt::format("{}local_size_{} = {}", k ? ", " : "", axis[k], ep.workgroup_size[k]);
        }
    }
    return "layout(" + dims + ") in;\n";
}

bool Emitter::f16_enabled() const {
    return m_.has_enable("f16");
}

void Emitter::workgroup_size_program(int axis, const Expr* size) {
    std::string tokens;
    if (!size_tokens(size, tokens)) {
        error(size->pos, "this workgroup size expression is not supported; use +, -, *, /, %, shifts and bit operators on overrides and constants");
        return;
    }
    // The tokens are in postfix order and carry real ids rather than the renumbered ones. If the x
    // size is n * 2, where n is an override with id 3 and default 4, the line reads "//
    // kx_workgroup_size 0 s3:4 c2 *".
    workgroup_programs_ += fmt::format("// kx_workgroup_size {}{}\n", axis, tokens);
}

bool Emitter::size_tokens(const Expr* e, std::string& out) {
    const Type* t = e->type;
    bool is_signed = t && t->kind == TypeKind::I32;
    if (e->value && t && t->is_scalar()) {
        out += fmt::format(" c{}", static_cast<uint32_t>(e->value->i));
        return true;
    }
    switch (e->kind) {
        case ExprKind::Paren: return size_tokens(e->args[0].get(), out);
        case ExprKind::Ident: {
            Decl* d = e->decl;
            if (!d || d->kind != DeclKind::Override) return false;
            uint32_t def = d->value ? static_cast<uint32_t>(d->value->i) : 1u;
            if (!d->derived_default) {
                out += fmt::format(" s{}:{}", *d->id, def);
                return true;
            }
            // The pipeline's value when it gives one, else the initializer.
            out += fmt::format(" b{} s{}:{}", *d->id + kGivenFlagIdBase, *d->id, def);
            // The closing ? follows three operands: the flag, the override's own value and
            // whatever tokens the initializer produces here.
            if (!size_tokens(d->init.get(), out)) return false;
            out += " ?";
            return true;
        }
        case ExprKind::Call:
            // Conversion between i32 and u32 leaves the 32 bits as they are, so it adds no token;
            // a source that is not an integer is refused.
            if (e->call != CallKind::Convert || !e->args[0]->type || !is_integer_scalar(e->args[0]->type)) return false;
            return size_tokens(e->args[0].get(), out);
        case ExprKind::Binary: {
            static const std::set<std::string, std::less<>> ops = {"+", "-", "*", "/", "%", "<<", ">>", "&", "|", "^"};
            if (!ops.count(e->name)) return false;
            if (!size_tokens(e->args[0].get(), out) || !size_tokens(e->args[1].get(), out)) return false;
            // Of the accepted operators only these three give different bits for signed and
            // unsigned operands, so they alone carry the i.
            out += " " + e->name + (is_signed && (e->name == "/" || e->name == "%" || e->name == ">>") ? "i" : "");
            return true;
        }
        default: return false;
    }
}

void Emitter::collect_reachable(Decl* f) {
    if (std::find(functions_.begin(), functions_.end(), f) != functions_.end()) return;
    // Stops the descent on a call cycle, where f is already being visited but is not yet listed.
    if (visiting_.count(f)) return;
    visiting_.insert(f);
    for (Decl* c : f->callees) collect_reachable(c);
    functions_.push_back(f);  // callees first
    for (Decl* g : f->globals)
        if (std::find(globals_.begin(), globals_.end(), g) == globals_.end()) globals_.push_back(g);
}

void Emitter::collect_override_reads() {
    // Gathered apart from globals_, since adding to that vector while looping over it could
    // invalidate the loop's iterators.
    std::vector<Decl*> read;
    for (Decl* g : globals_) {
        if (g->kind == DeclKind::Override && g->derived_default) overrides_read(g->init.get(), read);
        for (const Type* t = g->type; t && t->kind == TypeKind::Array; t = t->elem) overrides_read(t->count_expr, read);
    }
    for (Decl* d : read)
        if (std::find(globals_.begin(), globals_.end(), d) == globals_.end()) globals_.push_back(d);
}

void Emitter::name_module_decls() {
    // These overrides have to join globals_ before the reordering below, which keeps just what the
    // list holds by then.
    collect_override_reads();
    for (auto& d : m_.decls) {
        d->glsl_name = glsl_identifier(d->name);
        module_names_.insert(d->glsl_name);
    }
    // Module order keeps the GLSL stable whatever order the functions referenced them in.
    std::vector<Decl*> ordered;
    for (auto& d : m_.decls)
        if (std::find(globals_.begin(), globals_.end(), d.get()) != globals_.end()) ordered.push_back(d.get());
    globals_ = ordered;
}

// Gives real ids small consecutive numbers in order of first request. If 1200 and then 7 are asked
// for, they become 0 and 1, and spec_id_line writes "// kx_spec_ids 1200 7", where the position is
// the GLSL id. The list may therefore grow but must not be reordered.
uint32_t Emitter::glsl_spec_id(uint32_t real) {
    auto it = std::find(spec_ids_.begin(), spec_ids_.end(), real);
    if (it != spec_ids_.end()) return static_cast<uint32_t>(it - spec_ids_.begin());
    spec_ids_.push_back(real);
    return static_cast<uint32_t>(spec_ids_.size() - 1);
}

std::string Emitter::spec_id_line() const {
    if (spec_ids_.empty()) return {};
    std::string s = "// kx_spec_ids";
    for (uint32_t id : spec_ids_) s += fmt::format(" {}", id);
    return s + "\n";
}

// Gives the first axis if the override sizes several, and -1 if it sizes none.
int Emitter::workgroup_axis(const Decl* g) const {
    for (int k = 0; k < 3; ++k)
        if (entry_.wg_override[k] == g) return k;
    return -1;
}

EntryPoint emit_entry_point(Program& module, Decl& entry, Diagnostics& diags) {
    return Emitter(module, entry, diags).run();
}

}  // namespace kestrum::wgsl
