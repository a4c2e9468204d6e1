// Wall distance of the SA model in a window around the moving parts. init seeds the
// window from the solids of this pose, twelve Jacobi steps (relax_ab, relax_ba) carry
// them across the 12-cell margin, and write merges the result with the static distance
// into the distance bytes of the window cells.

struct SaDistanceParams {
    e_lo: vec4<i32>,     // distance window origin in grid cells; w 1 with the mirror at z = 0
    e_dims: vec4<u32>,   // distance window size; w word offset of the grid in `out`
    box_lo: vec4<i32>,   // voxel box origin in grid cells
    box_dims: vec4<u32>,
    win_lo: vec4<u32>,   // re-voxelised window inside the box
    win_hi: vec4<u32>,
    grid: vec4<u32>,
}

@group(0) @binding(0) var<uniform> params: SaDistanceParams;
@group(0) @binding(1) var<storage, read> state: array<u32>;
@group(0) @binding(2) var<storage, read> stat: array<f32>;
@group(0) @binding(3) var<storage, read_write> da: array<f32>;
@group(0) @binding(4) var<storage, read_write> db: array<f32>;
@group(0) @binding(5) var<storage, read_write> out: array<atomic<u32>>;
@group(0) @binding(6) var<storage, read> mask_solid: array<u32>;

const FAR: f32 = 1e9;

fn cellIndex(gid: vec3<u32>, nwg: vec3<u32>) -> u32 {
    return gid.x + gid.y * nwg.x * 64u;
}

fn windowCells() -> u32 {
    return params.e_dims.x * params.e_dims.y * params.e_dims.z;
}

fn windowCoord(i: u32) -> vec3<i32> {
    let e = params.e_dims;
    return vec3<i32>(vec3<u32>(i % e.x, (i / e.x) % e.y, i / (e.x * e.y)));
}

// Solid in this pose: the voxel state inside the re-voxelised window, the static
// geometry everywhere else.
fn solidNow(i: u32) -> bool {
    let l = windowCoord(i) + params.e_lo.xyz - params.box_lo.xyz;
    if (all(l >= vec3<i32>(0))) {
        let lu = vec3<u32>(l);
        if (all(lu >= params.win_lo.xyz) && all(lu < params.win_hi.xyz)) {
            let b = lu.x + params.box_dims.x * (lu.y + params.box_dims.y * lu.z);
            return state[b] == 1u;
        }
    }
    return mask_solid[i] == 1u;
}

// Window index of the neighbour at offset o of window cell c, or -1 outside the window.
fn windowNeighbour(c: vec3<i32>, o: vec3<i32>) -> i32 {
    var g = c + o + params.e_lo.xyz;
    if (g.z < 0 && params.e_lo.w == 1) {
        g.z = -g.z - 1;
    }
    let w = g - params.e_lo.xyz;
    let e = vec3<i32>(params.e_dims.xyz);
    if (any(w < vec3<i32>(0)) || any(w >= e)) {
        return -1;
    }
    return w.x + e.x * (w.y + e.y * w.z);
}

fn neighbourOffset(q: u32) -> vec3<i32> {
    return vec3<i32>(i32(q % 3u) - 1, i32((q / 3u) % 3u) - 1, i32(q / 9u) - 1);
}

fn chamferWeight(o: vec3<i32>) -> f32 {
    let k = abs(o.x) + abs(o.y) + abs(o.z);
    return select(select(1.6666666, 1.3333334, k == 2), 1.0, k == 1);
}

@compute @workgroup_size(64)
fn init(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = cellIndex(gid, nwg);
    if (i >= windowCells()) {
        return;
    }
    da[i] = select(FAR, 0.0, solidNow(i));
}

// Distance of window cell j in the buffer a relax step reads.
fn current(j: u32, from_a: bool) -> f32 {
    if (from_a) {
        return da[j];
    }
    return db[j];
}

// One Jacobi step: a solid cell stays 0, any other takes the best neighbour + step.
fn relaxed(i: u32, from_a: bool) -> f32 {
    var best = current(i, from_a);
    if (best != 0.0) {
        let c = windowCoord(i);
        for (var q = 0u; q < 27u; q = q + 1u) {
            let o = neighbourOffset(q);
            let j = windowNeighbour(c, o);
            if (q != 13u && j >= 0) {
                best = min(best, current(u32(j), from_a) + chamferWeight(o));
            }
        }
    }
    return best;
}

@compute @workgroup_size(64)
fn relax_ab(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = cellIndex(gid, nwg);
    if (i < windowCells()) {
        db[i] = relaxed(i, true);
    }
}

@compute @workgroup_size(64)
fn relax_ba(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = cellIndex(gid, nwg);
    if (i < windowCells()) {
        da[i] = relaxed(i, false);
    }
}

@compute @workgroup_size(64)
fn write(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = cellIndex(gid, nwg);
    if (i >= windowCells()) {
        return;
    }
    let d = min(da[i], stat[i]);
    var b = 0u;
    if (!solidNow(i)) {
        b = u32(min(floor(10.0 * max(0.0, d - 0.5) + 0.5), 255.0));
    }
    let g = vec3<u32>(windowCoord(i) + params.e_lo.xyz);
    let k = g.x + params.grid.x * (g.y + params.grid.y * g.z);
    let word = params.e_dims.w + k / 4u;
    let shift = (k % 4u) * 8u;
    atomicAnd(&out[word], ~(0xffu << shift));
    atomicOr(&out[word], b << shift);
}
