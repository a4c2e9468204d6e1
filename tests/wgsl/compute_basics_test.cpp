// Compute kernels compiled from WGSL and run on the device, checked against C++ references.
#include <gtest/gtest.h>

#include <cmath>

#include "kernel_harness.hpp"

namespace kestrum::test {
namespace {

// A kernel with a uniform block, a helper function, a loop and an early return runs over 100
// inputs, and its output is compared with the same arithmetic done in C++. The buffers go to
// run_wgsl in one vector, and the results are read back from that same vector. Two workgroups of
// 64 make 128 invocations, so the last 28 must return early and leave their slots at -1.
TEST(WgslCompute, ScaledSumWithHelperFunctionAndLoops) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
struct Params { n: u32, scale: f32, }
@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
const K = 3;
fn weighted(x: f32, count: i32) -> f32 {
    var acc = 0.0;
    for (var i = 0; i < count; i++) { acc += x * f32(i); }
    return acc;
}
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= params.n) { return; }
    output[i] = input[i] * params.scale + weighted(input[i], K) + f32(i / 3u);
}
)";
    const uint32_t n = 100;
    std::vector<float> in(n);
    for (uint32_t i = 0; i < n; ++i) in[i] = 0.25f * static_cast<float>(i) - 7.0f;
    // n and scale sit at offsets 0 and 4, as in the WGSL struct, and pad fills the block to 16
    // bytes.
    struct {
        uint32_t n;
        float scale;
        uint32_t pad[2];
    } params{n, 1.5f, {0, 0}};
    std::vector<VkTestBuffer> bufs;
    VkTestBuffer u;
    u.binding = 0;
    u.uniform = true;
    u.data.resize(sizeof(params));
    std::memcpy(u.data.data(), &params, sizeof(params));
    bufs.push_back(u);
    bufs.push_back(VkTestBuffer::of(1, in));
    bufs.push_back(VkTestBuffer::of(2, std::vector<float>(n + 28, -1.0f)));
    ASSERT_TRUE(run_wgsl(src, "main", bufs, 2));
    auto out = bufs[2].as<float>();
    for (uint32_t i = 0; i < n; ++i) {
        float x = in[i];
        float acc = 0.0f;
        for (int k = 0; k < 3; ++k) acc += x * static_cast<float>(k);
        // With K = 3 the helper adds 0x + 1x + 2x. For i = 4, x is -6 and the result is -9 - 18 +
        // 1 = -26.
        EXPECT_FLOAT_EQ(out[i], x * 1.5f + acc + static_cast<float>(i / 3u)) << i;
    }
    for (uint32_t i = n; i < n + 28; ++i) EXPECT_EQ(out[i], -1.0f) << "invocation " << i << " wrote past n";
}

}  // namespace
}  // namespace kestrum::test
