#pragma once
// The GUI's fonts and the styles they go with.
#include "app/panels/panel_style.hpp"

struct ImGuiContext;
struct ImFont;

namespace kestrum {

// Installs the program's fonts on the context: DejaVu Sans (standing in for Segoe UI and
// Segoe UI Symbol), regular and strong, at every size from 9 to 16 points, ahead of the
// toolkit's own font, which stays as the fall-back when the font files are missing; the
// body size becomes the default. Gives the context's dark and light styles the panels'
// lengths and text sizes and makes the dark one current. Calling it again on the same
// context changes nothing.
void setup_fonts(ImGuiContext* context);

// The current context's font at `size` points (9 to 16), regular or strong; the default font
// when that one is not installed.
ImFont* panel_font(int size, bool strong = false);

// The dark and the light style that the font set-up left on a context; none before it.
struct PanelStyles {
    GuiStyle dark;
    GuiStyle light;
};
const PanelStyles* panel_styles(const ImGuiContext* context);

// Drops what the panels keep for a context; called when the context goes away.
void forget_panel_context(const ImGuiContext* context);

}  // namespace kestrum
