
enable f16;
@group(0) @binding(0) var<storage, read_write> out: array<f16>;
@compute @workgroup_size(1)
fn halve() { out[0] = out[0] * 0.5h; }
