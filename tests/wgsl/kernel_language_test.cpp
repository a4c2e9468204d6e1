// Valid WGSL that needs more than a one-to-one GLSL form: quantizeToF16 on vectors, constant
// matrices, uniform matrices with 2-row columns and textureGather with its component.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "kernel_harness.hpp"

namespace kestrum::test {
namespace {

// Nearest f16 value (ties to even), for normal f16 magnitudes.
float nearest_f16(float x) {
    // frexp writes x as m * 2^e with |m| in [0.5, 1). An f16 has 11 significant bits, so
    // neighbouring values near x are 2^(e - 11) apart. For 1000.3, e is 10 and the step 0.5:
    // 2000.6 rounds to 2001, which gives 1000.5.
    int e = 0;
    std::frexp(x, &e);
    const float quantum = std::ldexp(1.0f, e - 11);
    // Dividing by a power of two only moves the exponent, so nearbyint does the only rounding. It
    // follows the current rounding mode, which is ties to even by default.
    return std::nearbyint(x / quantum) * quantum;
}

TEST(WgslLanguage, QuantizeToF16OnScalarsAndEveryVectorSize) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> x: array<f32, 4>;
@group(0) @binding(1) var<storage, read_write> o: array<f32, 10>;
@compute @workgroup_size(1)
fn quantize() {
    let s = quantizeToF16(x[0]);
    let v2 = quantizeToF16(vec2<f32>(x[0], x[1]));
    let v3 = quantizeToF16(vec3<f32>(x[0], x[1], x[2]));
    let v4 = quantizeToF16(vec4<f32>(x[3], x[2], x[1], x[0]));
    o[0] = s;
    o[1] = v2.x; o[2] = v2.y;
    o[3] = v3.x; o[4] = v3.y; o[5] = v3.z;
    o[6] = v4.x; o[7] = v4.y; o[8] = v4.z; o[9] = v4.w;
}
)";
    // The inputs have different exponents and one is negative, so each is rounded with its own
    // step. v4 takes them in reverse order, which would expose a vector form that mixes up its
    // components.
    const std::vector<float> in = {1.0001f, -3.14159f, 1000.3f, 0.1f};
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, in), VkTestBuffer::of(1, std::vector<float>(10))};
    ASSERT_TRUE(run_wgsl(src, "quantize", b, 1));
    const auto o = b[1].as<float>();
    const std::vector<float> expected = {nearest_f16(in[0]), nearest_f16(in[0]), nearest_f16(in[1]),
                                         nearest_f16(in[0]), nearest_f16(in[1]), nearest_f16(in[2]),
                                         nearest_f16(in[3]), nearest_f16(in[2]), nearest_f16(in[1]), nearest_f16(in[0])};
    // The comparison is exact: every f16 value fits in an f32 without loss.
    EXPECT_EQ(o, expected);
    EXPECT_EQ(nearest_f16(1.0001f), 1.0f);  // the inputs really lose precision
}

// Covers matrices built from single components, from columns and from abstract numbers, at module
// scope and inside the function. pm is a private variable, so its initial value must be readable
// and a later write to one component must stick.
TEST(WgslLanguage, MatrixConstantsFromComponentsColumnsAndAbstractValues) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
const m = mat2x2<f32>(0.0, 1.0, 2.0, 3.0);
const from_abstract = mat2x2(vec2(0.5, 1), vec2(2, 3.5));
const typed: mat3x2<f32> = mat3x2(1, 2, 3, 4, 5, 6);
var<private> pm = mat2x3<f32>(vec3<f32>(7.0, 8.0, 9.0), vec3<f32>(10.0, 11.0, 12.0));
@group(0) @binding(0) var<storage, read_write> o: array<f32, 14>;
@compute @workgroup_size(1)
fn consts() {
    o[0] = m[0].x; o[1] = m[0].y; o[2] = m[1].x; o[3] = m[1].y;
    o[4] = from_abstract[1].y;
    o[5] = typed[2].x; o[6] = typed[1].y;
    o[7] = pm[1].z;
    pm[0].x = 70.0;
    o[8] = pm[0].x;
    let v = m * vec2<f32>(1.0, 1.0);
    o[9] = v.x; o[10] = v.y;
    let d = determinant(m);
    o[11] = d;
    const c = m[1][0] + typed[0][1];
    o[12] = c;
    o[13] = (from_abstract * 2.0)[0].x;
}
)";
    // Matrices are filled and indexed by column, so typed has columns (1, 2), (3, 4) and (5, 6):
    // typed[2].x is 5 and typed[1].y is 4. The constant c adds m[1][0] = 2 and typed[0][1] = 2.
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<float>(14))};
    ASSERT_TRUE(run_wgsl(src, "consts", b, 1));
    // m has columns (0, 1) and (2, 3): m * (1, 1) = (2, 4); det = 0 * 3 - 2 * 1.
    EXPECT_EQ(b[0].as<float>(), (std::vector<float>{0, 1, 2, 3, 3.5f, 5, 4, 12, 70, 2, 4, -2, 4, 1}));
}

// Writes `value` at byte `offset` of a buffer image.
template <class T>
void put(std::vector<uint8_t>& image, size_t offset, T value) {
    // The image only ever grows, and the new bytes are zero, so values can be put in any order.
    // memcpy lets offset be unaligned for T.
    if (image.size() < offset + sizeof(T)) image.resize(offset + sizeof(T));
    std::memcpy(image.data() + offset, &value, sizeof(T));
}

TEST(WgslLanguage, UniformMatricesWithTwoRowColumnsKeepWgslLayout) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
struct Inner { k: mat2x2<f32>, tag: f32 }
struct U {
    a: f32,
    m: mat3x2<f32>,
    b: f32,
    @align(16) pair: array<mat2x2<f32>, 2>,
    inner: Inner,
}
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<uniform> lone: mat4x2<f32>;
@group(0) @binding(2) var<storage, read_write> o: array<f32, 24>;
@compute @workgroup_size(1)
fn read_back() {
    o[0] = u.a;
    for (var c = 0; c < 3; c++) { o[1 + 2 * c] = u.m[c].x; o[2 + 2 * c] = u.m[c].y; }
    o[7] = u.b;
    let p = u.pair[1];
    o[8] = p[0].x; o[9] = p[1].y;
    o[10] = u.pair[0][1].x;
    o[11] = u.inner.k[1].y;
    o[12] = u.inner.tag;
    let whole = u.inner;
    o[13] = whole.k[0].x;
    for (var c = 0; c < 4; c++) { o[14 + 2 * c] = lone[c].x; o[15 + 2 * c] = lone[c].y; }
    let v = u.m * vec3<f32>(1.0, 0.0, 1.0);
    o[22] = v.x; o[23] = v.y;
}
)";
    // WGSL offsets: a 0, m 8 (columns 8 bytes apart), b 32, pair 48 (stride 16), inner 80
    // (k 80, tag 96).
    std::vector<uint8_t> image(112);
    put(image, 0, 1.0f);
    // Component r of column c lands at 8 + 8c + 4r and holds 10 + 2c + r. The std140 rules would
    // place the columns 16 bytes apart, so reading u.m that way would pick up wrong values.
    for (int k = 0; k < 6; ++k) put(image, 8 + 4 * k, 10.0f + k);
    put(image, 32, 2.0f);
    // Eight floats fill both array elements, 16 bytes each. pair[1] starts at byte 64 with 24, so
    // p[0].x is 24 and p[1].y is 27.
    for (int k = 0; k < 8; ++k) put(image, 48 + 4 * k, 20.0f + k);
    for (int k = 0; k < 4; ++k) put(image, 80 + 4 * k, 30.0f + k);
    put(image, 96, 3.0f);
    std::vector<uint8_t> lone(32);
    // lone is a matrix bound directly, without a struct around it; its four columns take 8 bytes
    // each, 32 in all.
    for (int k = 0; k < 8; ++k) put(lone, 4 * k, 40.0f + k);
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, image, true), VkTestBuffer::of(1, lone, true),
                                   VkTestBuffer::of(2, std::vector<float>(24))};
    ASSERT_TRUE(run_wgsl(src, "read_back", b, 1));
    // Besides single components, this covers a matrix copied out of an array (24, 27), a whole
    // struct copied by let (30) and a matrix product, where (1, 0, 1) adds the first and third
    // columns.
    EXPECT_EQ(b[2].as<float>(), (std::vector<float>{1, 10, 11, 12, 13, 14, 15, 2, 24, 27, 22, 33, 3, 30,
                                                    40, 41, 42, 43, 44, 45, 46, 47, 10 + 14, 11 + 15}));
}

// Only compilation is checked, so no device is required. Colour textures take the component as the
// first argument, given here as both 1 and 3u, while depth textures have none; the calls also mix
// forms with and without an offset.
TEST(WgslLanguage, TextureGatherTakesItsComponentAndOffset) {
    const std::string src = R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var smp: sampler;
@group(0) @binding(2) var td: texture_depth_2d;
@group(0) @binding(3) var sc: sampler_comparison;
@fragment
fn gather(@location(0) uv: vec2<f32>) -> @location(0) vec4<f32> {
    return textureGather(1, t, smp, uv) + textureGather(3u, t, smp, uv, vec2<i32>(1, -1))
         + textureGather(td, smp, uv) + textureGatherCompare(td, sc, uv, 0.5, vec2<i32>(0, 1));
}
)";
    auto words = wgsl::compile_entry_point_spirv(src, "gather");
    EXPECT_TRUE(words.has_value()) << words.error().text();
}

}  // namespace
}  // namespace kestrum::test
