
const TABLE = array<u32, 4>(10u, 20u, 30u, 40u);
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(4)
fn clamp_index(@builtin(local_invocation_index) i: u32) {
    var local = array<u32, 3>(1u, 2u, 3u);
    let far = i * 1000u + 2u;
    local[far] = 9u;
    let v = vec3<u32>(5u, 6u, 7u);
    out[i * 4u] = TABLE[far];
    out[i * 4u + 1u] = local[2];
    out[i * 4u + 2u] = v[far];
    out[i * 4u + 3u] = data[far + 100000u];
    data[far + 500000u] = 77u;
}
