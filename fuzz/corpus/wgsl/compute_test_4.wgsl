
var<workgroup> scratch: array<u32, 64>;
@group(0) @binding(0) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(64)
fn dirty(@builtin(local_invocation_index) i: u32, @builtin(workgroup_id) g: vec3<u32>) {
    scratch[i] = 0xdeadbeefu + i;
    workgroupBarrier();
    out[g.x * 64u + i] = scratch[63u - i];
}

@compute @workgroup_size(64)
fn clean(@builtin(local_invocation_index) i: u32, @builtin(workgroup_id) g: vec3<u32>) {
    out[g.x * 64u + i] = scratch[i];
}
