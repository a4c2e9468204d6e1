// Early Mean accumulation: folds one level's live packed field into its running mean and
// writes the field the view draws, faded from the baseline while the mean is young.
// One invocation a cell; a level's cells are spread over 256 × ⌈n / 16384⌉ workgroups.

@group(0) @binding(0) var<storage, read> live: array<vec2<u32>>;
@group(0) @binding(1) var<storage, read_write> average: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read> baseline: array<vec2<u32>>;
@group(0) @binding(3) var<storage, read_write> output: array<vec2<u32>>;
// x: the new sample's weight in the mean; y: the baseline's weight in the drawn field.
@group(0) @binding(4) var<uniform> blend: vec4<f32>;

fn unpack_cell(p: vec2<u32>) -> vec4<f32> {
    return vec4<f32>(unpack2x16float(p.x), unpack2x16float(p.y));
}

fn pack_cell(v: vec4<f32>) -> vec2<u32> {
    return vec2<u32>(pack2x16float(v.xy), pack2x16float(v.zw));
}

@compute @workgroup_size(64)
fn accumulate(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x + 16384u * gid.y;
    if (i >= arrayLength(&output)) {
        return;
    }
    let f = unpack_cell(live[i]);
    var value = f;
    if (blend.x < 1.0) {
        value = mix(average[i], f, blend.x);
    }
    average[i] = value;
    var published = value;
    if (blend.y > 0.0) {
        published = mix(value, unpack_cell(baseline[i]), blend.y);
    }
    output[i] = pack_cell(published);
}
