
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
