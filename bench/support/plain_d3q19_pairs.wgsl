// The plain D3Q19 pull step two cells a thread: the cells x and x + 1 (x even) of a row, each
// population of both read and written as one 32-bit word of two 16-bit values, so that a thread
// moves a word where the one-cell step moves a half word. Same storage layout and arithmetic as
// the one-cell step; needs an even nx.
enable f16;

struct PlainConfig {
    dims: vec4u,     // nx, ny, nz, cells
    omega: vec4f,    // relaxation rate, initial x velocity
}

@group(0) @binding(0) var<uniform> cfg: PlainConfig;
@group(0) @binding(1) var<storage, read> source: array<u32>;
@group(0) @binding(2) var<storage, read_write> target: array<u32>;

const W0 = 1.0 / 3.0;
const WS = 1.0 / 18.0;
const WE = 1.0 / 36.0;

fn pair_feq(w: f32, rho: vec2f, cu: vec2f, uu: vec2f) -> vec2f {
    return w * rho * (1.0 + 3.0 * cu + 4.5 * cu * cu - 1.5 * uu);
}

// Both cells' values of direction q at the even cell `at` of its array.
fn pulled_same(q: u32, half_cells: u32, at: u32) -> vec2f { return unpack2x16float(source[q * half_cells + (at >> 1u)]); }

// From the cells at x - 1: the odd cell before the pair (`before`, odd) and the pair's first.
fn pulled_from_left(q: u32, half_cells: u32, before: u32, first: u32) -> vec2f {
    return vec2f(unpack2x16float(source[q * half_cells + (before >> 1u)]).y,
                 unpack2x16float(source[q * half_cells + (first >> 1u)]).x);
}

// From the cells at x + 1: the pair's second and the even cell after the pair (`after`).
fn pulled_from_right(q: u32, half_cells: u32, first: u32, after: u32) -> vec2f {
    return vec2f(unpack2x16float(source[q * half_cells + (first >> 1u)]).y,
                 unpack2x16float(source[q * half_cells + (after >> 1u)]).x);
}

fn relaxed(f: vec2f, w: f32, feq: vec2f, rest: f32) -> u32 { return pack2x16float(f + w * (feq - f) - rest); }

@compute @workgroup_size(64)
fn plain_pairs(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let p = gid.x + gid.y * nwg.x * 64u;
    let n = cfg.dims.w;
    let h = n >> 1u;
    if (p >= h) { return; }
    let nx = cfg.dims.x;
    let ny = cfg.dims.y;
    let nz = cfg.dims.z;
    let plane = nx * ny;
    let i = p * 2u;
    let x = i % nx;
    let y = (i / nx) % ny;
    let z = i / plane;
    // The odd cell before the pair and the even cell after it, wrapped along x.
    let xb = select(x - 1u, nx - 1u, x == 0u);
    let xa = select(x + 2u, 0u, x + 2u == nx);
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
    let zero = vec2f(0.0);
    target[p] = relaxed(f0, w, pair_feq(W0, rho, zero, uu), W0);
    target[h + p] = relaxed(f1, w, pair_feq(WS, rho, ux, uu), WS);
    target[2u * h + p] = relaxed(f2, w, pair_feq(WS, rho, -ux, uu), WS);
    target[3u * h + p] = relaxed(f3, w, pair_feq(WS, rho, uy, uu), WS);
    target[4u * h + p] = relaxed(f4, w, pair_feq(WS, rho, -uy, uu), WS);
    target[5u * h + p] = relaxed(f5, w, pair_feq(WS, rho, uz, uu), WS);
    target[6u * h + p] = relaxed(f6, w, pair_feq(WS, rho, -uz, uu), WS);
    target[7u * h + p] = relaxed(f7, w, pair_feq(WE, rho, ux + uy, uu), WE);
    target[8u * h + p] = relaxed(f8, w, pair_feq(WE, rho, -ux - uy, uu), WE);
    target[9u * h + p] = relaxed(f9, w, pair_feq(WE, rho, ux - uy, uu), WE);
    target[10u * h + p] = relaxed(f10, w, pair_feq(WE, rho, uy - ux, uu), WE);
    target[11u * h + p] = relaxed(f11, w, pair_feq(WE, rho, ux + uz, uu), WE);
    target[12u * h + p] = relaxed(f12, w, pair_feq(WE, rho, -ux - uz, uu), WE);
    target[13u * h + p] = relaxed(f13, w, pair_feq(WE, rho, ux - uz, uu), WE);
    target[14u * h + p] = relaxed(f14, w, pair_feq(WE, rho, uz - ux, uu), WE);
    target[15u * h + p] = relaxed(f15, w, pair_feq(WE, rho, uy + uz, uu), WE);
    target[16u * h + p] = relaxed(f16_, w, pair_feq(WE, rho, -uy - uz, uu), WE);
    target[17u * h + p] = relaxed(f17, w, pair_feq(WE, rho, uy - uz, uu), WE);
    target[18u * h + p] = relaxed(f18, w, pair_feq(WE, rho, uz - uy, uu), WE);
}
