// The view's flow renderer: everything the 3D view draws from the running model's per-level
// field and mask buffers. Field work is done in coarse-cell coordinates: level 0's cell
// (i, j, k) spans [i, i+1) × [j, j+1) × [k, k+1); a world point w (metres) sits at
// center.xyz + w / center.w.

const MAX_LEVELS: u32 = 7u;
const LVB: f32 = 6.0;  // level blend band, fine cells
const TRAIL_STRIDE: u32 = 256u;
const LINE_VERTICES: u32 = 256u;
const SMOKE_N: u32 = 8192u;
const GATE: u32 = 8192u;
const SURFACE_BLUR: bool = true;
const VXN: u32 = 1048576u;

// Foreground grey of the stripes and the floor lines.
const FOREGROUND: vec3<f32> = vec3<f32>(230.0, 237.0, 247.0) / 255.0;

// Tag words of the mask encodings (their bytes read "M08", "M01", "M16", "M32").
const MASK_8: u32 = 0x4D303800u;
const MASK_1: u32 = 0x4D303100u;
const MASK_16: u32 = 0x4D313600u;
const MASK_32: u32 = 0x4D333200u;

struct Level {
    origin: vec4<f32>,  // xyz: lower corner in coarse cells; w: cells per coarse cell
    dims: vec4<u32>,    // xyz: cell counts
};

struct SliceUniform {
    view_proj: mat4x4<f32>,
    corners: array<vec4<f32>, 4>,
    center: vec4<f32>,
    params: vec4<f32>,  // U, palette, high contrast, slice opacity
    flags: vec4<u32>,   // levels, symmetry plane, colouring mode, particle command
    background: vec4<f32>,
    c1: vec4<f32>,
    c2: vec4<f32>,
    levels: array<Level, 7>,
    particles: vec4<f32>,
    domain_min: vec4<f32>,
    nozzle: vec4<f32>,
    trails: vec4<f32>,
    ribbon: vec4<f32>,
    emit: vec4<f32>,
    emit2: vec4<f32>,
    colour: vec4<f32>,
    floor: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: SliceUniform;
@group(0) @binding(1) var<storage, read> f0: array<vec2<u32>>;
@group(0) @binding(2) var<storage, read> m0: array<u32>;
@group(0) @binding(3) var<storage, read> f1: array<vec2<u32>>;
@group(0) @binding(4) var<storage, read> m1: array<u32>;
@group(0) @binding(5) var<storage, read> f2: array<vec2<u32>>;
@group(0) @binding(6) var<storage, read> m2: array<u32>;
@group(0) @binding(7) var<storage, read> f3: array<vec2<u32>>;
@group(0) @binding(8) var<storage, read> m3: array<u32>;
@group(0) @binding(9) var<storage, read> f4: array<vec2<u32>>;
@group(0) @binding(10) var<storage, read> m4: array<u32>;
@group(0) @binding(11) var<storage, read> f5: array<vec2<u32>>;
@group(0) @binding(12) var<storage, read> m5: array<u32>;
@group(0) @binding(13) var<storage, read> f6: array<vec2<u32>>;
@group(0) @binding(14) var<storage, read> m6: array<u32>;

// ---- field access ----------------------------------------------------------------------------

fn field_of(k: u32, i: u32) -> vec2<u32> {
    switch k {
        case 0u: { return f0[i]; }
        case 1u: { return f1[i]; }
        case 2u: { return f2[i]; }
        case 3u: { return f3[i]; }
        case 4u: { return f4[i]; }
        case 5u: { return f5[i]; }
        default: { return f6[i]; }
    }
}

fn mask_word(k: u32, i: u32) -> u32 {
    switch k {
        case 0u: { return m0[i]; }
        case 1u: { return m1[i]; }
        case 2u: { return m2[i]; }
        case 3u: { return m3[i]; }
        case 4u: { return m4[i]; }
        case 5u: { return m5[i]; }
        default: { return m6[i]; }
    }
}

// 0 fluid, 1 solid, 2 or more a boundary cell.
fn mask_of(k: u32, i: u32) -> u32 {
    let tag = mask_word(k, 0u);
    if (tag == MASK_8) {
        let word = mask_word(k, 8u + i / 4u);
        return min((word >> ((i % 4u) * 8u)) & 0xFFu, 2u);
    }
    if (tag == MASK_1) {
        return (mask_word(k, 2u + i / 32u) >> (i % 32u)) & 1u;
    }
    if (tag == MASK_16) {
        return (mask_word(k, 2u + i / 2u) >> ((i % 2u) * 16u)) & 0xFFFFu;
    }
    if (tag == MASK_32) {
        return mask_word(k, 2u + i);
    }
    return mask_word(k, i);
}

fn level_count() -> u32 {
    return min(u.flags.x, MAX_LEVELS);
}

// x (coarse cells) in level k's own cells.
fn level_x(k: u32, x: vec3<f32>) -> vec3<f32> {
    let level = u.levels[k];
    return (x - level.origin.xyz) * level.origin.w;
}

fn level_dims(k: u32) -> vec3<f32> {
    return vec3<f32>(u.levels[k].dims.xyz);
}

fn in_level_box(k: u32, x: vec3<f32>) -> bool {
    let y = level_x(k, x);
    return all(y >= vec3<f32>(0.0)) && all(y < level_dims(k));
}

// The finest level whose box holds x, below level `above`; 0 when none does.
fn level_below(above: u32, x: vec3<f32>) -> u32 {
    for (var k = i32(above) - 1; k >= 1; k = k - 1) {
        if (in_level_box(u32(k), x)) {
            return u32(k);
        }
    }
    return 0u;
}

fn level_at(x: vec3<f32>) -> u32 {
    return level_below(level_count(), x);
}

// As level_at, but keeping one cell clear of every face that lies inside the domain.
fn finest(x: vec3<f32>) -> u32 {
    for (var k = i32(level_count()) - 1; k >= 1; k = k - 1) {
        let level = u32(k);
        let y = level_x(level, x);
        let low = select(vec3<f32>(1.0), vec3<f32>(0.0), u.levels[level].origin.xyz <= vec3<f32>(0.0));
        if (all(y >= low) && all(y <= level_dims(level) - vec3<f32>(1.0))) {
            return level;
        }
    }
    return 0u;
}

// 0 up to one fine cell inside level k's box, 1 from seven cells inside; faces on the
// domain's lower boundary do not count.
fn edge_weight(k: u32, x: vec3<f32>) -> f32 {
    let y = level_x(k, x);
    let d = level_dims(k) - y;
    var m = min(min(d.x, d.y), d.z);
    let o = u.levels[k].origin.xyz;
    if (o.x > 0.01) { m = min(m, y.x); }
    if (o.y > 0.01) { m = min(m, y.y); }
    if (o.z > 0.01) { m = min(m, y.z); }
    return smoothstep(0.0, LVB, m - 1.0);
}

fn cell_index(k: u32, c: vec3<u32>) -> u32 {
    let d = u.levels[k].dims;
    return c.x + d.x * (c.y + d.y * c.z);
}

// Trilinear (u, ρ) on level k over the fluid corners only; all zero when none is fluid.
fn macro_field(k: u32, x: vec3<f32>) -> vec4<f32> {
    let y = level_x(k, x) - vec3<f32>(0.5);
    let lo = floor(y);
    let t = y - lo;
    let top = vec3<i32>(u.levels[k].dims.xyz) - vec3<i32>(1);
    var sum = vec4<f32>(0.0);
    var total = 0.0;
    for (var corner = 0u; corner < 8u; corner = corner + 1u) {
        let o = vec3<u32>(corner & 1u, (corner >> 1u) & 1u, (corner >> 2u) & 1u);
        let axis_weight = mix(vec3<f32>(1.0) - t, t, vec3<f32>(o));
        let w = axis_weight.x * axis_weight.y * axis_weight.z;
        if (w <= 0.0) {
            continue;
        }
        let c = clamp(vec3<i32>(lo) + vec3<i32>(o), vec3<i32>(0), top);
        let i = cell_index(k, vec3<u32>(c));
        if (mask_of(k, i) == 1u) {
            continue;
        }
        let cell = field_of(k, i);
        let uxy = unpack2x16float(cell.x);
        let uzr = unpack2x16float(cell.y);
        sum = sum + w * vec4<f32>(uxy.x, uxy.y, uzr.x, uzr.y);
        total = total + w;
    }
    if (total <= 0.0) {
        return vec4<f32>(0.0);
    }
    let s = sum / total;
    return vec4<f32>(s.xyz, 1.0 + s.w);
}

// The field at x, faded from the coarser level into the finer one near the finer level's faces.
fn slice_field(x: vec3<f32>) -> vec4<f32> {
    let k = level_at(x);
    let fine = macro_field(k, x);
    if (k == 0u) {
        return fine;
    }
    let w = edge_weight(k, x);
    if (w >= 1.0) {
        return fine;
    }
    let coarse = macro_field(level_below(k, x), x);
    if (fine.w <= 0.0) {
        return coarse;
    }
    if (coarse.w <= 0.0) {
        return fine;
    }
    return mix(coarse, fine, w);
}

fn solid_at(x: vec3<f32>) -> bool {
    let k = level_at(x);
    let y = level_x(k, x);
    if (any(y < vec3<f32>(0.0)) || any(y >= level_dims(k))) {
        return false;
    }
    return mask_of(k, cell_index(k, vec3<u32>(floor(y)))) == 1u;
}

// ---- colour maps -----------------------------------------------------------------------------

fn palette() -> u32 {
    return u32(u.params.y + 0.5);
}

fn turbo(t: f32) -> vec3<f32> {
    let x = clamp(t, 0.0, 1.0);
    let v4 = vec4<f32>(1.0, x, x * x, x * x * x);
    let v2 = v4.zw * v4.z;
    let r = dot(v4, vec4<f32>(0.13572138, 4.61539260, -42.66032258, 132.13108234)) +
            dot(v2, vec2<f32>(-152.94239396, 59.28637943));
    let g = dot(v4, vec4<f32>(0.09140261, 2.19418839, 4.84296658, -14.18503333)) +
            dot(v2, vec2<f32>(4.27729857, 2.82956604));
    let b = dot(v4, vec4<f32>(0.10667330, 12.64194608, -60.58204836, 110.36276771)) +
            dot(v2, vec2<f32>(-89.90310912, 27.34824973));
    return clamp(vec3<f32>(r, g, b), vec3<f32>(0.0), vec3<f32>(1.0));
}

fn kestrum_color(v: f32) -> vec3<f32> {
    var stops = array<f32, 9>(0.0, 0.3, 0.55, 0.75, 0.9, 1.0, 1.08, 1.18, 1.3);
    var colours = array<vec3<f32>, 9>(
        vec3<f32>(0.13, 0.18, 0.62), vec3<f32>(0.12, 0.45, 0.95), vec3<f32>(0.1, 0.8, 0.9),
        vec3<f32>(0.3, 0.85, 0.4), vec3<f32>(0.95, 0.92, 0.3), vec3<f32>(1.0, 0.8, 0.45),
        vec3<f32>(1.0, 0.55, 0.15), vec3<f32>(0.93, 0.1, 0.1), vec3<f32>(0.68, 0.0, 0.08));
    if (v <= 0.0) {
        return colours[0];
    }
    for (var k = 1u; k < 9u; k = k + 1u) {
        if (v <= stops[k]) {
            let f = (v - stops[k - 1u]) / (stops[k] - stops[k - 1u]);
            return mix(colours[k - 1u], colours[k], f);
        }
    }
    return colours[8];
}

fn speed_color_def(v: f32) -> vec3<f32> {
    if (v < 1.0) {
        return mix(vec3<f32>(0.62, 0.3, 1.0), u.c1.rgb, clamp((v - 0.35) / 0.6, 0.0, 1.0));
    }
    return mix(u.c1.rgb, u.c2.rgb, clamp((v - 1.1) / 0.2, 0.0, 1.0));
}

fn speed_color(v: f32) -> vec3<f32> {
    let pal = palette();
    let t = clamp(v / 1.3, 0.0, 1.0);
    if (pal == 6u) {
        return vec3<f32>(t);
    }
    if (pal == 4u) {
        return turbo(t);
    }
    if (pal == 5u) {
        return kestrum_color(v);
    }
    if (pal == 1u) {
        let r = vec3<f32>(1.5) - abs(vec3<f32>(4.0 * t) - vec3<f32>(3.0, 2.0, 1.0));
        return clamp(r, vec3<f32>(0.0), vec3<f32>(1.0));
    }
    if (pal == 2u) {
        let neutral = vec3<f32>(0.87, 0.87, 0.87);
        if (v < 1.0) {
            return mix(vec3<f32>(0.23, 0.30, 0.75), neutral, clamp((v - 0.3) / 0.7, 0.0, 1.0));
        }
        return mix(neutral, vec3<f32>(0.71, 0.02, 0.15), clamp((v - 1.0) / 0.3, 0.0, 1.0));
    }
    if (pal == 3u) {
        var c = array<vec3<f32>, 5>(
            vec3<f32>(0.267, 0.005, 0.329), vec3<f32>(0.229, 0.322, 0.546), vec3<f32>(0.128, 0.567, 0.551),
            vec3<f32>(0.369, 0.789, 0.383), vec3<f32>(0.993, 0.906, 0.144));
        let s = 4.0 * t;
        let j = min(u32(floor(s)), 3u);
        return mix(c[j], c[j + 1u], s - f32(j));
    }
    return speed_color_def(v);
}

fn speed_color_hi(v: f32) -> vec3<f32> {
    if (u.params.y > 0.5) {
        return speed_color(v);
    }
    if (v < 1.0) {
        return mix(vec3<f32>(0.45, 0.1, 0.95), u.c1.rgb, clamp((v - 0.55) / 0.4, 0.0, 1.0));
    }
    return mix(u.c1.rgb, u.c2.rgb, clamp((v - 1.03) / 0.15, 0.0, 1.0));
}

fn pressure_color(cp_in: f32) -> vec3<f32> {
    var cp = cp_in;
    if (u.colour.w > 0.0) {
        cp = cp * u.colour.w;
    }
    let pal = palette();
    var c0 = vec3<f32>(0.92);
    var c1 = vec3<f32>(0.92);
    var c2 = vec3<f32>(0.92);
    var c3 = vec3<f32>(0.92);
    var c4 = vec3<f32>(0.92);
    if (pal == 0u) {
        c0 = vec3<f32>(0.065, 0.14, 0.36);
        c1 = vec3<f32>(0.16, 0.45, 0.82);
        c2 = vec3<f32>(0.92, 0.93, 0.94);
        c3 = vec3<f32>(1.0, 0.62, 0.27);
        c4 = vec3<f32>(0.75, 0.12, 0.08);
    } else if (pal == 1u) {
        c0 = vec3<f32>(0.025, 0.22, 0.25);
        c1 = vec3<f32>(0.1, 0.58, 0.62);
        c2 = vec3<f32>(0.92, 0.92, 0.9);
        c3 = vec3<f32>(0.73, 0.48, 0.28);
        c4 = vec3<f32>(0.42, 0.2, 0.08);
    } else if (pal == 2u) {
        c0 = vec3<f32>(0.2, 0.1, 0.4);
        c1 = vec3<f32>(0.48, 0.36, 0.74);
        c2 = vec3<f32>(0.92, 0.92, 0.92);
        c3 = vec3<f32>(0.38, 0.71, 0.48);
        c4 = vec3<f32>(0.06, 0.33, 0.17);
    }
    if (cp <= -1.0) {
        return mix(c0, c1, clamp(cp + 2.0, 0.0, 1.0));
    }
    if (cp <= 0.0) {
        return mix(c1, c2, clamp(cp + 1.0, 0.0, 1.0));
    }
    if (cp <= 0.5) {
        return mix(c2, c3, clamp(2.0 * cp, 0.0, 1.0));
    }
    return mix(c3, c4, clamp(2.0 * (cp - 0.5), 0.0, 1.0));
}

// ---- slice plane -----------------------------------------------------------------------------

struct SliceVarying {
    @builtin(position) position: vec4<f32>,
    @location(0) world: vec3<f32>,
};

@vertex
fn vs(@builtin(vertex_index) index: u32) -> SliceVarying {
    var order = array<u32, 6>(0u, 1u, 2u, 0u, 2u, 3u);
    let corner = u.corners[order[index]].xyz;
    var result: SliceVarying;
    result.position = u.view_proj * vec4<f32>(corner, 1.0);
    result.world = corner;
    return result;
}

@fragment
fn fs(v: SliceVarying) -> @location(0) vec4<f32> {
    var x = u.center.xyz + v.world / u.center.w;
    if (u.flags.y == 1u && x.z < 0.0) {
        x.z = -x.z;
    }
    if (u.domain_min.w > 0.5 && solid_at(x)) {
        // Diagonal stripes 7 % of the reference length apart.
        let stripe = fract((v.world.x + v.world.y + v.world.z) / (0.07 * u.trails.w)) >= 0.5;
        let lift = select(0.62, 0.40, stripe);
        return vec4<f32>(mix(u.background.rgb, FOREGROUND, lift), 1.0);
    }
    let s = slice_field(x);
    if (s.w <= 0.0) {
        discard;
    }
    let speed = u.params.x;
    let opacity = clamp(u.params.w, 0.0, 1.0);
    if (u.flags.z == 1u) {
        let cp = (s.w - 1.0) / (1.5 * speed * speed);
        let alpha = mix(smoothstep(0.02, 0.25, abs(cp)), 1.0, opacity);
        return vec4<f32>(pressure_color(cp), alpha);
    }
    let ratio = length(s.xyz) / speed;
    let high = u.params.z > 0.5;
    var rgb = speed_color(ratio);
    var weight = 0.55;
    if (high) {
        rgb = speed_color_hi(ratio);
        weight = 1.0;
    } else if (u.params.y > 0.5) {
        weight = 0.8;
    }
    let deviation = smoothstep(0.04, 0.10, abs(ratio - 1.0));
    let alpha = mix(deviation, 1.0, opacity);
    if (alpha < 0.004) {
        discard;
    }
    return vec4<f32>(mix(u.background.rgb, rgb, weight), alpha);
}

@fragment
fn slice_depth_fs(v: SliceVarying) -> @location(0) vec4<f32> {
    return vec4<f32>(0.0);
}

// ---- floor grid ------------------------------------------------------------------------------

struct FloorVarying {
    @builtin(position) position: vec4<f32>,
    @location(0) world: vec3<f32>,
};

@vertex
fn floor_vs(@builtin(vertex_index) index: u32) -> FloorVarying {
    var order = array<u32, 6>(0u, 1u, 2u, 0u, 2u, 3u);
    let corner = order[index];
    let x = select(u.floor.x, u.floor.y, corner == 1u || corner == 2u);
    let z = select(u.floor.z, u.floor.w, corner >= 2u);
    let world = vec3<f32>(x, u.colour.z, z);
    var result: FloorVarying;
    result.position = u.view_proj * vec4<f32>(world, 1.0);
    result.world = world;
    return result;
}

@fragment
fn floor_fs(v: FloorVarying, @builtin(front_facing) front: bool) -> @location(0) vec4<f32> {
    let x = u.center.xyz + v.world / u.center.w;
    // Grid coordinates in reference lengths, the distance to the nearest line and one pixel.
    let g = x.xz / (u.trails.w / u.center.w);
    let d = abs(fract(g + 0.5) - 0.5);
    let px = max(min(length(dpdx(g)), length(dpdy(g))), 1e-6);
    let grid = 1.0 - smoothstep(0.5 * px, 1.5 * px, min(d.x, d.y));
    // The corners run clockwise seen from above: a front face is the floor seen from below.
    if (front) {
        discard;
    }
    return vec4<f32>(mix(u.background.rgb, FOREGROUND, 0.07 + 0.1 * grid), 1.0);
}

// ---- particles, smoke and streamlines --------------------------------------------------------
//
// Positions are in coarse cells, time in solver steps, velocities in coarse cells a step.
// Slot i owns particles[i] (xyz head, w speed ratio; w <= 0 marks a free slot), trail
// elements 256 i .. 256 i + 255 and its smoke ledger smoke[i] (y stall time in D/U, z cohort
// ticket, w birth counter). smoke[GATE] is the cohort gate, followed by 8 vectors of the
// cohort's slot numbers.

@group(1) @binding(0) var<storage, read_write> particles: array<vec4<f32>>;
@group(1) @binding(1) var<storage, read_write> trails: array<vec4<f32>>;
@group(1) @binding(3) var<storage, read_write> smoke: array<vec4<f32>>;

fn tunnel_lo() -> vec3<f32> {
    return u.domain_min.xyz;
}

fn tunnel_hi() -> vec3<f32> {
    return vec3<f32>(u.levels[0].dims.xyz);
}

fn reference_cells() -> f32 {
    return max(u.emit2.z, 1.0);
}

// Under the symmetry plane a point is read at -z.
fn mirrored(p: vec3<f32>) -> vec3<f32> {
    if (u.flags.y == 1u && p.z < 0.0) {
        return vec3<f32>(p.x, p.y, -p.z);
    }
    return p;
}

// (u, density) at p on the finest level there, zero in a solid cell; no blending across
// level faces.
fn flow_at(p: vec3<f32>) -> vec4<f32> {
    let q = mirrored(p);
    let k = finest(q);
    let top = vec3<i32>(u.levels[k].dims.xyz) - vec3<i32>(1);
    let c = clamp(vec3<i32>(floor(level_x(k, q))), vec3<i32>(0), top);
    if (mask_of(k, cell_index(k, vec3<u32>(c))) == 1u) {
        return vec4<f32>(0.0);
    }
    var f = macro_field(k, q);
    if (q.z != p.z) {
        f.z = -f.z;
    }
    return f;
}

fn vx_flow(p: vec3<f32>) -> vec3<f32> {
    let f = flow_at(p);
    if (f.w > 0.0) {
        return f.xyz;
    }
    return vec3<f32>(0.0);
}

fn vx_cell(p: vec3<f32>) -> f32 {
    return 1.0 / u.levels[level_at(mirrored(p))].origin.w;
}

fn vx_solid(p: vec3<f32>) -> bool {
    return solid_at(mirrored(p));
}

// The lowbias32 integer hash.
fn vx_hash(v: u32) -> u32 {
    var x = v;
    x = (x ^ (x >> 16u)) * 2146121005u;
    x = (x ^ (x >> 15u)) * 2221713035u;
    return x ^ (x >> 16u);
}

fn vx_random(v: u32) -> f32 {
    return f32(vx_hash(v) & 0xFFFFFFu) / 16777216.0;
}

fn cohort_mode() -> bool {
    return u.emit.x > 0.5;
}

// A jittered cell of a 91 x 91 grid over the nozzle, for slot i and generation g.
fn smoke_birth(i: u32, g: u32) -> vec3<f32> {
    let salt = vx_hash(i + 8383u * g);
    let a = (f32(vx_hash(i + 251u * g) % 91u) + vx_random(salt)) / 91.0;
    let b = (f32(vx_hash(i + 1637u * g + 7919u) % 91u) + vx_random(salt + 1u)) / 91.0;
    let seed = u.nozzle.xyz + vec3<f32>(0.0, (a - 0.5) * u.trails.x, (b - 0.5) * u.nozzle.w);
    let lo = tunnel_lo();
    let hi = tunnel_hi();
    var p = mix(lo + vec3<f32>(0.5), hi - vec3<f32>(0.5), clamp(seed, vec3<f32>(0.0), vec3<f32>(1.0)));
    if (cohort_mode()) {
        p.x = p.x + vx_random(salt + 2u) * u.emit2.x;
    }
    return p;
}

// Outside the tunnel, with margins of 0.02 D (0.0001 D at the floor, none at the outlet).
fn smoke_outside(p: vec3<f32>) -> bool {
    let d = reference_cells();
    let lo = tunnel_lo();
    let hi = tunnel_hi();
    return p.x < lo.x + 0.02 * d || p.x > hi.x || p.y < lo.y + 0.0001 * d || p.y > hi.y - 0.02 * d ||
           p.z < lo.z + 0.02 * d || p.z > hi.z - 0.02 * d;
}

// The first of 16 birth points that is inside and not solid (w = 1); w = -1 when none is.
fn smoke_spawn(i: u32, g: u32) -> vec4<f32> {
    for (var n = 0u; n < 16u; n = n + 1u) {
        let p = smoke_birth(i, g + n);
        if (!smoke_outside(p) && !vx_solid(p)) {
            return vec4<f32>(p, 1.0);
        }
    }
    return vec4<f32>(0.0, 0.0, 0.0, -1.0);
}

// Within 0.04 D of the outlet a particle keeps the velocity found 0.04 D before it.
fn smoke_vel(p: vec3<f32>) -> vec3<f32> {
    let d = reference_cells();
    let x_limit = max(tunnel_lo().x + 0.02 * d, tunnel_hi().x - 0.04 * d);
    return vx_flow(vec3<f32>(min(p.x, x_limit), p.y, p.z));
}

fn smoke_stage(q: vec3<f32>) -> u32 {
    if (smoke_outside(q)) {
        return 2u;
    }
    if (vx_solid(q)) {
        return 1u;
    }
    return 0u;
}

struct RkStep {
    p: vec3<f32>,
    stage: u32,
};

// One fourth-order step of h from x, k1 the velocity at x. Each stage is a loop pass, so the
// kernel holds one copy of the stage test and the velocity lookup (the driver compiles the
// kernel on its first dispatch, and each inlined copy adds to that time). A stage point
// outside the tunnel or in a solid ends the step there.
fn smoke_rk4(x: vec3<f32>, h: f32, k1: vec3<f32>) -> RkStep {
    var k = k1;
    var sum = k1;
    for (var i = 0u; i < 3u; i = i + 1u) {
        let last = i == 2u;
        let q = x + select(0.5, 1.0, last) * h * k;
        let stage = smoke_stage(q);
        if (stage != 0u) {
            return RkStep(q, stage);
        }
        k = smoke_vel(q);
        sum = sum + select(2.0, 1.0, last) * k;
    }
    let next = x + h * sum / 6.0;
    return RkStep(next, smoke_stage(next));
}

fn speed_ratio(v: vec3<f32>) -> f32 {
    return max(0.001, length(v) / u.params.x);
}

fn smoke_sample(base: u32, j: u32, p: vec3<f32>) {
    let s = vec4<f32>(p, speed_ratio(smoke_vel(p)));
    trails[base + 2u * j + 1u] = s;
    trails[base + 2u * j + 2u] = s;
}

fn clear_trail(base: u32) {
    for (var e = 0u; e < TRAIL_STRIDE; e = e + 1u) {
        trails[base + e] = vec4<f32>(0.0);
    }
}

fn free_slot(id: u32, base: u32, births: f32) {
    particles[id] = vec4<f32>(0.0, 0.0, 0.0, -1.0);
    smoke[id] = vec4<f32>(0.0, 0.0, 0.0, births);
    clear_trail(base);
}

// ---- streamlines -----------------------------------------------------------------------------

// The flow at q, or nothing (w = 0) outside the tunnel: a line stops where w <= 0.
fn line_flow(q: vec3<f32>) -> vec4<f32> {
    if (any(q < tunnel_lo()) || any(q >= tunnel_hi())) {
        return vec4<f32>(0.0);
    }
    return flow_at(q);
}

fn no_fluid(q: vec3<f32>) -> f32 {
    return select(0.0, 1.0, flow_at(q).w <= 0.0);
}

// Each probe is its own loop pass so that the kernel holds one copy of the field lookup:
// the driver compiles the kernel when it is first dispatched, and every inlined copy of
// the lookup costs compile time.
fn line_solid_normal(q: vec3<f32>) -> vec3<f32> {
    let d = 0.75 / u.levels[finest(mirrored(q))].origin.w;
    var normal = vec3<f32>(0.0);
    for (var k = 0u; k < 6u; k = k + 1u) {
        let below = (k & 1u) == 0u;
        var e = vec3<f32>(0.0);
        e[k / 2u] = select(d, -d, below);
        normal[k / 2u] = normal[k / 2u] + select(-1.0, 1.0, below) * no_fluid(q + e);
    }
    return normal;
}

struct Slide {
    p: vec3<f32>,
    flow: vec4<f32>,
    ok: bool,
};

// A step st from p that ran into a wall, turned along it: the part into the wall is removed,
// and a head-on step turns to a side chosen from the position. The flow at the new point
// comes with it.
fn line_slide(p: vec3<f32>, st: vec3<f32>) -> Slide {
    var normal = vec3<f32>(0.0);
    for (var i = 0u; i < 2u; i = i + 1u) {
        normal = line_solid_normal(select(p + st, p, i == 1u));
        if (dot(normal, normal) >= 0.5) {
            break;
        }
    }
    if (dot(normal, normal) < 0.5) {
        return Slide(p, vec4<f32>(0.0), false);
    }
    let n = normalize(normal);
    var tangent = st - min(dot(st, n), 0.0) * n;
    if (dot(tangent, tangent) < 0.0025 * dot(st, st)) {
        let axis = select(vec3<f32>(0.0, 1.0, 0.0), vec3<f32>(1.0, 0.0, 0.0), abs(n.y) > 0.9);
        let t1 = normalize(cross(n, axis));
        let side = select(-1.0, 1.0, fract(sin(dot(p, vec3<f32>(12.9898, 78.233, 37.719))) * 43758.5453) > 0.5);
        tangent = side * 0.5 * length(st) * t1;
    }
    // The whole turned step, else half of it.
    for (var i = 0u; i < 2u; i = i + 1u) {
        let q = p + select(1.0, 0.5, i == 1u) * tangent;
        let f = line_flow(q);
        if (f.w > 0.0) {
            return Slide(q, f, true);
        }
    }
    return Slide(p, vec4<f32>(0.0), false);
}

fn write_segment(base: u32, m: u32, a: vec4<f32>, b: vec4<f32>) {
    trails[base + 2u * m] = a;
    trails[base + 2u * m + 1u] = b;
}

const LINE_SEGMENTS: u32 = 128u;
// The most integration steps a segment takes, whatever the uniform holds: no uniform value
// can keep a dispatch running.
const LINE_STEP_CAP: u32 = 512u;

// Streamline id from its seed on the nozzle grid: 128 segments of 1/128 of the tunnel
// length, each integrated in steps of at most half a finest cell along the flow's direction.
// The flow at the current point is carried from step to step, so each point is looked up once.
fn trace_line(id: u32) {
    let base = id * TRAIL_STRIDE;
    for (var e = 0u; e < LINE_VERTICES; e = e + 1u) {
        trails[base + e] = vec4<f32>(0.0);
    }
    let ny = u32(u.particles.y);
    let nz = u32(u.particles.z);
    if (id >= ny * nz) {
        return;
    }
    let offset = (vec2<f32>(f32(id % ny), f32(id / ny)) + vec2<f32>(0.5)) / vec2<f32>(f32(ny), f32(nz)) -
                 vec2<f32>(0.5);
    let seed = u.nozzle.xyz + vec3<f32>(0.0, offset.x * u.trails.x, offset.y * u.nozzle.w);
    let lo = tunnel_lo();
    let hi = tunnel_hi();
    var p = mix(lo + vec3<f32>(0.5), hi - vec3<f32>(0.5), clamp(seed, vec3<f32>(0.0), vec3<f32>(1.0)));
    let segment = hi.x / f32(LINE_SEGMENTS);
    let fine = u.levels[max(level_count(), 1u) - 1u].origin.w;
    let n = u32(clamp(ceil(2.0 * segment * fine), 1.0, f32(LINE_STEP_CAP)));
    let h = segment / f32(n);
    let speed = u.params.x;
    var f = flow_at(p);
    for (var m = 0u; m < LINE_SEGMENTS; m = m + 1u) {
        if (f.w <= 0.0 || length(f.xyz) < 1e-6) {
            return;
        }
        let start = vec4<f32>(p, length(f.xyz) / speed);
        for (var s = 0u; s < LINE_STEP_CAP; s = s + 1u) {
            if (s >= n) {
                break;
            }
            let v = f.xyz;
            if (f.w <= 0.0 || length(v) < 1e-6) {
                return;
            }
            var next = p + h * v / length(v);
            var ahead = line_flow(next);
            let inside = all(next >= lo) && all(next < hi);
            if (inside && ahead.w <= 0.0) {
                let slid = line_slide(p, next - p);
                if (slid.ok) {
                    next = slid.p;
                    ahead = slid.flow;
                }
            }
            if (ahead.w <= 0.0) {
                if (s > 0u) {
                    write_segment(base, m, start, vec4<f32>(p, length(v) / speed));
                }
                return;
            }
            p = next;
            f = ahead;
        }
        write_segment(base, m, start, vec4<f32>(p, length(f.xyz) / speed));
    }
}

// ---- smoke -----------------------------------------------------------------------------------

@compute @workgroup_size(64)
fn advance_particles(@builtin(global_invocation_id) gid: vec3<u32>) {
    let id = gid.x;
    if (u.flags.z == 2u) {
        trace_line(id);
        return;
    }
    if (id >= SMOKE_N) {
        return;
    }
    let base = id * TRAIL_STRIDE;
    if (u.flags.w == 1u) {
        particles[id] = vec4<f32>(0.0, 0.0, 0.0, -1.0);
        smoke[id] = vec4<f32>(0.0);
        clear_trail(base);
        if (id == 0u) {
            for (var g = 0u; g < 9u; g = g + 1u) {
                smoke[GATE + g] = vec4<f32>(0.0);
            }
        }
        return;
    }
    if (u.flags.w == 2u) {
        clear_trail(base);
        return;
    }
    let delta = u.particles.x;
    if (delta <= 0.0) {
        return;
    }
    let progress = cohort_mode();
    let births = u.emit.y;
    let cursor = u32(u.emit.z) % SMOKE_N;
    let offset = (id + SMOKE_N - cursor) % SMOKE_N;

    var head = particles[id];
    var ledger = smoke[id];
    var born = false;
    if (head.w <= 0.0) {
        let due = select(f32(offset) < births, ledger.z <= -2.0, progress);
        if (!due) {
            return;
        }
        ledger.w = ledger.w + 17.0;
        let spawned = smoke_spawn(id, u32(ledger.w) + 7u * u32(u.emit.w));
        ledger = vec4<f32>(0.0, 0.0, 0.0, ledger.w);
        if (spawned.w < 0.0) {
            particles[id] = vec4<f32>(0.0, 0.0, 0.0, -1.0);
            smoke[id] = ledger;
            return;
        }
        clear_trail(base);
        head = spawned;
        born = true;
    }
    var fraction = 1.0;
    if (born && !progress) {
        fraction = 1.0 - (f32(offset) + 0.5) / max(1.0, births);
    }

    // At most the samples a trail holds: a larger count would write into the next slot's trail.
    let samples = min(u32(max(u.ribbon.z, 0.0)), TRAIL_STRIDE / 2u - 1u);
    if (!born && samples > 0u) {
        for (var j = TRAIL_STRIDE - 1u; j >= 2u * samples; j = j - 1u) {
            trails[base + j] = trails[base + j - 2u * samples];
        }
    }

    let mean = u.emit2.w > 0.5;
    let start = head.xyz;
    var p = start;
    var pending = delta * fraction;
    var t = delta - pending;
    var limit = pending;
    var status = 0u;
    let c = select(0.25, 0.5, mean);
    let m = select(0.35, 0.7, mean);
    for (var pass = 0u; pass < 128u && pending > 1e-6; pass = pass + 1u) {
        let v_start = smoke_vel(p);
        let cell = vx_cell(p);
        let h = min(min(pending, limit), min(0.5, c * cell / max(length(v_start), 1e-9)));
        let r = smoke_rk4(p, h, v_start);
        if (r.stage == 2u) {
            status = 2u;
            break;
        }
        if (r.stage == 1u || length(r.p - p) > m * min(cell, vx_cell(r.p))) {
            limit = h / 2.0;
            if (limit < delta / 4096.0) {
                t = delta;
                pending = 0.0;
                status = 1u;
                break;
            }
            continue;
        }
        for (var j = 0u; j < samples; j = j + 1u) {
            let tau = delta - u.ribbon.w - f32(j) * u.ribbon.y;
            if (tau > t && tau <= t + h) {
                smoke_sample(base, j, mix(p, r.p, clamp((tau - t) / h, 0.0, 1.0)));
            }
        }
        p = r.p;
        t = t + h;
        pending = pending - h;
        limit = pending;
    }
    if (status == 2u) {
        free_slot(id, base, ledger.w);
        return;
    }
    for (var j = 0u; j < samples; j = j + 1u) {
        let tau = delta - u.ribbon.w - f32(j) * u.ribbon.y;
        if (tau > t - 1e-6 && tau <= delta + 1e-6 && tau >= delta * (1.0 - fraction)) {
            smoke_sample(base, j, p);
        }
    }
    let small = length(p - start) < 0.05 * vx_cell(p);
    let uu = max(u.emit2.y, 1e-6);
    let v_end = smoke_vel(p);
    let on_surface = status == 1u || (small && length(v_end) < 0.015 * uu);
    if (small && on_surface) {
        ledger.y = ledger.y + delta * fraction * uu / reference_cells();
    } else {
        ledger.y = 0.0;
    }
    if (ledger.y >= 0.25) {
        free_slot(id, base, ledger.w);
        return;
    }
    let h_out = vec4<f32>(p, speed_ratio(v_end));
    particles[id] = h_out;
    trails[base] = h_out;
    smoke[id] = ledger;
}

// Picks the next cohort of up to 32 free slots once the previous one has travelled a
// cohort spacing on average (or has died out).
@compute @workgroup_size(1)
fn allocate_progress() {
    let gate = smoke[GATE];
    let prior = u32(min(gate.x, 32.0));
    if (prior > 0u) {
        var travelled = 0.0;
        var alive = 0u;
        for (var n = 0u; n < prior; n = n + 1u) {
            let slot = u32(smoke[GATE + 1u + n / 4u][n % 4u]);
            if (slot >= SMOKE_N) {
                continue;
            }
            let head = particles[slot];
            if (head.w > 0.0) {
                travelled = travelled + head.x - gate.y;
                alive = alive + 1u;
            }
        }
        if (alive > 0u && travelled / f32(alive) < u.emit2.x) {
            return;
        }
    }
    let cursor = u32(u.emit.z) % SMOKE_N;
    var taken = 0u;
    for (var k = 0u; k < SMOKE_N && taken < 32u; k = k + 1u) {
        let slot = (cursor + k) % SMOKE_N;
        if (particles[slot].w <= 0.0) {
            var ledger = smoke[slot];
            ledger.z = -2.0 - f32(taken);
            smoke[slot] = ledger;
            var record = smoke[GATE + 1u + taken / 4u];
            record[taken % 4u] = f32(slot);
            smoke[GATE + 1u + taken / 4u] = record;
            taken = taken + 1u;
        }
    }
    if (taken > 0u) {
        let lo = tunnel_lo();
        let hi = tunnel_hi();
        smoke[GATE] = vec4<f32>(f32(taken), mix(lo.x + 0.5, hi.x - 0.5, clamp(u.nozzle.x, 0.0, 1.0)), 0.0, 0.0);
    }
}

// Re-colours smoke by a second field (bound as group 0), blended with each particle's own
// recorded speed.
@compute @workgroup_size(64)
fn smoke_colour(@builtin(global_invocation_id) gid: vec3<u32>) {
    let id = gid.x;
    if (id >= SMOKE_N) {
        return;
    }
    let head = particles[id];
    if (head.w <= 0.0) {
        return;
    }
    let w = clamp(u.colour.x, 0.0, 1.0);
    let base = id * TRAIL_STRIDE;
    let speed = mix(speed_ratio(vx_flow(head.xyz)), head.w, w);
    particles[id] = vec4<f32>(head.xyz, speed);
    trails[base] = vec4<f32>(head.xyz, speed);
    let count = min(u32(max(u.ribbon.z, 0.0)), 127u);
    for (var j = 0u; j < count; j = j + 1u) {
        let s = trails[base + 2u * j + 1u];
        if (s.w > 0.0) {
            let blended = vec4<f32>(s.xyz, mix(speed_ratio(vx_flow(s.xyz)), s.w, w));
            trails[base + 2u * j + 1u] = blended;
            trails[base + 2u * j + 2u] = blended;
        }
    }
}

// ---- particle, trail and ribbon drawing ------------------------------------------------------

struct TrailVarying {
    @builtin(position) position: vec4<f32>,
    @location(0) colour: vec4<f32>,
};

struct SpriteVarying {
    @builtin(position) position: vec4<f32>,
    @location(0) corner: vec2<f32>,
    @location(1) speed: f32,
};

fn clip_of(x: vec3<f32>) -> vec4<f32> {
    return u.view_proj * vec4<f32>((x - u.center.xyz) * u.center.w, 1.0);
}

@vertex
fn particle_vs(@builtin(vertex_index) index: u32, @location(0) head: vec4<f32>) -> SpriteVarying {
    var corners = array<vec2<f32>, 6>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(1.0, 1.0),
                                      vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, 1.0), vec2<f32>(-1.0, 1.0));
    let corner = corners[index];
    let clip = clip_of(head.xyz);
    var out: SpriteVarying;
    out.position = clip + vec4<f32>(corner * u.particles.w / u.particles.yz * clip.w, 0.0, 0.0);
    out.corner = corner;
    out.speed = head.w;
    return out;
}

@fragment
fn particle_fs(v: SpriteVarying) -> @location(0) vec4<f32> {
    if (v.speed <= 0.0 || dot(v.corner, v.corner) > 1.0) {
        discard;
    }
    return vec4<f32>(speed_color(v.speed), 0.9);
}

fn hidden_vertex() -> TrailVarying {
    var out: TrailVarying;
    out.position = vec4<f32>(0.0, 0.0, 2.0, 1.0);
    out.colour = vec4<f32>(0.0);
    return out;
}

fn streamline_mode() -> bool {
    return u.flags.z == 2u;
}

@vertex
fn trail_vs(@builtin(vertex_index) index: u32, @location(0) point: vec4<f32>) -> TrailVarying {
    let segment = (index % TRAIL_STRIDE) / 2u;
    if (point.w <= 0.0 || f32(segment) >= u.trails.y) {
        return hidden_vertex();
    }
    var alpha = u.trails.z;
    if (!streamline_mode()) {
        alpha = u.trails.z * max(0.0, 1.0 - f32(segment) / max(u.trails.y, 1.0));
    }
    var out: TrailVarying;
    out.position = clip_of(point.xyz);
    out.colour = vec4<f32>(speed_color(point.w), alpha);
    return out;
}

@fragment
fn trail_fs(v: TrailVarying) -> @location(0) vec4<f32> {
    return v.colour;
}

@vertex
fn ribbon_vs(@builtin(vertex_index) index: u32, @builtin(instance_index) instance: u32,
             @location(0) a: vec4<f32>, @location(1) b: vec4<f32>) -> TrailVarying {
    let segment = instance % 128u;
    let lines = streamline_mode();
    let last = select(f32(segment) + 1.0, f32(segment), lines);
    if (a.w <= 0.0 || b.w <= 0.0 || last >= u.trails.y) {
        return hidden_vertex();
    }
    var px = u.particles.yz;
    if (lines) {
        px = u.ribbon.yz;
    }
    let ca = clip_of(a.xyz);
    let cb = clip_of(b.xyz);
    var d = (cb.xy / max(cb.w, 1e-6) - ca.xy / max(ca.w, 1e-6)) * px;
    if (dot(d, d) < 1e-10) {
        d = vec2<f32>(1.0, 0.0);
    }
    d = normalize(d);
    let n = vec2<f32>(-d.y, d.x) * u.ribbon.x / px;
    let use_b = index == 1u || index == 2u || index == 4u;
    let side = select(-1.0, 1.0, index == 2u || index == 4u || index == 5u);
    let p = select(ca, cb, use_b);
    let speed = select(a.w, b.w, use_b);
    var fade = 1.0;
    if (!lines) {
        let point = select(f32(segment), f32(segment) + 1.0, use_b);
        fade = max(0.0, 1.0 - point / max(u.trails.y, 1.0));
    }
    var out: TrailVarying;
    out.position = vec4<f32>(p.xy + n * side * p.w, p.z, p.w);
    out.colour = vec4<f32>(speed_color(speed), u.trails.z * min(1.0, u.ribbon.x) * fade);
    return out;
}

// ---- surface pressure and the Cp histogram ---------------------------------------------------
//
// The model's render mesh is a plain triangle list in world metres, six f32 a vertex
// (position, normal). The surface is coloured by the pressure coefficient 1.5 finest cells
// off it; the histogram sorts its triangles into 64 area-weighted Cp bins over -4 .. 2.

@group(1) @binding(4) var<storage, read> cp_vertices: array<f32>;
@group(1) @binding(5) var<storage, read_write> cp_bins: array<atomic<u32>, 64>;

const SURFACE_LIGHT: vec3<f32> = vec3<f32>(0.6, 0.8, -0.5);
const SURFACE_GREY: vec3<f32> = vec3<f32>(0.63, 0.66, 0.71);
const SURFACE_PROBE: f32 = 1.5;  // finest cells off the surface

struct SurfaceVarying {
    @builtin(position) position: vec4<f32>,
    @location(0) world: vec3<f32>,
    @location(1) normal: vec3<f32>,
};

@vertex
fn surface_vs(@location(0) position: vec3<f32>, @location(1) normal: vec3<f32>) -> SurfaceVarying {
    var result: SurfaceVarying;
    result.position = u.view_proj * vec4<f32>(position, 1.0);
    result.world = position;
    result.normal = normal;
    return result;
}

// Density at a coarse-cell point; 0 outside the tunnel and in solid cells.
fn surface_density(p: vec3<f32>) -> f32 {
    var q = p;
    if (u.flags.y == 1u) {
        q.z = abs(q.z);
    }
    if (any(q < vec3<f32>(0.0)) || any(q >= vec3<f32>(u.levels[0].dims.xyz))) {
        return 0.0;
    }
    return flow_at(p).w;
}

// The probe step along the normal: 1.5 cells of the finest level at x.
fn surface_offset(x: vec3<f32>, n: vec3<f32>) -> vec3<f32> {
    return n * SURFACE_PROBE / u.levels[finest(mirrored(x))].origin.w;
}

// The density just outside the surface, or just inside when the normal points into the body.
fn surface_probe(x: vec3<f32>, offset: vec3<f32>) -> f32 {
    let outward = surface_density(x + offset);
    if (outward > 0.0) {
        return outward;
    }
    return surface_density(x - offset);
}

fn pressure_coefficient(rho: f32) -> f32 {
    let speed = u.params.x;
    return (rho - 1.0) / (1.5 * speed * speed);
}

@fragment
fn surface_fs(v: SurfaceVarying) -> @location(0) vec4<f32> {
    let x = u.center.xyz + v.world / u.center.w;
    let n = normalize(v.normal);
    let offset = surface_offset(x, n);
    var rho = surface_probe(x, offset);
    if (SURFACE_BLUR && rho > 0.0) {
        // A ring of eight samples around the probe point, on the side that found flow.
        let side = select(1.0, -1.0, surface_density(x + offset) <= 0.0);
        let c = x + side * offset;
        let a = select(vec3<f32>(1.0, 0.0, 0.0), vec3<f32>(0.0, 1.0, 0.0), abs(n.x) > 0.9);
        let t1 = normalize(cross(n, a));
        let t2 = cross(n, t1);
        let r = length(offset);
        var sum = rho;
        var count = 1.0;
        for (var i = 0u; i < 8u; i = i + 1u) {
            let theta = f32(i) * 0.7853982;
            let s = surface_density(c + (t1 * cos(theta) + t2 * sin(theta)) * r);
            if (s > 0.0) {
                sum = sum + s;
                count = count + 1.0;
            }
        }
        rho = sum / count;
    }
    let shade = 0.72 + 0.28 * abs(dot(n, normalize(SURFACE_LIGHT)));
    var rgb = SURFACE_GREY;
    if (rho > 0.0) {
        rgb = pressure_color(pressure_coefficient(rho));
    }
    return vec4<f32>(rgb * shade, 1.0);
}

fn cp_position(base: u32) -> vec3<f32> {
    return vec3<f32>(cp_vertices[base], cp_vertices[base + 1u], cp_vertices[base + 2u]);
}

@compute @workgroup_size(64)
fn cp_hist(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let t = gid.x + gid.y * groups.x * 64u;
    if (t >= arrayLength(&cp_vertices) / 18u) {
        return;
    }
    let base = 18u * t;
    let p0 = cp_position(base);
    let p1 = cp_position(base + 6u);
    let p2 = cp_position(base + 12u);
    let raw_normal = cp_position(base + 3u);
    if (dot(raw_normal, raw_normal) < 1e-12) {
        return;
    }
    let area = 0.5 * length(cross(p1 - p0, p2 - p0)) * 1e6;  // mm²
    let x = u.center.xyz + (p0 + p1 + p2) / 3.0 / u.center.w;
    let rho = surface_probe(x, surface_offset(x, normalize(raw_normal)));
    if (rho <= 0.0) {
        return;
    }
    let cp = pressure_coefficient(rho);
    let bin = u32(clamp(floor((cp + 4.0) / 6.0 * 64.0), 0.0, 63.0));
    atomicAdd(&cp_bins[bin], max(1u, u32(min(area, 1e6))));
}

// ---- vortex particles ------------------------------------------------------------------------
//
// Up to VXN particles live in one buffer (group 1, binding 0): element i is particle i's state
// (xyz position, w display weight, w < 0 when it has no place), element VXN + i its (age in
// D/U, smoothed vortex indicator), and elements 2 VXN + 2i, 2 VXN + 2i + 1 its drawing record
// ((position, speed ratio), (opacity, 0, 0, 0)), which the sprites read as instances.

struct VortexUniform {
    a: vec4<f32>,     // count, respawn all, steps this frame, frame counter
    b: vec4<f32>,     // Q threshold, spawn candidates, region mode, life (D/U; 0 unlimited)
    c: vec4<f32>,     // D in coarse cells, 1 = mean flow, U, largest advance of a sub-frame
    body: vec4<f32>,  // xyz: the model's reference point
};

@group(1) @binding(2) var<uniform> vx: VortexUniform;

// With it a cell whose centre lies in a finer level reads the finest level's velocity (the
// Precise solver leaves the coarse cells under a finer level stale).
override VX_FINE: bool = true;

struct VxBox {
    lo: vec3<f32>,
    hi: vec3<f32>,
};

fn vx_level_box(k: u32) -> VxBox {
    let level = u.levels[k];
    return VxBox(level.origin.xyz, level.origin.xyz + vec3<f32>(level.dims.xyz) / level.origin.w);
}

// The region the particles live in: the second finest level's box around the model, the
// finest one's, or the whole tunnel; a single level gives a box around the reference point.
fn vx_box() -> VxBox {
    let n = level_count();
    let mode = u32(vx.b.z + 0.5);
    let d = vx.c.x;
    let lo_t = tunnel_lo();
    let hi_t = tunnel_hi();
    var box = VxBox(lo_t, hi_t);
    if (mode < 2u) {
        if (mode == 0u && n >= 3u) {
            box = vx_level_box(n - 2u);
        } else if (n >= 2u) {
            box = vx_level_box(n - 1u);
        } else {
            box = VxBox(vx.body.xyz - vec3<f32>(1.0, 1.0, 1.2) * d, vx.body.xyz + vec3<f32>(4.0, 1.2, 1.2) * d);
        }
        if (u.flags.y == 1u) {
            box.lo.z = -box.hi.z;
        }
    }
    return VxBox(clamp(box.lo, lo_t, hi_t), clamp(box.hi, lo_t, hi_t));
}

fn vx_outside(p: vec3<f32>) -> bool {
    let d = vx.c.x;
    let lo = tunnel_lo() + vec3<f32>(0.02 * d, 0.0001 * d, 0.02 * d);
    let hi = tunnel_hi() - vec3<f32>(0.02 * d);
    return any(p < lo) || any(p > hi);
}

// The fade towards one axis of the box: only faces inside the tunnel fade, over a tenth of
// the box.
fn vx_face(e: f32, p: f32, lo: f32, hi: f32, lo_t: f32, hi_t: f32) -> f32 {
    let w = max(0.1 * (hi - lo), 1e-4);
    var m = e;
    if (lo > lo_t + 1e-4) {
        m = min(m, smoothstep(0.0, w, p - lo));
    }
    if (hi < hi_t - 1e-4) {
        m = min(m, smoothstep(0.0, w, hi - p));
    }
    return m;
}

fn vx_edge(p: vec3<f32>, box: VxBox) -> f32 {
    let lo_t = tunnel_lo();
    let hi_t = tunnel_hi();
    var e = vx_face(1.0, p.x, box.lo.x, box.hi.x, lo_t.x, hi_t.x);
    e = vx_face(e, p.y, box.lo.y, box.hi.y, lo_t.y, hi_t.y);
    return vx_face(e, p.z, box.lo.z, box.hi.z, lo_t.z, hi_t.z);
}

// The stored velocity of cell c of level k; zero in a solid cell.
fn vx_cell_velocity(k: u32, c: vec3<u32>) -> vec3<f32> {
    var level = k;
    var cell = c;
    if (VX_FINE && k + 1u < level_count()) {
        let x = u.levels[k].origin.xyz + (vec3<f32>(c) + vec3<f32>(0.5)) / u.levels[k].origin.w;
        if (in_level_box(k + 1u, x)) {
            level = level_at(x);
            let top = vec3<i32>(u.levels[level].dims.xyz) - vec3<i32>(1);
            cell = vec3<u32>(clamp(vec3<i32>(floor(level_x(level, x))), vec3<i32>(0), top));
        }
    }
    let i = cell_index(level, cell);
    if (mask_of(level, i) == 1u) {
        return vec3<f32>(0.0);
    }
    let f = field_of(level, i);
    let uxy = unpack2x16float(f.x);
    let uzr = unpack2x16float(f.y);
    return vec3<f32>(uxy.x, uxy.y, uzr.x);
}

// Trilinear velocity over the 8 cells around p on the finest level there; solid corners count
// as still air. Under the symmetry plane p is read at -z, and a level that starts at the plane
// reads its corners below it mirrored.
fn vx_velocity(p_in: vec3<f32>) -> vec3<f32> {
    let symmetric = u.flags.y == 1u;
    let flipped = symmetric && p_in.z < 0.0;
    var p = p_in;
    if (flipped) {
        p.z = -p.z;
    }
    let k = level_at(p);
    let y = level_x(k, p) - vec3<f32>(0.5);
    let lo = floor(y);
    let t = y - lo;
    let top = vec3<i32>(u.levels[k].dims.xyz) - vec3<i32>(1);
    let folds = symmetric && u.levels[k].origin.z <= 0.0;
    var sum = vec3<f32>(0.0);
    for (var corner = 0u; corner < 8u; corner = corner + 1u) {
        let o = vec3<u32>(corner & 1u, (corner >> 1u) & 1u, (corner >> 2u) & 1u);
        let axis_weight = mix(vec3<f32>(1.0) - t, t, vec3<f32>(o));
        let w = axis_weight.x * axis_weight.y * axis_weight.z;
        if (w <= 0.0) {
            continue;
        }
        var c = vec3<i32>(lo) + vec3<i32>(o);
        var z_sign = 1.0;
        if (folds && c.z < 0) {
            c.z = -c.z - 1;
            z_sign = -1.0;
        }
        c = clamp(c, vec3<i32>(0), top);
        var v = vx_cell_velocity(k, vec3<u32>(c));
        v.z = v.z * z_sign;
        sum = sum + w * v;
    }
    if (flipped) {
        sum.z = -sum.z;
    }
    return sum;
}

// The Q criterion at p made dimensionless with D and U, from central differences one cell of
// the level at p apart.
fn vx_q(p: vec3<f32>) -> f32 {
    let h = vx_cell(p);
    // One sampling loop rather than six calls: every call site is compiled out in full.
    var plus = array<vec3<f32>, 3>(vec3<f32>(0.0), vec3<f32>(0.0), vec3<f32>(0.0));
    var minus = array<vec3<f32>, 3>(vec3<f32>(0.0), vec3<f32>(0.0), vec3<f32>(0.0));
    for (var n = 0u; n < 6u; n = n + 1u) {
        let axis = n / 2u;
        let sign = select(-1.0, 1.0, (n & 1u) == 0u);
        var offset = vec3<f32>(0.0);
        offset[axis] = sign * h;
        let v = vx_velocity(p + offset);
        if ((n & 1u) == 0u) {
            plus[axis] = v;
        } else {
            minus[axis] = v;
        }
    }
    let dx = (plus[0] - minus[0]) / (2.0 * h);
    let dy = (plus[1] - minus[1]) / (2.0 * h);
    let dz = (plus[2] - minus[2]) / (2.0 * h);
    // dx.y is the derivative of u_y along x, and so on.
    let s_xy = 0.5 * (dy.x + dx.y);
    let s_xz = 0.5 * (dz.x + dx.z);
    let s_yz = 0.5 * (dz.y + dy.z);
    let w_xy = 0.5 * (dy.x - dx.y);
    let w_xz = 0.5 * (dz.x - dx.z);
    let w_yz = 0.5 * (dz.y - dy.z);
    let strain = dx.x * dx.x + dy.y * dy.y + dz.z * dz.z + 2.0 * (s_xy * s_xy + s_xz * s_xz + s_yz * s_yz);
    let spin = 2.0 * (w_xy * w_xy + w_xz * w_xz + w_yz * w_yz);
    let speed = max(u.params.x, 1e-6);
    let d = vx.c.x;
    return 0.5 * (spin - strain) * d * d / (speed * speed);
}

const VX_NONE: f32 = -3e38;

// The candidate of largest Q among a few random points of the box that are fluid and inside
// the tunnel; w = VX_NONE when none is.
fn vx_spawn(i: u32, box: VxBox, attempt: u32) -> vec4<f32> {
    let salt = u32(vx.a.w) * 7919u + attempt * 104729u;
    let candidates = max(u32(vx.b.y + 0.5), 1u);
    var best = vec4<f32>(0.0, 0.0, 0.0, VX_NONE);
    var found = false;
    for (var k = 0u; k < candidates; k = k + 1u) {
        let s = 16u * i + 4u * k + salt;
        let c = box.lo + vec3<f32>(vx_random(s), vx_random(s + 1u), vx_random(s + 2u)) * (box.hi - box.lo);
        if (vx_solid(c) || vx_outside(c)) {
            continue;
        }
        let q = vx_q(c);
        if (!found || q > best.w) {
            best = vec4<f32>(c, q);
            found = true;
        }
    }
    return best;
}

fn vx_placed(spawned: vec4<f32>) -> bool {
    return spawned.w > 0.5 * VX_NONE;
}

fn vx_show(i: u32, state: vec4<f32>) {
    let speed = max(length(vx_flow(state.xyz)) / max(u.params.x, 1e-6), 0.001);
    particles[2u * VXN + 2u * i] = vec4<f32>(state.xyz, speed);
    particles[2u * VXN + 2u * i + 1u] = vec4<f32>(max(state.w, 0.0), 0.0, 0.0, 0.0);
}

// A new place for particle i; on the first placement the ages are spread over 70 % of the life.
fn vx_respawn(i: u32, first: bool, box: VxBox) {
    let spawned = vx_spawn(i, box, 0u);
    let life = vx.b.w;
    var age = 0.0;
    if (first && life > 0.0) {
        age = vx_random(31u * i + 17u * u32(vx.a.w) + 3u) * 0.7 * life;
    }
    let state = vec4<f32>(spawned.xyz, select(-1.0, 0.0, vx_placed(spawned)));
    particles[i] = state;
    particles[VXN + i] = vec4<f32>(age, 0.0, 0.0, 0.0);
    vx_show(i, state);
}

@compute @workgroup_size(128)
fn vortex(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= min(u32(vx.a.x + 0.5), VXN)) {
        return;
    }
    let state = particles[i];
    let kept = particles[VXN + i];
    let box = vx_box();
    if (vx.a.y > 0.5 || state.w < 0.0) {
        vx_respawn(i, true, box);
        return;
    }
    let steps = max(vx.a.z, 0.0);
    var p = state.xyz;
    var w = max(kept.y, 0.0);
    var age = kept.x;
    let threshold = vx.b.x;
    let life = vx.b.w;
    let d = max(vx.c.x, 1e-6);
    let frame = u32(vx.a.w);
    let finest_scale = u.levels[level_count() - 1u].origin.w;
    // Sub-frames of at most c.w steps, each in midpoint sub-steps of 0.1 (mean flow 0.04) of
    // the finest cell's time.
    let frames = u32(clamp(ceil(steps / max(vx.c.w, 0.001)), 1.0, 64.0));
    let st = steps / f32(frames);
    let per_cell = select(0.1, 0.04, vx.c.y > 0.5);
    let substeps = u32(clamp(ceil(st * per_cell * finest_scale), 1.0, 32.0));
    let h = st / f32(substeps);
    var placed = true;
    for (var j = 0u; j < frames && placed; j = j + 1u) {
        if (st > 0.0) {
            // Midpoint steps, the two samples of each from one call site.
            var q = p;
            for (var s = 0u; s < 2u * substeps; s = s + 1u) {
                let v = vx_velocity(q);
                if ((s & 1u) == 0u) {
                    q = p + 0.5 * h * v;
                } else {
                    p = p + h * v;
                    q = p;
                }
            }
        }
        var replace = vx_solid(p) || vx_outside(p);
        if (!replace) {
            let goal = smoothstep(0.6 * threshold, threshold, vx_q(p));
            w = mix(w, goal, 0.2);
            age = age + st * vx.c.z / d;
            replace = (life > 0.0 && age >= life) || vx_edge(p, box) <= 0.0 || (goal < 0.001 && w < 0.03) ||
                      vx_random(7u * i + 13u * frame + 7919u * j + 5u) < 0.002;
        }
        if (replace) {
            let spawned = vx_spawn(i, box, j + 1u);
            placed = vx_placed(spawned);
            p = select(p, spawned.xyz, placed);
            w = 0.0;
            age = 0.0;
        }
    }
    if (!placed) {
        let lost = vec4<f32>(p, -1.0);
        particles[i] = lost;
        particles[VXN + i] = vec4<f32>(0.0);
        vx_show(i, lost);
        return;
    }
    var fade = 1.0;
    if (life > 0.0) {
        fade = 1.0 - smoothstep(0.7 * life, life, age);
    }
    let out = vec4<f32>(p, w * fade * vx_edge(p, box));
    particles[i] = out;
    particles[VXN + i] = vec4<f32>(age, w, 0.0, 0.0);
    vx_show(i, out);
}

struct VortexVarying {
    @builtin(position) position: vec4<f32>,
    @location(0) corner: vec2<f32>,
    @location(1) speed: f32,
    @location(2) opacity: f32,
};

@vertex
fn vortex_vs(@builtin(vertex_index) index: u32, @location(0) head: vec4<f32>,
             @location(1) look: vec4<f32>) -> VortexVarying {
    var corners = array<vec2<f32>, 6>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(1.0, 1.0),
                                      vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, 1.0), vec2<f32>(-1.0, 1.0));
    let corner = corners[index];
    var out: VortexVarying;
    out.corner = corner;
    out.speed = head.w;
    out.opacity = 0.9 * clamp(look.x, 0.0, 1.0);
    if (look.x < 0.01) {
        out.position = vec4<f32>(2.0, 2.0, 2.0, 1.0);
        return out;
    }
    let clip = clip_of(head.xyz);
    out.position = clip + vec4<f32>(corner * u.particles.w / u.particles.yz * clip.w, 0.0, 0.0);
    return out;
}

// A shaded disc: antialiased at its rim and darker towards it.
@fragment
fn vortex_fs(v: VortexVarying) -> @location(0) vec4<f32> {
    let r = length(v.corner);
    let e = max(fwidth(r), 0.001);
    let alpha = (1.0 - smoothstep(1.0 - 1.5 * e, 1.0, r)) * v.opacity;
    if (alpha < 0.01) {
        discard;
    }
    return vec4<f32>(speed_color(v.speed) * (1.0 - 0.3 * r * r), alpha);
}
