#pragma once
// Syntax tree of a WGSL module, with the slots the checker fills in (types, constant
// values, what a name refers to). The tree owns its nodes; types live in a TypeTable.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wgsl/diagnostics.hpp"

namespace kestrum::wgsl {


struct Decl;

enum class TypeKind {
    Void, Bool, AbstractInt, AbstractFloat, I32, U32, F32, F16,
    Vector, Matrix, Array, Struct, Atomic, Pointer, Sampler, ComparisonSampler, Texture,
};

enum class AddressSpace { None, Function, Private, Workgroup, Uniform, Storage, Handle };
enum class Access { None, Read, Write, ReadWrite };

enum class TextureKind { Sampled, Multisampled, Depth, DepthMultisampled, Storage };

struct StructMember {
    std::string name;
    const struct Type* type = nullptr;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t align = 0;
    std::optional<uint32_t> location;
    std::string builtin;
    bool flat = false;
    SourcePos pos;
};

struct Type {
    TypeKind kind = TypeKind::Void;
    const Type* elem = nullptr;   // vector/matrix/array component, atomic/pointer target, texture sample type
    uint32_t count = 0;           // vector size, matrix columns, array length (0 = runtime-sized)
    uint32_t rows = 0;            // matrix rows
    // Arrays sized by an override expression (workgroup variables only): the expression;
    // `count` then holds its value with the overrides' defaults.
    const struct Expr* count_expr = nullptr;
    // Structs
    std::string name;
    std::vector<StructMember> members;
    bool builtin_struct = false;  // result structs of built-in functions
    // Pointers
    AddressSpace space = AddressSpace::None;
    Access access = Access::None;
    // Textures
    TextureKind texture_kind = TextureKind::Sampled;
    int dim = 0;                  // TextureDimension value
    std::string format;           // storage texture texel format

    bool is_scalar() const {
        return kind == TypeKind::Bool || kind == TypeKind::AbstractInt || kind == TypeKind::AbstractFloat ||
               kind == TypeKind::I32 || kind == TypeKind::U32 || kind == TypeKind::F32 || kind == TypeKind::F16;
    }
};

// Interns types so that equal types are the same pointer.
class TypeTable {
public:
    TypeTable();
    const Type* scalar(TypeKind k) const;
    const Type* vec(uint32_t n, const Type* elem);
    const Type* mat(uint32_t cols, uint32_t rows, const Type* elem);
    const Type* array(const Type* elem, uint32_t count);
    const Type* override_array(const Type* elem, const struct Expr* count_expr, uint32_t default_count);
    const Type* atomic(const Type* elem);
    const Type* pointer(AddressSpace space, const Type* elem, Access access);
    const Type* texture(TextureKind kind, int dim, const Type* sample, const std::string& format, Access access);
    const Type* sampler(bool comparison) const;
    Type* new_struct(const std::string& name);

private:
    const Type* intern(Type t);
    std::deque<Type> storage_;
    std::map<std::string, const Type*> index_;
    const Type* scalars_[8] = {};
    const Type* samplers_[2] = {};
};

std::string type_name(const Type* t);
bool is_float_scalar(const Type* t);    // f32, f16, abstract float
bool is_integer_scalar(const Type* t);  // i32, u32, abstract int
const Type* scalar_of(const Type* t);   // component type of a scalar, vector or matrix
bool is_abstract(const Type* t);
bool is_constructible(const Type* t);
bool is_host_shareable(const Type* t);
bool has_runtime_array(const Type* t);
uint64_t align_of(const Type* t);
uint64_t size_of(const Type* t);
uint64_t array_stride(const Type* t);

// A value known while compiling: scalars in `f`/`i`/`b`, composites in `elems`.
struct ConstValue {
    const Type* type = nullptr;
    double f = 0;
    int64_t i = 0;
    bool b = false;
    std::vector<ConstValue> elems;
};

enum class ExprKind { Literal, Ident, Unary, Binary, Call, Index, Member, Paren };

enum class CallKind { None, Function, Builtin, Construct, Convert, Bitcast };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
    ExprKind kind = ExprKind::Literal;
    SourcePos pos;
    std::string name;               // identifier, member name, operator, literal text
    std::vector<ExprPtr> targs;     // template arguments of an identifier
    std::vector<ExprPtr> args;      // operands, call arguments
    int depth = 1;
    // Filled in by the checker.
    const Type* type = nullptr;     // the value type (pointers for &x and pointer names)
    std::optional<ConstValue> value;
    Decl* decl = nullptr;           // what an identifier or user call refers to
    CallKind call = CallKind::None;
    const Type* ctor_type = nullptr;  // constructed / converted-to type
    bool is_ref = false;            // names memory (a variable or part of one)
    AddressSpace space = AddressSpace::None;
    Access access = Access::None;
    bool is_type = false;           // the expression names a type (template argument)
    const Type* named_type = nullptr;
};

enum class StmtKind {
    Block, Decl, Assign, CompoundAssign, Increment, Decrement, If, For, While, Loop, Switch,
    Break, BreakIf, Continue, Return, Discard, Call, Phony, ConstAssert, Empty,
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;

struct SwitchCase {
    std::vector<ExprPtr> selectors;
    bool is_default = false;
    StmtPtr body;
    SourcePos pos;
};

struct Stmt {
    StmtKind kind = StmtKind::Empty;
    SourcePos pos;
    std::vector<StmtPtr> body;       // block statements
    ExprPtr a, b;                    // lhs/rhs, condition, value
    std::string op;                  // compound assignment operator
    std::unique_ptr<Decl> decl;      // local declaration
    StmtPtr init, update, then, otherwise, continuing;
    std::vector<SwitchCase> cases;
};

struct Attribute {
    std::string name;
    std::vector<ExprPtr> args;
    SourcePos pos;
};

enum class DeclKind { Var, Let, Const, Override, Function, Struct, Alias, Param, ConstAssert };

struct Decl {
    DeclKind kind = DeclKind::Var;
    std::string name;
    SourcePos pos;
    std::vector<Attribute> attrs;
    ExprPtr type_expr;
    ExprPtr init;
    std::string space_name, access_name;  // var<space, access>
    // Functions
    std::vector<std::unique_ptr<Decl>> params;
    std::vector<Attribute> return_attrs;
    StmtPtr body;
    // Structs: members as parameter-like declarations
    std::vector<std::unique_ptr<Decl>> members;
    // Filled in by the checker.
    const Type* type = nullptr;
    std::optional<ConstValue> value;
    AddressSpace space = AddressSpace::None;
    Access access = Access::None;
    bool module_scope = false;
    std::optional<uint32_t> group, binding, location, id;
    std::string builtin;
    bool flat = false;
    std::string glsl_name;
    // Entry points
    int stage = -1;  // Stage value, -1 when not an entry point
    ExprPtr wg[3];
    uint32_t workgroup_size[3] = {1, 1, 1};
    Decl* wg_override[3] = {nullptr, nullptr, nullptr};
    const Expr* wg_expr[3] = {nullptr, nullptr, nullptr};  // a size computed from overrides
    // Overrides: the initializer is an override expression, so the default follows the
    // values the pipeline gives the overrides it reads.
    bool derived_default = false;
    std::vector<Decl*> callees;  // user functions called
    std::vector<Decl*> globals;  // module-scope declarations referenced directly
    bool uses_f16 = false;
};

struct Program {
    std::vector<std::unique_ptr<Decl>> decls;
    std::vector<std::string> enables;
    TypeTable types;
    bool has_enable(std::string_view extension) const;
};

}  // namespace kestrum::wgsl
