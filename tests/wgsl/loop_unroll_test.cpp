// Which loops the GLSL writer marks for unrolling, and that marked loops still compute what
// WGSL says on the device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {
namespace {

std::size_t hinted_loops(const std::string& glsl) {
    std::size_t n = 0;
    for (auto at = glsl.find("[[unroll]] for ("); at != std::string::npos; at = glsl.find("[[unroll]] for (", at + 1)) ++n;
    return n;
}

struct UnrollCase {
    const char* name;
    const char* helpers;  // module-scope functions the body may call
    const char* body;     // statements of the entry point; `data` and `gid` are in reach
    std::size_t hinted;   // loops marked for unrolling
};

// `data` is a storage buffer, `n` a runtime count; every case starts with `var f` and `var g`
// initialised, so that no zero fill adds a loop.
const UnrollCase kCases[] = {
    {"own array indexed by the counter", "", "for (var q = 0u; q < 19u; q++) { f[q] = data[q]; }", 1},
    {"step of two and an offset index", "", "for (var q = 1u; q < 19u; q += 2u) { f[q + 1u] = f[q]; }", 1},
    {"signed counter up to and with 26", "", "for (var k = 0; k <= 26; k++) { g[k] = 1.0; }", 1},
    {"28 trips stay rolled", "", "for (var k = 0; k < 28; k++) { g[k % 27] += 1.0; }", 0},
    {"runtime bound stays rolled", "", "for (var q = 0u; q < n; q++) { f[q % 19u] = 2.0; }", 0},
    {"break stays rolled", "", "for (var q = 0u; q < 19u; q++) { if (data[q] > 1.0) { break; } f[q] = 1.0; }", 0},
    {"continue stays rolled", "", "for (var q = 0u; q < 19u; q++) { if (data[q] > 1.0) { continue; } f[q] = 1.0; }", 0},
    {"counter written in the body stays rolled", "", "for (var q = 0u; q < 19u; q++) { f[q] = 1.0; q += 1u; }", 0},
    {"only a storage buffer indexed stays rolled", "", "for (var q = 0u; q < 19u; q++) { data[q] = 3.0; }", 0},
    {"only a constant table indexed stays rolled", "",
     "var s = 0.0; for (var q = 0u; q < 4u; q++) { s += TABLE[q]; } data[0] = s;", 0},
    {"own array indexed without the counter stays rolled", "",
     "for (var q = 0u; q < 19u; q++) { f[gid.x % 19u] += 1.0; }", 0},
    {"outer loop of a nest stays rolled, the inner one unrolls", "",
     "for (var a = 0u; a < 3u; a++) { for (var q = 0u; q < 19u; q++) { f[q] += f32(a); } }", 1},
    {"array passed by value", "fn total(v: array<f32, 19>) -> f32 { var s = 0.0; for (var q = 0u; q < 19u; q++) { s += v[q]; } return s; }",
     "data[0] = total(f);", 1},
    {"array behind a function pointer",
     "fn fill(p: ptr<function, array<f32, 19>>) { for (var q = 0u; q < 19u; q++) { (*p)[q] = f32(q); } }",
     "fill(&f); data[1] = f[3];", 1},
    {"array behind a let pointer", "", "let p = &f; for (var q = 0u; q < 19u; q++) { (*p)[q] = 4.0; }", 1},
    {"return inside the body", "fn first(v: array<f32, 19>) -> u32 { for (var q = 0u; q < 19u; q++) { if (v[q] > 0.5) { return q; } } return 19u; }",
     "data[2] = f32(first(f));", 1},
};

TEST(WgslLoopUnroll, OnlyShortCountedLoopsOverTheFunctionsOwnArraysAreMarked) {
    for (const UnrollCase& c : kCases) {
        const std::string source = std::string(R"(
@group(0) @binding(0) var<storage, read_write> data: array<f32>;
@group(0) @binding(1) var<uniform> n: u32;
const TABLE = array<f32, 4>(1.0, 2.0, 3.0, 4.0);
)") + c.helpers + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3u) {
    var f = array<f32, 19>();
    var g = array<f32, 27>();
    )" + c.body + R"(
    data[gid.x] = f[gid.x % 19u] + g[gid.x % 27u];
}
)";
        auto m = compile_module(source);
        ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().text();
        const std::string& glsl = m->entry_points[0].glsl;
        EXPECT_EQ(hinted_loops(glsl), c.hinted) << c.name << "\n" << glsl;
        EXPECT_EQ(glsl.find("GL_EXT_control_flow_attributes") != std::string::npos, c.hinted > 0) << c.name;
    }
}

TEST(WgslLoopUnroll, ZeroFillsOfShortArraysAreMarked) {
    auto m = compile_module(R"(
@group(0) @binding(0) var<storage, read_write> data: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3u) {
    var short: array<f32, 27>;
    var long: array<f32, 28>;
    short[gid.x % 27u] = 1.0;
    long[gid.x % 28u] = 2.0;
    data[gid.x] = short[gid.x % 27u] + long[(gid.x + 1u) % 28u];
}
)");
    ASSERT_TRUE(m.has_value()) << m.error().text();
    const std::string& glsl = m->entry_points[0].glsl;
    EXPECT_EQ(hinted_loops(glsl), 1u) << glsl;
    EXPECT_NE(glsl.find("[[unroll]] for (uint kx_i = 0u; kx_i < 27u;"), std::string::npos) << glsl;
}

}  // namespace
}  // namespace kestrum::wgsl

namespace kestrum::test {
namespace {

// Marked loops of every form the rule takes, run on the device: a step of two, `<=`, a value
// parameter, a pointer parameter, a return from inside, and a zero fill.
TEST(WgslLoopUnroll, MarkedLoopsComputeAsWritten) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> x: array<f32, 19>;
@group(0) @binding(1) var<storage, read_write> o: array<f32, 8>;
fn weighted(v: array<f32, 19>) -> f32 {
    var s = 0.0;
    for (var q = 0u; q < 19u; q++) { s += f32(q + 1u) * v[q]; }
    return s;
}
fn swap_pairs(p: ptr<function, array<f32, 19>>) {
    for (var q = 1u; q < 19u; q += 2u) {
        let t = (*p)[q];
        (*p)[q] = (*p)[q + 1u];
        (*p)[q + 1u] = t;
    }
}
fn first_above(v: array<f32, 19>, limit: f32) -> u32 {
    for (var q = 0u; q < 19u; q++) { if (v[q] > limit) { return q; } }
    return 99u;
}
@compute @workgroup_size(1)
fn main() {
    var f: array<f32, 19>;
    let zero_sum = weighted(f);
    for (var q = 0u; q < 19u; q++) { f[q] = x[q]; }
    var g: array<i32, 5>;
    for (var k = -2; k <= 2; k++) { g[k + 2] = k * k; }
    o[0] = zero_sum;
    o[1] = weighted(f);
    swap_pairs(&f);
    o[2] = f[1];
    o[3] = f[2];
    o[4] = weighted(f);
    o[5] = f32(first_above(f, 16.5));
    o[6] = f32(g[0] + 10 * g[1] + 100 * g[2] + 1000 * g[4]);
    o[7] = f32(first_above(f, 100.0));
}
)";
    std::vector<float> in(19);
    for (int q = 0; q < 19; ++q) in[q] = static_cast<float>(q);  // x[q] = q
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, in), VkTestBuffer::of(1, std::vector<float>(8))};
    ASSERT_TRUE(run_wgsl(src, "main", b, 1));
    const auto o = b[1].as<float>();
    // Σ (q + 1) q over 0..18 = Σ q² + Σ q = 2109 + 171.
    EXPECT_EQ(o[0], 0.0f);
    EXPECT_EQ(o[1], 2280.0f);
    // After the swap f[q] = q + 1 and f[q + 1] = q for odd q: each of the 9 pairs adds
    // (q + 1)(q + 1) + (q + 2) q - (q + 1) q - (q + 2)(q + 1) = -1 to the weighted sum.
    EXPECT_EQ(o[2], 2.0f);
    EXPECT_EQ(o[3], 1.0f);
    EXPECT_EQ(o[4], 2280.0f - 9.0f);
    // f[q] <= 16 up to q = 16; f[17] = 18 is the first above 16.5.
    EXPECT_EQ(o[5], 17.0f);
    EXPECT_EQ(o[6], 4.0f + 10.0f * 1.0f + 0.0f + 1000.0f * 4.0f);
    EXPECT_EQ(o[7], 99.0f);
}

}  // namespace
}  // namespace kestrum::test
