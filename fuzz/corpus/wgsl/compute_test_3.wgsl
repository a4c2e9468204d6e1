
override scale: f32 = 1.0;
override offset: i32;
override flag: bool = false;
@id(7) override count: u32 = 3u;
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(1)
fn constants() {
    out[0] = scale;
    out[1] = f32(offset);
    out[2] = select(0.0, 1.0, flag);
    out[3] = f32(count);
}
