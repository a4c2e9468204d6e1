// Moves flow frames between a refinement level's full-resolution field and its reduced
// Freeze frames: `record` averages f × f × f blocks of fine cells into one coarse frame,
// `blend` mixes up to four coarse frames, `upsample` brings the blended frame back to full
// resolution by trilinear interpolation and puts solid cells at rest.
// Cells are packed as two words of binary16 pairs: (u_x, u_y) and (u_z, density − 1).

struct Clip {
    fine: vec4<u32>,    // xyz: fine dims; w: reduction factor
    coarse: vec4<u32>,  // xyz: coarse dims; w: the GPU slot `record` writes
    slots: vec4<u32>,   // GPU slot of each `blend` input
    w: vec4<f32>,       // weight of each `blend` input; 0 = unused
    misc: vec4<u32>,    // x: 1 = `upsample` puts solid cells at rest
};

@group(0) @binding(0) var<uniform> c: Clip;
@group(0) @binding(1) var<storage, read_write> field: array<vec2<u32>>;
@group(0) @binding(2) var<storage, read_write> clip: array<vec2<u32>>;
@group(0) @binding(3) var<storage, read_write> tmp: array<vec2<u32>>;
@group(0) @binding(4) var<storage, read> mask: array<u32>;

// Tag words of the mask encodings (their bytes read "M08", "M01", "M16", "M32").
const MASK_8: u32 = 0x4D303800u;
const MASK_1: u32 = 0x4D303100u;
const MASK_16: u32 = 0x4D313600u;
const MASK_32: u32 = 0x4D333200u;

const GROUP_SIZE: u32 = 128u;

fn nfine() -> u32 {
    return c.fine.x * c.fine.y * c.fine.z;
}

fn ncoarse() -> u32 {
    return c.coarse.x * c.coarse.y * c.coarse.z;
}

fn fpk(v: vec4<f32>) -> vec2<u32> {
    return vec2<u32>(pack2x16float(v.xy), pack2x16float(vec2<f32>(v.z, v.w - 1.0)));
}

fn enc4(v: vec4<f32>) -> vec2<u32> {
    return vec2<u32>(pack2x16float(v.xy), pack2x16float(vec2<f32>(v.z, v.w - 1.0)));
}

fn fup(p: vec2<u32>) -> vec4<f32> {
    let a = unpack2x16float(p.x);
    let b = unpack2x16float(p.y);
    return vec4<f32>(a.x, a.y, b.x, b.y + 1.0);
}

fn dec4(p: vec2<u32>) -> vec4<f32> {
    let a = unpack2x16float(p.x);
    let b = unpack2x16float(p.y);
    return vec4<f32>(a.x, a.y, b.x, b.y + 1.0);
}

// Only the value 1 is solid; boundary cells (2 and more) count as fluid.
fn solidAt(i: u32) -> bool {
    let tag = mask[0];
    if (tag == MASK_8) {
        return ((mask[8u + i / 4u] >> (8u * (i % 4u))) & 0xFFu) == 1u;
    }
    if (tag == MASK_1) {
        return ((mask[2u + i / 32u] >> (i % 32u)) & 1u) == 1u;
    }
    if (tag == MASK_16) {
        return ((mask[2u + i / 2u] >> (16u * (i % 2u))) & 0xFFFFu) == 1u;
    }
    if (tag == MASK_32) {
        return mask[2u + i] == 1u;
    }
    return mask[i] == 1u;
}

// The blended frame at coarse cell q, each coordinate clamped into the level.
fn tmpAt(q: vec3<i32>) -> vec4<f32> {
    let hi = vec3<i32>(c.coarse.xyz) - vec3<i32>(1, 1, 1);
    let r = vec3<u32>(clamp(q, vec3<i32>(0, 0, 0), hi));
    return dec4(tmp[r.x + c.coarse.x * (r.y + c.coarse.y * r.z)]);
}

// Dispatches are two-dimensional so that large levels stay within the workgroup limit.
fn itemIndex(gid: vec3<u32>, groups: vec3<u32>) -> u32 {
    return gid.x + gid.y * groups.x * GROUP_SIZE;
}

@compute @workgroup_size(128)
fn record(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let ci = itemIndex(gid, groups);
    if (ci >= ncoarse()) {
        return;
    }
    let cx = c.coarse.x;
    let cy = c.coarse.y;
    let cc = vec3<u32>(ci % cx, (ci / cx) % cy, ci / (cx * cy));
    let f = c.fine.w;
    var s = vec4<f32>(0.0, 0.0, 0.0, 0.0);
    var k = 0u;
    for (var dz = 0u; dz < f; dz = dz + 1u) {
        for (var dy = 0u; dy < f; dy = dy + 1u) {
            for (var dx = 0u; dx < f; dx = dx + 1u) {
                let p = cc * f + vec3<u32>(dx, dy, dz);
                if (p.x < c.fine.x && p.y < c.fine.y && p.z < c.fine.z) {
                    s = s + fup(field[p.x + c.fine.x * (p.y + c.fine.y * p.z)]);
                    k = k + 1u;
                }
            }
        }
    }
    clip[c.coarse.w * ncoarse() + ci] = enc4(s / f32(max(k, 1u)));
}

@compute @workgroup_size(128)
fn blend(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let ci = itemIndex(gid, groups);
    if (ci >= ncoarse()) {
        return;
    }
    let n = ncoarse();
    var v = vec4<f32>(0.0, 0.0, 0.0, 0.0);
    for (var k = 0u; k < 4u; k = k + 1u) {
        let weight = c.w[k];
        if (weight != 0.0) {
            v = v + weight * dec4(clip[c.slots[k] * n + ci]);
        }
    }
    tmp[ci] = enc4(v);
}

@compute @workgroup_size(128)
fn upsample(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let i = itemIndex(gid, groups);
    if (i >= nfine()) {
        return;
    }
    if (c.misc.x == 1u && solidAt(i)) {
        field[i] = fpk(vec4<f32>(0.0, 0.0, 0.0, 1.0));
        return;
    }
    let nx = c.fine.x;
    let ny = c.fine.y;
    let p = vec3<f32>(f32(i % nx), f32((i / nx) % ny), f32(i / (nx * ny)));
    let x = (p + vec3<f32>(0.5, 0.5, 0.5)) / f32(c.fine.w) - vec3<f32>(0.5, 0.5, 0.5);
    let lo = floor(x);
    let t = x - lo;
    let l = vec3<i32>(lo);
    let x00 = mix(tmpAt(l), tmpAt(l + vec3<i32>(1, 0, 0)), vec4<f32>(t.x));
    let x10 = mix(tmpAt(l + vec3<i32>(0, 1, 0)), tmpAt(l + vec3<i32>(1, 1, 0)), vec4<f32>(t.x));
    let x01 = mix(tmpAt(l + vec3<i32>(0, 0, 1)), tmpAt(l + vec3<i32>(1, 0, 1)), vec4<f32>(t.x));
    let x11 = mix(tmpAt(l + vec3<i32>(0, 1, 1)), tmpAt(l + vec3<i32>(1, 1, 1)), vec4<f32>(t.x));
    let y0 = mix(x00, x10, vec4<f32>(t.y));
    let y1 = mix(x01, x11, vec4<f32>(t.y));
    field[i] = fpk(mix(y0, y1, vec4<f32>(t.z)));
}
