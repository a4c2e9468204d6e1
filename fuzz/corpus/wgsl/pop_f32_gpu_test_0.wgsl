enable f16;

@group(0) @binding(0) var<storage, read> input: array<f32>;
@group(0) @binding(1) var<storage, read_write> stored: array<f16>;

@compute @workgroup_size(64)
fn store_values(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < arrayLength(&input)) {
        stored[id.x] = f16(input[id.x]);
    }
}
