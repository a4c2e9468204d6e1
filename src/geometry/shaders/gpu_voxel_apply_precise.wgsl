// Writes the re-voxelised window into the Precise model: mask values (16-bit when the
// mask's header says so), fluid bits and the cell list inside the link buffer, and a
// cleared force for every record slot that is no boundary cell.

struct Params {
    lo: vec4<u32>,       // box origin; w slot base
    dims: vec4<u32>,     // box size; w force entries
    win_lo: vec4<u32>,   // window start; w fluid-bits word offset in the link buffer (0: none)
    win_hi: vec4<u32>,   // window end; w cell-list word offset in the link buffer (0: none)
    grid: vec4<u32>,
}

@group(0) @binding(0) var<uniform> P: Params;
@group(0) @binding(1) var<storage, read> state: array<u32>;
@group(0) @binding(2) var<storage, read> out_index: array<u32>;
@group(0) @binding(3) var<storage, read_write> mask: array<atomic<u32>>;
@group(0) @binding(4) var<storage, read_write> forces: array<vec4<f32>>;
@group(0) @binding(5) var<storage, read_write> links: array<atomic<u32>>;
@group(0) @binding(6) var<storage, read_write> cnt: array<atomic<u32>>;

// Header word of a mask that holds 16-bit values.
const MASK16: u32 = 0x4D313600u;

@compute @workgroup_size(64)
fn apply(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>) {
    let i = gid.x + gid.y * nwg.x * 64u;
    let wd = P.win_hi.xyz - P.win_lo.xyz;
    let cells = wd.x * wd.y * wd.z;
    if (i >= cells) {
        return;
    }
    let l = P.win_lo.xyz + vec3<u32>(i % wd.x, (i / wd.x) % wd.y, i / (wd.x * wd.y));
    let g = P.lo.xyz + l;
    let cell = g.x + P.grid.x * (g.y + P.grid.y * g.z);
    let li = l.x + P.dims.x * (l.y + P.dims.y * l.z);
    let slot = P.lo.w + i;
    var m = 0u;
    if (state[li] == 1u) {
        m = 1u;
    } else if (out_index[i] != 0xFFFFFFFFu) {
        m = slot + 2u;
    }
    if (atomicLoad(&mask[0]) == MASK16) {
        let word = 2u + cell / 2u;
        let shift = 16u * (cell % 2u);
        atomicAnd(&mask[word], ~(0xFFFFu << shift));
        atomicOr(&mask[word], (m & 0xFFFFu) << shift);
    } else {
        atomicStore(&mask[2u + cell], m);
    }
    if (P.win_lo.w != 0u) {
        let word = P.win_lo.w + cell / 32u;
        let bit = 1u << (cell % 32u);
        if (m == 0u) {
            atomicOr(&links[word], bit);
        } else {
            atomicAnd(&links[word], ~bit);
        }
    }
    if (m < 2u && slot < P.dims.w) {
        forces[slot] = vec4<f32>(0.0);
    }
    if (P.win_hi.w != 0u) {
        var p = 0u;
        if (m >= 2u) {
            p = atomicAdd(&cnt[0], 1u);
        } else {
            p = cells - 1u - atomicAdd(&cnt[1], 1u);
        }
        atomicStore(&links[P.win_hi.w + p], cell);
    }
}
