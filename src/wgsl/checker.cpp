/*
 * Checks a parsed WGSL module and writes the results into its tree: types, constant values,
 * resolved declarations and, for functions, what they call and which module-scope names they use.
 * The passes run in a fixed order: register names, check signatures, check bodies and other
 * declarations, then number the overrides and look for binding clashes. Module-scope declarations
 * are checked on demand through a state map, so source order does not matter. A checked expression
 * keeps its type in its node, and abstract constants are converted in place once a concrete type
 * is known. An error stops the work early, leaving the tree partly filled.
 */
#include "wgsl/checker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>

#include "wgsl/const_eval.hpp"

namespace kestrum::wgsl {

namespace {

// These take one argument and give back its type. They share one branch in builtin(), which turns
// abstract arguments into floats, so sin(1) has type f32, and refuses integers, bools and
// matrices. A name added here is also picked up by is_builtin_function().
const std::set<std::string, std::less<>> kFloatUnary = {
    "acos", "acosh", "asin", "asinh", "atan", "atanh", "ceil", "cos", "cosh", "degrees", "exp", "exp2",
    "floor", "fract", "inverseSqrt", "log", "log2", "quantizeToF16", "radians", "round", "saturate", "sin",
    "sinh", "sqrt", "tan", "tanh", "trunc", "dpdx", "dpdxCoarse", "dpdxFine", "dpdy", "dpdyCoarse",
    "dpdyFine", "fwidth", "fwidthCoarse", "fwidthFine"};
// Integer counterpart of the table above: an abstract argument becomes i32, vectors are accepted,
// and the result has the argument's type.
const std::set<std::string, std::less<>> kIntUnary = {"countOneBits", "countLeadingZeros", "countTrailingZeros",
                                                      "firstLeadingBit", "firstTrailingBit", "reverseBits"};
// These share the shape (pointer to atomic, value) and give the atomic's underlying i32 or u32.
// The load, store and compare-exchange functions are kept out because their argument counts or
// results differ.
const std::set<std::string, std::less<>> kAtomicRmw = {"atomicAdd", "atomicSub", "atomicMax", "atomicMin",
                                                       "atomicAnd", "atomicOr", "atomicXor", "atomicExchange"};

// One row describes one function between a u32 and a vector. The row {"unpack2x16float", false, 2,
// F32} reads as: takes a u32, gives a vec2<f32>. builtin() derives the whole check from the row,
// so a new function of this shape needs no code there.
struct PackInfo {
    const char* name;
    // True when the vector is the argument and the u32 the result, false for the opposite
    // direction.
    bool pack;
    int comps;  // vector size of the unpacked side
    TypeKind comp;
};
const PackInfo kPacks[] = {
    {"pack4x8snorm", true, 4, TypeKind::F32},    {"pack4x8unorm", true, 4, TypeKind::F32},
    {"pack2x16snorm", true, 2, TypeKind::F32},   {"pack2x16unorm", true, 2, TypeKind::F32},
    {"pack2x16float", true, 2, TypeKind::F32},   {"unpack4x8snorm", false, 4, TypeKind::F32},
    {"unpack4x8unorm", false, 4, TypeKind::F32}, {"unpack2x16snorm", false, 2, TypeKind::F32},
    {"unpack2x16unorm", false, 2, TypeKind::F32}, {"unpack2x16float", false, 2, TypeKind::F32},
    {"pack4xI8", true, 4, TypeKind::I32},        {"pack4xU8", true, 4, TypeKind::U32},
    {"unpack4xI8", false, 4, TypeKind::I32},     {"unpack4xU8", false, 4, TypeKind::U32},
};

// This list decides which names are sent to texture_builtin(), where the argument rules live. A
// name added here also needs a branch there, otherwise calls to it end in an error.
const char* const kTextureFunctions[] = {
    "textureSample", "textureSampleLevel", "textureSampleBias", "textureSampleGrad", "textureSampleCompare",
    "textureSampleCompareLevel", "textureSampleBaseClampToEdge", "textureLoad", "textureStore",
    "textureDimensions", "textureNumLevels", "textureNumLayers", "textureNumSamples", "textureGather",
    "textureGatherCompare"};

bool is_texture_function(const std::string& n) {
    for (auto* f : kTextureFunctions)
        if (n == f) return true;
    return false;
}

// Gives the number stored in Type::dim, or 0 for an unknown suffix. Callers must test for 0 and
// also refuse the numbers their kind of texture does not have, as resolve_type() does with 1 and 6
// for depth textures.
int dim_from_suffix(const std::string& s) {
    if (s == "1d") return 1;
    if (s == "2d") return 2;
    if (s == "2d_array") return 3;
    if (s == "cube") return 4;
    if (s == "cube_array") return 5;
    if (s == "3d") return 6;
    return 0;
}

// The array layer is not counted, since it is passed as an argument of its own: 2d_array gives 2
// and cube_array gives 3. Cube textures take a direction, hence three components like 3d.
int coord_count(int dim) {
    switch (dim) {
        case 1: return 1;
        case 2: case 3: return 2;
        default: return 3;
    }
}

// For 2d_array and cube_array, texture_builtin() expects an integer array index right after the
// coordinates.
bool is_array_dim(int dim) { return dim == 3 || dim == 5; }

// The spellings accepted as first template argument of a storage texture. The channel type is not
// stored here but read from the name by texel_channel(), so a new entry has to follow the same
// spelling.
const std::set<std::string, std::less<>> kTexelFormats = {
    "rgba8unorm", "rgba8snorm", "rgba8uint", "rgba8sint", "rgba16uint", "rgba16sint", "rgba16float",
    "r32uint", "r32sint", "r32float", "rg32uint", "rg32sint", "rg32float", "rgba32uint", "rgba32sint",
    "rgba32float", "bgra8unorm", "r8unorm", "r16float", "rg16float", "rg8unorm"};

// Works from the spelling alone: rgba16uint gives u32, r32sint gives i32, and rgba8unorm or
// r32float fall through to f32. The normalized formats reach the last line because "unorm" and
// "snorm" contain neither search text.
TypeKind texel_channel(const std::string& f) {
    if (f.find("uint") != std::string::npos) return TypeKind::U32;
    if (f.find("sint") != std::string::npos) return TypeKind::I32;
    return TypeKind::F32;
}

// Built only from literals, constants and override constants: no variables, no user functions.
bool is_override_expression(const Expr* e) {
    // A folded value settles the question whatever the expression looks like, so its operands need
    // no walk. The expression must have been checked before, because the tests below read decl and
    // call.
    if (e->value) return true;
    switch (e->kind) {
        case ExprKind::Literal: return true;
        case ExprKind::Ident:
            // A let, a variable or a parameter makes the whole expression fail the test, even when
            // its own initializer was constant.
            return e->decl && (e->decl->kind == DeclKind::Const || e->decl->kind == DeclKind::Override);
        case ExprKind::Call:
            // User functions and bitcast are refused here; built-in functions, constructors and
            // conversions go on to have their arguments tested.
            if (e->call != CallKind::Builtin && e->call != CallKind::Construct && e->call != CallKind::Convert) return false;
            break;
        case ExprKind::Unary:
            // Both operators deal with memory, which an override expression cannot name.
            if (e->name == "&" || e->name == "*") return false;
            break;
        default: break;
    }
    // Binary, parenthesised, index and member expressions also arrive here. With an override N,
    // `(N + 1) * 2` passes, while `N + x` fails when x is a variable.
    for (auto& a : e->args)
        if (!is_override_expression(a.get())) return false;
    return true;
}

// The value of an override expression when every override keeps its default; none when an
// override without default is read or the arithmetic fails.
std::optional<ConstValue> value_with_defaults(const Expr* e) {
    if (e->value) return e->value;
    // Operands come first, and one unknown operand makes the result unknown. For `N * 2` where N
    // defaults to 8 the operands are 8 and 2, and the fold below gives 16. An override without a
    // default ends the walk here.
    std::vector<ConstValue> args;
    for (auto& a : e->args) {
        auto v = value_with_defaults(a.get());
        if (!v) return std::nullopt;
        args.push_back(std::move(*v));
    }
    switch (e->kind) {
        // ident() leaves the expression's value empty for an override, so the default has to be
        // fetched from the declaration. It is empty there when the override has no initializer or
        // its default could not be computed.
        case ExprKind::Ident: return e->decl && e->decl->kind == DeclKind::Override ? e->decl->value : std::nullopt;
        case ExprKind::Paren: return args[0];
        case ExprKind::Unary: {
            // The type stored by the checker is passed along, so the default is computed in the
            // type the expression has. A failed fold gives none instead of a diagnostic, because
            // it concerns the defaults and not the values a pipeline may supply.
            auto v = fold_unary(e->name, args[0], e->type);
            return v ? std::optional<ConstValue>(std::move(*v)) : std::nullopt;
        }
        case ExprKind::Binary: {
            auto v = fold_binary(e->name, args[0], args[1], e->type);
            return v ? std::optional<ConstValue>(std::move(*v)) : std::nullopt;
        }
        case ExprKind::Call: {
            // Of the constructors, just the one-argument scalar form such as `u32(N)` is
            // evaluated. Vectors and other composites give none through the next test.
            if ((e->call == CallKind::Convert || e->call == CallKind::Construct) && e->type->is_scalar() && args.size() == 1) {
                auto v = convert_value_explicit(args[0], e->type);
                return v ? std::optional<ConstValue>(std::move(*v)) : std::nullopt;
            }
            if (e->call != CallKind::Builtin) return std::nullopt;
            // fold_builtin takes pointers to the arguments. They point into args, so args must not
            // grow after this loop.
            std::vector<const ConstValue*> ptrs;
            for (auto& v : args) ptrs.push_back(&v);
            return fold_builtin(e->name, ptrs, e->type);
        }
        default: return std::nullopt;
    }
}

}  // namespace

// Collects the overrides an expression depends on, directly or through the defaults of other
// overrides. If b is declared as `a * 2`, then `b + 1` yields b followed by a. The expression must
// have been checked, since decl is what identifies an override. New entries are appended to out,
// and those already present are not repeated.
void overrides_read(const Expr* e, std::vector<Decl*>& out) {
    if (!e) return;
    if (e->kind == ExprKind::Ident && e->decl && e->decl->kind == DeclKind::Override) {
        Decl* d = e->decl;
        // Besides keeping the list free of duplicates, this stops the walk from going through the
        // same initializer twice.
        if (std::find(out.begin(), out.end(), d) != out.end()) return;
        out.push_back(d);
        // A default that is not derived was folded to a constant, so its initializer reads no
        // override and need not be walked.
        if (d->derived_default) overrides_read(d->init.get(), out);
        return;
    }
    for (auto& a : e->args) overrides_read(a.get(), out);
}

namespace {

// One instance checks one module through run(). The methods share the scope stack, the function
// being checked and the state of module-scope declarations. A method that returns a type gives
// null when its check fails, and callers pass that null upwards without a second message. The
// Program and the Diagnostics are held by reference and have to outlive the checker.
class Checker {
public:
    // T refers to the program's own type table, so the type pointers written into the tree live as
    // long as the tree does.
    Checker(Program& m, Diagnostics& d) : m_(m), d_(d), T(m.types) {}

    void run() {
        // Has to be known before a type or literal is looked at, since f16 names, the `h` suffixes
        // of types and `h` literals are refused without it.
        f16_ = std::find(m_.enables.begin(), m_.enables.end(), "f16") != m_.enables.end();
        for (auto& decl : m_.decls) {
            if (d_.failed()) return;
            Decl* dp = decl.get();
            dp->module_scope = true;
            // A const_assert has no name to register. It is evaluated in the last loop instead.
            if (dp->kind == DeclKind::ConstAssert) continue;
            // Types, functions, variables, constants and overrides share one map, so a struct and
            // a function of the same name clash too.
            if (globals_.count(dp->name)) {
                error(dp->pos, fmt::format("redeclaration of '{}'", dp->name));
                return;
            }
            if (is_predeclared_name(dp->name)) {
                // Shadowing a built-in at module scope is allowed by WGSL but we keep it simple.
            }
            globals_[dp->name] = dp;
        }
        // Signatures come before bodies because user_call() compares arguments with the parameter
        // types stored here. That is what lets a function call another one declared further down.
        for (auto& decl : m_.decls)
            if (decl->kind == DeclKind::Function && !d_.failed()) signature(decl.get());
        for (auto& decl : m_.decls) {
            if (d_.failed()) return;
            // Function bodies are checked exactly here. For the other declarations ensure() may
            // find the work already done, because an earlier declaration, signature or body
            // referred to them.
            if (decl->kind == DeclKind::Function) function_body(decl.get());
            else if (decl->kind == DeclKind::ConstAssert) const_assert(decl->init.get(), decl->pos);
            else ensure(decl.get());
        }
        // The explicit '@id' values are read while each override is checked, so the free numbers
        // are known just after the loop above.
        if (!d_.failed()) assign_override_ids();
        // Relies on the globals and callees lists, which are complete once the bodies have been
        // checked.
        if (!d_.failed()) check_bindings();
    }

private:
    // --- errors ---------------------------------------------------------------------------
    std::nullptr_t error(SourcePos p, std::string msg) {
        d_.error(p, std::move(msg));
        // A null of type nullptr_t converts to whichever pointer type the caller returns, so a
        // check can report and give up in one statement: `return error(...)`.
        return nullptr;
    }
    bool failed() const { return d_.failed(); }

    // --- lookup ---------------------------------------------------------------------------
    Decl* lookup(const std::string& name) {
        // The innermost scope is searched first, so a local hides an outer local of the same name,
        // and locals hide module-scope names.
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            auto f = it->find(name);
            if (f != it->end()) return f->second;
        }
        auto g = globals_.find(name);
        return g == globals_.end() ? nullptr : g->second;
    }

    // Looks just at the innermost scope: hiding a name of an enclosing block is allowed, declaring
    // it twice in one block is not. Parameters share a scope with the function's outermost block,
    // so a local there cannot reuse a parameter's name.
    void declare_local(Decl* d) {
        if (scopes_.empty()) return;
        auto& s = scopes_.back();
        if (s.count(d->name)) {
            error(d->pos, fmt::format("redeclaration of '{}'", d->name));
            return;
        }
        s[d->name] = d;
    }

    // Records what the function being checked refers to, once per declaration and in order of
    // first use. Outside a function there is nobody to charge the use to. Constants and overrides
    // are recorded as well as variables, so readers of the list have to filter for what they need.
    void use_global(Decl* d) {
        if (!fn_ || !d->module_scope) return;
        if (std::find(fn_->globals.begin(), fn_->globals.end(), d) == fn_->globals.end()) fn_->globals.push_back(d);
    }

    static bool is_predeclared_name(const std::string& n) {
        static const std::set<std::string, std::less<>> names = {"bool", "i32", "u32", "f32", "f16", "vec2", "vec3",
                                                                 "vec4", "array", "atomic", "ptr", "sampler"};
        return names.count(n) > 0;
    }

    // --- types ----------------------------------------------------------------------------
    const Type* scalar_named(const std::string& n, SourcePos p) {
        // A null result has two meanings: the name is not a scalar type, or it is f16 without its
        // enable. The second has already reported an error, so callers must look at failed()
        // before they try another reading of the name.
        if (n == "bool") return T.scalar(TypeKind::Bool);
        if (n == "i32") return T.scalar(TypeKind::I32);
        if (n == "u32") return T.scalar(TypeKind::U32);
        if (n == "f32") return T.scalar(TypeKind::F32);
        if (n == "f16") {
            if (!f16_) return error(p, "f16 used without 'enable f16'");
            return T.scalar(TypeKind::F16);
        }
        return nullptr;
    }

    // vec3f, vec2u, mat4x4f, mat3x3h, ...
    const Type* predeclared_alias(const std::string& n, SourcePos p) {
        auto suffix_type = [&](char c) -> const Type* {
            switch (c) {
                case 'f': return T.scalar(TypeKind::F32);
                case 'i': return T.scalar(TypeKind::I32);
                case 'u': return T.scalar(TypeKind::U32);
                case 'h':
                    if (!f16_) return error(p, "f16 used without 'enable f16'");
                    return T.scalar(TypeKind::F16);
                default: return nullptr;
            }
        };
        // Reads the name by position: in `vec3f` the digit at index 3 gives the size and the
        // letter at index 4 the component. An unknown letter such as in `vec3x` gives null without
        // an error, and the caller goes on to try other readings.
        if (n.size() == 5 && n.compare(0, 3, "vec") == 0 && n[3] >= '2' && n[3] <= '4') {
            const Type* s = suffix_type(n[4]);
            return s ? T.vec(n[3] - '0', s) : nullptr;
        }
        // In `mat2x4f` the first digit is the number of columns and the second the number of rows,
        // giving T.mat(2, 4, f32). Just `f` and `h` are let through, because matrices have no
        // integer components.
        if (n.size() == 7 && n.compare(0, 3, "mat") == 0 && n[4] == 'x' && n[3] >= '2' && n[3] <= '4' &&
            n[5] >= '2' && n[5] <= '4' && (n[6] == 'f' || n[6] == 'h')) {
            const Type* s = suffix_type(n[6]);
            return s ? T.mat(n[3] - '0', n[5] - '0', s) : nullptr;
        }
        return nullptr;
    }

    // Matches the generic names vec2, vec3 and vec4, which take their component from a template
    // argument or, in a constructor, from the arguments.
    static bool is_vec_name(const std::string& n) {
        return n.size() == 4 && n.compare(0, 3, "vec") == 0 && n[3] >= '2' && n[3] <= '4';
    }
    static bool is_mat_name(const std::string& n) {
        return n.size() == 6 && n.compare(0, 3, "mat") == 0 && n[4] == 'x' && n[3] >= '2' && n[3] <= '4' &&
               n[5] >= '2' && n[5] <= '4';
    }

    // Checks an expression that has to be a non-negative integer constant. An override does not
    // qualify, since ident() gives it a type but no value. Results are empty after an error has
    // been reported or when checking the expression failed; `what` begins the message.
    std::optional<uint64_t> const_uint(Expr* e, const char* what) {
        const Type* t = expr(e);
        if (!t) return std::nullopt;
        if (!e->value || !is_integer_scalar(t)) {
            error(e->pos, fmt::format("{} must be a constant integer expression", what));
            return std::nullopt;
        }
        if (e->value->i < 0) {
            error(e->pos, fmt::format("{} must not be negative", what));
            return std::nullopt;
        }
        return static_cast<uint64_t>(e->value->i);
    }

    const Type* resolve_type(Expr* e) {
        // Turns a type expression into an interned type, or null after an error. The name is tried
        // as a user declaration, a scalar, a short alias such as vec3f, a generic form and finally
        // a texture. Template arguments are resolved by recursion, and a struct or alias may pull
        // in further declarations through ensure().
        if (!e || failed()) return nullptr;
        if (e->kind != ExprKind::Ident) return error(e->pos, "expected a type");
        const std::string& n = e->name;
        SourcePos p = e->pos;
        auto targ_type = [&](size_t k) -> const Type* {
            if (k >= e->targs.size()) return error(p, fmt::format("'{}' needs a template argument", n));
            return resolve_type(e->targs[k].get());
        };
        auto no_targs = [&](const Type* t) -> const Type* {
            // A null type is handed on untouched, so an error reported while resolving it is not
            // followed by a second one about template arguments.
            if (t && !e->targs.empty()) return error(p, fmt::format("type '{}' takes no template arguments", n));
            return t;
        };
        // User declarations shadow predeclared names.
        if (Decl* d = lookup(n)) {
            if (d->kind == DeclKind::Struct || d->kind == DeclKind::Alias) {
                // The struct or alias may stand later in the source or not have been checked yet,
                // so its type is filled in now. A chain such as `alias A = A` comes back to the
                // same declaration and is reported there.
                ensure(d);
                return no_targs(d->type);
            }
            return error(p, fmt::format("'{}' is not a type", n));
        }
        if (const Type* s = scalar_named(n, p)) return no_targs(s);
        // Separates "not a scalar" from "f16 is not enabled". Without this the second case would
        // go on and add an unknown-type error for the same name.
        if (failed()) return nullptr;
        if (const Type* a = predeclared_alias(n, p)) return no_targs(a);
        if (failed()) return nullptr;
        if (is_vec_name(n)) {
            if (e->targs.size() != 1) return error(p, fmt::format("'{}' needs one component type", n));
            const Type* el = targ_type(0);
            if (!el) return nullptr;
            if (!el->is_scalar() || is_abstract(el)) return error(e->targs[0]->pos, "vector components must be scalars");
            return T.vec(n[3] - '0', el);
        }
        if (is_mat_name(n)) {
            if (e->targs.size() != 1) return error(p, fmt::format("'{}' needs one component type", n));
            const Type* el = targ_type(0);
            if (!el) return nullptr;
            if (el->kind != TypeKind::F32 && el->kind != TypeKind::F16)
                return error(e->targs[0]->pos, "matrix components must be f32 or f16");
            return T.mat(n[3] - '0', n[5] - '0', el);
        }
        if (n == "array") {
            if (e->targs.empty() || e->targs.size() > 2) return error(p, "'array' needs an element type and an optional size");
            const Type* el = targ_type(0);
            if (!el) return nullptr;
            // An element needs a known size, because elements lie at a fixed stride. Textures,
            // samplers and pointers are handles or references and not storable data.
            if (has_runtime_array(el) || el->kind == TypeKind::Texture || el->kind == TypeKind::Pointer ||
                el->kind == TypeKind::Sampler || el->kind == TypeKind::Void)
                return error(e->targs[0]->pos, fmt::format("'{}' cannot be an array element", type_name(el)));
            uint32_t count = 0;
            if (e->targs.size() == 2) {
                Expr* ce = e->targs[1].get();
                // The size has to be checked before its kind can be told apart, since the tests
                // below read its value and type. const_uint() visits it again, which just returns
                // the stored type.
                if (!expr(ce)) return nullptr;
                if (!ce->value && is_override_expression(ce) && is_integer_scalar(ce->type)) {
                    // global_var() turns this on while it resolves the type of a workgroup
                    // variable. Elsewhere the size would have to be known while compiling.
                    if (!override_arrays_allowed_)
                        return error(ce->pos, "only arrays in workgroup variables may be sized by an override");
                    auto v = value_with_defaults(ce);
                    // The type keeps the expression itself, and count receives the value with the
                    // defaults in place, limited to 1 through 65536. A default of 0 is stored as
                    // 1, and so is a missing default, so count cannot be mistaken for 0, which
                    // means runtime-sized.
                    return T.override_array(el, ce, static_cast<uint32_t>(std::clamp<int64_t>(v ? v->i : 1, 1, 1 << 16)));
                }
                auto c = const_uint(ce, "array size");
                if (!c) return nullptr;
                if (*c == 0) return error(e->targs[1]->pos, "array size must be greater than zero");
                if (*c > (1u << 28)) return error(e->targs[1]->pos, "array size is too large");
                count = static_cast<uint32_t>(*c);
                // The element size is 64 bits wide, so the product is too. With the largest
                // allowed count, 2^28, elements of 16 bytes come to exactly 2^32 bytes and pass,
                // while elements of 32 bytes are refused.
                if (size_of(el) * count > (uint64_t{1} << 32)) return error(e->targs[1]->pos, "array is too large");
            }
            // Without a second template argument count is still 0, which marks the array as
            // runtime-sized.
            return T.array(el, count);
        }
        if (n == "atomic") {
            const Type* el = targ_type(0);
            if (!el) return nullptr;
            if (el->kind != TypeKind::I32 && el->kind != TypeKind::U32)
                return error(e->targs[0]->pos, "atomic type must be atomic<i32> or atomic<u32>");
            return T.atomic(el);
        }
        if (n == "ptr") {
            if (e->targs.size() < 2 || e->targs.size() > 3) return error(p, "'ptr' needs an address space, a type and an optional access mode");
            AddressSpace sp = space_from(e->targs[0].get());
            if (sp == AddressSpace::None) return nullptr;
            const Type* el = targ_type(1);
            if (!el) return nullptr;
            // Without a third argument, pointers to storage and uniform memory are read-only and
            // the others are read_write. An explicit access mode replaces this choice. Access is
            // part of the interned type, so pointers that differ just in access are different
            // types.
            Access ac = sp == AddressSpace::Storage ? Access::Read : sp == AddressSpace::Uniform ? Access::Read : Access::ReadWrite;
            if (e->targs.size() == 3) {
                ac = access_from(e->targs[2].get());
                if (ac == Access::None) return nullptr;
            }
            return T.pointer(sp, el, ac);
        }
        if (n == "sampler") return no_targs(T.sampler(false));
        if (n == "sampler_comparison") return no_targs(T.sampler(true));
        // The depth and storage prefixes have to be tried before the general "texture_" branch
        // below, which would match them too and then fail to understand the rest of the name.
        if (n.rfind("texture_depth_", 0) == 0) {
            std::string rest = n.substr(14);
            if (rest == "multisampled_2d") return no_targs(T.texture(TextureKind::DepthMultisampled, 2, T.scalar(TypeKind::F32), "", Access::None));
            int dim = dim_from_suffix(rest);
            // Depth textures exist for 2d, 2d_array, cube and cube_array. The numbers 1 and 6
            // stand for 1d and 3d and are refused together with unknown suffixes.
            if (!dim || dim == 1 || dim == 6) return error(p, fmt::format("unknown type '{}'", n));
            return no_targs(T.texture(TextureKind::Depth, dim, T.scalar(TypeKind::F32), "", Access::None));
        }
        if (n.rfind("texture_storage_", 0) == 0) {
            int dim = dim_from_suffix(n.substr(16));
            // Storage textures have no cube forms, so 4 and 5 are refused here.
            if (!dim || dim == 4 || dim == 5) return error(p, fmt::format("unknown type '{}'", n));
            if (e->targs.size() != 2) return error(p, fmt::format("'{}' needs a texel format and an access mode", n));
            Expr* f = e->targs[0].get();
            if (f->kind != ExprKind::Ident || !kTexelFormats.count(f->name))
                return error(f->pos, "unknown texel format");
            Access ac = access_from(e->targs[1].get());
            if (ac == Access::None) return nullptr;
            // The component type follows from the format: texture_storage_2d<rgba16sint, write>
            // stores i32, and textureStore() then expects a vec4<i32>.
            return T.texture(TextureKind::Storage, dim, T.scalar(texel_channel(f->name)), f->name, ac);
        }
        if (n == "texture_multisampled_2d" || n.rfind("texture_", 0) == 0) {
            bool ms = n == "texture_multisampled_2d";
            // Eight is the length of "texture_", so `texture_2d_array` leaves "2d_array". The
            // multisampled name is handled apart because "multisampled_2d" is not a suffix
            // dim_from_suffix() knows.
            int dim = ms ? 2 : dim_from_suffix(n.substr(8));
            if (!dim) return error(p, fmt::format("unknown type '{}'", n));
            const Type* st = targ_type(0);
            if (!st) return nullptr;
            if (st->kind != TypeKind::F32 && st->kind != TypeKind::I32 && st->kind != TypeKind::U32)
                return error(e->targs[0]->pos, "texture sample type must be f32, i32 or u32");
            return T.texture(ms ? TextureKind::Multisampled : TextureKind::Sampled, dim, st, "", Access::None);
        }
        return error(p, fmt::format("unknown type '{}'", n));
    }

    AddressSpace space_from(Expr* e) {
        // Anything but an identifier is treated as an empty name and so ends in the error below.
        // None means to the caller that the error has been reported.
        std::string n = e->kind == ExprKind::Ident ? e->name : "";
        if (n == "function") return AddressSpace::Function;
        if (n == "private") return AddressSpace::Private;
        if (n == "workgroup") return AddressSpace::Workgroup;
        if (n == "uniform") return AddressSpace::Uniform;
        if (n == "storage") return AddressSpace::Storage;
        error(e->pos, "unknown address space");
        return AddressSpace::None;
    }

    Access access_from(Expr* e) {
        // Follows the same convention as space_from(): None is returned after an error, so a
        // caller can stop without a message of its own.
        std::string n = e->kind == ExprKind::Ident ? e->name : "";
        if (n == "read") return Access::Read;
        if (n == "write") return Access::Write;
        if (n == "read_write") return Access::ReadWrite;
        error(e->pos, "unknown access mode");
        return Access::None;
    }

    // --- module-scope declarations ---------------------------------------------------------
    void ensure(Decl* d) {
        // The state is 0 for unseen, 1 while being checked and 2 when done. Meeting state 1 means
        // the check of a declaration has led back to it, as when struct A holds a B and B holds an
        // A. The reference stays valid while nested calls add entries, because std::map does not
        // move its elements.
        int& st = state_[d];
        if (st == 2 || failed()) return;
        if (st == 1) {
            error(d->pos, fmt::format("'{}' refers to itself", d->name));
            return;
        }
        st = 1;
        // Module-scope declarations are checked outside any function's scopes.
        auto saved_scopes = std::move(scopes_);
        scopes_.clear();
        Decl* saved_fn = fn_;
        // With the scopes emptied and no current function, an initializer cannot see the locals of
        // the function that happened to mention it, and what it uses is not added to that
        // function's globals. Both are put back below, so the interrupted body continues as
        // before.
        fn_ = nullptr;
        switch (d->kind) {
            case DeclKind::Struct: struct_decl(d); break;
            case DeclKind::Alias: d->type = resolve_type(d->type_expr.get()); break;
            case DeclKind::Const: const_decl(d); break;
            case DeclKind::Override: override_decl(d); break;
            case DeclKind::Var: global_var(d); break;
            // Functions end up here when their name is used where a value is expected. Their
            // checking belongs to signature() and function_body().
            default: break;
        }
        scopes_ = std::move(saved_scopes);
        fn_ = saved_fn;
        st = 2;
    }

    std::optional<uint64_t> attr_uint(const Attribute& a) {
        if (a.args.size() != 1) {
            error(a.pos, fmt::format("attribute '{}' needs one argument", a.name));
            return std::nullopt;
        }
        // The formatted text is a temporary that lives until the end of this full expression, so
        // the pointer is valid for the whole call.
        return const_uint(a.args[0].get(), fmt::format("argument of '@{}'", a.name).c_str());
    }

    // Resolves the members in source order and lays them out: each offset is rounded up to the
    // member's alignment, then moved past its size. Members are added to the type as they are
    // finished, so after an error the type holds just the ones before it.
    void struct_decl(Decl* d) {
        Type* t = m_.types.new_struct(d->name);
        // The type object is set before the members are known. A struct that contains itself is
        // caught by the state kept in ensure(), not by a missing type.
        d->type = t;
        uint64_t offset = 0;
        std::set<std::string> names;
        for (size_t k = 0; k < d->members.size(); ++k) {
            Decl* md = d->members[k].get();
            const Type* mt = resolve_type(md->type_expr.get());
            if (!mt) return;
            if (!names.insert(md->name).second) {
                error(md->pos, fmt::format("duplicate member '{}'", md->name));
                return;
            }
            // Also true for a member that is a struct ending in a runtime-sized array, so such a
            // struct has to come last as well. Nothing could be given an offset after it.
            if (has_runtime_array(mt) && k + 1 != d->members.size()) {
                error(md->pos, "a runtime-sized array must be the last member");
                return;
            }
            if (mt->kind == TypeKind::Pointer || mt->kind == TypeKind::Texture || mt->kind == TypeKind::Sampler ||
                mt->kind == TypeKind::ComparisonSampler) {
                error(md->pos, fmt::format("'{}' cannot be a structure member", type_name(mt)));
                return;
            }
            StructMember m;
            m.name = md->name;
            m.type = mt;
            m.pos = md->pos;
            // The type's own alignment and size are the starting point. '@align' and '@size' can
            // raise them but not lower them, as the two tests below refuse smaller values.
            m.align = align_of(mt);
            m.size = size_of(mt);
            for (auto& a : md->attrs) {
                if (a.name == "align") {
                    auto v = attr_uint(a);
                    if (!v) return;
                    // For a power of two, v & (v - 1) is zero: 16 & 15 gives 0, while 12 & 11
                    // gives 8 and is refused. Zero would pass that test, so it has its own.
                    if (*v == 0 || (*v & (*v - 1)) || *v < m.align) {
                        error(a.pos, "'@align' must be a power of two no smaller than the member's alignment");
                        return;
                    }
                    m.align = *v;
                } else if (a.name == "size") {
                    auto v = attr_uint(a);
                    if (!v) return;
                    if (*v < m.size) {
                        error(a.pos, "'@size' must be at least the member's size");
                        return;
                    }
                    m.size = *v;
                } else if (a.name == "location") {
                    auto v = attr_uint(a);
                    if (!v) return;
                    m.location = static_cast<uint32_t>(*v);
                } else if (a.name == "builtin") {
                    m.builtin = builtin_name(a);
                } else if (a.name == "interpolate") {
                    // Just the choice of flat is recorded. With other arguments, or none, the
                    // member keeps flat at false.
                    m.flat = !a.args.empty() && a.args[0]->name == "flat";
                } else if (a.name != "invariant") {
                    error(a.pos, fmt::format("unknown member attribute '@{}'", a.name));
                    return;
                }
            }
            // Rounds up to the next multiple of the alignment. An f32 ends at offset 4; a
            // vec3<f32> after it has alignment 16 and size 12, so (4 + 15) / 16 * 16 places it at
            // 16 and it ends at 28. A further f32 then fits directly at 28.
            offset = (offset + m.align - 1) / m.align * m.align;
            m.offset = offset;
            offset += m.size;
            t->members.push_back(std::move(m));
        }
        if (t->members.empty()) error(d->pos, "a structure needs at least one member");
    }

    std::string builtin_name(const Attribute& a) {
        if (a.args.size() != 1 || a.args[0]->kind != ExprKind::Ident) {
            // An argument of the wrong form gives an empty name after the error. An unknown name
            // is reported but still returned, so callers have to rely on failed() and not on the
            // text they get.
            error(a.pos, "'@builtin' needs a built-in value name");
            return {};
        }
        static const std::set<std::string, std::less<>> known = {
            "global_invocation_id", "local_invocation_id", "local_invocation_index", "workgroup_id",
            "num_workgroups", "vertex_index", "instance_index", "position", "front_facing", "frag_depth",
            "sample_index", "sample_mask"};
        if (!known.count(a.args[0]->name)) error(a.args[0]->pos, fmt::format("unknown built-in value '{}'", a.args[0]->name));
        return a.args[0]->name;
    }

    // Without a declared type, a scalar or vector constant stays abstract. `const N = 4;` can then
    // serve as i32 in one place and as f32 in another, because ident() copies the value into each
    // use and the copy is converted there.
    void const_decl(Decl* d) {
        const Type* declared = d->type_expr ? resolve_type(d->type_expr.get()) : nullptr;
        if (d->type_expr && !declared) return;
        const Type* t = expr(d->init.get());
        if (!t) return;
        if (!d->init->value) {
            error(d->init->pos, fmt::format("the initializer of const '{}' is not a constant expression", d->name));
            return;
        }
        if (declared) {
            if (!assignable(d->init.get(), declared, "initializer")) return;
            t = declared;
        } else if (is_abstract(t) && (t->kind == TypeKind::Array)) {
            // Arrays are indexed at run time, so they take a concrete type now.
            concretize(d->init.get(), default_type(t));
            t = d->init->type;
        }
        d->type = t;
        // Read after the conversion above, which replaces the initializer's value, so value and
        // type belong together.
        d->value = d->init->value;
    }

    // The type of a module-scope initializer that must be a constant: the declared type, or
    // the initializer's own type made concrete.
    const Type* constant_initializer(Decl* d, const Type* declared, const char* not_constant) {
        const Type* it = expr(d->init.get());
        if (!it) return nullptr;
        if (!d->init->value) return error(d->init->pos, not_constant);
        if (declared) return assignable(d->init.get(), declared, "initializer") ? declared : nullptr;
        // Without a declared type an abstract initializer takes its default: `1` becomes i32 and
        // `1.0` becomes f32. The type is read again afterwards because the conversion replaces it
        // in the expression.
        concretize(d->init.get(), default_type(it));
        return d->init->type;
    }

    void override_decl(Decl* d) {
        const Type* declared = d->type_expr ? resolve_type(d->type_expr.get()) : nullptr;
        if (d->type_expr && !declared) return;
        for (auto& a : d->attrs) {
            if (a.name == "id") {
                auto v = attr_uint(a);
                if (!v) return;
                // Sixteen bits are available for an id, so 65535 is the largest one accepted.
                if (*v > 65535) {
                    error(a.pos, "'@id' must be below 65536");
                    return;
                }
                d->id = static_cast<uint32_t>(*v);
            } else {
                error(a.pos, fmt::format("unknown attribute '@{}' on an override", a.name));
                return;
            }
        }
        const Type* t = declared;
        if (d->init) {
            if (!expr(d->init.get())) return;
            // Separates two kinds of default. A constant one is fixed now. One that reads other
            // overrides is marked as derived and gets the value that follows from their defaults:
            // with `override a = 4;` and `override b = a * 2;`, b receives 8, but the expression
            // has to be evaluated again when the pipeline sets a.
            if (!d->init->value && is_override_expression(d->init.get())) {
                if (declared && !assignable(d->init.get(), declared, "initializer")) return;
                t = d->init->type;
                d->derived_default = true;
                d->value = value_with_defaults(d->init.get());
            } else {
                // Constant initializers are converted here, and an expression that is neither
                // constant nor made from overrides is reported with this text.
                t = constant_initializer(d, declared, "override initializers must be override expressions");
                if (!t) return;
                d->value = d->init->value;
            }
        }
        if (!t) {
            error(d->pos, "an override without initializer needs a type");
            return;
        }
        if (!t->is_scalar() || is_abstract(t)) {
            error(d->pos, "an override must have a scalar type");
            return;
        }
        // Set as the last step, so a null type tells later readers that the check did not succeed.
        d->type = t;
    }

    void global_var(Decl* d) {
        std::string sp = d->space_name;
        // Lets the array branch of resolve_type() accept an override as size while this one type
        // is resolved. It is switched off straight after, before attributes and the initializer
        // are looked at.
        override_arrays_allowed_ = sp == "workgroup";
        const Type* declared = d->type_expr ? resolve_type(d->type_expr.get()) : nullptr;
        override_arrays_allowed_ = false;
        if (d->type_expr && !declared) return;
        for (auto& a : d->attrs) {
            if (a.name == "group" || a.name == "binding") {
                auto v = attr_uint(a);
                if (!v) return;
                (a.name == "group" ? d->group : d->binding) = static_cast<uint32_t>(*v);
            } else {
                error(a.pos, fmt::format("unknown attribute '@{}' on a variable", a.name));
                return;
            }
        }
        if (sp.empty()) {
            // Textures and samplers are written without an address space and get the handle space.
            // With other types a missing address space is an error.
            if (!declared || !(declared->kind == TypeKind::Texture || declared->kind == TypeKind::Sampler ||
                               declared->kind == TypeKind::ComparisonSampler)) {
                error(d->pos, "a module-scope 'var' needs an address space");
                return;
            }
            d->space = AddressSpace::Handle;
            d->access = Access::Read;
        } else if (sp == "private") d->space = AddressSpace::Private;
        else if (sp == "workgroup") d->space = AddressSpace::Workgroup;
        else if (sp == "uniform") d->space = AddressSpace::Uniform;
        else if (sp == "storage") d->space = AddressSpace::Storage;
        else if (sp == "function") {
            error(d->pos, "'function' variables are only allowed inside functions");
            return;
        } else {
            error(d->pos, fmt::format("unknown address space '{}'", sp));
            return;
        }
        if (d->space != AddressSpace::Handle) {
            // Uniform and storage variables start as read-only, private and workgroup ones as
            // read_write. `var<storage>` can therefore not be assigned to unless it says
            // read_write, and the access mode is accepted for storage alone.
            d->access = d->space == AddressSpace::Uniform ? Access::Read : Access::ReadWrite;
            if (d->space == AddressSpace::Storage) d->access = Access::Read;
            if (!d->access_name.empty()) {
                if (d->space != AddressSpace::Storage) {
                    error(d->pos, "only storage variables take an access mode");
                    return;
                }
                if (d->access_name == "read") d->access = Access::Read;
                else if (d->access_name == "read_write") d->access = Access::ReadWrite;
                else {
                    error(d->pos, fmt::format("storage access must be 'read' or 'read_write', found '{}'", d->access_name));
                    return;
                }
            }
        }
        const Type* t = declared;
        if (d->init) {
            // Storage, uniform and workgroup memory cannot be given a starting value in the
            // source, and handles have none to give.
            if (d->space != AddressSpace::Private) {
                error(d->init->pos, "only private variables may have an initializer at module scope");
                return;
            }
            t = constant_initializer(d, declared, "module-scope initializers must be constant expressions");
            if (!t) return;
        }
        if (!t) {
            error(d->pos, "a variable needs a type or an initializer");
            return;
        }
        d->type = t;
        bool resource = d->space == AddressSpace::Uniform || d->space == AddressSpace::Storage || d->space == AddressSpace::Handle;
        // After these two tests a variable has both a group and a binding, or neither.
        // check_bindings() relies on this when it tests just the group and then reads the binding.
        if (resource && (!d->group || !d->binding)) {
            error(d->pos, fmt::format("resource variable '{}' needs '@group' and '@binding'", d->name));
            return;
        }
        if (!resource && (d->group || d->binding)) {
            error(d->pos, "only resource variables take '@group' and '@binding'");
            return;
        }
        if ((d->space == AddressSpace::Uniform || d->space == AddressSpace::Storage) && !is_host_shareable(t)) {
            error(d->pos, fmt::format("type '{}' cannot be used in a buffer", type_name(t)));
            return;
        }
        if (d->space == AddressSpace::Uniform && has_runtime_array(t)) {
            error(d->pos, "uniform buffers cannot hold runtime-sized arrays");
            return;
        }
        // Runtime-sized arrays take their length from the bound buffer, and private and workgroup
        // memory has no buffer behind it.
        if ((d->space == AddressSpace::Private || d->space == AddressSpace::Workgroup) && has_runtime_array(t)) {
            error(d->pos, "runtime-sized arrays are only allowed in storage buffers");
            return;
        }
        // A storage texture states its access in its own type, so that replaces the read access
        // given to handles above.
        if (d->space == AddressSpace::Handle && d->type->kind == TypeKind::Texture &&
            d->type->texture_kind == TextureKind::Storage)
            d->access = d->type->access;
        // Has to come after the access mode is settled. An atomic in `var<storage>` is refused
        // because the default is read, while `var<storage, read_write>` passes.
        if (contains_atomic(t) && d->space != AddressSpace::Workgroup &&
            !(d->space == AddressSpace::Storage && d->access == Access::ReadWrite)) {
            error(d->pos, "atomics need a read_write storage or a workgroup variable");
            return;
        }
    }

    // Searches arrays and structs to any depth. The recursion ends because ensure() refuses a
    // struct that contains itself.
    static bool contains_atomic(const Type* t) {
        if (!t) return false;
        if (t->kind == TypeKind::Atomic) return true;
        if (t->kind == TypeKind::Array) return contains_atomic(t->elem);
        if (t->kind == TypeKind::Struct)
            for (auto& m : t->members)
                if (contains_atomic(m.type)) return true;
        return false;
    }

    void assign_override_ids() {
        // Takes the explicit ids first and reports duplicates, then gives the remaining overrides
        // the lowest free numbers in source order. With 0 and 2 taken explicitly, the next two
        // unnumbered overrides get 1 and 3.
        std::set<uint32_t> used;
        for (auto& d : m_.decls) {
            if (d->kind != DeclKind::Override || !d->id) continue;
            if (!used.insert(*d->id).second) {
                error(d->pos, fmt::format("override id {} is used twice", *d->id));
                return;
            }
        }
        uint32_t next = 0;
        for (auto& d : m_.decls) {
            // The counter carries over from one override to the next and skips the ids already
            // taken, including the one inserted just before.
            if (d->kind != DeclKind::Override || d->id) continue;
            while (used.count(next)) ++next;
            d->id = next;
            used.insert(next);
        }
    }

    void check_bindings() {
        // Two resources may share a slot only when no entry point uses both; checked per entry point.
        for (auto& d : m_.decls) {
            // Starts one walk per entry point, over the functions it reaches through calls. The
            // sets are created anew for each, so two entry points may use different resources at
            // the same slot.
            if (d->stage < 0) continue;
            std::set<std::pair<uint32_t, uint32_t>> slots;
            std::set<Decl*> seen;
            std::vector<Decl*> work{d.get()};
            std::set<Decl*> visited;
            while (!work.empty()) {
                Decl* f = work.back();
                work.pop_back();
                // A function reached along two call paths is looked at once.
                if (!visited.insert(f).second) continue;
                for (Decl* g : f->globals) {
                    // Skips module-scope names that are not resources, such as constants and
                    // private variables. A resource already seen in another function of the same
                    // walk is skipped too, otherwise sharing one variable between two functions
                    // would count as a clash with itself.
                    if (!g->group || !seen.insert(g).second) continue;
                    if (!slots.insert({*g->group, *g->binding}).second) {
                        error(g->pos, fmt::format("entry point '{}' uses two resources at @group({}) @binding({})",
                                                  d->name, *g->group, *g->binding));
                        return;
                    }
                }
                for (Decl* c : f->callees) work.push_back(c);
            }
        }
    }

    // --- functions ------------------------------------------------------------------------
    void signature(Decl* f) {
        // Fills in the stage (0 compute, 1 vertex, 2 fragment), the workgroup size, the parameter
        // types and the result type. No current function is set during this pass, so overrides
        // named in the workgroup size are added to f->globals by hand and not by use_global().
        for (auto& a : f->attrs) {
            if (a.name == "compute") f->stage = 0;
            else if (a.name == "vertex") f->stage = 1;
            else if (a.name == "fragment") f->stage = 2;
            else if (a.name == "workgroup_size") {
                if (a.args.empty() || a.args.size() > 3) {
                    error(a.pos, "'@workgroup_size' takes one to three arguments");
                    return;
                }
                for (size_t k = 0; k < a.args.size(); ++k) {
                    // A dimension can take three forms: a plain override, kept as its declaration;
                    // an expression that reads overrides, kept as that expression; or a constant,
                    // kept as a number. In the first two cases workgroup_size holds a number too,
                    // taken from the defaults.
                    if (Decl* ov = override_dimension(a.args[k].get())) {
                        f->wg_override[k] = ov;
                        if (std::find(f->globals.begin(), f->globals.end(), ov) == f->globals.end()) f->globals.push_back(ov);
                        // The default is limited to 1 through 1024, and a missing default counts
                        // as 1, so the invocation count further down has a usable number for this
                        // dimension.
                        f->workgroup_size[k] = ov->value ? static_cast<uint32_t>(std::clamp<int64_t>(ov->value->i, 1, 1024)) : 1;
                        continue;
                    }
                    // A null from override_dimension() can mean "not a plain override" or "an
                    // error was reported". Just the first may go on.
                    if (failed()) return;
                    Expr* size = a.args[k].get();
                    if (!expr(size)) return;
                    if (!size->value && is_override_expression(size)) {
                        if (!is_integer_scalar(size->type)) {
                            error(size->pos, "workgroup size must be an integer");
                            return;
                        }
                        f->wg_expr[k] = size;
                        auto v = value_with_defaults(size);
                        f->workgroup_size[k] = static_cast<uint32_t>(std::clamp<int64_t>(v ? v->i : 1, 1, 1024));
                        std::vector<Decl*> read;
                        // This includes overrides that are read through the defaults of others, so
                        // f->globals names everything needed to compute the size later.
                        overrides_read(size, read);
                        for (Decl* ov : read)
                            if (std::find(f->globals.begin(), f->globals.end(), ov) == f->globals.end()) f->globals.push_back(ov);
                        continue;
                    }
                    auto v = const_uint(size, "workgroup size");
                    if (!v) return;
                    if (*v == 0 || *v > 1024) {
                        error(a.args[k]->pos, "workgroup size must be between 1 and 1024");
                        return;
                    }
                    f->workgroup_size[k] = static_cast<uint32_t>(*v);
                }
                // The first factor is widened so that the product is computed in 64 bits. A size
                // of 64, 16, 1 gives 1024 and passes; 64, 16, 2 gives 2048 and is refused.
                // Dimensions that come from overrides take part with their limited defaults.
                if (uint64_t{f->workgroup_size[0]} * f->workgroup_size[1] * f->workgroup_size[2] > 1024) {
                    error(a.pos, "workgroup has more than 1024 invocations");
                    return;
                }
            } else if (a.name != "must_use") {
                error(a.pos, fmt::format("unknown function attribute '@{}'", a.name));
                return;
            }
        }
        bool has_wg = std::any_of(f->attrs.begin(), f->attrs.end(), [](auto& a) { return a.name == "workgroup_size"; });
        if (f->stage == 0 && !has_wg) {
            error(f->pos, fmt::format("compute entry point '{}' needs '@workgroup_size'", f->name));
            return;
        }
        // The stage is -1 for ordinary functions, so the attribute is refused on those as well as
        // on vertex and fragment entry points.
        if (f->stage != 0 && has_wg) {
            error(f->pos, "'@workgroup_size' is only for compute entry points");
            return;
        }
        std::set<std::string> names;
        for (auto& p : f->params) {
            p->type = resolve_type(p->type_expr.get());
            if (!p->type) return;
            if (!names.insert(p->name).second) {
                error(p->pos, fmt::format("duplicate parameter '{}'", p->name));
                return;
            }
            // Pointers to storage, uniform and workgroup memory cannot be passed to functions,
            // since just the function and private spaces are let through.
            if (p->type->kind == TypeKind::Pointer && p->type->space != AddressSpace::Function &&
                p->type->space != AddressSpace::Private) {
                error(p->pos, "pointer parameters must point into the function or private address space");
                return;
            }
            // Has to run before entry_param(), which decides by the builtin and location stored
            // here.
            io_attributes(p->attrs, *p);
            if (f->stage >= 0) entry_param(f, p.get());
        }
        if (f->type_expr) {
            f->type = resolve_type(f->type_expr.get());
            if (!f->type) return;
            io_attributes(f->return_attrs, *f);
            if (f->stage == 0) {
                error(f->type_expr->pos, "compute entry points return nothing");
                return;
            }
            // A structure result carries these attributes on its members, so they are asked for on
            // the function just for other result types.
            if (f->stage > 0 && f->type->kind != TypeKind::Struct && f->builtin.empty() && !f->location) {
                error(f->type_expr->pos, "an entry point's return value needs '@location' or '@builtin'");
                return;
            }
        } else {
            // An explicit void type lets return_stmt() and user_call() compare against a real type
            // for functions without a result.
            f->type = T.scalar(TypeKind::Void);
            if (f->stage == 1) error(f->pos, "a vertex entry point must return a position");
        }
    }

    // A workgroup size given by an integer override constant (the pipeline sets it).
    Decl* override_dimension(Expr* e) {
        while (e->kind == ExprKind::Paren) e = e->args[0].get();
        // Looks through parentheses and answers for a bare override name. A null without an error
        // tells signature() to try the argument as an expression instead.
        if (e->kind != ExprKind::Ident || !e->targs.empty()) return nullptr;
        Decl* d = lookup(e->name);
        if (!d || d->kind != DeclKind::Override) return nullptr;
        ensure(d);
        // Such a size must be recomputed whenever the overrides behind it change, so it is left to
        // the path that stores the whole expression.
        if (d->derived_default) return nullptr;  // a size computed from other overrides
        if (!d->type || !is_integer_scalar(d->type)) {
            error(e->pos, "workgroup size must be an integer");
            return nullptr;
        }
        // Run for its effect on the tree: it stores the type and the declaration in the
        // identifier's node.
        expr(e);
        return d;
    }

    void io_attributes(std::vector<Attribute>& attrs, Decl& d) {
        // The results go into d, which is the parameter itself or, for return attributes, the
        // function's own declaration. An unknown attribute is reported without stopping the loop,
        // so callers depend on failed().
        for (auto& a : attrs) {
            if (a.name == "builtin") d.builtin = builtin_name(a);
            else if (a.name == "location") {
                auto v = attr_uint(a);
                if (v) d.location = static_cast<uint32_t>(*v);
            } else if (a.name == "interpolate") d.flat = !a.args.empty() && a.args[0]->name == "flat";
            else if (a.name != "invariant") error(a.pos, fmt::format("unknown attribute '@{}'", a.name));
        }
    }

    void entry_param(Decl* f, Decl* p) {
        // A structure input is described member by member, so its members are tested and the
        // parameter needs no attribute. Another type has to be annotated on the parameter.
        if (p->type->kind == TypeKind::Struct) {
            for (auto& m : p->type->members)
                if (m.builtin.empty() && !m.location) {
                    error(m.pos, "entry point input members need '@location' or '@builtin'");
                    return;
                }
            return;
        }
        if (p->builtin.empty() && !p->location) {
            error(p->pos, fmt::format("parameter '{}' of entry point '{}' needs '@location' or '@builtin'", p->name, f->name));
        }
    }

    void function_body(Decl* f) {
        if (failed()) return;
        // Makes uses and calls found in the body count for this function. One scope is opened for
        // the parameters, and block() is told to reuse it so that parameters and outermost locals
        // share their names.
        fn_ = f;
        scopes_.clear();
        scopes_.emplace_back();
        for (auto& p : f->params) declare_local(p.get());
        block(f->body.get(), true);
        scopes_.clear();
        fn_ = nullptr;
    }

    // --- statements -----------------------------------------------------------------------
    void block(Stmt* s, bool same_scope = false) {
        if (!s) return;
        if (!same_scope) scopes_.emplace_back();
        for (auto& st : s->body) {
            // Leaves the loop and not the method, so a scope opened above is closed after an error
            // as well and the stack stays balanced.
            if (failed()) break;
            statement(st.get());
        }
        if (!same_scope) scopes_.pop_back();
    }

    void statement(Stmt* s) {
        // Null is accepted, which lets the cases below pass optional parts such as a missing else
        // branch or loop update without testing them.
        if (failed() || !s) return;
        switch (s->kind) {
            case StmtKind::Block: block(s); break;
            case StmtKind::Decl: local_decl(s->decl.get()); break;
            case StmtKind::Assign: assign(s); break;
            case StmtKind::CompoundAssign: compound_assign(s); break;
            case StmtKind::Increment:
            case StmtKind::Decrement: {
                const Type* t = expr(s->a.get());
                if (!t) return;
                // The operand has to be checked first: writable() reads the reference flag and the
                // access mode that expr() stores in the node.
                if (!writable(s->a.get())) return;
                if (t->kind != TypeKind::I32 && t->kind != TypeKind::U32)
                    error(s->pos, fmt::format("'{}' needs an i32 or u32 variable, found {}",
                                              s->kind == StmtKind::Increment ? "++" : "--", type_name(t)));
                break;
            }
            case StmtKind::If:
                condition(s->a.get(), "if");
                block(s->then.get());
                // The else part may be a block or another if, so it goes through statement() and
                // not through block().
                statement(s->otherwise.get());
                break;
            case StmtKind::While:
                condition(s->a.get(), "while");
                ++loop_depth_;
                block(s->then.get());
                --loop_depth_;
                break;
            case StmtKind::For:
                // The loop variable gets a scope of its own, visible to the condition, the update
                // and the body. The body opens a further scope inside it, so it may declare the
                // same name again.
                scopes_.emplace_back();
                statement(s->init.get());
                if (s->a) condition(s->a.get(), "for");
                statement(s->update.get());
                ++loop_depth_;
                block(s->then.get());
                --loop_depth_;
                scopes_.pop_back();
                break;
            case StmtKind::Loop: {
                ++loop_depth_;
                scopes_.emplace_back();
                // The body uses the scope opened just above, and the continuing block is checked
                // before that scope is closed. This is what lets the continuing block read
                // variables declared in the loop body.
                block(s->then.get(), true);
                if (s->continuing) {
                    // The previous value is restored, not cleared, because this loop may itself
                    // stand inside another loop's continuing block.
                    bool saved = in_continuing_;
                    in_continuing_ = true;
                    block(s->continuing.get());
                    in_continuing_ = saved;
                }
                scopes_.pop_back();
                --loop_depth_;
                break;
            }
            case StmtKind::Switch: switch_stmt(s); break;
            case StmtKind::Break:
                // Loops and switches are counted apart because `break` is valid in both, while
                // `continue` below looks at loops alone: inside a switch that is not in a loop it
                // is an error.
                if (loop_depth_ == 0 && switch_depth_ == 0) error(s->pos, "'break' outside a loop or switch");
                break;
            case StmtKind::BreakIf:
                if (!in_continuing_) {
                    error(s->pos, "'break if' is only allowed at the end of a continuing block");
                    return;
                }
                condition(s->a.get(), "break if");
                break;
            case StmtKind::Continue:
                if (loop_depth_ == 0) error(s->pos, "'continue' outside a loop");
                else if (in_continuing_) error(s->pos, "'continue' inside a continuing block");
                break;
            case StmtKind::Return: return_stmt(s); break;
            case StmtKind::Discard:
                break;
            case StmtKind::Call: {
                Expr* e = s->a.get();
                // Passing true allows functions without a result, which the same call inside an
                // expression would report.
                call(e, true);
                // Constructors, conversions and bitcast carry other call kinds, so `f32(x);` on
                // its own line is refused. A null type means the call has already reported its
                // error.
                if (e->type && e->type->kind != TypeKind::Void && e->call != CallKind::Function &&
                    e->call != CallKind::Builtin)
                    error(e->pos, "a value constructor cannot be used as a statement");
                break;
            }
            case StmtKind::Phony: {
                const Type* t = expr(s->a.get());
                // Nothing on the left fixes a type here, so an abstract value takes its default,
                // for example i32 for a plain `1`.
                if (t && is_abstract(t)) concretize(s->a.get(), default_type(t));
                break;
            }
            case StmtKind::ConstAssert: const_assert(s->a.get(), s->pos); break;
            case StmtKind::Empty: break;
        }
    }

    void const_assert(Expr* e, SourcePos p) {
        const Type* t = expr(e);
        if (!t) return;
        // A condition that reads an override has no value and is refused, because its result is
        // not known while compiling. The truth test comes afterwards and reports at the assertion
        // and not at the expression.
        if (t->kind != TypeKind::Bool || !e->value) {
            error(e->pos, "const_assert needs a constant bool expression");
            return;
        }
        if (!e->value->b) error(p, "const assertion failed");
    }

    void condition(Expr* e, const char* what) {
        const Type* t = expr(e);
        if (!t) return;
        if (t->kind != TypeKind::Bool) error(e->pos, fmt::format("'{}' condition must be bool, found {}", what, type_name(t)));
    }

    void local_decl(Decl* d) {
        const Type* declared = d->type_expr ? resolve_type(d->type_expr.get()) : nullptr;
        if (d->type_expr && !declared) return;
        const Type* t = declared;
        if (d->init) {
            const Type* it = expr(d->init.get());
            if (!it) return;
            // Calls to functions without a result can still reach this point with a void type, and
            // a variable cannot hold one.
            if (it->kind == TypeKind::Void) {
                error(d->init->pos, "the initializer gives no value");
                return;
            }
            if (declared) {
                if (!assignable(d->init.get(), declared, "initializer")) return;
            } else if (d->kind == DeclKind::Const) {
                t = it;
            } else {
                // Variables and `let` values exist at run time, so they need a concrete type: `let
                // n = 3;` makes n an i32. A local `const` keeps the abstract type, as at module
                // scope.
                if (is_abstract(it)) concretize(d->init.get(), default_type(it));
                t = d->init->type;
            }
        }
        if (!t) {
            error(d->pos, "a variable needs a type or an initializer");
            return;
        }
        if (d->kind == DeclKind::Var) {
            if (!d->space_name.empty() && d->space_name != "function") {
                error(d->pos, "variables inside functions must be in the function address space");
                return;
            }
            if (!is_constructible(t)) {
                error(d->pos, fmt::format("a function variable cannot have type {}", type_name(t)));
                return;
            }
            d->space = AddressSpace::Function;
            d->access = Access::ReadWrite;
        } else if (d->kind == DeclKind::Const) {
            if (!d->init->value) {
                error(d->init->pos, fmt::format("the initializer of const '{}' is not a constant expression", d->name));
                return;
            }
            d->value = d->init->value;
        } else if (d->kind == DeclKind::Let) {
            // A `let` may also hold a pointer, as in `let p = &x;`, though a pointer is not
            // accepted for a function variable.
            if (!is_constructible(t) && t->kind != TypeKind::Pointer) {
                error(d->pos, fmt::format("a 'let' cannot have type {}", type_name(t)));
                return;
            }
        }
        d->type = t;
        // The name is entered last, so it is not visible in its own initializer: `let x = x + 1;`
        // in an inner block reads the outer x. It also means locals found by lookup() already have
        // their type.
        declare_local(d);
    }

    bool writable(Expr* e) {
        // The order matters for the message: the access mode says something just for an expression
        // that names memory. A swizzle of two or more letters is not a reference, so it stops
        // here. Call this after expr(), which stores the facts tested.
        if (!e->is_ref) {
            error(e->pos, "cannot assign to this expression");
            return false;
        }
        if (e->access == Access::Read) {
            error(e->pos, "cannot write to read-only memory");
            return false;
        }
        if (e->type && e->type->kind == TypeKind::Atomic) {
            error(e->pos, "atomics are written with atomicStore");
            return false;
        }
        return true;
    }

    void assign(Stmt* s) {
        const Type* lt = expr(s->a.get());
        const Type* rt = expr(s->b.get());
        if (!lt || !rt) return;
        if (!writable(s->a.get())) return;
        if (!is_constructible(lt)) {
            error(s->pos, fmt::format("cannot assign a value of type {}", type_name(lt)));
            return;
        }
        // Converts an abstract right-hand side to the variable's type, so `f = 1` stores a float
        // when f is an f32.
        assignable(s->b.get(), lt, "assignment");
    }

    void compound_assign(Stmt* s) {
        const Type* lt = expr(s->a.get());
        const Type* rt = expr(s->b.get());
        if (!lt || !rt) return;
        if (!writable(s->a.get())) return;
        // Type the operation as `a op b` would be typed.
        Expr tmp;
        // A temporary node carries the operator and position into binary_types() and receives the
        // result type there. The operands stay in the statement, so a conversion of the right-hand
        // side, as in `x += 1`, remains in the tree.
        tmp.kind = ExprKind::Binary;
        tmp.pos = s->pos;
        tmp.name = s->op;
        const Type* result = binary_types(&tmp, s->a.get(), s->b.get());
        if (!result) return;
        // Types are interned, so comparing pointers is enough. With an f32 variable s, `s *= v`
        // for a vec3<f32> v gives a vector and is refused.
        if (result != lt) error(s->pos, fmt::format("type mismatch: '{}=' gives {} for a {} variable", s->op, type_name(result), type_name(lt)));
    }

    // Fixes the selector's type, converts the case values to it, checks them for duplicates and
    // then checks the bodies. Break is made valid just around the bodies.
    void switch_stmt(Stmt* s) {
        const Type* t = expr(s->a.get());
        if (!t) return;
        if (!is_integer_scalar(t)) {
            error(s->a->pos, fmt::format("switch selector must be i32 or u32, found {}", type_name(t)));
            return;
        }
        const Type* sel = t;
        if (is_abstract(sel)) {
            // Case values may fix the type.
            for (auto& c : s->cases)
                for (auto& e : c.selectors) {
                    // A concrete case value decides the type of an abstract selector: `switch 1`
                    // with `case 2u` is done in u32. If none is concrete the selector becomes i32.
                    // The loop below visits the same values again and gets the stored types.
                    const Type* ct = expr(e.get());
                    if (ct && !is_abstract(ct)) sel = ct;
                }
            if (is_abstract(sel)) sel = T.scalar(TypeKind::I32);
            concretize(s->a.get(), sel);
        }
        std::set<int64_t> seen;
        int defaults = 0;
        for (auto& c : s->cases) {
            if (c.is_default) ++defaults;
            for (auto& e : c.selectors) {
                const Type* ct = expr(e.get());
                if (!ct) return;
                if (!e->value) {
                    error(e->pos, "case selectors must be constant expressions");
                    return;
                }
                if (!assignable(e.get(), sel, "case selector")) return;
                // At this point the values are in the selector's type, so `1` and `1u` under a u32
                // selector count as the same case.
                if (!seen.insert(e->value->i).second) {
                    error(e->pos, "duplicate case selector");
                    return;
                }
            }
        }
        if (defaults != 1) {
            error(s->pos, "a switch needs exactly one default clause");
            return;
        }
        // Raised after the selector and case values are checked, and lowered again below, so
        // `break` is accepted in the bodies.
        ++switch_depth_;
        for (auto& c : s->cases) block(c.body.get());
        --switch_depth_;
    }

    void return_stmt(Stmt* s) {
        // Set by signature() before bodies are checked. A function without a declared result has
        // the void type here.
        const Type* want = fn_->type;
        if (!s->a) {
            if (want && want->kind != TypeKind::Void) error(s->pos, fmt::format("missing return value of type {}", type_name(want)));
            return;
        }
        const Type* t = expr(s->a.get());
        if (!t) return;
        if (!want || want->kind == TypeKind::Void) {
            error(s->a->pos, "this function returns no value");
            return;
        }
        assignable(s->a.get(), want, "return value");
    }

    // --- conversions ------------------------------------------------------------------------
    const Type* default_type(const Type* t) {
        // Replaces abstract components by i32 or f32 and keeps the shape: a vec2 of abstract
        // integers becomes vec2<i32>. Types without abstract parts come back unchanged, for
        // vectors and matrices as the same interned pointer, so it can be called without testing
        // first.
        if (!t) return t;
        switch (t->kind) {
            case TypeKind::AbstractInt: return T.scalar(TypeKind::I32);
            case TypeKind::AbstractFloat: return T.scalar(TypeKind::F32);
            case TypeKind::Vector: return T.vec(t->count, default_type(t->elem));
            case TypeKind::Matrix: return T.mat(t->count, t->rows, default_type(t->elem));
            case TypeKind::Array: return T.array(default_type(t->elem), t->count);
            default: return t;
        }
    }

    const Type* with_scalar(const Type* t, const Type* s) {
        // Exchanges the component and keeps the shape: a vec3<f32> with i32 gives vec3<i32>. Types
        // that have no scalar component of this kind, such as structs, are returned as they are.
        switch (t->kind) {
            case TypeKind::Vector: return T.vec(t->count, s);
            case TypeKind::Matrix: return T.mat(t->count, t->rows, s);
            case TypeKind::Array: return T.array(with_scalar(t->elem, s), t->count);
            default: return t->is_scalar() ? s : t;
        }
    }

    // Gives an abstract expression a concrete type of the same shape.
    bool concretize(Expr* e, const Type* target) {
        // Expressions that are already concrete, or a missing target, count as success, so callers
        // need not test first.
        if (!e || !e->type || !is_abstract(e->type) || !target) return true;
        // Rule kept by the checker: an expression of abstract type carries its value, because
        // abstract types do not exist at run time. binary_types() reports a result that would
        // break this.
        if (!e->value) {
            error(e->pos, "internal: abstract value without a constant");
            return false;
        }
        auto v = convert_value(*e->value, target);
        if (!v) {
            error(e->pos, v.error());
            return false;
        }
        // Value and type are replaced together in the node. A caller that stored e->type earlier
        // has to read it again after this.
        e->value = std::move(*v);
        e->type = target;
        return true;
    }

    // Can an abstract type convert to `target`?
    static bool abstract_converts(const Type* from, const Type* to) {
        // An abstract integer may become an integer or a float, an abstract float just a float, so
        // `1` fits an f32 but `1.0` does not fit an i32. Vectors, arrays and matrices need equal
        // dimensions and then follow their components. Whether the value itself fits is left to
        // convert_value().
        if (from == to) return true;
        if (!from || !to) return false;
        if (from->kind == TypeKind::AbstractInt)
            return to->kind == TypeKind::I32 || to->kind == TypeKind::U32 || to->kind == TypeKind::F32 ||
                   to->kind == TypeKind::F16 || to->kind == TypeKind::AbstractFloat;
        if (from->kind == TypeKind::AbstractFloat)
            return to->kind == TypeKind::F32 || to->kind == TypeKind::F16;
        if (from->kind == to->kind && (from->kind == TypeKind::Vector || from->kind == TypeKind::Array) &&
            from->count == to->count)
            return abstract_converts(from->elem, to->elem);
        if (from->kind == TypeKind::Matrix && to->kind == TypeKind::Matrix && from->count == to->count && from->rows == to->rows)
            return abstract_converts(from->elem, to->elem);
        return false;
    }

    // The gate used for initializers, arguments, assignments and return values. Equal types are
    // equal pointers. An abstract expression is converted in place when it can be; other
    // differences are errors, since WGSL has no implicit conversion between concrete types.
    bool assignable(Expr* e, const Type* target, const char* what) {
        const Type* t = e->type;
        if (!t || !target) return false;
        if (t == target) return true;
        if (is_abstract(t) && abstract_converts(t, target)) return concretize(e, target);
        error(e->pos, fmt::format("type mismatch: {} of type {} where {} is expected", what, type_name(t), type_name(target)));
        return false;
    }

    // Makes the scalar types of two operands agree (abstract operands follow concrete ones).
    void unify(Expr* a, Expr* b) {
        // With `x + 1` and x of type f32, the 1 becomes an f32. If no conversion exists, as for `i
        // + 1.5` with an i32, both operands are left alone and no error is raised here, so the
        // caller has to compare the scalar types again.
        const Type* sa = scalar_of(a->type);
        const Type* sb = scalar_of(b->type);
        if (!sa || !sb || sa == sb) return;
        if (is_abstract(sa) && !is_abstract(sb)) {
            if (abstract_converts(sa, sb)) concretize(a, with_scalar(a->type, sb));
        } else if (is_abstract(sb) && !is_abstract(sa)) {
            if (abstract_converts(sb, sa)) concretize(b, with_scalar(b->type, sa));
        } else if (is_abstract(sa) && is_abstract(sb)) {
            const Type* af = T.scalar(TypeKind::AbstractFloat);
            // The types differ and both are abstract, so one is the integer and the other the
            // float. The integer side is converted, which makes `1 + 2.5` an abstract 3.5.
            if (sa->kind == TypeKind::AbstractInt) convert_abstract(a, with_scalar(a->type, af));
            else convert_abstract(b, with_scalar(b->type, af));
        }
    }

    // Abstract int to abstract float keeps the expression abstract.
    void convert_abstract(Expr* e, const Type* target) {
        // Unlike concretize() this allows an abstract target. It reads the value without a test,
        // so the expression passed in must have one.
        auto v = convert_value(*e->value, target);
        if (!v) {
            error(e->pos, v.error());
            return;
        }
        e->value = std::move(*v);
        e->type = target;
    }

    // --- expressions ------------------------------------------------------------------------
    const Type* set(Expr* e, const Type* t) {
        e->type = t;
        return t;
    }

    const Type* expr(Expr* e) {
        if (!e || failed()) return nullptr;
        // Repeated visits are therefore harmless and keep the type that concretize() may have
        // chosen since the first one. Checking again from the source text would bring the abstract
        // type back.
        if (e->type) return e->type;  // already checked (case selectors)
        switch (e->kind) {
            case ExprKind::Literal: return literal(e);
            case ExprKind::Ident: return ident(e);
            case ExprKind::Paren: {
                const Type* t = expr(e->args[0].get());
                Expr* in = e->args[0].get();
                // Parentheses are transparent: value, reference flag, space and access are copied
                // from inside, so `(x) = 1` and `&(x)` work like their bare forms.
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

    const Type* literal(Expr* e) {
        const std::string& s = e->name;
        ConstValue v;
        if (s == "true" || s == "false") {
            v.type = T.scalar(TypeKind::Bool);
            v.b = s == "true";
            e->value = v;
            return set(e, v.type);
        }
        bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
        char last = s.back();
        // In hexadecimal text `e` and `f` are digits, so 0x1F is an integer there and a `p`
        // exponent or a point is needed for a float. In decimal text 1e3, 2.5 and 2f are floats.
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
            // The text is first read as an abstract number whatever its suffix. The conversion at
            // the end then applies the range of the suffix type, so that rule lives in one place.
            v.type = T.scalar(TypeKind::AbstractFloat);
            v.f = std::strtod(body.c_str(), nullptr);
            if (!std::isfinite(v.f)) return error(e->pos, "floating point literal out of range");
        } else {
            if (last == 'i') {
                t = T.scalar(TypeKind::I32);
                body.pop_back();
            } else if (last == 'u') {
                t = T.scalar(TypeKind::U32);
                body.pop_back();
            } else {
                t = T.scalar(TypeKind::AbstractInt);
            }
            // A single 0 passes because the text is longer than one character just when digits
            // follow: 07 is refused.
            if (body.size() > 1 && body[0] == '0' && !hex) return error(e->pos, "integer literals must not have leading zeros");
            // strtoull sets errno on overflow but does not clear it on success, so an old value
            // would be mistaken for a failure of this call.
            errno = 0;
            unsigned long long u = std::strtoull(body.c_str(), nullptr, hex ? 16 : 10);
            // Abstract integers are stored in an int64_t, so larger numbers are refused before the
            // cast below.
            if (errno == ERANGE || u > static_cast<unsigned long long>(INT64_MAX))
                return error(e->pos, "integer literal out of range");
            v.type = T.scalar(TypeKind::AbstractInt);
            v.i = static_cast<int64_t>(u);
        }
        // Brings the number into the type named by the suffix, or keeps it abstract when there is
        // none. The expression takes its value from the converted result.
        auto c = convert_value(v, t);
        if (!c) return error(e->pos, c.error());
        e->value = *c;
        return set(e, t);
    }

    const Type* ident(Expr* e) {
        if (!e->targs.empty()) return error(e->pos, fmt::format("'{}' is a type, not a value", e->name));
        Decl* d = lookup(e->name);
        if (!d) {
            if (is_builtin_function(e->name)) return error(e->pos, fmt::format("function '{}' used as a value", e->name));
            return error(e->pos, fmt::format("unknown identifier '{}'", e->name));
        }
        // The declaration is stored for later steps such as is_override_expression() and
        // overrides_read(), which depend on it.
        e->decl = d;
        // A module-scope name may be used before its declaration has been checked, so this fills
        // in its type and value. Locals do not need it, since they are entered into their scope
        // after their own check.
        if (d->module_scope) ensure(d);
        if (failed()) return nullptr;
        switch (d->kind) {
            case DeclKind::Var:
                use_global(d);
                e->is_ref = true;
                e->space = d->space;
                e->access = d->access;
                // Textures and samplers are handles and not memory the shader can address, so
                // taking their address or assigning to them is refused through this flag.
                if (d->space == AddressSpace::Handle) e->is_ref = false;
                return set(e, d->type);
            case DeclKind::Const:
                use_global(d);
                // Each use receives its own copy of the value, so converting one use to f32 does
                // not affect another that needs i32.
                e->value = d->value;
                return set(e, d->type);
            case DeclKind::Override:
                // Gives a type but no value, although a default may exist. That keeps expressions
                // reading an override from being folded, since the pipeline may set a different
                // value.
                use_global(d);
                return set(e, d->type);
            case DeclKind::Let:
            case DeclKind::Param:
                return set(e, d->type);
            case DeclKind::Function: return error(e->pos, fmt::format("function '{}' used as a value", e->name));
            default: return error(e->pos, fmt::format("type '{}' used as a value", e->name));
        }
    }

    const Type* unary(Expr* e) {
        Expr* a = e->args[0].get();
        const Type* t = expr(a);
        if (!t) return nullptr;
        const std::string& op = e->name;
        if (op == "&") {
            if (!a->is_ref) return error(e->pos, "'&' needs a variable or part of one");
            if (a->kind == ExprKind::Member && a->args[0]->type && a->args[0]->type->kind == TypeKind::Vector)
                return error(e->pos, "cannot take the address of a vector component");
            e->space = a->space;
            e->access = a->access;
            return set(e, T.pointer(a->space, t, a->access));
        }
        if (op == "*") {
            if (t->kind != TypeKind::Pointer) return error(e->pos, fmt::format("'*' needs a pointer, found {}", type_name(t)));
            // Following a pointer names memory again, with the space and access the pointer's type
            // carries, so `*p = 1` is judged by the access of p.
            e->is_ref = true;
            e->space = t->space;
            e->access = t->access;
            return set(e, t->elem);
        }
        const Type* s = scalar_of(t);
        // Lets scalars and vectors through, and matrices for `-` alone. After this test s is not
        // null, which the tests below rely on.
        if (!s || t->kind == TypeKind::Matrix) {
            if (!(op == "-" && t->kind == TypeKind::Matrix))
                return error(e->pos, fmt::format("operator '{}' cannot be applied to {}", op, type_name(t)));
        }
        if (op == "!" && s->kind != TypeKind::Bool) return error(e->pos, fmt::format("operator '!' needs bool, found {}", type_name(t)));
        if (op == "~" && !is_integer_scalar(s)) return error(e->pos, fmt::format("operator '~' needs an integer, found {}", type_name(t)));
        if (op == "-" && (s->kind == TypeKind::Bool || s->kind == TypeKind::U32))
            return error(e->pos, fmt::format("operator '-' cannot be applied to {}", type_name(t)));
        set(e, t);
        // Constants are folded at once, and a fold that fails, for example by overflow, is
        // reported at the operator. Matrix values are left out because matrix arithmetic is not
        // folded.
        if (a->value && t->kind != TypeKind::Matrix) {
            auto v = fold_unary(op, *a->value, t);
            if (!v) return error(e->pos, v.error());
            e->value = std::move(*v);
        }
        return t;
    }

    const Type* binary(Expr* e) {
        Expr* a = e->args[0].get();
        Expr* b = e->args[1].get();
        if (!expr(a) || !expr(b)) return nullptr;
        return binary_types(e, a, b);
    }

    const Type* binary_types(Expr* e, Expr* a, Expr* b) {
        // Also called by compound_assign() with a temporary node. Both operands must have been
        // checked. They may be converted in place, so their types have to be read again after each
        // step that can do so. The result type goes into e, along with a value when both sides are
        // constant.
        const std::string& op = e->name;
        const Type* ta = a->type;
        const Type* tb = b->type;
        auto mismatch = [&]() {
            return error(e->pos, fmt::format("type mismatch: operator '{}' cannot be applied to {} and {}", op,
                                             type_name(ta), type_name(tb)));
        };
        // Structs, arrays, pointers and handles have no scalar component and cannot be used with
        // operators.
        if (!scalar_of(ta) || !scalar_of(tb)) return mismatch();
        const Type* result = nullptr;
        if (op == "&&" || op == "||") {
            // The two logical operators take plain bool and not vectors of bool.
            if (ta->kind != TypeKind::Bool || tb->kind != TypeKind::Bool) return mismatch();
            result = ta;
        } else if (op == "<<" || op == ">>") {
            if (!is_integer_scalar(scalar_of(ta)) || ta->kind == TypeKind::Matrix) return mismatch();
            // In a shift the two sides do not share a type: the amount has to be u32 while the
            // left side keeps its own integer type. An abstract amount is therefore converted
            // alone and unify() is not used.
            const Type* ut = with_scalar(tb, T.scalar(TypeKind::U32));
            if (is_abstract(tb) && !concretize(b, ut)) return nullptr;
            tb = b->type;
            if (scalar_of(tb)->kind != TypeKind::U32) return error(b->pos, fmt::format("shift amount must be u32, found {}", type_name(tb)));
            // A vector is shifted by a vector of the same size and a scalar by a scalar. Mixed
            // forms are not spread over the components.
            if ((ta->kind == TypeKind::Vector) != (tb->kind == TypeKind::Vector) || (ta->kind == TypeKind::Vector && ta->count != tb->count))
                return mismatch();
            // In `1 << n` with a runtime n the result cannot stay abstract, so the left side
            // becomes i32. With a constant amount it stays abstract and is folded below.
            if (is_abstract(ta) && !b->value) concretize(a, default_type(ta));
            result = a->type;
            ta = result;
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
            // Read again because unify() may have replaced the type of one side.
            ta = a->type;
            tb = b->type;
            const Type* sa = scalar_of(ta);
            const Type* sb = scalar_of(tb);
            if (sa != sb) return mismatch();
            bool cmp = op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
            bool bitwise = op == "&" || op == "|" || op == "^";
            if (cmp) {
                if (ta != tb || ta->kind == TypeKind::Matrix) return mismatch();
                if (sa->kind == TypeKind::Bool && op != "==" && op != "!=") return mismatch();
                // Comparisons work component by component: two vec3<f32> give a vec3<bool>, two
                // scalars a bool. The operands must have exactly the same type, so a vector is not
                // compared with a scalar.
                result = ta->kind == TypeKind::Vector ? T.vec(ta->count, T.scalar(TypeKind::Bool)) : T.scalar(TypeKind::Bool);
            } else if (bitwise) {
                if (ta != tb || ta->kind == TypeKind::Matrix) return mismatch();
                if (sa->kind != TypeKind::Bool && !is_integer_scalar(sa)) return mismatch();
                result = ta;
            } else {
                if (sa->kind == TypeKind::Bool) return mismatch();
                bool ma = ta->kind == TypeKind::Matrix, mb = tb->kind == TypeKind::Matrix;
                if (ma || mb) {
                    if (op == "*") {
                        if (ma && mb) {
                            // The columns of the left matrix must match the rows of the right one.
                            // A mat2x3 (2 columns, 3 rows) times a mat4x2 gives a mat4x3: columns
                            // from the right side, rows from the left.
                            if (ta->count != tb->rows) return mismatch();
                            result = T.mat(tb->count, ta->rows, sa);
                        } else if (ma && tb->kind == TypeKind::Vector) {
                            // The vector is a column with one component per matrix column: mat2x3
                            // times vec2 gives vec3.
                            if (ta->count != tb->count) return mismatch();
                            result = T.vec(ta->rows, sa);
                        } else if (mb && ta->kind == TypeKind::Vector) {
                            // Here the vector is a row with one component per matrix row: vec3
                            // times mat2x3 gives vec2.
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
                    // A scalar is applied to each component, so the result has the vector's type.
                    // The mirrored case follows, and two vectors of different sizes match neither
                    // and are refused.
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
        // Folding needs both values and no matrix on either side. An error such as a division by
        // zero that the fold reports is shown at the operator.
        if (a->value && b->value && result->kind != TypeKind::Matrix && ta->kind != TypeKind::Matrix &&
            tb->kind != TypeKind::Matrix) {
            auto v = fold_binary(op, *a->value, *b->value, result);
            if (!v) return error(e->pos, v.error());
            e->value = std::move(*v);
        } else if (is_abstract(result)) {
            // Keeps the rule that an abstract expression has a value, which concretize() depends
            // on later.
            return error(e->pos, "internal: abstract operation without constant");
        }
        return result;
    }

    // The type an index or member access looks into; pointers are looked through, and the
    // access inherits the memory of its base.
    const Type* access_base(Expr* e, Expr* base, bool& via_ptr) {
        // With a base of pointer type the access goes through it: for p pointing to a struct,
        // `p.x` looks into the struct, and e takes space and access from the pointer's type.
        // Otherwise both are taken from the base. The base must be checked before, and via_ptr
        // tells the caller which case applied.
        const Type* bt = base->type;
        via_ptr = bt->kind == TypeKind::Pointer;
        e->space = via_ptr ? bt->space : base->space;
        e->access = via_ptr ? bt->access : base->access;
        return via_ptr ? bt->elem : bt;
    }

    const Type* index(Expr* e) {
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
            // Indexing a matrix picks a column, so the limit is the number of columns and the
            // result has one component per row. For a mat2x3, m[1] is a vec3 and m[2] is out of
            // bounds.
            et = T.vec(bt->rows, bt->elem);
            count = bt->count;
        } else {
            return error(e->pos, fmt::format("cannot index a value of type {}", type_name(bt)));
        }
        if (idx->value) {
            int64_t i = idx->value->i;
            // A runtime-sized array has a count of 0, so just negative indices can be refused. For
            // an array sized by an override, count is merely the default and the pipeline may
            // choose another size, so the upper limit is not tested either.
            if (i < 0 || (count && !bt->count_expr && i >= count))
                return error(idx->pos, fmt::format("index {} is out of bounds for {}", i, type_name(bt)));
        }
        // Index constants become i32, or u32 when they are too large for that: 3000000000 on a
        // runtime-sized array is kept as a u32.
        if (is_abstract(it)) concretize(idx, idx->value && idx->value->i >= 0 && idx->value->i > INT32_MAX ? T.scalar(TypeKind::U32) : T.scalar(TypeKind::I32));
        // An element of a variable is itself memory and can be assigned. Going through a pointer
        // has the same effect even when the pointer is held in a `let`.
        e->is_ref = base->is_ref || via_ptr;
        if (base->value && idx->value && !via_ptr) {
            // An element of a constant is a constant. Matrices work the same way because their
            // value holds one entry per column.
            e->value = base->value->elems.at(static_cast<size_t>(idx->value->i));
        }
        return set(e, et);
    }

    const Type* member(Expr* e) {
        Expr* base = e->args[0].get();
        if (!expr(base)) return nullptr;
        bool via_ptr = false;
        const Type* bt = access_base(e, base, via_ptr);
        e->is_ref = base->is_ref || via_ptr;
        if (bt->kind == TypeKind::Struct) {
            for (size_t k = 0; k < bt->members.size(); ++k) {
                if (bt->members[k].name == e->name) {
                    // A structure value stores its parts in member order, so the member's position
                    // serves as index into the value.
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
            // The first letter selects the naming, and the letters after it must come from the
            // same one, so `v.xg` is refused. A letter beyond the vector's size is refused too: z
            // has index 2 and does not exist in a vec2.
            bool use_x = xyzw.find(s[0]) != std::string::npos;
            const std::string& set_chars = use_x ? xyzw : rgba;
            ConstValue v;
            for (char c : s) {
                size_t k = set_chars.find(c);
                if (k == std::string::npos || k >= bt->count)
                    return error(e->pos, fmt::format("invalid swizzle '{}' for {}", s, type_name(bt)));
                if (base->value && !via_ptr) v.elems.push_back(base->value->elems.at(k));
            }
            const Type* rt = s.size() == 1 ? bt->elem : T.vec(static_cast<uint32_t>(s.size()), bt->elem);
            // Several letters build a new vector and do not name a piece of memory, so `v.xy =
            // ...` fails in writable(). One letter keeps the reference of its base.
            if (s.size() > 1) e->is_ref = false;
            if (base->value && !via_ptr) {
                // One letter gives the scalar itself, while several give a vector value that needs
                // its own type.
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

    // --- calls ------------------------------------------------------------------------------
    bool is_builtin_function(const std::string& n) {
        // Functions with rules of their own, handled one by one in builtin(), except bitcast,
        // which call() handles because of its template argument. A name added here needs such a
        // branch.
        static const std::set<std::string, std::less<>> others = {
            "abs", "sign", "min", "max", "clamp", "mix", "smoothstep", "step", "fma", "pow", "atan2",
            "length", "distance", "dot", "cross", "normalize", "reflect", "refract", "faceForward",
            "determinant", "transpose", "ldexp", "all", "any", "select", "extractBits", "insertBits",
            "bitcast", "arrayLength", "atomicLoad", "atomicStore", "atomicCompareExchangeWeak",
            "workgroupBarrier", "storageBarrier", "textureBarrier", "workgroupUniformLoad", "modf", "frexp"};
        if (kFloatUnary.count(n) || kIntUnary.count(n) || kAtomicRmw.count(n) || others.count(n) || is_texture_function(n))
            return true;
        for (auto& p : kPacks)
            if (n == p.name) return true;
        return false;
    }

    const Type* call(Expr* e, bool statement) {
        if (e->type) return e->type;
        // User declarations are looked up first, so a function or type of the module hides a
        // built-in of the same name.
        Decl* d = lookup(e->name);
        if (d && d->kind == DeclKind::Function) return user_call(e, d, statement);
        if (d && (d->kind == DeclKind::Struct || d->kind == DeclKind::Alias)) {
            if (!e->targs.empty()) return error(e->pos, fmt::format("type '{}' takes no template arguments", e->name));
            ensure(d);
            if (!d->type) return nullptr;
            return construct(e, d->type);
        }
        if (d) return error(e->pos, fmt::format("'{}' is not a function", e->name));
        // Built-ins and constructors choose their result by the argument types, so these have to
        // be known before the branches below. Calls to user functions and to user types have left
        // already and check their arguments themselves.
        for (auto& a : e->args)
            if (!expr(a.get())) return nullptr;
        const std::string& n = e->name;
        if (n == "bitcast") return bitcast(e);
        if (is_builtin_function(n)) {
            if (!e->targs.empty()) return error(e->pos, fmt::format("function '{}' takes no template arguments", n));
            e->call = CallKind::Builtin;
            const Type* t = builtin(e);
            // A function without a result is fine as a statement but cannot supply a value to an
            // expression.
            if (t && t->kind == TypeKind::Void && !statement)
                return error(e->pos, fmt::format("function '{}' returns no value", n));
            return t;
        }
        // Type constructors: complete types, or generic forms whose parameters are inferred.
        if ((is_vec_name(n) || is_mat_name(n) || n == "array") && e->targs.empty()) return construct_inferred(e);
        // resolve_type() works on an identifier, so a temporary one borrows the template
        // arguments. Just the owning pointers move; the argument nodes stay at their addresses,
        // and the pointers are handed back on both ways out.
        Expr te;
        te.kind = ExprKind::Ident;
        te.pos = e->pos;
        te.name = n;
        te.targs = std::move(e->targs);
        // Tested before the type is resolved so that a misspelt function is reported as an unknown
        // function and not as an unknown type.
        bool known_type = scalar_named(n, e->pos) || is_vec_name(n) || is_mat_name(n) || n == "array" ||
                          predeclared_alias(n, e->pos);
        if (failed()) return nullptr;
        if (!known_type) {
            e->targs = std::move(te.targs);
            return error(e->pos, fmt::format("unknown function '{}'", n));
        }
        const Type* t = resolve_type(&te);
        e->targs = std::move(te.targs);
        if (!t) return nullptr;
        return construct(e, t);
    }

    const Type* user_call(Expr* e, Decl* f, bool statement) {
        if (!e->targs.empty()) return error(e->pos, "user functions take no template arguments");
        if (f->stage >= 0) return error(e->pos, fmt::format("entry point '{}' cannot be called", f->name));
        if (f == fn_) return error(e->pos, "recursion is not allowed");
        // Has to precede the loop, which indexes arguments and parameters together.
        if (e->args.size() != f->params.size())
            return error(e->pos, fmt::format("wrong number of arguments for '{}': expected {}, found {}", f->name,
                                             f->params.size(), e->args.size()));
        for (size_t k = 0; k < e->args.size(); ++k) {
            if (!expr(e->args[k].get())) return nullptr;
            // Abstract arguments take the parameter's type here, so `f(1)` works for an f32
            // parameter.
            if (!assignable(e->args[k].get(), f->params[k]->type, "argument")) return nullptr;
        }
        e->decl = f;
        e->call = CallKind::Function;
        if (fn_ && std::find(fn_->callees.begin(), fn_->callees.end(), f) == fn_->callees.end()) {
            fn_->callees.push_back(f);
            // Adding the call from fn_ to f closes a cycle exactly when f already leads back to
            // fn_. If a calls b and b calls a, nothing is found while a is checked, and the second
            // edge is refused while b is checked. Testing just new edges is enough, since a
            // repeated call adds no path.
            if (reaches(f, fn_)) return error(e->pos, "recursion is not allowed");
        }
        const Type* rt = f->type ? f->type : T.scalar(TypeKind::Void);
        if (rt->kind == TypeKind::Void && !statement) return error(e->pos, fmt::format("function '{}' returns no value", f->name));
        return set(e, rt);
    }

    bool reaches(Decl* from, Decl* target) {
        // Walks the recorded calls, with the seen set keeping functions on several paths from
        // being expanded twice. The lists hold calls from the bodies checked so far, which
        // suffices because the later of two bodies completes the cycle.
        std::set<Decl*> seen;
        std::vector<Decl*> work{from};
        while (!work.empty()) {
            Decl* f = work.back();
            work.pop_back();
            if (f == target) return true;
            if (!seen.insert(f).second) continue;
            for (Decl* c : f->callees) work.push_back(c);
        }
        return false;
    }

    const Type* arg_type(Expr* e, size_t k) { return e->args[k]->type; }

    bool arg_count(Expr* e, size_t lo, size_t hi) {
        // Guards the arg_type() calls that follow, which index the arguments without a test of
        // their own.
        size_t n = e->args.size();
        if (n >= lo && n <= hi) return true;
        if (lo == hi)
            error(e->pos, fmt::format("wrong number of arguments for '{}': expected {}, found {}", e->name, lo, n));
        else
            error(e->pos, fmt::format("wrong number of arguments for '{}': expected {} to {}, found {}", e->name, lo, hi, n));
        return false;
    }

    // Makes the given arguments share one scalar type; abstract ones become concrete
    // (float when `want_float`). Returns that scalar type.
    const Type* unify_args(Expr* e, std::initializer_list<size_t> idx, bool want_float) {
        // Works in two passes: the first finds the one concrete scalar type, the second converts
        // the abstract arguments to it. In `max(x, 1)` with a u32 x, the 1 becomes u32. Just the
        // scalars are compared, so callers have to test for equal shapes afterwards.
        const Type* s = nullptr;
        bool any_float = false;
        for (size_t k : idx) {
            const Type* t = scalar_of(arg_type(e, k));
            if (!t) {
                error(e->args[k]->pos, fmt::format("argument of '{}' must be numeric, found {}", e->name, type_name(arg_type(e, k))));
                return nullptr;
            }
            if (!is_abstract(t)) {
                if (s && s != t) {
                    error(e->args[k]->pos, fmt::format("type mismatch: arguments of '{}' have types {} and {}", e->name, type_name(s), type_name(t)));
                    return nullptr;
                }
                s = t;
            } else if (t->kind == TypeKind::AbstractFloat) {
                any_float = true;
            }
        }
        // Without a concrete argument the defaults decide: max(1, 2) is done in i32, clamp(1, 2.5,
        // 3) in f32 because one argument is a float, and pow(2, 3) in f32 because its caller asks
        // for floats.
        if (!s) s = T.scalar(any_float || want_float ? TypeKind::F32 : TypeKind::I32);
        for (size_t k : idx) {
            Expr* a = e->args[k].get();
            if (is_abstract(a->type)) {
                // Refuses what cannot be converted, such as the 1.5 in `max(i, 1.5)` when i is an
                // i32.
                if (!abstract_converts(scalar_of(a->type), s)) {
                    error(a->pos, fmt::format("type mismatch: argument of type {} where {} is expected", type_name(a->type), type_name(s)));
                    return nullptr;
                }
                if (!concretize(a, with_scalar(a->type, s))) return nullptr;
            }
        }
        return s;
    }

    bool same_shape(Expr* e, size_t a, size_t b) {
        // Compares whole types by pointer, so it belongs after unify_args(): before that, an
        // abstract argument would differ from a concrete one of the same shape.
        if (arg_type(e, a) != arg_type(e, b)) {
            error(e->args[b]->pos, fmt::format("type mismatch: arguments of '{}' have types {} and {}", e->name,
                                               type_name(arg_type(e, a)), type_name(arg_type(e, b))));
            return false;
        }
        return true;
    }

    const Type* numeric_arg(Expr* e, size_t k, bool float_only, bool allow_int = true) {
        const Type* t = arg_type(e, k);
        const Type* s = scalar_of(t);
        // Accepts scalars and vectors of numbers. Bools and matrices are refused, and integers as
        // well when the caller asks for floats, which is how a concrete i32 passed to `pow` is
        // caught.
        if (!s || t->kind == TypeKind::Matrix || s->kind == TypeKind::Bool || (float_only && !is_float_scalar(s)) ||
            (!allow_int && is_integer_scalar(s)))
            return error(e->args[k]->pos, fmt::format("invalid argument type {} for '{}'", type_name(t), e->name));
        return t;
    }

    const Type* pointer_arg(Expr* e, size_t k) {
        const Type* t = arg_type(e, k);
        if (t->kind != TypeKind::Pointer) return error(e->args[k]->pos, fmt::format("argument of '{}' must be a pointer, found {}", e->name, type_name(t)));
        return t;
    }

    const Type* fold_result(Expr* e, const Type* t) {
        set(e, t);
        std::vector<const ConstValue*> vals;
        for (auto& a : e->args) {
            // One argument without a value makes this a run-time call. The type has been set
            // already, so that is a complete result.
            if (!a->value) return t;
            vals.push_back(&*a->value);
        }
        // No error is raised when the fold gives nothing: the expression just stays without a
        // value and is not a constant.
        if (auto v = fold_builtin(e->name, vals, t)) e->value = *v;
        return t;
    }

    // Result structures of built-in functions, one per member type list.
    const Type* builtin_struct(const std::string& base, const Type* t, std::initializer_list<std::pair<const char*, const Type*>> members) {
        // The member type is part of the name, so modf on f32 and on a vector get different
        // structures. Characters that cannot stand in an identifier become underscores. The name
        // is also the cache key, so equal calls share one type pointer and their results can be
        // assigned to each other.
        std::string name = fmt::format("{}{}_{}", kBuiltinStructPrefix, base, type_name(t));
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        auto it = builtin_structs_.find(name);
        if (it != builtin_structs_.end()) return it->second;
        Type* st = T.new_struct(name);
        // Marks the type as coming from a built-in. Just names and types are filled in for the
        // members; offsets and sizes stay at zero.
        st->builtin_struct = true;
        for (auto& [member, type] : members) {
            StructMember m;
            m.name = member;
            m.type = type;
            st->members.push_back(m);
        }
        builtin_structs_[name] = st;
        return st;
    }

    const Type* builtin(Expr* e) {
        // The branches follow one pattern: test the number of arguments, agree on a scalar type,
        // test shapes, set the result type. The order matters, because the first step guards the
        // indexing and shapes are compared after conversion. Branches that end in fold_result()
        // can give constants; those that end in set() leave the value empty.
        const std::string& n = e->name;
        const Type* u32 = T.scalar(TypeKind::U32);
        const Type* i32 = T.scalar(TypeKind::I32);
        const Type* boolean = T.scalar(TypeKind::Bool);
        if (kFloatUnary.count(n)) {
            if (!arg_count(e, 1, 1) || !unify_args(e, {0}, true) || !numeric_arg(e, 0, true)) return nullptr;
            return set(e, arg_type(e, 0));
        }
        if (n == "abs" || n == "sign") {
            if (!arg_count(e, 1, 1)) return nullptr;
            if (!unify_args(e, {0}, false) || !numeric_arg(e, 0, false)) return nullptr;
            if (n == "sign" && scalar_of(arg_type(e, 0))->kind == TypeKind::U32)
                return error(e->args[0]->pos, "'sign' needs a signed argument");
            return fold_result(e, arg_type(e, 0));
        }
        if (kIntUnary.count(n)) {
            if (!arg_count(e, 1, 1) || !unify_args(e, {0}, false)) return nullptr;
            const Type* t = arg_type(e, 0);
            if (!is_integer_scalar(scalar_of(t)) || t->kind == TypeKind::Matrix)
                return error(e->args[0]->pos, fmt::format("'{}' needs an integer argument, found {}", n, type_name(t)));
            return set(e, t);
        }
        if (n == "min" || n == "max" || n == "pow" || n == "step" || n == "atan2") {
            // `min` and `max` also work on integers, while `pow`, `step` and `atan2` need floats.
            // The same name test therefore decides the default for abstract arguments and the
            // check after it.
            if (!arg_count(e, 2, 2) || !unify_args(e, {0, 1}, n != "min" && n != "max")) return nullptr;
            if (!numeric_arg(e, 0, n != "min" && n != "max") || !same_shape(e, 0, 1)) return nullptr;
            return fold_result(e, arg_type(e, 0));
        }
        if (n == "clamp" || n == "smoothstep" || n == "fma") {
            if (!arg_count(e, 3, 3) || !unify_args(e, {0, 1, 2}, n != "clamp")) return nullptr;
            if (!numeric_arg(e, 0, n != "clamp") || !same_shape(e, 0, 1) || !same_shape(e, 0, 2)) return nullptr;
            return fold_result(e, arg_type(e, 0));
        }
        if (n == "mix") {
            if (!arg_count(e, 3, 3) || !unify_args(e, {0, 1, 2}, true)) return nullptr;
            if (!numeric_arg(e, 0, true) || !same_shape(e, 0, 1)) return nullptr;
            // The factor may be one scalar for the whole vector: mixing two vec3<f32> by 0.5 is
            // accepted, and so is a vec3<f32> factor.
            if (arg_type(e, 2) != arg_type(e, 0) && arg_type(e, 2) != scalar_of(arg_type(e, 0)))
                return error(e->args[2]->pos, "'mix' blend factor must be a scalar or match the other arguments");
            return set(e, arg_type(e, 0));
        }
        if (n == "modf" || n == "frexp") {
            if (!arg_count(e, 1, 1) || !unify_args(e, {0}, true) || !numeric_arg(e, 0, true)) return nullptr;
            const Type* t = arg_type(e, 0);
            if (n == "modf") return set(e, builtin_struct("modf_result", t, {{"fract", t}, {"whole", t}}));
            // The exponent part has the argument's shape with i32 components: for a vec2<f32>
            // argument it is a vec2<i32>.
            return set(e, builtin_struct("frexp_result", t, {{"fract", t}, {"exp", with_scalar(t, i32)}}));
        }
        if (n == "length" || n == "normalize") {
            if (!arg_count(e, 1, 1) || !unify_args(e, {0}, true) || !numeric_arg(e, 0, true)) return nullptr;
            if (n == "normalize" && arg_type(e, 0)->kind != TypeKind::Vector) return error(e->args[0]->pos, "'normalize' needs a vector");
            return set(e, n == "length" ? scalar_of(arg_type(e, 0)) : arg_type(e, 0));
        }
        if (n == "distance" || n == "dot" || n == "reflect" || n == "cross") {
            // `dot` is also defined for integer vectors, so it does not ask for floats. The other
            // three do.
            if (!arg_count(e, 2, 2) || !unify_args(e, {0, 1}, n != "dot")) return nullptr;
            if (!numeric_arg(e, 0, n != "dot") || !same_shape(e, 0, 1)) return nullptr;
            const Type* t = arg_type(e, 0);
            // `distance` is the one of the four that takes plain scalars as well.
            if (n != "distance" && t->kind != TypeKind::Vector) return error(e->args[0]->pos, fmt::format("'{}' needs vectors", n));
            if (n == "cross" && t->count != 3) return error(e->args[0]->pos, "'cross' needs 3-component vectors");
            return set(e, n == "distance" || n == "dot" ? scalar_of(t) : t);
        }
        if (n == "faceForward") {
            if (!arg_count(e, 3, 3) || !unify_args(e, {0, 1, 2}, true)) return nullptr;
            if (!numeric_arg(e, 0, true) || !same_shape(e, 0, 1) || !same_shape(e, 0, 2)) return nullptr;
            return set(e, arg_type(e, 0));
        }
        if (n == "refract") {
            if (!arg_count(e, 3, 3) || !unify_args(e, {0, 1, 2}, true)) return nullptr;
            if (!numeric_arg(e, 0, true) || !same_shape(e, 0, 1) || arg_type(e, 2) != scalar_of(arg_type(e, 0)))
                return error(e->pos, "'refract' needs two vectors and a scalar");
            return set(e, arg_type(e, 0));
        }
        if (n == "determinant" || n == "transpose") {
            if (!arg_count(e, 1, 1)) return nullptr;
            const Type* t = arg_type(e, 0);
            if (is_abstract(t)) concretize(e->args[0].get(), default_type(t));
            // Read again because the conversion above may have replaced an abstract matrix type.
            t = arg_type(e, 0);
            if (t->kind != TypeKind::Matrix) return error(e->args[0]->pos, fmt::format("'{}' needs a matrix", n));
            if (n == "determinant") {
                if (t->count != t->rows) return error(e->args[0]->pos, "'determinant' needs a square matrix");
                return set(e, t->elem);
            }
            // Columns and rows change places: a mat2x3 gives a mat3x2.
            return set(e, T.mat(t->rows, t->count, t->elem));
        }
        if (n == "ldexp") {
            if (!arg_count(e, 2, 2) || !unify_args(e, {0}, true) || !numeric_arg(e, 0, true)) return nullptr;
            // The exponent must be i32 with the shape of the first argument, so a vec3<f32> needs
            // a vec3<i32>. It is kept out of unify_args() because the two arguments do not share a
            // scalar type.
            const Type* it = with_scalar(arg_type(e, 0), i32);
            if (!assignable(e->args[1].get(), it, "exponent")) return nullptr;
            return set(e, arg_type(e, 0));
        }
        if (n == "all" || n == "any") {
            if (!arg_count(e, 1, 1)) return nullptr;
            const Type* t = arg_type(e, 0);
            if (scalar_of(t) != boolean || t->kind == TypeKind::Matrix) return error(e->args[0]->pos, fmt::format("'{}' needs bool arguments", n));
            return set(e, boolean);
        }
        if (n == "select") {
            if (!arg_count(e, 3, 3)) return nullptr;
            const Type* ta = arg_type(e, 0);
            const Type* tb = arg_type(e, 1);
            if (!scalar_of(ta) || !scalar_of(tb)) return error(e->pos, "'select' needs scalar or vector values");
            unify(e->args[0].get(), e->args[1].get());
            if (failed()) return nullptr;
            ta = arg_type(e, 0);
            // No concrete operand has fixed the type, so defaults apply: `select(1, 2, c)` gives
            // an i32. Both values are converted before their types are compared.
            if (is_abstract(ta)) {
                concretize(e->args[0].get(), default_type(ta));
                concretize(e->args[1].get(), default_type(ta));
                ta = arg_type(e, 0);
            }
            if (!same_shape(e, 0, 1)) return nullptr;
            const Type* c = arg_type(e, 2);
            // A single bool picks one whole value. A vector of bools picks per component and so
            // needs the same number of components as the values.
            if (c != boolean && !(c->kind == TypeKind::Vector && c->elem == boolean && ta->kind == TypeKind::Vector && c->count == ta->count))
                return error(e->args[2]->pos, fmt::format("'select' condition must be bool or a bool vector of the value's size, found {}", type_name(c)));
            return fold_result(e, ta);
        }
        if (n == "extractBits" || n == "insertBits") {
            // Here k is the position of the offset argument, with the bit count following it.
            // `extractBits` has one value before it and three arguments in all, `insertBits` two
            // values and four arguments.
            size_t k = n == "extractBits" ? 1 : 2;
            if (!arg_count(e, k + 2, k + 2)) return nullptr;
            if (!unify_args(e, k == 1 ? std::initializer_list<size_t>{0} : std::initializer_list<size_t>{0, 1}, false)) return nullptr;
            const Type* t = arg_type(e, 0);
            if (!is_integer_scalar(scalar_of(t))) return error(e->args[0]->pos, fmt::format("'{}' needs integers", n));
            if (k == 2 && !same_shape(e, 0, 1)) return nullptr;
            if (!assignable(e->args[k].get(), u32, "offset") || !assignable(e->args[k + 1].get(), u32, "count")) return nullptr;
            return set(e, t);
        }
        for (auto& p : kPacks) {
            if (n != p.name) continue;
            if (!arg_count(e, 1, 1)) return nullptr;
            // The row gives the vector side; the other side is a u32. Either way the single
            // argument is checked against its exact type and an abstract one is converted to it.
            const Type* vt = T.vec(p.comps, T.scalar(p.comp));
            if (p.pack) {
                if (!assignable(e->args[0].get(), vt, "argument")) return nullptr;
                return set(e, u32);
            }
            if (!assignable(e->args[0].get(), u32, "argument")) return nullptr;
            return set(e, vt);
        }
        if (n == "arrayLength") {
            if (!arg_count(e, 1, 1) || !pointer_arg(e, 0)) return nullptr;
            const Type* t = arg_type(e, 0)->elem;
            // A count of 0 marks a runtime-sized array. Arrays with a fixed count are refused even
            // when they lie in a storage buffer.
            if (t->kind != TypeKind::Array || t->count != 0 || arg_type(e, 0)->space != AddressSpace::Storage)
                return error(e->args[0]->pos, "'arrayLength' needs a pointer to a runtime-sized array in a storage buffer");
            return set(e, u32);
        }
        if (n.rfind("atomic", 0) == 0) {
            if (n == "atomicLoad" && !arg_count(e, 1, 1)) return nullptr;
            if ((n == "atomicStore" || kAtomicRmw.count(n)) && !arg_count(e, 2, 2)) return nullptr;
            if (n == "atomicCompareExchangeWeak" && !arg_count(e, 3, 3)) return nullptr;
            const Type* p = pointer_arg(e, 0);
            if (!p) return nullptr;
            if (p->elem->kind != TypeKind::Atomic) return error(e->args[0]->pos, fmt::format("'{}' needs a pointer to an atomic, found {}", n, type_name(p)));
            // Two steps down: the pointer's target is the atomic, whose element is the i32 or u32
            // that the value arguments must have.
            const Type* s = p->elem->elem;
            for (size_t k = 1; k < e->args.size(); ++k)
                if (!assignable(e->args[k].get(), s, "argument")) return nullptr;
            if (n == "atomicStore") return set(e, T.scalar(TypeKind::Void));
            if (n == "atomicCompareExchangeWeak")
                return set(e, builtin_struct("atomic_compare_exchange_result", s, {{"old_value", s}, {"exchanged", T.scalar(TypeKind::Bool)}}));
            // Reached by atomicLoad and the read-modify-write functions, which give a plain i32 or
            // u32 and not an atomic.
            return set(e, s);
        }
        if (n == "workgroupBarrier" || n == "storageBarrier" || n == "textureBarrier") {
            if (!arg_count(e, 0, 0)) return nullptr;
            if (fn_ && fn_->stage > 0) return error(e->pos, fmt::format("'{}' is only for compute shaders", n));
            return set(e, T.scalar(TypeKind::Void));
        }
        if (n == "workgroupUniformLoad") {
            if (!arg_count(e, 1, 1) || !pointer_arg(e, 0)) return nullptr;
            if (arg_type(e, 0)->space != AddressSpace::Workgroup) return error(e->args[0]->pos, "'workgroupUniformLoad' needs a workgroup pointer");
            return set(e, arg_type(e, 0)->elem);
        }
        if (is_texture_function(n)) return texture_builtin(e);
        return error(e->pos, fmt::format("unknown function '{}'", n));
    }

    const Type* bitcast(Expr* e) {
        if (e->targs.size() != 1) return error(e->pos, "'bitcast' needs one target type");
        const Type* to = resolve_type(e->targs[0].get());
        if (!to || !arg_count(e, 1, 1)) return nullptr;
        Expr* a = e->args[0].get();
        const Type* from = a->type;
        if (is_abstract(from)) {
            // Abstract ints keep their bits as i32, or u32 when they only fit there.
            const Type* s = T.scalar(TypeKind::F32);
            if (scalar_of(from)->kind == TypeKind::AbstractInt) {
                // An abstract -1 becomes an i32. An abstract 4000000000 does not fit one and
                // becomes a u32. For a vector, one component that does not fit moves the whole
                // vector to u32.
                auto fits_i32 = [](const ConstValue& v) { return v.i >= INT32_MIN && v.i <= INT32_MAX; };
                bool all_i32 = from->kind == TypeKind::Vector
                                   ? std::all_of(a->value->elems.begin(), a->value->elems.end(), fits_i32)
                                   : fits_i32(*a->value);
                s = T.scalar(all_i32 ? TypeKind::I32 : TypeKind::U32);
            }
            if (!concretize(a, with_scalar(from, s))) return nullptr;
            from = a->type;
        }
        auto bits = [](const Type* t) -> uint64_t {
            // Zero marks types whose bits cannot be reinterpreted: bools, matrices and types
            // without a scalar component. The sizes must then agree, so f32 and vec2<f16>, 4 bytes
            // each, convert into one another.
            const Type* s = scalar_of(t);
            if (!s || t->kind == TypeKind::Matrix || s->kind == TypeKind::Bool) return 0;
            return size_of(t);
        };
        if (!bits(from) || bits(from) != bits(to))
            return error(e->pos, fmt::format("cannot bitcast {} to {}", type_name(from), type_name(to)));
        e->call = CallKind::Bitcast;
        e->ctor_type = to;
        return set(e, to);
    }

    const Type* texture_builtin(Expr* e) {
        const std::string& n = e->name;
        if (e->args.empty()) return error(e->pos, fmt::format("'{}' needs a texture argument", n));
        // `textureGather` may begin with the number of the component to gather, which moves the
        // texture to position 1. Other functions have it at position 0.
        size_t ti = n == "textureGather" && e->args[0]->type && e->args[0]->type->kind != TypeKind::Texture ? 1 : 0;
        if (ti >= e->args.size()) return error(e->pos, fmt::format("'{}' needs a texture argument", n));
        const Type* t = arg_type(e, ti);
        if (t->kind != TypeKind::Texture) return error(e->args[ti]->pos, fmt::format("'{}' needs a texture, found {}", n, type_name(t)));
        const Type* f32 = T.scalar(TypeKind::F32);
        const Type* i32 = T.scalar(TypeKind::I32);
        const Type* u32 = T.scalar(TypeKind::U32);
        bool depth = t->texture_kind == TextureKind::Depth || t->texture_kind == TextureKind::DepthMultisampled;
        bool storage = t->texture_kind == TextureKind::Storage;
        int cc = coord_count(t->dim);
        const Type* fcoord = cc == 1 ? f32 : T.vec(cc, f32);
        // Sampling a depth texture gives a single f32. Other textures give four components of the
        // sample type.
        const Type* sample_result = depth ? f32 : T.vec(4, t->elem);
        size_t next = ti + 1;
        // For arguments with one exact type; an abstract constant is converted to it. A missing
        // argument is reported under the name given in `what`.
        auto need = [&](size_t k, const Type* want, const char* what) -> bool {
            if (k >= e->args.size()) {
                error(e->pos, fmt::format("'{}' is missing its {} argument", n, what));
                return false;
            }
            return assignable(e->args[k].get(), want, what);
        };
        // For integer arguments that may be i32 or u32. An abstract constant becomes i32, and
        // comps tells whether a scalar (1) or a vector of that size is expected.
        auto need_int = [&](size_t k, uint32_t comps, const char* what) -> bool {
            if (k >= e->args.size()) {
                error(e->pos, fmt::format("'{}' is missing its {} argument", n, what));
                return false;
            }
            Expr* a = e->args[k].get();
            if (is_abstract(a->type)) concretize(a, default_type(a->type));
            const Type* s = scalar_of(a->type);
            bool ok = s && (s->kind == TypeKind::I32 || s->kind == TypeKind::U32) &&
                      (comps == 1 ? a->type->is_scalar() : a->type->kind == TypeKind::Vector && a->type->count == comps);
            if (!ok) error(a->pos, fmt::format("'{}' {} must be {} i32 or u32, found {}", n, what, comps == 1 ? "an" : "a vector of", type_name(a->type)));
            return ok;
        };
        auto sampler_at = [&](size_t k, bool comparison) -> bool {
            if (k >= e->args.size() || arg_type(e, k)->kind != (comparison ? TypeKind::ComparisonSampler : TypeKind::Sampler)) {
                error(k < e->args.size() ? e->args[k]->pos : e->pos, fmt::format("'{}' needs a {} argument", n, comparison ? "sampler_comparison" : "sampler"));
                return false;
            }
            return true;
        };
        // Ends a call once its regular arguments are consumed. One extra argument may follow as an
        // offset for the sampling and gathering functions on 1d, 2d and 2d_array textures, with as
        // many integers as there are coordinates. Anything beyond that is too many.
        auto done = [&](size_t used, const Type* rt) -> const Type* {
            if (used < e->args.size()) {
                // Trailing constant offset.
                bool takes_offset = n.rfind("textureSample", 0) == 0 || n.rfind("textureGather", 0) == 0;
                if (used + 1 == e->args.size() && takes_offset && t->dim != 6 && t->dim != 4 && t->dim != 5) {
                    if (!need_int(used, cc, "offset")) return nullptr;
                } else {
                    return error(e->args[used]->pos, fmt::format("too many arguments for '{}'", n));
                }
            }
            return set(e, rt);
        };
        if (n == "textureDimensions") {
            if (e->args.size() > 2) return error(e->pos, "too many arguments for 'textureDimensions'");
            if (e->args.size() == 2 && !need_int(1, 1, "level")) return nullptr;
            // Counts the extents reported: one for 1d, three for 3d and two for the rest. Cube
            // textures have three coordinates but two extents, so coord_count() cannot be used
            // here.
            int dc = t->dim == 1 ? 1 : t->dim == 6 ? 3 : 2;
            return set(e, dc == 1 ? u32 : T.vec(dc, u32));
        }
        if (n == "textureNumLevels" || n == "textureNumLayers" || n == "textureNumSamples") {
            if (e->args.size() != 1) return error(e->pos, fmt::format("wrong number of arguments for '{}': expected 1, found {}", n, e->args.size()));
            return set(e, u32);
        }
        if (n == "textureLoad") {
            if (!need_int(next++, cc, "coordinates")) return nullptr;
            // The position advances just when the texture has layers, because the right side of &&
            // is not evaluated otherwise. The following arguments therefore line up for both kinds
            // of texture.
            if (is_array_dim(t->dim) && !need_int(next++, 1, "array index")) return nullptr;
            // Storage textures have a single level and take no further argument. For multisampled
            // textures the number picks a sample, for the others a mip level.
            if (!storage && !need_int(next++, 1, t->texture_kind == TextureKind::Multisampled || t->texture_kind == TextureKind::DepthMultisampled ? "sample index" : "level"))
                return nullptr;
            if (next != e->args.size()) return error(e->pos, fmt::format("wrong number of arguments for '{}'", n));
            return set(e, depth ? f32 : T.vec(4, t->elem));
        }
        if (n == "textureStore") {
            if (!storage) return error(e->args[0]->pos, "'textureStore' needs a storage texture");
            if (!need_int(next++, cc, "coordinates")) return nullptr;
            if (is_array_dim(t->dim) && !need_int(next++, 1, "array index")) return nullptr;
            // The value is a vec4 of the format's channel type whatever number of channels the
            // format has.
            if (!need(next++, T.vec(4, t->elem), "value")) return nullptr;
            if (next != e->args.size()) return error(e->pos, fmt::format("wrong number of arguments for '{}'", n));
            return set(e, T.scalar(TypeKind::Void));
        }
        // The functions that read a storage texture directly or query it have returned by now.
        // What remains needs a sampler.
        if (storage) return error(e->args[0]->pos, fmt::format("'{}' cannot sample a storage texture", n));
        // Decides which kind of sampler is required below and, further down, that the texture must
        // be a depth texture.
        bool compare = n == "textureSampleCompare" || n == "textureSampleCompareLevel" || n == "textureGatherCompare";
        if (n == "textureGather" && ti == 1 && !need_int(0, 1, "component")) return nullptr;
        if (!sampler_at(next++, compare)) return nullptr;
        if (!need(next++, fcoord, "coordinates")) return nullptr;
        if (is_array_dim(t->dim) && !need_int(next++, 1, "array index")) return nullptr;
        if (n == "textureSample" || n == "textureSampleBaseClampToEdge") return done(next, sample_result);
        if (n == "textureSampleLevel") {
            // The level is an integer for depth textures and an f32 for the others, so a
            // fractional level is refused for depth.
            if (depth) {
                if (!need_int(next++, 1, "level")) return nullptr;
            } else if (!need(next++, f32, "level")) return nullptr;
            return done(next, sample_result);
        }
        if (n == "textureSampleBias") {
            if (!need(next++, f32, "bias")) return nullptr;
            return done(next, sample_result);
        }
        if (n == "textureSampleGrad") {
            if (!need(next++, fcoord, "ddx") || !need(next++, fcoord, "ddy")) return nullptr;
            return done(next, sample_result);
        }
        if (compare) {
            if (!depth) return error(e->args[0]->pos, fmt::format("'{}' needs a depth texture", n));
            if (!need(next++, f32, "depth reference")) return nullptr;
            // Gathering gives one comparison result for each of four texels, the sampling forms a
            // single filtered value.
            return done(next, n == "textureGatherCompare" ? T.vec(4, f32) : f32);
        }
        if (n == "textureGather") return done(next, T.vec(4, depth ? f32 : t->elem));
        (void)i32;
        return error(e->pos, fmt::format("unknown function '{}'", n));
    }

    // --- constructors -----------------------------------------------------------------------
    const Type* construct_inferred(Expr* e) {
        const std::string& n = e->name;
        if (e->args.empty()) return error(e->pos, fmt::format("'{}()' needs a template argument or arguments", n));
        // The component type comes from the arguments: the first concrete one, else abstract.
        const Type* s = nullptr;
        bool any_float = false;
        for (auto& a : e->args) {
            const Type* st = scalar_of(a->type);
            if (n == "array") st = a->type;
            if (!st) return error(a->pos, fmt::format("invalid argument of type {} for '{}'", type_name(a->type), n));
            if (n != "array") {
                if (!is_abstract(st)) {
                    // The first concrete component type wins, and construct() then converts or
                    // refuses the other arguments: `vec3(1, 2.5, x)` with an f32 x is a vec3<f32>.
                    if (!s) s = st;
                } else if (st->kind == TypeKind::AbstractFloat) {
                    any_float = true;
                }
            }
        }
        if (n == "array") {
            const Type* et = nullptr;
            for (auto& a : e->args)
                if (!is_abstract(a->type)) {
                    // For an array the whole type of the first concrete argument is the element
                    // type. If there is none, an abstract float among the arguments is preferred
                    // over an integer, so `array(1, 2.5)` holds floats.
                    et = a->type;
                    break;
                }
            if (!et) {
                for (auto& a : e->args)
                    if (scalar_of(a->type) && scalar_of(a->type)->kind == TypeKind::AbstractFloat) et = a->type;
                if (!et) et = e->args[0]->type;
            }
            // The number of arguments becomes the length of the array.
            return construct(e, T.array(et, static_cast<uint32_t>(e->args.size())));
        }
        if (!s) s = T.scalar(any_float ? TypeKind::AbstractFloat : TypeKind::AbstractInt);
        // With abstract arguments the vector stays abstract, so `vec2(1, 2)` can still become a
        // vec2<f32> or a vec2<u32> where it is used.
        if (is_vec_name(n)) return construct(e, T.vec(n[3] - '0', s));
        // Matrices have no integer form, so `mat2x2(1, 0, 0, 1)` is treated as made of abstract
        // floats.
        if (is_abstract(s)) s = T.scalar(TypeKind::AbstractFloat);
        if (s->kind != TypeKind::F32 && s->kind != TypeKind::F16 && s->kind != TypeKind::AbstractFloat)
            return error(e->pos, "matrix components must be floating point");
        return construct(e, T.mat(n[3] - '0', n[5] - '0', s));
    }

    const Type* construct(Expr* e, const Type* t) {
        for (auto& a : e->args)
            if (!expr(a.get())) return nullptr;
        // Recorded before the forms are told apart. conversion() changes the call kind to Convert
        // when a concrete argument has a different type; in the other cases Construct remains.
        e->ctor_type = t;
        e->call = CallKind::Construct;
        size_t n = e->args.size();
        if (n == 0) {
            if (!is_constructible(t)) return error(e->pos, fmt::format("type {} cannot be constructed", type_name(t)));
            set(e, t);
            if (t->kind != TypeKind::Matrix) {
                // Without arguments the result is the zero value of the type. Matrices get the
                // type alone.
                auto z = zero_value(t);
                if (z) e->value = std::move(*z);
            }
            return t;
        }
        if (t->is_scalar()) {
            if (n != 1) return error(e->pos, fmt::format("wrong number of arguments for '{}': expected 1, found {}", type_name(t), n));
            Expr* a = e->args[0].get();
            if (!a->type->is_scalar()) return error(a->pos, fmt::format("cannot convert {} to {}", type_name(a->type), type_name(t)));
            return conversion(e, t);
        }
        if (t->kind == TypeKind::Vector) {
            if (n == 1 && e->args[0]->type->kind == TypeKind::Vector) {
                // One vector argument means a conversion of its components, such as vec3<i32> to
                // vec3<f32>. The sizes have to be equal, since a conversion neither cuts nor
                // extends.
                if (e->args[0]->type->count != t->count) return error(e->pos, fmt::format("cannot convert {} to {}", type_name(e->args[0]->type), type_name(t)));
                return conversion(e, t);
            }
            if (n == 1 && e->args[0]->type->is_scalar()) {
                if (!assignable(e->args[0].get(), t->elem, "argument")) return nullptr;
                set(e, t);
                // One scalar fills all components: `vec3f(1)` holds 1, 1, 1. This case has to come
                // before the counting below, which would find one component where three are
                // needed.
                if (e->args[0]->value) e->value = splat(*e->args[0]->value, t);
                return t;
            }
            uint32_t comps = 0;
            for (auto& a : e->args) {
                const Type* at = a->type;
                if (at->is_scalar()) {
                    if (!assignable(a.get(), t->elem, "argument")) return nullptr;
                    ++comps;
                } else if (at->kind == TypeKind::Vector) {
                    // The expected type has the argument's own size but the component type of the
                    // target, so an abstract vec2 inside a vec3<f32> constructor becomes a
                    // vec2<f32>.
                    if (!assignable(a.get(), T.vec(at->count, t->elem), "argument")) return nullptr;
                    comps += at->count;
                } else {
                    return error(a->pos, fmt::format("invalid argument of type {} for {}", type_name(at), type_name(t)));
                }
            }
            // Scalars count as one and vectors by their size: for vec4, a vec2 and two scalars
            // give 2 + 1 + 1 = 4.
            if (comps != t->count)
                return error(e->pos, fmt::format("wrong number of components for {}: expected {}, found {}", type_name(t), t->count, comps));
            return composite_value(e, t, true);
        }
        if (t->kind == TypeKind::Matrix) {
            if (n == 1 && e->args[0]->type->kind == TypeKind::Matrix) return conversion(e, t);
            const Type* col = T.vec(t->rows, t->elem);
            // A matrix is given as columns or as single components: mat3x2 takes 3 vec2 values or
            // 6 scalars. The two counts cannot be equal, because a matrix has at least two rows.
            if (n == t->count) {
                for (auto& a : e->args)
                    if (!assignable(a.get(), col, "column")) return nullptr;
            } else if (n == t->count * t->rows) {
                for (auto& a : e->args)
                    if (!assignable(a.get(), t->elem, "argument")) return nullptr;
            } else {
                return error(e->pos, fmt::format("wrong number of arguments for {}: expected {} columns or {} components, found {}",
                                                 type_name(t), t->count, t->count * t->rows, n));
            }
            return matrix_value(e, t, col);
        }
        if (t->kind == TypeKind::Array) {
            if (!t->count) return error(e->pos, "runtime-sized arrays cannot be constructed");
            if (n != t->count) return error(e->pos, fmt::format("wrong number of arguments for {}: expected {}, found {}", type_name(t), t->count, n));
            const Type* et = t->elem;
            if (is_abstract(et)) {
                // Inferred abstract element type: arguments follow it (int to float as needed).
                for (auto& a : e->args)
                    if (a->type != et) {
                        // concretize() is for concrete targets, so abstract elements are brought
                        // to the common type with convert_abstract(), for example the 1 in
                        // `array(1, 2.5)`.
                        if (!abstract_converts(a->type, et)) return error(a->pos, fmt::format("type mismatch: array element of type {} where {} is expected", type_name(a->type), type_name(et)));
                        convert_abstract(a.get(), et);
                    }
            } else {
                for (auto& a : e->args)
                    if (!assignable(a.get(), et, "array element")) return nullptr;
            }
            return composite_value(e, t, false);
        }
        if (t->kind == TypeKind::Struct) {
            if (n != t->members.size())
                return error(e->pos, fmt::format("wrong number of arguments for {}: expected {}, found {}", t->name, t->members.size(), n));
            // Arguments are matched with members by position, and the counts have been compared
            // above.
            for (size_t k = 0; k < n; ++k)
                if (!assignable(e->args[k].get(), t->members[k].type, "member value")) return nullptr;
            return composite_value(e, t, false);
        }
        return error(e->pos, fmt::format("type {} cannot be constructed", type_name(t)));
    }

    // A constant matrix holds its columns, given as columns or as components column by column.
    const Type* matrix_value(Expr* e, const Type* t, const Type* column_type) {
        set(e, t);
        ConstValue v;
        v.type = t;
        for (auto& a : e->args)
            if (!a->value) return t;
        // Tells the two argument forms apart by their count, as construct() has checked that it is
        // one or the other. Both produce the same value layout, which index() relies on to pick a
        // column.
        bool by_columns = e->args.size() == t->count;
        for (uint32_t c = 0; c < t->count; ++c) {
            if (by_columns) {
                v.elems.push_back(*e->args[c]->value);
                continue;
            }
            ConstValue column;
            column.type = column_type;
            // Components come column by column. For a mat2x3, column 1 takes the arguments 1 * 3 +
            // 0 to 1 * 3 + 2, that is 3, 4 and 5.
            for (uint32_t r = 0; r < t->rows; ++r) column.elems.push_back(*e->args[c * t->rows + r]->value);
            v.elems.push_back(std::move(column));
        }
        e->value = std::move(v);
        return t;
    }

    const Type* composite_value(Expr* e, const Type* t, bool flatten) {
        set(e, t);
        ConstValue v;
        v.type = t;
        for (auto& a : e->args) {
            if (!a->value) return t;
            // When a vector is built, the components of vector arguments are joined into one list:
            // a vec2 and a scalar give three entries. For arrays and structs a vector argument
            // stays one element, so flatten is false there.
            if (flatten && a->type->kind == TypeKind::Vector) {
                for (auto& c : a->value->elems) v.elems.push_back(c);
            } else {
                v.elems.push_back(*a->value);
            }
        }
        e->value = std::move(v);
        return t;
    }

    const Type* conversion(Expr* e, const Type* t) {
        Expr* a = e->args[0].get();
        if (is_abstract(a->type) && a->value) {
            // Abstract values convert exactly (or fail) at compile time.
            auto v = convert_value_explicit(*a->value, t);
            if (!v) return error(a->pos, v.error());
            concretize(a, default_type(a->type));
            e->value = std::move(*v);
            return set(e, t);
        }
        // Nothing changes, so the value is passed on and the call is not marked as a conversion.
        if (a->type == t) {
            e->value = a->value;
            return set(e, t);
        }
        e->call = CallKind::Convert;
        set(e, t);
        // A constant is converted now, and a failure is reported at the argument. Matrix results
        // keep just their type and are converted at run time.
        if (a->value && t->kind != TypeKind::Matrix) {
            auto v = convert_value_explicit(*a->value, t);
            if (!v) return error(a->pos, v.error());
            e->value = std::move(*v);
        }
        return t;
    }

    Program& m_;
    Diagnostics& d_;
    TypeTable& T;
    // Names at module scope, filled by the first loop of run() before anything is resolved.
    // lookup() consults it after the local scopes.
    std::map<std::string, Decl*> globals_;
    // Progress of each module-scope declaration: absent or 0 is unseen, 1 is being checked, 2 is
    // done. ensure() reads and writes it.
    std::map<Decl*, int> state_;
    // The innermost scope is last. The stack is empty outside function bodies, and ensure()
    // empties it for the time a module-scope declaration is checked.
    std::vector<std::map<std::string, Decl*>> scopes_;
    // Result types already made for built-ins, by generated name, so that each is created once.
    std::map<std::string, const Type*> builtin_structs_;
    // The function whose body is being checked, or null. Uses and calls are recorded in it, and
    // return statements read its result type.
    Decl* fn_ = nullptr;
    // The two counters are raised around bodies and lowered after them, and are 0 between
    // functions. They are kept apart because `continue` must ignore switches.
    int loop_depth_ = 0;
    int switch_depth_ = 0;
    bool in_continuing_ = false;
    bool f16_ = false;
    // True just while global_var() resolves the declared type of a workgroup variable.
    bool override_arrays_allowed_ = false;
};

}  // namespace

// Runs one checker over the module and discards it. The results are in the tree, and the outcome
// is in diags: if it has failed, types and values in the tree may be missing.
void check_module(Program& module, Diagnostics& diags) { Checker(module, diags).run(); }

}  // namespace kestrum::wgsl
