// WGSL const arrays and structs reach GLSL as variables filled with their value (a GLSL const
// array read at a runtime index is copied whole at every read), and still read as WGSL says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_harness.hpp"
#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {
namespace {

struct DeclCase {
    const char* name;
    const char* module;  // module-scope declarations
    const char* body;    // statements of the entry point; `data` and `gid` are in reach
    const char* present; // text the GLSL must hold
    const char* absent;  // text it must not hold
};

const DeclCase kDeclCases[] = {
    {"module array", "const T = array<f32, 3>(1.0, 2.0, 3.0);", "data[0] = T[gid.x % 3u];",
     "float[3] T = float[3](1.0, 2.0, 3.0);", "const float[3]"},
    {"module struct", "struct S { a: array<u32, 2>, b: f32 }\nconst K = S(array<u32, 2>(4u, 5u), 0.5);",
     "data[0] = f32(K.a[gid.x % 2u]) + K.b;", " K = ", "const S"},
    {"function array", "", "const L = array<i32, 2>(7, -7); data[0] = f32(L[gid.x % 2u]);",
     "int[2] L = int[2](7, (-7));", "const int[2]"},
    {"scalar const stays folded", "const N = 3u;", "data[0] = f32(gid.x % N);", "kx_rem(gid.x, 3u)", " N = "},
    {"override stays a specialization constant", "override SCALE: f32 = 2.0;", "data[0] = SCALE;",
     "layout(constant_id = 0) const float SCALE", "\nfloat SCALE"},
};

TEST(WgslConstTables, ArraysAndStructsBecomeFilledVariablesOtherConstsStay) {
    for (const DeclCase& c : kDeclCases) {
        const std::string source = std::string("@group(0) @binding(0) var<storage, read_write> data: array<f32>;\n") +
                                   c.module + R"(
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3u) {
    )" + c.body + R"(
}
)";
        auto m = compile_module(source);
        ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().text();
        auto spirv = compile_entry_point_spirv(source, "main");
        ASSERT_TRUE(spirv.has_value()) << c.name << ": " << spirv.error().text();
        const std::string& glsl = m->entry_points[0].glsl;
        EXPECT_NE(glsl.find(c.present), std::string::npos) << c.name << "\n" << glsl;
        EXPECT_EQ(glsl.find(c.absent), std::string::npos) << c.name << "\n" << glsl;
    }
}

}  // namespace
}  // namespace kestrum::wgsl

namespace kestrum::test {
namespace {

// Tables read at runtime and constant indices, from two functions, inside a loop, through a
// struct member, at function scope and inside another const's value.
TEST(WgslConstTables, TablesReadAsWritten) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read> pick: array<u32, 4>;
@group(0) @binding(1) var<storage, read_write> o: array<f32, 8>;
const DIRS = array<vec3<f32>, 4>(vec3<f32>(0.0), vec3<f32>(1.0, 0.0, 0.0), vec3<f32>(0.0, -1.0, 0.0),
                                 vec3<f32>(0.0, 0.0, 2.0));
struct Pair { w: array<f32, 3>, k: u32 }
const PAIR = Pair(array<f32, 3>(0.25, 0.5, 0.75), 9u);
const THIRD = DIRS[3];
fn dir(q: u32) -> vec3<f32> { return DIRS[q]; }
fn weight(q: u32) -> f32 { return PAIR.w[q % 3u]; }
@compute @workgroup_size(1)
fn main() {
    const LOCAL = array<u32, 3>(100u, 200u, 300u);
    var s = vec3<f32>(0.0);
    for (var i = 0u; i < 4u; i++) { s += weight(pick[i]) * dir(pick[i]); }
    o[0] = s.x;
    o[1] = s.y;
    o[2] = s.z;
    o[3] = DIRS[2].y + THIRD.z;
    o[4] = f32(LOCAL[pick[0]] + LOCAL[2]);
    o[5] = f32(PAIR.k);
    o[6] = dir(pick[3]).z;
    o[7] = weight(pick[2]);
}
)";
    // pick = (1, 2, 3, 3)
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>{1, 2, 3, 3}),
                                   VkTestBuffer::of(1, std::vector<float>(8))};
    ASSERT_TRUE(run_wgsl(src, "main", b, 1));
    const auto o = b[1].as<float>();
    // 0.5 (1, 0, 0) + 0.75 (0, -1, 0) + 2 × 0.25 (0, 0, 2)
    EXPECT_EQ(o[0], 0.5f);
    EXPECT_EQ(o[1], -0.75f);
    EXPECT_EQ(o[2], 1.0f);
    EXPECT_EQ(o[3], -1.0f + 2.0f);
    EXPECT_EQ(o[4], 200.0f + 300.0f);
    EXPECT_EQ(o[5], 9.0f);
    EXPECT_EQ(o[6], 2.0f);
    EXPECT_EQ(o[7], 0.25f);
}

}  // namespace
}  // namespace kestrum::test
