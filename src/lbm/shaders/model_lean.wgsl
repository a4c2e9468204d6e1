// The ghost layer around the grid and the Fast lean family: one in-place pass over every cell and a
// rest-list pass with interpolated bounce-back against the previous step's post values.

@group(0) @binding(19) var<storage, read> lean_rest_list: array<u32>;
@group(0) @binding(23) var<storage, read> lean_bulk_bits: array<u32>;
@group(0) @binding(28) var<storage, read_write> ghost_pops: array<f16>;
@group(0) @binding(29) var<storage, read_write> lean_post: array<f32>;
@group(0) @binding(34) var<uniform> lean_moving: array<vec4f, 33>;

override LEAN_MOVING: bool = false;
// Off in the pipelines of steps that neither output nor keep fields: the driver runs every path of
// a kernel whether a cell takes it or not, so the field write and the impulse store leave the code.
override LN_OUTPUT: bool = true;
// On where the host guarantees that the bulk bits cover every cell lean_bulk collides (no window
// whose cells change kind on the device, no cells covered by a finer level).
override LN_EXACT_BITS: bool = false;
// The rest pipeline over one kind of plain fluid cell (no link to the body): LN_PLAIN_FLOOR for the
// floor row, LN_PLAIN_SYMMETRY for the symmetry plane, each off the other faces and the outlet;
// 0 is the rest pass over every kind.
override LN_REST_PLAIN: u32 = 0u;
const LN_PLAIN_FLOOR = 1u;
const LN_PLAIN_SYMMETRY = 2u;
// On in the rest pipeline over the cells with a boundary record off the outer faces and the
// outlet: the solid, border and outlet paths leave the code.
override LN_REST_LINKS: bool = false;
// On in the link rest pipeline whose list carries the mask value and the link and fluid-ahead bits
// of each cell (link_rest_entries), for a mask that stays fixed while the model runs: the mask
// reads of the solid tests leave the code.
override LN_LINK_BITS: bool = false;
const LN_TW = 0.005;
const LN_REG3 = true;

const MODE_OUTPUT = 128u;
const MODE_ACCUMULATE = 256u;
const MODE_LEVEL = 512u;
const MODE_FIELD_STEP = 1024u;
const MODE_SELF_SNAP = 2048u;
const MODE_GHOST = 4096u;
const MODE_ONE_FIELD = 16384u;

fn ln_out_step() -> bool { return LN_OUTPUT && has_mode(MODE_OUTPUT | MODE_ACCUMULATE); }
fn ln_field_step() -> bool { return LN_OUTPUT && has_mode(MODE_FIELD_STEP); }
fn ln_level() -> bool { return has_mode(MODE_LEVEL); }

// ---- ghost layer ----
// The shell one step outside the grid: the z = -1 face, the z = nz face (x fastest), then per inner z
// the y = -1 row, the y = ny row and the x = -1 / x = nx cells of the rows between, alternating.

fn ghost_count() -> u32 {
    let f = flow.dims_parity.xyz + vec3u(2u);
    return 2u * f.x * f.y + (f.z - 2u) * (2u * f.x + 2u * (f.y - 2u));
}

fn ghost_index(c: vec3i) -> u32 {
    let d = flow_dims();
    let f = d + vec3i(2);
    if (c.z == -1) { return u32(c.x + 1 + f.x * (c.y + 1)); }
    if (c.z == d.z) { return u32(f.x * f.y + c.x + 1 + f.x * (c.y + 1)); }
    let ring = 2 * f.x + 2 * (f.y - 2);
    let base = 2 * f.x * f.y + c.z * ring;
    if (c.y == -1) { return u32(base + c.x + 1); }
    if (c.y == d.y) { return u32(base + f.x + c.x + 1); }
    return u32(base + 2 * f.x + 2 * c.y + select(0, 1, c.x == d.x));
}

fn ghost_coord(g: u32) -> vec3i {
    let d = flow_dims();
    let f = d + vec3i(2);
    let face = f.x * f.y;
    let k = i32(g);
    if (k < face) { return vec3i(k % f.x - 1, k / f.x - 1, -1); }
    if (k < 2 * face) { return vec3i((k - face) % f.x - 1, (k - face) / f.x - 1, d.z); }
    let ring = 2 * f.x + 2 * (f.y - 2);
    let r = k - 2 * face;
    let z = r / ring;
    let j = r % ring;
    if (j < f.x) { return vec3i(j - 1, -1, z); }
    if (j < 2 * f.x) { return vec3i(j - f.x - 1, d.y, z); }
    let m = j - 2 * f.x;
    return vec3i(select(-1, d.x, (m & 1) == 1), m / 2, z);
}

fn slot_raw(s: u32, cell: u32) -> f16 {
    let ps = pop_stride();
    if (s < 7u) { return populations[s * ps + cell]; }
    if (s < 13u) { return populations_b[(s - 7u) * ps + cell]; }
    return populations_c[(s - 13u) * ps + cell];
}

@compute @workgroup_size(64)
fn ghost_init(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let g = item_index(gid, nwg);
    let count = ghost_count();
    if (g >= count) { return; }
    let source = flow_index(ghost_coord(g));
    for (var s = 0u; s < 19u; s++) { ghost_pops[s * count + g] = slot_raw(s, source); }
}

// ---- shared by both families ----

fn lean_has_bulk_bit(i: u32) -> bool { return ((lean_bulk_bits[i / 32u] >> (i % 32u)) & 1u) != 0u; }

// Outer faces where the flow is held at the inflow (never on a level).
fn ln_border(c: vec3i) -> bool {
    if (ln_level()) { return false; }
    let d = flow_dims();
    return c.x == 0 || c.y == d.y - 1 || c.z == d.z - 1 || (c.z == 0 && !has_mode(MODE_SYMMETRY)) ||
           (c.y == 0 && floor_field() == 0u);
}

fn ln_outlet(c: vec3i) -> bool { return !ln_level() && c.x == flow_dims().x - 1; }

// Equilibrium of the inflow for the directions arriving from +x.
fn inflow_arrival(q: u32) -> f32 {
    let u = inflow_speed();
    return weight(q) * (1.0 - 3.0 * u + 3.0 * u * u);
}

fn arrives_from_plus_x(q: u32) -> bool { return q == 2u || q == 8u || q == 10u || q == 12u || q == 14u; }

fn ln_sponge(c: vec3i) -> f32 {
    if (ln_level()) { return 0.0; }
    return sponge_at(c.x, inflow_speed());
}

// Momentum exchange and relaxation time on output steps, averaged with the stored one on accumulate steps.
fn store_exchange(i: u32, value: vec4f) {
    if (!ln_out_step()) { return; }
    var slot = i;
    if (has_mode(MODE_COMPACT_IMPULSE)) {
        let m = mm_at(i);
        if (m < 2u) { return; }
        slot = m - 2u;
    }
    var v = value;
    if (has_mode(MODE_ACCUMULATE)) { v = 0.5 * (model_impulse[slot] + value); }
    model_impulse[slot] = v;
}

// Second-order stress (diagonal without the isotropic part, off-diagonal) of the third-order terms:
// (R1, R0, R2) as plus and minus combinations.
struct ThirdOrder {
    plus: vec3f,
    minus: vec3f,
}

fn third_order_sums(rho: f32, u: vec3f, diag: vec3f, cross: vec3f, kq: f32) -> ThirdOrder {
    let first = vec3f(rho * u.z * u.z * u.x + kq * (2.0 * u.z * cross.y + u.x * diag.z),
                      rho * u.x * u.x * u.y + kq * (2.0 * u.x * cross.x + u.y * diag.x),
                      rho * u.y * u.y * u.z + kq * (2.0 * u.y * cross.z + u.z * diag.y));
    let second = vec3f(rho * u.y * u.y * u.x + kq * (2.0 * u.y * cross.x + u.x * diag.y),
                       rho * u.z * u.z * u.y + kq * (2.0 * u.z * cross.z + u.y * diag.z),
                       rho * u.x * u.x * u.z + kq * (2.0 * u.x * cross.y + u.z * diag.x));
    return ThirdOrder(13.5 * (first + second), 4.5 * (first - second));
}

fn third_order_term(q: u32, t: ThirdOrder) -> f32 {
    let e = dirs[q];
    let s = e * e;
    return dot(e * (s.zxy + s.yzx - vec3f(2.0 / 3.0)), t.plus) + dot(e * (s.zxy - s.yzx), t.minus);
}

fn sponged_code(q: u32, value: f32, sponge: f32) -> f16 {
    return f16(flow_residual(q, mix(value, feq(q, 1.0, vec3f(inflow_speed(), 0.0, 0.0)), sponge)));
}

// ---- Fast lean family ----

fn lean_write(c: vec3i, i: u32, post: array<f32, 19>, sponge: f32) {
    let odd = step_odd();
    let n = neighbour_steps(c);
    store_slot(0u, i, sponged_code(0u, post[0], sponge));
    for (var q = 1u; q < 19u; q += 2u) {
        let g = pop_group(q);
        store_group_slot(g, select(q, q + 1u, odd), neighbour_index(i, n, vec3i(dirs[q])), sponged_code(q, post[q], sponge));
        store_group_slot(g, select(q + 1u, q, odd), i, sponged_code(q + 1u, post[q + 1u], sponge));
    }
}

// Modes: 0 normal, 1 border (equilibrium at the inflow), 2 outlet (equilibrium at density 1 with the
// cell's velocity), 3 wall cell touching the body.
fn leanCollide(c: vec3i, i: u32, f: array<f32, 19>, exchange: vec3f, mode: u32) {
    var rho0 = 0.0;
    var m = vec3f(0.0);
    var sxx = vec3f(0.0);
    var sxy = vec3f(0.0);
    for (var q = 0u; q < 19u; q++) {
        let e = dirs[q];
        rho0 += f[q];
        m += f[q] * e;
        sxx += f[q] * e * e;
        sxy += f[q] * cross_terms(e);
    }
    let u0 = m / rho0;
    var rho = rho0;
    var u = u0;
    if (mode == 1u || mode == 2u) { rho = 1.0; }
    if (mode == 1u) { u = vec3f(inflow_speed(), 0.0, 0.0); }
    let diag = sxx - rho * (u * u + vec3f(0.33333334));
    let cross = sxy - rho * cross_terms(u);
    let tr = (diag.x + diag.y + diag.z) * 0.33333334;
    let norm = sqrt(2.0 * (dot(diag, diag) + 2.0 * dot(cross, cross))) / rho0;
    let tau0 = molecular_tau();
    var tau = 0.5 * (tau0 + sqrt(tau0 * tau0 + 18.0 * 0.18 * 0.18 * norm));
    if (mode == 3u) { tau = max(tau, 0.5 + LN_TW); }
    var omega = 1.0 / tau;
    if (mode == 1u || mode == 2u) { omega = 1.0; }
    let sponge = ln_sponge(c);
    let kr = 4.5 * (1.0 - omega);
    var third = ThirdOrder(vec3f(0.0), vec3f(0.0));
    if (LN_REG3) { third = third_order_sums(rho, u, diag, cross, 1.0 - omega); }
    var post: array<f32, 19>;
    for (var q = 0u; q < 19u; q++) {
        let e = dirs[q];
        let contract = dot(e * e, diag) + 2.0 * dot(cross_terms(e), cross) - tr;
        post[q] = feq(q, rho, u) + weight(q) * kr * contract + weight(q) * third_order_term(q, third);
    }
    lean_write(c, i, post, sponge);
    if (ln_field_step()) { fields_out[i] = pack_field(vec4f(u, rho)); }
    store_exchange(i, vec4f(exchange, tau));
}

// i / d through f32, exact for every u32 i and d from 1 to 2^30: the software driver has no vector
// integer division and divides lane by lane, which cost the bulk pass some 5 to 10 %. The f32
// estimate is off by at most a few hundred; the remainder it leaves, scaled by 1 / d, corrects it
// to the quotient or one below (the scaled remainder is off by far less than one, and could only
// round up past a whole number for i beyond 2^44); the last remainder settles that one.
fn f32_quotient(i: u32, d: u32) -> u32 {
    let r = 1.0 / f32(d);
    let q0 = u32(f32(i) * r);
    let q1 = u32(i32(q0) + i32(floor(f32(i32(i - q0 * d)) * r)));
    return q1 + u32(i - q1 * d >= d);
}

// cell_coord of the bulk pass. Only here: the rest passes keep the integer division, since the
// quotients there left a pipeline the software driver compiled again at every dispatch.
fn bulk_cell_coord(i: u32) -> vec3i {
    let d = flow.dims_parity.xyz;
    let row = f32_quotient(i, d.x);
    let z = f32_quotient(row, d.y);
    return vec3i(i32(i - row * d.x), i32(row - z * d.y), i32(z));
}

@compute @workgroup_size(64)
fn lean_bulk(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let i = item_index(gid, nwg);
    if (i >= cell_count()) { return; }
    if (LN_EXACT_BITS) {
        if (!lean_has_bulk_bit(i)) { return; }
    } else if (!lean_has_bulk_bit(i)) {
        if (amr_skipped(i)) {
            if (ln_field_step()) { fields_out[i] = fields[i]; }
            return;
        }
        if (mm_at(i) != 0u) { return; }
    }
    let c = bulk_cell_coord(i);
    if ((c.y == 0 && floor_field() != 0u) || (c.z == 0 && has_mode(MODE_SYMMETRY))) { return; }
    let outlet = ln_outlet(c);
    let n = neighbour_steps(c);
    var f: array<f32, 19>;
    for (var q = 0u; q < 19u; q++) {
        f[q] = cell_incoming(q, i, n);
        if (outlet && arrives_from_plus_x(q)) { f[q] = inflow_arrival(q); }
    }
    var mode = 0u;
    if (outlet) { mode = 2u; }
    if (ln_border(c)) { mode = 1u; }
    leanCollide(c, i, f, vec3f(0.0), mode);
}

// A moving part's velocity at c (w = 1), or none.
fn lean_part_velocity(c: vec3i) -> vec4f {
    if (!LEAN_MOVING) { return vec4f(0.0); }
    let p = vec4f(vec3f(c), 1.0);
    let count = min(u32(max(lean_moving[0].x, 0.0)), 4u);
    for (var k = 0u; k < count; k++) {
        let b = 1u + 8u * k;
        let local = vec3f(dot(lean_moving[b], p), dot(lean_moving[b + 1u], p), dot(lean_moving[b + 2u], p));
        if (all(local >= lean_moving[b + 3u].xyz) && all(local <= lean_moving[b + 4u].xyz)) {
            return vec4f(dot(lean_moving[b + 5u], p), dot(lean_moving[b + 6u], p), dot(lean_moving[b + 7u], p), 1.0);
        }
    }
    return vec4f(0.0);
}

// The solid cell behind direction q of c, the symmetry plane mirrored.
fn link_source_solid(c: vec3i, q: u32) -> bool {
    var s = c - vec3i(dirs[q]);
    if (s.z < 0 && has_mode(MODE_SYMMETRY)) { s.z = -1 - s.z; }
    return inside_grid(s) && solid_at(s);
}

// Whether direction q arriving at a cell of the link rest list can be mirrored or come from
// outside the grid: those cells lie off the outer faces other than the floor and the symmetry
// plane and off the outlet, so only a direction arriving from below the floor row or across the
// symmetry plane can. With the direction loop unrolled this is known when the kernel is built.
fn listed_mirrorable(q: u32) -> bool { return dirs[q].y > 0.0 || dirs[q].z > 0.0; }

// The population q arriving at grid cell i streamed in place or, with `bounce`, the one cell i sent
// the other way: both sit in the same cell, the slot alone differs.
fn cell_incoming_or_bounced(q: u32, i: u32, n: NeighbourSteps, bounce: bool) -> f32 {
    let cell = select(i, neighbour_index(i, n, -vec3i(dirs[q])), kept_where_it_leaves(q));
    return group_slot_code(pop_group(q), select(opposite(q), q, step_odd() != bounce), cell) / 32768.0 + weight(q);
}

// link_source_solid for a cell of the link rest list, its source found by index steps: the source
// lies outside the grid only below the floor row and before the near face, which the symmetry
// plane mirrors.
fn listed_source_solid(c: vec3i, i: u32, n: NeighbourSteps, q: u32) -> bool {
    let e = vec3i(dirs[q]);
    let near = c.z == 0 && e.z > 0;
    let outside = (c.y == 0 && e.y > 0) || (near && !has_mode(MODE_SYMMETRY));
    return !outside && solid_cell(neighbour_index(i, n, -vec3i(e.x, e.y, select(e.z, 0, near))));
}

// The populations arriving at a cell off the outer faces: interpolated bounce-back on the links
// to the body (their bits in links, their momentum into exchange), the mirrored pull elsewhere.
// In the link pipeline the directions that cannot be mirrored find their source cell by index
// steps, as the bulk pass does.
// What the host found in the mask for a cell of the link list (LN_LINK_BITS): bit q of `solid_source`
// for a solid cell behind direction q, of `fluid_ahead` for a fluid cell ahead inside the grid.
struct KnownLinks {
    solid_source: u32,
    fluid_ahead: u32,
}

fn known_bit(bits: u32, q: u32) -> bool { return ((bits >> q) & 1u) != 0u; }

fn lean_link_pulls(c: vec3i, i: u32, m: u32, known: KnownLinks, links: ptr<function, u32>,
                   exchange: ptr<function, vec3f>) -> array<f32, 19> {
    var f: array<f32, 19>;
    let n = neighbour_steps(c);
    f[0] = model_incoming(0u, c);
    for (var q = 1u; q < 19u; q++) {
        var link = false;
        if (LN_LINK_BITS) {
            link = known_bit(known.solid_source, q);
            if (listed_mirrorable(q)) { f[q] = pull_streamed(q, c, link); }
            else { f[q] = cell_incoming_or_bounced(q, i, n, link); }
        } else if (LN_REST_LINKS && !listed_mirrorable(q)) {
            link = m >= 2u && solid_cell(neighbour_index(i, n, -vec3i(dirs[q])));
            f[q] = cell_incoming_or_bounced(q, i, n, link);
        } else if (LN_REST_LINKS) {
            link = m >= 2u && listed_source_solid(c, i, n, q);
            f[q] = pull_streamed(q, c, link);
        } else {
            link = m >= 2u && link_source_solid(c, q);
            f[q] = pull_streamed(q, c, link);
        }
        *links |= u32(link) << q;
    }
    if (*links == 0u) { return f; }
    let part = lean_part_velocity(c);
    // Written without `continue` so that the loop is unrolled and f stays out of memory.
    for (var q = 1u; q < 19u; q++) {
        if (((*links >> q) & 1u) != 0u) {
            var fluid_ahead = false;
            if (LN_LINK_BITS) {
                fluid_ahead = known_bit(known.fluid_ahead, q);
            } else {
                let ahead = c + vec3i(dirs[q]);
                fluid_ahead = inside_grid(ahead) && !solid_at(ahead);
            }
            var d = 0.5;
            if (fluid_ahead) { d = clamp(model_link(m - 2u, q), 0.001, 1.0); }
            let o = f[q];
            var a = 0.0;
            if (d < 0.5) {
                a = 2.0 * d * o + (1.0 - 2.0 * d) * cell_incoming(opposite(q), i, n);
            } else {
                a = (o + (2.0 * d - 1.0) * lean_post[(m - 2u) * 19u + q]) / (2.0 * d);
            }
            *exchange -= (a + o - 2.0 * weight(q)) * dirs[q];
            if (part.w != 0.0) {
                let moving = 6.0 * weight(q) * dot(dirs[q], part.xyz) * select(1.0, 1.0 / (2.0 * d), d >= 0.5);
                a += moving;
                *exchange -= moving * dirs[q];
            }
            f[q] = a;
        }
    }
    return f;
}

// The wall-law shear of a slip floor on a cell of its first row without links to the body.
fn lean_floor_force(f: ptr<function, array<f32, 19>>, c: vec3i, links: u32) {
    if (!(links == 0u && c.y == 0 && c.x > 0 && floor_field() >= 2u)) { return; }
    add_floor_shear(f);
}

// The wall-law shear of a slip floor added to the arrivals of a cell of its first row.
fn add_floor_shear(f: ptr<function, array<f32, 19>>) {
    let f_floor = floor_field();
    var rho = 0.0;
    var mom = vec3f(0.0);
    for (var q = 0u; q < 19u; q++) {
        rho += (*f)[q];
        mom += (*f)[q] * dirs[q];
    }
    let nu = (molecular_tau() - 0.5) / 3.0;
    let force = floor_shear(rho, mom / rho, select(0.0, inflow_speed(), f_floor == 2u), nu);
    for (var q = 0u; q < 19u; q++) { (*f)[q] += 3.0 * weight(q) * dot(dirs[q], force); }
}

fn lean_rest_cell(c: vec3i, i: u32, m: u32, known: KnownLinks) {
    // The link and the symmetry plane's rest lists hold neither solid nor border cells: those
    // paths leave their pipelines' code.
    if (LN_REST_PLAIN == 0u && !LN_REST_LINKS && m == 1u) {
        if (ln_field_step()) { fields_out[i] = pack_field(vec4f(0.0, 0.0, 0.0, 1.0)); }
        store_exchange(i, vec4f(0.0, 0.0, 0.0, molecular_tau()));
        return;
    }
    // One collision for every kind of cell: the driver would run each call of it for every cell.
    var f: array<f32, 19>;
    var exchange = vec3f(0.0);
    var links = 0u;
    var mode = 0u;
    if (LN_REST_PLAIN == 0u && !LN_REST_LINKS && ln_border(c)) {
        for (var q = 0u; q < 19u; q++) { f[q] = feq(q, 1.0, vec3f(inflow_speed(), 0.0, 0.0)); }
        mode = 1u;
    } else if (!LN_REST_LINKS && ln_outlet(c)) {
        for (var q = 0u; q < 19u; q++) {
            f[q] = model_incoming(q, c);
            if (arrives_from_plus_x(q)) { f[q] = inflow_arrival(q); }
        }
        mode = 2u;
    } else if (LN_REST_PLAIN == LN_PLAIN_SYMMETRY) {
        // Every direction by the generic pull: pulling the others by index steps, as the floor
        // row's pipeline does, left a pipeline small enough for the software driver to compile it
        // again with the step's uniform values at every dispatch.
        f[0] = model_incoming(0u, c);
        for (var q = 1u; q < 19u; q++) { f[q] = pull_mirrored(q, c); }
        lean_floor_force(&f, c, 0u);
    } else {
        f = lean_link_pulls(c, i, m, known, &links, &exchange);
        lean_floor_force(&f, c, links);
        mode = select(0u, 3u, links != 0u);
    }
    leanCollide(c, i, f, exchange, mode);
}

// Population q (e.y = 1) arriving at a cell of the floor row off the other faces from below the
// floor: a slip floor mirrors the one its row neighbour p sent down where p is fluid, any other
// floor bounces the cell's own back. pull_streamed's floor case with the face tests its list
// settles: p lies inside the grid, and the mirror crosses no second face.
fn floor_row_incoming(q: u32, i: u32, n: NeighbourSteps) -> f32 {
    let e = vec3i(dirs[q]);
    let p = neighbour_index(i, n, vec3i(-e.x, 0, -e.z));
    // Straight up, p is the listed cell itself, which is fluid.
    let mirror = floor_field() >= 2u && (q == 3u || !solid_cell(p));
    let mq = mirrored_direction(q, true, false);
    let r = select(opposite(q), mq, mirror);
    // In-place streaming keeps an odd direction at the cell it arrives at (the mirror's lies
    // below the row, wrapped like every other), an even one at the cell it leaves.
    let mirrored_cell = select(p, neighbour_index(i, n, vec3i(0, -1, 0)), (mq & 1u) == 1u);
    let bounced_cell = select(i, neighbour_index(i, n, -e), (opposite(q) & 1u) == 1u);
    let cell = select(bounced_cell, mirrored_cell, mirror);
    return group_slot_code(pop_group(q), select(opposite(r), r, step_odd()), cell) / 32768.0 + weight(q);
}

// A plain fluid cell of the floor row: the directions that cannot cross the floor are pulled by
// index steps as in the bulk pass.
fn lean_plain_rest_cell(i: u32) {
    let c = cell_coord(i);
    let n = neighbour_steps(c);
    var f: array<f32, 19>;
    for (var q = 0u; q < 19u; q++) { f[q] = cell_incoming(q, i, n); }
    f[3] = floor_row_incoming(3u, i, n);
    f[7] = floor_row_incoming(7u, i, n);
    f[10] = floor_row_incoming(10u, i, n);
    f[15] = floor_row_incoming(15u, i, n);
    f[17] = floor_row_incoming(17u, i, n);
    if (floor_field() >= 2u) { add_floor_shear(&f); }
    leanCollide(c, i, f, vec3f(0.0), 0u);
}

@compute @workgroup_size(64)
fn lean_rest(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let k = item_index(gid, nwg);
    if (k >= lean_rest_list[0]) { return; }
    let i = lean_rest_list[k + 1u];
    // The floor row's plain list holds fluid cells of the grid's own kind only.
    if (LN_REST_PLAIN == LN_PLAIN_FLOOR) {
        lean_plain_rest_cell(i);
        return;
    }
    if (LN_LINK_BITS) {
        let e = 4u * k + 1u;
        let cell = lean_rest_list[e];
        lean_rest_cell(cell_coord(cell), cell, lean_rest_list[e + 1u],
                       KnownLinks(lean_rest_list[e + 2u], lean_rest_list[e + 3u]));
        return;
    }
    if (i >= cell_count() || amr_skipped(i)) { return; }
    let c = cell_coord(i);
    // Plain fluid cells off the floor and the symmetry plane are collided by lean_bulk; colliding
    // them here as well would stream them twice in place.
    let m = mm_at(i);
    if (m == 0u && !(c.y == 0 && floor_field() != 0u) && !(c.z == 0 && has_mode(MODE_SYMMETRY))) { return; }
    lean_rest_cell(c, i, m, KnownLinks(0u, 0u));
}

@compute @workgroup_size(64)
fn lean_snap(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let k = item_index(gid, nwg);
    if (k >= lean_rest_list[0]) { return; }
    let i = lean_rest_list[k + 1u];
    if (i >= cell_count() || amr_skipped(i)) { return; }
    let m = mm_at(i);
    if (m < 2u) { return; }
    let c = cell_coord(i);
    for (var q = 0u; q < 19u; q++) { lean_post[(m - 2u) * 19u + q] = model_post(q, c); }
}
