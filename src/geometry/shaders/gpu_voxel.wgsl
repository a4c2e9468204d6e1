// Re-voxelises the window of the moving parts for one pose: moves the moving triangles,
// bins them into 4 x 4 x 4 bricks, decides which window cells are solid (parity of
// surface crossings along x, or surface marks and reach from outside), closes one-cell
// gaps, fills enclosed pockets and plants wheels on the floor; then finds the boundary
// cells and computes their links and wall normals.

struct Params {
    lo: vec4<i32>,        // box origin (global); w 1 when mirrored at z = 0
    dims: vec4<u32>,      // box size; w moving triangle count
    win_lo: vec4<u32>,    // window start (box-local); w output record count
    win_hi: vec4<u32>,    // window end, exclusive; w brick item capacity or normal slots
    bricks: vec4<u32>,    // brick grid; w brick edge (4)
    grid: vec4<u32>,      // model grid; w upstream rule
    sharp: vec4<f32>,     // sharp cosine, contact flag, plinth count, mode
    mats: array<vec4<f32>, 12>,
    plinths: array<vec4<f32>, 8>,
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read> base_tris: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read_write> cur_tris: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read_write> brick_cnt: array<atomic<u32>>;
@group(0) @binding(4) var<storage, read_write> brick_off: array<u32>;
@group(0) @binding(5) var<storage, read_write> brick_items: array<u32>;
@group(0) @binding(6) var<storage, read> col_info: array<vec4<u32>>;
@group(0) @binding(7) var<storage, read> col_vals: array<f32>;
@group(0) @binding(8) var<storage, read_write> state: array<u32>;
@group(0) @binding(9) var<storage, read> static_links: array<u32>;
@group(0) @binding(10) var<storage, read> norm_off: array<u32>;
@group(0) @binding(11) var<storage, read> norm_items: array<vec4<f32>>;
@group(0) @binding(12) var<storage, read_write> counters: array<atomic<u32>>;
@group(0) @binding(13) var<storage, read_write> out_index: array<u32>;
@group(0) @binding(14) var<storage, read_write> out_links: array<atomic<u32>>;
@group(0) @binding(15) var<storage, read_write> out_norm: array<u32>;
@group(0) @binding(16) var<storage, read_write> reach: array<u32>;

// Column offsets of the CPU's static crossings, so that both see the same line.
const EY: f32 = 1.2345e-4;
const EZ: f32 = 7.3171e-5;
const MAXV: u32 = 64u;
const NONE: u32 = 0xFFFFFFFFu;
const OVERLAP_HALF: f32 = 0.5001;

fn inv_id(gid: vec3<u32>, nwg: vec3<u32>) -> u32 {
    return gid.x + gid.y * nwg.x * 64u;
}

fn wd() -> vec3<u32> {
    return P.win_hi.xyz - P.win_lo.xyz;
}

fn window_cells() -> u32 {
    let d = wd();
    return d.x * d.y * d.z;
}

fn box_cells() -> u32 {
    return P.dims.x * P.dims.y * P.dims.z;
}

fn interior(i: u32) -> vec3<u32> {
    let d = wd();
    return P.win_lo.xyz + vec3<u32>(i % d.x, (i / d.x) % d.y, i / (d.x * d.y));
}

fn local_of(i: u32) -> vec3<u32> {
    let d = P.dims.xyz;
    return vec3<u32>(i % d.x, (i / d.x) % d.y, i / (d.x * d.y));
}

fn box_index(l: vec3<u32>) -> u32 {
    return l.x + P.dims.x * (l.y + P.dims.y * l.z);
}

fn in_box(l: vec3<i32>) -> bool {
    return all(l >= vec3<i32>(0)) && all(l < vec3<i32>(P.dims.xyz));
}

fn solid_at(g_in: vec3<i32>, which: u32) -> bool {
    var g = g_in;
    if (P.lo.w == 1 && g.z < 0) {
        g.z = -g.z - 1;
    }
    if (any(g < vec3<i32>(0)) || any(g >= vec3<i32>(P.grid.xyz))) {
        return false;
    }
    let l = g - P.lo.xyz;
    if (!in_box(l)) {
        return false;
    }
    return state[box_index(vec3<u32>(l)) + which * box_cells()] == 1u;
}

fn static_bit(i: u32) -> u32 {
    return (bitcast<u32>(col_vals[i / 32u]) >> (i % 32u)) & 1u;
}

fn brick_total() -> u32 {
    return P.bricks.x * P.bricks.y * P.bricks.z;
}

fn brick_of(p: vec3<f32>) -> vec3<u32> {
    let b = vec3<i32>(floor(p / 4.0));
    return vec3<u32>(clamp(b, vec3<i32>(0), vec3<i32>(P.bricks.xyz) - vec3<i32>(1)));
}

fn brick_id(b: vec3<u32>) -> u32 {
    return b.x + P.bricks.x * (b.y + P.bricks.y * b.z);
}

fn brick_items_end(b: u32) -> u32 {
    return min(brick_off[b + 1u], P.win_hi.w);
}

fn tri_min(t: u32) -> vec3<f32> {
    return min(min(cur_tris[3u * t].xyz, cur_tris[3u * t + 1u].xyz), cur_tris[3u * t + 2u].xyz);
}

fn tri_max(t: u32) -> vec3<f32> {
    return max(max(cur_tris[3u * t].xyz, cur_tris[3u * t + 1u].xyz), cur_tris[3u * t + 2u].xyz);
}

// Whether axis ax separates the triangle p0, p1, p2 from the cube of half size h at the
// origin.
fn separates(ax: vec3<f32>, p0: vec3<f32>, p1: vec3<f32>, p2: vec3<f32>, h: f32) -> bool {
    let d0 = dot(p0, ax);
    let d1 = dot(p1, ax);
    let d2 = dot(p2, ax);
    let r = h * (abs(ax.x) + abs(ax.y) + abs(ax.z));
    return min(min(d0, d1), d2) > r || max(max(d0, d1), d2) < -r;
}

// Whether one of the three axes made of edge e separates.
fn edge_separates(e: vec3<f32>, p0: vec3<f32>, p1: vec3<f32>, p2: vec3<f32>, h: f32) -> bool {
    return separates(vec3<f32>(0.0, -e.z, e.y), p0, p1, p2, h) || separates(vec3<f32>(e.z, 0.0, -e.x), p0, p1, p2, h) ||
           separates(vec3<f32>(-e.y, e.x, 0.0), p0, p1, p2, h);
}

// Separating-axis test of a triangle against the cube of half size h around c; touching
// counts as overlap. Written without local arrays: the software driver loses lanes of
// dynamically indexed private arrays in divergent loops.
fn tri_box(a: vec3<f32>, b: vec3<f32>, c: vec3<f32>, centre: vec3<f32>, h: f32) -> bool {
    let p0 = a - centre;
    let p1 = b - centre;
    let p2 = c - centre;
    let lo = min(min(p0, p1), p2);
    let hi = max(max(p0, p1), p2);
    if (any(lo > vec3<f32>(h)) || any(hi < vec3<f32>(-h))) {
        return false;
    }
    if (edge_separates(p1 - p0, p0, p1, p2, h) || edge_separates(p2 - p1, p0, p1, p2, h) ||
        edge_separates(p0 - p2, p0, p1, p2, h)) {
        return false;
    }
    let n = cross(p1 - p0, p2 - p1);
    return abs(dot(n, p0)) <= h * (abs(n.x) + abs(n.y) + abs(n.z));
}

// The cells from `first` to `last` (inclusive), walked with one counter: nested loops whose
// bounds differ between the invocations of a workgroup lost iterations on the software
// driver.
fn range_count(first: vec3<i32>, last: vec3<i32>) -> u32 {
    let span = max(last - first + vec3<i32>(1), vec3<i32>(0));
    return u32(span.x) * u32(span.y) * u32(span.z);
}

fn range_cell(first: vec3<i32>, last: vec3<i32>, k: u32) -> vec3<i32> {
    let span = vec3<u32>(last - first + vec3<i32>(1));
    return first + vec3<i32>(vec3<u32>(k % span.x, (k / span.x) % span.y, k / (span.x * span.y)));
}

@compute @workgroup_size(64)
fn xform(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t >= P.dims.w) {
        return;
    }
    for (var v = 0u; v < 3u; v = v + 1u) {
        let b = base_tris[3u * t + v];
        let part = u32(b.w) % 4u;
        let p = vec4<f32>(b.xyz, 1.0);
        cur_tris[3u * t + v] = vec4<f32>(dot(P.mats[3u * part], p), dot(P.mats[3u * part + 1u], p),
                                         dot(P.mats[3u * part + 2u], p), b.w);
    }
}

@compute @workgroup_size(64)
fn brick_clear(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i > brick_total()) {
        return;
    }
    atomicStore(&brick_cnt[i], 0u);
    if (i == 0u) {
        for (var k = 0u; k < 8u; k = k + 1u) {
            atomicStore(&counters[k], 0u);
        }
    }
}

@compute @workgroup_size(64)
fn brick_count(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t >= P.dims.w) {
        return;
    }
    let b0 = brick_of(tri_min(t) - vec3<f32>(2.0));
    let b1 = brick_of(tri_max(t) + vec3<f32>(2.0));
    for (var z = b0.z; z <= b1.z; z = z + 1u) {
        for (var y = b0.y; y <= b1.y; y = y + 1u) {
            for (var x = b0.x; x <= b1.x; x = x + 1u) {
                atomicAdd(&brick_cnt[brick_id(vec3<u32>(x, y, z))], 1u);
            }
        }
    }
}

var<workgroup> scan_sums: array<u32, 256>;

@compute @workgroup_size(256)
fn brick_scan(@builtin(local_invocation_index) k: u32) {
    let n = brick_total();
    let per = (n + 255u) / 256u;
    let first = min(k * per, n);
    let last = min(k * per + per, n);
    var sum = 0u;
    for (var j = first; j < last; j = j + 1u) {
        sum = sum + atomicLoad(&brick_cnt[j]);
    }
    scan_sums[k] = sum;
    workgroupBarrier();
    if (k == 0u) {
        var running = 0u;
        for (var j = 0u; j < 256u; j = j + 1u) {
            let v = scan_sums[j];
            scan_sums[j] = running;
            running = running + v;
        }
        brick_off[n] = running;
        if (running > P.win_hi.w) {
            atomicStore(&counters[2], 1u);
        }
    }
    workgroupBarrier();
    var offset = scan_sums[k];
    for (var j = first; j < last; j = j + 1u) {
        let c = atomicLoad(&brick_cnt[j]);
        brick_off[j] = offset;
        offset = offset + c;
        atomicStore(&brick_cnt[j], 0u);
    }
}

@compute @workgroup_size(64)
fn brick_fill(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t >= P.dims.w) {
        return;
    }
    let b0 = brick_of(tri_min(t) - vec3<f32>(2.0));
    let b1 = brick_of(tri_max(t) + vec3<f32>(2.0));
    for (var z = b0.z; z <= b1.z; z = z + 1u) {
        for (var y = b0.y; y <= b1.y; y = y + 1u) {
            for (var x = b0.x; x <= b1.x; x = x + 1u) {
                let b = brick_id(vec3<u32>(x, y, z));
                let slot = brick_off[b] + atomicAdd(&brick_cnt[b], 1u);
                if (slot < P.win_hi.w) {
                    brick_items[slot] = t;
                }
            }
        }
    }
}

// Parity group of a crossing: 0 for the static surface, else 1 + the closed shell of the
// moving triangle (folded into 31 groups). Each group's crossings pair up on their own, so
// shells that cut into each other (a wheel in its arch) do not cancel.
fn shell_group(t: u32) -> u32 {
    return 1u + (u32(cur_tris[3u * t].w) / 4u) % 31u;
}

@compute @workgroup_size(64)
fn parity(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let col = inv_id(gid, nwg);
    let d = wd();
    if (col >= d.y * d.z) {
        return;
    }
    let ly = P.win_lo.y + col % d.y;
    let lz = P.win_lo.z + col / d.y;
    let row = col * d.x;
    if (P.sharp.w > 1.5) {
        for (var x = 0u; x < d.x; x = x + 1u) {
            state[box_index(vec3<u32>(P.win_lo.x + x, ly, lz))] = static_bit(row + x);
        }
        return;
    }
    let cy = (f32(P.lo.y + i32(ly)) + 0.5 + EY) - f32(P.lo.y);
    let cz = (f32(P.lo.z + i32(lz)) + 0.5 + EZ) - f32(P.lo.z);

    var vals: array<f32, 64>;
    var groups: array<u32, 64>;
    var held = 0u;
    let info = col_info[col];
    for (var k = 0u; k < info.y; k = k + 1u) {
        if (held < MAXV) {
            vals[held] = col_vals[info.x + k];
            groups[held] = 0u;
            held = held + 1u;
        } else {
            atomicStore(&counters[3], 1u);
        }
    }
    let held_static = held;

    let rb = brick_of(vec3<f32>(0.0, cy, cz));
    for (var bx = 0u; bx < P.bricks.x; bx = bx + 1u) {
        let b = brick_id(vec3<u32>(bx, rb.y, rb.z));
        let end = brick_items_end(b);
        for (var j = brick_off[b]; j < end; j = j + 1u) {
            let t = brick_items[j];
            let a = cur_tris[3u * t].xyz;
            let bv = cur_tris[3u * t + 1u].xyz;
            let c = cur_tris[3u * t + 2u].xyz;
            let area = (bv.y - a.y) * (c.z - a.z) - (c.y - a.y) * (bv.z - a.z);
            if (abs(area) < 1e-12) {
                continue;
            }
            let w0 = ((bv.y - cy) * (c.z - cz) - (c.y - cy) * (bv.z - cz)) / area;
            let w1 = ((c.y - cy) * (a.z - cz) - (a.y - cy) * (c.z - cz)) / area;
            let w2 = 1.0 - w0 - w1;
            if (w0 < 0.0 || w1 < 0.0 || w2 < 0.0) {
                continue;
            }
            let x = w0 * a.x + w1 * bv.x + w2 * c.x;
            let own = u32(clamp(i32(floor(x / 4.0)), 0, i32(P.bricks.x) - 1));
            if (own != bx) {
                continue;
            }
            if (held < MAXV) {
                vals[held] = x;
                groups[held] = shell_group(t);
                held = held + 1u;
            } else {
                atomicStore(&counters[3], 1u);
            }
        }
    }

    for (var i = 1u; i < held; i = i + 1u) {
        let v = vals[i];
        let g = groups[i];
        var j = i;
        while (j > 0u && vals[j - 1u] > v) {
            vals[j] = vals[j - 1u];
            groups[j] = groups[j - 1u];
            j = j - 1u;
        }
        vals[j] = v;
        groups[j] = g;
    }

    // A group left with an odd count drops its largest crossing; the static group only
    // when nothing of it lies beyond the window.
    var odd = 0u;
    for (var i = 0u; i < held; i = i + 1u) {
        odd = odd ^ (1u << groups[i]);
    }
    odd = odd & ~1u;
    if ((info.z + held_static + info.w) % 2u == 1u && info.w == 0u && held_static > 0u) {
        odd = odd | 1u;
    }
    for (var i = held; i > 0u; i = i - 1u) {
        let bit = 1u << groups[i - 1u];
        if ((odd & bit) != 0u) {
            odd = odd & ~bit;
            groups[i - 1u] = 32u;
        }
    }

    var inside = info.z % 2u;
    var next = 0u;
    for (var x = 0u; x < d.x; x = x + 1u) {
        let edge = f32(P.win_lo.x + x) + 0.5;
        while (next < held && vals[next] <= edge) {
            if (groups[next] < 32u) {
                inside = inside ^ (1u << groups[next]);
            }
            next = next + 1u;
        }
        var s = select(0u, 1u, inside != 0u);
        if (P.sharp.w > 0.5) {
            s = s | static_bit(row + x);
        }
        state[box_index(vec3<u32>(P.win_lo.x + x, ly, lz))] = s;
    }
}

// One step of the gap rule: a fluid cell between two solid cells on some axis closes.
fn seal_step(i: u32, src: u32, dst: u32) {
    let l = interior(i);
    let bi = box_index(l);
    let v = state[bi + src * box_cells()];
    var result = v;
    if (v == 0u) {
        let g = vec3<i32>(l) + P.lo.xyz;
        let ex = vec3<i32>(1, 0, 0);
        let ey = vec3<i32>(0, 1, 0);
        let ez = vec3<i32>(0, 0, 1);
        if ((solid_at(g - ex, src) && solid_at(g + ex, src)) || (solid_at(g - ey, src) && solid_at(g + ey, src)) ||
            (solid_at(g - ez, src) && solid_at(g + ez, src))) {
            result = 1u;
        }
    }
    state[bi + dst * box_cells()] = result;
}

@compute @workgroup_size(64)
fn seal_ab(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    seal_step(i, 0u, 1u);
}

@compute @workgroup_size(64)
fn seal_ba(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    seal_step(i, 1u, 0u);
}

fn on_box_face(l: vec3<u32>) -> bool {
    return l.x == 0u || l.y == 0u || l.z == 0u || l.x + 1u == P.dims.x || l.y + 1u == P.dims.y ||
           l.z + 1u == P.dims.z;
}

@compute @workgroup_size(64)
fn pocket_init(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= box_cells()) {
        return;
    }
    reach[i] = select(0u, 1u, state[i] == 0u && on_box_face(local_of(i)));
}

// One reach step from half `src` into half `dst`: a fluid cell becomes reached when one of
// its neighbours inside the box is; the 6 face neighbours only, or all 26.
fn reach_step(i: u32, src: u32, dst: u32, faces_only: bool) {
    let n = box_cells();
    var r = reach[src * n + i];
    if (r == 0u && state[i] == 0u) {
        let l = vec3<i32>(local_of(i));
        for (var dz = -1; dz <= 1; dz = dz + 1) {
            for (var dy = -1; dy <= 1; dy = dy + 1) {
                for (var dx = -1; dx <= 1; dx = dx + 1) {
                    if (faces_only && abs(dx) + abs(dy) + abs(dz) != 1) {
                        continue;
                    }
                    let q = l + vec3<i32>(dx, dy, dz);
                    if (in_box(q) && reach[src * n + box_index(vec3<u32>(q))] == 1u) {
                        r = 1u;
                    }
                }
            }
        }
    }
    reach[dst * n + i] = r;
}

@compute @workgroup_size(64)
fn pocket_ab(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= box_cells()) {
        return;
    }
    reach_step(i, 0u, 1u, false);
}

@compute @workgroup_size(64)
fn pocket_ba(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= box_cells()) {
        return;
    }
    reach_step(i, 1u, 0u, false);
}

@compute @workgroup_size(64)
fn pocket_fill(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    let bi = box_index(interior(i));
    if (state[bi] == 0u && reach[bi] == 0u) {
        state[bi] = 1u;
    }
}

@compute @workgroup_size(64)
fn surf_mark(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    let l = interior(i);
    let bi = box_index(l);
    if (state[bi] != 0u) {
        return;
    }
    let centre = vec3<f32>(l) + vec3<f32>(0.5);
    let b = brick_id(brick_of(centre));
    let end = brick_items_end(b);
    for (var j = brick_off[b]; j < end; j = j + 1u) {
        let t = brick_items[j];
        if (tri_box(cur_tris[3u * t].xyz, cur_tris[3u * t + 1u].xyz, cur_tris[3u * t + 2u].xyz, centre, OVERLAP_HALF)) {
            state[bi] = 1u;
            return;
        }
    }
}

@compute @workgroup_size(64)
fn out6_init(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= box_cells()) {
        return;
    }
    let l = local_of(i);
    let low_z_seeds = !(P.lo.w == 1 && P.lo.z == 0);
    let seed = l.x == 0u || l.y == 0u || l.x + 1u == P.dims.x || l.y + 1u == P.dims.y || l.z + 1u == P.dims.z ||
               (l.z == 0u && low_z_seeds);
    reach[i] = select(0u, 1u, seed && state[i] == 0u);
}

@compute @workgroup_size(64)
fn out6_ab(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= box_cells()) {
        return;
    }
    reach_step(i, 0u, 1u, true);
}

@compute @workgroup_size(64)
fn out6_ba(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= box_cells()) {
        return;
    }
    reach_step(i, 1u, 0u, true);
}

// Walks a line of box cells forward, then backward: reach spreads through fluid cells and
// stops at solid ones.
fn sweep_line(start: u32, stride: u32, count: u32) {
    var carry = false;
    for (var k = 0u; k < count; k = k + 1u) {
        let i = start + k * stride;
        if (state[i] == 1u) {
            carry = false;
        } else if (reach[i] == 1u) {
            carry = true;
        } else if (carry) {
            reach[i] = 1u;
        }
    }
    carry = false;
    for (var k = count; k > 0u; k = k - 1u) {
        let i = start + (k - 1u) * stride;
        if (state[i] == 1u) {
            carry = false;
        } else if (reach[i] == 1u) {
            carry = true;
        } else if (carry) {
            reach[i] = 1u;
        }
    }
}

@compute @workgroup_size(64)
fn sweep_x(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let line = inv_id(gid, nwg);
    if (line >= P.dims.y * P.dims.z) {
        return;
    }
    sweep_line(line * P.dims.x, 1u, P.dims.x);
}

@compute @workgroup_size(64)
fn sweep_y(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let line = inv_id(gid, nwg);
    if (line >= P.dims.x * P.dims.z) {
        return;
    }
    let x = line % P.dims.x;
    let z = line / P.dims.x;
    sweep_line(x + P.dims.x * P.dims.y * z, P.dims.x, P.dims.y);
}

@compute @workgroup_size(64)
fn sweep_z(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let line = inv_id(gid, nwg);
    if (line >= P.dims.x * P.dims.y) {
        return;
    }
    sweep_line(line, P.dims.x * P.dims.y, P.dims.z);
}

@compute @workgroup_size(64)
fn pocket_diag(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= box_cells()) {
        return;
    }
    reach_step(i, 0u, 0u, false);
}

@compute @workgroup_size(64)
fn surf_tri(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t >= P.dims.w) {
        return;
    }
    let a = cur_tris[3u * t].xyz;
    let b = cur_tris[3u * t + 1u].xyz;
    let c = cur_tris[3u * t + 2u].xyz;
    let first = max(vec3<i32>(floor(min(min(a, b), c) - vec3<f32>(0.001))), vec3<i32>(P.win_lo.xyz));
    let last = min(vec3<i32>(floor(max(max(a, b), c) + vec3<f32>(0.001))), vec3<i32>(P.win_hi.xyz) - vec3<i32>(1));
    for (var k = 0u; k < range_count(first, last); k = k + 1u) {
        let l = vec3<u32>(range_cell(first, last, k));
        if (tri_box(a, b, c, vec3<f32>(l) + vec3<f32>(0.5), OVERLAP_HALF)) {
            state[box_index(l)] = 1u;
        }
    }
}

// The floor passes act only on a window that stands on the floor and is 3 or more rows high.
fn window_on_floor() -> bool {
    return P.lo.y + i32(P.win_lo.y) == 0 && wd().y >= 3u;
}

fn floor_column_cell(col: u32, row: u32) -> u32 {
    let d = wd();
    return box_index(vec3<u32>(P.win_lo.x + col % d.x, P.win_lo.y + row, P.win_lo.z + col / d.x));
}

fn first_solid(col: u32) -> i32 {
    for (var r = 0u; r < 3u; r = r + 1u) {
        if (state[floor_column_cell(col, r)] == 1u) {
            return i32(r);
        }
    }
    return -1;
}

fn fill_below(col: u32, top: i32) {
    for (var r = 0; r < top; r = r + 1) {
        state[floor_column_cell(col, u32(r))] = 1u;
    }
}

fn floor_columns() -> u32 {
    let d = wd();
    return d.x * d.z;
}

@compute @workgroup_size(64)
fn plinths_fill(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let col = inv_id(gid, nwg);
    if (col >= floor_columns() || !window_on_floor()) {
        return;
    }
    let d = wd();
    let gx = f32(P.lo.x + i32(P.win_lo.x + col % d.x)) + 0.5;
    let gz = f32(P.lo.z + i32(P.win_lo.z + col / d.x)) + 0.5;
    let fs = first_solid(col);
    let count = u32(P.sharp.z);
    for (var k = 0u; k < count; k = k + 1u) {
        let pl = P.plinths[k];
        if (abs(gz - pl.y) <= pl.w && abs(gx - pl.x) <= pl.z && fs > 0) {
            fill_below(col, fs);
        }
    }
}

fn contact_active() -> bool {
    return P.sharp.y > 0.5 && window_on_floor();
}

@compute @workgroup_size(64)
fn contact_init(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let col = inv_id(gid, nwg);
    if (col >= floor_columns() || !contact_active()) {
        return;
    }
    let v = select(NONE, 0u, first_solid(col) == 0);
    reach[col] = v;
    reach[floor_columns() + col] = v;
}

// Distance in columns from a touching column, at most 8, from half `src` into half `dst`.
fn contact_step(col: u32, src: u32, dst: u32) {
    let n = floor_columns();
    let v = reach[src * n + col];
    var result = v;
    if (v == NONE && first_solid(col) >= 1) {
        let d = wd();
        let x = col % d.x;
        let z = col / d.x;
        var best = NONE;
        var neighbours = array<vec2<i32>, 4>(vec2<i32>(1, 0), vec2<i32>(-1, 0), vec2<i32>(0, 1), vec2<i32>(0, -1));
        for (var k = 0u; k < 4u; k = k + 1u) {
            let q = vec2<i32>(i32(x), i32(z)) + neighbours[k];
            if (q.x < 0 || q.y < 0 || q.x >= i32(d.x) || q.y >= i32(d.z)) {
                continue;
            }
            let nv = reach[src * n + u32(q.x) + d.x * u32(q.y)];
            if (nv != NONE && nv + 1u <= 8u) {
                best = min(best, nv + 1u);
            }
        }
        result = best;
    }
    reach[dst * n + col] = result;
}

@compute @workgroup_size(64)
fn contact_ab(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let col = inv_id(gid, nwg);
    if (col >= floor_columns() || !contact_active()) {
        return;
    }
    contact_step(col, 0u, 1u);
}

@compute @workgroup_size(64)
fn contact_ba(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let col = inv_id(gid, nwg);
    if (col >= floor_columns() || !contact_active()) {
        return;
    }
    contact_step(col, 1u, 0u);
}

@compute @workgroup_size(64)
fn contact_fill(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let col = inv_id(gid, nwg);
    if (col >= floor_columns() || !contact_active()) {
        return;
    }
    let d = reach[col];
    let fs = first_solid(col);
    if (d != NONE && d != 0u && fs > 0) {
        fill_below(col, fs);
    }
}

// Boundary cells, their links and wall normals.

// The 27 lattice directions: 0 to 18 in the D3Q19 order, then the eight corners.
const DIRS = array<vec3<i32>, 27>(
    vec3<i32>(0, 0, 0), vec3<i32>(1, 0, 0), vec3<i32>(-1, 0, 0), vec3<i32>(0, 1, 0), vec3<i32>(0, -1, 0),
    vec3<i32>(0, 0, 1), vec3<i32>(0, 0, -1), vec3<i32>(1, 1, 0), vec3<i32>(-1, -1, 0), vec3<i32>(1, -1, 0),
    vec3<i32>(-1, 1, 0), vec3<i32>(1, 0, 1), vec3<i32>(-1, 0, -1), vec3<i32>(1, 0, -1), vec3<i32>(-1, 0, 1),
    vec3<i32>(0, 1, 1), vec3<i32>(0, -1, -1), vec3<i32>(0, 1, -1), vec3<i32>(0, -1, 1), vec3<i32>(1, 1, 1),
    vec3<i32>(-1, -1, -1), vec3<i32>(1, 1, -1), vec3<i32>(-1, -1, 1), vec3<i32>(1, -1, 1), vec3<i32>(-1, 1, -1),
    vec3<i32>(-1, 1, 1), vec3<i32>(1, -1, -1));

const NO_CODE: u32 = 0xFFFFu;
const TRI_KEY: u32 = 0x40000000u;

fn global_of(l: vec3<u32>) -> vec3<i32> {
    return vec3<i32>(l) + P.lo.xyz;
}

fn is_boundary(l: vec3<u32>) -> bool {
    if (state[box_index(l)] == 1u) {
        return false;
    }
    let g = global_of(l);
    for (var q = 1u; q < 27u; q = q + 1u) {
        if (solid_at(g + DIRS[q], 0u)) {
            return true;
        }
    }
    return false;
}

// The link q of cell g leads into its solid neighbour g - e; below the mirror plane only
// the first layer counts.
fn has_link(g: vec3<i32>, q: u32) -> bool {
    let s = g - DIRS[q];
    var low_z = 0;
    if (P.lo.w == 1) {
        low_z = -1;
    }
    return s.z >= low_z && solid_at(s, 0u);
}

@compute @workgroup_size(64)
fn walls(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    out_index[i] = NONE;
    if (!is_boundary(interior(i))) {
        return;
    }
    atomicAdd(&counters[0], 1u);
    out_index[i] = i;
    if (P.sharp.w > 2.5) {
        let slot = atomicAdd(&counters[4], 1u);
        if (slot < P.win_hi.w) {
            out_norm[i] = slot;
        } else {
            atomicStore(&counters[1], 1u);
            out_norm[i] = NONE;
        }
    }
}

// Fraction of the segment o .. o + d where it meets the triangle, or 1e30 for none.
fn segment_tri(a: vec3<f32>, b: vec3<f32>, c: vec3<f32>, o: vec3<f32>, d: vec3<f32>) -> f32 {
    let e1 = b - a;
    let e2 = c - a;
    let p = cross(d, e2);
    let det = dot(e1, p);
    if (abs(det) < 1e-12) {
        return 1e30;
    }
    let inv = 1.0 / det;
    let s = o - a;
    let u = dot(s, p) * inv;
    if (u < 0.0 || u > 1.0) {
        return 1e30;
    }
    let qv = cross(s, e1);
    let w = dot(d, qv) * inv;
    if (w < 0.0 || u + w > 1.0) {
        return 1e30;
    }
    let t = dot(e2, qv) * inv;
    if (t < 0.0 || t > 1.0) {
        return 1e30;
    }
    return t;
}

fn link_byte(t: f32, cap: u32) -> u32 {
    return min(u32(floor(clamp(t, 0.002, 1.0) * 256.0)), cap);
}

fn static_code(i: u32, q: u32) -> u32 {
    return (static_links[14u * i + q / 2u] >> (16u * (q % 2u))) & 0xFFFFu;
}

fn brick_at(l: vec3<u32>) -> u32 {
    return brick_id(brick_of(vec3<f32>(l) + vec3<f32>(0.5)));
}

// Nearest moving surface along link q from the cell centre, over the triangles of the
// centre's brick, as a link code.
fn moving_code(l: vec3<u32>, q: u32) -> u32 {
    let c = vec3<f32>(l) + vec3<f32>(0.5);
    let d = -vec3<f32>(DIRS[q]);
    let b = brick_at(l);
    let end = brick_items_end(b);
    var best = 1e30;
    for (var j = brick_off[b]; j < end; j = j + 1u) {
        let t = brick_items[j];
        best = min(best, segment_tri(cur_tris[3u * t].xyz, cur_tris[3u * t + 1u].xyz, cur_tris[3u * t + 2u].xyz, c, d));
    }
    if (best < 1e29) {
        return link_byte(best, 255u);
    }
    return NO_CODE;
}

fn store_link_bytes(i: u32, l: vec3<u32>, tri_mode: bool) {
    let g = global_of(l);
    var words = array<u32, 7>(0u, 0u, 0u, 0u, 0u, 0u, 0u);
    for (var q = 0u; q < 27u; q = q + 1u) {
        var byte = 127u;
        if (q > 0u && has_link(g, q)) {
            var moving = NO_CODE;
            if (tri_mode) {
                let left = (atomicLoad(&out_links[7u * i + q / 4u]) >> (8u * (q % 4u))) & 0xFFu;
                if (left < 255u) {
                    moving = left;
                }
            } else {
                moving = moving_code(l, q);
            }
            let code = min(static_code(i, q), moving);
            byte = select(code, 128u, code == NO_CODE);
        }
        words[q / 4u] = words[q / 4u] | (byte << (8u * (q % 4u)));
    }
    for (var k = 0u; k < 7u; k = k + 1u) {
        atomicStore(&out_links[7u * i + k], words[k]);
    }
}

@compute @workgroup_size(64)
fn links(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= P.win_lo.w || i >= window_cells() || out_index[i] == NONE) {
        return;
    }
    store_link_bytes(i, interior(i), P.sharp.w > 2.5);
}

// Distance from p to the nearest point of the triangle, by its vertex, edge and face regions.
fn pt_tri_dist(p: vec3<f32>, a: vec3<f32>, b: vec3<f32>, c: vec3<f32>) -> f32 {
    let ab = b - a;
    let ac = c - a;
    let ap = p - a;
    let d1 = dot(ab, ap);
    let d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) {
        return length(p - a);
    }
    let bp = p - b;
    let d3 = dot(ab, bp);
    let d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) {
        return length(p - b);
    }
    let vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
        return length(p - (a + ab * (d1 / (d1 - d3))));
    }
    let cp = p - c;
    let d5 = dot(ab, cp);
    let d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) {
        return length(p - c);
    }
    let vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
        return length(p - (a + ac * (d2 / (d2 - d6))));
    }
    let va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        let w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return length(p - (b + (c - b) * w));
    }
    let denom = 1.0 / (vc + (va + vb));
    return length(p - (a + ab * (vb * denom) + ac * (vc * denom)));
}

// Direction from the solid towards the fluid around cell g, or zero.
fn solid_gradient(g: vec3<i32>) -> vec3<f32> {
    var gr = vec3<f32>(0.0);
    for (var dz = -2; dz <= 2; dz = dz + 1) {
        for (var dy = -2; dy <= 2; dy = dy + 1) {
            for (var dx = -2; dx <= 2; dx = dx + 1) {
                let o = vec3<i32>(dx, dy, dz);
                let r2 = dx * dx + dy * dy + dz * dz;
                if (r2 == 0 || r2 > 8 || !solid_at(g + o, 0u)) {
                    continue;
                }
                gr = gr - vec3<f32>(o) / f32(r2);
            }
        }
    }
    let n = length(gr);
    if (n > 0.0) {
        return gr / n;
    }
    return vec3<f32>(0.0);
}

fn orient_sign(n: vec3<f32>, grad: vec3<f32>) -> f32 {
    return select(1.0, -1.0, dot(n, grad) < 0.0);
}

// Unnormalised normal n of moving triangle t when it is a surface item of the cell with
// centre c (w = 1), else w = 0.
fn tri_item(t: u32, c: vec3<f32>) -> vec4<f32> {
    let a = cur_tris[3u * t].xyz;
    let b = cur_tris[3u * t + 1u].xyz;
    let v = cur_tris[3u * t + 2u].xyz;
    let n = cross(b - a, v - a);
    if (length(n) < 1e-12 || pt_tri_dist(c, a, b, v) > 1.5) {
        return vec4<f32>(0.0);
    }
    return vec4<f32>(n, 1.0);
}

// The surface items of one boundary cell: its static normal items and the moving
// triangles of the brick that holds its centre.
struct CellItems {
    centre: vec3<f32>,
    grad: vec3<f32>,
    static_first: u32,
    static_end: u32,
    brick_first: u32,
    brick_end: u32,
}

// The item with the smallest cosine of its oriented unit normal with r; ties go to the
// smaller key (static items first, then lower triangle numbers). w holds the cosine.
fn least_aligned(items: CellItems, r: vec3<f32>) -> vec4<f32> {
    var best = vec4<f32>(0.0, 0.0, 0.0, 1e30);
    var best_key = NONE;
    for (var j = items.static_first; j < items.static_end; j = j + 1u) {
        let u0 = norm_items[2u * j].xyz;
        let u = orient_sign(u0, items.grad) * u0;
        let cs = dot(u, r);
        if (cs < best.w || (cs == best.w && j < best_key)) {
            best = vec4<f32>(u, cs);
            best_key = j;
        }
    }
    for (var k = items.brick_first; k < items.brick_end; k = k + 1u) {
        let t = brick_items[k];
        let it = tri_item(t, items.centre);
        if (it.w == 0.0) {
            continue;
        }
        let u = orient_sign(it.xyz, items.grad) * normalize(it.xyz);
        let cs = dot(u, r);
        let key = TRI_KEY + t;
        if (cs < best.w || (cs == best.w && key < best_key)) {
            best = vec4<f32>(u, cs);
            best_key = key;
        }
    }
    return best;
}

// Whether some item's oriented unit normal lies across d (|cos| > 0.5).
fn any_across(items: CellItems, d: vec3<f32>) -> bool {
    for (var j = items.static_first; j < items.static_end; j = j + 1u) {
        if (abs(dot(norm_items[2u * j].xyz, d)) > 0.5) {
            return true;
        }
    }
    for (var k = items.brick_first; k < items.brick_end; k = k + 1u) {
        let it = tri_item(brick_items[k], items.centre);
        if (it.w != 0.0 && abs(dot(normalize(it.xyz), d)) > 0.5) {
            return true;
        }
    }
    return false;
}

// Whether the upstream rule keeps the sharp edge between faces a and b off.
fn upstream_off(a: vec3<f32>, b: vec3<f32>) -> bool {
    if (P.grid.w == 2u) {
        return (a.x < -0.9 && abs(b.x) < 0.3) || (b.x < -0.9 && abs(a.x) < 0.3);
    }
    if (P.grid.w == 1u) {
        return a.x < -0.5 || b.x < -0.5;
    }
    return false;
}

fn pack_byte(v: f32) -> u32 {
    let s = clamp(v, -1.0, 1.0) * 127.0;
    let f = floor(s);
    let r = select(f, f + 1.0, s - f >= 0.5);
    return bitcast<u32>(i32(r)) & 0xFFu;
}

fn packed(d: vec3<f32>) -> u32 {
    return pack_byte(d.x) | (pack_byte(d.y) << 8u) | (pack_byte(d.z) << 16u);
}

@compute @workgroup_size(64)
fn normals(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= P.win_lo.w || i >= window_cells() || out_index[i] == NONE) {
        return;
    }
    let l = interior(i);
    var items: CellItems;
    items.centre = vec3<f32>(l) + vec3<f32>(0.5);
    items.grad = solid_gradient(global_of(l));
    items.static_first = norm_off[i];
    items.static_end = norm_off[i + 1u];
    let b = brick_at(l);
    items.brick_first = brick_off[b];
    items.brick_end = brick_items_end(b);

    var sum = vec3<f32>(0.0);
    var count = items.static_end - items.static_first;
    for (var j = items.static_first; j < items.static_end; j = j + 1u) {
        sum = sum + orient_sign(norm_items[2u * j].xyz, items.grad) * norm_items[2u * j + 1u].xyz;
    }
    for (var k = items.brick_first; k < items.brick_end; k = k + 1u) {
        let it = tri_item(brick_items[k], items.centre);
        if (it.w != 0.0) {
            sum = sum + orient_sign(it.xyz, items.grad) * it.xyz;
            count = count + 1u;
        }
    }
    let size = length(sum);
    var direction = items.grad;
    if (size > 0.0) {
        direction = sum / size;
    }
    var wall = 0u;
    if (size > 0.0 && count > 0u) {
        let a = least_aligned(items, direction);
        if (a.w < P.sharp.x) {
            let bn = least_aligned(items, a.xyz);
            if (!upstream_off(a.xyz, bn.xyz)) {
                wall = 127u;
                let e = cross(a.xyz, bn.xyz);
                direction = vec3<f32>(0.0);
                if (length(e) > 0.2) {
                    direction = e / length(e);
                }
                if (any_across(items, direction)) {
                    direction = vec3<f32>(0.0);
                }
            }
        }
    }
    out_norm[i] = packed(direction) | (wall << 24u);
}

// Tri mode: each moving triangle visits the cells near it and leaves its link bytes and
// normal evidence through atomic operations, so that no brick lists are needed.

// Units of the fixed-point normal sums, chosen at build so that the sum over every moving
// triangle cannot reach 2^31.
override NRM_SCALE: f32 = 65536.0;

// Words of normal scratch per normal slot, in brick_cnt.
const SCRATCH: u32 = 20u;
const NO_LINK: u32 = 255u;

fn window_index(l: vec3<u32>) -> u32 {
    let d = wd();
    let r = l - P.win_lo.xyz;
    return r.x + d.x * (r.y + d.y * r.z);
}

fn in_window(l: vec3<i32>) -> bool {
    return all(l >= vec3<i32>(P.win_lo.xyz)) && all(l < vec3<i32>(P.win_hi.xyz));
}

// Lowers byte q of record i to `byte`; a byte is never raised, whatever the order of the
// triangles that meet on the word.
fn lower_link_byte(i: u32, q: u32, byte: u32) {
    let k = 7u * i + q / 4u;
    let shift = 8u * (q % 4u);
    var old = atomicLoad(&out_links[k]);
    var done = ((old >> shift) & 0xFFu) <= byte;
    while (!done) {
        let r = atomicCompareExchangeWeak(&out_links[k], old, (old & ~(0xFFu << shift)) | (byte << shift));
        old = r.old_value;
        done = r.exchanged || ((old >> shift) & 0xFFu) <= byte;
    }
}

@compute @workgroup_size(64)
fn link_init(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= P.win_lo.w || i >= window_cells() || out_index[i] == NONE) {
        return;
    }
    for (var k = 0u; k < 7u; k = k + 1u) {
        atomicStore(&out_links[7u * i + k], NONE);
    }
}

// Link q of cell c, when c is a boundary cell of the window with that link, takes the
// triangle's crossing along it.
fn try_link(c: vec3<i32>, q: u32, a: vec3<f32>, b: vec3<f32>, v: vec3<f32>) {
    if (in_window(c)) {
        let l = vec3<u32>(c);
        let i = window_index(l);
        if (i < P.win_lo.w && out_index[i] != NONE && has_link(global_of(l), q)) {
            let t = segment_tri(a, b, v, vec3<f32>(c) + vec3<f32>(0.5), -vec3<f32>(DIRS[q]));
            if (t < 1e29) {
                lower_link_byte(i, q, link_byte(t, NO_LINK - 1u));
            }
        }
    }
}

@compute @workgroup_size(64)
fn link_tri(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t >= P.dims.w) {
        return;
    }
    let a = cur_tris[3u * t].xyz;
    let b = cur_tris[3u * t + 1u].xyz;
    let v = cur_tris[3u * t + 2u].xyz;
    // Below the mirror plane, the image cells still reach links of the first layer.
    var zlo = 0;
    if (P.lo.w == 1 && P.lo.z == 0) {
        zlo = -1;
    }
    let first = max(vec3<i32>(floor(min(min(a, b), v) - vec3<f32>(0.001))), vec3<i32>(0, 0, zlo));
    let last = min(vec3<i32>(floor(max(max(a, b), v) + vec3<f32>(0.001))), vec3<i32>(P.dims.xyz) - vec3<i32>(1));
    for (var k = 0u; k < range_count(first, last); k = k + 1u) {
        let l = range_cell(first, last, k);
        if (tri_box(a, b, v, vec3<f32>(l) + vec3<f32>(0.5), OVERLAP_HALF)) {
            for (var q = 1u; q < 27u; q = q + 1u) {
                try_link(l, q, a, b, v);
                try_link(l + DIRS[q], q, a, b, v);
            }
        }
    }
}

fn scratch(w: u32, f: u32) -> u32 {
    return atomicLoad(&brick_cnt[SCRATCH * w + f]);
}

fn scratch_set(w: u32, f: u32, v: u32) {
    atomicStore(&brick_cnt[SCRATCH * w + f], v);
}

fn scratch_vec(w: u32, f: u32) -> vec3<f32> {
    return vec3<f32>(bitcast<f32>(scratch(w, f)), bitcast<f32>(scratch(w, f + 1u)), bitcast<f32>(scratch(w, f + 2u)));
}

fn scratch_set_vec(w: u32, f: u32, v: vec3<f32>) {
    scratch_set(w, f, bitcast<u32>(v.x));
    scratch_set(w, f + 1u, bitcast<u32>(v.y));
    scratch_set(w, f + 2u, bitcast<u32>(v.z));
}

// The normal slot of window cell i: its out_norm word while that still holds the slot
// that walls gave it, else NONE.
fn normal_slot(i: u32) -> u32 {
    if (i >= P.win_lo.w || out_index[i] == NONE) {
        return NONE;
    }
    let s = out_norm[i];
    return select(NONE, s, s < P.win_hi.w);
}

// 24-bit key of a cosine: an atomic minimum over the keys finds the smallest cosine.
fn qd(d: f32) -> u32 {
    return u32(clamp((d + 1.0) / 2.0, 0.0, 1.0) * 16777215.0);
}

fn tri_normal(t: u32) -> vec3<f32> {
    let a = cur_tris[3u * t].xyz;
    return cross(cur_tris[3u * t + 1u].xyz - a, cur_tris[3u * t + 2u].xyz - a);
}

fn oriented_unit(n: vec3<f32>, grad: vec3<f32>) -> vec3<f32> {
    return orient_sign(n, grad) * n / max(length(n), 1e-30);
}

fn static_unit(j: u32, grad: vec3<f32>) -> vec3<f32> {
    let u0 = norm_items[2u * j].xyz;
    return orient_sign(u0, grad) * u0;
}

// The static item of cell i with the smallest key of its cosine with r (the first of equal
// keys): x key, y item; both NONE without static items.
fn least_static(i: u32, grad: vec3<f32>, r: vec3<f32>) -> vec2<u32> {
    var best = vec2<u32>(NONE, NONE);
    for (var j = norm_off[i]; j < norm_off[i + 1u]; j = j + 1u) {
        let k = qd(dot(static_unit(j, grad), r));
        if (k < best.x) {
            best = vec2<u32>(k, j);
        }
    }
    return best;
}

// A stage starts from its best static item: its key and index in the static words, its key
// as the smallest key so far.
fn open_stage(w: u32, key_word: u32, static_key_word: u32, best: vec2<u32>) {
    scratch_set(w, static_key_word, best.x);
    scratch_set(w, static_key_word + 1u, best.y);
    scratch_set(w, key_word, best.x);
}

// The item chosen at a stage: the static item when its key equals the smallest key (a
// static item wins a tie), else the best triangle; NONE when there is none.
fn stage_choice(w: u32, key_word: u32, tri_word: u32, static_key_word: u32) -> u32 {
    let key = scratch(w, key_word);
    if (key != NONE && scratch(w, static_key_word) == key) {
        return scratch(w, static_key_word + 1u);
    }
    return scratch(w, tri_word);
}

fn item_unit(item: u32, grad: vec3<f32>) -> vec3<f32> {
    if (item >= TRI_KEY) {
        return oriented_unit(tri_normal(item - TRI_KEY), grad);
    }
    return static_unit(item, grad);
}

const VISIT_SUM: u32 = 0u;
const VISIT_MIN1: u32 = 1u;
const VISIT_IDX1: u32 = 2u;
const VISIT_MIN2: u32 = 3u;
const VISIT_IDX2: u32 = 4u;
const VISIT_BIG: u32 = 5u;

// What triangle t with normal n leaves in the scratch of slot w in the pass `kind`.
fn visit_cell(t: u32, n: vec3<f32>, w: u32, kind: u32) {
    let base = SCRATCH * w;
    let grad = scratch_vec(w, 0u);
    let flags = scratch(w, 15u);
    if (kind == VISIT_SUM) {
        let c = orient_sign(n, grad) * n * NRM_SCALE;
        atomicAdd(&brick_cnt[base + 3u], bitcast<u32>(i32(round(c.x))));
        atomicAdd(&brick_cnt[base + 4u], bitcast<u32>(i32(round(c.y))));
        atomicAdd(&brick_cnt[base + 5u], bitcast<u32>(i32(round(c.z))));
        atomicAdd(&brick_cnt[base + 6u], 1u);
        return;
    }
    let u = oriented_unit(n, grad);
    let r = scratch_vec(w, 7u);
    if (kind == VISIT_BIG) {
        if ((flags & 4u) != 0u && abs(dot(u, r)) > 0.5) {
            atomicOr(&brick_cnt[base + 14u], 1u);
        }
        return;
    }
    let second = kind == VISIT_MIN2 || kind == VISIT_IDX2;
    let flag = select(1u, 2u, second);
    let key_word = select(10u, 12u, second);
    if ((flags & flag) == 0u) {
        return;
    }
    let k = qd(dot(u, r));
    if (kind == VISIT_MIN1 || kind == VISIT_MIN2) {
        atomicMin(&brick_cnt[base + key_word], k);
    } else if (k == scratch(w, key_word)) {
        atomicMin(&brick_cnt[base + key_word + 1u], TRI_KEY + t);
    }
}

// Visits the window cells with a normal slot whose centre lies within 1.5 of triangle t;
// false when the triangle is skipped or visits none.
fn visit_triangle(t: u32, kind: u32) -> bool {
    let a = cur_tris[3u * t].xyz;
    let b = cur_tris[3u * t + 1u].xyz;
    let v = cur_tris[3u * t + 2u].xyz;
    let n = cross(b - a, v - a);
    if (length(n) < 1e-12 || cur_tris[3u * t].w < 0.0) {
        return false;
    }
    let first = max(vec3<i32>(floor(min(min(a, b), v) - vec3<f32>(1.5))), vec3<i32>(P.win_lo.xyz));
    let last = min(vec3<i32>(floor(max(max(a, b), v) + vec3<f32>(1.5))), vec3<i32>(P.win_hi.xyz) - vec3<i32>(1));
    var visited = false;
    for (var k = 0u; k < range_count(first, last); k = k + 1u) {
        let l = vec3<u32>(range_cell(first, last, k));
        let w = normal_slot(window_index(l));
        if (w != NONE && pt_tri_dist(vec3<f32>(l) + vec3<f32>(0.5), a, b, v) <= 1.5) {
            visited = true;
            visit_cell(t, n, w, kind);
        }
    }
    return visited;
}

@compute @workgroup_size(64)
fn nrm_grad(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    let w = normal_slot(i);
    if (w == NONE) {
        return;
    }
    scratch_set_vec(w, 0u, solid_gradient(global_of(interior(i))));
    for (var f = 3u; f < 20u; f = f + 1u) {
        scratch_set(w, f, select(0u, NONE, (f >= 10u && f <= 13u) || f >= 16u));
    }
}

@compute @workgroup_size(64)
fn nrm_sum(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t >= P.dims.w) {
        return;
    }
    if (!visit_triangle(t, VISIT_SUM)) {
        cur_tris[3u * t].w = -1.0;
    }
}

@compute @workgroup_size(64)
fn nrm_mid(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    let w = normal_slot(i);
    if (w == NONE) {
        return;
    }
    let grad = scratch_vec(w, 0u);
    var sum = vec3<f32>(f32(bitcast<i32>(scratch(w, 3u))), f32(bitcast<i32>(scratch(w, 4u))),
                        f32(bitcast<i32>(scratch(w, 5u)))) / NRM_SCALE;
    for (var j = norm_off[i]; j < norm_off[i + 1u]; j = j + 1u) {
        sum = sum + orient_sign(norm_items[2u * j].xyz, grad) * norm_items[2u * j + 1u].xyz;
    }
    let count = scratch(w, 6u) + (norm_off[i + 1u] - norm_off[i]);
    let size = length(sum);
    var smooth = grad;
    if (size > 0.0) {
        smooth = sum / size;
    }
    scratch_set_vec(w, 3u, smooth);
    scratch_set_vec(w, 7u, smooth);
    if (size > 0.0 && count > 0u) {
        scratch_set(w, 15u, 1u);
        open_stage(w, 10u, 16u, least_static(i, grad, smooth));
    }
}

@compute @workgroup_size(64)
fn nrm_min1(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t < P.dims.w) {
        visit_triangle(t, VISIT_MIN1);
    }
}

@compute @workgroup_size(64)
fn nrm_idx1(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t < P.dims.w) {
        visit_triangle(t, VISIT_IDX1);
    }
}

@compute @workgroup_size(64)
fn nrm_a(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    let w = normal_slot(i);
    if (w == NONE || (scratch(w, 15u) & 1u) == 0u) {
        return;
    }
    let item = stage_choice(w, 10u, 11u, 16u);
    if (item == NONE || scratch(w, 10u) >= qd(P.sharp.x)) {
        return;
    }
    let grad = scratch_vec(w, 0u);
    let a = item_unit(item, grad);
    scratch_set_vec(w, 7u, a);
    scratch_set(w, 15u, 3u);
    open_stage(w, 12u, 18u, least_static(i, grad, a));
}

@compute @workgroup_size(64)
fn nrm_min2(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t < P.dims.w) {
        visit_triangle(t, VISIT_MIN2);
    }
}

@compute @workgroup_size(64)
fn nrm_idx2(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t < P.dims.w) {
        visit_triangle(t, VISIT_IDX2);
    }
}

@compute @workgroup_size(64)
fn nrm_b(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= window_cells()) {
        return;
    }
    let w = normal_slot(i);
    if (w == NONE || (scratch(w, 15u) & 2u) == 0u) {
        return;
    }
    let item = stage_choice(w, 12u, 13u, 18u);
    if (item == NONE) {
        return;
    }
    let grad = scratch_vec(w, 0u);
    let a = scratch_vec(w, 7u);
    let b = item_unit(item, grad);
    if (upstream_off(a, b)) {
        scratch_set(w, 15u, 1u | 16u);
        return;
    }
    let e = cross(a, b);
    if (length(e) <= 0.2) {
        scratch_set(w, 15u, 1u | 2u | 8u);
        return;
    }
    let d = e / length(e);
    scratch_set_vec(w, 7u, d);
    scratch_set(w, 15u, 1u | 2u | 4u | 8u);
    for (var j = norm_off[i]; j < norm_off[i + 1u]; j = j + 1u) {
        if (abs(dot(norm_items[2u * j].xyz, d)) > 0.5) {
            scratch_set(w, 14u, 1u);
        }
    }
}

@compute @workgroup_size(64)
fn nrm_big(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let t = inv_id(gid, nwg);
    if (t < P.dims.w) {
        visit_triangle(t, VISIT_BIG);
    }
}

@compute @workgroup_size(64)
fn nrm_write(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = inv_id(gid, nwg);
    if (i >= P.win_lo.w || i >= window_cells() || out_index[i] == NONE) {
        return;
    }
    let w = normal_slot(i);
    if (w == NONE) {
        out_norm[i] = 0u;
        return;
    }
    var direction = scratch_vec(w, 3u);
    var wall = 0u;
    let flags = scratch(w, 15u);
    if ((flags & 8u) != 0u) {
        wall = 127u;
        direction = vec3<f32>(0.0);
        if ((flags & 4u) != 0u && scratch(w, 14u) == 0u) {
            direction = scratch_vec(w, 7u);
        }
    }
    out_norm[i] = packed(direction) | (wall << 24u);
}
