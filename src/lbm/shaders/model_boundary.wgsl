// Boundary treatment of a pulled cell: streaming with the floor, symmetry and closed-tunnel mirrors,
// interpolated bounce-back with the wall correction, floor shear, faces and outlet.

// Smagorinsky constant factor of Mid: 2 on the open faces, 1 from 25 cells in.
fn model_les_scale(c: vec3i) -> f32 {
    if (!has_mode(MODE_FACE_SCALE)) { return 1.0; }
    let d = flow_dims();
    var m = min(min(d.x - 1 - c.x, d.y - 1 - c.y), min(d.z - 1 - c.z, c.x));
    if (floor_field() == 0u) { m = min(m, c.y); }
    if (!has_mode(MODE_SYMMETRY)) { m = min(m, c.z); }
    return mix(2.0, 1.0, clamp((f32(m) - 1.0) / 24.0, 0.0, 1.0));
}

// The inlet, and outside a closed tunnel the top, the far side, the bottom without a floor and the
// near side without a symmetry plane.
fn is_open_face(c: vec3i) -> bool {
    if (c.x == 0) { return true; }
    if (has_mode(MODE_CLOSED)) { return false; }
    let d = flow_dims();
    return c.y == d.y - 1 || c.z == d.z - 1 || (c.y == 0 && floor_field() == 0u) ||
           (c.z == 0 && !has_mode(MODE_SYMMETRY));
}

// Mirror walls of a closed tunnel: x = y face, y = z face.
fn closed_faces(c: vec3i) -> vec2<bool> {
    if (!has_mode(MODE_CLOSED) || c.x == 0) { return vec2<bool>(false, false); }
    let d = flow_dims();
    return vec2<bool>(c.y == d.y - 1 || (c.y == 0 && floor_field() == 0u), c.z == 0 || c.z == d.z - 1);
}

// Streamed value of direction q at c with the floor and face mirrors, or where `link` says so the
// value bounced back at c. One read per population: the driver runs every branch for every cell,
// so the cases choose the direction and the cell of that read instead of reading in branches of
// their own. Tests on e fold away for the directions that cannot cross a face once the direction
// loop is unrolled; c is inside the grid, so s = c - e leaves it only where e points off a face.
fn pull_streamed(q: u32, c: vec3i, link: bool) -> f32 {
    let e = vec3i(dirs[q]);
    let s = c - e;
    let d = flow_dims();
    let f = floor_field();
    let closed = has_mode(MODE_CLOSED);
    let below = e.y > 0 && c.y == 0;
    let above = e.y < 0 && c.y == d.y - 1;
    let near = e.z > 0 && c.z == 0;
    let far = e.z < 0 && c.z == d.z - 1;
    let crosses_symmetry = near && has_mode(MODE_SYMMETRY);
    let floor_row = below && f > 0u;
    let flip_y = floor_row || (closed && (above || (below && f == 0u)));
    let flip_z = select((closed && (near || far)) || crosses_symmetry, crosses_symmetry, floor_row);
    // The cell the mirrored population left from, and a slip floor's mirror only onto fluid.
    let p = vec3i(s.x, select(s.y, c.y, flip_y), select(s.z, c.z, flip_z));
    var mirror_ok = true;
    if (floor_row) { mirror_ok = f >= 2u && p.x >= 0 && p.x < d.x && p.z >= 0 && p.z < d.z && !solid_at(p); }
    let bounce = link || (floor_row && !mirror_ok);
    let mirrored = !bounce && (flip_y || flip_z);
    // Direction r read: q itself, its mirror, or its opposite. The opposite leaves c in direction
    // -e and lands on s; the mirror leaves p in direction e_m and lands on b.
    let mq = mirrored_direction(q, flip_y, flip_z);
    let e_m = vec3i(e.x, select(e.y, -e.y, flip_y), select(e.z, -e.z, flip_z));
    let r = select(select(q, mq, mirrored), opposite(q), bounce);
    let e_r = select(select(e, e_m, mirrored), -e, bounce);
    let landing = select(select(c, p + e_m, mirrored), s, bounce);
    // In-place streaming keeps an odd direction at the cell it arrives at and an even one at the
    // cell it leaves, in slot r on odd steps and the opposite slot on even ones.
    let cell = select(landing - e_r, landing, (r & 1u) == 1u);
    let slot = select(opposite(r), r, step_odd());
    let crosses_groups = q >= 11u && q <= 14u;
    let g = select(pop_group(q), pop_group(q) ^ 3u, crosses_groups && mirrored && flip_z);
    return group_slot_code(g, slot, flow_index(cell)) / 32768.0 + weight(q);
}

fn pull_mirrored(q: u32, c: vec3i) -> f32 { return pull_streamed(q, c, false); }

struct PulledCell {
    values: array<f32, 30>,
    momentum: vec3f,
    rho: f32,
}

fn moments_of(values: array<f32, 30>) -> vec4f {
    var rho = 0.0;
    var m = vec3f(0.0);
    for (var q = 0u; q < 19u; q++) {
        rho += values[q];
        m += values[q] * dirs[q];
    }
    return vec4f(m, rho);
}

fn set_equilibrium(values: ptr<function, array<f32, 30>>, rho: f32, u: vec3f) {
    for (var q = 0u; q < 19u; q++) { (*values)[q] = feq(q, rho, u); }
}

// Outlet: directions entering from downstream take the upstream cell's equilibrium plus the
// non-equilibrium part of their opposite.
fn apply_outlet(values: ptr<function, array<f32, 30>>, c: vec3i) {
    let upstream = unpack_field(fields[flow_index(c - vec3i(1, 0, 0))]);
    for (var q = 2u; q < 15u; q += 2u) {
        if (q == 4u || q == 6u) { continue; }
        let o = opposite(q);
        (*values)[q] = feq(q, upstream.w, upstream.xyz) + (*values)[o] - feq(o, upstream.w, upstream.xyz);
    }
}

// Entries 21 + 3a + b: the central difference of the stored u_b along axis a.
fn store_velocity_differences(values: ptr<function, array<f32, 30>>, c: vec3i) {
    for (var a = 0u; a < 3u; a++) {
        var step = vec3i(0);
        step[a] = 1;
        let g = 0.5 * (unpack_field(fields[flow_index(c + step)]).xyz - unpack_field(fields[flow_index(c - step)]).xyz);
        (*values)[21u + 3u * a] = g.x;
        (*values)[22u + 3u * a] = g.y;
        (*values)[23u + 3u * a] = g.z;
    }
}

// The 30-entry record a boundary-list cell collides from; stores its momentum exchange.
fn model_pull_values(i: u32) -> array<f32, 30> {
    let c = cell_coord(i);
    let d = flow_dims();
    let m = mm_at(i);
    let fast = !has_mode(MODE_MID);
    let f = floor_field();
    let symmetry = has_mode(MODE_SYMMETRY);
    let tau0 = molecular_tau();
    let speed = inflow_speed();
    var v: array<f32, 30>;
    var exchange = vec3f(0.0);
    var link_bits = 0u;
    if (m < 2u && is_open_face(c)) {
        for (var q = 0u; q < 19u; q++) { v[q] = weight(q); }
    } else if (m == 1u) {
        for (var q = 0u; q < 19u; q++) { v[q] = weight(q); }
    } else {
        for (var q = 0u; q < 19u; q++) { v[q] = pull_mirrored(q, c); }
    }
    if (m >= 2u) {
        var distances: array<f32, 19>;
        for (var q = 1u; q < 19u; q++) {
            distances[q] = 0.5;
            let e = vec3i(dirs[q]);
            var b = c - e;
            if (has_mode(MODE_CLOSED) && b.z < 0) { continue; }
            if (b.z == -1 && symmetry) { b.z = 0; }
            if (!inside_grid(b) || !solid_at(b)) { continue; }
            var a = c + e;
            var away_q = opposite(q);
            if (a.z == -1 && symmetry) {
                a.z = 0;
                away_q = mirror_direction(away_q, vec3i(1, 1, -1));
            }
            var delta = 0.5;
            if (inside_grid(a) && !solid_at(a)) { delta = clamp(model_link(m - 2u, q), 0.001, 1.0); }
            let o = model_post(opposite(q), c);
            var value = 0.0;
            if (delta >= 0.5) {
                value = (o + (2.0 * delta - 1.0) * model_post(q, c)) / (2.0 * delta);
            } else {
                value = 2.0 * delta * o + (1.0 - 2.0 * delta) * model_post(away_q, a);
            }
            v[q] = value;
            link_bits |= 1u << q;
            distances[q] = delta;
            exchange -= (value + o - 2.0 * weight(q)) * dirs[q];
        }
        if (link_bits != 0u) {
            var values: array<f32, 19>;
            for (var q = 0u; q < 19u; q++) { values[q] = v[q]; }
            let wall = d3q19_wall_correction(values, distances, link_bits, model_body_velocity(c, i, m, fast), fast);
            for (var q = 0u; q < 19u; q++) { v[q] = wall.values[q]; }
            exchange += wall.impulse;
        }
    }
    if (has_mode(MODE_COMPACT_IMPULSE)) {
        if (m >= 2u) { model_impulse[m - 2u] = vec4f(exchange, 0.0); }
    } else {
        model_impulse[i] = vec4f(exchange, 0.0);
    }
    let nu = (tau0 - 0.5) / 3.0;
    if (m != 1u && c.y == 0 && c.x > 0 && f >= 2u && link_bits == 0u) {
        let mo = moments_of(v);
        let force = floor_shear(mo.w, mo.xyz / mo.w, select(0.0, speed, f == 2u), nu);
        for (var q = 0u; q < 19u; q++) { v[q] += 3.0 * weight(q) * dot(dirs[q], force); }
    }
    if (m != 1u) {
        if (is_open_face(c)) {
            set_equilibrium(&v, 1.0, vec3f(speed, 0.0, 0.0));
        } else {
            let closed = closed_faces(c);
            if (closed.x || closed.y) {
                let mo = moments_of(v);
                var u = mo.xyz / mo.w;
                if (closed.x) { u.y = 0.0; }
                if (closed.y) { u.z = 0.0; }
                set_equilibrium(&v, mo.w, u);
            }
        }
        if (c.x == d.x - 1) { apply_outlet(&v, c); }
    }
    v[19] = tau0;
    if (fast) {
        let interior = all(c >= vec3i(2)) && all(c < d - vec3i(2));
        var open = m == 0u && interior;
        for (var a = 0u; a < 3u; a++) {
            var step = vec3i(0);
            step[a] = 1;
            open = open && mm_at(flow_index(c + step)) == 0u && mm_at(flow_index(c - step)) == 0u;
        }
        v[20] = select(0.0, 1.0, open);
        store_velocity_differences(&v, c);
    } else {
        v[20] = model_les_scale(c);
        v[21] = 0.0;
        v[22] = 0.0;
        let third = m == 0u && all(c >= vec3i(1)) && all(c <= d - vec3i(2));
        v[23] = select(0.0, 1.0, third);
    }
    return v;
}

// Field of a boundary-list cell from its pulled moments: the inflow on open faces before the outlet.
fn d3q19_incoming_field(i: u32, rho: f32, momentum: vec3f) -> vec4f {
    let c = cell_coord(i);
    let speed = inflow_speed();
    if (speed > 0.0 && is_open_face(c) && c.x < flow_dims().x - 1) { return vec4f(speed, 0.0, 0.0, 1.0); }
    return vec4f(momentum / rho, rho);
}

// Solid cells rest; cells of a closed face (outlet excluded) lose the velocity through it.
fn fixed_field(i: u32, field: vec4f) -> vec4f {
    if (mm_at(i) == 1u) { return vec4f(0.0, 0.0, 0.0, 1.0); }
    let c = cell_coord(i);
    var out = field;
    if (c.x > 0 && c.x < flow_dims().x - 1) {
        let closed = closed_faces(c);
        if (closed.x) { out.y = 0.0; }
        if (closed.y) { out.z = 0.0; }
    }
    return out;
}

fn model_fix_field(i: u32) { fields[i] = pack_field(fixed_field(i, unpack_field(fields[i]))); }

fn post_record_at(k: u32) -> array<f32, 20> {
    var post: array<f32, 20>;
    for (var j = 0u; j < 20u; j++) { post[j] = output[k * 20u + j]; }
    return post;
}

@compute @workgroup_size(64)
fn model_pull(@builtin(global_invocation_id) gid: vec3u) {
    let i = gid.x;
    if (i >= cell_count()) { return; }
    let v = model_pull_values(i);
    let count = select(30u, 24u, has_mode(MODE_MID));
    for (var j = 0u; j < count; j++) { pulled[i * count + j] = v[j]; }
}

@compute @workgroup_size(64)
fn model_scatter(@builtin(global_invocation_id) gid: vec3u) {
    let i = gid.x;
    if (i >= cell_count()) { return; }
    d3q19_write_posts(i, post_record_at(i));
    fields[i] = pack_field(fixed_field(i, check_incoming_field(i)));
}

// Pulled record of a cell without walls: periodic streaming, with the inflow faces and the outlet
// when the inflow is on.
fn d3q19_pull_values(i: u32) -> array<f32, 30> {
    let c = cell_coord(i);
    let d = flow_dims();
    let speed = inflow_speed();
    let inflow = speed > 0.0;
    var v: array<f32, 30>;
    for (var q = 0u; q < 19u; q++) { v[q] = model_incoming(q, c); }
    if (inflow && is_open_face(c)) { set_equilibrium(&v, 1.0, vec3f(speed, 0.0, 0.0)); }
    if (inflow && c.x == d.x - 1) { apply_outlet(&v, c); }
    v[19] = molecular_tau();
    let interior = all(c >= vec3i(2)) && all(c < d - vec3i(2));
    if (mode_bits() == 0u) {
        v[20] = select(0.0, 1.0, !inflow || interior);
        store_velocity_differences(&v, c);
    } else {
        v[20] = 1.0;
        v[21] = 0.0;
        v[22] = 0.0;
        let inner = all(c >= vec3i(1)) && all(c <= d - vec3i(2));
        v[23] = select(0.0, 1.0, !inflow || inner);
    }
    return v;
}

@compute @workgroup_size(64)
fn d3q19_pull(@builtin(global_invocation_id) gid: vec3u) {
    let i = gid.x;
    if (i >= cell_count()) { return; }
    let v = d3q19_pull_values(i);
    for (var j = 0u; j < 30u; j++) { pulled[i * 30u + j] = v[j]; }
}

// The incoming field of check item i from the first 19 entries of its input record.
fn check_incoming_field(i: u32) -> vec4f {
    var rho = 0.0;
    var momentum = vec3f(0.0);
    for (var q = 0u; q < 19u; q++) {
        rho += input[i * 30u + q];
        momentum += input[i * 30u + q] * dirs[q];
    }
    return d3q19_incoming_field(i, rho, momentum);
}

@compute @workgroup_size(64)
fn d3q19_scatter(@builtin(global_invocation_id) gid: vec3u) {
    let i = gid.x;
    if (i >= cell_count()) { return; }
    d3q19_write_posts(i, post_record_at(i));
    fields[i] = pack_field(check_incoming_field(i));
}
