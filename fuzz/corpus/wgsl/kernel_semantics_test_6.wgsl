
@group(0) @binding(0) var<storage, read> v: array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
fn mad(a: f32, b: f32, c: f32) -> f32 { return a * b + c; }
@compute @workgroup_size(1)
fn fma_check() {
    let a = v[0];
    let b = v[1];
    let c = v[2];
    out[0] = a * b + c;
    let t = a * b + c;
    out[1] = t;
    out[2] = mad(a, b, c);
    out[3] = fma(a, b, c);
}
