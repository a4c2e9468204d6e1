
@compute @workgroup_size(64)
fn {0}(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_index) li: u32) {{
    let i = gid.x + gid.y * 65535u * 64u;
    if (i >= config.n) {{ return; }}
    let c = cells_in[i];
    var v0 = c.vel;
    var v1 = c.pos;
    var v2 = vec3<f32>(config.bias);
    var v3 = config.origin;
    var m = c.mass;
{1}    tile[li] = m;
    workgroupBarrier();
    var out = c;
    out.vel = v0 + v1 + v2 + v3 + vec3<f32>(tile[(li + 1u) % 64u]);
    out.mass = m;
    cells_out[i] = out;
    halves[i] = f16(m);
    atomicAdd(&counters[{2}], 1u);
}}
