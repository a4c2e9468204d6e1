
struct Block { a: vec4<f32>, b: vec4<f32> }
@group(0) @binding(0) var<uniform> block: Block;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(1)
fn read_block() { out[0] = block.a.x + block.b.w; }
