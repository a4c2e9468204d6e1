// Scattered population writes: each record replaces one stored element (the low or high
// half of a word with 16-bit storage, the whole word otherwise) of one of the three
// population buffers. Two halves of one word may be written by two invocations at once, so
// each clears and then sets only its own bits.

struct Write {
    part: u32,
    byte_offset: u32,
    bits: u32,
}

@group(0) @binding(0) var<storage, read> writes: array<Write>;
@group(0) @binding(1) var<storage, read_write> first: array<atomic<u32>>;
@group(0) @binding(2) var<storage, read_write> second: array<atomic<u32>>;
@group(0) @binding(3) var<storage, read_write> third: array<atomic<u32>>;

override native_half: bool;

@compute @workgroup_size(64)
fn scatter(@builtin(global_invocation_id) gid: vec3<u32>) {
    // Rows of 65535 workgroups: the dispatch spills over y beyond that.
    let i = gid.x + gid.y * (65535u * 64u);
    if (i >= arrayLength(&writes)) {
        return;
    }
    let w = writes[i];
    let word = w.byte_offset / 4u;
    let shift = (w.byte_offset % 4u) * 8u;
    var mask = 0xffffffffu;
    if (native_half) {
        mask = 0xffffu << shift;
    }
    let value = w.bits << shift;
    if (w.part == 0u) {
        atomicAnd(&first[word], ~mask);
        atomicOr(&first[word], value);
    } else if (w.part == 1u) {
        atomicAnd(&second[word], ~mask);
        atomicOr(&second[word], value);
    } else {
        atomicAnd(&third[word], ~mask);
        atomicOr(&third[word], value);
    }
}
