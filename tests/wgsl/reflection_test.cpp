// Per-entry-point reflection: what the GPU interface derives layouts and pipelines from.
#include <gtest/gtest.h>

#include <algorithm>

#include "wgsl/wgsl.hpp"

namespace kestrum::wgsl {
namespace {

// Compiles small WGSL modules and checks what the compiler reports for each entry point: bindings,
// overrides, stage variables, f16 use and the generated GLSL. Three tests share one module that
// mixes render and compute entry points, and pick an entry point by name through a linear search.
// The search returns a pointer into the module, or null when no name matches, so the module must
// outlive the pointer. Later tests cover a slot clash inside one entry point, cached compilation
// compared with fresh compilation, and the unroll markers in the GLSL.
const EntryPoint* find(const Module& m, const std::string& name) {
    for (auto& ep : m.entry_points)
        if (ep.name == name) return &ep;
    return nullptr;
}

// Declarations stand out of slot order and out of use order: `counts` at binding 3 comes before
// `input` at 0 and `dst` at 1, and UNUSED_WG is used above its declaration. The expected counts,
// sizes and indices in three tests follow from this text, so a changed declaration shifts them.
const std::string kRenderAndCompute = R"(
struct Camera { view_proj: mat4x4<f32>, eye: vec3<f32>, time: f32 }
@group(0) @binding(0) var<uniform> camera: Camera;
@group(0) @binding(1) var color_tex: texture_2d<f32>;
@group(0) @binding(2) var color_smp: sampler;
@group(1) @binding(0) var shadow_map: texture_depth_2d;
@group(1) @binding(1) var shadow_smp: sampler_comparison;
@group(1) @binding(2) var<storage, read> instances: array<mat4x4<f32>>;
@group(2) @binding(1) var ids: texture_2d<u32>;
struct VertexIn { @location(0) position: vec3<f32>, @location(1) uv: vec2<f32>, @location(2) material: u32 }
struct VertexOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) uv: vec2<f32>,
    @location(1) @interpolate(flat) material: u32,
}
@vertex
fn vs_main(v: VertexIn, @builtin(instance_index) inst: u32) -> VertexOut {
    var out: VertexOut;
    out.clip = camera.view_proj * instances[inst] * vec4<f32>(v.position, 1.0);
    out.uv = v.uv;
    out.material = v.material;
    return out;
}
@fragment
fn fs_main(in: VertexOut) -> @location(0) vec4<f32> {
    let base = textureSample(color_tex, color_smp, in.uv);
    let lit = textureSampleCompare(shadow_map, shadow_smp, in.uv, 0.5);
    let id = textureLoad(ids, vec2<u32>(1u, 2u), 0).x;
    return vec4<f32>(base.rgb * lit, f32(id + in.material));
}
override BLOCK: u32 = 8u;
override UNUSED_HERE: f32;
@group(0) @binding(3) var<storage, read_write> counts: array<atomic<u32>>;
@group(0) @binding(0) var<storage, read> input: array<vec4<f32>>;
@group(0) @binding(1) var dst: texture_storage_2d<rgba8unorm, write>;
fn helper(i: u32) -> vec4<f32> { return input[i] * f32(BLOCK); }
@compute @workgroup_size(8, 4, 2)
fn blit(@builtin(global_invocation_id) gid: vec3<u32>) {
    textureStore(dst, vec2<i32>(gid.xy), helper(gid.x));
    atomicAdd(&counts[0], 1u);
}
@compute @workgroup_size(UNUSED_WG)
fn other() { let x = UNUSED_HERE; }
const UNUSED_WG = 16;
)";

TEST(WgslReflection, BindingsAreThoseEachEntryPointReachesSortedBySlot) {
    auto m = compile_module(kRenderAndCompute);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    ASSERT_EQ(m->entry_points.size(), 4u);
    const EntryPoint* vs = find(*m, "vs_main");
    const EntryPoint* fs = find(*m, "fs_main");
    const EntryPoint* cs = find(*m, "blit");
    ASSERT_TRUE(vs && fs && cs);
    ASSERT_EQ(vs->bindings.size(), 2u);
    EXPECT_EQ(vs->bindings[0].name, "camera");
    EXPECT_EQ(vs->bindings[0].kind, BindingKind::UniformBuffer);
    // mat4x4<f32> fills bytes 0 to 63, `eye` takes 64 to 75, and `time` fits into the last four
    // bytes of that 16-byte row, which gives 80.
    EXPECT_EQ(vs->bindings[0].min_binding_size, 80u);
    EXPECT_EQ(vs->bindings[1].name, "instances");
    EXPECT_EQ(vs->bindings[1].group, 1u);
    EXPECT_EQ(vs->bindings[1].kind, BindingKind::StorageBufferRead);
    // A runtime-sized array has no fixed length, so its minimum is one element: four vec4 columns
    // of 16 bytes make 64.
    EXPECT_EQ(vs->bindings[1].min_binding_size, 64u);

    // Sorted by group, then binding, the slots are (0,1), (0,2), (1,0), (1,1) and (2,1), so index
    // 4 below is `ids`, which is read by textureLoad and needs no sampler.
    ASSERT_EQ(fs->bindings.size(), 5u);
    EXPECT_EQ(fs->bindings[0].kind, BindingKind::SampledTexture);
    EXPECT_EQ(fs->bindings[0].dimension, TextureDimension::D2);
    EXPECT_EQ(fs->bindings[0].sample_type, TextureSampleType::Float);
    EXPECT_EQ(fs->bindings[1].kind, BindingKind::Sampler);
    EXPECT_EQ(fs->bindings[2].kind, BindingKind::DepthTexture);
    EXPECT_EQ(fs->bindings[3].kind, BindingKind::ComparisonSampler);
    EXPECT_EQ(fs->bindings[4].sample_type, TextureSampleType::Uint);
    EXPECT_EQ(fs->bindings[4].group, 2u);

    // The compute entry point reaches `input` only through a helper; slots shared with the
    // render entry points are fine because no entry point uses both.
    ASSERT_EQ(cs->bindings.size(), 3u);
    // The order here comes from the sort, not from the source: `counts` is declared first but
    // lands last, because bindings 0 and 1 go before 3.
    EXPECT_EQ(cs->bindings[0].name, "input");
    EXPECT_EQ(cs->bindings[0].min_binding_size, 16u);
    EXPECT_EQ(cs->bindings[1].kind, BindingKind::StorageTexture);
    EXPECT_EQ(cs->bindings[1].storage_format, "rgba8unorm");
    EXPECT_EQ(cs->bindings[1].storage_access, "write");
    EXPECT_EQ(cs->bindings[2].kind, BindingKind::StorageBufferReadWrite);
    EXPECT_EQ(cs->bindings[2].min_binding_size, 4u);
}

TEST(WgslReflection, WorkgroupSizesOverridesAndStageVariables) {
    auto m = compile_module(kRenderAndCompute);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    const EntryPoint* cs = find(*m, "blit");
    EXPECT_EQ(cs->stage, Stage::Compute);
    EXPECT_EQ(cs->workgroup_size[0], 8u);
    EXPECT_EQ(cs->workgroup_size[1], 4u);
    EXPECT_EQ(cs->workgroup_size[2], 2u);
    // BLOCK is read only inside `helper`, so overrides are gathered through calls just as bindings
    // are. UNUSED_HERE belongs to the same module but is not reached from `blit`.
    ASSERT_EQ(cs->overrides.size(), 1u);
    EXPECT_EQ(cs->overrides[0].name, "BLOCK");
    EXPECT_EQ(cs->overrides[0].type, ScalarType::U32);
    EXPECT_EQ(cs->overrides[0].default_value, 8.0);
    const EntryPoint* other = find(*m, "other");
    EXPECT_EQ(other->workgroup_size[0], 16u);
    ASSERT_EQ(other->overrides.size(), 1u);
    // An override without an initialiser reports an empty default rather than zero, so a caller
    // can tell that a value must be supplied.
    EXPECT_FALSE(other->overrides[0].default_value.has_value());
    // Neither override carries an @id, yet their ids must differ even though they appear in the
    // lists of different entry points.
    EXPECT_NE(other->overrides[0].id, cs->overrides[0].id);

    const EntryPoint* vs = find(*m, "vs_main");
    EXPECT_EQ(vs->stage, Stage::Vertex);
    // The VertexIn parameter is flattened into its three @location members; the instance_index
    // parameter is a builtin and is not counted.
    ASSERT_EQ(vs->inputs.size(), 3u);
    EXPECT_EQ(vs->inputs[1].name, "uv");
    EXPECT_EQ(vs->inputs[1].location, 1u);
    EXPECT_EQ(vs->inputs[1].components, 2u);
    EXPECT_EQ(vs->inputs[2].component_type, ScalarType::U32);
    // `clip` is the position builtin, so only `uv` and `material` remain. The same struct gives
    // the fragment stage its two inputs below.
    ASSERT_EQ(vs->outputs.size(), 2u);
    const EntryPoint* fs = find(*m, "fs_main");
    ASSERT_EQ(fs->outputs.size(), 1u);
    EXPECT_EQ(fs->outputs[0].components, 4u);
    EXPECT_EQ(fs->inputs.size(), 2u);
}

TEST(WgslReflection, GlslOfEachEntryPointHoldsOnlyWhatItUses) {
    auto m = compile_module(kRenderAndCompute);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    const EntryPoint* vs = find(*m, "vs_main");
    const EntryPoint* cs = find(*m, "blit");
    EXPECT_EQ(vs->glsl.find("helper"), std::string::npos);
    EXPECT_EQ(vs->glsl.find("color_tex"), std::string::npos);
    EXPECT_NE(cs->glsl.find("helper("), std::string::npos);
    EXPECT_EQ(cs->glsl.find("camera"), std::string::npos);
    // `input` is a GLSL keyword: the GLSL renames it, reflection keeps the WGSL name.
    EXPECT_EQ(cs->glsl.find(" input"), std::string::npos);
    EXPECT_NE(cs->glsl.find("local_size_x = 8, local_size_y = 4, local_size_z = 2"), std::string::npos);
}

TEST(WgslReflection, UsesF16OnlyWhereAnEntryPointTouchesIt) {
    auto m = compile_module(R"(
enable f16;
@group(0) @binding(0) var<storage, read_write> h: array<f16>;
@group(0) @binding(1) var<storage, read_write> f: array<f32>;
@compute @workgroup_size(64) fn halfs() { h[0] = h[1] + 1.0h; }
@compute @workgroup_size(64) fn floats() { f[0] = f[1] + 1.0; }
)");
    ASSERT_TRUE(m.has_value()) << m.error().text();
    // The module flag follows the `enable f16` directive, while uses_f16 is decided per entry
    // point: `floats` sits in the same module and still reports false.
    EXPECT_TRUE(m->enables_f16);
    EXPECT_TRUE(find(*m, "halfs")->uses_f16);
    EXPECT_FALSE(find(*m, "floats")->uses_f16);
    EXPECT_EQ(find(*m, "halfs")->bindings[0].min_binding_size, 2u);
}

TEST(WgslReflection, TwoResourcesOnOneSlotInOneEntryPointAreRefused) {
    // Unlike `camera` and `input` in the shared module, which also have the same slot, `a` and `b`
    // are both reached by one entry point, and that makes the clash an error.
    auto m = compile_module(R"(
@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(0) var<storage, read> b: array<f32>;
@compute @workgroup_size(1) fn both() { let x = a[0] + b[0]; }
)");
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message.find("@group(0) @binding(0)"), std::string::npos) << m.error().text();
}

TEST(WgslReflection, SpirvIsCachedPerTextAndEntryPoint) {
    const std::string src = "@group(0) @binding(0) var<storage, read_write> o: array<u32>;\n"
                            "@compute @workgroup_size(4) fn a() { o[0] = 1u; }\n"
                            "@compute @workgroup_size(4) fn b() { o[0] = 2u; }\n";
    auto a1 = compile_entry_point_spirv(src, "a");
    auto b1 = compile_entry_point_spirv(src, "b");
    // Asking for `a` again after `b` shows that the second entry point of the same text has not
    // displaced or replaced the first one's result.
    auto a2 = compile_entry_point_spirv(src, "a");
    ASSERT_TRUE(a1 && b1 && a2);
    EXPECT_EQ(*a1, *a2);
    EXPECT_NE(*a1, *b1);
    // 0x07230203 is the SPIR-V magic number, the first word of a module.
    EXPECT_EQ((*a1)[0], 0x07230203u);
    // Entry point `a` is itself unchanged here, so a lookup that ignored the rest of the text
    // would wrongly succeed.
    auto bad = compile_entry_point_spirv(src + "fn broken( {", "a");
    EXPECT_FALSE(bad.has_value()) << "a changed text is compiled again";
    // The cached front end gives what the uncached one gives, errors included.
    auto cached = compile_module_cached(src);
    auto fresh = compile_module(src);
    ASSERT_TRUE(cached && fresh);
    ASSERT_EQ(cached->entry_points.size(), 2u);
    EXPECT_EQ(cached->entry_points[1].glsl, fresh->entry_points[1].glsl);
    auto cached_bad = compile_module_cached(src + "fn broken( {");
    ASSERT_FALSE(cached_bad.has_value());
    // Comparing the whole error text, not just the failure, keeps the cached path from dropping or
    // rewording diagnostics.
    EXPECT_EQ(cached_bad.error().text(), compile_module(src + "fn broken( {").error().text());
}

}  // namespace
}  // namespace kestrum::wgsl

namespace kestrum::wgsl {
namespace {

// Loops with a constant count of at most 32 trips carry the unroll hint; others do not.
TEST(WgslLoops, ShortCountedLoopsAreMarkedForUnrolling) {
    // The second loop visits q = 1, 3, ..., 17, which is 9 trips; the last one is bounded by
    // gid.x, so its count is unknown at compile time. `f` has no initialiser, so WGSL requires it
    // to start as zeros.
    const char* source = R"(
@group(0) @binding(0) var<storage, read_write> data: array<f32>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3u) {
    var f: array<f32, 19>;
    for (var q = 0u; q < 19u; q++) { f[q] = data[q]; }
    for (var q = 1u; q < 19u; q += 2u) { f[q] += 1.0; }
    for (var k = 0; k <= 31; k++) { f[k % 19] += 2.0; }
    for (var k = 0; k < 33; k++) { f[k % 19] += 3.0; }
    for (var k = 0u; k < gid.x; k++) { f[k % 19u] += 4.0; }
    data[gid.x] = f[gid.x % 19u];
}
)";
    auto m = compile_module(source);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    const std::string& glsl = m->entry_points[0].glsl;
    // GLSL accepts the [[unroll]] attribute only with this extension enabled, so the directive has
    // to accompany the markers.
    EXPECT_NE(glsl.find("#extension GL_EXT_control_flow_attributes : require"), std::string::npos);
    std::size_t hinted = 0;
    // The pattern includes `for (`, so only an attribute placed directly on a for loop counts.
    // Resuming one character past each match moves the search on, and it ends at npos.
    for (std::size_t at = glsl.find("[[unroll]] for ("); at != std::string::npos; at = glsl.find("[[unroll]] for (", at + 1))
        ++hinted;
    // The three short counted loops and the zero fill of the 19 floats.
    EXPECT_EQ(hinted, 4u) << glsl;
}

}  // namespace
}  // namespace kestrum::wgsl
