    let u = momentum / rho;
    diag = diag - rho * (u * u + vec3f(1.0 / 3.0));
    cross = cross - rho * cross_terms(u);
    let tau0 = input_cell[19];
    let norm = sqrt(2.0 * (dot(diag, diag) + 2.0 * dot(cross, cross))) / rho;
    let tau = 0.5 * (tau0 + sqrt(tau0 * tau0 + 18.0 * 0.18 * 0.18 * norm));
    if (input_cell[20] != 0.0) {
        // Entry 21 + 3a + b holds the central difference of u_b along axis a.
        let factor = -rho * tau / 3.0;
        let fd_diag = 2.0 * factor * vec3f(input_cell[21], input_cell[25], input_cell[29]);
        let fd_cross = factor * vec3f(input_cell[24] + input_cell[22], input_cell[27] + input_cell[23],
                                      input_cell[28] + input_cell[26]);
        diag = mix(diag, fd_diag, 0.15);
        cross = mix(cross, fd_cross, 0.15);
    }
    let shear_diag = diag - vec3f((diag.x + diag.y + diag.z) / 3.0);
    let relax = 1.0 - 1.0 / tau;
    let uu = dot(u, u);
