/*
 * Turns one entry point of a checked WGSL module into Vulkan GLSL 450 text plus a description of
 * its bindings, overrides, inputs and outputs. Emitter::run collects the functions and globals the
 * entry point reaches, names them, and then fills separate text buffers for structs, globals,
 * helpers, functions and main, which it joins at the end. Writing a type or an expression can
 * itself add a struct, a helper or a constant id to those buffers, so the head of the text is
 * built last. Errors go to the shared Diagnostics, and the text is returned even then, so callers
 * have to check it.
 */
#include "wgsl/glsl_emitter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "wgsl/checker.hpp"
#include "wgsl/reflection.hpp"

namespace kestrum::wgsl {

namespace {

// GLSL keywords, reserved words and built-in function names a WGSL identifier may collide with.
const std::unordered_set<std::string> kGlslReserved = {
    "attribute", "const", "uniform", "varying", "buffer", "shared", "coherent", "volatile", "restrict",
    "readonly", "writeonly", "atomic_uint", "layout", "centroid", "flat", "smooth", "noperspective", "patch",
    "sample", "break", "continue", "do", "for", "while", "switch", "case", "default", "if", "else",
    "subroutine", "in", "out", "inout", "float", "double", "int", "void", "bool", "true", "false", "invariant",
    "precise", "discard", "return", "mat2", "mat3", "mat4", "dmat2", "dmat3", "dmat4", "mat2x2", "mat2x3",
    "mat2x4", "mat3x2", "mat3x3", "mat3x4", "mat4x2", "mat4x3", "mat4x4", "vec2", "vec3", "vec4", "ivec2",
    "ivec3", "ivec4", "bvec2", "bvec3", "bvec4", "dvec2", "dvec3", "dvec4", "uint", "uvec2", "uvec3",
    "uvec4", "lowp", "mediump", "highp", "precision", "sampler1D", "sampler2D", "sampler3D", "samplerCube",
    "sampler2DShadow", "texture1D", "texture2D", "texture3D", "textureCube", "texture2DArray", "image1D",
    "image2D", "image3D", "sampler", "samplerShadow", "struct", "common", "partition", "active", "asm",
    "class", "union", "enum", "typedef", "template", "this", "resource", "goto", "inline", "noinline",
    "public", "static", "extern", "external", "interface", "long", "short", "half", "fixed", "unsigned",
    "superp", "input", "output", "hvec2", "hvec3", "hvec4", "fvec2", "fvec3", "fvec4", "filter", "sizeof",
    "cast", "namespace", "using", "main", "float16_t", "f16vec2", "f16vec3", "f16vec4", "int64_t",
    "uint64_t", "int16_t", "uint16_t", "int8_t", "uint8_t", "float64_t", "demote", "texture", "textureLod",
    "textureSize", "texelFetch", "imageLoad", "imageStore", "imageSize", "radians", "degrees", "sin", "cos",
    "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh", "asinh", "acosh", "atanh", "pow", "exp", "log",
    "exp2", "log2", "sqrt", "inversesqrt", "abs", "sign", "floor", "trunc", "round", "roundEven", "ceil",
    "fract", "mod", "modf", "min", "max", "clamp", "mix", "step", "smoothstep", "isnan", "isinf",
    "floatBitsToInt", "floatBitsToUint", "intBitsToFloat", "uintBitsToFloat", "fma", "frexp", "ldexp",
    "packUnorm2x16", "packSnorm2x16", "packUnorm4x8", "packSnorm4x8", "unpackUnorm2x16", "unpackSnorm2x16",
    "unpackUnorm4x8", "unpackSnorm4x8", "packHalf2x16", "unpackHalf2x16", "packDouble2x32",
    "unpackDouble2x32", "length", "distance", "dot", "cross", "normalize", "faceforward", "reflect",
    "refract", "matrixCompMult", "outerProduct", "transpose", "determinant", "inverse", "lessThan",
    "lessThanEqual", "greaterThan", "greaterThanEqual", "equal", "notEqual", "any", "all", "not",
    "uaddCarry", "usubBorrow", "umulExtended", "imulExtended", "bitfieldExtract", "bitfieldInsert",
    "bitfieldReverse", "bitCount", "findLSB", "findMSB", "atomicCounterIncrement", "atomicCounterDecrement",
    "atomicCounter", "atomicAdd", "atomicMin", "atomicMax", "atomicAnd", "atomicOr", "atomicXor",
    "atomicExchange", "atomicCompSwap", "dFdx", "dFdy", "fwidth", "dFdxFine", "dFdyFine", "fwidthFine",
    "dFdxCoarse", "dFdyCoarse", "fwidthCoarse", "barrier", "memoryBarrier", "memoryBarrierShared",
    "memoryBarrierBuffer", "memoryBarrierImage", "groupMemoryBarrier", "textureGather", "textureGrad",
    "textureOffset", "textureQueryLevels", "textureSamples", "emit", "EmitVertex", "EndPrimitive",
    "packFloat2x16", "unpackFloat2x16", "noise1", "noise2", "noise3", "noise4", "interpolateAtCentroid",
    "interpolateAtSample", "interpolateAtOffset", "textureProj", "textureGatherOffset", "imageAtomicAdd",
    "samplerCubeShadow", "sampler2DArray", "sampler2DArrayShadow", "samplerCubeArray", "isampler2D",
    "usampler2D", "image2DArray", "iimage2D", "uimage2D", "texture2DMS", "textureCubeArray", "itexture2D",
    "utexture2D", "atomic", "row_major", "column_major", "packed", "std140", "std430", "location",
    "binding", "set", "offset", "align", "push_constant", "constant_id", "local_size_x", "local_size_y",
    "local_size_z", "callable", "nonuniformEXT", "attribute", "mat2x2", "f16mat2", "f16mat3", "f16mat4"};

// Besides the listed words this catches the gl_ prefix and double underscores, which GLSL
// reserves, and the kx_ prefix, which the emitter uses for its own names.
bool is_glsl_reserved(const std::string& n) {
    return kGlslReserved.count(n) || n.rfind("gl_", 0) == 0 || n.rfind("kx_", 0) == 0 ||
           n.find("__") != std::string::npos || n == "_";
}

std::string float_text(double v, bool f16) {
    // Nine significant digits are enough to get the same 32-bit float back when the text is
    // parsed.
    std::string s = fmt::format("{:.9g}", v);
    // A whole number such as 2 prints without a point, and GLSL would read it as an int, so it
    // becomes 2.0. Text like 1e+10 is already a float.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    // The parentheses keep a minus sign in front from joining this one: negating -1 must not give
    // "--1.0".
    if (v < 0) s = "(" + s + ")";
    return f16 ? "float16_t(" + s + ")" : s;
}

// Gives the GLSL expression for a built-in input, or null when the name is not an input, which
// input_value reports as an error. Values that GLSL holds as signed ints but WGSL types as u32 are
// wrapped in uint(), so that they fit the parameter they are passed to.
const char* builtin_input(const std::string& b) {
    if (b == "global_invocation_id") return "gl_GlobalInvocationID";
    if (b == "local_invocation_id") return "gl_LocalInvocationID";
    if (b == "local_invocation_index") return "gl_LocalInvocationIndex";
    if (b == "workgroup_id") return "gl_WorkGroupID";
    if (b == "num_workgroups") return "gl_NumWorkGroups";
    if (b == "vertex_index") return "uint(gl_VertexIndex)";
    if (b == "instance_index") return "uint(gl_InstanceIndex)";
    if (b == "position") return "gl_FragCoord";
    if (b == "front_facing") return "gl_FrontFacing";
    if (b == "sample_index") return "uint(gl_SampleID)";
    if (b == "sample_mask") return "uint(gl_SampleMaskIn[0])";
    return nullptr;
}

// GLSL has no layout qualifier with the channels in bgra order, so bgra8unorm is declared as
// rgba8.
const char* image_format(const std::string& f) {
    static const std::map<std::string, const char*, std::less<>> m = {
        {"rgba8unorm", "rgba8"},     {"rgba8snorm", "rgba8_snorm"}, {"rgba8uint", "rgba8ui"},
        {"rgba8sint", "rgba8i"},     {"rgba16uint", "rgba16ui"},    {"rgba16sint", "rgba16i"},
        {"rgba16float", "rgba16f"},  {"r32uint", "r32ui"},          {"r32sint", "r32i"},
        {"r32float", "r32f"},        {"rg32uint", "rg32ui"},        {"rg32sint", "rg32i"},
        {"rg32float", "rg32f"},      {"rgba32uint", "rgba32ui"},    {"rgba32sint", "rgba32i"},
        {"rgba32float", "rgba32f"},  {"bgra8unorm", "rgba8"},       {"r8unorm", "r8"},
        {"r16float", "r16f"},        {"rg16float", "rg16f"},        {"rg8unorm", "rg8"}};
    auto it = m.find(f);
    // A format that is not in the table is declared as rgba8 too, without an error.
    return it == m.end() ? "rgba8" : it->second;
}

// The same numbers are used in texture_call to tell arrays (3 and 5) and coordinate sizes apart,
// so the two have to change together. An unlisted number is written as 2D.
const char* texture_dim_glsl(int dim) {
    switch (dim) {
        case 1: return "1D";
        case 2: return "2D";
        case 3: return "2DArray";
        case 4: return "Cube";
        case 5: return "CubeArray";
        case 6: return "3D";
        default: return "2D";
    }
}

// State of one open loop. The innermost loop is at the back of loops_, and continue_stmt reads it
// to decide what a continue must run before it jumps.
struct LoopContext {
    const Stmt* continuing = nullptr;  // null: plain GLSL loop
    // Number of switch statements open inside this loop at the point being written.
    int switch_depth = 0;
};

// Writes the GLSL of a single entry point and is used for one run(). It keeps references to the
// program, the entry point and the diagnostics, which must outlive it, and it stores the chosen
// names in the Decl objects themselves, so emitting another entry point of the same module sets
// them again.
class Emitter {
public:
    Emitter(Program& m, Decl& entry, Diagnostics& d) : m_(m), entry_(entry), d_(d) {}

    EntryPoint run() {
        EntryPoint ep;
        ep.name = entry_.name;
        ep.stage = static_cast<Stage>(entry_.stage);
        for (int k = 0; k < 3; ++k) ep.workgroup_size[k] = entry_.workgroup_size[k];
        // Collecting and naming come before any text, because types, expressions and reflection
        // refer to declarations by the names set here.
        collect_reachable(&entry_);
        name_module_decls();
        // Overrides first: workgroup arrays may be sized by them, and derived ones read others.
        for (Decl* g : globals_)
            if (g->kind == DeclKind::Override && !g->derived_default) global(g, ep);
        for (Decl* g : globals_)
            if (g->kind == DeclKind::Override && g->derived_default) derived_override(g, ep);
        // Everything but overrides follows in module order, with the overrides that array sizes
        // may name already declared above.
        for (Decl* g : globals_)
            if (g->kind != DeclKind::Override) global(g, ep);
        // functions_ holds callees before their callers, which GLSL needs since a function must be
        // declared before it is called.
        for (Decl* f : functions_) function(f);
        entry_wrapper(ep);
        // The flag is raised while types and literals are written, so it is complete only after
        // the last function and main.
        ep.uses_f16 = uses_f16_;
        // Sorted by group and then binding, so the reflected order does not depend on where the
        // module declares its variables.
        std::sort(ep.bindings.begin(), ep.bindings.end(), [](const Binding& a, const Binding& b) {
            return std::tie(a.group, a.binding) < std::tie(b.group, b.binding);
        });
        std::string head = "#version 450\n";
        // The extension lines follow the module's enable directive, while ep.uses_f16 tells
        // whether a 16-bit type was really written.
        if (f16_enabled()) {
            head += "#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require\n";
            head += "#extension GL_EXT_shader_16bit_storage : require\n";
        }
        // Lets textureSize and texelFetch take a texture that is not combined with a sampler, as
        // handle_var declares them.
        head += "#extension GL_EXT_samplerless_texture_functions : require\n";
        // workgroup_layout has to run before spec_id_line, as it can hand out new constant
        // numbers, and it also fills workgroup_programs_, which is read once the call has
        // returned.
        if (ep.stage == Stage::Compute) head += workgroup_layout(ep) + workgroup_programs_;
        head += spec_id_line();
        // Each part may use the ones before it: globals name structs, helpers take and return
        // structs, functions call helpers, and main calls the entry function. An initializer in
        // the globals therefore cannot call a helper, which is what constant_context_ is for.
        ep.glsl = head + structs_ + globals_text_ + helpers_ + functions_text_ + main_text_;
        return ep;
    }

private:
    // Writes the compute layout line, one dimension at a time, as a computed size, a single
    // override or a plain number. Sizes 8, 4 and 1 without overrides give "layout(local_size_x =
    // 8, local_size_y = 4, local_size_z = 1) in;".
    std::string workgroup_layout(EntryPoint& ep) {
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

    // Asks whether the module enables f16, not whether this entry point uses it.
    bool f16_enabled() const {
        return std::find(m_.enables.begin(), m_.enables.end(), "f16") != m_.enables.end();
    }
    void error(SourcePos p, std::string msg) { d_.error(p, std::move(msg)); }

    // A workgroup size computed from overrides, as a comment line the SPIR-V stage reads:
    // "// kx_workgroup_size <axis> <tokens>", tokens in postfix order.
    void workgroup_size_program(int axis, const Expr* size) {
        // For an override n with id 3 and default 4 that has no constant value of its own, n * 2
        // on axis 0 gives the line "kx_workgroup_size 0 s3:4 c2 *". The ids in it are the real
        // ones, not the numbers from glsl_spec_id.
        std::string tokens;
        if (!size_tokens(size, tokens)) {
            error(size->pos, "this workgroup size expression is not supported; use +, -, *, /, %, shifts and bit operators on overrides and constants");
            return;
        }
        workgroup_programs_ += fmt::format("// kx_workgroup_size {}{}\n", axis, tokens);
    }

    // Appends the tokens of e, operands before their operator. It returns false at the first node
    // it cannot express and may by then have appended some tokens, so the caller has to drop the
    // text on failure.
    bool size_tokens(const Expr* e, std::string& out) {
        const Type* t = e->type;
        bool is_signed = t && t->kind == TypeKind::I32;
        // Anything with a known value becomes one constant, whatever it was computed from. It is
        // written as its 32-bit pattern, so -1 gives c4294967295.
        if (e->value && t && t->is_scalar()) {
            out += fmt::format(" c{}", static_cast<uint32_t>(e->value->i));
            return true;
        }
        switch (e->kind) {
            case ExprKind::Paren: return size_tokens(e->args[0].get(), out);
            case ExprKind::Ident: {
                Decl* d = e->decl;
                if (!d || d->kind != DeclKind::Override) return false;
                // An override without a default counts as 1 here.
                uint32_t def = d->value ? static_cast<uint32_t>(d->value->i) : 1u;
                if (!d->derived_default) {
                    out += fmt::format(" s{}:{}", *d->id, def);
                    return true;
                }
                // The pipeline's value when it gives one, else the initializer.
                out += fmt::format(" b{} s{}:{}", *d->id + kGivenFlagIdBase, *d->id, def);
                if (!size_tokens(d->init.get(), out)) return false;
                out += " ?";
                return true;
            }
            case ExprKind::Call:
                // Converting between i32 and u32 keeps the 32 bits, so the conversion adds no
                // token of its own. An argument that is not an integer makes the whole expression
                // unsupported.
                if (e->call != CallKind::Convert || !e->args[0]->type || !is_integer_scalar(e->args[0]->type)) return false;
                return size_tokens(e->args[0].get(), out);
            case ExprKind::Binary: {
                static const std::set<std::string, std::less<>> ops = {"+", "-", "*", "/", "%", "<<", ">>", "&", "|", "^"};
                if (!ops.count(e->name)) return false;
                // Left before right, since the order matters for "-", "/", "%" and the shifts.
                if (!size_tokens(e->args[0].get(), out) || !size_tokens(e->args[1].get(), out)) return false;
                // On 32-bit patterns these three operators give different results for signed and
                // unsigned values, so the signed ones are marked: "/i", "%i" and ">>i".
                out += " " + e->name + (is_signed && (e->name == "/" || e->name == "%" || e->name == ">>") ? "i" : "");
                return true;
            }
            default: return false;
        }
    }

    // --- reachability ------------------------------------------------------------------------
    void collect_reachable(Decl* f) {
        // The walk is depth first and adds a function once its callees are in, so a function
        // reached along two paths is listed once, at a place that suits both.
        if (std::find(functions_.begin(), functions_.end(), f) != functions_.end()) return;
        // Marks functions that were entered but are not finished yet. Without it a cycle in the
        // callees would recurse without end.
        if (visiting_.count(f)) return;
        visiting_.insert(f);
        for (Decl* c : f->callees) collect_reachable(c);
        functions_.push_back(f);  // callees first
        for (Decl* g : f->globals)
            if (std::find(globals_.begin(), globals_.end(), g) == globals_.end()) globals_.push_back(g);
    }

    // Overrides reached only through other overrides' initializers or array sizes.
    void collect_override_reads() {
        // Collected into a list of its own first, because adding to globals_ inside the loop over
        // it would invalidate the loop.
        std::vector<Decl*> read;
        for (Decl* g : globals_) {
            if (g->kind == DeclKind::Override && g->derived_default) overrides_read(g->init.get(), read);
            // Nested arrays can have an override in each dimension, so the walk goes on through
            // the element types.
            for (const Type* t = g->type; t && t->kind == TypeKind::Array; t = t->elem) overrides_read(t->count_expr, read);
        }
        for (Decl* d : read)
            if (std::find(globals_.begin(), globals_.end(), d) == globals_.end()) globals_.push_back(d);
    }

    void name_module_decls() {
        // Has to run first: the filter at the end keeps just what is in globals_, so an override
        // found later would get no declaration.
        collect_override_reads();
        // Names go to every declaration of the module, reached or not, and into module_names_,
        // which local_name checks to keep locals from hiding them.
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

    // --- types -------------------------------------------------------------------------------
    std::string scalar_glsl(const Type* t) {
        // The abstract types have no GLSL form of their own and take that of their default
        // concrete type, int and float.
        switch (t->kind) {
            case TypeKind::Bool: return "bool";
            case TypeKind::I32: case TypeKind::AbstractInt: return "int";
            case TypeKind::U32: return "uint";
            case TypeKind::F32: case TypeKind::AbstractFloat: return "float";
            case TypeKind::F16: uses_f16_ = true; return "float16_t";
            default: return "void";
        }
    }

    // The prefix turns vec3 into uvec3 for u32 or f16vec3 for f16. Texture, image and sampler
    // types are built with it too, as in utexture2D.
    std::string vec_prefix(const Type* s) {
        switch (s->kind) {
            case TypeKind::Bool: return "b";
            case TypeKind::I32: case TypeKind::AbstractInt: return "i";
            case TypeKind::U32: return "u";
            case TypeKind::F16: uses_f16_ = true; return "f16";
            default: return "";
        }
    }

    // Gives the GLSL text of a type, with effects beyond the text: the first mention of a struct
    // adds its definition to structs_, and a 16-bit type raises uses_f16_. Text kept for later is
    // still valid, since structs_ comes before the other buffers in the result.
    std::string type(const Type* t) {
        if (!t) return "void";
        switch (t->kind) {
            case TypeKind::Vector: return vec_prefix(t->elem) + fmt::format("vec{}", t->count);
            case TypeKind::Matrix:
                // Both languages name matrices by columns and then rows, so mat3x2 keeps its
                // order. The comma expression raises the f16 flag on the way.
                return (t->elem->kind == TypeKind::F16 ? (uses_f16_ = true, "f16") : "") +
                       fmt::format("mat{}x{}", t->count, t->rows);
            // GLSL has no atomic types: the variable is a plain int or uint, and the atomic
            // functions written by builtin() make the access atomic.
            case TypeKind::Atomic: return scalar_glsl(t->elem);
            case TypeKind::Struct: return struct_name(t);
            case TypeKind::Array: {
                std::string dims;
                const Type* e = t;
                // Dimensions are read from the outside in, the order GLSL writes them:
                // array<array<f32, 3>, 2> becomes float[2][3]. A count expression wins over a
                // count, and neither means runtime-sized.
                while (e->kind == TypeKind::Array) {
                    dims += e->count_expr ? "[" + array_count_text(e) + "]" : e->count ? fmt::format("[{}]", e->count) : "[]";
                    e = e->elem;
                }
                return type(e) + dims;
            }
            // A pointer is written as what it points to, since pointers exist in the output just
            // as the text of their target or as inout parameters.
            case TypeKind::Pointer: return type(t->elem);
            default: return scalar_glsl(t);
        }
    }

    // The element count of a fixed-size array as a uint expression.
    std::string array_count_text(const Type* t) {
        // A plain count of 4 gives "4u", so it can be compared with the uint indices without a
        // cast.
        if (!t->count_expr) return fmt::format("{}u", t->count);
        bool saved = constant_context_;
        // In constant context a division in the size stays a plain operator. A call to the kx_div
        // helper would not be a constant expression, and helpers are defined after the globals.
        // The old value is restored because sizes can be written in the middle of other
        // expressions.
        constant_context_ = true;
        std::string n = "uint(" + ex(t->count_expr) + ")";
        constant_context_ = saved;
        return n;
    }

    std::string decl_text(const Type* t, const std::string& name) {
        // A runtime-sized array gets its empty brackets after the name. Other arrays carry their
        // dimensions in the type, as in "float[4] name".
        if (t->kind == TypeKind::Array && t->count == 0) return type(t->elem) + " " + name + "[]";
        return type(t) + " " + name;
    }

    // One member of the struct as GLSL sees it. With padding in between, positions differ from
    // those in the WGSL struct, so constructors have to go through struct_ctor and not list the
    // values directly.
    struct GlslMember {
        // Type and name without the semicolon, so the same text serves struct definitions and
        // buffer blocks.
        std::string text;       // declaration
        int wgsl_index = -1;    // -1: padding
        std::string pad_zero;   // zero value of a padding member
    };

    // Layouts by type, so that a struct's definition, its constructors and its buffer block agree
    // on the padding.
    std::map<const Type*, std::vector<GlslMember>> struct_members_;

    // Returns the GLSL name of a struct and defines the struct when it is first asked for.
    std::string struct_name(const Type* t) {
        if (t->builtin_struct) {
            // Replaces the first two characters of the built-in struct's name by kx_, so the name
            // cannot clash with one from the module, which would get a second prefix.
            std::string n = "kx_" + t->name.substr(2);
            if (!emitted_structs_.count(t)) {
                emitted_structs_.insert(t);
                std::string body;
                for (auto& m : t->members) body += fmt::format("    {} {};\n", type(m.type), m.name);
                // Appended after the body is complete: asking for the member types may have added
                // their structs, and those must come first.
                structs_ += fmt::format("struct {} {{\n{}}};\n", n, body);
            }
            return n;
        }
        std::string n = glsl_identifier(t->name);
        if (!emitted_structs_.count(t)) {
            emitted_structs_.insert(t);
            std::string body;
            for (auto& m : members_of(t)) body += "    " + m.text + ";\n";
            // As above, members that are structs have put their own definitions into structs_ by
            // now, since members_of and the type text ran before this append.
            structs_ += fmt::format("struct {} {{\n{}}};\n", n, body);
        }
        return n;
    }

    const std::vector<GlslMember>& members_of(const Type* t) {
        auto it = struct_members_.find(t);
        // layout_members can come back here for a nested struct and add entries. That is fine with
        // a std::map, whose references stay valid across inserts, so the reference returned below
        // can also be held while other structs are laid out.
        if (it == struct_members_.end()) it = struct_members_.emplace(t, layout_members(t)).first;
        return it->second;
    }

    // Members in GLSL order, with padding where WGSL's offsets (from @size/@align) differ
    // from what std430 would choose on its own.
    std::vector<GlslMember> layout_members(const Type* t) {
        std::vector<GlslMember> out;
        // Offset just past the last member or padding written so far.
        uint64_t pos = 0;
        int pads = 0;
        // Fills a gap with uints where both the position and the rest are multiples of 4, and with
        // 2-byte floats otherwise. From offset 6, a gap of 6 bytes gives one float16_t up to 8 and
        // then one uint. The size must be even, since no piece is smaller than 2 bytes.
        auto pad = [&](uint64_t bytes) {
            while (bytes > 0) {
                GlslMember p;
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
            // The offset std430 would pick, which is pos rounded up to the member's alignment: 4
            // with alignment 16 gives (4 + 15) / 16 * 16 = 16.
            uint64_t natural = (pos + align_of(m.type) - 1) / align_of(m.type) * align_of(m.type);
            // For an f32 moved to offset 16 by @align after another f32, pos and natural are both
            // 4, and 12 bytes or three uints are added. The fill starts at pos and not at natural,
            // because padding members have a smaller alignment and settle directly behind the last
            // member.
            if (m.offset > natural) pad(m.offset - pos);
            GlslMember gm;
            gm.text = decl_text(m.type, glsl_identifier(m.name));
            gm.wgsl_index = static_cast<int>(k);
            out.push_back(gm);
            // Taken from the WGSL offset, so the position is right whether the gap came from
            // padding or from GLSL's own alignment.
            pos = m.offset + size_of(m.type);
        }
        uint64_t wgsl_size = size_of(t);
        // GLSL rounds the struct up to its largest member alignment by itself, so tail padding is
        // needed just for what WGSL's size has beyond that. One f32 in a struct of 16 bytes ends
        // at 4 and gets three uints.
        uint64_t nat_align = 1;
        for (auto& m : t->members) nat_align = std::max(nat_align, align_of(m.type));
        uint64_t natural_end = (pos + nat_align - 1) / nat_align * nat_align;
        // A runtime-sized array must stay the last member, so nothing may be added behind it.
        if (wgsl_size > natural_end && !has_runtime_array(t)) pad(wgsl_size - pos);
        return out;
    }

    // std140 places members differently from std430; a uniform struct must come out the same.
    void check_std140(const Type* t, SourcePos where) {
        // std140 rounds array strides up to 16, so array<f32, 4> with its stride of 4 would be
        // read at the wrong places and is reported. The element type is then checked in turn.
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
                // std140 starts nested structs and arrays at multiples of 16, where WGSL may allow
                // less.
                if (m.offset % 16 != 0)
                    error(m.pos, fmt::format("member '{}' of {} in a uniform buffer must be at an offset that is a multiple of 16", m.name, t->name));
                // std140 also rounds a nested struct's size up to 16. After a 12-byte struct at
                // offset 16 WGSL could place an f32 at 28, but GLSL would look for it at 32, so
                // the next member must be at least 16 bytes after the struct's start.
                if (k + 1 < t->members.size() && mt->kind == TypeKind::Struct &&
                    t->members[k + 1].offset - m.offset < (size_of(mt) + 15) / 16 * 16)
                    error(t->members[k + 1].pos, fmt::format("member '{}' of {} in a uniform buffer must start at least {} bytes after '{}'",
                                                             t->members[k + 1].name, t->name, (size_of(mt) + 15) / 16 * 16, m.name));
                check_std140(mt, m.pos);
            }
        }
    }

    // --- uniform buffers holding matrices with columns closer than 16 bytes ------------------
    // std140 would put every matrix column 16 bytes apart, where WGSL packs them (8 bytes for
    // 2-row f32 columns). The uniform block holds such matrices as their column vectors, and
    // main copies the whole variable once into a private variable of the WGSL type.
    static bool needs_std140_form(const Type* t) {
        // A matrix has the alignment of its columns, so below 16 means they are packed closer than
        // std140 would put them. This holds for two rows of f32 and for f16 matrices. Arrays and
        // structs need the other form as soon as anything in them does.
        switch (t->kind) {
            case TypeKind::Matrix: return align_of(t) < 16;
            case TypeKind::Array: return needs_std140_form(t->elem);
            case TypeKind::Struct:
                return std::any_of(t->members.begin(), t->members.end(), [](const StructMember& m) { return needs_std140_form(m.type); });
            default: return false;
        }
    }

    // For a mat3x2 of f32 named m this gives "vec2 m_c0; vec2 m_c1; vec2 m_c2;". The names must
    // match those that columns_to_matrix writes.
    std::string column_members(const Type* mat, const std::string& name) {
        std::string s;
        const Type* col = m_.types.vec(mat->rows, mat->elem);
        for (uint32_t c = 0; c < mat->count; ++c) s += fmt::format("{}{} {}_c{};", c ? " " : "", type(col), name, c);
        return s;
    }

    // The way back: prefix x.m and a mat3x2 give "mat3x2(x.m_c0, x.m_c1, x.m_c2)", a constructor
    // that takes the columns in order.
    std::string columns_to_matrix(const Type* mat, const std::string& prefix) {
        std::string s = type(mat) + "(";
        for (uint32_t c = 0; c < mat->count; ++c) s += fmt::format("{}{}_c{}", c ? ", " : "", prefix, c);
        return s + ")";
    }

    // The GLSL type that holds `t` inside the uniform block; defines it and its conversion.
    std::string std140_type(const Type* t) {
        // Types that std140 lays out like WGSL are used unchanged, so special forms exist just
        // along the path to a packed matrix.
        if (!needs_std140_form(t)) return type(t);
        if (t->kind == TypeKind::Array) return std140_type(t->elem);  // dimensions go with the name
        // struct_name also defines the plain struct, which the conversion function returns.
        std::string n = t->kind == TypeKind::Matrix ? "kx_std140_" + type(t) : "kx_std140_" + struct_name(t);
        // Each form and its conversion are written once, however many uniforms share the type.
        if (!std140_done_.insert(n).second) return n;
        std::string body, convert;
        if (t->kind == TypeKind::Matrix) {
            body = "    " + column_members(t, "m") + "\n";
            convert = fmt::format("    return {};\n", columns_to_matrix(t, "x.m"));
        } else {
            convert = fmt::format("    {} r;\n", type(t));
            for (auto& gm : members_of(t)) {
                // Padding has to be in the uniform form, to keep the offsets, but it is not
                // copied, as the padding in the private copy is never read as a value.
                if (gm.wgsl_index < 0) {
                    body += "    " + gm.text + ";\n";
                    continue;
                }
                const StructMember& m = t->members[gm.wgsl_index];
                std::string mn = glsl_identifier(m.name);
                // A matrix that is a direct member is spread into column members of this struct.
                // One inside an array cannot be, so std140_decl gives it a small struct of its
                // own, with the columns as members.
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
        // Like the plain structs, this goes in after the body, when the forms of nested members
        // are already defined.
        structs_ += fmt::format("struct {} {{\n{}}};\n", n, body);
        // The conversions share the name kx_from_std140 and are told apart by their parameter
        // type. Those of nested members were added while the body was built, so they are defined
        // before this one calls them.
        helper(n, [&] { return fmt::format("{} kx_from_std140({} x) {{\n{}}}\n", type(t), n, convert); });
        return n;
    }

    std::string std140_decl(const Type* t, const std::string& name) {
        std::string dims;
        const Type* e = t;
        // The dimensions are put after the name and the type is that of the innermost element,
        // since std140_type drops array levels.
        for (; e->kind == TypeKind::Array; e = e->elem) dims += fmt::format("[{}]", e->count);
        return std140_type(e) + " " + name + dims;
    }

    // Statements that set `dst` (of type t) from `src` (its uniform-block form).
    std::string converted(const Type* t, const std::string& dst, const std::string& src, int depth) {
        // Three cases: equal types are assigned, a changed struct or matrix goes through its
        // conversion function, and an array is copied element by element, because GLSL cannot
        // assign between arrays of different types.
        std::string pad(static_cast<size_t>(depth) * 4, ' ');
        if (!needs_std140_form(t)) return fmt::format("{}{} = {};\n", pad, dst, src);
        if (t->kind != TypeKind::Array) return fmt::format("{}{} = kx_from_std140({});\n", pad, dst, src);
        // The depth makes the counter unique per nesting level: an array in an array uses kx_i1
        // outside and kx_i2 inside.
        std::string i = fmt::format("kx_i{}", depth);
        return fmt::format("{0}for (uint {1} = 0u; {1} < {2}u; {1}++) {{\n{3}{0}}}\n", pad, i, t->count,
                           converted(t->elem, dst + "[" + i + "]", src + "[" + i + "]", depth + 1));
    }

    // Declares the block under a kx_raw_ name and a private variable under the uniform's own name.
    // Expressions read the variable, through var_access_, and entry_wrapper puts the copy at the
    // start of main. Uniform data cannot change during an invocation, so one copy is enough.
    void uniform_copy(Decl* g, const Binding& b) {
        const Type* t = g->type;
        std::string raw = "kx_raw_" + g->glsl_name;
        // A uniform that is itself a matrix becomes column members v_c0, v_c1 and so on; anything
        // else is a single member v.
        std::string member = t->kind == TypeKind::Matrix ? column_members(t, "v") : std140_decl(t, "v") + ";";
        globals_text_ += fmt::format("layout(std140, set = {}, binding = {}) uniform kx_block_{}_{} {{\n    {}\n}} {};\n",
                                     b.group, b.binding, b.group, b.binding, member, raw);
        globals_text_ += decl_text(t, g->glsl_name) + ";\n";
        var_access_[g] = g->glsl_name;
        uniform_copies_ += t->kind == TypeKind::Matrix
                               ? fmt::format("    {} = {};\n", g->glsl_name, columns_to_matrix(t, raw + ".v"))
                               : converted(t, g->glsl_name, raw + ".v", 1);
    }

    // The zero value of a type as an expression. It also serves as the default of variables
    // without an initializer and as the neutral operand of atomic calls.
    std::string zero(const Type* t) {
        switch (t->kind) {
            case TypeKind::Bool: return "false";
            case TypeKind::I32: case TypeKind::AbstractInt: return "0";
            case TypeKind::U32: return "0u";
            case TypeKind::F32: case TypeKind::AbstractFloat: return "0.0";
            case TypeKind::F16: uses_f16_ = true; return "float16_t(0.0)";
            case TypeKind::Atomic: return zero(t->elem);
            // One scalar in a matrix constructor fills the diagonal and leaves the rest 0, which
            // for zero is the whole matrix.
            case TypeKind::Vector: case TypeKind::Matrix: return type(t) + "(" + zero(t->elem) + ")";
            // Spells out an argument per element, so the text grows with the array. Where a
            // statement can be written, zero_array_loop avoids that for long arrays.
            case TypeKind::Array: {
                std::string z = zero(t->elem);
                std::string s = type(t) + "(";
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

    // Takes one value per WGSL member, in WGSL order, and puts the padding's zeros in between. For
    // members a, padding, b and the parts x and y it gives "S(x, 0u, y)".
    std::string struct_ctor(const Type* t, const std::vector<std::string>& parts) {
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

    // Writes a constant the checker has computed. Compound values are written through their parts,
    // and structs through struct_ctor because of their padding.
    std::string literal(const ConstValue& v, const Type* t) {
        switch (t->kind) {
            case TypeKind::Bool: return v.b ? "true" : "false";
            case TypeKind::I32: case TypeKind::AbstractInt:
                // GLSL reads -2147483648 as a minus in front of 2147483648, which does not fit an
                // int, so the smallest value is written as a difference.
                if (v.i == INT32_MIN) return "(-2147483647 - 1)";
                return v.i < 0 ? fmt::format("({})", v.i) : fmt::format("{}", v.i);
            case TypeKind::U32: return fmt::format("{}u", static_cast<uint32_t>(v.i));
            case TypeKind::F32: case TypeKind::AbstractFloat: return float_text(v.f, false);
            case TypeKind::F16: uses_f16_ = true; return float_text(v.f, true);
            case TypeKind::Vector: case TypeKind::Array: case TypeKind::Matrix: {
                // The elements of a matrix constant are its columns, so they are written as
                // vectors with one entry per row.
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

    // --- module-scope declarations -------------------------------------------------------------
    void global(Decl* g, EntryPoint& ep) {
        // Declares one module-scope item. Variables that need code at the start of main are also
        // put on a list that entry_wrapper works through.
        const std::string& n = g->glsl_name;
        switch (g->kind) {
            case DeclKind::Const:
                // Constants of scalar, vector and matrix type need no declaration, because ex()
                // writes their value wherever they are used.
                if (g->type->kind == TypeKind::Array || g->type->kind == TypeKind::Struct)
                    globals_text_ += fmt::format("const {} = {};\n", decl_text(g->type, n), literal(*g->value, g->type));
                return;
            case DeclKind::Override: {
                OverrideConstant oc = reflect_override(*g);
                ConstValue def;
                def.type = g->type;
                // Without a default the declaration still needs an initializer, for which the
                // empty constant is used.
                if (g->value) def = *g->value;
                ep.overrides.push_back(oc);
                // The override's name stays usable in expressions as a constant read back from
                // gl_WorkGroupSize, converted to its own type.
                if (int k = workgroup_axis(g); k >= 0) {
                    // One specialization constant per id: the workgroup size already is this override.
                    globals_text_ += fmt::format("const {0} {1} = {0}(gl_WorkGroupSize.{2});\n", type(g->type), n, "xyz"[k]);
                    return;
                }
                globals_text_ += fmt::format("layout(constant_id = {}) const {} {} = {};\n", glsl_spec_id(oc.id), type(g->type), n,
                                             literal(def, g->type));
                return;
            }
            case DeclKind::Var: break;
            default: return;
        }
        const Type* t = g->type;
        switch (g->space) {
            // Declared without its initializer, which entry_wrapper writes into main as an
            // assignment.
            case AddressSpace::Private:
                globals_text_ += decl_text(t, n) + ";\n";
                private_inits_.push_back(g);
                return;
            // GLSL does not allow an initializer on shared variables, so main clears them before
            // the entry function runs.
            case AddressSpace::Workgroup:
                globals_text_ += "shared " + decl_text(t, n) + ";\n";
                workgroup_vars_.push_back(g);
                return;
            case AddressSpace::Uniform:
            case AddressSpace::Storage: buffer_var(g, ep); return;
            case AddressSpace::Handle: handle_var(g, ep); return;
            default: return;
        }
    }

    // An override whose default is computed from other overrides: the pipeline's value when
    // it gives one (it then also sets the flag), else the initializer evaluated with theirs.
    void derived_override(Decl* g, EntryPoint& ep) {
        // An override may be reached both from the list in run() and through the recursion below,
        // and must be declared once.
        if (emitted_overrides_.count(g)) return;
        emitted_overrides_.insert(g);
        std::vector<Decl*> read;
        overrides_read(g->init.get(), read);
        // The derived overrides this one reads are declared first, since a GLSL constant has to
        // exist before another one uses it. Plain overrides are out already.
        for (Decl* d : read)
            if (d->derived_default && d != g) derived_override(d, ep);
        OverrideConstant oc = reflect_override(*g);
        ep.overrides.push_back(oc);
        const std::string& n = g->glsl_name;
        std::string t = type(g->type);
        // Two constants stand for the override: the value from the pipeline and a flag that it was
        // given. A value alone could not tell a given 0 from none.
        globals_text_ += fmt::format("layout(constant_id = {}) const {} kx_set_{} = {};\n", glsl_spec_id(oc.id), t, n, zero(g->type));
        globals_text_ += fmt::format("layout(constant_id = {}) const bool kx_given_{} = false;\n", glsl_spec_id(*oc.given_flag_id), n);
        bool saved = constant_context_;
        constant_context_ = true;
        std::string init = ex(g->init.get());
        constant_context_ = saved;
        // For an i32 override b = a * 2 this is "(kx_given_b ? kx_set_b : int((a * 2)))".
        std::string value = fmt::format("(kx_given_{0} ? kx_set_{0} : {1}({2}))", n, t, init);
        if (is_float_scalar(g->type)) {
            // Float arithmetic cannot be a specialization constant: computed at the start of main.
            globals_text_ += fmt::format("{} {};\n", t, n);
            // Appended in the order of the recursion, so a float override is set before another
            // one that reads it.
            derived_inits_ += fmt::format("    {} = {};\n", n, value);
        } else {
            globals_text_ += fmt::format("const {} {} = {};\n", t, n, value);
        }
    }

    // glslang takes constant ids only up to about 2000, while WGSL allows any below 65536 and
    // the compiler adds its own above: the GLSL numbers them from 0, and a comment line
    // "// kx_spec_ids <id of 0> <id of 1> ..." tells the SPIR-V stage the real ones.
    uint32_t glsl_spec_id(uint32_t real) {
        // Returns the position of the id in spec_ids_, adding it when it is new. If 1200 and then
        // 7 are asked for first, they become 0 and 1, and the line for the SPIR-V stage ends in
        // "1200 7". Entries are never removed or reordered, as numbers already written refer to
        // them.
        auto it = std::find(spec_ids_.begin(), spec_ids_.end(), real);
        if (it != spec_ids_.end()) return static_cast<uint32_t>(it - spec_ids_.begin());
        spec_ids_.push_back(real);
        return static_cast<uint32_t>(spec_ids_.size() - 1);
    }

    std::string spec_id_line() const {
        // Complete only when nothing can ask for another number, so run() calls it after all
        // declarations and the workgroup layout.
        if (spec_ids_.empty()) return {};
        std::string s = "// kx_spec_ids";
        for (uint32_t id : spec_ids_) s += fmt::format(" {}", id);
        return s + "\n";
    }

    // The workgroup dimension this override sets in the entry point, or -1.
    int workgroup_axis(const Decl* g) const {
        // An override that sets two dimensions gives the first one. Either would do, since both
        // hold the same value.
        for (int k = 0; k < 3; ++k)
            if (entry_.wg_override[k] == g) return k;
        return -1;
    }

    void buffer_var(Decl* g, EntryPoint& ep) {
        const Type* t = g->type;
        bool uniform = g->space == AddressSpace::Uniform;
        // Group and binding are read without a test, so a variable that lacks one must have been
        // refused before emission.
        Binding b;
        b.name = g->name;
        b.group = *g->group;
        b.binding = *g->binding;
        b.kind = uniform ? BindingKind::UniformBuffer
                         : g->access == Access::ReadWrite ? BindingKind::StorageBufferReadWrite
                                                          : BindingKind::StorageBufferRead;
        b.min_binding_size = size_of(t);
        ep.bindings.push_back(b);
        // Checked before the layout is chosen, so the rules hold for uniforms in the packed-matrix
        // form as well.
        if (uniform) check_std140(t, g->pos);
        if (uniform && needs_std140_form(t)) {
            // uniform_copy declares the block and sets the access text itself, so nothing below
            // applies.
            uniform_copy(g, b);
            return;
        }
        std::string qual = uniform ? "uniform" : g->access == Access::Read ? "readonly buffer" : "buffer";
        std::string block = fmt::format("kx_block_{}_{}", b.group, b.binding);
        std::string layout = fmt::format("layout({}, set = {}, binding = {})", uniform ? "std140" : "std430", b.group, b.binding);
        // GLSL allows an unsized array just as the last member of a block, not inside a struct
        // that is a member of one.
        if (t->kind == TypeKind::Struct && has_runtime_array(t)) {
            // A struct ending in a runtime-sized array becomes the block itself.
            std::string body;
            for (auto& gm : members_of(t)) body += "    " + gm.text + ";\n";
            globals_text_ += fmt::format("{} {} {} {{\n{}}} {};\n", layout, qual, block, body, g->glsl_name);
            // Such a block has no value as a whole, and ident() refuses to use it as one. Members
            // are reached as name.member.
            flattened_.insert(g);
            var_access_[g] = g->glsl_name;
        } else {
            globals_text_ += fmt::format("{} {} {} {{\n    {};\n}} {};\n", layout, qual, block, decl_text(t, "v"), g->glsl_name);
            // Other types are the single member v of their block, so each use of the variable is
            // written as name.v.
            var_access_[g] = g->glsl_name + ".v";
        }
    }

    void handle_var(Decl* g, EntryPoint& ep) {
        const Type* t = g->type;
        Binding b;
        b.name = g->name;
        b.group = *g->group;
        b.binding = *g->binding;
        // Left open without the closing parenthesis, because a storage texture adds its format to
        // the same list.
        std::string layout = fmt::format("layout(set = {}, binding = {}", b.group, b.binding);
        if (t->kind == TypeKind::Sampler || t->kind == TypeKind::ComparisonSampler) {
            bool cmp = t->kind == TypeKind::ComparisonSampler;
            b.kind = cmp ? BindingKind::ComparisonSampler : BindingKind::Sampler;
            globals_text_ += fmt::format("{}) uniform {} {};\n", layout, cmp ? "samplerShadow" : "sampler", g->glsl_name);
        } else if (t->texture_kind == TextureKind::Storage) {
            b.kind = BindingKind::StorageTexture;
            // The cast relies on the checker's dimension numbers matching the enum's values;
            // texture_dim_glsl takes the same numbers.
            b.dimension = static_cast<TextureDimension>(t->dim);
            b.storage_format = t->format;
            b.storage_access = t->access == Access::Read ? "read" : t->access == Access::Write ? "write" : "read_write";
            std::string q = t->access == Access::Read ? "readonly " : t->access == Access::Write ? "writeonly " : "";
            globals_text_ += fmt::format("{}, {}) uniform {}{}image{} {};\n", layout, image_format(t->format), q,
                                         vec_prefix(t->elem), texture_dim_glsl(t->dim), g->glsl_name);
        } else {
            // GLSL has no depth texture type here: depth textures are declared as plain float
            // ones, without a prefix, and texture_call takes the first component of what they
            // return.
            bool depth = t->texture_kind == TextureKind::Depth || t->texture_kind == TextureKind::DepthMultisampled;
            bool ms = t->texture_kind == TextureKind::Multisampled || t->texture_kind == TextureKind::DepthMultisampled;
            b.kind = depth ? BindingKind::DepthTexture : BindingKind::SampledTexture;
            b.dimension = static_cast<TextureDimension>(t->dim);
            b.multisampled = ms;
            b.sample_type = depth ? TextureSampleType::Depth
                            : t->elem->kind == TypeKind::I32 ? TextureSampleType::Sint
                            : t->elem->kind == TypeKind::U32 ? TextureSampleType::Uint
                                                             : TextureSampleType::Float;
            globals_text_ += fmt::format("{}) uniform {}texture{}{} {};\n", layout, depth ? "" : vec_prefix(t->elem),
                                         texture_dim_glsl(t->dim), ms ? "MS" : "", g->glsl_name);
        }
        ep.bindings.push_back(b);
    }

    // --- helpers ---------------------------------------------------------------------------------
    void helper(const std::string& key, const std::function<std::string()>& text) {
        // The key decides what counts as the same helper, not the function name. Overloads such as
        // kx_div for int and for ivec2 share the name and differ in the key.
        if (!helper_keys_.insert(key).second) return;
        helpers_ += text();
    }

    // Runs a scalar helper on every component of a vector.
    std::string per_component(const std::string& name, const Type* rt, const std::vector<const Type*>& ats) {
        // For kx_div on ivec2 this writes an overload that returns "ivec2(kx_div(a0.x, a1.x),
        // kx_div(a0.y, a1.y))". It calls the scalar version, so callers have to register that one
        // first. Scalar arguments are passed unchanged to each component's call.
        std::string params, body;
        for (size_t k = 0; k < ats.size(); ++k) params += fmt::format("{}{} a{}", k ? ", " : "", type(ats[k]), k);
        static const char* comps = "xyzw";
        for (uint32_t c = 0; c < rt->count; ++c) {
            std::string args;
            for (size_t k = 0; k < ats.size(); ++k)
                args += fmt::format("{}a{}{}", k ? ", " : "", k, ats[k]->kind == TypeKind::Vector ? fmt::format(".{}", comps[c]) : "");
            body += fmt::format("{}{}({})", c ? ", " : "", name, args);
        }
        return fmt::format("{0} {1}({2}) {{\n    return {0}({3});\n}}\n", type(rt), name, params, body);
    }

    // Gives integer division and remainder the results WGSL defines where GLSL leaves them open:
    // by zero, and for the smallest int divided by -1. Returns the name to call, which is the same
    // for scalars and vectors.
    std::string int_div_helper(const Type* t, bool rem) {
        const Type* s = scalar_of(t);
        std::string name = rem ? "kx_rem" : "kx_div";
        bool sign = s->kind == TypeKind::I32;
        helper(name + scalar_glsl(s), [&] {
            std::string st = scalar_glsl(s);
            std::string z = sign ? "0" : "0u";
            std::string guard = sign ? " || (a == (-2147483647 - 1) && b == -1)" : "";
            // In both special cases the quotient is a, so 7 / 0 gives 7 and the smallest int
            // divided by -1 stays as it is.
            if (!rem)
                return fmt::format("{0} kx_div({0} a, {0} b) {{\n    return (b == {1}{2}) ? (b == {1} ? a : a) : a / b;\n}}\n", st, z, guard);
            // The special cases give 0. The rest is computed from the quotient, since GLSL leaves
            // % open for negative operands: -7 and 2 give -7 - 2 * -3 = -1.
            return fmt::format("{0} kx_rem({0} a, {0} b) {{\n    return (b == {1}{2}) ? {1} : a - b * (a / b);\n}}\n", st, z, guard);
        });
        if (t->kind == TypeKind::Vector) helper(name + type(t), [&] { return per_component(name, t, {t, t}); });
        return name;
    }

    std::string float_rem_helper(const Type* t) {
        helper("kx_frem" + type(t), [&] {
            // WGSL's remainder takes the sign of a, unlike GLSL's mod, which rounds down. For -5.5
            // and 2 this gives -5.5 + 4 = -1.5, where mod would give 0.5.
            return fmt::format("{0} kx_frem({0} a, {0} b) {{\n    return a - b * trunc(a / b);\n}}\n", type(t));
        });
        return "kx_frem";
    }

    std::string f2i_helper(const Type* to, const Type* from) {
        bool u = scalar_of(to)->kind == TypeKind::U32;
        std::string name = u ? "kx_f2u" : "kx_f2i";
        // GLSL leaves conversions open when the value does not fit, so these clamp: 3e9 becomes
        // 2147483647 as an int, -1.5 becomes 0 as a uint, and NaN becomes 0 in both.
        helper(name, [&] {
            if (u)
                return std::string("uint kx_f2u(float x) {\n    if (isnan(x) || x <= 0.0) return 0u;\n"
                                   "    if (x >= 4294967296.0) return 4294967295u;\n    return uint(x);\n}\n");
            return std::string("int kx_f2i(float x) {\n    if (isnan(x)) return 0;\n    if (x >= 2147483648.0) return 2147483647;\n"
                               "    if (x <= -2147483648.0) return (-2147483647 - 1);\n    return int(x);\n}\n");
        });
        if (to->kind == TypeKind::Vector) {
            // The parameter is a vector of 32-bit floats whatever the source was, because
            // convert() widens f16 values before the call.
            const Type* fv = m_.types.vec(to->count, m_.types.scalar(TypeKind::F32));
            helper(name + type(to), [&] { return per_component(name, to, {fv}); });
        }
        (void)from;
        return name;
    }

    // --- functions -------------------------------------------------------------------------------
    void function(Decl* f) {
        // Local names are unique within one function, so each function starts with an empty set.
        // Parameters are named first and go into the same set.
        fn_names_.clear();
        std::string params;
        for (auto& p : f->params) {
            p->glsl_name = local_name(p->name);
            if (!params.empty()) params += ", ";
            // A pointer parameter becomes inout, so the callee's writes get back to the caller
            // when it returns. The argument at the call is the text of the target itself.
            if (p->type->kind == TypeKind::Pointer) params += "inout " + decl_text(p->type->elem, p->glsl_name);
            else params += decl_text(p->type, p->glsl_name);
        }
        fn_ = f;
        std::string rt = f->type ? type(f->type) : "void";
        // The body is written into its own string, while the types and helpers it needs go to
        // their buffers. The finished function is then appended in one piece.
        std::string body;
        indent_ = 1;
        out_ = &body;
        for (auto& s : f->body->body) stmt(s.get());
        // line() writes through out_, so it may be called only between these two assignments, or
        // where another caller has set out_.
        out_ = nullptr;
        functions_text_ += fmt::format("{} {}({}) {{\n{}}}\n", rt, f->glsl_name, params, body);
    }

    std::string local_name(const std::string& wgsl) {
        std::string base = glsl_identifier(wgsl);
        // Names are kept apart over the whole function, not per block. A second x in an inner
        // block therefore becomes kx_x_1, and its uses follow because they read the name from
        // their own Decl.
        if (!module_names_.count(base) && fn_names_.insert(base).second) return base;
        for (int k = 1;; ++k) {
            std::string n = fmt::format("kx_{}_{}", wgsl, k);
            if (fn_names_.insert(n).second) return n;
        }
    }

    void line(const std::string& s) {
        // Four spaces per level; out_ must be set.
        out_->append(static_cast<size_t>(indent_) * 4, ' ');
        *out_ += s;
        *out_ += '\n';
    }

    bool is_float_valued(const Type* t) { return t && scalar_of(t) && is_float_scalar(scalar_of(t)); }

    // Float values computed in an expression are kept from being fused into multiply-adds.
    std::string precise_prefix(const Type* t) { return is_float_valued(t) ? "precise " : ""; }

    void var_decl(Decl* d) {
        if (d->kind == DeclKind::Const) {
            // Other local constants leave no trace in the output, since ex() writes their value at
            // each use.
            if (d->type->kind == TypeKind::Array || d->type->kind == TypeKind::Struct) {
                d->glsl_name = local_name(d->name);
                line(fmt::format("const {} = {};", decl_text(d->type, d->glsl_name), literal(*d->value, d->type)));
            }
            return;
        }
        if (d->kind == DeclKind::Let && d->type->kind == TypeKind::Pointer) {
            // Uses name the target, whose runtime indices are fixed here, where WGSL evaluates them.
            bool saved = hoist_indices_;
            hoist_indices_ = true;
            // The let itself produces no variable. Its text is kept and pasted wherever the
            // pointer is used, so anything in it that could change later must be fixed now.
            pointer_text_[d] = ex(d->init.get());
            hoist_indices_ = saved;
            return;
        }
        d->glsl_name = local_name(d->name);
        if (d->init) {
            line(fmt::format("{}{} = {};", precise_prefix(d->type), decl_text(d->type, d->glsl_name), ex(d->init.get())));
        } else if (d->type->kind == TypeKind::Array && d->type->count > 16) {
            // Above 16 elements a loop replaces the constructor of zero(), which would list each
            // element.
            line(decl_text(d->type, d->glsl_name) + ";");
            zero_array_loop(d->glsl_name, d->type, "0u", "1u");
        } else {
            line(fmt::format("{}{} = {};", precise_prefix(d->type), decl_text(d->type, d->glsl_name), zero(d->type)));
        }
    }

    // Start and step let several invocations share the work: with start 3 and step 64, an array of
    // 100 elements has 3 and 67 cleared here. A start of 0 and step of 1 clear the whole array.
    void zero_array_loop(const std::string& target, const Type* t, const std::string& start, const std::string& step) {
        line(fmt::format("for (uint kx_i = {}; kx_i < {}; kx_i += {}) {{", start, array_count_text(t), step));
        ++indent_;
        line(fmt::format("{}[kx_i] = {};", target, zero(t->elem)));
        --indent_;
        line("}");
    }

    void block(const Stmt* s) {
        line("{");
        ++indent_;
        for (auto& c : s->body) stmt(c.get());
        --indent_;
        line("}");
    }

    void stmt(const Stmt* s) {
        // After the first error the rest of the body is skipped, as the text is of no use any
        // more.
        if (!s || d_.failed()) return;
        switch (s->kind) {
            case StmtKind::Block: block(s); break;
            case StmtKind::Decl: var_decl(s->decl.get()); break;
            case StmtKind::Assign: assign(ex(s->a.get()), s->b.get(), s->a->type); break;
            case StmtKind::CompoundAssign: line(compound(s) + ";"); break;
            case StmtKind::Increment: line(ex(s->a.get()) + "++;"); break;
            case StmtKind::Decrement: line(ex(s->a.get()) + "--;"); break;
            case StmtKind::If: if_stmt(s, ""); break;
            case StmtKind::While: {
                line(fmt::format("while ({}) {{", ex(s->a.get())));
                // A while loop has no continuing block, so a continue in it needs no extra code.
                loop_body(s->then.get(), nullptr);
                line("}");
                break;
            }
            case StmtKind::For: for_stmt(s); break;
            case StmtKind::Loop: {
                // GLSL has no continuing block. loop_body writes it at the end of the loop, and
                // continue_stmt writes another copy in front of each continue that belongs to this
                // loop.
                line("while (true) {");
                loop_body(s->then.get(), s->continuing.get());
                line("}");
                break;
            }
            case StmtKind::Switch: switch_stmt(s); break;
            case StmtKind::Break: line("break;"); break;
            case StmtKind::BreakIf: line(fmt::format("if ({}) break;", ex(s->a.get()))); break;
            case StmtKind::Continue: continue_stmt(s); break;
            case StmtKind::Return:
                if (!s->a) {
                    line("return;");
                } else if (is_float_valued(s->a->type) && s->a->kind == ExprKind::Binary) {
                    // The precise qualifier can be put on a variable but not on a return, so the
                    // result goes through kx_r. The braces keep that name local, so it can be used
                    // again by the next return.
                    line("{");
                    ++indent_;
                    line(fmt::format("precise {} = {};", decl_text(s->a->type, "kx_r"), ex(s->a.get())));
                    line("return kx_r;");
                    --indent_;
                    line("}");
                } else {
                    line(fmt::format("return {};", ex(s->a.get())));
                }
                break;
            case StmtKind::Discard: line("discard;"); break;
            case StmtKind::Call: line(ex(s->a.get()) + ";"); break;
            case StmtKind::Phony: {
                // Strips parentheses and "&" to see what is really assigned to "_". A bare name
                // has no effect, and writing it could even fail for a buffer that cannot be used
                // as a value.
                const Expr* e = s->a.get();
                while (e->kind == ExprKind::Paren || (e->kind == ExprKind::Unary && e->name == "&")) e = e->args[0].get();
                if (e->kind == ExprKind::Ident || e->value) break;  // nothing to evaluate
                line(ex(s->a.get()) + ";");
                break;
            }
            case StmtKind::ConstAssert: case StmtKind::Empty: break;
        }
    }

    void assign(const std::string& lhs, const Expr* rhs, const Type* t) {
        // The target text was made before the value's. The value goes through a precise variable,
        // whose braces let the next statement use kx_v again.
        if (is_float_valued(t) && rhs->kind == ExprKind::Binary) {
            line("{");
            ++indent_;
            line(fmt::format("precise {} = {};", decl_text(t, "kx_v"), ex(rhs)));
            line(lhs + " = kx_v;");
            --indent_;
            line("}");
            return;
        }
        line(fmt::format("{} = {};", lhs, ex(rhs)));
    }

    std::string compound(const Stmt* s) {
        std::string l = ex(s->a.get());
        std::string r = ex(s->b.get());
        const std::string& op = s->op;
        const Type* lt = s->a->type;
        const Type* rt = s->b->type;
        // For these operators GLSL's own compound form does the same as WGSL's, so the target is
        // named once.
        if (op == "+" || op == "-" || op == "*" || (op == "/" && is_float_valued(lt)) ||
            ((op == "&" || op == "|" || op == "^") && scalar_of(lt)->kind != TypeKind::Bool))
            return fmt::format("{} {}= {}", l, op, r);
        if (op == "<<" || op == ">>") return fmt::format("{} {}= {}", l, op, shift_amount(s->b.get(), r));
        // The rest needs a helper or a changed expression and is written out in full: an integer a
        // /= b becomes "a = kx_div(a, b)". The target's text is then used twice.
        return fmt::format("{} = {}", l, binop(op, l, r, lt, rt, lt));
    }

    void if_stmt(const Stmt* s, const std::string& prefix) {
        // The condition text is built before the line is written, so whatever it needs is in place
        // by then.
        line(fmt::format("{}if ({}) {{", prefix, ex(s->a.get())));
        ++indent_;
        for (auto& c : s->then->body) stmt(c.get());
        --indent_;
        if (!s->otherwise) {
            line("}");
        } else if (s->otherwise->kind == StmtKind::If) {
            // else-if chains stay flat; the condition of the next branch is emitted in its own line.
            line("} else {");
            // The next branch is written as an if of its own inside the else braces, so each
            // else-if goes one level deeper.
            ++indent_;
            if_stmt(s->otherwise.get(), "");
            --indent_;
            line("}");
        } else {
            line("} else {");
            ++indent_;
            for (auto& c : s->otherwise->body) stmt(c.get());
            --indent_;
            line("}");
        }
    }

    void loop_body(const Stmt* body, const Stmt* continuing) {
        // The context is pushed before the body and popped after it, so a continue inside finds
        // its own loop even when loops are nested.
        loops_.push_back({continuing, 0});
        ++indent_;
        for (auto& c : body->body) stmt(c.get());
        // The copy for iterations that reach the end of the body without a continue.
        if (continuing) emit_continuing(continuing);
        --indent_;
        loops_.pop_back();
    }

    // Writes one copy of the continuing block. It can run several times for one loop; local_name
    // then gives the block's variables new names in each copy, and the uses after it follow.
    void emit_continuing(const Stmt* continuing) {
        line("{");
        ++indent_;
        // The continuing block runs outside the body's switches.
        loops_.push_back({nullptr, 0});
        // A break-if in here becomes "if (...) break;", which leaves the loop because the braces
        // around the copy are not a loop or a switch.
        for (auto& c : continuing->body) stmt(c.get());
        loops_.pop_back();
        --indent_;
        line("}");
    }

    static bool has_break_if(const Stmt* continuing) {
        // Looking at the top level is enough, since WGSL allows break-if just as the last
        // statement of the continuing block.
        for (auto& c : continuing->body)
            if (c->kind == StmtKind::BreakIf) return true;
        return false;
    }

    void continue_stmt(const Stmt* s) {
        // A plain loop can use GLSL's continue directly; in a for loop that still runs the update.
        if (loops_.empty() || !loops_.back().continuing) {
            line("continue;");
            return;
        }
        // The copy placed here would hold a break that leaves the enclosing switch instead of the
        // loop, so this combination is refused. Without a break-if the copy works inside a switch
        // too.
        if (loops_.back().switch_depth > 0 && has_break_if(loops_.back().continuing)) {
            error(s->pos, "'continue' inside a switch of a loop whose continuing block has 'break if' is not supported");
            return;
        }
        const Stmt* cont = loops_.back().continuing;
        line("{");
        ++indent_;
        // The continuing block runs first and the jump follows, in braces of their own so that the
        // statement stays a single block.
        emit_continuing(cont);
        line("continue;");
        --indent_;
        line("}");
    }

    void for_stmt(const Stmt* s) {
        // The outer braces limit the loop variable to the loop, as it is declared in front of the
        // for and not in its header.
        line("{");
        ++indent_;
        if (s->init) stmt(s->init.get());
        // Built after the initializer, which has to name the loop variable before the condition
        // can mention it.
        std::string cond = s->a ? ex(s->a.get()) : "";
        std::string update;
        if (s->update) {
            std::string saved;
            std::string* prev = out_;
            // The update must end up inside the for header, so its text is returned in a string
            // while out_ points to a scratch buffer. Both out_ and the indentation are put back
            // before the header line is written.
            out_ = &saved;
            int pi = indent_;
            indent_ = 0;
            simple_update(s->update.get(), update);
            indent_ = pi;
            out_ = prev;
        }
        line(fmt::format("for (; {}; {}) {{", cond, update));
        loop_body(s->then.get(), nullptr);
        line("}");
        --indent_;
        line("}");
    }

    // A for-loop update is one GLSL expression.
    void simple_update(const Stmt* u, std::string& text) {
        // Fits the update into one expression without a semicolon. An Assign is written plainly
        // here, without the precise variable that assign() uses, since a header has no room for a
        // block.
        switch (u->kind) {
            case StmtKind::Assign: text = fmt::format("{} = {}", ex(u->a.get()), ex(u->b.get())); break;
            case StmtKind::CompoundAssign: text = compound(u); break;
            case StmtKind::Increment: text = ex(u->a.get()) + "++"; break;
            case StmtKind::Decrement: text = ex(u->a.get()) + "--"; break;
            case StmtKind::Call: text = ex(u->a.get()); break;
            case StmtKind::Phony: text = ex(u->a.get()); break;
            default: error(u->pos, "unsupported for-loop update statement"); break;
        }
    }

    void switch_stmt(const Stmt* s) {
        line(fmt::format("switch ({}) {{", ex(s->a.get())));
        // Tells continue_stmt that a break would now leave a switch. The count belongs to the
        // innermost loop, so switches around that loop do not matter.
        if (!loops_.empty()) ++loops_.back().switch_depth;
        for (auto& c : s->cases) {
            // All selectors of a case stand one after another as labels of the same body. They are
            // constants, so their value is written.
            for (auto& sel : c.selectors) line(fmt::format("case {}:", literal(*sel->value, sel->type)));
            if (c.is_default) line("default:");
            ++indent_;
            block(c.body.get());
            // WGSL cases do not run on into the next one, so each gets a break behind its block.
            line("break;");
            --indent_;
        }
        if (!loops_.empty()) --loops_.back().switch_depth;
        line("}");
    }

    // --- expressions -----------------------------------------------------------------------------
    std::string ex(const Expr* e) {
        // Turns a checked expression into GLSL text. Results that combine operators come back in
        // parentheses, so callers can paste them into larger expressions without caring about
        // precedence.
        if (!e) return "";
        // A known value replaces the whole expression. Arrays and structs are left out, so that
        // they are used by name where they have one, and so are calls of user functions.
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

    std::string ident(const Expr* e) {
        Decl* d = e->decl;
        if (!d) return "0";
        // A pointer stands for the text recorded at its let; if none was recorded, the initializer
        // is written out again.
        if (d->kind == DeclKind::Let && d->type && d->type->kind == TypeKind::Pointer) {
            auto it = pointer_text_.find(d);
            return it != pointer_text_.end() ? it->second : ex(d->init.get());
        }
        // An array or struct constant without a GLSL name has no declaration to refer to, so its
        // value is written in place.
        if (d->kind == DeclKind::Const && e->value && (d->type->kind == TypeKind::Array || d->type->kind == TypeKind::Struct) &&
            d->glsl_name.empty())
            return literal(*e->value, e->type);
        // Buffers and copied uniforms have an entry here with their access text. Private and
        // workgroup variables have none and fall through to their plain name.
        if (d->module_scope && d->kind == DeclKind::Var) {
            auto it = var_access_.find(d);
            if (it != var_access_.end()) {
                // Set by callers that go on to pick a member or take the address, where the
                // block's name is valid on its own.
                if (flattened_.count(d) && !allow_flattened_) error(e->pos, "a whole buffer holding a runtime-sized array cannot be used as a value");
                return it->second;
            }
        }
        if (e->value && !(d->type->kind == TypeKind::Array || d->type->kind == TypeKind::Struct)) return literal(*e->value, e->type);
        return d->glsl_name;
    }

    std::string unary(const Expr* e) {
        const Expr* a = e->args[0].get();
        const std::string& op = e->name;
        // Pointers are just text, so taking an address and following it both leave the operand as
        // it is. The flag is raised because neither uses the variable as a value.
        if (op == "&" || op == "*") {
            bool saved = allow_flattened_;
            allow_flattened_ = true;
            std::string s = ex(a);
            allow_flattened_ = saved;
            return s;
        }
        std::string s = ex(a);
        // GLSL's "!" takes a single bool; not() is the form for vectors.
        if (op == "!" && a->type->kind == TypeKind::Vector) return "not(" + s + ")";
        return "(" + op + s + ")";
    }

    std::string shift_amount(const Expr* b, const std::string& text) {
        // WGSL uses the amount modulo 32, while GLSL leaves 32 and above open. A runtime amount is
        // therefore masked, so 33 shifts by 33 & 31 = 1. A constant is written unchanged.
        if (b->value) return text;
        return b->type->kind == TypeKind::Vector ? fmt::format("({} & {}(31u))", text, type(b->type)) : fmt::format("({} & 31u)", text);
    }

    std::string binary(const Expr* e) {
        const Expr* a = e->args[0].get();
        const Expr* b = e->args[1].get();
        std::string l = ex(a);
        std::string r = ex(b);
        // Handled here and not in binop, because masking depends on whether the amount is a
        // constant, which its text does not show.
        if (e->name == "<<" || e->name == ">>") return fmt::format("({} {} {})", l, e->name, shift_amount(b, r));
        return binop(e->name, l, r, a->type, b->type, e->type);
    }

    std::string splat_to(const std::string& text, const Type* from, const Type* to) {
        // Needed for helper calls: GLSL mixes scalars and vectors in operators but not in calls.
        // Dividing an ivec3 v by 2 becomes "kx_div(v, ivec3(2))".
        if (from == to || to->kind != TypeKind::Vector || from->kind == TypeKind::Vector) return text;
        return type(to) + "(" + text + ")";
    }

    std::string binop(const std::string& op, const std::string& l, const std::string& r, const Type* lt, const Type* rt,
                      const Type* result) {
        // Takes finished operand texts and their types, so that compound() can use it with an
        // assignment target as the left side.
        const Type* s = scalar_of(lt);
        bool vec = lt->kind == TypeKind::Vector || rt->kind == TypeKind::Vector;
        if (op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") {
            // GLSL's comparison operators do not work component by component on vectors, so those
            // need the named functions, which return a bool vector.
            if (lt->kind != TypeKind::Vector) return fmt::format("({} {} {})", l, op, r);
            const char* f = op == "==" ? "equal" : op == "!=" ? "notEqual" : op == "<" ? "lessThan" : op == "<=" ? "lessThanEqual"
                          : op == ">" ? "greaterThan" : "greaterThanEqual";
            return fmt::format("{}({}, {})", f, l, r);
        }
        // WGSL's "&" and "|" on bools evaluate both sides, which "&&" and "||" would not. Going
        // through uint keeps that: true & false is 1 & 0 = 0, and 0 != 0u is false. For bools "^"
        // is the same as unequal.
        if (s->kind == TypeKind::Bool && (op == "&" || op == "|" || op == "^")) {
            if (!vec) {
                if (op == "^") return fmt::format("({} != {})", l, r);
                return fmt::format("((uint({}) {} uint({})) != 0u)", l, op, r);
            }
            std::string ut = fmt::format("uvec{}", lt->count);
            if (op == "^") return fmt::format("notEqual({}, {})", l, r);
            return fmt::format("notEqual({0}({1}) {2} {0}({3}), {0}(0u))", ut, l, op, r);
        }
        // Integer division by a runtime value goes through the helper with its defined results. In
        // a constant expression the helper cannot be called, and division stays a plain operator.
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

    std::string index(const Expr* e) {
        const Expr* base = e->args[0].get();
        const Expr* idx = e->args[1].get();
        // The base may be a pointer, whose text is that of its target, so the element count comes
        // from what it points to.
        const Type* bt = base->type->kind == TypeKind::Pointer ? base->type->elem : base->type;
        bool saved = allow_flattened_;
        // The base of an index is a value in its own right. The flag is lowered so that permission
        // given further out for a block's name does not reach it, and put back for the caller.
        allow_flattened_ = false;
        std::string b = ex(base);
        allow_flattened_ = saved;
        std::string i = ex(idx);
        if (idx->value) return fmt::format("{}[{}]", b, i);
        // Converting to uint first also catches negative indices: -1 becomes 4294967295, and the
        // min below then brings it to the last element.
        std::string ui = idx->type->kind == TypeKind::U32 ? i : "uint(" + i + ")";
        // The limit is the buffer's length for a runtime-sized array, the count expression for one
        // sized by an override, and a number otherwise. Index i into 8 elements gives
        // "a[min(uint(i), 7u)]".
        std::string clamped = bt->kind == TypeKind::Array && bt->count == 0
                                  ? fmt::format("min({}, uint({}.length()) - 1u)", ui, b)
                                  : bt->count_expr ? fmt::format("min({}, {} - 1u)", ui, array_count_text(bt))
                                                   : fmt::format("min({}, {}u)", ui, bt->count - 1);
        // For a pointer let, the index is stored in a variable at that place, so a later change of
        // i does not move the pointer. The counter keeps the names apart across the entry point.
        if (hoist_indices_) {
            std::string name = fmt::format("kx_index{}", temp_count_++);
            line(fmt::format("uint {} = {};", name, clamped));
            clamped = name;
        }
        return fmt::format("{}[{}]", b, clamped);
    }

    std::string member(const Expr* e) {
        const Expr* base = e->args[0].get();
        const Type* bt = base->type->kind == TypeKind::Pointer ? base->type->elem : base->type;
        bool saved = allow_flattened_;
        // Picking a member is the one way to read a block that holds a runtime-sized array, so its
        // name is allowed here.
        allow_flattened_ = true;
        std::string b = ex(base);
        allow_flattened_ = saved;
        if (bt->kind == TypeKind::Struct) {
            if (bt->builtin_struct) return b + "." + e->name;
            // Has to use the same renaming as layout_members, or a member called sample would be
            // declared as kx_sample and read as sample.
            return b + "." + glsl_identifier(e->name);
        }
        std::string sw = e->name;
        // Colour letters are turned into position letters, so bgr becomes zyx and the output uses
        // one spelling.
        for (char& c : sw) {
            if (c == 'r') c = 'x';
            else if (c == 'g') c = 'y';
            else if (c == 'b') c = 'z';
            else if (c == 'a') c = 'w';
        }
        return b + "." + sw;
    }

    std::string args_text(const Expr* e, size_t from = 0) {
        std::string s;
        for (size_t k = from; k < e->args.size(); ++k) s += (k > from ? ", " : "") + ex(e->args[k].get());
        return s;
    }

    std::string call(const Expr* e) {
        switch (e->call) {
            // Arguments for pointer parameters arrive as the text of their target, which is what
            // an inout parameter needs.
            case CallKind::Function: return fmt::format("{}({})", e->decl->glsl_name, args_text(e));
            case CallKind::Construct: return construct(e);
            case CallKind::Convert: return convert(e);
            case CallKind::Bitcast: return bitcast(e);
            case CallKind::Builtin: return builtin(e);
            default: return "0";
        }
    }

    std::string construct(const Expr* e) {
        const Type* t = e->type;
        // A constructor without arguments means the zero value in WGSL, which GLSL does not have.
        if (e->args.empty()) return zero(t);
        if (t->is_scalar()) return ex(e->args[0].get());
        // The arguments come in WGSL member order, and struct_ctor adds the padding.
        if (t->kind == TypeKind::Struct) {
            std::vector<std::string> parts;
            for (auto& a : e->args) parts.push_back(ex(a.get()));
            type(t);
            return struct_ctor(t, parts);
        }
        // Vector, matrix and array constructors look alike in both languages once the type is
        // written, as in "float[3](a, b, c)".
        return fmt::format("{}({})", type(t), args_text(e));
    }

    std::string convert(const Expr* e) {
        const Type* to = e->type;
        const Expr* a = e->args[0].get();
        const Type* from = a->type;
        // Float to integer is the one conversion that needs a helper. In a constant expression,
        // where none can be called, it is a plain constructor like the others.
        if (is_float_scalar(scalar_of(from)) && is_integer_scalar(scalar_of(to)) && !constant_context_) {
            std::string name = f2i_helper(to, from);
            std::string arg = ex(a);
            // The helpers take 32-bit floats, and every f16 value can be held by one exactly.
            if (scalar_of(from)->kind == TypeKind::F16)
                arg = (from->kind == TypeKind::Vector ? fmt::format("vec{}", from->count) : std::string("float")) + "(" + arg + ")";
            return fmt::format("{}({})", name, arg);
        }
        return fmt::format("{}({})", type(to), ex(a));
    }

    std::string bitcast(const Expr* e) {
        const Type* to = e->type;
        const Expr* a = e->args[0].get();
        const Type* from = a->type;
        std::string x = ex(a);
        // The same type needs no call; the comparison is by pointer.
        if (from == to) return x;
        const Type* fs = scalar_of(from);
        const Type* ts = scalar_of(to);
        bool f16 = fs->kind == TypeKind::F16 || ts->kind == TypeKind::F16;
        if (!f16) {
            // GLSL names the functions by the integer side. The outer constructor settles the
            // exact result type, and integer to integer casts below keep their bits.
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
                // The first two components make the first word and the last two the second, the
                // order in which the way back below unpacks them.
                return fmt::format("uvec2(packFloat2x16({0}.xy), packFloat2x16({0}.zw))", v);
            }
            if (s->kind == TypeKind::F32) return (t->kind == TypeKind::Vector ? "floatBitsToUint(" : "floatBitsToUint(") + v + ")";
            if (s->kind == TypeKind::I32) return (t->kind == TypeKind::Vector ? type(m_.types.vec(t->count, m_.types.scalar(TypeKind::U32))) : std::string("uint")) + "(" + v + ")";
            return v;
        };
        std::string words = to_words(from, x);
        // Eight bytes on either side means two words: vec4<f16> matches vec2<u32>, while vec2<f16>
        // matches a single u32.
        bool two = size_of(to) == 8;
        if (ts->kind == TypeKind::F16) {
            if (!two) return "unpackFloat2x16(" + words + ")";
            return fmt::format("f16vec4(unpackFloat2x16(({0}).x), unpackFloat2x16(({0}).y))", words);
        }
        if (ts->kind == TypeKind::F32) return "uintBitsToFloat(" + words + ")";
        return fmt::format("{}({})", type(to), words);
    }

    std::string builtin(const Expr* e) {
        const std::string& n = e->name;
        auto arg = [&](size_t k) { return ex(e->args[k].get()); };
        // For arguments that are pointers. The target is named and not read as a value, so a
        // block's name is allowed in it.
        auto ptr_target = [&](size_t k) {
            bool saved = allow_flattened_;
            allow_flattened_ = true;
            std::string s = ex(e->args[k].get());
            allow_flattened_ = saved;
            return s;
        };
        // Null for functions without arguments, such as the barriers.
        const Type* t0 = e->args.empty() ? nullptr : e->args[0]->type;
        // Functions that take the same arguments in the same order in GLSL, though some have
        // another name. round becomes roundEven because WGSL rounds halves to the even number, so
        // 2.5 gives 2, and atan2 is GLSL's atan with two arguments.
        static const std::map<std::string, std::string, std::less<>> same = {
            {"acos", "acos"}, {"acosh", "acosh"}, {"asin", "asin"}, {"asinh", "asinh"}, {"atan", "atan"},
            {"atanh", "atanh"}, {"ceil", "ceil"}, {"cos", "cos"}, {"cosh", "cosh"}, {"degrees", "degrees"},
            {"exp", "exp"}, {"exp2", "exp2"}, {"floor", "floor"}, {"fract", "fract"}, {"inverseSqrt", "inversesqrt"},
            {"log", "log"}, {"log2", "log2"}, {"radians", "radians"}, {"round", "roundEven"}, {"sin", "sin"},
            {"sinh", "sinh"}, {"sqrt", "sqrt"}, {"tan", "tan"}, {"tanh", "tanh"}, {"trunc", "trunc"},
            {"dpdx", "dFdx"}, {"dpdxCoarse", "dFdxCoarse"}, {"dpdxFine", "dFdxFine"}, {"dpdy", "dFdy"},
            {"dpdyCoarse", "dFdyCoarse"}, {"dpdyFine", "dFdyFine"}, {"fwidth", "fwidth"},
            {"fwidthCoarse", "fwidthCoarse"}, {"fwidthFine", "fwidthFine"}, {"abs", "abs"}, {"sign", "sign"},
            {"min", "min"}, {"max", "max"}, {"pow", "pow"}, {"step", "step"}, {"atan2", "atan"},
            {"smoothstep", "smoothstep"}, {"fma", "fma"}, {"mix", "mix"}, {"length", "length"},
            {"normalize", "normalize"}, {"distance", "distance"}, {"cross", "cross"}, {"reflect", "reflect"},
            {"refract", "refract"}, {"faceForward", "faceforward"}, {"determinant", "determinant"},
            {"transpose", "transpose"}, {"ldexp", "ldexp"}, {"reverseBits", "bitfieldReverse"},
            {"pack4x8snorm", "packSnorm4x8"}, {"pack4x8unorm", "packUnorm4x8"}, {"pack2x16snorm", "packSnorm2x16"},
            {"pack2x16unorm", "packUnorm2x16"}, {"pack2x16float", "packHalf2x16"},
            {"unpack4x8snorm", "unpackSnorm4x8"}, {"unpack4x8unorm", "unpackUnorm4x8"},
            {"unpack2x16snorm", "unpackSnorm2x16"}, {"unpack2x16unorm", "unpackUnorm2x16"},
            {"unpack2x16float", "unpackHalf2x16"}};
        auto it = same.find(n);
        if (it != same.end()) {
            if (n == "sign" && is_integer_scalar(scalar_of(t0))) return fmt::format("{}(sign({}))", type(e->type), arg(0));
            return fmt::format("{}({})", it->second, args_text(e));
        }
        std::string rt = type(e->type);
        // GLSL leaves clamp open when the low bound is above the high one. This form has a result
        // for it: 5 between 8 and 3 gives min(max(5, 8), 3) = 3.
        if (n == "clamp") return fmt::format("min(max({}, {}), {})", arg(0), arg(1), arg(2));
        if (n == "saturate") return fmt::format("clamp({}, {}(0.0), {}(1.0))", arg(0), rt, rt);
        if (n == "quantizeToF16") {
            // Through half-float packing, two components a word.
            helper("kx_quantize" + rt, [&] {
                uint32_t count = t0->kind == TypeKind::Vector ? t0->count : 1;
                std::string parts;
                // A vec3 is handled as v.xy and then as vec2(v.z, 0.0), of which just the first
                // component is used.
                for (uint32_t k = 0; k < count; k += 2) {
                    std::string pair = k + 1 < count ? fmt::format("v.{}{}", "xyzw"[k], "xyzw"[k + 1])
                                                     : fmt::format("vec2({}, 0.0)", count == 1 ? "v" : fmt::format("v.{}", "xyzw"[k]));
                    parts += fmt::format("{}unpackHalf2x16(packHalf2x16({})){}", k ? ", " : "", pair, k + 1 < count ? "" : ".x");
                }
                return fmt::format("{0} kx_quantize({0} v) {{\n    return {0}({1});\n}}\n", rt, parts);
            });
            return fmt::format("kx_quantize({})", arg(0));
        }
        if (n == "dot") {
            // GLSL's dot takes floats alone, so integer vectors get a helper that multiplies once
            // and adds the components.
            if (is_float_scalar(scalar_of(t0))) return fmt::format("dot({}, {})", arg(0), arg(1));
            helper("kx_dot" + type(t0), [&] {
                std::string sum;
                static const char* c = "xyzw";
                for (uint32_t k = 0; k < t0->count; ++k) sum += fmt::format("{}p.{}", k ? " + " : "", c[k]);
                return fmt::format("{0} kx_dot({1} a, {1} b) {{\n    {1} p = a * b;\n    return {2};\n}}\n", rt, type(t0), sum);
            });
            return fmt::format("kx_dot({}, {})", arg(0), arg(1));
        }
        // On a single bool both functions return it unchanged, and GLSL has no such overload.
        if (n == "all" || n == "any") return t0->kind == TypeKind::Vector ? fmt::format("{}({})", n, arg(0)) : arg(0);
        if (n == "select") {
            const Type* c = e->args[2]->type;
            if (c->kind == TypeKind::Vector) return fmt::format("mix({}, {}, {})", arg(0), arg(1), arg(2));
            // WGSL puts the value for false first and the condition last, so the order is turned
            // around here. The vector form keeps the order, as mix with a bool vector takes the
            // second value where it is true.
            return fmt::format("({} ? {} : {})", arg(2), arg(1), arg(0));
        }
        const Type* ut = t0 && scalar_of(t0) ? (t0->kind == TypeKind::Vector ? m_.types.vec(t0->count, m_.types.scalar(TypeKind::U32)) : m_.types.scalar(TypeKind::U32)) : nullptr;
        if (n == "countOneBits") return fmt::format("{}(bitCount({}))", rt, arg(0));
        // The cast to uint makes a set top bit count for negative numbers too. For 0, findMSB
        // gives -1 and the result is 31 + 1 = 32.
        if (n == "countLeadingZeros") return fmt::format("{}(31 - findMSB({}({})))", rt, type(ut), arg(0));
        // For 0, findLSB gives -1, which as a uint is 4294967295, and the min turns that into 32.
        if (n == "countTrailingZeros") return fmt::format("{}(min({}(findLSB({})), {}(32u)))", rt, type(ut), arg(0), type(ut));
        // Here the value keeps its sign, since for negative numbers findMSB looks for the highest
        // 0 bit, as WGSL does. No bit found gives -1, which is all ones as a u32.
        if (n == "firstLeadingBit") return fmt::format("{}(findMSB({}))", rt, arg(0));
        if (n == "firstTrailingBit") return fmt::format("{}(findLSB({}))", rt, arg(0));
        if (n == "extractBits" || n == "insertBits") {
            bool ins = n == "insertBits";
            // GLSL leaves bit ranges that reach past 32 open, so offset and count are clamped
            // first: offset 30 with count 5 becomes 30 with count 2.
            helper("kx_" + n + rt, [&] {
                if (ins)
                    return fmt::format("{0} kx_insert_bits({0} e, {0} nb, uint o, uint c) {{\n    uint s = min(o, 32u);\n"
                                       "    return bitfieldInsert(e, nb, int(s), int(min(c, 32u - s)));\n}}\n", rt);
                return fmt::format("{0} kx_extract_bits({0} e, uint o, uint c) {{\n    uint s = min(o, 32u);\n"
                                   "    return bitfieldExtract(e, int(s), int(min(c, 32u - s)));\n}}\n", rt);
            });
            return fmt::format("{}({})", ins ? "kx_insert_bits" : "kx_extract_bits", args_text(e));
        }
        if (n == "pack4xU8" || n == "pack4xI8") {
            // Each component is cut to its low 8 bits before it is shifted, so a negative one does
            // not spill into the others: -1 gives 255. The first component lands in the lowest
            // byte.
            return fmt::format("(uint({0}.x & 255) | (uint({0}.y & 255) << 8) | (uint({0}.z & 255) << 16) | (uint({0}.w & 255) << 24))",
                               "(" + arg(0) + ")");
        }
        // In GLSL ">>" binds tighter than "&", so each byte is moved down first and masked then.
        if (n == "unpack4xU8") return fmt::format("(uvec4({0}) >> uvec4(0u, 8u, 16u, 24u) & uvec4(255u))", "(" + arg(0) + ")");
        // Moves each byte to the top and shifts it back as a signed number, which copies its sign:
        // byte ff becomes ff000000 and then -1.
        if (n == "unpack4xI8") return fmt::format("((ivec4(uvec4({0}) << uvec4(24u, 16u, 8u, 0u))) >> ivec4(24))", "(" + arg(0) + ")");
        if (n == "arrayLength") return fmt::format("uint({}.length())", ptr_target(0));
        // This GLSL version has no atomic load. Adding 0 changes nothing and returns the current
        // value.
        if (n == "atomicLoad") return fmt::format("atomicAdd({}, {})", ptr_target(0), zero(e->type));
        // An exchange whose result is dropped serves as the store.
        if (n == "atomicStore") return fmt::format("atomicExchange({}, {})", ptr_target(0), arg(1));
        // Adding the negated value gives the same bits, as both wrap around at 32 bits, and it
        // returns the old value like atomicSub does.
        if (n == "atomicSub") return fmt::format("atomicAdd({}, {} - {})", ptr_target(0), zero(e->type), "(" + arg(1) + ")");
        if (n == "atomicAdd" || n == "atomicMax" || n == "atomicMin" || n == "atomicAnd" || n == "atomicOr" ||
            n == "atomicXor" || n == "atomicExchange")
            return fmt::format("{}({}, {})", n, ptr_target(0), arg(1));
        if (n == "atomicCompareExchangeWeak") {
            std::string sn = type(e->type);
            // GLSL returns just the old value. The _make function builds WGSL's result struct from
            // it, with the second member telling whether it equalled the compare value.
            helper(sn, [&] {
                return fmt::format("{0} {0}_make({1} old_value, {1} cmp) {{\n    return {0}(old_value, old_value == cmp);\n}}\n", sn,
                                   type(e->type->members[0].type));
            });
            // The compare value is read once, into a per-invocation variable, and then used twice.
            std::string cmp = fmt::format("kx_compare{}", temp_count_++);
            // Declared at module scope because this code is in the middle of an expression, where
            // no statement can be added. The globals precede the functions in the final text, so
            // the late addition is still in time.
            globals_text_ += fmt::format("{} {};\n", type(e->type->members[0].type), cmp);
            std::string target = ptr_target(0);
            // The comma operator sets the compare variable first and then yields the struct. Both
            // uses after it see that one value, even if evaluating the argument had an effect.
            return fmt::format("({} = {}, {}_make(atomicCompSwap({}, {}, {}), {}))", cmp, arg(1), sn, target, cmp, arg(2), cmp);
        }
        if (n == "modf" || n == "frexp") {
            std::string sn = type(e->type);
            const char* second = n == "modf" ? "whole" : "exp";
            // GLSL hands the second result out through a parameter and WGSL returns both in a
            // struct, so the helper lets the function write straight into the struct's member.
            helper(sn, [&] {
                return fmt::format("{0} kx_{1}({2} x) {{\n    {0} r;\n    r.fract = {1}(x, r.{3});\n    return r;\n}}\n", sn, n, type(t0), second);
            });
            return fmt::format("kx_{}({})", n, arg(0));
        }
        if (n == "workgroupBarrier") return "barrier()";
        if (n == "storageBarrier" || n == "textureBarrier") {
            const char* mb = n == "storageBarrier" ? "memoryBarrierBuffer" : "memoryBarrierImage";
            // The memory barrier comes first, so the writes are ordered before the invocations
            // wait for each other.
            helper(std::string("kx_") + n, [&] { return fmt::format("void kx_{}() {{\n    {}();\n    barrier();\n}}\n", n, mb); });
            return "kx_" + n + "()";
        }
        if (n == "workgroupUniformLoad") {
            helper("kx_wul_barrier", [] { return std::string("void kx_wul_barrier() {\n    barrier();\n}\n"); });
            return fmt::format("(kx_wul_barrier(), {})", ptr_target(0));
        }
        // Whatever is not matched above is taken for a texture function, which reports an error
        // for a name it does not know either.
        return texture_call(e);
    }

    std::string sampler_type(const Type* t, bool shadow) {
        return fmt::format("{}sampler{}{}", shadow ? "" : vec_prefix(t->elem), texture_dim_glsl(t->dim), shadow ? "Shadow" : "");
    }

    std::string texture_call(const Expr* e) {
        const std::string& n = e->name;
        // For colour textures textureGather has the component number in front, which moves the
        // texture to the second place; later positions are counted from ti.
        size_t ti = e->args[0]->type->kind == TypeKind::Texture ? 0 : 1;
        const Type* t = e->args[ti]->type;
        std::string tex = ex(e->args[ti].get());
        auto arg = [&](size_t k) { return ex(e->args[k].get()); };
        bool depth = t->texture_kind == TextureKind::Depth || t->texture_kind == TextureKind::DepthMultisampled;
        bool storage = t->texture_kind == TextureKind::Storage;
        bool arr = t->dim == 3 || t->dim == 5;
        // Coordinates without the layer: one for 1D, two for 2D and 2D arrays, and three for
        // cubes, cube arrays and 3D.
        int cc = t->dim == 1 ? 1 : (t->dim == 2 || t->dim == 3) ? 2 : 3;
        auto icoord = [&](size_t k, bool with_layer) {
            // Builds the integer coordinates for loads and stores. WGSL passes the layer as an
            // argument of its own, while GLSL wants it as the last component: a 2D array gives
            // "ivec3(c, int(layer))".
            std::string c = arg(k);
            if (!with_layer) return cc == 1 ? "int(" + c + ")" : fmt::format("ivec{}({})", cc, c);
            return fmt::format("ivec{}({}, int({}))", cc + 1, c, arg(k + 1));
        };
        if (n == "textureDimensions") {
            std::string lvl = e->args.size() > 1 ? "int(" + arg(1) + ")" : "0";
            // Storage and multisampled textures have no mip levels in GLSL, so their size calls
            // take no level. The others use level 0 when none is given.
            std::string size = storage ? fmt::format("imageSize({})", tex)
                               : (t->texture_kind == TextureKind::Multisampled || t->texture_kind == TextureKind::DepthMultisampled)
                                   ? fmt::format("textureSize({})", tex)
                                   : fmt::format("textureSize({}, {})", tex, lvl);
            // For arrays the third number is the layer count, which WGSL reports through
            // textureNumLayers instead.
            if (arr) size += ".xy";
            return fmt::format("{}({})", type(e->type), size);
        }
        if (n == "textureNumLevels") return fmt::format("uint(textureQueryLevels({}))", tex);
        if (n == "textureNumSamples") return fmt::format("uint(textureSamples({}))", tex);
        if (n == "textureNumLayers") return storage ? fmt::format("uint(imageSize({}).z)", tex) : fmt::format("uint(textureSize({}, 0).z)", tex);
        if (n == "textureLoad") {
            std::string c = icoord(1, arr);
            if (storage) return fmt::format("imageLoad({}, {})", tex, c);
            // The argument behind the coordinates, one further along with a layer. For
            // multisampled textures it is the sample number, which texelFetch takes in the same
            // place.
            size_t lk = arr ? 3 : 2;
            std::string r = fmt::format("texelFetch({}, {}, int({}))", tex, c, arg(lk));
            // Reading a depth texture gives one number in WGSL but four components in GLSL, so the
            // first is picked.
            return depth ? r + ".x" : r;
        }
        if (n == "textureStore") {
            size_t vk = arr ? 3 : 2;
            return fmt::format("imageStore({}, {}, {})", tex, icoord(1, arr), arg(vk));
        }
        bool compare = n == "textureSampleCompare" || n == "textureSampleCompareLevel" || n == "textureGatherCompare";
        std::string smp = ex(e->args[ti + 1].get());
        // Texture and sampler are separate variables in both languages, but GLSL samples a pair,
        // which has to be built inside the call: "sampler2D(tex, smp)".
        std::string combined = fmt::format("{}({}, {})", sampler_type(t, compare), tex, smp);
        size_t ck = ti + 2;
        std::string coord = arg(ck);
        size_t next = ck + 1;
        if (arr) {
            // Sampling takes the layer as a float in the last coordinate. next then moves past it,
            // so the arguments after it are found at the same relative place for arrays and
            // others.
            coord = fmt::format("vec{}({}, float({}))", cc + 1, coord, arg(next));
            ++next;
        }
        auto rest = [&](size_t k) { return k < e->args.size() ? ", " + arg(k) : std::string(); };
        // Comparisons already return a single number; other reads of depth textures have to drop
        // three components.
        std::string suffix = depth && !compare ? ".x" : "";
        if (n == "textureSample" || n == "textureSampleBaseClampToEdge") {
            // One more argument here can only be the offset, which GLSL takes through a function
            // of its own.
            if (next < e->args.size()) return fmt::format("textureOffset({}, {}{}){}", combined, coord, rest(next), suffix);
            return fmt::format("texture({}, {}){}", combined, coord, suffix);
        }
        if (n == "textureSampleLevel") {
            // The cast is for depth textures, whose level is an integer in WGSL; for a float it
            // changes nothing.
            std::string lvl = "float(" + arg(next) + ")";
            if (next + 1 < e->args.size()) return fmt::format("textureLodOffset({}, {}, {}{}){}", combined, coord, lvl, rest(next + 1), suffix);
            return fmt::format("textureLod({}, {}, {}){}", combined, coord, lvl, suffix);
        }
        if (n == "textureSampleBias") {
            // WGSL has the bias before the offset and GLSL the other way round, so the two change
            // places.
            if (next + 1 < e->args.size()) return fmt::format("textureOffset({}, {}{}, {}){}", combined, coord, rest(next + 1), arg(next), suffix);
            return fmt::format("texture({}, {}, {}){}", combined, coord, arg(next), suffix);
        }
        if (n == "textureSampleGrad") return fmt::format("textureGrad({}, {}, {}, {}){}", combined, coord, arg(next), arg(next + 1), suffix);
        if (compare) {
            std::string ref = arg(next);
            if (n == "textureGatherCompare") {
                // A gather takes the reference as its own argument, so it is not packed into the
                // coordinates as below.
                if (next + 1 < e->args.size()) return fmt::format("textureGatherOffset({}, {}, {}, {})", combined, coord, ref, arg(next + 1));
                return fmt::format("textureGather({}, {}, {})", combined, coord, ref);
            }
            std::string full;
            if (t->dim == 5) {
                // samplerCubeArrayShadow takes the reference separately.
                return fmt::format("texture({}, {}, {})", combined, coord, ref);
            }
            // The reference follows the coordinates in the same vector: three components for 2D,
            // and four for 2D arrays and cubes.
            int comps = (arr ? cc + 1 : cc) + 1;
            full = fmt::format("vec{}({}, {})", comps, coord, ref);
            if (n == "textureSampleCompare") return fmt::format("texture({}, {})", combined, full);
            // The Level variant always reads level 0. GLSL has textureLod for 2D shadow samplers
            // but not for the array and cube ones, where gradients of zero select that level
            // instead.
            if (t->dim == 2) return fmt::format("textureLod({}, {}, 0.0)", combined, full);
            std::string zero_grad = cc == 2 ? "vec2(0.0)" : "vec3(0.0)";
            return fmt::format("textureGrad({}, {}, {}, {})", combined, full, zero_grad, zero_grad);
        }
        if (n == "textureGather") {
            // Depth textures have no component argument and use component 0.
            std::string comp = ti == 1 ? "int(" + arg(0) + ")" : "0";
            if (next < e->args.size()) return fmt::format("textureGatherOffset({}, {}, {}, {})", combined, coord, arg(next), comp);
            return fmt::format("textureGather({}, {}, {})", combined, coord, comp);
        }
        // Names that match none of the cases end here.
        error(e->pos, fmt::format("unsupported texture function '{}'", n));
        return "0";
    }

    // --- entry point -----------------------------------------------------------------------------
    std::string input_value(const Type* t, const std::string& builtin, std::optional<uint32_t> loc, bool flat,
                            const std::string& name, EntryPoint& ep) {
        // Returns the expression main passes for one input. Built-ins need no declaration, while
        // the others get a variable whose location has to be set, as it is read without a test.
        if (!builtin.empty()) {
            const char* v = builtin_input(builtin);
            if (!v) {
                error(entry_.pos, fmt::format("built-in '{}' is not an input", builtin));
                return "0";
            }
            return v;
        }
        std::string var = fmt::format("kx_in_{}", *loc);
        bool is_int = is_integer_scalar(scalar_of(t));
        // GLSL cannot interpolate integers, so they are marked flat even when the module does not
        // say so. The word goes directly before the declaration appended next, so nothing else may
        // write to globals_text_ in between.
        if (entry_.stage == 2 && (is_int || flat)) globals_text_ += "flat ";
        globals_text_ += fmt::format("layout(location = {}) in {} {};\n", *loc, type(t), var);
        // Scalars are reported with a count of 1.
        ep.inputs.push_back({name, *loc, reflected_scalar(scalar_of(t)), t->kind == TypeKind::Vector ? t->count : 1});
        return var;
    }

    // The counterpart of input_value: adds to main_body_ the assignment of one result to a GLSL
    // output. value is pasted as it is, and since entry_wrapper passes a variable or its member,
    // it costs nothing to name it again.
    void output_value(const Type* t, const std::string& builtin, std::optional<uint32_t> loc, bool flat,
                      const std::string& name, const std::string& value, EntryPoint& ep) {
        if (!builtin.empty()) {
            if (builtin == "position") {
                main_body_ += fmt::format("    gl_Position = {};\n", value);
                // WebGPU clip space has y up; Vulkan's has y down.
                main_body_ += "    gl_Position.y = -gl_Position.y;\n";
            } else if (builtin == "frag_depth") {
                main_body_ += fmt::format("    gl_FragDepth = {};\n", value);
            } else if (builtin == "sample_mask") {
                // GLSL keeps the mask in an array of signed ints, while WGSL has a u32.
                main_body_ += fmt::format("    gl_SampleMask[0] = int({});\n", value);
            } else {
                error(entry_.pos, fmt::format("built-in '{}' is not an output", builtin));
            }
            return;
        }
        std::string var = fmt::format("kx_out_{}", *loc);
        bool is_int = is_integer_scalar(scalar_of(t));
        // Follows the same rule as the inputs, so the two sides of a location agree on flat.
        if (entry_.stage == 1 && (is_int || flat)) globals_text_ += "flat ";
        globals_text_ += fmt::format("layout(location = {}) out {} {};\n", *loc, type(t), var);
        main_body_ += fmt::format("    {} = {};\n", var, value);
        ep.outputs.push_back({name, *loc, reflected_scalar(scalar_of(t)), t->kind == TypeKind::Vector ? t->count : 1});
    }

    void entry_wrapper(EntryPoint& ep) {
        // Builds main around the entry function: its arguments from the inputs, the setup code,
        // the call, and the outputs. It runs after the functions, since those fill the lists and
        // texts used here.
        std::string args;
        for (auto& p : entry_.params) {
            std::string v;
            if (p->type->kind == TypeKind::Struct) {
                std::vector<std::string> parts;
                // A struct parameter is put together from its members, each with its own built-in
                // or location, and passed as a constructor call.
                for (auto& m : p->type->members) parts.push_back(input_value(m.type, m.builtin, m.location, m.flat, m.name, ep));
                type(p->type);
                v = struct_ctor(p->type, parts);
            } else {
                v = input_value(p->type, p->builtin, p->location, p->flat, p->name, ep);
            }
            args += (args.empty() ? "" : ", ") + v;
        }
        // Derived overrides come first because the initializers below may read them.
        std::string init = derived_inits_ + uniform_copies_;
        if (!workgroup_vars_.empty()) {
            // Taken from gl_WorkGroupSize and not as a number, so it stays right when an override
            // changes the size.
            std::string wg_total = "(gl_WorkGroupSize.x * gl_WorkGroupSize.y * gl_WorkGroupSize.z)";
            std::string body;
            out_ = &body;
            indent_ = 1;
            for (Decl* g : workgroup_vars_) {
                if (g->type->kind == TypeKind::Array) {
                    // The invocations share the array: each starts at its own index and steps by
                    // their total number, so between them they reach every element once.
                    zero_array_loop(g->glsl_name, g->type, "gl_LocalInvocationIndex", wg_total);
                } else {
                    // A variable that is not an array is cleared by one invocation alone.
                    line("if (gl_LocalInvocationIndex == 0u) {");
                    line(fmt::format("    {} = {};", g->glsl_name, zero(g->type)));
                    line("}");
                }
            }
            // Holds all invocations back until the clearing is done, so none can read an old value
            // or have its first write cleared by another.
            line("barrier();");
            out_ = nullptr;
            init += body;
        }
        // Each invocation has its own private variables, so they need no barrier. Those without an
        // initializer are set to zero, as WGSL requires.
        for (Decl* g : private_inits_) {
            if (g->init) init += fmt::format("    {} = {};\n", g->glsl_name, ex(g->init.get()));
            else init += fmt::format("    {} = {};\n", g->glsl_name, zero(g->type));
        }
        std::string call = fmt::format("{}({})", entry_.glsl_name, args);
        const Type* rt = entry_.type;
        if (!rt || rt->kind == TypeKind::Void) {
            main_body_ = "    " + call + ";\n";
        } else if (rt->kind == TypeKind::Struct) {
            // The result is kept in a variable, so the entry function runs once however many
            // members are passed on.
            main_body_ = fmt::format("    {} kx_result = {};\n", type(rt), call);
            for (auto& m : rt->members)
                output_value(m.type, m.builtin, m.location, m.flat, m.name, "kx_result." + glsl_identifier(m.name), ep);
        } else {
            main_body_ = fmt::format("    {} kx_result = {};\n", type(rt), call);
            // A single value carries its built-in or location on the entry point itself and has no
            // member name to report.
            output_value(rt, entry_.builtin, entry_.location, entry_.flat, "", "kx_result", ep);
        }
        // The setup has to come before the call, and the outputs after it.
        main_text_ = "void main() {\n" + init + main_body_ + "}\n";
    }

    Program& m_;
    Decl& entry_;
    Diagnostics& d_;
    // Reached functions, callees before callers, with the entry function last.
    std::vector<Decl*> functions_;
    // Reached globals, put into module order by name_module_decls.
    std::vector<Decl*> globals_;
    // Functions the walk has entered; they are not taken out again.
    std::set<Decl*> visiting_;
    std::set<std::string> module_names_;
    std::set<std::string> fn_names_;
    std::set<const Type*> emitted_structs_;
    std::set<std::string> helper_keys_;
    // How expressions name a buffer or a copied uniform: "name.v", or "name" for flattened blocks
    // and copies.
    std::map<const Decl*, std::string> var_access_;
    // Buffers whose struct became the block itself and so has no value as a whole.
    std::set<const Decl*> flattened_;
    std::vector<Decl*> private_inits_;
    std::vector<Decl*> workgroup_vars_;
    std::vector<LoopContext> loops_;
    // The parts that run() joins. main_body_ holds the call and the outputs, and entry_wrapper
    // wraps it into main_text_.
    std::string structs_, globals_text_, helpers_, functions_text_, main_text_, main_body_;
    // Where line() writes; null outside function bodies and the workgroup setup.
    std::string* out_ = nullptr;
    int indent_ = 0;
    Decl* fn_ = nullptr;
    bool uses_f16_ = false;
    // True while an expression is written whose base may be the bare name of a flattened block. It
    // is saved and restored around each use, as expressions nest.
    bool allow_flattened_ = false;
    // True while the target of a pointer let is written; index() then stores runtime indices in
    // variables.
    bool hoist_indices_ = false;
    bool constant_context_ = false;  // writing an override expression: plain operators only
    std::set<const Decl*> emitted_overrides_;
    // derived_inits_ goes into main, and workgroup_programs_ into the head of the text.
    std::string derived_inits_, workgroup_programs_;
    // Real constant ids; the position in this list is the number used in the GLSL.
    std::vector<uint32_t> spec_ids_;
    std::string uniform_copies_;
    std::set<std::string> std140_done_;
    // Never reset, since the compare variables it numbers are globals shared by all functions.
    int temp_count_ = 0;
    // Target text of each pointer let, filled at its declaration and pasted by ident().
    std::map<const Decl*, std::string> pointer_text_;
};

}  // namespace

// Leaves a name alone unless it is reserved: sample becomes kx_sample, and a name that already
// starts with kx_ gets a second prefix, so it cannot meet one the emitter makes up. The result
// depends on the name alone, so declarations and uses can call this independently.
std::string glsl_identifier(const std::string& wgsl_name) {
    return is_glsl_reserved(wgsl_name) ? "kx_" + wgsl_name : wgsl_name;
}

// Uses a fresh Emitter for each call, so buffers and constant numbers start empty. Declarations in
// the module get their GLSL names set, and if diags holds an error afterwards the returned text
// may be incomplete.
EntryPoint emit_entry_point(Program& module, Decl& entry, Diagnostics& diags) {
    return Emitter(module, entry, diags).run();
}

}  // namespace kestrum::wgsl
