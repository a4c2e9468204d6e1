// The Mid base family: a bulk pass over every cell, a wall pass with the wall model, the wheels and
// the moving parts and the wall-cell correction, a plane pass for the outer faces, the snapshot of
// the previous post values and, in the one-field mode, of the previous wall velocity and outlet plane.
// Reads and writes outside the grid go to the ghost layer when it is on.

// On in the rest pipeline over the fluid cells of the open faces (the inlet and, outside a closed
// tunnel, the top, the far side, the bottom without a floor and the near side without a symmetry
// plane): their arrivals are the inflow equilibrium.
override MB_REST_OPEN: bool = false;
// On in the rest pipeline over the outlet cells of an open tunnel off the floor row and the
// symmetry plane: no floor, symmetry or closed-face rule applies to them, so every arrival is
// the plainly streamed value and neither the floor shear, the floor snapshot nor the open and
// closed face rules are compiled in.
override MB_REST_OUTLET: bool = false;
// On in the rest pipeline over the floor row's cells strictly inside its edges (off the inlet, the
// outlet and both side faces): only the directions arriving from below the floor cross a face.
override MB_REST_FLOOR: bool = false;
// On in the rest pipeline over the symmetry plane's cells of an open tunnel strictly inside its
// edges (off the floor row, the top, the inlet and the outlet): only the directions arriving from
// behind the plane cross a face.
override MB_REST_PLANE: bool = false;
// The wall pass: 0 the wall cells and then the floor columns in one dispatch; 1 the wall cells
// alone; 2 the floor columns alone, item k being column k. Apart, the columns' items do not run
// the wall step's code, and they read what the wall cells wrote in this step once it is written.
override MB_WALL_PART: u32 = 0u;

@group(0) @binding(24) var<storage, read_write> mb_boundary_post: array<f32>;
@group(0) @binding(25) var<storage, read> mb_wall_list: array<u32>;
@group(0) @binding(26) var<storage, read> mb_border_list: array<u32>;
@group(0) @binding(32) var<uniform> mb_wheels: array<vec4f, 17>;

// (nx, ny, nz, 3 on a refinement level).
fn mb_p_dims() -> vec4u { return vec4u(flow.dims_parity.xyz, select(0u, 3u, ln_level())); }

fn mb_outer(c: vec3i) -> bool { return !(all(c >= vec3i(1)) && all(c <= flow_dims() - vec3i(2))); }

// ---- population access through the ghost layer ----

fn mb_in_ghost(c: vec3i) -> bool { return has_mode(MODE_GHOST) && !inside_grid(c); }

fn mb_code(s: u32, c: vec3i) -> f32 {
    if (mb_in_ghost(c)) { return f32(ghost_pops[s * ghost_count() + ghost_index(c)]); }
    return slot_code(s, flow_index(c));
}

fn mb_store(s: u32, c: vec3i, value: f16) {
    if (mb_in_ghost(c)) {
        ghost_pops[s * ghost_count() + ghost_index(c)] = value;
    } else {
        store_slot(s, flow_index(c), value);
    }
}

fn mb_incoming_at(q: u32, c: vec3i, odd: bool) -> f32 {
    var slot = 0u;
    var cell = c;
    if (q != 0u) {
        if ((q & 1u) == 1u) {
            slot = select(q + 1u, q, odd);
        } else {
            slot = select(q - 1u, q, odd);
            cell = c + vec3i(dirs[q - 1u]);
        }
    }
    return mb_code(slot, cell) / 32768.0 + weight(q);
}

fn mb_incoming(q: u32, c: vec3i) -> f32 { return mb_incoming_at(q, c, step_odd()); }
fn gl_post(q: u32, c: vec3i) -> f32 { return mb_incoming(q, c + vec3i(dirs[q])); }

fn mb_fput(i: u32, v: vec4f) { fields_out[i] = pack_field(v); }

// Central differences of the stored velocity: row a is d u / d x_a. c is a grid cell, so its
// neighbours' indices are its own plus the wrapped steps.
fn mb_velGrad(c: vec3i) -> array<vec3f, 3> {
    let i = flow_index(c);
    let n = neighbour_steps(c);
    var g: array<vec3f, 3>;
    for (var a = 0u; a < 3u; a++) {
        let up = u32(i32(i) + n.plus[a]);
        let down = u32(i32(i) + n.minus[a]);
        g[a] = 0.5 * (unpack_velocity(fields[up]) - unpack_velocity(fields[down]));
    }
    return g;
}

// ---- boundary post records and floor planes ----

fn mb_floor_size() -> u32 { return flow.dims_parity.x * flow.dims_parity.z * 27u; }
fn mb_record_stride() -> u32 { return (arrayLength(&mb_boundary_post) - 2u * mb_floor_size()) / 27u; }
fn mb_record_slot(r: u32, q: u32) -> u32 { return q * mb_record_stride() + r; }
fn mb_planes_start() -> u32 { return arrayLength(&mb_boundary_post) - 2u * mb_floor_size(); }
fn mb_read_plane() -> u32 { return mb_planes_start() + select(0u, mb_floor_size(), step_odd()); }
fn mb_write_plane() -> u32 { return mb_planes_start() + select(mb_floor_size(), 0u, step_odd()); }
fn mb_column_slot(plane: u32, q: u32, x: i32, z: i32) -> u32 {
    let nx = flow.dims_parity.x;
    return plane + q * nx * flow.dims_parity.z + u32(x) + nx * u32(z);
}
fn mb_outlet_slot(j: u32, k: u32) -> u32 {
    return mb_planes_start() + (19u + j) * flow.dims_parity.x * flow.dims_parity.z + k;
}

fn mb_slip_floor() -> bool { return floor_field() >= 2u; }

// ---- streaming with the floor, closed-face and symmetry rules ----

// Direction q arriving at c from s = c - e_q below the floor: mirrored from the floor plane's
// column over a slip floor, else bounced back.
fn mb_floor_pull(q: u32, c: vec3i, s: vec3i) -> f32 {
    let d = flow_dims();
    let symmetry = has_mode(MODE_SYMMETRY);
    if (floor_field() >= 2u) {
        var m = vec3i(s.x, 0, s.z);
        if (m.z == -1 && symmetry) { m.z = 0; }
        if (m.x >= 0 && m.x < d.x && m.z >= 0 && m.z < d.z && !solid_at(m)) {
            let mq = mirror_direction(q, vec3i(1, -1, select(1, -1, symmetry && s.z < 0)));
            return mb_boundary_post[mb_column_slot(mb_read_plane(), mq, m.x, m.z)];
        }
    }
    return gl_post(opposite(q), c);
}

fn mb_pull(q: u32, c: vec3i) -> f32 {
    let e = vec3i(dirs[q]);
    let s = c - e;
    let d = flow_dims();
    let f = floor_field();
    let crosses_symmetry = has_mode(MODE_SYMMETRY) && s.z < 0;
    if (f > 0u && s.y < 0) { return mb_floor_pull(q, c, s); }
    let closed = has_mode(MODE_CLOSED);
    let cross_y = closed && (s.y >= d.y || (s.y < 0 && f == 0u));
    let cross_z = (closed && (s.z < 0 || s.z >= d.z)) || crosses_symmetry;
    if (cross_y || cross_z) {
        let p = vec3i(s.x, select(s.y, c.y, cross_y), select(s.z, c.z, cross_z));
        if (!solid_at(p)) {
            return gl_post(mirror_direction(q, vec3i(1, select(1, -1, cross_y), select(1, -1, cross_z))), p);
        }
    }
    return mb_incoming(q, c);
}

// ---- the face pipelines of one kind of cell ----
// The host lists only fluid cells of the pipeline's kind on a grid without levels, with the ghost
// layer on. Every direction but those arriving through the kind's face is pulled by index steps
// as the bulk pulls, and every post but those leaving through it is stored the same way.

fn mb_listed_kind() -> bool { return MB_REST_FLOOR || MB_REST_PLANE || MB_REST_OUTLET; }

// The outward normal of the face the kind's cells lie on.
fn mb_listed_out() -> vec3i {
    if (MB_REST_FLOOR) { return vec3i(0, -1, 0); }
    if (MB_REST_PLANE) { return vec3i(0, 0, -1); }
    return vec3i(1, 0, 0);
}

fn mb_listed_pull(q: u32, c: vec3i, i: u32, n: NeighbourSteps) -> f32 {
    let e = vec3i(dirs[q]);
    if (dot(e, mb_listed_out()) >= 0) { return cell_incoming(q, i, n); }
    if (MB_REST_FLOOR) { return mb_floor_pull(q, c, c - e); }
    if (MB_REST_PLANE) {
        // The symmetry mirror of mb_pull for a source behind the plane.
        let s = c - e;
        let p = vec3i(s.x, s.y, c.z);
        if (!solid_at(p)) { return gl_post(mirror_direction(q, vec3i(1, 1, -1)), p); }
        return mb_incoming(q, c);
    }
    // An outlet cell's arrivals from beyond the outlet are replaced by the extrapolation.
    return 0.0;
}

// Stores the posts with the sponge; returns the values the next step reads back. Only a post
// leaving the grid goes to the ghost layer: in a pipeline of one kind of face cell only those
// leaving through the kind's face, the others stored by index steps as the bulk stores them.
fn mb_write(c: vec3i, i: u32, n: NeighbourSteps, post: array<f32, 19>) -> array<f32, 19> {
    let odd = step_odd();
    var sponge = 0.0;
    if (!ln_level()) { sponge = sponge_at(c.x, inflow_speed()); }
    var stored: array<f32, 19>;
    for (var q = 0u; q < 19u; q++) {
        let code = sponged_code(q, post[q], sponge);
        stored[q] = f32(code) / 32768.0 + weight(q);
        let e = vec3i(dirs[q]);
        if (q == 0u) {
            store_slot(0u, i, code);
        } else if ((q & 1u) == 0u) {
            store_slot(select(q, q - 1u, odd), i, code);
        } else if (!mb_listed_kind()) {
            mb_store(select(q, q + 1u, odd), c + e, code);
        } else if (dot(e, mb_listed_out()) > 0) {
            ghost_pops[select(q, q + 1u, odd) * ghost_count() + ghost_index(c + e)] = code;
        } else {
            store_slot(select(q, q + 1u, odd), neighbour_index(i, n, e), code);
        }
    }
    return stored;
}

// ---- collisions ----

struct MbMoments {
    rho: f32,
    u: vec3f,
    diag: vec3f,   // central k200, k020, k002
    cross: vec3f,  // central k110, k101, k011
}

// mb_moments(f), mb_regularised(rho, u, dv, cross, kr), the second-order regularised posts from the
// deviatoric stress dv and the off-diagonal stress, and mb_third_order_added(post, third) come
// generated with every direction's components written out: multiplying by a component the
// driver cannot see is zero costs more than the rest of a bulk cell.

fn mb_tau(i: u32, c: vec3i, rho: f32, diag: vec3f, cross: vec3f) -> f32 {
    let tau0 = molecular_tau();
    let cs = 0.18 * model_les_scale(c);
    let norm = sqrt(2.0 * (dot(diag, diag) + 2.0 * dot(cross, cross))) / rho;
    var tau = 0.5 * (tau0 + sqrt(tau0 * tau0 + 18.0 * cs * cs * norm));
    if (has_mode(MODE_EDDY)) { tau = max(tau, tau0 + 3.0 * mid_eddy(i)); }
    return tau;
}

fn mb_deviatoric(diag: vec3f) -> vec3f { return diag - vec3f((diag.x + diag.y + diag.z) / 3.0); }

// A cell off the outer faces: its neighbours are all inside the grid, so its populations are read
// and written without the ghost layer's tests (the driver would run them for every population).
fn mb_bulkStep(c: vec3i, i: u32) {
    var f: array<f32, 19>;
    let n = neighbour_steps(c);
    for (var q = 0u; q < 19u; q++) { f[q] = cell_incoming(q, i, n); }
    let mo = mb_moments(f);
    let rho = mo.rho;
    let u = mo.u;
    let k200 = mo.diag.x; let k020 = mo.diag.y; let k002 = mo.diag.z;
    let k110 = mo.cross.x; let k101 = mo.cross.y; let k011 = mo.cross.z;
    let diag=vec3f(k200,k020,k002)-vec3f(rho/3.0);let cross=vec3f(k110,k101,k011);
    let tau = mb_tau(i, c, rho, diag, cross);
    let kr=4.5*(1.0-1.0/tau);
    let dv = mb_deviatoric(diag);
    let third = third_order_sums(rho, u, dv, cross, 1.0 - 1.0 / tau);
    let post = mb_third_order_added(mb_regularised(rho, u, dv, cross, kr), third);
    lean_write(c, i, post, ln_sponge(c));
    if(ln_field_step()||c.x>=i32(mb_p_dims().x)-3){mb_fput(i,vec4f(u,rho));}
}

// Equilibrium on open faces, no velocity through closed faces, the outlet extrapolated from the
// previous field upstream (from the stored outlet plane in the one-field mode); none on a level.
// The rest pipelines over the open-face cells and over the outlet cells know their answer.
fn mb_faces(f: ptr<function, array<f32, 19>>, c: vec3i) {
    if (ln_level()) { return; }
    let d = flow_dims();
    if (MB_REST_OPEN || (!MB_REST_OUTLET && is_open_face(c))) {
        for (var q = 0u; q < 19u; q++) { (*f)[q] = feq(q, 1.0, vec3f(inflow_speed(), 0.0, 0.0)); }
    } else if (!MB_REST_OUTLET) {
        let closed = closed_faces(c);
        if (closed.x || closed.y) {
            let mo = mb_moments(*f);
            var u = mo.u;
            if (closed.x) { u.y = 0.0; }
            if (closed.y) { u.z = 0.0; }
            for (var q = 0u; q < 19u; q++) { (*f)[q] = feq(q, mo.rho, u); }
        }
    }
    if (c.x == d.x - 1) {
        var up = unpack_field(fields[flow_index(c - vec3i(1, 0, 0))]);
        if (has_mode(MODE_ONE_FIELD)) {
            let k = u32(c.y) + flow.dims_parity.y * u32(c.z);
            up = vec4f(mb_boundary_post[mb_outlet_slot(0u, k)], mb_boundary_post[mb_outlet_slot(1u, k)],
                       mb_boundary_post[mb_outlet_slot(2u, k)], mb_boundary_post[mb_outlet_slot(3u, k)]);
        }
        for (var q = 2u; q < 15u; q += 2u) {
            if (q == 4u || q == 6u) { continue; }
            let o = opposite(q);
            (*f)[q] = feq(q, up.w, up.xyz) + (*f)[o] - feq(o, up.w, up.xyz);
        }
    }
}

fn mb_floor_shear(f: ptr<function, array<f32, 19>>, c: vec3i) {
    let ff = floor_field();
    if (!(c.y == 0 && c.x > 0 && ff >= 2u)) { return; }
    let mo = mb_moments(*f);
    let nu = (molecular_tau() - 0.5) / 3.0;
    let force = floor_shear(mo.rho, mo.u, select(0.0, inflow_speed(), ff == 2u), nu);
    for (var q = 0u; q < 19u; q++) { (*f)[q] += 3.0 * weight(q) * dot(dirs[q], force); }
}

// Self snap of a cell at y = 0 over a slip floor: its posts into the write plane.
fn mb_snap_floor(c: vec3i, stored: array<f32, 19>) {
    if (!has_mode(MODE_SELF_SNAP) || c.y != 0 || !mb_slip_floor()) { return; }
    let plane = mb_write_plane();
    for (var q = 0u; q < 19u; q++) { mb_boundary_post[mb_column_slot(plane, q, c.x, c.z)] = stored[q]; }
}

fn mb_planeBody(c: vec3i, i: u32) {
    var f: array<f32, 19>;
    let n = neighbour_steps(c);
    // On an open face mb_faces replaces every arrival by the inflow equilibrium, so the pulls
    // (each with its ghost-layer, floor and mirror tests) would only be thrown away.
    if (mb_listed_kind()) {
        for (var q = 0u; q < 19u; q++) { f[q] = mb_listed_pull(q, c, i, n); }
    } else if (!MB_REST_OPEN) {
        for (var q = 0u; q < 19u; q++) { f[q] = mb_pull(q, c); }
    }
    if (MB_REST_FLOOR || !(MB_REST_OPEN || mb_listed_kind())) { mb_floor_shear(&f, c); }
    // No face rule applies inside the floor row's and the symmetry plane's edges.
    if (!MB_REST_FLOOR && !MB_REST_PLANE) { mb_faces(&f, c); }
    let mo = mb_moments(f);
    let rho = mo.rho;
    let u = mo.u;
    let k200 = mo.diag.x; let k020 = mo.diag.y; let k002 = mo.diag.z;
    let k110 = mo.cross.x; let k101 = mo.cross.y; let k011 = mo.cross.z;
    let diag=vec3f(k200,k020,k002)-vec3f(rho/3.0);let cross=vec3f(k110,k101,k011);
    let tau = mb_tau(i, c, rho, diag, cross);
    let kr=4.5*(1.0-1.0/tau);
    let stored = mb_write(c, i, n, mb_regularised(rho, u, mb_deviatoric(diag), cross, kr));
    if (MB_REST_FLOOR || !mb_listed_kind()) { mb_snap_floor(c, stored); }
    mb_fput(i, vec4f(u, rho));
    store_exchange(i, vec4f(0.0, 0.0, 0.0, tau));
}

// ---- wall step ----

// The wheel (1-based) a solid cell belongs to, 0 for none.
fn mb_wheel_of_solid(p: vec3f) -> u32 {
    let count = min(u32(max(mb_wheels[0].x, 0.0)), 8u);
    for (var k = 0u; k < count; k++) {
        let centre = mb_wheels[1u + 2u * k];
        let spin = mb_wheels[2u + 2u * k];
        let omega2 = dot(spin.xyz, spin.xyz);
        if (omega2 == 0.0) { continue; }
        let axis = spin.xyz / sqrt(omega2);
        let r = p - centre.xyz;
        let h = dot(r, axis);
        let radial = length(r - axis * h);
        if (abs(h) <= spin.w + 0.5 && radial >= 0.7 * centre.w && radial <= centre.w + 0.5) { return k + 1u; }
    }
    return 0u;
}

fn mb_in_wheel_region(c: vec3i) -> bool {
    if (floor_field() != 0u && c.y < 3) { return false; }
    let count = min(u32(max(mb_wheels[0].x, 0.0)), 8u);
    for (var k = 0u; k < count; k++) {
        let centre = mb_wheels[1u + 2u * k];
        let spin = mb_wheels[2u + 2u * k];
        let omega2 = dot(spin.xyz, spin.xyz);
        if (omega2 == 0.0) { continue; }
        let axis = spin.xyz / sqrt(omega2);
        let r = vec3f(c) - centre.xyz;
        let h = dot(r, axis);
        if (abs(h) <= spin.w + 1.5 && length(r - axis * h) <= centre.w + 1.5) { return true; }
    }
    return false;
}

// The wall-model velocity of a boundary cell from its previous field.
fn mb_wall_model_velocity(c: vec3i, i: u32, r: u32) -> vec3f {
    let word = model_normals[r];
    let tangent = wall_projection(unpack_field(fields[i]).xyz, word, vec3f(0.0));
    let y = projected_wall_distance(c, r, word);
    let nu = (molecular_tau() - 0.5) / 3.0;
    var eddy = 0.0;
    if (has_mode(MODE_EDDY)) { eddy = mid_eddy(i); }
    return ponsin_wall_velocity(tangent, nu, inflow_speed(), y, 1.0, y, eddy);
}

// The wall velocity of the step: live, or in the one-field mode the one mid_base_prev stored.
fn mb_wall_velocity(c: vec3i, i: u32, r: u32) -> vec3f {
    if (has_mode(MODE_ONE_FIELD)) {
        return vec3f(mb_boundary_post[mb_record_slot(r, 19u)], mb_boundary_post[mb_record_slot(r, 20u)],
                     mb_boundary_post[mb_record_slot(r, 21u)]);
    }
    return mb_wall_model_velocity(c, i, r);
}

// Relaxes the linked directions toward the previous equilibrium without the part that would change the
// mass or the tangential momentum (the exchange follows from the corrected values).
fn mb_wall_cell_correction(f: ptr<function, array<f32, 19>>, links: u32, word: u32, previous: vec4f) {
    let nw = decode_wall_normal(word);
    let length_n = length(nw.xyz);
    if (length_n < 0.5 || nw.w > 0.5) { return; }
    let n = nw.xyz / length_n;
    var t = normalize(vec3f(0.0, -n.z, n.y));
    if (abs(n.z) < 0.9) { t = normalize(vec3f(-n.y, n.x, 0.0)); }
    let b = cross(n, t);
    var r: array<f32, 19>;
    var mm = mat3x3f(vec3f(0.0), vec3f(0.0), vec3f(0.0));
    var sum = vec3f(0.0);
    var magnitude = 0.0;
    for (var q = 1u; q < 19u; q++) {
        if (((links >> q) & 1u) == 0u) { continue; }
        let a = vec3f(1.0, dot(dirs[q], t), dot(dirs[q], b));
        r[q] = 0.05 * (feq(q, previous.w, previous.xyz) - (*f)[q]);
        mm += weight(q) * mat3x3f(a * a.x, a * a.y, a * a.z);
        sum += r[q] * a;
        magnitude += abs(r[q]);
    }
    let det = determinant(mm);
    if (!(det > 1e-10 * mm[0][0] * mm[1][1] * mm[2][2])) { return; }
    let adj = mat3x3f(cross(mm[1], mm[2]), cross(mm[2], mm[0]), cross(mm[0], mm[1]));
    let lambda = transpose(adj) * sum / det;
    var rest = vec3f(0.0);
    var scale = 1.0;
    for (var q = 1u; q < 19u; q++) {
        if (((links >> q) & 1u) == 0u) { continue; }
        let a = vec3f(1.0, dot(dirs[q], t), dot(dirs[q], b));
        r[q] -= weight(q) * dot(lambda, a);
        rest += r[q] * a;
        if (r[q] < 0.0) { scale = min(scale, 0.99 * max((*f)[q], 0.0) / -r[q]); }
    }
    let bound = 1e-9 + 2e-6 * magnitude;
    if (!(all(abs(rest) <= vec3f(bound)))) { return; }
    for (var q = 1u; q < 19u; q++) {
        if (((links >> q) & 1u) == 0u) { continue; }
        (*f)[q] += scale * r[q];
    }
}

fn mb_step(c: vec3i, i: u32) {
    if (amr_skipped(i)) { return; }
    let m = mm_at(i);
    if (m == 0u) { return; }
    if (m == 1u) {
        mb_fput(i, vec4f(0.0, 0.0, 0.0, 1.0));
        store_exchange(i, vec4f(0.0));
        return;
    }
    let record = m - 2u;
    let symmetry = has_mode(MODE_SYMMETRY);
    var f: array<f32, 19>;
    var o: array<f32, 19>;
    var delta: array<f32, 19>;
    var links = 0u;
    var wheel_sources = true;
    f[0] = mb_incoming(0u, c);
    for (var q = 1u; q < 19u; q++) {
        if (!link_source_solid(c, q)) {
            f[q] = mb_pull(q, c);
            continue;
        }
        var a = c + vec3i(dirs[q]);
        var away_q = opposite(q);
        if (a.z == -1 && symmetry) {
            a.z = 0;
            away_q = mirror_direction(away_q, vec3i(1, 1, -1));
        }
        var d = 0.5;
        if (inside_grid(a) && !solid_at(a)) { d = clamp(model_link(record, q), 0.001, 1.0); }
        let back = gl_post(opposite(q), c);
        if (d < 0.5) {
            f[q] = 2.0 * d * back + (1.0 - 2.0 * d) * gl_post(away_q, a);
        } else {
            f[q] = (back + (2.0 * d - 1.0) * mb_boundary_post[mb_record_slot(record, q)]) / (2.0 * d);
        }
        var s = c - vec3i(dirs[q]);
        if (s.z < 0 && symmetry) { s.z = -1 - s.z; }
        if (mb_wheel_of_solid(vec3f(s)) == 0u) { wheel_sources = false; }
        o[q] = back;
        delta[q] = d;
        links |= 1u << q;
    }
    let wheels = links != 0u && wheel_sources && mb_in_wheel_region(c);
    var v_wall = vec3f(0.0);
    if (links != 0u && !wheels) { v_wall = mb_wall_velocity(c, i, record); }
    let part = lean_part_velocity(c);
    for (var q = 1u; q < 19u; q++) {
        if (((links >> q) & 1u) == 0u) { continue; }
        var v = v_wall;
        if (wheels) {
            var s = c - vec3i(dirs[q]);
            if (s.z < 0 && symmetry) { s.z = -1 - s.z; }
            let k = mb_wheel_of_solid(vec3f(s)) - 1u;
            let centre = mb_wheels[1u + 2u * k];
            v = cross(mb_wheels[2u + 2u * k].xyz, vec3f(c) - delta[q] * dirs[q] - centre.xyz);
        } else if (part.w != 0.0) {
            v += part.xyz;
        }
        f[q] += 6.0 * weight(q) * dot(dirs[q], v) * select(1.0, 1.0 / (2.0 * delta[q]), delta[q] >= 0.5);
    }
    var exchange = vec3f(0.0);
    if (links != 0u) { mb_wall_cell_correction(&f, links, model_normals[record], unpack_field(fields[i])); }
    for (var q = 1u; q < 19u; q++) {
        if (((links >> q) & 1u) == 0u) { continue; }
        exchange -= (f[q] + o[q] - 2.0 * weight(q)) * dirs[q];
    }
    if (links == 0u) { mb_floor_shear(&f, c); }
    mb_faces(&f, c);
    let mo = mb_moments(f);
    let rho = mo.rho;
    let u = mo.u;
    let k200 = mo.diag.x; let k020 = mo.diag.y; let k002 = mo.diag.z;
    let k110 = mo.cross.x; let k101 = mo.cross.y; let k011 = mo.cross.z;
    let diag=vec3f(k200,k020,k002)-vec3f(rho/3.0);let cross=vec3f(k110,k101,k011);
    let tau = mb_tau(i, c, rho, diag, cross);
    let kr=4.5*(1.0-1.0/tau);
    let stored = mb_write(c, i, neighbour_steps(c), mb_regularised(rho, u, mb_deviatoric(diag), cross, kr));
    if (has_mode(MODE_SELF_SNAP)) {
        for (var q = 0u; q < 19u; q++) { mb_boundary_post[mb_record_slot(record, q)] = stored[q]; }
    }
    mb_snap_floor(c, stored);
    mb_fput(i, vec4f(u, rho));
    store_exchange(i, vec4f(exchange, tau));
}

// ---- entry points ----
// Every pass of the family resolves its item through mb_item and runs through mb_run, so all of them
// bind the same group; only the wall pass adds the wheels and the moving parts.

const MB_BULK = 0u;
const MB_REST = 1u;
const MB_WALL = 2u;
const MB_BORDER = 3u;
const MB_SNAP = 4u;
const MB_PREV = 5u;

// Start of the rest pass's counted list behind the bulk bits: the single grid keeps the open-face
// cells in a second list after the first, the outlet cells in a third, the floor row's inner cells
// in a fourth and the symmetry plane's in a fifth.
fn mb_rest_base() -> u32 {
    var base = max((cell_count() + 31u) / 32u, 1u);
    if (!MB_REST_OPEN && !mb_listed_kind()) { return base; }
    base += 1u + lean_bulk_bits[base];
    if (MB_REST_OPEN) { return base; }
    base += 1u + lean_bulk_bits[base];
    if (MB_REST_OUTLET) { return base; }
    base += 1u + lean_bulk_bits[base];
    if (MB_REST_FLOOR) { return base; }
    return base + 1u + lean_bulk_bits[base];
}

// Number of list entries of a pass (floor columns and outlet cells come after them).
fn mb_list_count(kind: u32) -> u32 {
    if (kind == MB_REST) { return lean_bulk_bits[mb_rest_base()]; }
    if (kind == MB_BORDER) { return mb_border_list[0]; }
    if (kind == MB_BULK) { return cell_count(); }
    return mb_wall_list[0];
}

fn mb_item(kind: u32, k: u32) -> u32 {
    if (kind == MB_REST) { return lean_bulk_bits[mb_rest_base() + 1u + k]; }
    if (kind == MB_BORDER) { return mb_border_list[k + 1u]; }
    if (kind == MB_BULK) { return k; }
    return mb_wall_list[k + 1u];
}

fn mb_copy_skipped(i: u32) -> bool {
    if (!amr_skipped(i)) { return false; }
    if (ln_field_step()) { fields_out[i] = fields[i]; }
    return true;
}

// Floor column k (x + nx z) of a slip floor: the fluid cell at y = 0.
fn mb_floor_column(k: u32) -> vec3i {
    let nx = flow.dims_parity.x;
    return vec3i(i32(k % nx), 0, i32(k / nx));
}

// Whether the rest pass steps listed cell i. The rest list holds cells of the domain faces only,
// so no bulk step is compiled into this pass: the driver would run it for every listed cell. A
// single-grid face pipeline of one kind lists only fluid cells of that kind on a grid without
// levels, so it reads neither the skip bits nor the mask and tests no face. One call of
// mb_planeBody serves both: each call would be compiled in whole before the overrides fold.
fn mb_rest_takes(c: vec3i, i: u32) -> bool {
    if (MB_REST_OPEN || mb_listed_kind()) { return true; }
    if (mb_copy_skipped(i)) { return false; }
    if (!has_mode(MODE_GHOST) && !ln_level() && is_open_face(c)) { return false; }
    return mm_at(i) == 0u;
}

fn mb_snap_record(i: u32) {
    let m = mm_at(i);
    if (m < 2u) { return; }
    let c = cell_coord(i);
    for (var q = 0u; q < 19u; q++) { mb_boundary_post[mb_record_slot(m - 2u, q)] = gl_post(q, c); }
}

// With self snap the wall pass stores what floor column k's cell will read at the next step.
fn mb_wall_column(k: u32) {
    if (!(has_mode(MODE_SELF_SNAP) && mb_slip_floor() && k < flow.dims_parity.x * flow.dims_parity.z)) { return; }
    let c = mb_floor_column(k);
    if (solid_at(c)) { return; }
    let plane = mb_write_plane();
    for (var q = 0u; q < 19u; q++) {
        mb_boundary_post[mb_column_slot(plane, q, c.x, c.z)] = mb_incoming_at(q, c + vec3i(dirs[q]), !step_odd());
    }
}

fn mb_run(kind: u32, k: u32) {
    let count = mb_list_count(kind);
    if (k >= count) {
        let extra = k - count;
        let columns = flow.dims_parity.x * flow.dims_parity.z;
        if (kind == MB_SNAP && mb_slip_floor() && extra < columns) {
            let c = mb_floor_column(extra);
            if (solid_at(c)) { return; }
            let plane = mb_read_plane();
            for (var q = 0u; q < 19u; q++) { mb_boundary_post[mb_column_slot(plane, q, c.x, c.z)] = gl_post(q, c); }
        }
        if (kind == MB_WALL) { mb_wall_column(extra); }
        if (kind == MB_PREV && extra < flow.dims_parity.y * flow.dims_parity.z) {
            let ny = flow.dims_parity.y;
            let c = vec3i(i32(flow.dims_parity.x) - 2, i32(extra % ny), i32(extra / ny));
            let v = unpack_field(fields[flow_index(c)]);
            for (var j = 0u; j < 4u; j++) { mb_boundary_post[mb_outlet_slot(j, extra)] = v[j]; }
        }
        return;
    }
    let i = mb_item(kind, k);
    if (i >= cell_count()) { return; }
    let c = cell_coord(i);
    if (kind == MB_SNAP) {
        mb_snap_record(i);
        return;
    }
    if (kind == MB_PREV) {
        let m = mm_at(i);
        if (m < 2u) { return; }
        let v = mb_wall_model_velocity(c, i, m - 2u);
        for (var j = 0u; j < 3u; j++) { mb_boundary_post[mb_record_slot(m - 2u, 19u + j)] = v[j]; }
        return;
    }
    if (kind == MB_REST) {
        if (mb_rest_takes(c, i)) { mb_planeBody(c, i); }
        return;
    }
    if (mb_copy_skipped(i)) { return; }
    if (kind == MB_BULK) {
        if (!mb_outer(c) && lean_has_bulk_bit(i)) { mb_bulkStep(c, i); }
        return;
    }
    if (kind == MB_BORDER) { mb_planeBody(c, i); }
}

@compute @workgroup_size(64)
fn mid_base_bulk(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    if (LN_EXACT_BITS) {
        let i = item_index(gid, nwg);
        if (i >= cell_count() || !lean_has_bulk_bit(i)) { return; }
        let c = cell_coord(i);
        if (!mb_outer(c)) { mb_bulkStep(c, i); }
        return;
    }
    mb_run(MB_BULK, item_index(gid, nwg));
}

@compute @workgroup_size(64)
fn mid_base_rest(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    mb_run(MB_REST, item_index(gid, nwg));
}

@compute @workgroup_size(64)
fn mid_base_border(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    mb_run(MB_BORDER, item_index(gid, nwg));
}

@compute @workgroup_size(64)
fn mid_base_snap(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    mb_run(MB_SNAP, item_index(gid, nwg));
}

@compute @workgroup_size(64)
fn mid_base_prev(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    mb_run(MB_PREV, item_index(gid, nwg));
}

@compute @workgroup_size(64)
fn mid_base_wall(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let k = item_index(gid, nwg);
    if (MB_WALL_PART == 2u) {
        mb_wall_column(k);
        return;
    }
    if (k < mb_wall_list[0]) {
        let i = mb_wall_list[k + 1u];
        if (i < cell_count()) { mb_step(cell_coord(i), i); }
        return;
    }
    if (MB_WALL_PART == 0u) { mb_run(MB_WALL, k); }
}
