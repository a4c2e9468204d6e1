// WGSL meaning where GLSL differs, run on the device and compared with C++ references.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "kernel_harness.hpp"

namespace kestrum::test {
namespace {

// Runs WGSL kernels whose results depend on WGSL's own rules for conversions, division, select,
// shifts, indexing and control flow, and compares them with C++ references. The small reference
// functions test the special cases before they use the C++ operator, because the operator is
// undefined for exactly those inputs. For select, a table of cases drives a generator that writes
// kernel text and a matching function that predicts the stored bits, so those two must change
// together. Tests that concern the compiler rather than the device look at the compile error or at
// the generated SPIR-V words.
int32_t saturate_i32(float x) {
    if (std::isnan(x)) return 0;
    // 2^31 is the bound because INT32_MAX has no exact float; the largest float below it is
    // 2147483520. The range checks must precede the cast, which is undefined in C++ for values
    // that do not fit.
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Everything at or below zero, including -0.5 and -inf, becomes 0. 3e9 fits here and converts to
// 3000000000, while saturate_i32 stops it at INT32_MAX.
uint32_t saturate_u32(float x) {
    if (std::isnan(x) || x <= 0.0f) return 0;
    if (x >= 4294967296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

// Vectors are converted as well as scalars, since the two may take different paths in the
// compiler. The negated second component turns each upper-limit case into a lower-limit one.
TEST(WgslSemantics, FloatToIntegerConversionsSaturate) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> xs: array<f32>;
@group(0) @binding(1) var<storage, read_write> ints: array<i32>;
@group(0) @binding(2) var<storage, read_write> uints: array<u32>;
@group(0) @binding(3) var<storage, read_write> vec_ints: array<vec2<i32>>;
@compute @workgroup_size(16)
fn convert(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&xs)) { return; }
    ints[i] = i32(xs[i]);
    uints[i] = u32(xs[i]);
    vec_ints[i] = vec2<i32>(vec2<f32>(xs[i], -xs[i]));
}
)";
    const float inf = std::numeric_limits<float>::infinity();
    // Sixteen values fill the one workgroup. 2147483520 and 4294967040 are the largest floats
    // below 2^31 and 2^32, so they must convert exactly and not saturate.
    std::vector<float> xs = {std::nanf(""), inf, -inf, 3e9f, -3e9f, 1.7f, -1.7f, 4294967040.0f, 2147483520.0f,
                             -0.5f, 0.0f, 123456.78f, -2147483648.0f, 1e20f, -1e-20f, 65535.9f};
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, xs), VkTestBuffer::of(1, std::vector<int32_t>(xs.size())),
                                   VkTestBuffer::of(2, std::vector<uint32_t>(xs.size())),
                                   VkTestBuffer::of(3, std::vector<int32_t>(2 * xs.size()))};
    ASSERT_TRUE(run_wgsl(src, "convert", b, 1));
    auto ints = b[1].as<int32_t>();
    auto uints = b[2].as<uint32_t>();
    auto vi = b[3].as<int32_t>();
    for (size_t i = 0; i < xs.size(); ++i) {
        EXPECT_EQ(ints[i], saturate_i32(xs[i])) << "i32(" << xs[i] << ")";
        EXPECT_EQ(uints[i], saturate_u32(xs[i])) << "u32(" << xs[i] << ")";
        EXPECT_EQ(vi[2 * i], saturate_i32(xs[i])) << "vec2<i32>(" << xs[i] << ")";
        // Negating -2147483648.0f gives 2^31, one past the signed range, so this component expects
        // INT32_MAX.
        EXPECT_EQ(vi[2 * i + 1], saturate_i32(-xs[i])) << "vec2<i32>(" << -xs[i] << ")";
    }
}

// A zero divisor, and INT32_MIN / -1, whose quotient does not fit, both return the dividend. The
// condition is evaluated first, so the C++ division never sees them. Other quotients truncate: -7
// / 2 = -3.
int32_t wgsl_div(int32_t a, int32_t b) { return b == 0 || (a == INT32_MIN && b == -1) ? a : a / b; }
// The same two cases leave remainder 0, which keeps a = b * (a / b) + a % b true with wrapping
// arithmetic. Otherwise the sign follows the dividend: -7 % 2 = -1.
int32_t wgsl_rem(int32_t a, int32_t b) { return b == 0 || (a == INT32_MIN && b == -1) ? 0 : a % b; }

// Covers plain, compound-assigned, unsigned, vector and vector-by-scalar forms, because each of
// them must handle the zero divisor and the overflow.
TEST(WgslSemantics, IntegerDivisionAndRemainderAreDefinedEverywhere) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> pairs: array<vec2<i32>>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4<i32>>;
@group(0) @binding(2) var<storage, read_write> uout: array<vec2<u32>>;
@group(0) @binding(3) var<storage, read_write> vout: array<vec4<i32>>;
@compute @workgroup_size(8)
fn divide(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&pairs)) { return; }
    let a = pairs[i].x;
    let b = pairs[i].y;
    var q = a;
    q /= b;
    out[i] = vec4<i32>(a / b, a % b, q, -a % b);
    let ua = bitcast<u32>(a);
    let ub = bitcast<u32>(b);
    uout[i] = vec2<u32>(ua / ub, ua % ub);
    let va = vec2<i32>(a, b);
    let vb = vec2<i32>(b, a);
    vout[i] = vec4<i32>(va / vb, va % b);
}
)";
    // Sixteen pairs for two workgroups of eight. The kernel also divides each pair the other way
    // round, so 0, 5 becomes another division by zero, with result 5.
    std::vector<int32_t> pairs = {7, 2, -7, 2, 7, -2, -7, -2, 5, 0, -5, 0, 0, 0, INT32_MIN, -1,
                                  INT32_MIN, 1, INT32_MAX, -1, 1, INT32_MIN, -1, 3, 100, 7, -100, 7, 3, INT32_MIN, 0, 5};
    size_t n = pairs.size() / 2;
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, pairs), VkTestBuffer::of(1, std::vector<int32_t>(4 * n)),
                                   VkTestBuffer::of(2, std::vector<uint32_t>(2 * n)),
                                   VkTestBuffer::of(3, std::vector<int32_t>(4 * n))};
    ASSERT_TRUE(run_wgsl(src, "divide", b, 2));
    auto out = b[1].as<int32_t>();
    auto uout = b[2].as<uint32_t>();
    auto vout = b[3].as<int32_t>();
    for (size_t i = 0; i < n; ++i) {
        int32_t a = pairs[2 * i], d = pairs[2 * i + 1];
        uint32_t ua = static_cast<uint32_t>(a), ud = static_cast<uint32_t>(d);
        // Negated in unsigned arithmetic, since -INT32_MIN overflows int32_t. It wraps back to
        // INT32_MIN, as the kernel's negation does. There the minus binds tighter than %, so the
        // negated value is the dividend.
        int32_t neg_a = static_cast<int32_t>(0u - ua);
        SCOPED_TRACE(testing::Message() << a << " / " << d);
        EXPECT_EQ(out[4 * i], wgsl_div(a, d));
        EXPECT_EQ(out[4 * i + 1], wgsl_rem(a, d));
        EXPECT_EQ(out[4 * i + 2], wgsl_div(a, d));
        EXPECT_EQ(out[4 * i + 3], wgsl_rem(neg_a, d));
        // The same bits read as unsigned: -7 becomes 4294967289, and divided by 2 gives
        // 2147483644. The only special case left is the zero divisor.
        EXPECT_EQ(uout[2 * i], ud == 0 ? ua : ua / ud);
        EXPECT_EQ(uout[2 * i + 1], ud == 0 ? 0u : ua % ud);
        EXPECT_EQ(vout[4 * i], wgsl_div(a, d));
        EXPECT_EQ(vout[4 * i + 1], wgsl_div(d, a));
        EXPECT_EQ(vout[4 * i + 2], wgsl_rem(a, d));
        // The scalar divisor applies to both components, so the second one is b % b, which is 0
        // even when b is 0.
        EXPECT_EQ(vout[4 * i + 3], wgsl_rem(d, d));
    }
}

// Both operands are constants, so the compiler must reject the module instead of applying the
// runtime rule. Nothing is dispatched, so the test runs without a device.
TEST(WgslSemantics, ConstantDivisionByZeroIsACompileError) {
    auto m = wgsl::compile_module("@compute @workgroup_size(1) fn f() { let x = 1 / 0; }");
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message.find("division by zero"), std::string::npos) << m.error().message;
}

// The argument order is select(false value, true value, condition), the reverse of a ?:
// expression. Swapped arguments would turn every expected value around.
TEST(WgslSemantics, SelectTakesFalseValueFirstAndVectorConditionsPerComponent) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read_write> out: array<vec4<f32>>;
@compute @workgroup_size(4)
fn pick(@builtin(local_invocation_index) i: u32) {
    let f = vec4<f32>(1.0, 2.0, 3.0, 4.0);
    let t = vec4<f32>(10.0, 20.0, 30.0, 40.0);
    let cond = vec4<bool>((i & 1u) != 0u, (i & 2u) != 0u, i == 0u, i == 3u);
    out[2u * i] = select(f, t, cond);
    out[2u * i + 1u] = vec4<f32>(select(-1.0, 1.0, i == 2u), select(f, t, i > 1u).yz, select(5.0, 6.0, false));
}
)";
    // Four invocations store two vec4 each, 32 floats in all.
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<float>(32))};
    ASSERT_TRUE(run_wgsl(src, "pick", b, 1));
    auto out = b[0].as<float>();
    for (uint32_t i = 0; i < 4; ++i) {
        // Repeats the kernel's cond vector. In invocation 3 it is true, true, false, true, so the
        // row reads 10, 20, 3, 40.
        bool c[4] = {(i & 1) != 0, (i & 2) != 0, i == 0, i == 3};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(out[8 * i + k], c[k] ? 10.0f * (k + 1) : 1.0f * (k + 1)) << i << "," << k;
        EXPECT_EQ(out[8 * i + 4], i == 2 ? 1.0f : -1.0f);
        // A scalar condition picks a whole vector, and .yz then takes its second and third
        // components.
        EXPECT_EQ(out[8 * i + 5], i > 1 ? 20.0f : 2.0f);
        EXPECT_EQ(out[8 * i + 6], i > 1 ? 30.0f : 3.0f);
        EXPECT_EQ(out[8 * i + 7], 5.0f);
    }
}

// One row of the select table: values of scalar type `scalar` in `width` components (1: a scalar),
// chosen by a scalar or a per-component condition.
struct SelectCase {
    // Spelled as in WGSL, because it is pasted into the kernel as a type name and compared to
    // choose the formulas.
    const char* scalar;
    uint32_t width;
    // Requires a width of at least 2, because WGSL has no one-component vector to hold the
    // condition.
    bool vector_condition;
};

// Component k of the false (which 0) or true (which 1) value at invocation i, as WGSL text over i
// and as the value the device must store for it (the stored u32 bits).
std::string select_value_text(const SelectCase& c, int which, uint32_t k) {
    // Each formula has its twin in select_value_bits and must stay equal to it. For numbers the
    // true and false values differ in every lane, so a wrong choice always shows.
    const std::string s = c.scalar;
    if (s == "bool") return which ? fmt::format("((i + {}u) & 2u) != 0u", k) : fmt::format("((i + {}u) & 1u) == 0u", k);
    if (s == "u32") return which ? fmt::format("i * 3u + {}u", 1000 + k) : fmt::format("i + {}u", k + 1);
    if (s == "i32") return which ? fmt::format("-(i32(i) * 3 + {})", k) : fmt::format("i32(i) + {}", k + 1);
    // The fractions .25 and .5 and the small range, at most 33.5 in magnitude, are exact in f16
    // too, so results can be compared bit for bit.
    return which ? fmt::format("-({}(i) * 2.0 + {}.5)", s, k) : fmt::format("{}(i) + {}.25", s, k);
}

uint32_t select_value_bits(const SelectCase& c, int which, uint32_t k, uint32_t i) {
    const std::string s = c.scalar;
    // The bool becomes 0 or 1, the same as u32(x) in the kernel.
    if (s == "bool") return which ? ((i + k) & 2u) != 0u : ((i + k) & 1u) == 0u;
    if (s == "u32") return which ? i * 3u + 1000u + k : i + k + 1u;
    if (s == "i32") return std::bit_cast<uint32_t>(which ? -(static_cast<int32_t>(i) * 3 + static_cast<int32_t>(k))
                                                         : static_cast<int32_t>(i + k + 1));
    // Serves f16 as well, because the kernel widens such values to f32 before it stores their
    // bits.
    return std::bit_cast<uint32_t>(which ? -(static_cast<float>(i) * 2.0f + static_cast<float>(k) + 0.5f)
                                         : static_cast<float>(i) + static_cast<float>(k) + 0.25f);
}

// Assembles a complete kernel: both values are built from select_value_text, combined by one
// select, and written out component by component as u32 words.
std::string select_kernel(const SelectCase& c) {
    const std::string s = c.scalar;
    const std::string t = c.width == 1 ? s : fmt::format("vec{}<{}>", c.width, s);
    // Takes 0 for the false value and 1 for the true one, and wraps the components in a vector
    // constructor when there is more than one.
    auto value = [&](int which) {
        if (c.width == 1) return select_value_text(c, which, 0);
        std::string parts;
        for (uint32_t k = 0; k < c.width; ++k) parts += (k ? ", " : "") + select_value_text(c, which, k);
        return fmt::format("{}({})", t, parts);
    };
    // Odd lanes take the true value when the condition is a scalar.
    std::string condition = "(i & 1u) == 1u";
    if (c.vector_condition) {
        std::string parts;
        // Component k follows bit k of the lane number, so at width 4 the 16 lanes go through
        // every combination of conditions once.
        for (uint32_t k = 0; k < c.width; ++k) parts += fmt::format("{}((i >> {}u) & 1u) != 0u", k ? ", " : "", k);
        condition = fmt::format("vec{}<bool>({})", c.width, parts);
    }
    // A bool cannot be bitcast, so it is converted to 0 or 1. A single f16 has only 16 bits and is
    // widened first.
    const std::string as_bits = s == "bool" ? "u32(x)" : s == "u32" ? "x" : s == "f16" ? "bitcast<u32>(f32(x))" : "bitcast<u32>(x)";
    std::string stores;
    // Each lane owns four words whatever the width, so the checks can use 4 * i + k; narrow cases
    // leave the rest unwritten. A scalar result takes no index.
    for (uint32_t k = 0; k < c.width; ++k)
        stores += fmt::format("    {{ let x = r{}; out[4u * i + {}u] = {}; }}\n", c.width == 1 ? "" : fmt::format("[{}]", k), k, as_bits);
    // Doubled braces come out of fmt as single ones. The enable directive must stand ahead of all
    // declarations, so its placeholder is the first thing in the text.
    return fmt::format(R"({}@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(16)
fn pick(@builtin(local_invocation_index) i: u32) {{
    let r = select({}, {}, {});
{}}}
)",
                       s == "f16" ? "enable f16;\n" : "", value(0), value(1), condition, stores);
}

size_t opcode_count(const std::vector<uint32_t>& words, uint32_t opcode) {
    size_t n = 0;
    // A SPIR-V module starts with a five-word header. The first word of each instruction then
    // holds its length in words in the upper 16 bits and the opcode in the lower 16. The minimum
    // step of 1 keeps the loop moving if a length reads as zero.
    for (size_t at = 5; at < words.size(); at += std::max<uint32_t>(words[at] >> 16, 1))
        if ((words[at] & 0xffffu) == opcode) ++n;
    return n;
}

// Lanes of one dispatch take different sides, so a select written as a branch would show in the
// module; both sides here are computed values, which glslang would branch around in a ?:.
TEST(WgslSemantics, SelectIsABranchFreeSelectForEveryTypeItAccepts) {
    KESTRUM_NEED_DEVICE();
    constexpr uint32_t kOpSelect = 169;
    constexpr uint32_t kOpBranchConditional = 250;
    const std::vector<SelectCase> cases = {
        {"f32", 1, false}, {"i32", 1, false}, {"u32", 1, false}, {"bool", 1, false}, {"f16", 1, false},
        {"f32", 2, false}, {"i32", 3, false}, {"u32", 4, false}, {"bool", 2, false}, {"f16", 3, false},
        {"f32", 4, true},  {"i32", 2, true},  {"u32", 3, true},  {"bool", 4, true},  {"f16", 2, true},
        {"f32", 3, true},  {"bool", 3, true},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scalar << " x" << c.width << (c.vector_condition ? " per component" : ""));
        // Leaves out only the f16 rows, so the other types are still tested on a device without
        // 16-bit floats.
        if (std::string(c.scalar) == "f16" && !VkTestDevice::get()->has_f16()) continue;
        const std::string src = select_kernel(c);
        // Compiled separately from the run below, because the test needs the SPIR-V words
        // themselves.
        auto words = wgsl::compile_entry_point_spirv(src, "pick");
        ASSERT_TRUE(words.has_value()) << words.error().text() << "\n" << src;
        // The kernel text contains no if, loop or short-circuit operator, so a conditional branch
        // could come only from the way select was translated.
        EXPECT_EQ(opcode_count(*words, kOpBranchConditional), 0u) << src;
        EXPECT_GE(opcode_count(*words, kOpSelect), 1u) << src;
        // Sixteen lanes of four words, filled with a pattern that none of the expected values has,
        // so a missing store fails.
        std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>(64, 0xdeadbeefu))};
        ASSERT_TRUE(run_wgsl(src, "pick", b, 1));
        auto out = b[0].as<uint32_t>();
        for (uint32_t i = 0; i < 16; ++i)
            for (uint32_t k = 0; k < c.width; ++k) {
                // Must repeat the condition that select_kernel writes: bit k of the lane for
                // vectors, and the lowest bit for scalars.
                const bool take_true = c.vector_condition ? ((i >> k) & 1u) != 0u : (i & 1u) == 1u;
                EXPECT_EQ(out[4 * i + k], select_value_bits(c, take_true ? 1 : 0, k, i)) << "lane " << i << " component " << k;
            }
    }
}

// WGSL evaluates every argument of a call; GLSL's ?: evaluates one side only.
TEST(WgslSemantics, SelectEvaluatesBothValues) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
var<private> calls: u32;
fn counted(v: u32) -> u32 {
    calls += v;
    return v;
}
@compute @workgroup_size(4)
fn pick(@builtin(local_invocation_index) i: u32) {
    calls = 0u;
    let s = select(counted(1u), counted(10u), i >= 2u);
    let v = select(vec2<u32>(counted(100u)), vec2<u32>(counted(1000u)), vec2<bool>(i == 1u, i == 3u));
    out[i] = s + v.x + v.y + 100000u * calls;
}
)";
    // Each call adds its own power of ten to calls, so the total shows which ones ran. Once each
    // gives 1111; a skipped counted(10u) would give 1101 and a repeated one 1121.
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>(4))};
    ASSERT_TRUE(run_wgsl(src, "pick", b, 1));
    auto out = b[0].as<uint32_t>();
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t s = i >= 2 ? 10u : 1u;
        // The vector condition picks x and y separately, so lane 1 expects 1000 + 100. Its full
        // result is 1 + 1100 + 111100000 = 111101101.
        const uint32_t v = (i == 1 ? 1000u : 100u) + (i == 3 ? 1000u : 100u);
        EXPECT_EQ(out[i], s + v + 100000u * 1111u) << "lane " << i;
    }
}

// An override computed from another is a specialization constant, whose expression may not call
// a function: there select keeps the one form that is a constant operation.
TEST(WgslSemantics, SelectInAnOverrideDefaultStaysAConstantExpression) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
override FLAG: bool = true;
override PICK: u32 = select(3u, 7u, FLAG);
override OTHER: u32 = select(3u, 7u, !FLAG);
@compute @workgroup_size(1)
fn pick() {
    out[0] = PICK;
    out[1] = OTHER;
}
)";
    // No specialization values are passed, so FLAG keeps its default true: PICK takes 7 and OTHER,
    // which negates it, takes 3.
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>(2))};
    ASSERT_TRUE(run_wgsl(src, "pick", b, 1));
    EXPECT_EQ(b[0].as<uint32_t>(), (std::vector<uint32_t>{7u, 3u}));
}

// Most inputs are ties or negative, where rounding half away from zero, or a remainder based on
// floor, would give a different answer.
TEST(WgslSemantics, RoundTiesToEvenAndFloatRemainderTruncates) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> xs: array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<vec2<f32>>;
@compute @workgroup_size(16)
fn rnd(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i < arrayLength(&xs)) { out[i] = vec2<f32>(round(xs[i]), xs[i] % 0.75); }
}
)";
    // Ten values for sixteen invocations; the length check in the kernel keeps the other six from
    // storing.
    std::vector<float> xs = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 3.49f, -3.51f, 7.0f, -7.3f};
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, xs), VkTestBuffer::of(1, std::vector<float>(2 * xs.size()))};
    ASSERT_TRUE(run_wgsl(src, "rnd", b, 1));
    auto out = b[1].as<float>();
    for (size_t i = 0; i < xs.size(); ++i) {
        // nearbyint follows the current C++ rounding mode, which by default sends ties to even:
        // 2.5 gives 2 and 1.5 also gives 2.
        EXPECT_EQ(out[2 * i], std::nearbyint(xs[i])) << xs[i];
        // The quotient is cut toward zero, so the remainder keeps the sign of x: -7.3 / 0.75
        // truncates to -9 and leaves -0.55. A small tolerance allows for rounding on the device.
        EXPECT_NEAR(out[2 * i + 1], xs[i] - 0.75f * std::trunc(xs[i] / 0.75f), 1e-6f) << xs[i];
    }
}

// Each of the eight inputs gets eight result words, in the order of the checks below. The zero,
// all-ones and single-bit inputs reach the special results of the bit functions.
TEST(WgslSemantics, ShiftAmountsWrapAndBitFunctionsMatchWgsl) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> xs: array<u32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(8)
fn bits(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&xs)) { return; }
    let x = xs[i];
    let base = i * 8u;
    out[base + 0u] = x << (i + 30u);
    out[base + 1u] = countLeadingZeros(x);
    out[base + 2u] = countTrailingZeros(x);
    out[base + 3u] = firstLeadingBit(x);
    out[base + 4u] = bitcast<u32>(firstLeadingBit(bitcast<i32>(x)));
    out[base + 5u] = extractBits(x, 4u, 40u);
    out[base + 6u] = insertBits(x, 0xFFu, 28u, 8u);
    out[base + 7u] = countOneBits(x) + reverseBits(x);
}
)";
    std::vector<uint32_t> xs = {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x00F0F000u, 12345u, 0x7FFFFFFFu, 6u};
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, xs), VkTestBuffer::of(1, std::vector<uint32_t>(8 * xs.size()))};
    ASSERT_TRUE(run_wgsl(src, "bits", b, 1));
    auto out = b[1].as<uint32_t>();
    // Finds the highest bit that differs from the sign bit, by inverting negative values first. 0
    // and -1 have no such bit and give -1; 0x80000000 inverts to 0x7FFFFFFF and gives 30.
    auto flb_signed = [](int32_t v) -> int32_t {
        uint32_t u = static_cast<uint32_t>(v < 0 ? ~v : v);
        return u == 0 ? -1 : 31 - std::countl_zero(u);
    };
    for (uint32_t i = 0; i < xs.size(); ++i) {
        uint32_t x = xs[i];
        SCOPED_TRACE(testing::Message() << "x = " << x);
        // From i = 2 on the amount is 32 or more and wraps, so i = 2 shifts by 0. The modulo is
        // needed here because C++ leaves such shifts undefined.
        EXPECT_EQ(out[i * 8 + 0], x << ((i + 30) % 32));
        EXPECT_EQ(out[i * 8 + 1], static_cast<uint32_t>(std::countl_zero(x)));
        EXPECT_EQ(out[i * 8 + 2], static_cast<uint32_t>(std::countr_zero(x)));
        // firstLeadingBit of zero is all ones, a case the subtraction from 31 would not produce.
        EXPECT_EQ(out[i * 8 + 3], x == 0 ? UINT32_MAX : 31u - std::countl_zero(x));
        EXPECT_EQ(out[i * 8 + 4], static_cast<uint32_t>(flb_signed(static_cast<int32_t>(x))));
        // Only 28 bits remain above offset 4, so the count of 40 is cut to 28 and the result is a
        // plain shift.
        EXPECT_EQ(out[i * 8 + 5], x >> 4);
        // From offset 28 there is room for four bits, so just the low four of 0xFF go in, as the
        // top hexadecimal digit.
        EXPECT_EQ(out[i * 8 + 6], (x & 0x0FFFFFFFu) | 0xF0000000u);
        uint32_t rev = 0;
        for (int k = 0; k < 32; ++k) rev |= ((x >> k) & 1u) << (31 - k);
        // Both sides add in 32-bit unsigned arithmetic and wrap alike: for 0xFFFFFFFF the sum 32 +
        // 0xFFFFFFFF is 31.
        EXPECT_EQ(out[i * 8 + 7], static_cast<uint32_t>(std::popcount(x)) + rev);
    }
}

// Tries indices past the end on a constant array, a local variable, a vector and a runtime-sized
// buffer. Each access must land on the last element.
TEST(WgslSemantics, RuntimeIndicesAreClampedIntoTheArray) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
const TABLE = array<u32, 4>(10u, 20u, 30u, 40u);
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(4)
fn clamp_index(@builtin(local_invocation_index) i: u32) {
    var local = array<u32, 3>(1u, 2u, 3u);
    let far = i * 1000u + 2u;
    local[far] = 9u;
    let v = vec3<u32>(5u, 6u, 7u);
    out[i * 4u] = TABLE[far];
    out[i * 4u + 1u] = local[2];
    out[i * 4u + 2u] = v[far];
    out[i * 4u + 3u] = data[far + 100000u];
    data[far + 500000u] = 77u;
}
)";
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}),
                                   VkTestBuffer::of(1, std::vector<uint32_t>(16))};
    ASSERT_TRUE(run_wgsl(src, "clamp_index", b, 1));
    auto out = b[1].as<uint32_t>();
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t far = i * 1000 + 2;
        // far is 2, 1002, 2002 and 3002. The first is a valid index and reads 30; the rest are
        // clamped to index 3 and read 40.
        EXPECT_EQ(out[i * 4], far < 4 ? 10u * (far + 1) : 40u);
        // The write to local[far] falls on element 2 in every invocation, directly for i = 0 and
        // by clamping for the others.
        EXPECT_EQ(out[i * 4 + 1], 9u);
        EXPECT_EQ(out[i * 4 + 2], far < 3 ? 5u + far : 7u);
        EXPECT_EQ(out[i * 4 + 3], i == 0 ? 8u : 8u) << "a far read takes the last element";
    }
    auto data = b[0].as<uint32_t>();
    // Writes at index 500002 and beyond end up in the last of the eight elements, and the first
    // seven keep their contents.
    EXPECT_EQ(data[7], 77u);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(data[k], static_cast<uint32_t>(k + 1));
}

// Writes the same a * b + c inline, through a let and inside a function, since a compiler could
// fuse the operations in any of these places.
TEST(WgslSemantics, MultiplyAddIsNotFused) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> v: array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
fn mad(a: f32, b: f32, c: f32) -> f32 { return a * b + c; }
@compute @workgroup_size(1)
fn fma_check() {
    let a = v[0];
    let b = v[1];
    let c = v[2];
    out[0] = a * b + c;
    let t = a * b + c;
    out[1] = t;
    out[2] = mad(a, b, c);
    out[3] = fma(a, b, c);
}
)";
    // a*b = 1 + 2^-11 + 2^-24 exactly; rounded to f32 it loses the 2^-24.
    float a = 1.0f + std::ldexp(1.0f, -12);
    // Cancels the rounded product exactly: the separate result is 0, whereas a fused one keeps the
    // lost 2^-24.
    float c = -(1.0f + std::ldexp(1.0f, -11));
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<float>{a, a, c}), VkTestBuffer::of(1, std::vector<float>(4))};
    ASSERT_TRUE(run_wgsl(src, "fma_check", b, 1));
    auto out = b[1].as<float>();
    // volatile forces the product to be rounded and stored, so the C++ compiler cannot fuse the
    // reference itself.
    volatile float product = a * a;
    float separate = product + c;
    EXPECT_EQ(out[0], separate);
    EXPECT_EQ(out[1], separate);
    EXPECT_EQ(out[2], separate);
    // WGSL's fma may or may not round once, so out[3] is only required to be one of the two.
    EXPECT_TRUE(out[3] == separate || out[3] == std::fma(a, a, c)) << out[3];
    EXPECT_NE(separate, std::fma(a, a, c)) << "the values must tell fused from separate";
}

// Exercises switch with shared and default cases, continue in a for loop, loop with a continuing
// block, and while. Each invocation uses its own number as n and stores four results.
TEST(WgslSemantics, ControlFlowMatchesReference) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read_write> out: array<i32>;
fn classify(x: i32) -> i32 {
    switch x {
        case 0, 1: { return 100; }
        case 2: { if (x == 2) { return 200; } }
        case default, 7: { return -1; }
    }
    return 0;
}
@compute @workgroup_size(8)
fn flow(@builtin(local_invocation_index) li: u32) {
    let n = i32(li);
    var sum = 0;
    for (var i = 0; i < 10; i++) {
        if (i == n) { continue; }
        if (i > 7) { break; }
        sum += i;
    }
    var k = 0;
    var acc = 0;
    loop {
        k++;
        if (k % 3 == 0) { continue; }
        acc += k * n;
        continuing {
            acc -= 1;
            break if k >= 6;
        }
    }
    var w = n;
    var steps = 0;
    while (w > 0) { w >>= 1u; steps += 1; }
    out[li * 4u] = sum;
    out[li * 4u + 1u] = acc;
    out[li * 4u + 2u] = steps;
    out[li * 4u + 3u] = classify(n);
}
)";
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<int32_t>(32))};
    ASSERT_TRUE(run_wgsl(src, "flow", b, 1));
    auto out = b[0].as<int32_t>();
    for (int n = 0; n < 8; ++n) {
        int sum = 0;
        for (int i = 0; i < 10; ++i) {
            // The skip comes before the limit test, as in the kernel. The loop adds 0 to 7 without
            // n, so the sum is 28 - n.
            if (i == n) continue;
            if (i > 7) break;
            sum += i;
        }
        int acc = 0;
        for (int k = 1; k <= 6; ++k) {
            if (k % 3 != 0) acc += k * n;
            // In WGSL continue still runs the continuing block, so multiples of 3 also lose 1 and
            // also reach the exit test. The result is 12 * n - 6.
            acc -= 1;
        }
        int steps = 0;
        // Counts the bits needed for n: 5 goes to 2, 1, 0 in three steps.
        for (int w = n; w > 0; w >>= 1) ++steps;
        // 7 shares its case with default, so it gives -1 like 3 to 6.
        int cls = n <= 1 ? 100 : n == 2 ? 200 : -1;
        EXPECT_EQ(out[n * 4], sum) << n;
        EXPECT_EQ(out[n * 4 + 1], acc) << n;
        EXPECT_EQ(out[n * 4 + 2], steps) << n;
        EXPECT_EQ(out[n * 4 + 3], cls) << n;
    }
}

// Names such as sample, buffer, texture, shared and main mean something in GLSL but are ordinary
// identifiers in this kernel. They appear as a struct, members, variables, functions and
// parameters, so each kind of name is tested.
TEST(WgslSemantics, IdentifiersThatAreGlslWordsKeepWorking) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
struct sample { input: f32, output: f32, filter: u32, smooth: u32 }
@group(0) @binding(0) var<storage, read_write> buffer: array<sample>;
fn texture(common: f32, partition: f32) -> f32 { return common * partition; }
fn active(flat: u32) -> u32 { return flat + 1u; }
@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) shared: u32) {
    let input = buffer[shared].input;
    var output = texture(input, 2.0);
    let half = active(buffer[shared].filter);
    buffer[shared].output = output;
    buffer[shared].smooth = half;
}
)";
    std::vector<float> data;
    for (int i = 0; i < 4; ++i) {
        data.push_back(1.5f * i);
        data.push_back(0.0f);
        // filter is a u32 member, so its integer goes into the float vector by bit pattern. The
        // four pushes follow the order of the struct members.
        data.push_back(std::bit_cast<float>(static_cast<uint32_t>(10 + i)));
        data.push_back(0.0f);
    }
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, data)};
    ASSERT_TRUE(run_wgsl(src, "main", b, 1));
    auto out = b[0].as<uint32_t>();
    for (int i = 0; i < 4; ++i) {
        // Read back as u32, so the float member output has to be reinterpreted: 1.5 * i times 2.0
        // is 3.0 * i.
        EXPECT_EQ(std::bit_cast<float>(out[i * 4 + 1]), 3.0f * i);
        EXPECT_EQ(out[i * 4 + 3], static_cast<uint32_t>(11 + i));
    }
}


// Inputs come from a buffer, so the builtins that use them are computed at run time and not folded
// during compilation.
TEST(WgslSemantics, NumericBuiltinsMatchReference) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> x: array<f32>;
@group(0) @binding(1) var<storage, read_write> o: array<f32>;
@compute @workgroup_size(1)
fn numeric() {
    let a = modf(x[0]);
    let b = frexp(x[1]);
    o[0] = a.fract;
    o[1] = a.whole;
    o[2] = b.fract;
    o[3] = f32(b.exp);
    o[4] = clamp(x[2], -1.0, 1.0);
    o[5] = saturate(x[0]);
    o[6] = ldexp(x[1], -3);
    o[7] = f32(dot(vec3<i32>(1, -2, 3), vec3<i32>(i32(x[1]), 5, 7)));
    o[8] = unpack2x16float(pack2x16float(vec2<f32>(x[3], 2.0))).x;
    o[9] = f32(pack4x8unorm(vec4<f32>(0.0, 1.0, 0.5, 2.0)));
    o[10] = smoothstep(0.0, 4.0, x[1]);
    o[11] = sign(x[0]) + abs(x[0]);
}
)";
    std::vector<float> in = {-2.75f, 3.0f, 7.5f, 0.1f};
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, in), VkTestBuffer::of(1, std::vector<float>(12))};
    ASSERT_TRUE(run_wgsl(src, "numeric", b, 1));
    auto o = b[1].as<float>();
    // modf splits toward zero and both parts keep the sign: -2.75 = -2 + -0.75.
    EXPECT_EQ(o[0], -0.75f);
    EXPECT_EQ(o[1], -2.0f);
    // frexp returns a fraction in [0.5, 1), so 3.0 = 0.75 * 2^2.
    EXPECT_EQ(o[2], 0.75f);
    EXPECT_EQ(o[3], 2.0f);
    EXPECT_EQ(o[4], 1.0f);
    EXPECT_EQ(o[5], 0.0f);
    EXPECT_EQ(o[6], 0.375f);
    EXPECT_EQ(o[7], 3.0f - 10.0f + 21.0f);
    // 0.1 has no exact half, so the round trip returns a neighbour about 2.4e-5 away.
    EXPECT_NEAR(o[8], 0.1f, 1e-4f);
    // 2.0 is clamped to 1.0 and packs as 255, and 0.5 * 255 = 127.5 rounds to 128. The low byte is
    // zero, so the 32-bit value is exact as a float.
    EXPECT_EQ(o[9], static_cast<float>(0u | (255u << 8) | (128u << 16) | (255u << 24)));
    float t = 3.0f / 4.0f;
    // t is 0.75, which gives 0.5625 * 1.5 = 0.84375.
    EXPECT_NEAR(o[10], t * t * (3.0f - 2.0f * t), 1e-6f);
    EXPECT_EQ(o[11], 1.75f);
}

}  // namespace
}  // namespace kestrum::test
