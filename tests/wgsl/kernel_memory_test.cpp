// Atomics, workgroup memory, f16 storage, override constants and buffer layouts on the device.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "kernel_harness.hpp"

namespace kestrum::test {
namespace {

// Runs small WGSL compute kernels on a Vulkan device and checks the buffers they leave behind
// against values worked out in C++. A test pairs kernel text with VkTestBuffer objects numbered
// like the @binding indices, passes both to run_wgsl with a workgroup count, and reads results
// back from the same vector. Kernel and checks agree on sizes only by hand, so a changed
// @workgroup_size, struct or loop bound must be changed on both sides. The override and layout
// tests also compile the module separately, to read constant ids and sizes from it.
TEST(WgslMemory, AtomicsIncludingCompareExchangeLoops) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
struct Totals { sum: atomic<u32>, cas_sum: atomic<u32>, hi: atomic<i32>, lo: atomic<i32>, bits: atomic<u32>, down: atomic<u32> }
@group(0) @binding(0) var<storage, read_write> totals: Totals;
@group(0) @binding(1) var<storage, read_write> olds: array<u32>;
@compute @workgroup_size(64)
fn count(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    atomicAdd(&totals.sum, i);
    var old = atomicLoad(&totals.cas_sum);
    loop {
        let r = atomicCompareExchangeWeak(&totals.cas_sum, old, old + 2u * i);
        if r.exchanged { break; }
        old = r.old_value;
    }
    atomicMax(&totals.hi, i32(i) - 50);
    atomicMin(&totals.lo, i32(i) - 50);
    atomicOr(&totals.bits, 1u << (i % 32u));
    olds[i] = atomicSub(&totals.down, 1u);
}
)";
    // Two workgroups of 64 invocations give ids 0 to 127, so the group count passed to run_wgsl
    // has to follow n.
    const uint32_t n = 128;
    // The order is that of the members of Totals. hi starts below every i - 50 and lo above it, so
    // both must be replaced; down starts at 1000 so that 128 decrements do not wrap.
    std::vector<uint32_t> totals = {0, 0, static_cast<uint32_t>(-1000), 1000, 0, 1000};
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, totals), VkTestBuffer::of(1, std::vector<uint32_t>(n))};
    ASSERT_TRUE(run_wgsl(src, "count", b, 2));
    auto t = b[0].as<uint32_t>();
    // 0 + 1 + ... + 127 = 8128. The compare-exchange loop adds 2 * i per invocation and must reach
    // 16256; a lost update, or a weak failure that was not retried, would leave it short.
    EXPECT_EQ(t[0], n * (n - 1) / 2);
    EXPECT_EQ(t[1], n * (n - 1));
    EXPECT_EQ(static_cast<int32_t>(t[2]), static_cast<int32_t>(n - 1) - 50);
    EXPECT_EQ(static_cast<int32_t>(t[3]), -50);
    // i % 32 passes through each of the 32 bit positions four times over 128 invocations.
    EXPECT_EQ(t[4], 0xFFFFFFFFu);
    EXPECT_EQ(t[5], 1000 - n);
    // Every old value of the decrement is seen exactly once.
    auto olds = b[1].as<uint32_t>();
    // Invocations finish in no fixed order, so only the sorted values can be compared: 873, 874,
    // up to 1000, without a gap or a repeat.
    std::sort(olds.begin(), olds.end());
    for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(olds[k], 1000 - n + 1 + k);
}

// Sums 64 values by halving: at stride 32 the lower half adds the upper half, then 16, down to 1,
// which leaves the total in partial[0]. Within a round the elements read are not the ones written,
// and the barrier after each round makes the new sums visible to the next.
TEST(WgslMemory, WorkgroupReductionWithZeroedWorkgroupMemory) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
const WG: u32 = 64u;
var<workgroup> partial: array<f32, WG>;
var<workgroup> arrivals: atomic<u32>;
var<workgroup> untouched: vec4<u32>;
@group(0) @binding(0) var<storage, read> values: array<f32>;
@group(0) @binding(1) var<storage, read_write> sums: array<vec4<f32>>;
@compute @workgroup_size(WG)
fn reduce(@builtin(local_invocation_index) li: u32, @builtin(workgroup_id) wg: vec3<u32>) {
    atomicAdd(&arrivals, 1u);
    partial[li] = values[wg.x * WG + li];
    workgroupBarrier();
    for (var stride = WG / 2u; stride > 0u; stride /= 2u) {
        if li < stride { partial[li] += partial[li + stride]; }
        workgroupBarrier();
    }
    if li == 0u {
        sums[wg.x] = vec4<f32>(partial[0], f32(atomicLoad(&arrivals)), f32(untouched.x + untouched.w), 0.0);
    }
}
)";
    const uint32_t groups = 3;
    std::vector<float> values(64 * groups);
    // The values are whole numbers from -4 to 8, so float addition is exact in any order and the
    // tree sum can be compared with the sequential one by equality.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7) % 13) - 4.0f;
    // Prefilled with -1, so that a result the kernel never stored cannot pass for the expected
    // zero in the third component.
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, values), VkTestBuffer::of(1, std::vector<float>(4 * groups, -1.0f))};
    ASSERT_TRUE(run_wgsl(src, "reduce", b, groups));
    auto sums = b[1].as<float>();
    for (uint32_t g = 0; g < groups; ++g) {
        float ref = 0;
        for (uint32_t k = 0; k < 64; ++k) ref += values[g * 64 + k];
        EXPECT_EQ(sums[4 * g], ref) << g;
        EXPECT_EQ(sums[4 * g + 1], 64.0f) << "the workgroup counter starts at zero";
        EXPECT_EQ(sums[4 * g + 2], 0.0f) << "unwritten workgroup memory reads zero";
    }
}

// Converts by moving the exponent from bias 127 to bias 15 and cutting the mantissa from 23 to 10
// bits. 1.0f has a biased exponent of 127, which becomes 15 and gives 0x3C00.
uint16_t to_half(float f) {
    // Round to nearest even, enough for the finite normal values used here.
    uint32_t x = std::bit_cast<uint32_t>(f);
    uint32_t sign = (x >> 16) & 0x8000u;
    int exp = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
    uint32_t mant = x & 0x7FFFFFu;
    // Zero arrives here with exponent -112 and keeps its sign. Magnitudes below the smallest
    // normal half also become signed zero.
    if (exp <= 0) return static_cast<uint16_t>(sign);
    uint32_t h = sign | (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
    uint32_t rest = mant & 0x1FFFu;
    // rest holds the 13 dropped bits, with 0x1000 being exactly half a step. 1 + 2^-11 is such a
    // tie and stays at the even 0x3C00, while 1 + 3 * 2^-11 goes from 0x3C01 up to 0x3C02. A carry
    // out of a full mantissa moves into the exponent, which is the correct next value.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<uint16_t>(h);
}

// Widening is exact, so no rounding is needed. Exponent 31 has no case of its own, so the input
// must be finite.
float from_half(uint16_t h) {
    uint32_t sign = (h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1F;
    uint32_t mant = h & 0x3FFu;
    // Zero and subnormal halves count in steps of 2^-24. Both operands carry the sign, so 0x8000
    // comes back as -0.0 and not as +0.0.
    if (exp == 0) return std::bit_cast<float>(sign) + (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(mant), -24);
    return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

// Needs a device with 16-bit floats and is skipped on others. Storage is compared as raw 16-bit
// patterns, which also catches a wrong sign of zero or a wrong member offset.
TEST(WgslMemory, F16StorageRoundTrips) {
    KESTRUM_NEED_DEVICE();
    if (!VkTestDevice::get()->has_f16()) GTEST_SKIP() << "device without 16-bit floats";
    const std::string src = R"(
enable f16;
struct Pair { a: f16, b: f16, v: vec2<f16> }
@group(0) @binding(0) var<storage, read> halves: array<f16>;
@group(0) @binding(1) var<storage, read_write> doubled: array<f16>;
@group(0) @binding(2) var<storage, read_write> widened: array<f32>;
@group(0) @binding(3) var<storage, read_write> pairs: array<Pair>;
@group(0) @binding(4) var<storage, read_write> packed: array<u32>;
@compute @workgroup_size(8)
fn halfs(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if i >= arrayLength(&halves) { return; }
    let h = halves[i];
    doubled[i] = h * 2.0h + 1.0;
    widened[i] = f32(h);
    pairs[i] = Pair(h, -h, vec2<f16>(h, 0.5h));
    packed[i] = pack2x16float(vec2<f32>(f32(h), 1.0)) ^ bitcast<u32>(vec2<f16>(h, 1.0h));
}
)";
    // Every value here is exact in half precision, so to_half loses nothing and only the
    // arithmetic in the kernel rounds. There are eight, one for each invocation of the single
    // workgroup.
    std::vector<float> vals = {0.0f, 1.0f, -2.5f, 0.333251953125f, 1000.0f, -0.0009765625f, 3.140625f, 65504.0f / 4};
    std::vector<uint16_t> halves;
    for (float v : vals) halves.push_back(to_half(v));
    // Pair takes 8 bytes, hence four 16-bit elements per entry in binding 3. Binding 4 starts at 7
    // because its expected result is 0.
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, halves), VkTestBuffer::of(1, std::vector<uint16_t>(vals.size())),
                                   VkTestBuffer::of(2, std::vector<float>(vals.size())),
                                   VkTestBuffer::of(3, std::vector<uint16_t>(4 * vals.size())),
                                   VkTestBuffer::of(4, std::vector<uint32_t>(vals.size(), 7u))};
    ASSERT_TRUE(run_wgsl(src, "halfs", b, 1));
    auto doubled = b[1].as<uint16_t>();
    auto widened = b[2].as<float>();
    auto pairs = b[3].as<uint16_t>();
    auto packed = b[4].as<uint32_t>();
    for (size_t i = 0; i < vals.size(); ++i) {
        float h = from_half(halves[i]);
        SCOPED_TRACE(testing::Message() << "h = " << h);
        // The float expression is exact, so the reference rounds once, in to_half. For
        // 0.333251953125 the sum 1.66650390625 lies halfway between two halves and goes to the
        // even one.
        EXPECT_EQ(doubled[i], to_half(h * 2.0f + 1.0f));
        EXPECT_EQ(widened[i], h);
        EXPECT_EQ(pairs[4 * i], halves[i]);
        // Negation flips only the sign bit, so 0.0 must be stored as 0x8000.
        EXPECT_EQ(pairs[4 * i + 1], static_cast<uint16_t>(halves[i] ^ 0x8000u));
        EXPECT_EQ(pairs[4 * i + 2], halves[i]);
        EXPECT_EQ(pairs[4 * i + 3], to_half(0.5f));
        EXPECT_EQ(packed[i], 0u) << "pack2x16float and bitcast of vec2<f16> agree";
    }
}

TEST(WgslMemory, OverrideConstantsTakePipelineValuesOrDefaults) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
override SCALE: f32 = 2.0;
@id(5) override OFFSET: i32 = -3;
override ENABLED: bool = false;
override FACTOR = 4u;
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(1)
fn spec() {
    out[0] = SCALE * 10.0;
    out[1] = f32(OFFSET);
    out[2] = select(0.0, 1.0, ENABLED);
    out[3] = f32(FACTOR * 2u);
}
)";
    auto module = wgsl::compile_module(src);
    ASSERT_TRUE(module.has_value()) << module.error().text();
    const auto& ov = module->entry_points[0].overrides;
    ASSERT_EQ(ov.size(), 4u);
    std::map<std::string, uint32_t> ids;
    // Only OFFSET has its id fixed in the source. The others are numbered by the compiler, so the
    // test looks them up by name and checks that none collides with 5 or with another.
    for (auto& o : ov) ids[o.name] = o.id;
    EXPECT_EQ(ids["OFFSET"], 5u);
    std::set<uint32_t> distinct;
    for (auto& [name, id] : ids) distinct.insert(id);
    EXPECT_EQ(distinct.size(), 4u);

    // Without specialization values the defaults apply: 2.0 * 10, -3, false and 4 * 2.
    std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<float>(4))};
    ASSERT_TRUE(run_wgsl(src, "spec", b, 1));
    EXPECT_EQ(b[0].as<float>(), (std::vector<float>{20.0f, -3.0f, 0.0f, 8.0f}));

    // Values travel as raw 32-bit words, so the float goes in by its bit pattern and the bool as
    // 1. The results become 0.5 * 10 = 5, 17, 1 and 9 * 2 = 18.
    std::vector<VkSpecValue> specialization = {{ids["SCALE"], std::bit_cast<uint32_t>(0.5f)},
                                     {ids["OFFSET"], static_cast<uint32_t>(17)},
                                     {ids["ENABLED"], 1u},
                                     {ids["FACTOR"], 9u}};
    std::vector<VkTestBuffer> c = {VkTestBuffer::of(0, std::vector<float>(4))};
    ASSERT_TRUE(run_wgsl(src, "spec", c, 1, 1, specialization));
    EXPECT_EQ(c[0].as<float>(), (std::vector<float>{5.0f, 17.0f, 1.0f, 18.0f}));
}

// Writes a value of `bytes` at `offset` into a byte image of a buffer.
template <class T>
void put(std::vector<uint8_t>& buf, size_t offset, T value) {
    // Growth fills the gap with zero bytes, so padding between members is zero unless written.
    // Callers name T explicitly, because it decides how many bytes are stored.
    if (buf.size() < offset + sizeof(T)) buf.resize(offset + sizeof(T));
    std::memcpy(buf.data() + offset, &value, sizeof(T));
}

// Builds both buffers byte by byte at the offsets WGSL prescribes, so a wrong offset or stride in
// the compiled kernel reads a different member's value.
TEST(WgslMemory, StructLayoutsWithVec3MembersAndArraysOfStructs) {
    KESTRUM_NEED_DEVICE();
    // WGSL layout: Particle { pos: vec3 @0, mass @12, vel: vec3 @16, @size(8) id @28 .. 36, @align(16) tag @48 } size 64.
    // Frame (uniform) { origin: vec3 @0, scale @12, items: array<Item, 2> @16 (Item { v: vec3 @0, w @12 } size 16), count @48 } size 64.
    const std::string src = R"(
struct Particle { pos: vec3<f32>, mass: f32, vel: vec3<f32>, @size(8) id: u32, @align(16) tag: u32 }
struct Item { v: vec3<f32>, w: f32 }
struct Frame { origin: vec3<f32>, scale: f32, items: array<Item, 2>, count: u32 }
struct Particles { n: u32, list: array<Particle> }
@group(0) @binding(0) var<storage, read_write> particles: Particles;
@group(0) @binding(1) var<uniform> frame: Frame;
@group(0) @binding(2) var<storage, read_write> out: array<vec4<f32>>;
@compute @workgroup_size(4)
fn layout_check(@builtin(local_invocation_index) i: u32) {
    if i >= particles.n { return; }
    let p = particles.list[i];
    let it = frame.items[i % 2u];
    out[i * 3u] = vec4<f32>(p.pos * frame.scale + frame.origin, p.mass);
    out[i * 3u + 1u] = vec4<f32>(p.vel + it.v, it.w);
    out[i * 3u + 2u] = vec4<f32>(f32(p.id), f32(p.tag), f32(frame.count), 0.0);
    particles.list[i].tag = p.tag + 100u;
}
)";
    auto module = wgsl::compile_module(src);
    ASSERT_TRUE(module.has_value()) << module.error().text();
    for (auto& bnd : module->entry_points[0].bindings) {
        if (bnd.name == "particles") {
            // Particle aligns to 16, so list starts at 16 although n takes only 4 bytes. The
            // smallest binding holds the header and one element.
            EXPECT_EQ(bnd.min_binding_size, 16u + 64u);
        }
        if (bnd.name == "frame") {
            EXPECT_EQ(bnd.min_binding_size, 64u);
        }
    }
    const uint32_t n = 3;
    std::vector<uint8_t> ps;
    put<uint32_t>(ps, 0, n);
    for (uint32_t i = 0; i < n; ++i) {
        size_t base = 16 + 64 * i;
        for (int k = 0; k < 3; ++k) put<float>(ps, base + 4 * k, 1.0f + i + k);
        put<float>(ps, base + 12, 0.5f * i);
        for (int k = 0; k < 3; ++k) put<float>(ps, base + 16 + 4 * k, -2.0f * k + i);
        put<uint32_t>(ps, base + 28, 40 + i);
        put<uint32_t>(ps, base + 32, 0xDEADBEEF);  // padding of @size
        put<uint32_t>(ps, base + 48, 7 * i);
        // Extends the image to the full 64-byte stride, so the last element is complete: for i = 2
        // it ends at 208 = 16 + 3 * 64.
        put<uint32_t>(ps, base + 60, 0);
    }
    std::vector<uint8_t> fr;
    for (int k = 0; k < 3; ++k) put<float>(fr, 4 * k, 100.0f * (k + 1));
    put<float>(fr, 12, 2.0f);
    for (int j = 0; j < 2; ++j) {
        for (int k = 0; k < 3; ++k) put<float>(fr, 16 + 16 * j + 4 * k, 10.0f * j + k);
        put<float>(fr, 16 + 16 * j + 12, 0.25f + j);
    }
    put<uint32_t>(fr, 48, 5);
    put<uint32_t>(fr, 60, 0);
    VkTestBuffer pb;
    pb.binding = 0;
    pb.data = ps;
    VkTestBuffer fb;
    fb.binding = 1;
    // Has to agree with var<uniform> in the kernel; the other two bindings are storage buffers.
    fb.uniform = true;
    fb.data = fr;
    std::vector<VkTestBuffer> b = {pb, fb, VkTestBuffer::of(2, std::vector<float>(12 * n))};
    // One workgroup has four invocations but there are three particles, so the last one returns
    // before it touches either array.
    ASSERT_TRUE(run_wgsl(src, "layout_check", b, 1));
    auto out = b[2].as<float>();
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        // For i = 1, k = 2 this is (1 + 1 + 2) * 2 + 300 = 308.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out[12 * i + k], (1.0f + i + k) * 2.0f + 100.0f * (k + 1));
        EXPECT_EQ(out[12 * i + 3], 0.5f * i);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out[12 * i + 4 + k], -2.0f * k + i + 10.0f * (i % 2) + k);
        EXPECT_EQ(out[12 * i + 7], 0.25f + (i % 2));
        EXPECT_EQ(out[12 * i + 8], 40.0f + i);
        // p was copied before the kernel added 100, so the output shows the old tag.
        EXPECT_EQ(out[12 * i + 9], 7.0f * i);
        EXPECT_EQ(out[12 * i + 10], 5.0f);
    }
    uint32_t tag = 0, pad = 0;
    // Offset 128 is the tag of particle 1, now 7 + 100. Offset 112 is the second half of the 8
    // bytes reserved for its id.
    std::memcpy(&tag, b[0].data.data() + 16 + 64 + 48, 4);
    std::memcpy(&pad, b[0].data.data() + 16 + 64 + 32, 4);
    EXPECT_EQ(tag, 107u);
    EXPECT_EQ(pad, 0xDEADBEEFu) << "a member write does not touch the @size padding";
}


// The group size itself is specialized. Invocation 0 sets fsch and the first barrier publishes it;
// the second one ensures that tile[255] is final before the others read it.
TEST(WgslMemory, WorkgroupSizeFromAnOverrideConstant) {
    KESTRUM_NEED_DEVICE();
    const std::string src = R"(
override WGB: u32 = 128u;
override ODD: bool = false;
var<workgroup> fsch: u32;
var<workgroup> tile: array<u32, 256>;
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(WGB)
fn bandStep(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32, @builtin(num_workgroups) nw: vec3<u32>) {
    let w = wid.x + wid.y * nw.x;
    if li == 0u { fsch = w * 2u + select(0u, 1u, ODD); }
    workgroupBarrier();
    tile[li] += li;
    workgroupBarrier();
    out[w * WGB + li] = fsch * 1000u + tile[li] + tile[255];
}
)";
    auto module = wgsl::compile_module(src);
    ASSERT_TRUE(module.has_value()) << module.error().text();
    const auto& ep = module->entry_points[0];
    // Reflection reports the default size together with the name of the override behind it; a
    // dimension without an override has an empty name.
    EXPECT_EQ(ep.workgroup_size[0], 128u);
    EXPECT_EQ(ep.workgroup_size_overrides[0], "WGB");
    EXPECT_TRUE(ep.workgroup_size_overrides[1].empty());
    uint32_t wgb_id = 0, odd_id = 0;
    // The kernel declares just two overrides, so any name other than WGB is taken to be ODD.
    for (auto& o : ep.overrides) (o.name == "WGB" ? wgb_id : odd_id) = o.id;
    // Neither size is the default 128, so a pipeline that ignored the specialization would not
    // fit. 256 is also the length of tile, the largest size its indexing allows.
    for (uint32_t wgb : {64u, 256u}) {
        const uint32_t groups = 3;
        std::vector<VkTestBuffer> b = {VkTestBuffer::of(0, std::vector<uint32_t>(wgb * groups, 7u))};
        ASSERT_TRUE(run_wgsl(src, "bandStep", b, groups, 1, {{wgb_id, wgb}, {odd_id, 1u}}));
        auto out = b[0].as<uint32_t>();
        // tile[255] is reached only by a group of 256 and otherwise keeps its initial zero. Group
        // 2, invocation 3 gives 5000 + 3 + 255 = 5258 at size 256, and 5003 at size 64.
        for (uint32_t w = 0; w < groups; ++w)
            for (uint32_t li = 0; li < wgb; ++li)
                ASSERT_EQ(out[w * wgb + li], (w * 2 + 1) * 1000 + li + (wgb == 256 ? 255u : 0u)) << wgb << " " << w << " " << li;
    }
}

}  // namespace
}  // namespace kestrum::test
