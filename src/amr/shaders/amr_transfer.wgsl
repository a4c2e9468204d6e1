enable f16;

// Transfers between a level and the finer box refined inside it. One uniform block per
// kernel variant says where the box lies, where the coupling buffer's regions start and
// which variant to run. Populations are residual codes (f - w_q) * 32768 in 16-bit storage.

struct AmrConfig {
    parent: vec4<u32>,
    lower: vec4<u32>,
    size: vec4<u32>,
    fine: vec4<u32>,
    offsets: vec4<u32>,
    flags: vec4<u32>,
}

@group(0) @binding(2) var<uniform> amr: AmrConfig;
@group(0) @binding(3) var<storage, read_write> parent_pops: array<f16>;
@group(0) @binding(10) var<storage, read_write> parent_pops_b: array<f16>;
@group(0) @binding(11) var<storage, read_write> parent_pops_c: array<f16>;
@group(0) @binding(4) var<storage, read_write> parent_fields: array<vec2<u32>>;
@group(0) @binding(5) var<storage, read_write> fine_pops: array<f16>;
@group(0) @binding(12) var<storage, read_write> fine_pops_b: array<f16>;
@group(0) @binding(13) var<storage, read_write> fine_pops_c: array<f16>;
@group(0) @binding(6) var<storage, read_write> fine_fields: array<vec2<u32>>;
@group(0) @binding(7) var<storage, read_write> mom: array<f32>;
@group(0) @binding(8) var<storage, read> fine_mask: array<u32>;
@group(0) @binding(9) var<storage, read> parent_mask: array<u32>;
@group(0) @binding(14) var<storage, read_write> amr_parent_ghost: array<f16>;
@group(0) @binding(15) var<storage, read_write> amr_fine_ghost: array<f16>;

const dirs = array<vec3<f32>, 19>(
    vec3<f32>(0.0, 0.0, 0.0),
    vec3<f32>(1.0, 0.0, 0.0), vec3<f32>(-1.0, 0.0, 0.0),
    vec3<f32>(0.0, 1.0, 0.0), vec3<f32>(0.0, -1.0, 0.0),
    vec3<f32>(0.0, 0.0, 1.0), vec3<f32>(0.0, 0.0, -1.0),
    vec3<f32>(1.0, 1.0, 0.0), vec3<f32>(-1.0, -1.0, 0.0),
    vec3<f32>(1.0, -1.0, 0.0), vec3<f32>(-1.0, 1.0, 0.0),
    vec3<f32>(1.0, 0.0, 1.0), vec3<f32>(-1.0, 0.0, -1.0),
    vec3<f32>(1.0, 0.0, -1.0), vec3<f32>(-1.0, 0.0, 1.0),
    vec3<f32>(0.0, 1.0, 1.0), vec3<f32>(0.0, -1.0, -1.0),
    vec3<f32>(0.0, 1.0, -1.0), vec3<f32>(0.0, -1.0, 1.0));

const AMR_GHOST: u32 = 0x80000000u;
const AMR_MIRROR_Z = array<u32, 19>(0u, 1u, 2u, 3u, 4u, 6u, 5u, 7u, 8u, 9u, 10u, 13u, 14u, 11u, 12u, 17u, 18u, 15u, 16u);
const AMR_MIRROR_Y = array<u32, 19>(0u, 1u, 2u, 4u, 3u, 5u, 6u, 9u, 10u, 7u, 8u, 11u, 12u, 13u, 14u, 18u, 17u, 16u, 15u);
// Per face (x low, x high, y low, y high, z low, z high): the directions leaving through it.
const AMR_CQ5 = array<u32, 30>(
    2u, 8u, 10u, 12u, 14u,
    1u, 7u, 9u, 11u, 13u,
    4u, 8u, 9u, 16u, 18u,
    3u, 7u, 10u, 15u, 17u,
    6u, 12u, 13u, 16u, 17u,
    5u, 11u, 14u, 15u, 18u);

fn dir(q: u32) -> vec3<i32> {
    return vec3<i32>(dirs[q]);
}

fn weight(q: u32) -> f32 {
    if (q == 0u) {
        return 1.0 / 3.0;
    }
    if (q <= 6u) {
        return 1.0 / 18.0;
    }
    return 1.0 / 36.0;
}

// ---- the uniform --------------------------------------------------------------------

fn pdims() -> vec3<i32> {
    return vec3<i32>(amr.parent.xyz);
}

fn fdims() -> vec3<i32> {
    return vec3<i32>(amr.fine.xyz);
}

fn lo() -> vec3<i32> {
    return vec3<i32>(amr.lower.xyz);
}

fn bsize() -> vec3<i32> {
    return vec3<i32>(amr.size.xyz);
}

fn sdims() -> vec3<i32> {
    return bsize() + vec3<i32>(2);
}

fn upcoming() -> bool {
    return amr.flags.x != 0u;
}

fn touch_floor() -> bool {
    return (amr.lower.w & 1u) != 0u;
}

fn touch_sym() -> bool {
    return (amr.lower.w & 2u) != 0u;
}

fn floor_mirror() -> bool {
    return touch_floor() && amr.fine.w != 0u;
}

fn amr_lean() -> bool {
    return (amr.flags.w & 1u) != 0u;
}

fn amr_ghost_on() -> bool {
    return (amr.flags.w & 4u) != 0u;
}

// Fine index of the first fine cell inside the box, per axis.
fn ghost_off() -> vec3<i32> {
    return vec3<i32>(1, select(1, 0, touch_floor()), select(1, 0, touch_sym()));
}

// Populations are addressed at the parity of the storage the kernel meets.
fn storage_odd() -> u32 {
    return select(1u, 0u, upcoming());
}

// Matches the split dispatch: x = min(groups, 65535), y = ceil(groups / x).
fn invocation(id: vec3<u32>, groups: vec3<u32>) -> u32 {
    return id.x + id.y * groups.x * 64u;
}

// ---- surfaces and faces ------------------------------------------------------------------

fn surface_count(f: vec3<i32>) -> i32 {
    return 2 * f.x * f.y + (f.z - 2) * (2 * f.x + 2 * (f.y - 2));
}

fn surface_index(c: vec3<i32>, f: vec3<i32>) -> u32 {
    if (c.z == 0) {
        return u32(c.x + f.x * c.y);
    }
    if (c.z == f.z - 1) {
        return u32(f.x * f.y + c.x + f.x * c.y);
    }
    let ring = 2 * f.x + 2 * (f.y - 2);
    let start = 2 * f.x * f.y + (c.z - 1) * ring;
    if (c.y == 0) {
        return u32(start + c.x);
    }
    if (c.y == f.y - 1) {
        return u32(start + f.x + c.x);
    }
    return u32(start + 2 * f.x + (c.y - 1) * 2 + select(1, 0, c.x == 0));
}

fn surface_cell(j: i32, f: vec3<i32>) -> vec3<i32> {
    let face = f.x * f.y;
    if (j < face) {
        return vec3<i32>(j % f.x, j / f.x, 0);
    }
    if (j < 2 * face) {
        return vec3<i32>((j - face) % f.x, (j - face) / f.x, f.z - 1);
    }
    let ring = 2 * f.x + 2 * (f.y - 2);
    let t = j - 2 * face;
    let z = 1 + t / ring;
    let r = t % ring;
    if (r < f.x) {
        return vec3<i32>(r, 0, z);
    }
    if (r < 2 * f.x) {
        return vec3<i32>(r - f.x, f.y - 1, z);
    }
    let side = r - 2 * f.x;
    return vec3<i32>(select(f.x - 1, 0, side % 2 == 0), 1 + side / 2, z);
}

// The six faces whole, each after the other: edge and corner cells come once per face.
fn amr_face_cell(j: i32, f: vec3<i32>) -> vec3<i32> {
    let nx = f.y * f.z;
    let ny = f.x * f.z;
    let nz = f.x * f.y;
    if (j < 2 * nx) {
        let r = j % nx;
        return vec3<i32>(select(0, f.x - 1, j >= nx), r % f.y, r / f.y);
    }
    let jy = j - 2 * nx;
    if (jy < 2 * ny) {
        let r = jy % ny;
        return vec3<i32>(r % f.x, select(0, f.y - 1, jy >= ny), r / f.x);
    }
    let jz = jy - 2 * ny;
    if (jz < 2 * nz) {
        let r = jz % nz;
        return vec3<i32>(r % f.x, r / f.x, select(0, f.z - 1, jz >= nz));
    }
    return vec3<i32>(-1);
}

fn amr_face_id(j: i32, f: vec3<i32>) -> u32 {
    let nx = f.y * f.z;
    let ny = f.x * f.z;
    let nz = f.x * f.y;
    if (j < 2 * nx) {
        return select(0u, 1u, j >= nx);
    }
    let jy = j - 2 * nx;
    if (jy < 2 * ny) {
        return select(2u, 3u, jy >= ny);
    }
    return select(4u, 5u, jy - 2 * ny >= nz);
}

fn box_index(c: vec3<i32>, d: vec3<i32>) -> u32 {
    return u32(c.x + d.x * (c.y + d.y * c.z));
}

// ---- addressing ---------------------------------------------------------------------------

fn amr_wrap(c: vec3<i32>, d: vec3<i32>) -> u32 {
    var w = select(c, c + d, c < vec3<i32>(0));
    w = select(w, w - d, w >= d);
    return u32(w.x + d.x * (w.y + d.y * w.z));
}

fn amr_ghost_index(c: vec3<i32>, d: vec3<i32>) -> u32 {
    return surface_index(c + vec3<i32>(1), d + vec3<i32>(2));
}

fn amr_cell(c: vec3<i32>, d: vec3<i32>) -> u32 {
    if (amr_ghost_on() && (any(c < vec3<i32>(0)) || any(c >= d))) {
        return amr_ghost_index(c, d) | AMR_GHOST;
    }
    return amr_wrap(c, d);
}

// (slot, cell): with odd = 0 an odd direction lies at the neighbour it points to; with
// odd = 1 every population lies in its opposite's slot.
fn amr_address(c: vec3<i32>, d: vec3<i32>, q: u32, odd: u32) -> vec2<u32> {
    if (q == 0u) {
        return vec2<u32>(0u, amr_cell(c, d));
    }
    if ((q & 1u) == 1u) {
        return vec2<u32>(q + odd, amr_cell(c + dir(q), d));
    }
    return vec2<u32>(q - odd, amr_cell(c, d));
}

fn amr_stride(d: vec3<i32>) -> u32 {
    let n = u32(d.x * d.y * d.z);
    return n + (n % 2u);
}

fn ghost_count(d: vec3<i32>) -> u32 {
    return u32(surface_count(d + vec3<i32>(2)));
}

// Parent and fine accessors stay apart: a kernel's derived layout holds every buffer its
// call graph names, and each kernel binds only one level's populations.
fn parent_pop_get(a: vec2<u32>) -> f32 {
    let d = pdims();
    if ((a.y & AMR_GHOST) != 0u) {
        return f32(amr_parent_ghost[a.x * ghost_count(d) + (a.y & ~AMR_GHOST)]);
    }
    let s = amr_stride(d);
    if (a.x < 7u) {
        return f32(parent_pops[a.x * s + a.y]);
    }
    if (a.x < 13u) {
        return f32(parent_pops_b[(a.x - 7u) * s + a.y]);
    }
    return f32(parent_pops_c[(a.x - 13u) * s + a.y]);
}

fn parent_pop_put(a: vec2<u32>, v: f16) {
    let d = pdims();
    if ((a.y & AMR_GHOST) != 0u) {
        amr_parent_ghost[a.x * ghost_count(d) + (a.y & ~AMR_GHOST)] = v;
        return;
    }
    let s = amr_stride(d);
    if (a.x < 7u) {
        parent_pops[a.x * s + a.y] = v;
    } else if (a.x < 13u) {
        parent_pops_b[(a.x - 7u) * s + a.y] = v;
    } else {
        parent_pops_c[(a.x - 13u) * s + a.y] = v;
    }
}

fn fine_pop_get(a: vec2<u32>) -> f32 {
    let d = fdims();
    if ((a.y & AMR_GHOST) != 0u) {
        return f32(amr_fine_ghost[a.x * ghost_count(d) + (a.y & ~AMR_GHOST)]);
    }
    let s = amr_stride(d);
    if (a.x < 7u) {
        return f32(fine_pops[a.x * s + a.y]);
    }
    if (a.x < 13u) {
        return f32(fine_pops_b[(a.x - 7u) * s + a.y]);
    }
    return f32(fine_pops_c[(a.x - 13u) * s + a.y]);
}

fn fine_pop_put(a: vec2<u32>, v: f16) {
    let d = fdims();
    if ((a.y & AMR_GHOST) != 0u) {
        amr_fine_ghost[a.x * ghost_count(d) + (a.y & ~AMR_GHOST)] = v;
        return;
    }
    let s = amr_stride(d);
    if (a.x < 7u) {
        fine_pops[a.x * s + a.y] = v;
    } else if (a.x < 13u) {
        fine_pops_b[(a.x - 7u) * s + a.y] = v;
    } else {
        fine_pops_c[(a.x - 13u) * s + a.y] = v;
    }
}

// ---- population values ------------------------------------------------------------------

fn parent_post(c: vec3<i32>, q: u32) -> f32 {
    return parent_pop_get(amr_address(c, pdims(), q, storage_odd())) / 32768.0 + weight(q);
}

fn fine_post(c: vec3<i32>, q: u32) -> f32 {
    return fine_pop_get(amr_address(c, fdims(), q, storage_odd())) / 32768.0 + weight(q);
}

// Flag 2 trusts the device's conversion; otherwise the module's own rounding decides, so
// every device stores the same code.
fn amr_residual(q: u32, v: f32) -> f16 {
    let r = clamp((v - weight(q)) * 32768.0, -65504.0, 65504.0);
    if ((amr.flags.w & 2u) != 0u) {
        return f16(r);
    }
    return f16(field_half_value(field_half_bits(r)));
}

fn parent_set_post(c: vec3<i32>, q: u32, v: f32) {
    parent_pop_put(amr_address(c, pdims(), q, storage_odd()), amr_residual(q, v));
}

fn fine_set_post(c: vec3<i32>, q: u32, v: f32) {
    fine_pop_put(amr_address(c, fdims(), q, storage_odd()), amr_residual(q, v));
}

// ---- field codec: binary16 by hand, round to nearest even ---------------------------------

fn field_half_bits(v: f32) -> u32 {
    let bits = bitcast<u32>(v);
    let sign = (bits >> 16u) & 0x8000u;
    let exponent = (bits >> 23u) & 255u;
    let fraction = bits & 0x7fffffu;
    if (exponent < 102u) {
        return sign;
    }
    if (exponent < 113u) {
        let shift = 126u - exponent;
        let significand = fraction | 0x800000u;
        var truncated = significand >> shift;
        let remainder = significand & ((1u << shift) - 1u);
        let midpoint = 1u << (shift - 1u);
        if (remainder > midpoint || (remainder == midpoint && (truncated & 1u) == 1u)) {
            truncated = truncated + 1u;
        }
        return sign | truncated;
    }
    if (exponent >= 143u) {
        return sign | 0x7c00u;
    }
    let rounded = fraction + 0xfffu + ((fraction >> 13u) & 1u);
    return sign | (((exponent - 112u) << 10u) + (rounded >> 13u));
}

// Exponent 31 is an ordinary exponent here: 0x7c00 reads as 65536.
fn field_half_value(h: u32) -> f32 {
    let sign = (h & 0x8000u) << 16u;
    let exponent = (h >> 10u) & 31u;
    var fraction = h & 1023u;
    if (exponent == 0u) {
        if (fraction == 0u) {
            return bitcast<f32>(sign);
        }
        var e = 113u;
        while (fraction < 1024u) {
            fraction = fraction << 1u;
            e = e - 1u;
        }
        return bitcast<f32>(sign | (e << 23u) | ((fraction & 1023u) << 13u));
    }
    return bitcast<f32>(sign | ((exponent + 112u) << 23u) | (fraction << 13u));
}

fn pack_field(ux: f32, uy: f32, uz: f32, density: f32) -> vec2<u32> {
    return vec2<u32>(field_half_bits(ux) | (field_half_bits(uy) << 16u),
                     field_half_bits(uz) | (field_half_bits(density - 1.0) << 16u));
}

fn unpack_field(x: u32, y: u32) -> vec4<f32> {
    return vec4<f32>(field_half_value(x & 65535u), field_half_value(x >> 16u), field_half_value(y & 65535u),
                     field_half_value(y >> 16u) + 1.0);
}

// ---- cell relations ------------------------------------------------------------------------

fn kid(o: u32) -> vec3<i32> {
    return vec3<i32>(i32(o & 1u), i32((o >> 1u) & 1u), i32((o >> 2u) & 1u));
}

fn kid_of(l: vec3<i32>, o: u32) -> vec3<i32> {
    return 2 * l + kid(o) + ghost_off();
}

// Box-local parent of a fine cell; the shift rounds toward minus infinity.
fn parent_of(c: vec3<i32>) -> vec3<i32> {
    return (c - ghost_off()) >> vec3<u32>(1u);
}

fn inner(c: vec3<i32>) -> bool {
    return all(c >= lo()) && all(c < lo() + bsize());
}

fn in_shell(c: vec3<i32>) -> bool {
    return !inner(c) && all(c >= vec3<i32>(0)) && all(c < pdims()) && all(c >= lo() - vec3<i32>(1)) &&
           all(c <= lo() + bsize());
}

fn shell_ok(l: vec3<i32>) -> bool {
    if ((touch_floor() && l.y < 0) || (touch_sym() && l.z < 0)) {
        return false;
    }
    let b = bsize();
    return all(l >= vec3<i32>(-1)) && all(l <= b) && (any(l == vec3<i32>(-1)) || any(l == b));
}

fn inside_fine(c: vec3<i32>) -> bool {
    return all(c >= vec3<i32>(0)) && all(c < fdims());
}

fn fine_edge(c: vec3<i32>) -> bool {
    return any((c == vec3<i32>(0)) & (ghost_off() == vec3<i32>(1))) || any(c == fdims() - vec3<i32>(1));
}

fn fine_ghost(c: vec3<i32>) -> bool {
    return inside_fine(c) && fine_edge(c);
}

// Whether edge cell c's population in direction q streams into the fine interior, or
// across a floor or symmetry plane the box touches.
fn amr_exp_need(c: vec3<i32>, q: u32) -> bool {
    let t = c + dir(q);
    if (t.y < 0) {
        return touch_floor();
    }
    if (t.z < 0) {
        return touch_sym();
    }
    if (any(t >= fdims()) || t.x < 0) {
        return false;
    }
    return !fine_edge(t);
}

fn amr_opposite(q: u32) -> u32 {
    if (q == 0u) {
        return 0u;
    }
    return select(q - 1u, q + 1u, (q & 1u) == 1u);
}

fn amr_mirror(q: u32, signs: vec3<i32>) -> u32 {
    if (signs.z < 0) {
        return AMR_MIRROR_Z[q];
    }
    return AMR_MIRROR_Y[q];
}

// A fine position behind the symmetry plane, then below a mirrored floor, with its direction.
fn mirror_fine(c: vec3<i32>, q: u32) -> vec4<i32> {
    var m = c;
    var d = q;
    if (touch_sym() && m.z < 0) {
        m.z = -m.z - 1;
        d = amr_mirror(d, vec3<i32>(1, 1, -1));
    }
    if (floor_mirror() && m.y < 0) {
        m.y = -m.y - 1;
        d = amr_mirror(d, vec3<i32>(1, -1, 1));
    }
    return vec4<i32>(m, i32(d));
}

// ---- saved shell values --------------------------------------------------------------------

fn saved_at(l: vec3<i32>, q: u32) -> f32 {
    let p = clamp(l, vec3<i32>(-1), bsize()) + vec3<i32>(1);
    let sd = sdims();
    if (all(p > vec3<i32>(0)) && all(p < sd - vec3<i32>(1))) {
        return 0.0;
    }
    return mom[amr.offsets.x + 19u * surface_index(p, sd) + q];
}

// The saved state at a fine position: 3/4 and 1/4 along every axis on which the parent
// cell and its neighbour toward the position are both shell cells, held constant otherwise.
fn saved_interp(src: vec3<i32>, q: u32) -> f32 {
    let p = parent_of(src);
    let k = (src - ghost_off()) - 2 * p;
    let s = select(vec3<i32>(1), vec3<i32>(-1), k == vec3<i32>(0));
    let p_ok = shell_ok(p);
    let ok = vec3<bool>(p_ok && shell_ok(p + vec3<i32>(s.x, 0, 0)), p_ok && shell_ok(p + vec3<i32>(0, s.y, 0)),
                        p_ok && shell_ok(p + vec3<i32>(0, 0, s.z)));
    let own = saved_at(p, q);
    var sum = 0.0;
    for (var o = 0u; o < 8u; o += 1u) {
        let b = kid(o);
        if (any((b == vec3<i32>(1)) & !ok)) {
            continue;
        }
        let w = select(vec3<f32>(1.0), vec3<f32>(0.75), ok);
        let wb = select(w, vec3<f32>(0.25), b == vec3<i32>(1));
        let corner = p + b * s;
        var v = own;
        if (shell_ok(corner)) {
            v = saved_at(corner, q);
        }
        sum += wb.x * wb.y * wb.z * v;
    }
    return sum;
}

// ---- kernels ---------------------------------------------------------------------------------

@compute @workgroup_size(64)
fn amr_save(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let j = invocation(id, groups);
    let sd = sdims();
    if (j >= u32(surface_count(sd))) {
        return;
    }
    let c = lo() - vec3<i32>(1) + surface_cell(i32(j), sd);
    if (!in_shell(c)) {
        return;
    }
    let base = amr.offsets.x + 19u * j;
    for (var q = 0u; q < 19u; q += 1u) {
        mom[base + q] = parent_post(c, q);
    }
}

@compute @workgroup_size(64)
fn amr_explode(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let j = invocation(id, groups);
    let fd = fdims();
    if (j >= u32(surface_count(fd))) {
        return;
    }
    let c = surface_cell(i32(j), fd);
    if (!fine_edge(c)) {
        return;
    }
    let second = amr.flags.y != 0u;
    var r = 0.0;
    var m = vec3<f32>(0.0);
    for (var q = 0u; q < 19u; q += 1u) {
        let need = !amr_lean() || amr_exp_need(c, q);
        if (second && !need) {
            continue;
        }
        var src = c;
        if (second) {
            src = c - dir(q);
        }
        var qq = q;
        var extra = 0.0;
        if (src.y < 0 && touch_floor()) {
            if (amr.fine.w != 0u) {
                src.y = 0;
                qq = amr_mirror(q, vec3<i32>(1, -1, 1));
            } else {
                // Bounce-back at a floor moving along x at size.w.
                src = c;
                qq = amr_opposite(q);
                extra = 6.0 * weight(q) * dirs[q].x * bitcast<f32>(amr.size.w);
            }
        }
        if (src.z < 0 && touch_sym()) {
            src.z = -src.z - 1;
            qq = amr_mirror(qq, vec3<i32>(1, 1, -1));
        }
        let v = saved_interp(src, qq) + extra;
        if (need) {
            fine_set_post(c, q, v);
        }
        r += v;
        m += v * dirs[q];
    }
    if (!second) {
        let scale = max(r, 1e-6);
        fine_fields[amr_wrap(c, fd)] = pack_field(m.x / scale, m.y / scale, m.z / scale, r);
    }
}

fn collect_half() -> u32 {
    return select(0u, 19u, amr.flags.y == 0u);
}

// The fine interior's population that streams into edge cell c along q, when there is one.
fn collect_source(c: vec3<i32>, q: u32) -> vec4<i32> {
    let s = mirror_fine(c - dir(q), q);
    let fd = fdims();
    if (inside_fine(s.xyz) && !fine_edge(s.xyz) && fine_mask[amr_wrap(s.xyz, fd)] != 1u) {
        return s;
    }
    return vec4<i32>(-1);
}

@compute @workgroup_size(64)
fn amr_collect(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let j = invocation(id, groups);
    let fd = fdims();
    if (j >= u32(surface_count(fd))) {
        return;
    }
    let c = surface_cell(i32(j), fd);
    if (!fine_edge(c)) {
        return;
    }
    let base = amr.offsets.y + 38u * j + collect_half();
    mom[base] = 0.0;
    for (var q = 1u; q < 19u; q += 1u) {
        let s = collect_source(c, q);
        var v = 0.0;
        if (s.w >= 0) {
            v = fine_post(s.xyz, u32(s.w));
        }
        mom[base + q] = v;
    }
}

@compute @workgroup_size(64)
fn amr_collect_q(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let t = invocation(id, groups);
    let fd = fdims();
    let faces = u32(2 * (fd.x * fd.y + fd.x * fd.z + fd.y * fd.z));
    if (t >= 5u * faces) {
        return;
    }
    let jf = i32(t / 5u);
    let c = amr_face_cell(jf, fd);
    if (c.x < 0 || !fine_edge(c)) {
        return;
    }
    let q = AMR_CQ5[5u * amr_face_id(jf, fd) + t % 5u];
    let s = collect_source(c, q);
    if (s.w >= 0) {
        mom[amr.offsets.y + 38u * surface_index(c, fd) + collect_half() + q] = fine_post(s.xyz, u32(s.w));
    }
}

@compute @workgroup_size(64)
fn amr_gather(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let i = i32(invocation(id, groups));
    let b = bsize();
    if (i >= b.x * b.y * b.z) {
        return;
    }
    let l = vec3<i32>(i % b.x, (i / b.x) % b.y, i / (b.x * b.y));
    let fd = fdims();
    var rho = 0.0;
    var momentum = vec3<f32>(0.0);
    var k = 0.0;
    for (var o = 0u; o < 8u; o += 1u) {
        let idx = amr_wrap(kid_of(l, o), fd);
        if (fine_mask[idx] == 1u) {
            continue;
        }
        let packed = fine_fields[idx];
        let f = unpack_field(packed.x, packed.y);
        rho += f.w;
        momentum += f.w * f.xyz;
        k += 1.0;
    }
    if (k < 0.5) {
        rho = 1.0;
        k = 1.0;
    }
    let base = amr.offsets.z + 4u * box_index(l + vec3<i32>(1), sdims());
    mom[base] = momentum.x / rho;
    mom[base + 1u] = momentum.y / rho;
    mom[base + 2u] = momentum.z / rho;
    mom[base + 3u] = rho / k;
}

// The collect record of a fine position after the mirrors, when it is an edge cell.
fn collected(c: vec3<i32>, q: u32, half: u32) -> f32 {
    let m = mirror_fine(c, q);
    if (!fine_ghost(m.xyz)) {
        return 0.0;
    }
    return mom[amr.offsets.y + 38u * surface_index(m.xyz, fdims()) + half + u32(m.w)];
}

@compute @workgroup_size(64)
fn amr_restrict(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let j = i32(invocation(id, groups));
    let b = bsize();
    var c: vec3<i32>;
    var q_first = 1u;
    var q_last = 18u;
    if (!amr_lean()) {
        if (j >= b.x * b.y * b.z) {
            return;
        }
        c = lo() + vec3<i32>(j % b.x, (j / b.x) % b.y, j / (b.x * b.y));
    } else if ((amr.flags.w & 8u) == 0u) {
        let f = amr_face_cell(j, b);
        if (f.x < 0) {
            return;
        }
        c = lo() + f;
    } else {
        let nf = 2 * (b.y * b.z + b.x * b.z + b.x * b.y);
        if (j >= 18 * nf) {
            return;
        }
        q_first = 1u + u32(j / nf);
        q_last = q_first;
        c = lo() + amr_face_cell(j % nf, b);
    }
    let i = amr_wrap(c, pdims());
    let with_fields = amr.flags.z == 0u;
    if (parent_mask[i] == 1u) {
        if (with_fields) {
            parent_fields[i] = pack_field(0.0, 0.0, 0.0, 1.0);
        }
        return;
    }
    if (with_fields) {
        let g = amr.offsets.z + 4u * box_index(c - lo() + vec3<i32>(1), sdims());
        parent_fields[i] = pack_field(mom[g], mom[g + 1u], mom[g + 2u], mom[g + 3u]);
    }
    if ((amr.flags.w & 16u) != 0u) {
        return;
    }
    for (var q = q_first; q <= q_last; q += 1u) {
        let e = dir(q);
        let big = c + e;
        var test = big;
        if (touch_sym() && big.z < 0) {
            test.z = -big.z - 1;
        }
        if (floor_mirror() && big.y < 0) {
            test.y = -big.y - 1;
        }
        if (!in_shell(test)) {
            continue;
        }
        let l = big - lo();
        var sum = 0.0;
        for (var o = 0u; o < 8u; o += 1u) {
            let h = kid_of(l, o);
            sum += collected(h, q, 19u);
            sum += collected(h - e, q, 0u);
        }
        parent_set_post(c, q, sum / 8.0);
    }
}
