// Where and how often WGSL evaluates things, checked on the device: override defaults that
// size workgroups, pointer lets that fix their indices, and built-ins that read an argument once.
#include <gtest/gtest.h>


#include "kernel_harness.hpp"

namespace kestrum::test {
namespace {

TEST(WgslEvaluation, WorkgroupSizeFromAnOverrideTakesItsDefaultWithoutAPipelineValue) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
override WGB: u32 = 64;
@group(0) @binding(0) var<storage, read_write> seen: array<atomic<u32>>;
@group(0) @binding(1) var<storage, read_write> per_group: array<atomic<u32>>;
@compute @workgroup_size(WGB)
fn tally(@builtin(local_invocation_index) li: u32, @builtin(workgroup_id) wid: vec3<u32>) {
    atomicAdd(&seen[li], 1u);
    atomicAdd(&per_group[wid.x], WGB);
}
)";
    auto module = wgsl::compile_module(src);
    ASSERT_TRUE(module.has_value()) << module.error().text();
    EXPECT_EQ(module->entry_points[0].workgroup_size[0], 64u);

    const uint32_t groups = 3;
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>(128)),
                                   VkTestBuffer::of(1, std::vector<uint32_t>(groups))};
    ASSERT_TRUE(run_wgsl(src, "tally", b, groups));
    auto seen = b[0].as<uint32_t>();
    for (uint32_t li = 0; li < 128; ++li) ASSERT_EQ(seen[li], li < 64 ? groups : 0u) << "local index " << li;
    // Every invocation sees WGB as 64: 64 invocations add 64 each.
    EXPECT_EQ(b[1].as<uint32_t>(), std::vector<uint32_t>(groups, 64u * 64u));
}

TEST(WgslEvaluation, PointerLetFixesItsIndexWhereItIsDeclared) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
struct Holder { pad: u32, items: array<u32, 6> }
@group(0) @binding(0) var<storage, read_write> buf: array<u32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
var<private> holder: Holder;
@compute @workgroup_size(1)
fn main() {
    var a = array<u32, 4>(0u, 0u, 0u, 0u);
    var i = 1u;
    let p = &a[i];
    i = 3u;
    *p = 99u;

    var j = 2u;
    let q = &buf[j];
    j = 5u;
    *q = 77u;
    *q += 1u;

    var k = 4u;
    let h = &holder.items[k];
    let inner = &a[k - 4u];
    k = 0u;
    *h = 55u;
    *inner = *inner + 10u;

    for (var n = 0u; n < 4u; n++) { out[n] = a[n]; }
    for (var n = 0u; n < 6u; n++) { out[4u + n] = holder.items[n]; }
}
)";
    std::vector<uint32_t> data = {10, 11, 12, 13, 14, 15, 16};
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, data), VkTestBuffer::of(1, std::vector<uint32_t>(10))};
    ASSERT_TRUE(run_wgsl(src, "main", b, 1));
    EXPECT_EQ(b[0].as<uint32_t>(), (std::vector<uint32_t>{10, 11, 78, 13, 14, 15, 16}));
    EXPECT_EQ(b[1].as<uint32_t>(), (std::vector<uint32_t>{10, 99, 0, 0, 0, 0, 0, 0, 55, 0}));
}

TEST(WgslEvaluation, CompareExchangeReadsItsCompareValueOnce) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@group(0) @binding(0) var<storage, read_write> cell: array<atomic<u32>, 2>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
var<private> calls: u32;
fn expected() -> u32 {
    calls += 1u;
    return 4u + calls;
}
@compute @workgroup_size(1)
fn main() {
    let hit = atomicCompareExchangeWeak(&cell[0], expected(), 9u);
    let miss = atomicCompareExchangeWeak(&cell[1], expected(), 9u);
    out[0] = calls;
    out[1] = hit.old_value;
    out[2] = select(0u, 1u, hit.exchanged);
    out[3] = miss.old_value;
    out[4] = select(0u, 1u, miss.exchanged);
}
)";
    // The first call gives 5 (cell[0] holds 5), the second 6 (cell[1] holds 7).
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>{5, 7}),
                                   VkTestBuffer::of(1, std::vector<uint32_t>(5))};
    ASSERT_TRUE(run_wgsl(src, "main", b, 1));
    EXPECT_EQ(b[1].as<uint32_t>(), (std::vector<uint32_t>{2, 5, 1, 7, 0}));
    EXPECT_EQ(b[0].as<uint32_t>(), (std::vector<uint32_t>{9, 7}));
}

}  // namespace
}  // namespace kestrum::test
