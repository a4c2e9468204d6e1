
@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(0) var<storage, read> b: array<f32>;
@compute @workgroup_size(1) fn both() { let x = a[0] + b[0]; }
