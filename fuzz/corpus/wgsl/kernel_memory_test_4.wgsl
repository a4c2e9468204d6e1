
struct Particle { pos: vec3<f32>, mass: f32, vel: vec3<f32>, @size(8) id: u32, @align(16) tag: u32 }
struct Item { v: vec3<f32>, w: f32 }
struct Frame { origin: vec3<f32>, scale: f32, items: array<Item, 2>, count: u32 }
struct Particles { n: u32, list: array<Particle> }
@group(0) @binding(0) var<storage, read_write> particles: Particles;
@group(0) @binding(1) var<uniform> frame: Frame;
@group(0) @binding(2) var<storage, read_write> out: array<vec4<f32>>;
@compute @workgroup_size(4)
fn layout_check(@builtin(local_invocation_index) i: u32) {
    if i >= particles.n { return; }
    let p = particles.list[i];
    let it = frame.items[i % 2u];
    out[i * 3u] = vec4<f32>(p.pos * frame.scale + frame.origin, p.mass);
    out[i * 3u + 1u] = vec4<f32>(p.vel + it.v, it.w);
    out[i * 3u + 2u] = vec4<f32>(f32(p.id), f32(p.tag), f32(frame.count), 0.0);
    particles.list[i].tag = p.tag + 100u;
}
