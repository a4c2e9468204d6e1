#pragma once
// The colour maps of the flow view on the CPU: the same speed maps and pressure palettes
// as the "UI slice" shader (shaders/slice.wgsl: speed_color, turbo, kestrum_color,
// speed_color_def, pressure_color), in single precision, with the shader's constants in
// one table here. The colour legend paints its bar with them, so a change to the shader's
// colours must be made here as well (the slice tests compare the two).
#include <array>
#include <cstdint>

namespace kestrum {

using PaletteRgb = std::array<float, 3>;

// The Default map's two colours as the view's uniform carries them.
inline constexpr PaletteRgb kDefaultMapC1{62.0f / 255.0f, 198.0f / 255.0f, 1.0f};
inline constexpr PaletteRgb kDefaultMapC2{1.0f, 159.0f / 255.0f, 67.0f / 255.0f};

// The speed colour map `palette` at the speed ratio v = |u| / U: 1 Rainbow, 2 Cool–warm,
// 3 Viridis, 4 Turbo, 5 kestrum, 6 Smoke grey; 0 and every other index the Default map
// with c1 and c2. The normal variant, before any blend with the background.
PaletteRgb speed_colour(std::uint32_t palette, float v);

// The pressure palette `palette` (0, 1 or 2) at the pressure coefficient cp, with stops at
// −2, −1, 0, 0.5 and 1; any other index gives a uniform grey of 0.92.
PaletteRgb pressure_colour(std::uint32_t palette, float cp);

}  // namespace kestrum
