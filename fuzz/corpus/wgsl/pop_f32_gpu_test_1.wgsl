enable f16;

@group(0) @binding(0) var<storage, read> inputs: array<f32>;
@group(0) @binding(1) var<storage, read_write> stored: array<f16>;
@group(0) @binding(2) var<storage, read_write> rounded: array<f32>;

@compute @workgroup_size(64)
fn round_values(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= arrayLength(&inputs)) {
        return;
    }
    let h: f16 = f16(inputs[i] * 0.0);
    stored[i] = h;
    rounded[i] = q16(inputs[i]);
}
