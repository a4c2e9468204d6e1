    let u = vec3f(mx, my, mz) / rho;
    var diag = vec3f(dxx, dyy, dzz) - rho * (u * u + vec3f(1.0 / 3.0));
    var cross = vec3f(cxy, cxz, cyz) - rho * vec3f(u.x * u.y, u.x * u.z, u.y * u.z);
    let tau0 = bitcast<f32>(flow.mode_tau.y);
    let norm = sqrt(2.0 * (dot(diag, diag) + 2.0 * dot(cross, cross))) / rho;
    let tau = 0.5 * (tau0 + sqrt(tau0 * tau0 + 18.0 * 0.18 * 0.18 * norm));
    if (gate) {
        let gx = 0.5 * (unpack_field(fields[i + 1u]).xyz - unpack_field(fields[i - 1u]).xyz);
        let gy = 0.5 * (unpack_field(fields[i + sy]).xyz - unpack_field(fields[i - sy]).xyz);
        let gz = 0.5 * (unpack_field(fields[i + sz]).xyz - unpack_field(fields[i - sz]).xyz);
        let factor = -rho * tau / 3.0;
        let fd_diag = 2.0 * factor * vec3f(gx.x, gy.y, gz.z);
        let fd_cross = factor * vec3f(gy.x + gx.y, gz.x + gx.z, gz.y + gy.z);
        diag = mix(diag, fd_diag, 0.15);
        cross = mix(cross, fd_cross, 0.15);
    }
    let bulk_trace = diag.x + diag.y + diag.z;
    let sd = diag - vec3f(bulk_trace / 3.0);
    let relax = 1.0 - 1.0 / tau;
    let uu = dot(u, u);
