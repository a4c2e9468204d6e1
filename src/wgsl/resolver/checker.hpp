#pragma once
// The resolver's working state while it checks one module: scopes, the function being
// checked, and the rules of WGSL as member functions, one file per part of the language
// (module scope, types, statements, expressions, calls, built-in functions).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wgsl/ast.hpp"
#include "wgsl/diagnostics.hpp"
#include "wgsl/resolver/builtin_table.hpp"
#include "wgsl/resolver/const_eval.hpp"
#include "wgsl/resolver/resolver.hpp"

namespace kestrum::wgsl {

class Checker {
public:
    Checker(Program& m, Diagnostics& d) : m_(m), d_(d), T(m.types) {}

    void run();

private:
    // --- errors ---------------------------------------------------------------------------
    std::nullptr_t error(SourcePos p, std::string msg);
    bool failed() const { return d_.failed(); }

    // --- lookup ---------------------------------------------------------------------------
    Decl* lookup(const std::string& name);

    void declare_local(Decl* d);

    void use_global(Decl* d);

    static bool is_predeclared_name(const std::string& n);

    // --- types ----------------------------------------------------------------------------
    const Type* scalar_named(const std::string& n, SourcePos p);

    // vec3f, vec2u, mat4x4f, mat3x3h, ...
    const Type* predeclared_alias(const std::string& n, SourcePos p);

    static bool is_vec_name(const std::string& n);
    static bool is_mat_name(const std::string& n);

    std::optional<uint64_t> const_uint(Expr* e, const char* what);

    const Type* resolve_type(Expr* e);

    AddressSpace space_from(Expr* e);

    Access access_from(Expr* e);

    // --- module-scope declarations ---------------------------------------------------------
    void ensure(Decl* d);

    std::optional<uint64_t> attr_uint(const Attribute& a);

    void struct_decl(Decl* d);

    std::string builtin_name(const Attribute& a);

    void const_decl(Decl* d);

    // The type of a module-scope initializer that must be a constant: the declared type, or
    // the initializer's own type made concrete.
    const Type* constant_initializer(Decl* d, const Type* declared, const char* not_constant);

    void override_decl(Decl* d);

    void global_var(Decl* d);

    static bool contains_atomic(const Type* t);

    void assign_override_ids();

    void check_bindings();

    // --- functions ------------------------------------------------------------------------
    void signature(Decl* f);

    // A workgroup size given by an integer override constant (the pipeline sets it).
    Decl* override_dimension(Expr* e);

    void io_attributes(std::vector<Attribute>& attrs, Decl& d);

    void entry_param(Decl* f, Decl* p);

    void function_body(Decl* f);

    // --- statements -----------------------------------------------------------------------
    void block(Stmt* s, bool same_scope = false);

    void statement(Stmt* s);

    void const_assert(Expr* e, SourcePos p);

    void condition(Expr* e, const char* what);

    void local_decl(Decl* d);

    bool writable(Expr* e);

    void assign(Stmt* s);

    void compound_assign(Stmt* s);

    void switch_stmt(Stmt* s);

    void return_stmt(Stmt* s);

    // --- conversions ------------------------------------------------------------------------
    const Type* default_type(const Type* t);

    const Type* with_scalar(const Type* t, const Type* s);

    // Gives an abstract expression a concrete type of the same shape.
    bool concretize(Expr* e, const Type* target);

    // Can an abstract type convert to `target`?
    static bool abstract_converts(const Type* from, const Type* to);

    bool assignable(Expr* e, const Type* target, const char* what);

    // Makes the scalar types of two operands agree (abstract operands follow concrete ones).
    void unify(Expr* a, Expr* b);

    // Abstract int to abstract float keeps the expression abstract.
    void convert_abstract(Expr* e, const Type* target);

    // --- expressions ------------------------------------------------------------------------
    const Type* set(Expr* e, const Type* t);

    const Type* expr(Expr* e);

    const Type* literal(Expr* e);

    const Type* ident(Expr* e);

    const Type* unary(Expr* e);

    const Type* binary(Expr* e);

    const Type* binary_types(Expr* e, Expr* a, Expr* b);

    // The type an index or member access looks into; pointers are looked through, and the
    // access inherits the memory of its base.
    const Type* access_base(Expr* e, Expr* base, bool& via_ptr);

    const Type* index(Expr* e);

    const Type* member(Expr* e);

    // --- calls ------------------------------------------------------------------------------
    bool is_builtin_function(const std::string& n);

    const Type* call(Expr* e, bool statement);

    const Type* user_call(Expr* e, Decl* f, bool statement);

    bool reaches(Decl* from, Decl* target);

    const Type* arg_type(Expr* e, size_t k) { return e->args[k]->type; }

    bool arg_count(Expr* e, size_t lo, size_t hi);

    // Makes the given arguments share one scalar type; abstract ones become concrete
    // (float when `want_float`). Returns that scalar type.
    const Type* unify_args(Expr* e, std::initializer_list<size_t> idx, bool want_float);

    bool same_shape(Expr* e, size_t a, size_t b);

    const Type* numeric_arg(Expr* e, size_t k, bool float_only, bool allow_int = true);

    const Type* pointer_arg(Expr* e, size_t k);

    const Type* fold_result(Expr* e, const Type* t);

    // Result structures of built-in functions, one per member type list.
    const Type* builtin_struct(const std::string& base, const Type* t, std::initializer_list<std::pair<const char*, const Type*>> members);

    const Type* builtin(Expr* e);

    const Type* bitcast(Expr* e);

    const Type* texture_builtin(Expr* e);

    // --- constructors -----------------------------------------------------------------------
    const Type* construct_inferred(Expr* e);

    const Type* construct(Expr* e, const Type* t);

    // A constant matrix holds its columns, given as columns or as components column by column.
    const Type* matrix_value(Expr* e, const Type* t, const Type* column_type);

    const Type* composite_value(Expr* e, const Type* t, bool flatten);

    const Type* conversion(Expr* e, const Type* t);

    Program& m_;
    Diagnostics& d_;
    TypeTable& T;
    std::map<std::string, Decl*> globals_;
    std::map<Decl*, int> state_;
    std::vector<std::map<std::string, Decl*>> scopes_;
    std::map<std::string, const Type*> builtin_structs_;
    Decl* fn_ = nullptr;
    int loop_depth_ = 0;
    int switch_depth_ = 0;
    bool in_continuing_ = false;
    bool f16_ = false;
    bool override_arrays_allowed_ = false;
};

}  // namespace kestrum::wgsl
