#pragma once
// The About box with the product logo, and the logo piece the start-up splash shows.
#include <cstdint>
#include <string>

#include "app/view/gui_textures.hpp"

namespace kestrum {

inline constexpr const char* kVersionText = "1.0.1";
inline constexpr const char* kBuildDateText = "2026-11-30";

// "Version 1.0.1 · build 2026-11-30".
std::string version_line();

// The logo as the GUI texture "kestrum-logo": registered the first time the current GUI
// context asks for it and kept there under a fixed id for later frames.
GuiTexture about_logo_texture();

// The box's contents: the logo, the version line and "Close", which clears `about_open`.
void about_window_content(const GuiTexture& logo, bool& about_open);

// The logo `width` points wide at the picture's proportions, corners rounded by 10 and faded
// by `alpha` (0 invisible, 255 unchanged).
void splash_image(const GuiTexture& splash, float width, std::uint8_t alpha);

}  // namespace kestrum
