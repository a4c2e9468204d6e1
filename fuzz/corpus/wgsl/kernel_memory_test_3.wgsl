
override SCALE: f32 = 2.0;
@id(5) override OFFSET: i32 = -3;
override ENABLED: bool = false;
override FACTOR = 4u;
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(1)
fn spec() {
    out[0] = SCALE * 10.0;
    out[1] = f32(OFFSET);
    out[2] = select(0.0, 1.0, ENABLED);
    out[3] = f32(FACTOR * 2u);
}
