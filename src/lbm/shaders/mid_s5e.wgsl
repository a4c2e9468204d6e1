@compute @workgroup_size(64)
fn mid_s5e(@builtin(global_invocation_id) gid: vec3u) {
    let k = gid.x;
    if ((k + 1u) * 30u > arrayLength(&input)) { return; }
    store_check_post(k, mid_s5e_post(check_input_cell(k)));
}

fn mid_s5e_post(input_cell: array<f32, 30>) -> array<f32, 20> {
    var result: array<f32, 20>;
    var rho = 0.0;
    var momentum = vec3f(0.0);
    var diag = vec3f(0.0);
    var cross = vec3f(0.0);
    for (var q = 0u; q < 19u; q++) {
        let f = input_cell[q];
        let e = dirs[q];
        rho += f;
        momentum += f * e;
        diag += f * e * e;
        cross += f * cross_terms(e);
    }
    let u = momentum / rho;
    diag = diag - rho * u * u - vec3f(rho / 3.0);
    cross = cross - rho * cross_terms(u);
    let tau0 = input_cell[19];
    let cs = 0.18 * input_cell[20];
    let norm = sqrt(2.0 * (dot(diag, diag) + 2.0 * dot(cross, cross))) / rho;
    var tau = 0.5 * (tau0 + sqrt(tau0 * tau0 + 18.0 * cs * cs * norm));
    if (input_cell[21] != 0.0) { tau = max(tau, tau0 + 3.0 * input_cell[22]); }
    let shear = diag - vec3f((diag.x + diag.y + diag.z) / 3.0);
    let relax = 1.0 - 1.0 / tau;
    var plus = vec3f(0.0);
    var minus = vec3f(0.0);
    if (input_cell[23] != 0.0) {
        let first = vec3f(rho * u.z * u.z * u.x + relax * (2.0 * u.z * cross.y + u.x * shear.z),
                          rho * u.x * u.x * u.y + relax * (2.0 * u.x * cross.x + u.y * shear.x),
                          rho * u.y * u.y * u.z + relax * (2.0 * u.y * cross.z + u.z * shear.y));
        let second = vec3f(rho * u.y * u.y * u.x + relax * (2.0 * u.y * cross.x + u.x * shear.y),
                           rho * u.z * u.z * u.y + relax * (2.0 * u.z * cross.z + u.y * shear.z),
                           rho * u.x * u.x * u.z + relax * (2.0 * u.x * cross.y + u.z * shear.x));
        plus = 13.5 * (first + second);
        minus = 4.5 * (first - second);
    }
    let uu = dot(u, u);
    for (var q = 0u; q < 19u; q++) {
        let e = dirs[q];
        let s = e * e;
        let cu = dot(e, u);
        let eq = weight(q) * rho * (1.0 + 3.0 * cu + 4.5 * cu * cu - 1.5 * uu);
        let second_order = 4.5 * relax * (dot(s, shear) + 2.0 * dot(cross_terms(e), cross));
        let third_order = dot(e * (s.zxy + s.yzx - vec3f(2.0 / 3.0)), plus) + dot(e * (s.zxy - s.yzx), minus);
        result[q] = eq + weight(q) * (second_order + third_order);
    }
    result[19] = tau;
    return result;
}
