
struct Totals { sum: atomic<u32>, cas_sum: atomic<u32>, hi: atomic<i32>, lo: atomic<i32>, bits: atomic<u32>, down: atomic<u32> }
@group(0) @binding(0) var<storage, read_write> totals: Totals;
@group(0) @binding(1) var<storage, read_write> olds: array<u32>;
@compute @workgroup_size(64)
fn count(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    atomicAdd(&totals.sum, i);
    var old = atomicLoad(&totals.cas_sum);
    loop {
        let r = atomicCompareExchangeWeak(&totals.cas_sum, old, old + 2u * i);
        if r.exchanged { break; }
        old = r.old_value;
    }
    atomicMax(&totals.hi, i32(i) - 50);
    atomicMin(&totals.lo, i32(i) - 50);
    atomicOr(&totals.bits, 1u << (i % 32u));
    olds[i] = atomicSub(&totals.down, 1u);
}
