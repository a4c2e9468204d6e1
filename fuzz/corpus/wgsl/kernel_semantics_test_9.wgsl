
@group(0) @binding(0) var<storage, read> x: array<f32>;
@group(0) @binding(1) var<storage, read_write> o: array<f32>;
@compute @workgroup_size(1)
fn numeric() {
    let a = modf(x[0]);
    let b = frexp(x[1]);
    o[0] = a.fract;
    o[1] = a.whole;
    o[2] = b.fract;
    o[3] = f32(b.exp);
    o[4] = clamp(x[2], -1.0, 1.0);
    o[5] = saturate(x[0]);
    o[6] = ldexp(x[1], -3);
    o[7] = f32(dot(vec3<i32>(1, -2, 3), vec3<i32>(i32(x[1]), 5, 7)));
    o[8] = unpack2x16float(pack2x16float(vec2<f32>(x[3], 2.0))).x;
    o[9] = f32(pack4x8unorm(vec4<f32>(0.0, 1.0, 0.5, 2.0)));
    o[10] = smoothstep(0.0, 4.0, x[1]);
    o[11] = sign(x[0]) + abs(x[0]);
}
