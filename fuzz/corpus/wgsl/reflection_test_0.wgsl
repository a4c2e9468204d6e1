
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
