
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
