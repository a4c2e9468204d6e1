// Batch-end health check, the gather of the wall impulse of the link cells, and the field codec checks.

@group(0) @binding(20) var<storage, read_write> check_partial: array<vec4f>;
@group(0) @binding(21) var<storage, read> link_cells: array<u32>;
@group(0) @binding(22) var<storage, read_write> link_impulse: array<vec4f>;
@group(0) @binding(20) var<storage, read> field_codec_inputs: array<vec4f>;
@group(0) @binding(21) var<storage, read_write> field_codec_outputs: array<u32>;

var<workgroup> check_lanes: array<vec4f, 64>;

fn value_is_finite(v: f32) -> bool {
    return (bitcast<u32>(v) & 0x7f800000u) != 0x7f800000u && abs(v) <= 3.0e38;
}

// (minimum density, maximum density, largest speed, non-finite count) of one cell.
fn cell_check(i: u32) -> vec4f {
    var entry = vec4f(3.0e38, -3.0e38, 0.0, 0.0);
    let ps = pop_stride();
    if (i < ps) {
        for (var q = 0u; q < 19u; q++) {
            if (!value_is_finite(slot_code(q, i))) { entry.w += 1.0; }
        }
    }
    if (i < cell_count()) {
        let w = fields[i];
        if (!field_is_finite(w)) {
            entry.w += 1.0;
        } else if (mm_at(i) != 1u) {
            let f = unpack_field(w);
            entry.x = f.w;
            entry.y = f.w;
            entry.z = length(f.xyz);
        }
    }
    return entry;
}

// Every lane reaches every barrier: cells past the grid take part with the neutral entry.
@compute @workgroup_size(64)
fn batch_check(@builtin(global_invocation_id) gid: vec3u, @builtin(local_invocation_index) lane: u32,
               @builtin(workgroup_id) group: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    check_lanes[lane] = cell_check(item_index(gid, nwg));
    workgroupBarrier();
    for (var stride = 32u; stride > 0u; stride = stride >> 1u) {
        if (lane < stride) {
            let a = check_lanes[lane];
            let b = check_lanes[lane + stride];
            check_lanes[lane] = vec4f(min(a.x, b.x), max(a.y, b.y), max(a.z, b.z), a.w + b.w);
        }
        workgroupBarrier();
    }
    let g = group.x + group.y * nwg.x;
    if (lane == 0u && g < arrayLength(&check_partial)) { check_partial[g] = check_lanes[0]; }
}

@compute @workgroup_size(64)
fn impulse_gather(@builtin(global_invocation_id) gid: vec3u, @builtin(num_workgroups) nwg: vec3u) {
    let k = item_index(gid, nwg);
    if (k >= arrayLength(&link_cells) || k >= arrayLength(&link_impulse)) { return; }
    let i = link_cells[k];
    if (i >= cell_count()) { return; }
    if (has_mode(MODE_COMPACT_IMPULSE)) {
        let m = mm_at(i);
        if (m < 2u) {
            link_impulse[k] = vec4f(0.0);
        } else {
            link_impulse[k] = model_impulse[m - 2u];
        }
    } else {
        link_impulse[k] = model_impulse[i];
    }
}

// Every binary16 bit pattern through the field decode: item k decodes the word holding patterns
// 2k (low half) and 2k + 1 (high half) as both words of a field, then each half alone; per item
// the bits of the four field values and of the two single values.
@compute @workgroup_size(64)
fn check_half_decode(@builtin(global_invocation_id) gid: vec3u) {
    let k = gid.x;
    if (k >= 32768u || 6u * k + 5u >= arrayLength(&field_codec_outputs)) { return; }
    let w = (2u * k) | ((2u * k + 1u) << 16u);
    let f = unpack_field(vec2u(w, w));
    field_codec_outputs[k * 6u] = bitcast<u32>(f.x);
    field_codec_outputs[k * 6u + 1u] = bitcast<u32>(f.y);
    field_codec_outputs[k * 6u + 2u] = bitcast<u32>(f.z);
    field_codec_outputs[k * 6u + 3u] = bitcast<u32>(f.w);
    field_codec_outputs[k * 6u + 4u] = bitcast<u32>(half_value(2u * k));
    field_codec_outputs[k * 6u + 5u] = bitcast<u32>(half_value(2u * k + 1u));
}

// Entry 4q + k: the mirror of direction q with y negated when k & 1 and z when k & 2, by flags and
// then (from entry 76 on) by flip vector.
@compute @workgroup_size(64)
fn check_mirror_table(@builtin(global_invocation_id) gid: vec3u) {
    let k = gid.x;
    if (k >= 76u) { return; }
    let flip_y = (k & 1u) != 0u;
    let flip_z = (k & 2u) != 0u;
    field_codec_outputs[k] = mirrored_direction(k / 4u, flip_y, flip_z);
    field_codec_outputs[76u + k] = mirror_direction(k / 4u, vec3i(1, select(1, -1, flip_y), select(1, -1, flip_z)));
}

// Per input: the two packed words, then the bits of the four decoded values.
@compute @workgroup_size(64)
fn check_field_codec(@builtin(global_invocation_id) gid: vec3u) {
    let k = gid.x;
    if (k >= arrayLength(&field_codec_inputs)) { return; }
    let packed = pack_field(field_codec_inputs[k]);
    let decoded = unpack_field(packed);
    field_codec_outputs[k * 6u] = packed.x;
    field_codec_outputs[k * 6u + 1u] = packed.y;
    field_codec_outputs[k * 6u + 2u] = bitcast<u32>(decoded.x);
    field_codec_outputs[k * 6u + 3u] = bitcast<u32>(decoded.y);
    field_codec_outputs[k * 6u + 4u] = bitcast<u32>(decoded.z);
    field_codec_outputs[k * 6u + 5u] = bitcast<u32>(decoded.w);
}
