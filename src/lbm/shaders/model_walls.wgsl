// Wall laws, the moving-wall correction of linked populations and the wall velocity of a boundary cell.

// Log-law friction velocity (laminar below y+ = 11); a fixed ten log-law evaluations.
fn friction_velocity(speed: f32, y: f32, nu: f32) -> f32 {
    let nu_floor = max(nu, 1e-12);
    var u_tau = sqrt(speed * nu_floor / y);
    var y_plus = y * u_tau / nu_floor;
    if (!(y_plus >= 11.0)) { return u_tau; }
    for (var k = 0; k < 10; k++) {
        u_tau = speed / (2.439 * log(y_plus) + 5.2);
        y_plus = max(u_tau * y / nu_floor, 11.0);
    }
    return u_tau;
}

fn capped_tangent(t: vec3f, magnitude: f32, speed: f32, damping: f32) -> vec3f {
    let cap = min(1.0, 1.5 * speed / magnitude);
    return t * (cap * max(0.0, 1.0 - damping));
}

// Wall velocity of a Fast boundary cell from the smoothed near-wall velocity t.
fn model_wall_velocity(t: vec3f, mode: u32, nu: f32, speed: f32, slip: f32, y: f32) -> vec3f {
    let s = length(t);
    if (s < 1e-9 || mode == 0u) { return vec3f(0.0); }
    if (mode == 5u) { return capped_tangent(t, s, speed, 0.0); }
    if (mode == 2u) { return slip * capped_tangent(t, s, speed, 0.0); }
    let nu_floor = max(nu, 1e-12);
    var damping = 3.0 * nu_floor / y;
    if (sqrt(s * nu_floor / y) * y / nu_floor >= 11.0) {
        let u_tau = friction_velocity(s, y, nu_floor);
        damping = 3.0 * u_tau * u_tau / s;
    }
    return capped_tangent(t, s, speed, damping);
}

// Wall velocity of a Mid boundary cell (log law at wall distance y).
fn ponsin_wall_velocity(t: vec3f, nu: f32, speed: f32, y: f32, coefficient: f32, y_law: f32, eddy: f32) -> vec3f {
    let s = length(t);
    if (s < 1e-9) { return vec3f(0.0); }
    let u_tau = friction_velocity(s, y_law, nu);
    return capped_tangent(t, s, speed, coefficient * y * u_tau * u_tau / max(nu + eddy, 1e-12) / s);
}

// Log-law shear force of a slip floor on the cell above it.
fn floor_shear(rho: f32, u: vec3f, floor_speed: f32, nu: f32) -> vec3f {
    let t = vec3f(u.x - floor_speed, 0.0, u.z);
    let s = length(t);
    if (!(s > 1e-9)) { return vec3f(0.0); }
    let u_tau = friction_velocity(s, 0.5, nu);
    return -rho * min(u_tau * u_tau, 0.25 * s) * t / s;
}

struct WallCorrection {
    values: array<f32, 19>,
    impulse: vec3f,
    drive: f32,
}

// Momentum of a wall moving at v added to every linked direction; the Fast form caps the drive
// at 1/3 and takes the injected mass back out.
fn d3q19_wall_correction(values: array<f32, 19>, distances: array<f32, 19>, links: u32, v: vec3f,
                         fast: bool) -> WallCorrection {
    var r: WallCorrection;
    r.values = values;
    r.impulse = vec3f(0.0);
    r.drive = 0.0;
    var delta: array<f32, 19>;
    var injection = 0.0;
    var weight_sum = 0.0;
    let speed = length(v);
    for (var q = 1u; q < 19u; q++) {
        if (((links >> q) & 1u) == 0u) { continue; }
        let d = distances[q];
        let factor = select(1.0, 1.0 / (2.0 * d), d >= 0.5);
        let a = dot(dirs[q], v);
        let six_w = select(1.0 / 6.0, 1.0 / 3.0, q <= 6u);
        delta[q] = six_w * a * factor;
        r.values[q] += delta[q];
        r.impulse -= delta[q] * dirs[q];
        injection += delta[q];
        weight_sum += weight(q);
        if (speed > 1e-12) {
            let along = a / speed;
            r.drive += six_w * along * along * factor;
        }
    }
    if (fast) {
        if (r.drive > 0.33333334) {
            let scale = 1.0 - 0.33333334 / r.drive;
            for (var q = 1u; q < 19u; q++) {
                if (((links >> q) & 1u) == 0u) { continue; }
                let d = scale * delta[q];
                r.values[q] -= d;
                injection -= d;
                r.impulse += d * dirs[q];
            }
        }
        if (weight_sum > 0.0 && injection != 0.0) {
            for (var q = 1u; q < 19u; q++) {
                if (((links >> q) & 1u) == 0u) { continue; }
                let d = weight(q) * injection / weight_sum;
                r.values[q] -= d;
                r.impulse += d * dirs[q];
            }
        }
    }
    return r;
}

@compute @workgroup_size(64)
fn check_d3q19_wall(@builtin(global_invocation_id) gid: vec3u) {
    let k = gid.x;
    if ((k + 1u) * 43u > arrayLength(&input)) { return; }
    let base = k * 43u;
    var values: array<f32, 19>;
    var distances: array<f32, 19>;
    for (var q = 0u; q < 19u; q++) {
        values[q] = input[base + q];
        distances[q] = input[base + 19u + q];
    }
    let v = vec3f(input[base + 38u], input[base + 39u], input[base + 40u]);
    let r = d3q19_wall_correction(values, distances, bitcast<u32>(input[base + 41u]), v, input[base + 42u] == 0.0);
    for (var q = 0u; q < 19u; q++) { output[k * 23u + q] = r.values[q]; }
    output[k * 23u + 19u] = r.impulse.x;
    output[k * 23u + 20u] = r.impulse.y;
    output[k * 23u + 21u] = r.impulse.z;
    output[k * 23u + 22u] = r.drive;
}

// Weighted mean velocity of the fluid cells of the 3x3x3 block around c, mirrored at the symmetry plane.
fn filtered_velocity(c: vec3i) -> vec3f {
    var sum = vec3f(0.0);
    var weight_sum = 0.0;
    let symmetry = has_mode(MODE_SYMMETRY);
    for (var dz = -1; dz <= 1; dz++) {
        for (var dy = -1; dy <= 1; dy++) {
            for (var dx = -1; dx <= 1; dx++) {
                var p = c + vec3i(dx, dy, dz);
                let mirrored = p.z == -1 && symmetry;
                if (mirrored) { p.z = 0; }
                if (!inside_grid(p)) { continue; }
                let j = flow_index(p);
                if (mm_at(j) == 1u) { continue; }
                var u = unpack_field(fields[j]).xyz;
                if (mirrored) { u.z = -u.z; }
                let w = f32((2 - abs(dx)) * (2 - abs(dy)) * (2 - abs(dz)));
                sum += w * u;
                weight_sum += w;
            }
        }
    }
    if (weight_sum < 0.5) { return unpack_field(fields[flow_index(c)]).xyz; }
    return sum * (1.0 / weight_sum);
}

// A wheel's rim velocity at c, or none (w = 0) when no wheel covers the cell.
fn wheel_velocity(c: vec3i) -> vec4f {
    if (floor_field() != 0u && c.y < 3) { return vec4f(0.0); }
    let p = vec3f(c);
    let count = min(arrayLength(&model_wheels), 8u);
    for (var k = 0u; k < count; k++) {
        let wheel = model_wheels[k];
        let omega = wheel.rotation_width.xyz;
        let omega2 = dot(omega, omega);
        if (!(wheel.center_radius.w > 0.0) || omega2 == 0.0) { continue; }
        let r = p - wheel.center_radius.xyz;
        let axis = omega * (1.0 / sqrt(omega2));
        let h = dot(r, axis);
        if (abs(h) > wheel.rotation_width.w + 1.5) { continue; }
        let radial = r - axis * h;
        if (sqrt(dot(radial, radial)) > wheel.center_radius.w + 1.5) { continue; }
        return vec4f(cross(omega, r), 1.0);
    }
    return vec4f(0.0);
}

// v on the wall of the normal word: its tangential part, or its normal part for w > 0.5;
// `fallback` when the normal is too short.
fn wall_projection(v: vec3f, word: u32, fallback: vec3f) -> vec3f {
    let d = decode_wall_normal(word);
    let nn = dot(d.xyz, d.xyz);
    if (nn < 0.25) { return fallback; }
    let unit = d.xyz * (1.0 / sqrt(nn));
    let normal_part = unit * dot(v, unit);
    return select(v - normal_part, normal_part, d.w > 0.5);
}

// Wall distance along the normal from the links of the solid neighbours.
fn projected_wall_distance(c: vec3i, record: u32, word: u32) -> f32 {
    let d = decode_wall_normal(word);
    let length_n = sqrt(dot(d.xyz, d.xyz));
    if (length_n <= 0.3) { return 0.5; }
    let unit = d.xyz * (1.0 / length_n);
    var distance = 9.0;
    let symmetry = has_mode(MODE_SYMMETRY);
    for (var q = 1u; q < 19u; q++) {
        let p = dot(dirs[q], unit);
        if (!(p <= -0.3)) { continue; }
        var n = c + vec3i(dirs[q]);
        if (n.z == -1 && symmetry) { n.z = 0; }
        if (!inside_grid(n) || mm_at(flow_index(n)) != 1u) { continue; }
        distance = min(distance, model_link(record, opposite(q)) * -p);
    }
    if (distance > 8.0) { return 0.5; }
    return clamp(distance, 0.05, 1.5);
}

fn model_body_velocity(c: vec3i, i: u32, m: u32, fast: bool) -> vec3f {
    let word = model_normals[m - 2u];
    let wheel = wheel_velocity(c);
    if (wheel.w != 0.0) { return wall_projection(wheel.xyz, word, wheel.xyz); }
    let nu = (molecular_tau() - 0.5) / 3.0;
    let speed = inflow_speed();
    if (fast) {
        let t0 = filtered_velocity(c);
        let d = decode_wall_normal(word);
        if (dot(d.xyz, d.xyz) < 0.25) { return vec3f(0.0); }
        let tn = dot(t0, d.xyz);
        let tangent = select(t0 - tn * d.xyz, tn * d.xyz, d.w > 0.5);
        return model_wall_velocity(tangent, 1u, nu, speed, 0.5, 0.5);
    }
    let tangent = wall_projection(unpack_field(fields[i]).xyz, word, vec3f(0.0));
    let y = projected_wall_distance(c, m - 2u, word);
    return ponsin_wall_velocity(tangent, nu, speed, y, 1.0, y, 0.0);
}
