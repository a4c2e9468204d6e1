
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
