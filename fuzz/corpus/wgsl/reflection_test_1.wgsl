
enable f16;
@group(0) @binding(0) var<storage, read_write> h: array<f16>;
@group(0) @binding(1) var<storage, read_write> f: array<f32>;
@compute @workgroup_size(64) fn halfs() { h[0] = h[1] + 1.0h; }
@compute @workgroup_size(64) fn floats() { f[0] = f[1] + 1.0; }
