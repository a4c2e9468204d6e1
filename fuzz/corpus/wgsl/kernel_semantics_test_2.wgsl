
@group(0) @binding(0) var<storage, read_write> out: array<vec4<f32>>;
@compute @workgroup_size(4)
fn pick(@builtin(local_invocation_index) i: u32) {
    let f = vec4<f32>(1.0, 2.0, 3.0, 4.0);
    let t = vec4<f32>(10.0, 20.0, 30.0, 40.0);
    let cond = vec4<bool>((i & 1u) != 0u, (i & 2u) != 0u, i == 0u, i == 3u);
    out[2u * i] = select(f, t, cond);
    out[2u * i + 1u] = vec4<f32>(select(-1.0, 1.0, i == 2u), select(f, t, i > 1u).yz, select(5.0, 6.0, false));
}
