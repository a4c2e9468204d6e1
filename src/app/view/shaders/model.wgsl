// The imported model as a lit surface, cut at the section plane when asked, and the floor
// under it with a grid whose lines stay about one pixel wide at any distance.

struct ViewUniform {
    view_proj: mat4x4<f32>,
    light: vec4<f32>,    // xyz: light direction
    color: vec4<f32>,    // rgb: model colour
    section: vec4<f32>,  // axis, cut position, side sign, on (> 0.5)
    floor: vec4<f32>,    // x from .x to .y, z from .z to .w
    floor2: vec4<f32>,   // height, view units to grid units divisor, grid spacing
    floor3: vec4<f32>,   // xy: grid offset
};

@group(0) @binding(0) var<uniform> view: ViewUniform;

struct Varyings {
    @builtin(position) position: vec4<f32>,
    @location(0) normal: vec3<f32>,
    @location(1) world: vec3<f32>,
};

@vertex
fn vs(@location(0) position: vec3<f32>, @location(1) normal: vec3<f32>) -> Varyings {
    var v: Varyings;
    v.position = view.view_proj * vec4<f32>(position, 1.0);
    v.normal = normal;
    v.world = position;
    return v;
}

@fragment
fn fs(v: Varyings) -> @location(0) vec4<f32> {
    if (view.section.w > 0.5) {
        let axis = u32(view.section.x + 0.5);
        if ((v.world[axis] - view.section.y) * view.section.z > 0.0) {
            discard;
        }
    }
    let n = normalize(v.normal);
    // Both faces are lit alike: a model's triangles may face either way.
    let diffuse = abs(dot(n, normalize(view.light.xyz)));
    let shade = 0.32 + 0.68 * diffuse;
    return vec4<f32>(view.color.rgb * shade, 1.0);
}

@vertex
fn floor_vs(@builtin(vertex_index) index: u32) -> Varyings {
    var corners = array<u32, 6>(0u, 1u, 2u, 0u, 2u, 3u);
    let corner = corners[index];
    var x = view.floor.x;
    if (corner == 1u || corner == 2u) {
        x = view.floor.y;
    }
    var z = view.floor.z;
    if (corner >= 2u) {
        z = view.floor.w;
    }
    let world = vec3<f32>(x, view.floor2.x, z);
    var v: Varyings;
    v.position = view.view_proj * vec4<f32>(world, 1.0);
    v.normal = vec3<f32>(0.0, 1.0, 0.0);
    v.world = world;
    return v;
}

@fragment
fn floor_fs(v: Varyings, @builtin(front_facing) seen_from_below: bool) -> @location(0) vec4<f32> {
    let g = (view.floor3.xy + v.world.xz / view.floor2.y) / view.floor2.z;
    // Distance to the nearest grid line and the size of one pixel, both in grid cells.
    let d = abs(fract(g + 0.5) - 0.5);
    let px = max(min(length(dpdx(g)), length(dpdy(g))), 1e-6);
    let grid = 1.0 - smoothstep(0.5 * px, 1.5 * px, min(d.x, d.y));
    let background = vec3<f32>(11.0, 18.0, 32.0) / 255.0;
    let foreground = vec3<f32>(230.0, 237.0, 247.0) / 255.0;
    // The corners run clockwise seen from above, so a front face is the floor's underside.
    if (seen_from_below) {
        discard;
    }
    return vec4<f32>(mix(background, foreground, 0.07 + 0.1 * grid), 1.0);
}
