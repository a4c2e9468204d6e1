// The uniform block of a Precise level. Every member is a 16-byte vector, so the uniform
// layout is the members one after another: 480 bytes.
struct Params {
    dims: vec4<u32>,
    fluid: vec4<f32>,
    body: vec4<f32>,
    test: vec4<f32>,
    clo: vec4<f32>,
    chi: vec4<f32>,
    plo: vec4<f32>,
    phi: vec4<f32>,
    off: vec4<u32>,
    model: vec4<f32>,
    wall: vec4<f32>,
    off2: vec4<u32>,
    live: vec4<f32>,
    wh: array<vec4<f32>, 17>,
}
