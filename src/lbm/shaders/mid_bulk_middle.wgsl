    let u = vec3f(mx, my, mz) / rho;
    let diag = vec3f(dxx, dyy, dzz) - rho * u * u - vec3f(rho / 3.0);
    let cross = vec3f(cxy, cxz, cyz) - rho * vec3f(u.x * u.y, u.x * u.z, u.y * u.z);
    let tau0 = bitcast<f32>(flow.mode_tau.y);
    let cs = 0.18 * model_les_scale(c);
    let norm = sqrt(2.0 * (dot(diag, diag) + 2.0 * dot(cross, cross))) / rho;
    var tau = 0.5 * (tau0 + sqrt(tau0 * tau0 + 18.0 * cs * cs * norm));
    if ((flow.mode_tau.x & 64u) != 0u) { tau = max(tau, tau0 + 3.0 * mid_eddy(i)); }
    let shear = diag - vec3f((diag.x + diag.y + diag.z) / 3.0);
    let relax = 1.0 - 1.0 / tau;
    let first = vec3f(rho * u.z * u.z * u.x + relax * (2.0 * u.z * cross.y + u.x * shear.z),
                      rho * u.x * u.x * u.y + relax * (2.0 * u.x * cross.x + u.y * shear.x),
                      rho * u.y * u.y * u.z + relax * (2.0 * u.y * cross.z + u.z * shear.y));
    let second = vec3f(rho * u.y * u.y * u.x + relax * (2.0 * u.y * cross.x + u.x * shear.y),
                       rho * u.z * u.z * u.y + relax * (2.0 * u.z * cross.z + u.y * shear.z),
                       rho * u.x * u.x * u.z + relax * (2.0 * u.x * cross.y + u.z * shear.x));
    let plus = 13.5 * (first + second);
    let minus = 4.5 * (first - second);
    let uu = dot(u, u);
