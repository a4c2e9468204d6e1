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
