enable f16;

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(2) var<storage, read_write> populations: array<f16>;

@compute @workgroup_size(64)
fn store_codes(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= arrayLength(&input)) {
        return;
    }
    populations[i] = f16((input[i] - select(1.0 / 18.0, 1.0 / 3.0, i < 2u)) * 32768.0);
}
