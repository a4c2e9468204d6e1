// Per-step configuration, group-0 buffers of the shared body and the population and field access
// shared by every kernel of the module.

struct FlowConfig {
    dims_parity: vec4u,
    mode_tau: vec4u,
}

struct ModelWheel {
    center_radius: vec4f,
    rotation_width: vec4f,
}

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> output: array<f32>;
@group(0) @binding(2) var<storage, read_write> populations: array<f16>;
@group(0) @binding(3) var<storage, read_write> fields: array<vec2u>;
@group(0) @binding(4) var<uniform> flow: FlowConfig;
@group(0) @binding(5) var<storage, read_write> pulled: array<f32>;
@group(0) @binding(6) var<storage, read> model_mask: array<u32>;
@group(0) @binding(7) var<storage, read> model_links: array<u32>;
@group(0) @binding(8) var<storage, read> model_normals: array<u32>;
@group(0) @binding(9) var<storage, read_write> model_impulse: array<vec4f>;
@group(0) @binding(10) var<storage, read> model_wheels: array<ModelWheel>;
@group(0) @binding(16) var<storage, read_write> populations_b: array<f16>;
@group(0) @binding(17) var<storage, read_write> populations_c: array<f16>;

const MODE_MID = 1u;
const MODE_SYMMETRY = 2u;
const MODE_CLOSED = 16u;
const MODE_FACE_SCALE = 32u;
const MODE_EDDY = 64u;
const MODE_COMPACT_IMPULSE = 8192u;

fn flow_dims() -> vec3i { return vec3i(flow.dims_parity.xyz); }
fn cell_count() -> u32 { return flow.dims_parity.x * flow.dims_parity.y * flow.dims_parity.z; }
fn pop_stride() -> u32 { let n = cell_count(); return n + (n & 1u); }
fn step_odd() -> bool { return flow.dims_parity.w != 0u; }
fn mode_bits() -> u32 { return flow.mode_tau.x; }
fn molecular_tau() -> f32 { return bitcast<f32>(flow.mode_tau.y); }
fn inflow_speed() -> f32 { return bitcast<f32>(flow.mode_tau.z); }
fn sponge_width() -> f32 { return bitcast<f32>(flow.mode_tau.w); }
fn floor_field() -> u32 { return (flow.mode_tau.x >> 2u) & 3u; }
fn has_mode(bit: u32) -> bool { return (flow.mode_tau.x & bit) != 0u; }

// Items of a two-dimensional dispatch: rows of nwg.x workgroups of 64.
fn item_index(gid: vec3u, nwg: vec3u) -> u32 { return gid.x + gid.y * nwg.x * 64u; }

fn cell_coord(i: u32) -> vec3i {
    let d = flow.dims_parity.xyz;
    return vec3i(i32(i % d.x), i32((i / d.x) % d.y), i32(i / (d.x * d.y)));
}

// Wraps a coordinate at most one grid length outside [0, n) without division: the software driver
// has no vector integer division and would divide lane by lane for every population. The
// comparisons become 0/1 values; the same wrap written with two nested select() calls (select
// instructions too) made the Fast rest and border passes some 20 to 40 times slower on the
// software driver, though the bulk pass kept its speed.
fn wrap_axis(v: i32, n: i32) -> i32 { return v + n * (i32(v < 0) - i32(v >= n)); }

// Cell index with every coordinate wrapped periodically.
fn flow_index(c: vec3i) -> u32 {
    let d = flow_dims();
    let w = vec3i(wrap_axis(c.x, d.x), wrap_axis(c.y, d.y), wrap_axis(c.z, d.z));
    return u32(w.x) + u32(d.x) * (u32(w.y) + u32(d.y) * u32(w.z));
}

// Index steps from a grid cell to its six face neighbours with the periodic wrap, found once per
// cell: a neighbour's index is then the cell's plus at most three of them instead of a wrapped
// coordinate per axis for every population.
struct NeighbourSteps {
    plus: vec3i,
    minus: vec3i,
}

fn neighbour_steps(c: vec3i) -> NeighbourSteps {
    let d = flow_dims();
    let stride = vec3i(1, d.x, d.x * d.y);
    return NeighbourSteps(select(stride, stride - d * stride, c == d - vec3i(1)),
                          select(-stride, d * stride - stride, c == vec3i(0)));
}

// flow_index(c + e) of grid cell i at c, for e with components -1, 0 or 1.
fn neighbour_index(i: u32, n: NeighbourSteps, e: vec3i) -> u32 {
    let s = select(select(n.minus, n.plus, e > vec3i(0)), vec3i(0), e == vec3i(0));
    return u32(i32(i) + s.x + s.y + s.z);
}

fn inside_grid(c: vec3i) -> bool { return all(c >= vec3i(0)) && all(c < flow_dims()); }

// ---- binary16 field codec (exact, round to nearest even, on every device) ----

// Branch-free: the driver runs every branch for every cell, and the Mid steps convert four values
// on every write and up to eighteen on every read of the neighbours' fields. Each range's result is
// computed and the right one selected; the shifts stay below 32 in every lane.
fn half_bits(x: f32) -> u32 {
    let bits = bitcast<u32>(x);
    let sign = (bits >> 16u) & 0x8000u;
    let m = bits & 0x7fffffffu;
    // Normal range: rebias, then round the 13 dropped bits to nearest even by adding just under a
    // half plus the kept low bit; a carry runs into the exponent, up to infinity at the top.
    let normal = (m - 0x38000000u + 0xfffu + ((m >> 13u) & 1u)) >> 13u;
    // Below 2^-14: the mantissa with its hidden bit shifted down by 14 to 24 places, rounded the
    // same way; 31 places and more leave 0.
    let shift = min(126u - (m >> 23u), 31u);
    let mantissa = (m & 0x7fffffu) | 0x800000u;
    let subnormal = (mantissa + ((1u << shift) >> 1u) - 1u + ((mantissa >> shift) & 1u)) >> shift;
    var r = select(normal, subnormal, m < 0x38800000u);
    r = select(r, 0x7c00u, m >= 0x477ff000u);
    r = select(r, 0x7e00u | ((m >> 13u) & 0x3ffu), m > 0x7f800000u);
    return sign | r;
}

// The decode is the WGSL conversion: every binary16 value, subnormals included, is an f32, so
// it is exact by definition, and NaN stays NaN (the encoder stores quiet NaNs only). The driver
// turns it into one conversion instruction instead of the bit work of each range.
fn half_value(h: u32) -> f32 { return unpack2x16float(h).x; }

fn half_is_finite(h: u32) -> bool { return ((h >> 10u) & 0x1fu) != 31u; }

// (u_x, u_y, u_z, density) as four binary16 values, the density stored minus 1.
fn pack_field(v: vec4f) -> vec2u {
    return vec2u(half_bits(v.x) | (half_bits(v.y) << 16u), half_bits(v.z) | (half_bits(v.w - 1.0) << 16u));
}

fn unpack_field(w: vec2u) -> vec4f {
    let zw = unpack2x16float(w.y);
    return vec4f(unpack2x16float(w.x), zw.x, zw.y + 1.0);
}

fn unpack_velocity(w: vec2u) -> vec3f { return unpack_field(w).xyz; }

fn field_is_finite(w: vec2u) -> bool {
    return half_is_finite(w.x & 0xffffu) && half_is_finite(w.x >> 16u) && half_is_finite(w.y & 0xffffu) &&
           half_is_finite(w.y >> 16u);
}

// ---- cell data ----

const PACKED_MASK_MARKER = 0x4d303800u;

// Mask code of a cell: 0 fluid, 1 solid, m >= 2 boundary record m - 2; plain or packed form.
fn mm_at(i: u32) -> u32 {
    if (model_mask[0] != PACKED_MASK_MARKER) { return model_mask[i]; }
    let code = (model_mask[8u + i / 4u] >> (8u * (i % 4u))) & 0xffu;
    if (code < 2u) { return code; }
    let group_bits = model_mask[model_mask[2] + i / 32u] & ((1u << (i % 32u)) - 1u);
    return model_mask[model_mask[4] + model_mask[model_mask[3] + i / 32u] + countOneBits(group_bits)];
}

// Whether cell i is solid: the packed form's byte code alone says so, without the record
// look-up mm_at makes for boundary cells (which the driver would run for every cell).
fn solid_cell(i: u32) -> bool {
    if (model_mask[0] != PACKED_MASK_MARKER) { return model_mask[i] == 1u; }
    return ((model_mask[8u + i / 4u] >> (8u * (i % 4u))) & 0xffu) == 1u;
}

fn solid_at(c: vec3i) -> bool { return solid_cell(flow_index(c)); }

fn model_link(record: u32, q: u32) -> f32 {
    let word = model_links[record * 7u + q / 4u];
    return (f32((word >> (8u * (q % 4u))) & 0xffu) + 0.5) / 256.0;
}

fn decode_wall_normal(word: u32) -> vec4f {
    let b = vec4i(i32(word << 24u), i32(word << 16u), i32(word << 8u), i32(word)) >> vec4u(24u);
    return max(vec4f(b) / 127.0, vec4f(-1.0));
}

// ---- populations ----

const dirs = array<vec3f, 19>(
    vec3f(0.0, 0.0, 0.0), vec3f(1.0, 0.0, 0.0), vec3f(-1.0, 0.0, 0.0), vec3f(0.0, 1.0, 0.0),
    vec3f(0.0, -1.0, 0.0), vec3f(0.0, 0.0, 1.0), vec3f(0.0, 0.0, -1.0), vec3f(1.0, 1.0, 0.0),
    vec3f(-1.0, -1.0, 0.0), vec3f(1.0, -1.0, 0.0), vec3f(-1.0, 1.0, 0.0), vec3f(1.0, 0.0, 1.0),
    vec3f(-1.0, 0.0, -1.0), vec3f(1.0, 0.0, -1.0), vec3f(-1.0, 0.0, 1.0), vec3f(0.0, 1.0, 1.0),
    vec3f(0.0, -1.0, -1.0), vec3f(0.0, 1.0, -1.0), vec3f(0.0, -1.0, 1.0));

fn weight(q: u32) -> f32 {
    if (q == 0u) { return 1.0 / 3.0; }
    if (q <= 6u) { return 1.0 / 18.0; }
    return 1.0 / 36.0;
}

fn opposite(q: u32) -> u32 {
    if (q == 0u) { return 0u; }
    return select(q - 1u, q + 1u, (q & 1u) == 1u);
}

// Byte k of entry q: the direction whose vector is e_q with y negated when k & 1 and z negated when
// k & 2 (byte 0 is q itself). Mirrors only ever flip y and z: the floor, the symmetry plane and the
// closed tunnel's walls.
const MIRRORED = array<u32, 19>(
    0x00000000u, 0x01010101u, 0x02020202u, 0x04030403u, 0x03040304u, 0x06060505u, 0x05050606u,
    0x09070907u, 0x0a080a08u, 0x07090709u, 0x080a080au, 0x0d0d0b0bu, 0x0e0e0c0cu, 0x0b0b0d0du,
    0x0c0c0e0eu, 0x1011120fu, 0x0f121110u, 0x120f1011u, 0x11100f12u);

fn mirrored_direction(q: u32, flip_y: bool, flip_z: bool) -> u32 {
    return (MIRRORED[q] >> (8u * (u32(flip_y) + 2u * u32(flip_z)))) & 0xffu;
}

// The direction whose vector is e_q with each component multiplied by flip (x is never flipped).
fn mirror_direction(q: u32, flip: vec3i) -> u32 { return mirrored_direction(q, flip.y < 0, flip.z < 0); }

fn feq(q: u32, rho: f32, u: vec3f) -> f32 {
    let cu = dot(dirs[q], u);
    return weight(q) * rho * (1.0 + 3.0 * cu + 4.5 * cu * cu - 1.5 * dot(u, u));
}

// Population buffer of direction q and of its opposite: 0 for 1-6, 1 for 7-12, 2 for 13-18.
fn pop_group(q: u32) -> u32 { return u32(q >= 7u) + u32(q >= 13u); }

// Stored code of slot s, a direction of pair group g, of a cell. Where g is known when the kernel
// is built the driver keeps only the one read.
fn group_slot_code(g: u32, s: u32, cell: u32) -> f32 {
    let ps = pop_stride();
    if (g == 0u) { return f32(populations[s * ps + cell]); }
    if (g == 1u) { return f32(populations_b[(s - 7u) * ps + cell]); }
    return f32(populations_c[(s - 13u) * ps + cell]);
}

// Stored code of slot s (a direction number) of a cell.
fn slot_code(s: u32, cell: u32) -> f32 { return group_slot_code(pop_group(s), s, cell); }

// store_slot for slot s of pair group g.
fn store_group_slot(g: u32, s: u32, cell: u32, value: f16) {
    let ps = pop_stride();
    if (g == 0u) { populations[s * ps + cell] = value; }
    else if (g == 1u) { populations_b[(s - 7u) * ps + cell] = value; }
    else { populations_c[(s - 13u) * ps + cell] = value; }
}

fn store_slot(s: u32, cell: u32, value: f16) { store_group_slot(pop_group(s), s, cell, value); }

// In-place streaming keeps population q arriving at a cell in slot q on odd steps and in the
// opposite slot on even ones; an odd direction at the cell it arrives at, an even one at the cell
// it leaves.
fn stored_incoming(q: u32, cell: u32) -> f32 {
    return group_slot_code(pop_group(q), select(opposite(q), q, step_odd()), cell) / 32768.0 + weight(q);
}

fn kept_where_it_leaves(q: u32) -> bool { return q != 0u && (q & 1u) == 0u; }

// Population q arriving at cell c under the in-place streaming of the step parity.
fn model_incoming(q: u32, c: vec3i) -> f32 {
    return stored_incoming(q, flow_index(select(c, c - vec3i(dirs[q]), kept_where_it_leaves(q))));
}

// model_incoming of grid cell i, its neighbours found by steps.
fn cell_incoming(q: u32, i: u32, n: NeighbourSteps) -> f32 {
    return stored_incoming(q, select(i, neighbour_index(i, n, -vec3i(dirs[q])), kept_where_it_leaves(q)));
}

// What cell c sent in direction q at the previous step.
fn model_post(q: u32, c: vec3i) -> f32 { return model_incoming(q, c + vec3i(dirs[q])); }

fn flow_residual(q: u32, f: f32) -> f32 { return clamp((f - weight(q)) * 32768.0, -65504.0, 65504.0); }

// Stored form of a post-collision value, relaxed toward the inflow equilibrium by the sponge.
fn flow_post(q: u32, value: f32, inlet: f32, sponge: f32) -> f16 {
    return f16(flow_residual(q, mix(value, feq(q, 1.0, vec3f(inlet, 0.0, 0.0)), sponge)));
}

fn sponge_at(x: i32, inlet: f32) -> f32 {
    if (!(inlet > 0.0)) { return 0.0; }
    let d = sponge_width();
    let blend = max(0.0, (f32(x) - (f32(flow.dims_parity.x) - d)) / (d - 1.0));
    return 0.08 * blend * blend;
}

// Writes a post record into the populations with the parity addressing.
fn d3q19_write_posts(i: u32, post: array<f32, 20>) {
    let c = cell_coord(i);
    let inlet = inflow_speed();
    let sponge = sponge_at(c.x, inlet);
    let odd = step_odd();
    store_slot(0u, i, flow_post(0u, post[0], inlet, sponge));
    for (var q = 1u; q < 19u; q += 2u) {
        store_slot(select(q, q + 1u, odd), flow_index(c + vec3i(dirs[q])), flow_post(q, post[q], inlet, sponge));
        store_slot(select(q + 1u, q, odd), i, flow_post(q + 1u, post[q + 1u], inlet, sponge));
    }
}

