// The class-driven Fast and Mid passes of the single-grid and multi-level models.

@group(0) @binding(11) var<storage, read> amr_skip: array<u32>;
@group(0) @binding(12) var<storage, read_write> incoming_moments: array<vec4f>;
@group(0) @binding(13) var<storage, read_write> fields_out: array<vec2u>;
@group(0) @binding(14) var<storage, read> cell_class: array<u32>;
@group(0) @binding(15) var<storage, read> boundary_list: array<u32>;
@group(0) @binding(18) var<storage, read> model_eddy: array<u32>;

const CLASS_BULK_GATE = 0xffffffffu;
const CLASS_BULK = 0xfffffffeu;
const CLASS_SKIPPED = 0xfffffffdu;

// Eddy viscosity of cell i: binary16 values two to a word, low half first.
fn mid_eddy(i: u32) -> f32 { return half_value((model_eddy[i / 2u] >> (16u * (i % 2u))) & 0xffffu); }

// A one-word skip buffer means no cell is covered by a finer level.
fn amr_skipped(i: u32) -> bool { return arrayLength(&amr_skip) > 1u && amr_skip[i] != 0u; }

// The velocity-gradient blend needs the cell and its six axis neighbours as plain fluid, two cells
// inside the grid.
fn amr_gate_ok(i: u32) -> bool {
    let c = cell_coord(i);
    let d = flow_dims();
    if (!(all(c >= vec3i(2)) && all(c < d - vec3i(2)))) { return false; }
    if (amr_skipped(i) || mm_at(i) != 0u) { return false; }
    for (var a = 0u; a < 3u; a++) {
        var step = vec3i(0);
        step[a] = 1;
        let up = flow_index(c + step);
        let down = flow_index(c - step);
        if (amr_skipped(up) || amr_skipped(down) || mm_at(up) != 0u || mm_at(down) != 0u) { return false; }
    }
    return true;
}

fn boundary_cell(k: u32) -> u32 { return boundary_list[k + 1u]; }

fn store_boundary_result(k: u32, v: array<f32, 30>, post: array<f32, 20>) {
    for (var j = 0u; j < 20u; j++) { output[k * 20u + j] = post[j]; }
    let mo = moments_of(v);
    incoming_moments[k] = mo;
}

// The Fast and Mid kernels stay apart although they read alike: each entry point must reach
// only the bindings of its own pass (the Mid ones the eddy input, the Fast boundary the skip buffer).

@compute @workgroup_size(64)
fn model_fast_collide(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let i = item_index(gid, nwg);
    if (i >= cell_count()) { return; }
    let class = cell_class[i];
    if (class == CLASS_SKIPPED) {
        fields_out[i] = fields[i];
    } else if (class == CLASS_BULK || class == CLASS_BULK_GATE) {
        fast_bulk_collide(i, cell_coord(i), class == CLASS_BULK_GATE);
    }
}

@compute @workgroup_size(64)
fn model_mid_collide(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let i = item_index(gid, nwg);
    if (i >= cell_count()) { return; }
    let class = cell_class[i];
    if (class == CLASS_SKIPPED) {
        fields_out[i] = fields[i];
    } else if (class == CLASS_BULK || class == CLASS_BULK_GATE) {
        mid_bulk_collide(i, cell_coord(i));
    }
}

@compute @workgroup_size(64)
fn model_fast_boundary(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let k = item_index(gid, nwg);
    if (k >= boundary_list[0]) { return; }
    let i = boundary_cell(k);
    var v = model_pull_values(i);
    if (!amr_gate_ok(i)) { v[20] = 0.0; }
    store_boundary_result(k, v, fast_r2_post_unrolled(v));
}

@compute @workgroup_size(64)
fn model_mid_boundary(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let k = item_index(gid, nwg);
    if (k >= boundary_list[0]) { return; }
    let i = boundary_cell(k);
    var v = model_pull_values(i);
    if (has_mode(MODE_EDDY)) {
        v[21] = 1.0;
        v[22] = mid_eddy(i);
    }
    store_boundary_result(k, v, mid_s5e_post_unrolled(v));
}

@compute @workgroup_size(64)
fn model_fast_scatter(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let k = item_index(gid, nwg);
    if (k >= boundary_list[0]) { return; }
    let i = boundary_cell(k);
    d3q19_write_posts(i, post_record_at(k));
    let mo = incoming_moments[k];
    fields[i] = pack_field(fixed_field(i, d3q19_incoming_field(i, mo.w, mo.xyz)));
}

@compute @workgroup_size(64)
fn model_les_scale_dump(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let i = item_index(gid, nwg);
    if (i >= cell_count()) { return; }
    pulled[i] = model_les_scale(cell_coord(i));
}
