
fn helper_{0}(a: vec3<f32>, b: f32, i: u32) -> vec3<f32> {{
    var acc = a * b;
    for (var k = 0u; k < {1}u; k++) {{
        acc = acc * 0.5 + vec3<f32>(f32(k), f32(i % 7u), WEIGHTS[(i + k) % 8u]) * RELAX;
        if (acc.x > 100.0) {{ acc.x = acc.x - 100.0; }}
    }}
    return select(acc, -acc, vec3<bool>(acc.x < 0.0, acc.y < 0.0, b > {2}.5));
}}
