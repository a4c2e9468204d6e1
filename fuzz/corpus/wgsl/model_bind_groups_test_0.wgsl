enable f16;

struct FlowConfig {
    cells: u32,
    parity: u32,
    spare: vec2<u32>,
    values: vec4<f32>,
}

struct LeanMoving {
    v: array<vec4<f32>, 33>,
}

@group(0) @binding(2) var<storage, read_write> populations: array<f16>;
@group(0) @binding(16) var<storage, read_write> populations_b: array<f16>;
@group(0) @binding(17) var<storage, read_write> populations_c: array<f16>;
@group(0) @binding(3) var<storage, read_write> fields: array<vec2<u32>>;
@group(0) @binding(4) var<uniform> flow: FlowConfig;
@group(0) @binding(6) var<storage, read> model_mask: array<u32>;
@group(0) @binding(7) var<storage, read> model_links: array<u32>;
@group(0) @binding(9) var<storage, read_write> model_impulse: array<vec4<f32>>;
@group(0) @binding(11) var<storage, read> amr_skip: array<u32>;
@group(0) @binding(13) var<storage, read_write> fields_out: array<vec2<u32>>;
@group(0) @binding(19) var<storage, read> lean_rest_list: array<u32>;
@group(0) @binding(23) var<storage, read> lean_bulk_bits: array<u32>;
@group(0) @binding(29) var<storage, read_write> lean_post: array<f32>;
@group(0) @binding(34) var<uniform> lean_moving: LeanMoving;

fn population_sum(c: u32) -> f32 {
    return f32(populations[c]) + f32(populations_b[c]) + f32(populations_c[c]);
}

@compute @workgroup_size(64)
fn lean_bulk(@builtin(global_invocation_id) id: vec3<u32>) {
    let c = id.x;
    if (c >= flow.cells) {
        return;
    }
    populations[c] = f16(population_sum(c) + 1.0);
    model_impulse[c] = vec4<f32>(f32(model_mask[c] + amr_skip[0] + lean_bulk_bits[0]), 0.0, 0.0, 0.0);
    fields_out[c] = fields[c] + vec2<u32>(1u, 0u);
}

@compute @workgroup_size(64)
fn lean_rest(@builtin(global_invocation_id) id: vec3<u32>) {
    let k = id.x;
    if (k >= lean_rest_list[0]) {
        return;
    }
    let c = lean_rest_list[k + 1u];
    lean_post[k] = population_sum(c) + lean_moving.v[0].x;
    model_impulse[c] = vec4<f32>(f32(model_mask[c] + amr_skip[0] + model_links[c]), 0.0, 0.0, 0.0);
    fields_out[c] = vec2<u32>(900u + c, flow.cells);
}
