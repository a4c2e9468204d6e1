// Where and how often WGSL evaluates things, checked on the device: override defaults that
// size workgroups, pointer lets that fix their indices, and built-ins that read an argument once.
#include <gtest/gtest.h>

#include <bit>
#include <map>


#include "kernel_harness.hpp"

namespace kestrum::test {
namespace {

// Small kernels record what they observed in storage buffers, and the tests compare those with
// values worked out by hand, so an expression evaluated at the wrong time or too often shows up as
// a different number. Buffers are filled, passed to run_wgsl and read back from the same vector.
// The override tests also use the reflection from compile_module, which supplies the ids for
// pipeline values in the last one. KESTRUM_NEED_DEVICE has to come first, because run_wgsl uses
// the device pointer without checking it.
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
    // Reflection must already hold the number 64, since no pipeline value is passed in this test.
    EXPECT_EQ(module->entry_points[0].workgroup_size[0], 64u);

    const uint32_t groups = 3;
    // seen has 128 slots, twice the expected workgroup size, so a size that is too large leaves
    // counts in the upper half and one that is too small leaves zeros in the lower half.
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
    // q stays on buf[2] although j becomes 5 before the writes: 77 is stored, then 1 is added,
    // giving 78. An index read again at the write would have changed buf[5].
    EXPECT_EQ(b[0].as<uint32_t>(), (std::vector<uint32_t>{10, 11, 78, 13, 14, 15, 16}));
    // The first four values are a: inner points to a[4 - 4] and makes it 0 + 10, and p puts 99 in
    // a[1], not a[3]. The other six are holder.items, where h still points to index 4 after k is
    // reset to 0. The untouched items are zero because WGSL zero-initializes private variables.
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
    // calls is 2, one per exchange; pasting expected() into the generated code twice would raise
    // it. It would also spoil the exchanged flag: the first exchange would compare the old value 5
    // with a second result of 6.
    EXPECT_EQ(b[1].as<uint32_t>(), (std::vector<uint32_t>{2, 5, 1, 7, 0}));
    EXPECT_EQ(b[0].as<uint32_t>(), (std::vector<uint32_t>{9, 7}));
}


// WGSL allows override ids up to 65535, so TOP sits on the limit. The first run passes no values
// and must show the defaults, and the second replaces both.
TEST(WgslEvaluation, OverrideIdsUpToTheWgslLimitReachTheShader) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
@id(40000) override BIG: u32 = 7u;
@id(65535) override TOP: i32 = -2;
@group(0) @binding(0) var<storage, read_write> out: array<i32, 2>;
@compute @workgroup_size(1)
fn ids() { out[0] = i32(BIG); out[1] = TOP; }
)";
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<int32_t>(2))};
    ASSERT_TRUE(run_wgsl(src, "ids", b, 1));
    EXPECT_EQ(b[0].as<int32_t>(), (std::vector<int32_t>{7, -2}));
    std::vector<VkTestBuffer> c = {VkTestBuffer::of(0, std::vector<int32_t>(2))};
    // Specialization values travel as raw 32-bit words, so -5 is passed as its unsigned bit
    // pattern and the shader reads it back as an i32. The 1 before the list is groups_y, spelled
    // out to reach the last parameter.
    ASSERT_TRUE(run_wgsl(src, "ids", c, 1, 1, {{40000, 9u}, {65535, static_cast<uint32_t>(-5)}}));
    EXPECT_EQ(c[0].as<int32_t>(), (std::vector<int32_t>{9, -5}));
}

// A workgroup sum sized by an override, with a second override computed from it and a
// workgroup size computed from both.
const char* kOverrideExpressions = R"(
override WGB: u32 = 64;
override HALF = WGB / 2u;
override SCALE: f32 = 1.5;
override SCALE2 = SCALE * 2.0;
var<workgroup> s: array<u32, WGB>;
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@group(0) @binding(1) var<storage, read_write> count: atomic<u32>;
@compute @workgroup_size(WGB)
fn sum(@builtin(local_invocation_index) li: u32, @builtin(workgroup_id) wid: vec3<u32>) {
    s[li] = li + 1u;
    workgroupBarrier();
    for (var stride = HALF; stride > 0u; stride /= 2u) {
        if (li < stride) { s[li] += s[li + stride]; }
        workgroupBarrier();
    }
    if (li == 0u) { out[wid.x] = s[0] + u32(SCALE2); }
}
@compute @workgroup_size(WGB * 2u, 1, HALF / 16u)
fn tally() {
    atomicAdd(&count, 1u);
}
)";

// One row of pipeline values with the results they must give. A zero in sum or tally means that
// this entry point is not run for the row.
struct OverrideRun {
    const char* name;
    std::vector<std::pair<const char*, uint32_t>> values;  // by override name; HALF also sets its flag
    uint32_t sum;                                          // out[0] of `sum`
    uint32_t tally;                                        // invocations of one `tally` workgroup
};

// Checks computed overrides twice: first the defaults in the reflection, then the device results
// for several sets of pipeline values. HALF must follow a given WGB, yet keep its own value when
// that is given too.
TEST(WgslEvaluation, OverrideExpressionsFollowThePipelineValues) {
    KESTRUM_NEED_DEVICE();
    auto module = wgsl::compile_module(kOverrideExpressions);
    ASSERT_TRUE(module.has_value()) << module.error().text();
    std::map<std::string, wgsl::OverrideConstant> ov;
    for (const auto& o : module->overrides) ov[o.name] = o;
    ASSERT_EQ(ov.size(), 4u);
    EXPECT_EQ(ov["HALF"].default_value, 32.0);
    // A computed override needs a second constant that says whether the pipeline gave it a value;
    // WGB has a plain literal default and needs none.
    EXPECT_TRUE(ov["HALF"].given_flag_id.has_value());
    EXPECT_FALSE(ov["WGB"].given_flag_id.has_value());
    for (const auto& ep : module->entry_points) {
        if (ep.name != "tally") continue;
        // From the defaults: 64 * 2 = 128, then 1, then HALF / 16 = 32 / 16 = 2.
        EXPECT_EQ((std::vector<uint32_t>(ep.workgroup_size, ep.workgroup_size + 3)), (std::vector<uint32_t>{128, 1, 2}));
    }

    // The sum kernel adds 1 to WGB by halving strides, then adds u32(SCALE2). With the defaults
    // that is 64 * 65 / 2 + 3 = 2083, and SCALE = 0.5 turns the 3 into 1. HALF = 48 skips the sum
    // because li + 48 would lie outside the 32 elements of s; HALF = 8 skips tally because 8 / 16
    // gives a workgroup size of 0.
    const OverrideRun runs[] = {
        {"defaults", {}, 64 * 65 / 2 + 3, 128 * 2},
        {"smaller workgroup", {{"WGB", 32}}, 32 * 33 / 2 + 3, 64 * 1},
        {"float computed from a given float", {{"WGB", 32}, {"SCALE", std::bit_cast<uint32_t>(0.5f)}}, 32 * 33 / 2 + 1, 64},
        // HALF given: the reduction starts at stride 8 and sums the first 16 values; tally is 64 x 1 x 3.
        {"computed override given", {{"WGB", 32}, {"HALF", 48}}, 0, 64 * 3},
        {"computed override given for the sum", {{"WGB", 32}, {"HALF", 8}}, 16 * 17 / 2 + 3, 0},
    };
    for (const auto& r : runs) {
        std::vector<VkSpecValue> specialization;
        for (const auto& [name, bits] : r.values) {
            specialization.push_back({ov[name].id, bits});
            // Without the flag set to 1, the shader would have no sign that HALF was given, and
            // would compute it from WGB.
            if (ov[name].given_flag_id) specialization.push_back({*ov[name].given_flag_id, 1u});
        }
        if (r.sum) {
            std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>(2)), VkTestBuffer::of(1, std::vector<uint32_t>(1))};
            ASSERT_TRUE(run_wgsl(kOverrideExpressions, "sum", b, 2, 1, specialization)) << r.name;
            // Both workgroups must give the same sum, since s is workgroup memory and li restarts
            // at 0 in each.
            EXPECT_EQ(b[0].as<uint32_t>(), (std::vector<uint32_t>{r.sum, r.sum})) << r.name;
        }
        if (r.tally) {
            std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>(2)), VkTestBuffer::of(1, std::vector<uint32_t>(1))};
            ASSERT_TRUE(run_wgsl(kOverrideExpressions, "tally", b, 3, 1, specialization)) << r.name;
            // Three workgroups share one counter, so the defaults give 3 * 256 = 768.
            EXPECT_EQ(b[1].as<uint32_t>()[0], 3 * r.tally) << r.name;
        }
    }
}

}  // namespace
}  // namespace kestrum::test
