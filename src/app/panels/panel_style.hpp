#pragma once
// The panels' shared look: their lengths and text sizes in a GUI style, the colours and
// the filled button they share, and the splash picture as a GUI texture.
#include <imgui.h>

#include <cstdint>
#include <span>

#include "app/view/gui_textures.hpp"

namespace kestrum {

// The text sizes of a style by role, in points.
struct TextSizes {
    float small = 15.0f;
    float body = 15.0f;
    float monospace = 15.0f;
    float button = 15.0f;
    float heading = 15.0f;
};

// A GUI style: the toolkit's own record with what the toolkit keeps elsewhere.
struct GuiStyle {
    ImGuiStyle toolkit{};
    TextSizes text{};
    float slider_width = 0.0f;  // none set: the toolkit's default item width
};

// Item spacing 8 × 5, sliders 160 wide, scroll bars 6 wide with handles of at least 12, text
// small 11, heading 16 and 13 for every other role. Colours stay as they are.
void apply_panel_style(GuiStyle& style);

// Hints and secondary lines.
inline constexpr ImU32 kHintColour = IM_COL32(159, 176, 200, 255);
// The fill of the buttons that confirm or close.
inline constexpr ImU32 kAccentFill = IM_COL32(31, 111, 178, 255);

// Moves the cursor so that a button labelled `label` ends at the right end of the row.
void align_button_right(const char* label);

// A button filled with `fill` at the right end of the current row; true when clicked.
bool right_aligned_filled_button(const char* label, ImU32 fill);

// The product picture: 660 × 187 unmultiplied RGBA pixels, rows top to bottom.
inline constexpr std::uint32_t kSplashWidth = 660;
inline constexpr std::uint32_t kSplashHeight = 187;
std::span<const std::uint8_t> splash_picture_pixels();

// Registers the picture as "kestrum-splash" and keeps the handle in `context` under `id`.
GuiTexture load_splash_texture(ImGuiContext* context, ImGuiID id);

}  // namespace kestrum
