// The plain kernel of the 27-velocity lattice the Precise solver steps: a periodic D3Q27 BGK
// pull step with 16-bit storage of f - w (two population buffers swapped every step, one
// population array per direction), written out direction by direction as the D3Q19 one.
// Directions: rest, the six faces, the twelve edges, the eight corners; each opposite pair
// side by side.
enable f16;

struct PlainConfig {
    dims: vec4u,     // nx, ny, nz, cells
    omega: vec4f,    // relaxation rate, initial x velocity
}

@group(0) @binding(0) var<uniform> cfg: PlainConfig;
@group(0) @binding(1) var<storage, read> source: array<f16>;
@group(0) @binding(2) var<storage, read_write> target: array<f16>;

const W0 = 8.0 / 27.0;
const WS = 2.0 / 27.0;
const WE = 1.0 / 54.0;
const WC = 1.0 / 216.0;

fn plain_item(gid: vec3u, nwg: vec3u) -> u32 { return gid.x + gid.y * nwg.x * 64u; }

fn plain_feq(w: f32, rho: f32, cu: f32, uu: f32) -> f32 {
    return w * rho * (1.0 + 3.0 * cu + 4.5 * cu * cu - 1.5 * uu);
}

@compute @workgroup_size(64)
fn plain_init(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let i = plain_item(gid, nwg);
    let n = cfg.dims.w;
    if (i >= n) { return; }
    let ux = cfg.omega.y;
    let uu = ux * ux;
    target[i] = f16(plain_feq(W0, 1.0, 0.0, uu) - W0);
    target[1u * n + i] = f16(plain_feq(WS, 1.0, ux, uu) - WS);
    target[2u * n + i] = f16(plain_feq(WS, 1.0, -ux, uu) - WS);
    target[3u * n + i] = f16(plain_feq(WS, 1.0, 0.0, uu) - WS);
    target[4u * n + i] = f16(plain_feq(WS, 1.0, 0.0, uu) - WS);
    target[5u * n + i] = f16(plain_feq(WS, 1.0, 0.0, uu) - WS);
    target[6u * n + i] = f16(plain_feq(WS, 1.0, 0.0, uu) - WS);
    target[7u * n + i] = f16(plain_feq(WE, 1.0, ux, uu) - WE);
    target[8u * n + i] = f16(plain_feq(WE, 1.0, -ux, uu) - WE);
    target[9u * n + i] = f16(plain_feq(WE, 1.0, ux, uu) - WE);
    target[10u * n + i] = f16(plain_feq(WE, 1.0, -ux, uu) - WE);
    target[11u * n + i] = f16(plain_feq(WE, 1.0, ux, uu) - WE);
    target[12u * n + i] = f16(plain_feq(WE, 1.0, -ux, uu) - WE);
    target[13u * n + i] = f16(plain_feq(WE, 1.0, ux, uu) - WE);
    target[14u * n + i] = f16(plain_feq(WE, 1.0, -ux, uu) - WE);
    target[15u * n + i] = f16(plain_feq(WE, 1.0, 0.0, uu) - WE);
    target[16u * n + i] = f16(plain_feq(WE, 1.0, 0.0, uu) - WE);
    target[17u * n + i] = f16(plain_feq(WE, 1.0, 0.0, uu) - WE);
    target[18u * n + i] = f16(plain_feq(WE, 1.0, 0.0, uu) - WE);
    target[19u * n + i] = f16(plain_feq(WC, 1.0, ux, uu) - WC);
    target[20u * n + i] = f16(plain_feq(WC, 1.0, -ux, uu) - WC);
    target[21u * n + i] = f16(plain_feq(WC, 1.0, ux, uu) - WC);
    target[22u * n + i] = f16(plain_feq(WC, 1.0, -ux, uu) - WC);
    target[23u * n + i] = f16(plain_feq(WC, 1.0, ux, uu) - WC);
    target[24u * n + i] = f16(plain_feq(WC, 1.0, -ux, uu) - WC);
    target[25u * n + i] = f16(plain_feq(WC, 1.0, -ux, uu) - WC);
    target[26u * n + i] = f16(plain_feq(WC, 1.0, ux, uu) - WC);
}

@compute @workgroup_size(64)
fn plain_step(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let i = plain_item(gid, nwg);
    let n = cfg.dims.w;
    if (i >= n) { return; }
    let nx = cfg.dims.x;
    let ny = cfg.dims.y;
    let nz = cfg.dims.z;
    let plane = nx * ny;
    // Coordinates once per cell; the neighbours' offsets wrap by compare and select.
    let x = i % nx;
    let y = (i / nx) % ny;
    let z = i / plane;
    let xp = select(x + 1u, 0u, x + 1u == nx);
    let xm = select(x - 1u, nx - 1u, x == 0u);
    let y0 = y * nx;
    let yp = select(y0 + nx, 0u, y + 1u == ny);
    let ym = select(y0 - nx, plane - nx, y == 0u);
    let z0 = z * plane;
    let zp = select(z0 + plane, 0u, z + 1u == nz);
    let zm = select(z0 - plane, n - plane, z == 0u);
    // Population q arrives from the cell at -e_q.
    let f0 = f32(source[i]) + W0;
    let f1 = f32(source[1u * n + xm + y0 + z0]) + WS;
    let f2 = f32(source[2u * n + xp + y0 + z0]) + WS;
    let f3 = f32(source[3u * n + x + ym + z0]) + WS;
    let f4 = f32(source[4u * n + x + yp + z0]) + WS;
    let f5 = f32(source[5u * n + x + y0 + zm]) + WS;
    let f6 = f32(source[6u * n + x + y0 + zp]) + WS;
    let f7 = f32(source[7u * n + xm + ym + z0]) + WE;
    let f8 = f32(source[8u * n + xp + yp + z0]) + WE;
    let f9 = f32(source[9u * n + xm + yp + z0]) + WE;
    let f10 = f32(source[10u * n + xp + ym + z0]) + WE;
    let f11 = f32(source[11u * n + xm + y0 + zm]) + WE;
    let f12 = f32(source[12u * n + xp + y0 + zp]) + WE;
    let f13 = f32(source[13u * n + xm + y0 + zp]) + WE;
    let f14 = f32(source[14u * n + xp + y0 + zm]) + WE;
    let f15 = f32(source[15u * n + x + ym + zm]) + WE;
    let f16_ = f32(source[16u * n + x + yp + zp]) + WE;
    let f17 = f32(source[17u * n + x + ym + zp]) + WE;
    let f18 = f32(source[18u * n + x + yp + zm]) + WE;
    let f19 = f32(source[19u * n + xm + ym + zm]) + WC;
    let f20 = f32(source[20u * n + xp + yp + zp]) + WC;
    let f21 = f32(source[21u * n + xm + ym + zp]) + WC;
    let f22 = f32(source[22u * n + xp + yp + zm]) + WC;
    let f23 = f32(source[23u * n + xm + yp + zm]) + WC;
    let f24 = f32(source[24u * n + xp + ym + zp]) + WC;
    let f25 = f32(source[25u * n + xp + ym + zm]) + WC;
    let f26 = f32(source[26u * n + xm + yp + zp]) + WC;
    let rho = f0 + f1 + f2 + f3 + f4 + f5 + f6 + f7 + f8 + f9 + f10 + f11 + f12 + f13
        + f14 + f15 + f16_ + f17 + f18 + f19 + f20 + f21 + f22 + f23 + f24 + f25 + f26;
    let ux = (f1 - f2 + f7 - f8 + f9 - f10 + f11 - f12 + f13
        - f14 + f19 - f20 + f21 - f22 + f23 - f24 - f25 + f26) / rho;
    let uy = (f3 - f4 + f7 - f8 - f9 + f10 + f15 - f16_ + f17
        - f18 + f19 - f20 + f21 - f22 - f23 + f24 + f25 - f26) / rho;
    let uz = (f5 - f6 + f11 - f12 - f13 + f14 + f15 - f16_ - f17
        + f18 + f19 - f20 - f21 + f22 + f23 - f24 + f25 - f26) / rho;
    let uu = ux * ux + uy * uy + uz * uz;
    let w = cfg.omega.x;
    target[i] = f16(f0 + w * (plain_feq(W0, rho, 0.0, uu) - f0) - W0);
    target[1u * n + i] = f16(f1 + w * (plain_feq(WS, rho, ux, uu) - f1) - WS);
    target[2u * n + i] = f16(f2 + w * (plain_feq(WS, rho, -ux, uu) - f2) - WS);
    target[3u * n + i] = f16(f3 + w * (plain_feq(WS, rho, uy, uu) - f3) - WS);
    target[4u * n + i] = f16(f4 + w * (plain_feq(WS, rho, -uy, uu) - f4) - WS);
    target[5u * n + i] = f16(f5 + w * (plain_feq(WS, rho, uz, uu) - f5) - WS);
    target[6u * n + i] = f16(f6 + w * (plain_feq(WS, rho, -uz, uu) - f6) - WS);
    target[7u * n + i] = f16(f7 + w * (plain_feq(WE, rho, ux + uy, uu) - f7) - WE);
    target[8u * n + i] = f16(f8 + w * (plain_feq(WE, rho, -ux - uy, uu) - f8) - WE);
    target[9u * n + i] = f16(f9 + w * (plain_feq(WE, rho, ux - uy, uu) - f9) - WE);
    target[10u * n + i] = f16(f10 + w * (plain_feq(WE, rho, -ux + uy, uu) - f10) - WE);
    target[11u * n + i] = f16(f11 + w * (plain_feq(WE, rho, ux + uz, uu) - f11) - WE);
    target[12u * n + i] = f16(f12 + w * (plain_feq(WE, rho, -ux - uz, uu) - f12) - WE);
    target[13u * n + i] = f16(f13 + w * (plain_feq(WE, rho, ux - uz, uu) - f13) - WE);
    target[14u * n + i] = f16(f14 + w * (plain_feq(WE, rho, -ux + uz, uu) - f14) - WE);
    target[15u * n + i] = f16(f15 + w * (plain_feq(WE, rho, uy + uz, uu) - f15) - WE);
    target[16u * n + i] = f16(f16_ + w * (plain_feq(WE, rho, -uy - uz, uu) - f16_) - WE);
    target[17u * n + i] = f16(f17 + w * (plain_feq(WE, rho, uy - uz, uu) - f17) - WE);
    target[18u * n + i] = f16(f18 + w * (plain_feq(WE, rho, -uy + uz, uu) - f18) - WE);
    target[19u * n + i] = f16(f19 + w * (plain_feq(WC, rho, ux + uy + uz, uu) - f19) - WC);
    target[20u * n + i] = f16(f20 + w * (plain_feq(WC, rho, -ux - uy - uz, uu) - f20) - WC);
    target[21u * n + i] = f16(f21 + w * (plain_feq(WC, rho, ux + uy - uz, uu) - f21) - WC);
    target[22u * n + i] = f16(f22 + w * (plain_feq(WC, rho, -ux - uy + uz, uu) - f22) - WC);
    target[23u * n + i] = f16(f23 + w * (plain_feq(WC, rho, ux - uy + uz, uu) - f23) - WC);
    target[24u * n + i] = f16(f24 + w * (plain_feq(WC, rho, -ux + uy - uz, uu) - f24) - WC);
    target[25u * n + i] = f16(f25 + w * (plain_feq(WC, rho, -ux + uy + uz, uu) - f25) - WC);
    target[26u * n + i] = f16(f26 + w * (plain_feq(WC, rho, ux - uy - uz, uu) - f26) - WC);
}
