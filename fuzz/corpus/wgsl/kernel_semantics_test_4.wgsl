
@group(0) @binding(0) var<storage, read> xs: array<u32>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
@compute @workgroup_size(8)
fn bits(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= arrayLength(&xs)) { return; }
    let x = xs[i];
    let base = i * 8u;
    out[base + 0u] = x << (i + 30u);
    out[base + 1u] = countLeadingZeros(x);
    out[base + 2u] = countTrailingZeros(x);
    out[base + 3u] = firstLeadingBit(x);
    out[base + 4u] = bitcast<u32>(firstLeadingBit(bitcast<i32>(x)));
    out[base + 5u] = extractBits(x, 4u, 40u);
    out[base + 6u] = insertBits(x, 0xFFu, 28u, 8u);
    out[base + 7u] = countOneBits(x) + reverseBits(x);
}
