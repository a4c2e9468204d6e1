// The plain D3Q19 pull step four cells a thread: the cells x to x + 3 (x a multiple of 4) of a
// row, each population of the four read and written as one pair of 32-bit words holding four
// 16-bit values. Same storage layout and arithmetic as the one-cell step; needs nx a multiple of 4.
enable f16;

struct PlainConfig {
    dims: vec4u,     // nx, ny, nz, cells
    omega: vec4f,    // relaxation rate, initial x velocity
}

@group(0) @binding(0) var<uniform> cfg: PlainConfig;
@group(0) @binding(1) var<storage, read> source: array<vec2u>;
@group(0) @binding(2) var<storage, read_write> target: array<vec2u>;

const W0 = 1.0 / 3.0;
const WS = 1.0 / 18.0;
const WE = 1.0 / 36.0;

fn quad_feq(w: f32, rho: vec4f, cu: vec4f, uu: vec4f) -> vec4f {
    return w * rho * (1.0 + 3.0 * cu + 4.5 * cu * cu - 1.5 * uu);
}

// The four values of direction q at the quad whose first cell is `at`.
fn quad(q: u32, quarter: u32, at: u32) -> vec4f {
    let w = source[q * quarter + (at >> 2u)];
    return vec4f(unpack2x16float(w.x), unpack2x16float(w.y));
}

fn pulled_same(q: u32, quarter: u32, at: u32) -> vec4f { return quad(q, quarter, at); }

// From the cells at x - 1: the last cell of the quad before (`before` is its last cell) and the
// quad's first three.
fn pulled_from_left(q: u32, quarter: u32, before: u32, first: u32) -> vec4f {
    let b = quad(q, quarter, before);
    let c = quad(q, quarter, first);
    return vec4f(b.w, c.xyz);
}

// From the cells at x + 1: the quad's last three and the first cell of the quad after (`after`).
fn pulled_from_right(q: u32, quarter: u32, first: u32, after: u32) -> vec4f {
    let c = quad(q, quarter, first);
    let a = quad(q, quarter, after);
    return vec4f(c.yzw, a.x);
}

fn relaxed(f: vec4f, w: f32, feq: vec4f, rest: f32) -> vec2u {
    let r = f + w * (feq - f) - rest;
    return vec2u(pack2x16float(r.xy), pack2x16float(r.zw));
}

@compute @workgroup_size(64)
fn plain_quads(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let p = gid.x + gid.y * nwg.x * 64u;
    let n = cfg.dims.w;
    let h = n >> 2u;
    if (p >= h) { return; }
    let nx = cfg.dims.x;
    let ny = cfg.dims.y;
    let nz = cfg.dims.z;
    let plane = nx * ny;
    let i = p * 4u;
    let x = i % nx;
    let y = (i / nx) % ny;
    let z = i / plane;
    // The last cell of the quad before and the first of the quad after, wrapped along x.
    let xb = select(x - 1u, nx - 1u, x == 0u);
    let xa = select(x + 4u, 0u, x + 4u == nx);
    let y0 = y * nx;
    let yp = select(y0 + nx, 0u, y + 1u == ny);
    let ym = select(y0 - nx, plane - nx, y == 0u);
    let z0 = z * plane;
    let zp = select(z0 + plane, 0u, z + 1u == nz);
    let zm = select(z0 - plane, n - plane, z == 0u);
    let f0 = pulled_same(0u, h, i) + W0;
    let f1 = pulled_from_left(1u, h, xb + y0 + z0, x + y0 + z0) + WS;
    let f2 = pulled_from_right(2u, h, x + y0 + z0, xa + y0 + z0) + WS;
    let f3 = pulled_same(3u, h, x + ym + z0) + WS;
    let f4 = pulled_same(4u, h, x + yp + z0) + WS;
    let f5 = pulled_same(5u, h, x + y0 + zm) + WS;
    let f6 = pulled_same(6u, h, x + y0 + zp) + WS;
    let f7 = pulled_from_left(7u, h, xb + ym + z0, x + ym + z0) + WE;
    let f8 = pulled_from_right(8u, h, x + yp + z0, xa + yp + z0) + WE;
    let f9 = pulled_from_left(9u, h, xb + yp + z0, x + yp + z0) + WE;
    let f10 = pulled_from_right(10u, h, x + ym + z0, xa + ym + z0) + WE;
    let f11 = pulled_from_left(11u, h, xb + y0 + zm, x + y0 + zm) + WE;
    let f12 = pulled_from_right(12u, h, x + y0 + zp, xa + y0 + zp) + WE;
    let f13 = pulled_from_left(13u, h, xb + y0 + zp, x + y0 + zp) + WE;
    let f14 = pulled_from_right(14u, h, x + y0 + zm, xa + y0 + zm) + WE;
    let f15 = pulled_same(15u, h, x + ym + zm) + WE;
    let f16_ = pulled_same(16u, h, x + yp + zp) + WE;
    let f17 = pulled_same(17u, h, x + ym + zp) + WE;
    let f18 = pulled_same(18u, h, x + yp + zm) + WE;
    let rho = f0 + f1 + f2 + f3 + f4 + f5 + f6 + f7 + f8 + f9 + f10 + f11 + f12 + f13 + f14 + f15 + f16_ + f17 + f18;
    let ux = (f1 - f2 + f7 - f8 + f9 - f10 + f11 - f12 + f13 - f14) / rho;
    let uy = (f3 - f4 + f7 - f8 - f9 + f10 + f15 - f16_ + f17 - f18) / rho;
    let uz = (f5 - f6 + f11 - f12 - f13 + f14 + f15 - f16_ - f17 + f18) / rho;
    let uu = ux * ux + uy * uy + uz * uz;
    let w = cfg.omega.x;
    let zero = vec4f(0.0);
    target[p] = relaxed(f0, w, quad_feq(W0, rho, zero, uu), W0);
    target[h + p] = relaxed(f1, w, quad_feq(WS, rho, ux, uu), WS);
    target[2u * h + p] = relaxed(f2, w, quad_feq(WS, rho, -ux, uu), WS);
    target[3u * h + p] = relaxed(f3, w, quad_feq(WS, rho, uy, uu), WS);
    target[4u * h + p] = relaxed(f4, w, quad_feq(WS, rho, -uy, uu), WS);
    target[5u * h + p] = relaxed(f5, w, quad_feq(WS, rho, uz, uu), WS);
    target[6u * h + p] = relaxed(f6, w, quad_feq(WS, rho, -uz, uu), WS);
    target[7u * h + p] = relaxed(f7, w, quad_feq(WE, rho, ux + uy, uu), WE);
    target[8u * h + p] = relaxed(f8, w, quad_feq(WE, rho, -ux - uy, uu), WE);
    target[9u * h + p] = relaxed(f9, w, quad_feq(WE, rho, ux - uy, uu), WE);
    target[10u * h + p] = relaxed(f10, w, quad_feq(WE, rho, uy - ux, uu), WE);
    target[11u * h + p] = relaxed(f11, w, quad_feq(WE, rho, ux + uz, uu), WE);
    target[12u * h + p] = relaxed(f12, w, quad_feq(WE, rho, -ux - uz, uu), WE);
    target[13u * h + p] = relaxed(f13, w, quad_feq(WE, rho, ux - uz, uu), WE);
    target[14u * h + p] = relaxed(f14, w, quad_feq(WE, rho, uz - ux, uu), WE);
    target[15u * h + p] = relaxed(f15, w, quad_feq(WE, rho, uy + uz, uu), WE);
    target[16u * h + p] = relaxed(f16_, w, quad_feq(WE, rho, -uy - uz, uu), WE);
    target[17u * h + p] = relaxed(f17, w, quad_feq(WE, rho, uy - uz, uu), WE);
    target[18u * h + p] = relaxed(f18, w, quad_feq(WE, rho, uz - uy, uu), WE);
}
