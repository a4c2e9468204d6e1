
@group(0) @binding(0) var<storage, read> xs: array<f32>;
@group(0) @binding(1) var<storage, read_write> ints: array<i32>;
@group(0) @binding(2) var<storage, read_write> uints: array<u32>;
@group(0) @binding(3) var<storage, read_write> vec_ints: array<vec2<i32>>;
@compute @workgroup_size(16)
fn convert(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&xs)) { return; }
    ints[i] = i32(xs[i]);
    uints[i] = u32(xs[i]);
    vec_ints[i] = vec2<i32>(vec2<f32>(xs[i], -xs[i]));
}
