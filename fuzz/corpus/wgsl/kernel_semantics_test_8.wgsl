
struct sample { input: f32, output: f32, filter: u32, smooth: u32 }
@group(0) @binding(0) var<storage, read_write> buffer: array<sample>;
fn texture(common: f32, partition: f32) -> f32 { return common * partition; }
fn active(flat: u32) -> u32 { return flat + 1u; }
@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) shared: u32) {
    let input = buffer[shared].input;
    var output = texture(input, 2.0);
    let half = active(buffer[shared].filter);
    buffer[shared].output = output;
    buffer[shared].smooth = half;
}
