// Spalart-Allmaras transport of the Mid model: one pass advances ν̃ of every cell once and
// writes the eddy viscosity ν_t as binary16 pairs for the collision. The rule matches the
// CPU update operation for operation.

struct U {
    dims: vec4<u32>,  // nx, ny, nz, 1 with a symmetry plane at z = 0
    a: vec4<f32>,     // dt, ν, DDES length, ν̃ limit
    b: vec4<f32>,     // x < 1.5: shielded length scale; w: first updated column
}

// 1.0: ν̃ kept as binary16 pairs of ν̃ / (16 ν); 0.0: one f32 per cell.
override SA16: f32 = 0.0;

@group(0) @binding(0) var<uniform> P: U;
@group(0) @binding(1) var<storage, read> field: array<u32>;
@group(0) @binding(2) var<storage, read> mask: array<u32>;
@group(0) @binding(3) var<storage, read> ydist: array<u32>;
@group(0) @binding(4) var<storage, read> nOld: array<u32>;
@group(0) @binding(5) var<storage, read_write> nNew: array<u32>;
@group(0) @binding(6) var<storage, read_write> wlm: array<u32>;

var<workgroup> laneNut: array<f32, 64>;
var<workgroup> laneCode: array<u32, 64>;

const KAPPA: f32 = 0.41;
const KAPPA2: f32 = KAPPA * KAPPA;
const CB1: f32 = 0.1355;
const CB2: f32 = 0.622;
const SIGMA: f32 = 0.6666667;
const CV1_CUBED: f32 = 357.91098;
const CW1: f32 = 3.2390676;
const NOT_UPDATED: u32 = 0xffffffffu;
const PACKED_MASK: u32 = 0x4d303800u;

// Mask value of a cell, from one word per cell or from the packed byte form.
fn saMask(i: u32) -> u32 {
    if (mask[0] != PACKED_MASK) {
        return mask[i];
    }
    let code = (mask[8u + i / 4u] >> ((i % 4u) * 8u)) & 0xffu;
    if (code < 2u) {
        return code;
    }
    let k = i / 32u;
    let below = mask[mask[2] + k] & ((1u << (i % 32u)) - 1u);
    return mask[mask[4] + mask[mask[3] + k] + countOneBits(below)];
}

fn velocity(c: u32) -> vec3<f32> {
    let w0 = unpack2x16float(field[2u * c]);
    let w1 = unpack2x16float(field[2u * c + 1u]);
    return vec3<f32>(w0.x, w0.y, w1.x);
}

fn nGet(j: u32) -> f32 {
    if (SA16 > 0.5) {
        let pair = unpack2x16float(nOld[j / 2u]);
        return select(pair.x, pair.y, (j & 1u) == 1u) * (16.0 * P.a.y);
    }
    return bitcast<f32>(nOld[j]);
}

// binary16 bits, ties to even; out of range and NaN give a signed infinity.
fn halfBits(x: f32) -> u32 {
    let bits = bitcast<u32>(x);
    let sign = (bits >> 16u) & 0x8000u;
    let a = abs(x);
    if (!(a < 65536.0)) {
        return sign | 0x7c00u;
    }
    if (a < 2.9802322e-8) {
        return sign;
    }
    if (a < 6.1035156e-5) {
        return sign | u32(round(a * 16777216.0));
    }
    let m = bits & 0x7fffffffu;
    let rounded = (m + 0xfffu + ((m >> 13u) & 1u)) >> 13u;
    return sign | min(rounded - (112u << 10u), 0x7c00u);
}

fn nEnc(v: f32) -> u32 {
    return halfBits(min(v / (16.0 * P.a.y), 65000.0));
}

fn fv1(chi: f32) -> f32 {
    let chi3 = chi * chi * chi;
    return chi3 / (chi3 + CV1_CUBED);
}

// tanh of a non-negative argument without overflow for large ones.
fn tanhPos(x: f32) -> f32 {
    let e = exp(-2.0 * x);
    return (1.0 - e) / (1.0 + e);
}

// Cell index of a grid point after the mirror, or -1 outside the grid or solid.
fn cellAt(p: vec3<i32>) -> i32 {
    var q = p;
    if (q.z < 0 && P.dims.w == 1u) {
        q.z = -q.z - 1;
    }
    if (any(q < vec3<i32>(0)) || any(q >= vec3<i32>(P.dims.xyz))) {
        return -1;
    }
    let c = u32(q.x) + P.dims.x * (u32(q.y) + P.dims.y * u32(q.z));
    if (saMask(c) == 1u) {
        return -1;
    }
    return i32(c);
}

fn utau(u: f32, y: f32, nu: f32) -> f32 {
    var t = sqrt(u * nu / y);
    var yplus = y * t / nu;
    if (!(yplus >= 11.0)) {
        return t;
    }
    for (var k = 0; k < 10; k = k + 1) {
        t = u / (2.439 * log(yplus) + 5.2);
        yplus = max(t * y / nu, 11.0);
    }
    return t;
}

// Trilinear sample of the old ν̃ at p, skipping missing corners.
fn advected(p: vec3<f32>, own: f32) -> f32 {
    let base = floor(p);
    let f = p - base;
    let b = vec3<i32>(base);
    var acc = 0.0;
    var wsum = 0.0;
    for (var k = 0u; k < 8u; k = k + 1u) {
        let o = vec3<u32>(k & 1u, (k >> 1u) & 1u, k >> 2u);
        let w = select(1.0 - f.x, f.x, o.x == 1u) * select(1.0 - f.y, f.y, o.y == 1u) * select(1.0 - f.z, f.z, o.z == 1u);
        let c = cellAt(b + vec3<i32>(o));
        if (c >= 0) {
            acc = acc + w * nGet(u32(c));
            wsum = wsum + w;
        }
    }
    if (wsum < 0.001) {
        return own;
    }
    return acc / wsum;
}

// (ν̃_new, ν_t) of an updated cell.
fn cellUpdate(i: u32) -> vec2<f32> {
    let m = saMask(i);
    if (m == 1u) {
        return vec2<f32>(0.0, 0.0);
    }
    let dt = P.a.x;
    let nu = P.a.y;
    let byte = (ydist[i / 4u] >> ((i % 4u) * 8u)) & 0xffu;
    let yw = max(f32(byte) * 0.1, 0.5);
    let u = velocity(i);
    if (m >= 2u) {
        let t = utau(max(sqrt(u.x * u.x + u.y * u.y + u.z * u.z), 1e-9), yw, nu);
        let nb = min(KAPPA * t * yw, P.a.w);
        return vec2<f32>(nb, nb * fv1(nb / nu));
    }
    let nx = P.dims.x;
    let ny = P.dims.y;
    let at = vec3<i32>(vec3<u32>(i % nx, (i / nx) % ny, i / (nx * ny)));
    let nt = nGet(i);
    let cap = 0.16 / dt;
    var grad: array<vec3<f32>, 3>;
    var g = vec3<f32>(0.0);
    var diffusion = 0.0;
    for (var k = 0; k < 3; k = k + 1) {
        var e = vec3<i32>(0);
        e[k] = 1;
        var np = nt;
        var nm = nt;
        var up = u;
        var um = u;
        var present = 0;
        let cp = cellAt(at + e);
        if (cp >= 0) {
            present = present + 1;
            np = nGet(u32(cp));
            up = velocity(u32(cp));
            if (at.z + e.z < 0) {
                up.z = -up.z;
            }
        }
        let cm = cellAt(at - e);
        if (cm >= 0) {
            present = present + 1;
            nm = nGet(u32(cm));
            um = velocity(u32(cm));
            if (at.z - e.z < 0) {
                um.z = -um.z;
            }
        }
        let h = f32(max(present, 1));
        grad[k] = (up - um) / h;
        g[k] = (np - nm) / h;
        let dp = min(0.5 * (2.0 * nu + nt + np) / SIGMA, cap);
        let dm = min(0.5 * (2.0 * nu + nt + nm) / SIGMA, cap);
        diffusion = diffusion + (dp * (np - nt) + dm * (nm - nt));
    }
    diffusion = diffusion + (CB2 / SIGMA) * (g.x * g.x + g.y * g.y + g.z * g.z);

    let curl = vec3<f32>(grad[1].z - grad[2].y, grad[2].x - grad[0].z, grad[0].y - grad[1].x);
    let omega = sqrt(curl.x * curl.x + curl.y * curl.y + curl.z * curl.z);
    let chi = nt / nu;
    let f1 = fv1(chi);

    var d = yw;
    if (P.b.x < 1.5) {
        let gx = grad[0];
        let gy = grad[1];
        let gz = grad[2];
        let gn = sqrt((gx.x * gx.x + gx.y * gx.y + gx.z * gx.z) + (gy.x * gy.x + gy.y * gy.y + gy.z * gy.z) +
                      (gz.x * gz.x + gz.y * gz.y + gz.z * gz.z));
        let rd = (nt * f1 + nu) / (max(gn, 1e-10) * KAPPA2 * (yw * yw));
        let t = min(8.0 * rd, 4.0);
        let fd = 1.0 - tanhPos(t * t * t);
        d = max(yw - fd * max(0.0, yw - P.a.z), 0.25);
    }
    let kd2 = KAPPA2 * (d * d);
    let fv2 = 1.0 - chi / (1.0 + chi * f1);
    let sBar = nt / kd2 * fv2;
    var sTilde = omega + sBar;
    if (sBar < -0.7 * omega) {
        sTilde = omega + omega * (0.49 * omega + 0.9 * sBar) / ((0.9 - 1.4) * omega - sBar);
    }
    sTilde = max(sTilde, 1e-10);
    let r = min(nt / (sTilde * kd2), 10.0);
    let r2 = r * r;
    let gw = r + 0.3 * (r2 * r2 * r2 - r);
    let g2 = gw * gw;
    let fw = gw * pow(65.0 / (g2 * g2 * g2 + 64.0), 1.0 / 6.0);

    let na = advected(vec3<f32>(at) - u * dt, nt);
    let updated = clamp((na + dt * (CB1 * sTilde * nt + diffusion)) / (1.0 + dt * CW1 * fw * nt / (d * d)), 0.0, P.a.w);
    return vec2<f32>(updated, updated * fv1(updated / nu));
}

@compute @workgroup_size(64)
fn main_mid(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
            @builtin(local_invocation_index) lane: u32) {
    let n = P.dims.x * P.dims.y * P.dims.z;
    let ci = gid.x + gid.y * nwg.x * 64u;
    var nut = 0.0;
    var code = NOT_UPDATED;
    if (ci < n && f32(ci % P.dims.x) >= P.b.w) {
        let r = cellUpdate(ci);
        nut = r.y;
        if (SA16 > 0.5) {
            code = nEnc(r.x);
        } else {
            nNew[ci] = bitcast<u32>(r.x);
        }
    }
    // Every invocation reaches the barrier, also those past the last cell.
    laneNut[lane] = nut;
    laneCode[lane] = code;
    workgroupBarrier();
    if ((lane & 1u) == 0u && ci < n) {
        wlm[ci / 2u] = halfBits(laneNut[lane]) | (halfBits(laneNut[lane + 1u]) << 16u);
        if (SA16 > 0.5) {
            var word = nNew[ci / 2u];
            let lo = laneCode[lane];
            let hi = laneCode[lane + 1u];
            if (lo != NOT_UPDATED) {
                word = (word & 0xffff0000u) | lo;
            }
            if (hi != NOT_UPDATED && ci + 1u < n) {
                word = (word & 0xffffu) | (hi << 16u);
            }
            nNew[ci / 2u] = word;
        }
    }
}
