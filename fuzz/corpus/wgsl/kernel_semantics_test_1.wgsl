
@group(0) @binding(0) var<storage, read> pairs: array<vec2<i32>>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4<i32>>;
@group(0) @binding(2) var<storage, read_write> uout: array<vec2<u32>>;
@group(0) @binding(3) var<storage, read_write> vout: array<vec4<i32>>;
@compute @workgroup_size(8)
fn divide(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&pairs)) { return; }
    let a = pairs[i].x;
    let b = pairs[i].y;
    var q = a;
    q /= b;
    out[i] = vec4<i32>(a / b, a % b, q, -a % b);
    let ua = bitcast<u32>(a);
    let ub = bitcast<u32>(b);
    uout[i] = vec2<u32>(ua / ub, ua % ub);
    let va = vec2<i32>(a, b);
    let vb = vec2<i32>(b, a);
    vout[i] = vec4<i32>(va / vb, va % b);
}
