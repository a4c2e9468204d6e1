
override WGB: u32 = 128u;
override ODD: bool = false;
var<workgroup> fsch: u32;
var<workgroup> tile: array<u32, 256>;
@group(0) @binding(0) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(WGB)
fn bandStep(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32, @builtin(num_workgroups) nw: vec3<u32>) {
    let w = wid.x + wid.y * nw.x;
    if li == 0u { fsch = w * 2u + select(0u, 1u, ODD); }
    workgroupBarrier();
    tile[li] += li;
    workgroupBarrier();
    out[w * WGB + li] = fsch * 1000u + tile[li] + tile[255];
}
