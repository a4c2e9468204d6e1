// Dear ImGui's triangles: positions in GUI pixels, colours in sRGB, one texture.

struct Globals {
    // GUI pixels (y down) to clip space (y up): position · scale + translate.
    scale: vec2<f32>,
    translate: vec2<f32>,
}

@group(0) @binding(0) var<uniform> globals: Globals;
@group(1) @binding(0) var gui_texture: texture_2d<f32>;
@group(1) @binding(1) var gui_sampler: sampler;

// On an sRGB target the hardware encodes what the shader writes, so the GUI's
// sRGB colours are turned linear first and come out as given.
override SRGB_TARGET: bool = false;
// Noise of under half a step, against banding in gradients.
override DITHERING: bool = true;

struct Varyings {
    @builtin(position) position: vec4<f32>,
    @location(0) color: vec4<f32>,
    @location(1) uv: vec2<f32>,
}

@vertex
fn vs_main(@location(0) position: vec2<f32>, @location(1) uv: vec2<f32>, @location(2) color: vec4<f32>) -> Varyings {
    var out: Varyings;
    out.position = vec4<f32>(position * globals.scale + globals.translate, 0.0, 1.0);
    out.color = color;
    out.uv = uv;
    return out;
}

fn srgb_to_linear(c: vec3<f32>) -> vec3<f32> {
    let low = c / 12.92;
    let high = pow((c + 0.055) / 1.055, vec3<f32>(2.4));
    return select(high, low, c <= vec3<f32>(0.04045));
}

// Interleaved gradient noise in [0, 1).
fn noise(p: vec2<f32>) -> f32 {
    return fract(52.9829189 * fract(dot(p, vec2<f32>(0.06711056, 0.00583715))));
}

@fragment
fn fs_main(in: Varyings) -> @location(0) vec4<f32> {
    var c = in.color * textureSample(gui_texture, gui_sampler, in.uv);
    if (DITHERING) {
        let n = (noise(in.position.xy) - 0.5) / 255.0;
        c = vec4<f32>(clamp(c.rgb + vec3<f32>(n), vec3<f32>(0.0), vec3<f32>(1.0)), c.a);
    }
    if (SRGB_TARGET) {
        c = vec4<f32>(srgb_to_linear(c.rgb), c.a);
    }
    return c;
}
