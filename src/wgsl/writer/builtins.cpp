/*
 * Turns one WGSL built-in call into the text of one GLSL expression. A call is first looked up in
 * a table of functions that need only a new name, then matched by name against the special cases,
 * and whatever is left goes on as a texture call. Operands are written through the expression
 * writer, so a nested built-in can lead back here. Where GLSL offers no direct form, a helper
 * function is registered under a key and the returned text calls it. Nothing is returned as a
 * statement, so the text can stand inside a larger expression.
 */
#include "wgsl/writer/emitter.hpp"

namespace kestrum::wgsl {

std::string Emitter::builtin(const Expr* e) {
    const std::string& n = e->name;
    auto arg = [&](size_t k) { return ex(e->args[k].get()); };
    auto ptr_target = [&](size_t k) {
        bool saved = allow_flattened_;
        // The flag goes back to its earlier value, not to false: a pointer operand can hold an
        // index with a pointer built-in of its own, and the outer operand must keep its setting
        // afterwards.
        allow_flattened_ = true;
        std::string s = ex(e->args[k].get());
        allow_flattened_ = saved;
        return s;
    };
    // Null for a call without arguments, such as the barriers, so only branches for built-ins that
    // take an argument may read it.
    const Type* t0 = e->args.empty() ? nullptr : e->args[0]->type;
    // Only functions whose arguments keep their WGSL order belong here. WGSL rounds ties to even
    // (2.5 gives 2), while GLSL's round leaves ties to the implementation, hence roundEven; atan2
    // becomes the two-argument atan.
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
    // GLSL's clamp is undefined when the low bound exceeds the high one; this form then gives the
    // high bound: 5 between 8 and 3 becomes max 8, then min 3.
    if (n == "clamp") return fmt::format("min(max({}, {}), {})", arg(0), arg(1), arg(2));
    if (n == "saturate") return fmt::format("clamp({}, {}(0.0), {}(1.0))", arg(0), rt, rt);
    if (n == "quantizeToF16") {
        // Through half-float packing, two components a word.
        helper("kx_quantize" + rt, [&] {
            uint32_t count = t0->kind == TypeKind::Vector ? t0->count : 1;
            std::string parts;
            for (uint32_t k = 0; k < count; k += 2) {
                // A vec3 takes two rounds: v.xy as a full pair, then v.z padded to vec2(v.z, 0.0),
                // of which only .x is kept. A scalar takes the padded form alone.
                std::string pair = k + 1 < count ? fmt::format("v.{}{}", "xyzw"[k], "xyzw"[k + 1])
                                                 : fmt::format("vec2({}, 0.0)", count == 1 ? "v" : fmt::format("v.{}", "xyzw"[k]));
                parts += fmt::format("{}unpackHalf2x16(packHalf2x16({})){}", k ? ", " : "", pair, k + 1 < count ? "" : ".x");
            }
            return fmt::format("{0} kx_quantize({0} v) {{\n    return {0}({1});\n}}\n", rt, parts);
        });
        return fmt::format("kx_quantize({})", arg(0));
    }
    if (n == "dot") {
        if (is_float_scalar(scalar_of(t0))) return fmt::format("dot({}, {})", arg(0), arg(1));
        // GLSL's dot accepts floats only, so integers get a helper that sums the products. The key
        // uses the operand type, not the result type: ivec2 and ivec3 both return int but need
        // separate overloads of kx_dot.
        helper("kx_dot" + type(t0), [&] {
            std::string sum;
            static const char* c = "xyzw";
            for (uint32_t k = 0; k < t0->count; ++k) sum += fmt::format("{}p.{}", k ? " + " : "", c[k]);
            return fmt::format("{0} kx_dot({1} a, {1} b) {{\n    {1} p = a * b;\n    return {2};\n}}\n", rt, type(t0), sum);
        });
        return fmt::format("kx_dot({}, {})", arg(0), arg(1));
    }
    // GLSL's all and any accept only boolean vectors; for a single bool the value is already the
    // answer.
    if (n == "all" || n == "any") return t0->kind == TypeKind::Vector ? fmt::format("{}({})", n, arg(0)) : arg(0);
    if (n == "select") {
        // mix() with a boolean selector is a select instruction, and like WGSL it evaluates both
        // values; GLSL's ?: evaluates one, so glslang writes it as branches on the condition.
        // Override expressions keep ?:, the one form a specialization constant may take.
        const Type* c = e->args[2]->type;
        if (constant_context_) return fmt::format("({} ? {} : {})", arg(2), arg(1), arg(0));
        if (c->kind == TypeKind::Vector || e->type->kind != TypeKind::Vector)
            return fmt::format("mix({}, {}, {})", arg(0), arg(1), arg(2));
        // One bool choosing between two vectors must be widened, because mix wants a selector per
        // component: for vec3 values it becomes bvec3(condition).
        return fmt::format("mix({}, {}, bvec{}({}))", arg(0), arg(1), e->type->count, arg(2));
    }
    // The unsigned type of the same width as the first argument; null when that argument has no
    // scalar type, so only the bit-counting cases below may use it.
    const Type* ut = t0 && scalar_of(t0) ? (t0->kind == TypeKind::Vector ? m_.types.vec(t0->count, m_.types.scalar(TypeKind::U32)) : m_.types.scalar(TypeKind::U32)) : nullptr;
    if (n == "countOneBits") return fmt::format("{}(bitCount({}))", rt, arg(0));
    // The cast to unsigned matters: on a negative int findMSB looks for the highest 0 bit instead.
    // Zero gives findMSB -1, so 31 - (-1) = 32, and a set top bit gives 0.
    if (n == "countLeadingZeros") return fmt::format("{}(31 - findMSB({}({})))", rt, type(ut), arg(0));
    // For zero findLSB returns -1, which becomes 4294967295 as unsigned, so the min brings it to
    // the 32 that WGSL asks for.
    if (n == "countTrailingZeros") return fmt::format("{}(min({}(findLSB({})), {}(32u)))", rt, type(ut), arg(0), type(ut));
    // For zero the -1 of findMSB passes through, becoming 0xFFFFFFFF for u32 as in WGSL. The
    // operand stays signed here, because WGSL also wants the highest bit that differs from the
    // sign.
    if (n == "firstLeadingBit") return fmt::format("{}(findMSB({}))", rt, arg(0));
    if (n == "firstTrailingBit") return fmt::format("{}(findLSB({}))", rt, arg(0));
    if (n == "extractBits" || n == "insertBits") {
        bool ins = n == "insertBits";
        // The GLSL bitfield functions are undefined once offset plus count passes 32, so both are
        // clamped as WGSL defines: offset 28 with count 10 uses 4 bits, and offset 40 becomes 32
        // with 0 bits.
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
        // Component x lands in the lowest byte, and the mask drops the upper bits, sign included:
        // (1, 2, 3, 4) gives 0x04030201, and -1 contributes 0xFF.
        return fmt::format("(uint({0}.x & 255) | (uint({0}.y & 255) << 8) | (uint({0}.z & 255) << 16) | (uint({0}.w & 255) << 24))",
                           "(" + arg(0) + ")");
    }
    if (n == "unpack4xU8") return fmt::format("(uvec4({0}) >> uvec4(0u, 8u, 16u, 24u) & uvec4(255u))", "(" + arg(0) + ")");
    // Each byte is moved to the top of its own word first, so that the arithmetic shift back by 24
    // extends its sign: 0xFF becomes 0xFF000000, then -1.
    if (n == "unpack4xI8") return fmt::format("((ivec4(uvec4({0}) << uvec4(24u, 16u, 8u, 0u))) >> ivec4(24))", "(" + arg(0) + ")");
    if (n == "arrayLength") return fmt::format("uint({}.length())", ptr_target(0));
    // Adding a typed zero returns the current value and leaves it unchanged, which makes an atomic
    // read out of a read-modify-write.
    if (n == "atomicLoad") return fmt::format("atomicAdd({}, {})", ptr_target(0), zero(e->type));
    if (n == "atomicStore") return fmt::format("atomicExchange({}, {})", ptr_target(0), arg(1));
    // Adds the negated value; integer wrap-around makes that exact for u32 too, where 0 - 3 is
    // 4294967293. The parentheses keep the minus applied to the whole operand.
    if (n == "atomicSub") return fmt::format("atomicAdd({}, {} - {})", ptr_target(0), zero(e->type), "(" + arg(1) + ")");
    if (n == "atomicAdd" || n == "atomicMax" || n == "atomicMin" || n == "atomicAnd" || n == "atomicOr" ||
        n == "atomicXor" || n == "atomicExchange")
        return fmt::format("{}({}, {})", n, ptr_target(0), arg(1));
    if (n == "atomicCompareExchangeWeak") {
        std::string sn = type(e->type);
        helper(sn, [&] {
            return fmt::format("{0} {0}_make({1} old_value, {1} cmp) {{\n    return {0}(old_value, old_value == cmp);\n}}\n", sn,
                               type(e->type->members[0].type));
        });
        // The compare value is read once, into a per-invocation variable, and then used twice.
        std::string cmp = fmt::format("kx_compare{}", temp_count_++);
        globals_text_ += fmt::format("{} {};\n", type(e->type->members[0].type), cmp);
        std::string target = ptr_target(0);
        // The comma operator sets the compare variable before the swap reads it. The swap returns
        // the old value, and the exchange counts as done when that equals the compare value:
        // memory 5 with compare 5 gives (5, true), memory 7 gives (7, false).
        return fmt::format("({} = {}, {}_make(atomicCompSwap({}, {}, {}), {}))", cmp, arg(1), sn, target, cmp, arg(2), cmp);
    }
    if (n == "modf" || n == "frexp") {
        std::string sn = type(e->type);
        const char* second = n == "modf" ? "whole" : "exp";
        // GLSL hands the second result back through an out parameter, which the helper points
        // straight at the struct member: modf of 3.25 gives fract 0.25 and whole 3.0.
        helper(sn, [&] {
            return fmt::format("{0} kx_{1}({2} x) {{\n    {0} r;\n    r.fract = {1}(x, r.{3});\n    return r;\n}}\n", sn, n, type(t0), second);
        });
        return fmt::format("kx_{}({})", n, arg(0));
    }
    if (n == "workgroupBarrier") return "barrier()";
    if (n == "storageBarrier" || n == "textureBarrier") {
        const char* mb = n == "storageBarrier" ? "memoryBarrierBuffer" : "memoryBarrierImage";
        // Two GLSL calls are needed, so they are wrapped in a function to keep the result a single
        // expression. The memory barrier comes before the control barrier.
        helper(std::string("kx_") + n, [&] { return fmt::format("void kx_{}() {{\n    {}();\n    barrier();\n}}\n", n, mb); });
        return "kx_" + n + "()";
    }
    if (n == "workgroupUniformLoad") {
        helper("kx_wul_barrier", [] { return std::string("void kx_wul_barrier() {\n    barrier();\n}\n"); });
        return fmt::format("(kx_wul_barrier(), {})", ptr_target(0));
    }
    return texture_call(e);
}

std::string Emitter::sampler_type(const Type* t, bool shadow) {
    // Shadow samplers have no integer variants in GLSL, so the element prefix is left out for
    // them.
    return fmt::format("{}sampler{}{}", shadow ? "" : vec_prefix(t->elem), texture_dim_glsl(t->dim), shadow ? "Shadow" : "");
}

// Expects the texture as first or second argument. Later positions are counted from there, and
// optional trailing arguments are detected by the argument count.
std::string Emitter::texture_call(const Expr* e) {
    const std::string& n = e->name;
    // The texture comes second when a component index precedes it, as in textureGather(1, t, s,
    // uv).
    size_t ti = e->args[0]->type->kind == TypeKind::Texture ? 0 : 1;
    const Type* t = e->args[ti]->type;
    std::string tex = ex(e->args[ti].get());
    auto arg = [&](size_t k) { return ex(e->args[k].get()); };
    bool depth = t->texture_kind == TextureKind::Depth || t->texture_kind == TextureKind::DepthMultisampled;
    bool storage = t->texture_kind == TextureKind::Storage;
    bool arr = t->dim == 3 || t->dim == 5;
    // Coordinate components without the layer: 1 for 1D, 2 for 2D and 2D arrays, 3 for cubes, cube
    // arrays and 3D.
    int cc = t->dim == 1 ? 1 : (t->dim == 2 || t->dim == 3) ? 2 : 3;
    auto icoord = [&](size_t k, bool with_layer) {
        std::string c = arg(k);
        if (!with_layer) return cc == 1 ? "int(" + c + ")" : fmt::format("ivec{}({})", cc, c);
        // GLSL takes the layer as the last coordinate component where WGSL passes it as the next
        // argument, so a 2D array gives ivec3(c, int(layer)).
        return fmt::format("ivec{}({}, int({}))", cc + 1, c, arg(k + 1));
    };
    if (n == "textureDimensions") {
        std::string lvl = e->args.size() > 1 ? "int(" + arg(1) + ")" : "0";
        // Storage and multisampled textures have no mip levels, so their size queries take no
        // level argument.
        std::string size = storage ? fmt::format("imageSize({})", tex)
                           : (t->texture_kind == TextureKind::Multisampled || t->texture_kind == TextureKind::DepthMultisampled)
                               ? fmt::format("textureSize({})", tex)
                               : fmt::format("textureSize({}, {})", tex, lvl);
        // GLSL counts the layers as a third component of an array's size, which WGSL reports
        // through textureNumLayers instead.
        if (arr) size += ".xy";
        return fmt::format("{}({})", type(e->type), size);
    }
    if (n == "textureNumLevels") return fmt::format("uint(textureQueryLevels({}))", tex);
    if (n == "textureNumSamples") return fmt::format("uint(textureSamples({}))", tex);
    if (n == "textureNumLayers") return storage ? fmt::format("uint(imageSize({}).z)", tex) : fmt::format("uint(textureSize({}, 0).z)", tex);
    if (n == "textureLoad") {
        std::string c = icoord(1, arr);
        if (storage) return fmt::format("imageLoad({}, {})", tex, c);
        // The layer shifts the following argument by one. That argument is the mip level, or the
        // sample index for a multisampled texture, and texelFetch takes either in the same place.
        size_t lk = arr ? 3 : 2;
        std::string r = fmt::format("texelFetch({}, {}, int({}))", tex, c, arg(lk));
        return depth ? r + ".x" : r;
    }
    if (n == "textureStore") {
        size_t vk = arr ? 3 : 2;
        return fmt::format("imageStore({}, {}, {})", tex, icoord(1, arr), arg(vk));
    }
    bool compare = n == "textureSampleCompare" || n == "textureSampleCompareLevel" || n == "textureGatherCompare";
    std::string smp = ex(e->args[ti + 1].get());
    // Texture and sampler are separate objects in WGSL; GLSL joins them at the point of use, and a
    // comparison needs the shadow type.
    std::string combined = fmt::format("{}({}, {})", sampler_type(t, compare), tex, smp);
    size_t ck = ti + 2;
    std::string coord = arg(ck);
    // From here on, next is the first argument after the coordinate and any layer.
    size_t next = ck + 1;
    if (arr) {
        coord = fmt::format("vec{}({}, float({}))", cc + 1, coord, arg(next));
        ++next;
    }
    auto rest = [&](size_t k) { return k < e->args.size() ? ", " + arg(k) : std::string(); };
    // Reading a depth texture without comparison yields a vec4 in GLSL but one f32 in WGSL. The
    // gathers leave the suffix out because they return four values in both.
    std::string suffix = depth && !compare ? ".x" : "";
    if (n == "textureSample" || n == "textureSampleBaseClampToEdge") {
        if (next < e->args.size()) return fmt::format("textureOffset({}, {}{}){}", combined, coord, rest(next), suffix);
        return fmt::format("texture({}, {}){}", combined, coord, suffix);
    }
    if (n == "textureSampleLevel") {
        // The level is an integer for WGSL depth textures, while textureLod wants a float.
        std::string lvl = "float(" + arg(next) + ")";
        if (next + 1 < e->args.size()) return fmt::format("textureLodOffset({}, {}, {}{}){}", combined, coord, lvl, rest(next + 1), suffix);
        return fmt::format("textureLod({}, {}, {}){}", combined, coord, lvl, suffix);
    }
    if (n == "textureSampleBias") {
        // The order is swapped on purpose: WGSL passes bias then offset, GLSL offset then bias.
        if (next + 1 < e->args.size()) return fmt::format("textureOffset({}, {}{}, {}){}", combined, coord, rest(next + 1), arg(next), suffix);
        return fmt::format("texture({}, {}, {}){}", combined, coord, arg(next), suffix);
    }
    if (n == "textureSampleGrad") return fmt::format("textureGrad({}, {}, {}, {}){}", combined, coord, arg(next), arg(next + 1), suffix);
    if (compare) {
        std::string ref = arg(next);
        if (n == "textureGatherCompare") {
            if (next + 1 < e->args.size()) return fmt::format("textureGatherOffset({}, {}, {}, {})", combined, coord, ref, arg(next + 1));
            return fmt::format("textureGather({}, {}, {})", combined, coord, ref);
        }
        std::string full;
        if (t->dim == 5) {
            // samplerCubeArrayShadow takes the reference separately.
            return fmt::format("texture({}, {}, {})", combined, coord, ref);
        }
        // The reference value travels as the last coordinate component: 2 + 1 = 3 for 2D, 4 for a
        // 2D array or a cube. A cube array would need 5, more than a vector holds, so it has
        // returned above.
        int comps = (arr ? cc + 1 : cc) + 1;
        full = fmt::format("vec{}({}, {})", comps, coord, ref);
        if (n == "textureSampleCompare") return fmt::format("texture({}, {})", combined, full);
        if (t->dim == 2) return fmt::format("textureLod({}, {}, 0.0)", combined, full);
        // Core GLSL has no textureLod for array and cube shadow samplers, so zero gradients select
        // the base level instead. They have the size of the coordinate without its layer.
        std::string zero_grad = cc == 2 ? "vec2(0.0)" : "vec3(0.0)";
        return fmt::format("textureGrad({}, {}, {}, {})", combined, full, zero_grad, zero_grad);
    }
    if (n == "textureGather") {
        // A depth gather names no component in WGSL, so it reads component 0.
        std::string comp = ti == 1 ? "int(" + arg(0) + ")" : "0";
        if (next < e->args.size()) return fmt::format("textureGatherOffset({}, {}, {}, {})", combined, coord, arg(next), comp);
        return fmt::format("textureGather({}, {}, {})", combined, coord, comp);
    }
    // The placeholder text keeps the return value a valid expression; the recorded error is what
    // marks the output as unusable.
    error(e->pos, fmt::format("unsupported texture function '{}'", n));
    return "0";
}

}  // namespace kestrum::wgsl
