
@group(0) @binding(0) var<storage, read_write> out: array<i32>;
fn classify(x: i32) -> i32 {
    switch x {
        case 0, 1: { return 100; }
        case 2: { if (x == 2) { return 200; } }
        case default, 7: { return -1; }
    }
    return 0;
}
@compute @workgroup_size(8)
fn flow(@builtin(local_invocation_index) li: u32) {
    let n = i32(li);
    var sum = 0;
    for (var i = 0; i < 10; i++) {
        if (i == n) { continue; }
        if (i > 7) { break; }
        sum += i;
    }
    var k = 0;
    var acc = 0;
    loop {
        k++;
        if (k % 3 == 0) { continue; }
        acc += k * n;
        continuing {
            acc -= 1;
            break if k >= 6;
        }
    }
    var w = n;
    var steps = 0;
    while (w > 0) { w >>= 1u; steps += 1; }
    out[li * 4u] = sum;
    out[li * 4u + 1u] = acc;
    out[li * 4u + 2u] = steps;
    out[li * 4u + 3u] = classify(n);
}
