// "UI moving pose": poses the moving parts of an animated model in the view's display
// triangles. One invocation per moving triangle reads its rest position from the base,
// applies its part's 3 x 4 matrix and writes positions and the flat normal, 18 floats a
// triangle (x, y, z, nx, ny, nz per vertex).

struct Span {
    first: u32,   // the part's first triangle in the display buffer
    count: u32,   // its triangle count
    base: u32,    // its first triangle in the base positions
    start: u32,   // running sum of the counts of the spans before it
    m0: vec4f,    // rows of the 3 x 4 matrix; the fourth column is the translation
    m1: vec4f,
    m2: vec4f,
}

struct Info {
    spans: u32,
    total: u32,
    row: u32,
    pad: u32,
}

@group(0) @binding(0) var<storage, read> spans: array<Span>;
@group(0) @binding(1) var<storage, read> basepos: array<f32>;
@group(0) @binding(2) var<storage, read_write> verts: array<f32>;
@group(0) @binding(3) var<uniform> info: Info;

fn pose_point(s: Span, p: vec3f) -> vec3f {
    let q = vec4f(p, 1.0);
    return vec3f(dot(s.m0, q), dot(s.m1, q), dot(s.m2, q));
}

fn base_vertex(at: u32) -> vec3f {
    return vec3f(basepos[at], basepos[at + 1u], basepos[at + 2u]);
}

fn write_vertex(at: u32, p: vec3f, n: vec3f) {
    verts[at] = p.x;
    verts[at + 1u] = p.y;
    verts[at + 2u] = p.z;
    verts[at + 3u] = n.x;
    verts[at + 4u] = n.y;
    verts[at + 5u] = n.z;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u, @builtin(num_workgroups) groups: vec3u) {
    let i = id.x + id.y * groups.x * 64u;
    if (i >= info.total) {
        return;
    }
    // The last span whose start is at or before i; spans of no triangles share their start
    // with the next one and are passed over.
    var lo = 0u;
    var hi = info.spans;
    loop {
        if (hi - lo <= 1u) {
            break;
        }
        let mid = (lo + hi) >> 1u;
        if (spans[mid].start <= i) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    let s = spans[lo];
    let k = i - s.start;
    let from = (s.base + k) * 9u;
    let a = pose_point(s, base_vertex(from));
    let b = pose_point(s, base_vertex(from + 3u));
    let c = pose_point(s, base_vertex(from + 6u));
    let cr = cross(b - a, c - a);
    let n = cr / max(length(cr), 1e-12);
    let to = (s.first + k) * 18u;
    write_vertex(to, a, n);
    write_vertex(to + 6u, b, n);
    write_vertex(to + 12u, c, n);
}
