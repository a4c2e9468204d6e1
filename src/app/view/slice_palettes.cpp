/*
 * Turns a speed ratio or a pressure coefficient into an RGB colour by blending between entries of
 * one constant table. The speed entry point clamps the ratio to the range 0 to 1.3 and scales it
 * to t for the maps that run evenly over that span, while the maps with a meaning at the free
 * stream (v = 1) take the raw ratio and clamp their own weights. The pressure entry point picks a
 * table row, then the segment between two stops. No state is kept, so a result depends on its
 * arguments alone.
 */
#include "app/view/slice_palettes.hpp"

#include <algorithm>
#include <cmath>

namespace kestrum {
namespace {

// The shader's constants, palette by palette.
struct PaletteTable {
    // Default: below the free stream from violet towards c1, above it from c1 towards c2.
    PaletteRgb default_low{0.62f, 0.3f, 1.0f};
    // kestrum: nine stops over the speed ratio.
    std::array<float, 9> kestrum_stops{0.0f, 0.3f, 0.55f, 0.75f, 0.9f, 1.0f, 1.08f, 1.18f, 1.3f};
    // Paired by index with the stops above; kestrum_map reads both arrays with one index, so they
    // must keep the same length.
    std::array<PaletteRgb, 9> kestrum_colours{{{0.13f, 0.18f, 0.62f},
                                        {0.12f, 0.45f, 0.95f},
                                        {0.1f, 0.8f, 0.9f},
                                        {0.3f, 0.85f, 0.4f},
                                        {0.95f, 0.92f, 0.3f},
                                        {1.0f, 0.8f, 0.45f},
                                        {1.0f, 0.55f, 0.15f},
                                        {0.93f, 0.1f, 0.1f},
                                        {0.68f, 0.0f, 0.08f}}};
    // Cool–warm: blue, neutral grey, red.
    PaletteRgb cool{0.23f, 0.30f, 0.75f};
    PaletteRgb neutral{0.87f, 0.87f, 0.87f};
    PaletteRgb warm{0.71f, 0.02f, 0.15f};
    // Viridis: five stops over t.
    std::array<PaletteRgb, 5> viridis{{{0.267f, 0.005f, 0.329f},
                                {0.229f, 0.322f, 0.546f},
                                {0.128f, 0.567f, 0.551f},
                                {0.369f, 0.789f, 0.383f},
                                {0.993f, 0.906f, 0.144f}}};
    // Turbo: the polynomial fit, per channel the coefficients of 1, x, x², x³, then x⁴, x⁵.
    std::array<std::array<float, 6>, 3> turbo{{
        {0.13572138f, 4.61539260f, -42.66032258f, 132.13108234f, -152.94239396f, 59.28637943f},
        {0.09140261f, 2.19418839f, 4.84296658f, -14.18503333f, 4.27729857f, 2.82956604f},
        {0.10667330f, 12.64194608f, -60.58204836f, 110.36276771f, -89.90310912f, 27.34824973f},
    }};
    // Pressure palettes: the colours at Cp −2, −1, 0, 0.5 and 1.
    std::array<std::array<PaletteRgb, 5>, 3> pressure{{
        {{{0.065f, 0.14f, 0.36f}, {0.16f, 0.45f, 0.82f}, {0.92f, 0.93f, 0.94f}, {1.0f, 0.62f, 0.27f},
          {0.75f, 0.12f, 0.08f}}},
        {{{0.025f, 0.22f, 0.25f}, {0.1f, 0.58f, 0.62f}, {0.92f, 0.92f, 0.9f}, {0.73f, 0.48f, 0.28f},
          {0.42f, 0.2f, 0.08f}}},
        {{{0.2f, 0.1f, 0.4f}, {0.48f, 0.36f, 0.74f}, {0.92f, 0.92f, 0.92f}, {0.38f, 0.71f, 0.48f},
          {0.06f, 0.33f, 0.17f}}},
    }};
    float pressure_grey = 0.92f;
};

constexpr PaletteTable kPalettes{};

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }

// WGSL's mix: a × (1 − t) + b × t per channel.
PaletteRgb mix(const PaletteRgb& a, const PaletteRgb& b, float t) {
    PaletteRgb out;
    // This weighted form returns a exactly at t = 0 and b exactly at t = 1; t is not clamped here,
    // so callers keep it in range.
    for (int c = 0; c < 3; ++c) out[c] = a[c] * (1.0f - t) + b[c] * t;
    return out;
}

PaletteRgb turbo(float t) {
    const float x = clamp01(t);
    const std::array<float, 6> powers{1.0f, x, x * x, x * x * x, x * x * x * x, x * x * x * x * x};
    PaletteRgb out;
    for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        // The clamp below is needed because the fitted polynomial is not bound to the range 0 to 1
        // by itself.
        for (int k = 0; k < 6; ++k) sum += powers[k] * kPalettes.turbo[c][k];
        out[c] = clamp01(sum);
    }
    return out;
}

PaletteRgb kestrum_map(float v) {
    const auto& stops = kPalettes.kestrum_stops;
    const auto& colours = kPalettes.kestrum_colours;
    if (v <= 0.0f) return colours[0];
    for (std::size_t k = 1; k < stops.size(); ++k) {
        // The first stop at or above v ends the segment: v = 0.65 lies between 0.55 and 0.75 and
        // mixes colours 2 and 3 half and half. Past 1.3 the last colour holds.
        if (v <= stops[k]) return mix(colours[k - 1], colours[k], (v - stops[k - 1]) / (stops[k] - stops[k - 1]));
    }
    return colours.back();
}

PaletteRgb default_map(float v) {
    // Pure violet up to 0.35, then a blend that reaches c1 at 0.95. The next line holds c1 up to
    // 1.1 and reaches c2 at 1.3, so c1 forms a flat band around the free stream.
    if (v < 1.0f) return mix(kPalettes.default_low, kDefaultMapC1, clamp01((v - 0.35f) / 0.6f));
    return mix(kDefaultMapC1, kDefaultMapC2, clamp01((v - 1.1f) / 0.2f));
}

PaletteRgb rainbow(float t) {
    const std::array<float, 3> centres{3.0f, 2.0f, 1.0f};
    PaletteRgb out;
    // Each channel is a clipped tent around its centre: blue peaks at t = 0.25, green at 0.5, red
    // at 0.75. At t = 0 only blue remains, at half strength.
    for (int c = 0; c < 3; ++c) out[c] = clamp01(1.5f - std::fabs(4.0f * t - centres[c]));
    return out;
}

PaletteRgb cool_warm(float v) {
    if (v < 1.0f) return mix(kPalettes.cool, kPalettes.neutral, clamp01((v - 0.3f) / 0.7f));
    return mix(kPalettes.neutral, kPalettes.warm, clamp01((v - 1.0f) / 0.3f));
}

PaletteRgb viridis(float t) {
    const float s = 4.0f * t;
    // The shader's conversion saturates; a ratio that is not a number takes the first stop.
    const float whole = std::floor(s);
    // Capped at 3 so that j + 1 stays inside the five stops: t = 1 gives j = 3 with weight 1, the
    // last stop. t = 0.6 gives s = 2.4, hence stop 2 with weight 0.4 towards stop 3.
    const std::size_t j = whole >= 3.0f ? 3 : whole >= 0.0f ? static_cast<std::size_t>(whole) : 0;
    return mix(kPalettes.viridis[j], kPalettes.viridis[j + 1], s - static_cast<float>(j));
}

}  // namespace

PaletteRgb speed_colour(std::uint32_t palette, float v) {
    const float t = clamp01(v / 1.3f);
    switch (palette) {
        case 1: return rainbow(t);
        case 2: return cool_warm(v);
        case 3: return viridis(t);
        case 4: return turbo(t);
        case 5: return kestrum_map(v);
        case 6: return {t, t, t};
        default: return default_map(v);
    }
}

PaletteRgb pressure_colour(std::uint32_t palette, float cp) {
    // Must come before the table access, which has only three rows.
    if (palette > 2) return {kPalettes.pressure_grey, kPalettes.pressure_grey, kPalettes.pressure_grey};
    const auto& c = kPalettes.pressure[palette];
    if (cp <= -1.0f) return mix(c[0], c[1], clamp01(cp + 2.0f));
    if (cp <= 0.0f) return mix(c[1], c[2], clamp01(cp + 1.0f));
    // The upper two segments are half a unit wide, hence the factor 2: cp = 0.25 lies midway
    // between the colours at 0 and 0.5.
    if (cp <= 0.5f) return mix(c[2], c[3], clamp01(2.0f * cp));
    return mix(c[3], c[4], clamp01(2.0f * (cp - 0.5f)));
}

}  // namespace kestrum
