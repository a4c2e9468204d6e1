// The two collisions on a pulled cell: Fast R2 (regularised, Smagorinsky relaxation time, optional
// blend of the measured velocity gradient) and Mid s5e (face-scaled Smagorinsky constant, eddy floor,
// regularised third-order terms).

fn cross_terms(e: vec3f) -> vec3f { return vec3f(e.x * e.y, e.x * e.z, e.y * e.z); }

// Check kernels: item k reads 30 floats of `input` and writes a 20-float post record to `output`.
fn check_input_cell(k: u32) -> array<f32, 30> {
    var cell: array<f32, 30>;
    for (var j = 0u; j < 30u; j++) { cell[j] = input[k * 30u + j]; }
    return cell;
}

fn store_check_post(k: u32, post: array<f32, 20>) {
    for (var j = 0u; j < 20u; j++) { output[k * 20u + j] = post[j]; }
}

fn fast_r2_post(input_cell: array<f32, 30>) -> array<f32, 20> {
    var result: array<f32, 20>;
    var rho = 0.0;
    var momentum = vec3f(0.0);
    var diag = vec3f(0.0);
    var cross = vec3f(0.0);
    for (var q = 0u; q < 19u; q++) {
        let f = input_cell[q]; let e = dirs[q]; rho += f; momentum += f * e; diag += f * e * e; cross += f * cross_terms(e);
    }
/*fast_r2_middle*/    for (var q = 0u; q < 19u; q++) {
        let e = dirs[q]; let cu = dot(e, u); let eq = weight(q) * rho * (1.0 + 3.0 * cu + 4.5 * cu * cu - 1.5 * uu); let contract = dot(e * e - vec3f(1.0 / 3.0), shear_diag) + 2.0 * dot(cross_terms(e), cross); result[q] = eq + relax * 4.5 * weight(q) * contract;
    }
    result[19] = tau;
    return result;
}

@compute @workgroup_size(64)
fn fast_r2(@builtin(global_invocation_id) gid: vec3u) {
    let k = gid.x;
    if ((k + 1u) * 30u > arrayLength(&input)) { return; }
    store_check_post(k, fast_r2_post(check_input_cell(k)));
}

/*mid_s5e*/
