#pragma once
// The GLSL writer's working state for one entry point: what it reaches, the GLSL written so
// far in its sections, and the helpers it needs; the member functions live one file per part
// (module-scope declarations, types, uniform layout, statements, expressions, built-ins,
// helpers, the entry point's main).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wgsl/ast.hpp"
#include "wgsl/diagnostics.hpp"
#include "wgsl/reflection.hpp"
#include "wgsl/resolver/resolver.hpp"
#include "wgsl/wgsl.hpp"
#include "wgsl/writer/glsl_writer.hpp"

namespace kestrum::wgsl {

// A float literal in GLSL (f16 ones through a float16_t constructor).
std::string float_text(double v, bool f16);
// The GLSL value of a WGSL built-in input, or null for an output-only one.
const char* builtin_input(const std::string& b);
const char* image_format(const std::string& f);
const char* texture_dim_glsl(int dim);

struct LoopContext {
    const Stmt* continuing = nullptr;  // null: plain GLSL loop
    int switch_depth = 0;
};

class Emitter {
public:
    Emitter(Program& m, Decl& entry, Diagnostics& d) : m_(m), entry_(entry), d_(d) {}

    EntryPoint run();

private:
    std::string workgroup_layout(EntryPoint& ep);

    bool f16_enabled() const;
    void error(SourcePos p, std::string msg) { d_.error(p, std::move(msg)); }

    // A workgroup size computed from overrides, as a comment line the SPIR-V stage reads:
    // "// kx_workgroup_size <axis> <tokens>", tokens in postfix order.
    void workgroup_size_program(int axis, const Expr* size);

    bool size_tokens(const Expr* e, std::string& out);

    // --- reachability ------------------------------------------------------------------------
    void collect_reachable(Decl* f);

    // Overrides reached only through other overrides' initializers or array sizes.
    void collect_override_reads();

    void name_module_decls();

    // --- types -------------------------------------------------------------------------------
    std::string scalar_glsl(const Type* t);

    std::string vec_prefix(const Type* s);

    std::string type(const Type* t);

    // The element count of a fixed-size array as a uint expression.
    std::string array_count_text(const Type* t);

    std::string decl_text(const Type* t, const std::string& name);

    // The declaration of a WGSL const array or struct: a variable initialised with its value,
    // not a GLSL const. glslang indexes a const array at a runtime index through a fresh copy
    // of the whole array at every access, which the software driver keeps in memory; a variable
    // is filled once where it is declared, and constant indices still fold.
    std::string table_decl_text(const Decl* d);

    struct GlslMember {
        std::string text;       // declaration
        int wgsl_index = -1;    // -1: padding
        std::string pad_zero;   // zero value of a padding member
    };

    std::map<const Type*, std::vector<GlslMember>> struct_members_;

    std::string struct_name(const Type* t);

    const std::vector<GlslMember>& members_of(const Type* t);

    // Members in GLSL order, with padding where WGSL's offsets (from @size/@align) differ
    // from what std430 would choose on its own.
    std::vector<GlslMember> layout_members(const Type* t);

    // std140 places members differently from std430; a uniform struct must come out the same.
    void check_std140(const Type* t, SourcePos where);

    // --- uniform buffers holding matrices with columns closer than 16 bytes ------------------
    // std140 would put every matrix column 16 bytes apart, where WGSL packs them (8 bytes for
    // 2-row f32 columns). The uniform block holds such matrices as their column vectors, and
    // main copies the whole variable once into a private variable of the WGSL type.
    static bool needs_std140_form(const Type* t);

    std::string column_members(const Type* mat, const std::string& name);

    std::string columns_to_matrix(const Type* mat, const std::string& prefix);

    // The GLSL type that holds `t` inside the uniform block; defines it and its conversion.
    std::string std140_type(const Type* t);

    std::string std140_decl(const Type* t, const std::string& name);

    // Statements that set `dst` (of type t) from `src` (its uniform-block form).
    std::string converted(const Type* t, const std::string& dst, const std::string& src, int depth);

    void uniform_copy(Decl* g, const Binding& b);

    std::string zero(const Type* t);

    std::string struct_ctor(const Type* t, const std::vector<std::string>& parts);

    std::string literal(const ConstValue& v, const Type* t);

    // --- module-scope declarations -------------------------------------------------------------
    void global(Decl* g, EntryPoint& ep);

    // An override whose default is computed from other overrides: the pipeline's value when
    // it gives one (it then also sets the flag), else the initializer evaluated with theirs.
    void derived_override(Decl* g, EntryPoint& ep);

    // glslang takes constant ids only up to about 2000, while WGSL allows any below 65536 and
    // the compiler adds its own above: the GLSL numbers them from 0, and a comment line
    // "// kx_spec_ids <id of 0> <id of 1> ..." tells the SPIR-V stage the real ones.
    uint32_t glsl_spec_id(uint32_t real);

    std::string spec_id_line() const;

    // The workgroup dimension this override sets in the entry point, or -1.
    int workgroup_axis(const Decl* g) const;

    void buffer_var(Decl* g, EntryPoint& ep);

    void handle_var(Decl* g, EntryPoint& ep);

    // --- helpers ---------------------------------------------------------------------------------
    void helper(const std::string& key, const std::function<std::string()>& text);

    // Runs a scalar helper on every component of a vector.
    std::string per_component(const std::string& name, const Type* rt, const std::vector<const Type*>& ats);

    std::string int_div_helper(const Type* t, bool rem);

    std::string float_rem_helper(const Type* t);

    std::string f2i_helper(const Type* to, const Type* from);

    // --- functions -------------------------------------------------------------------------------
    void function(Decl* f);

    std::string local_name(const std::string& wgsl);

    void line(const std::string& s);

    bool is_float_valued(const Type* t) { return t && scalar_of(t) && is_float_scalar(scalar_of(t)); }

    bool holds_floats(const Type* t) {
        if (t && t->kind == TypeKind::Array) return holds_floats(t->elem);
        if (t && t->kind == TypeKind::Struct)
            return std::any_of(t->members.begin(), t->members.end(), [&](const StructMember& m) { return holds_floats(m.type); });
        return is_float_valued(t);
    }

    // Float values computed in an expression are kept from being fused into multiply-adds.
    // Struct and array locals holding floats are precise too, and a struct from a call reaches
    // any other variable through a precise temporary (see assign): when a plain struct variable
    // set from a call with arguments is read both into a precise variable and into a plain one,
    // glslang's precise propagation runs away (gigabytes within seconds, until the process dies).
    std::string precise_prefix(const Type* t) { return holds_floats(t) ? "precise " : ""; }

    void var_decl(Decl* d);

    void zero_array_loop(const std::string& target, const Type* t, const std::string& start, const std::string& step);

    void block(const Stmt* s);

    void stmt(const Stmt* s);

    void assign(const std::string& lhs, const Expr* rhs, const Type* t);

    std::string compound(const Stmt* s);

    void if_stmt(const Stmt* s, const std::string& prefix);

    void loop_body(const Stmt* body, const Stmt* continuing);

    void emit_continuing(const Stmt* continuing);

    static bool has_break_if(const Stmt* continuing);

    void continue_stmt(const Stmt* s);

    void for_stmt(const Stmt* s);

    // "[[unroll]] " where the loop should be unrolled (see loop_unroll.hpp), else nothing.
    std::string unroll_hint(bool unroll);

    // A for-loop update is one GLSL expression.
    void simple_update(const Stmt* u, std::string& text);

    void switch_stmt(const Stmt* s);

    // --- expressions -----------------------------------------------------------------------------
    std::string ex(const Expr* e);

    std::string ident(const Expr* e);

    std::string unary(const Expr* e);

    std::string shift_amount(const Expr* b, const std::string& text);

    std::string binary(const Expr* e);

    std::string splat_to(const std::string& text, const Type* from, const Type* to);

    std::string binop(const std::string& op, const std::string& l, const std::string& r, const Type* lt, const Type* rt,
                      const Type* result);

    std::string index(const Expr* e);

    std::string member(const Expr* e);

    std::string args_text(const Expr* e, size_t from = 0);

    std::string call(const Expr* e);

    std::string construct(const Expr* e);

    std::string convert(const Expr* e);

    std::string bitcast(const Expr* e);

    std::string builtin(const Expr* e);

    std::string sampler_type(const Type* t, bool shadow);

    std::string texture_call(const Expr* e);

    // --- entry point -----------------------------------------------------------------------------
    std::string input_value(const Type* t, const std::string& builtin, std::optional<uint32_t> loc, bool flat,
                            const std::string& name, EntryPoint& ep);

    void output_value(const Type* t, const std::string& builtin, std::optional<uint32_t> loc, bool flat,
                      const std::string& name, const std::string& value, EntryPoint& ep);

    void entry_wrapper(EntryPoint& ep);

    Program& m_;
    Decl& entry_;
    Diagnostics& d_;
    std::vector<Decl*> functions_;
    std::vector<Decl*> globals_;
    std::set<Decl*> visiting_;
    std::set<std::string> module_names_;
    std::set<std::string> fn_names_;
    std::set<const Type*> emitted_structs_;
    std::set<std::string> helper_keys_;
    std::map<const Decl*, std::string> var_access_;
    std::set<const Decl*> flattened_;
    std::vector<Decl*> private_inits_;
    std::vector<Decl*> workgroup_vars_;
    std::vector<LoopContext> loops_;
    std::string structs_, globals_text_, helpers_, functions_text_, main_text_, main_body_;
    std::string* out_ = nullptr;
    int indent_ = 0;
    Decl* fn_ = nullptr;
    bool uses_f16_ = false;
    bool uses_unroll_ = false;  // a loop carries [[unroll]]
    bool allow_flattened_ = false;
    bool hoist_indices_ = false;
    bool constant_context_ = false;  // writing an override expression: plain operators only
    std::set<const Decl*> emitted_overrides_;
    std::string derived_inits_, workgroup_programs_;
    std::vector<uint32_t> spec_ids_;
    std::string uniform_copies_;
    std::set<std::string> std140_done_;
    int temp_count_ = 0;
    std::map<const Decl*, std::string> pointer_text_;
};

}  // namespace kestrum::wgsl
