#pragma once
// The row of three buttons at the top-left corner: "File ▼", "Settings" and "Help ▼", and
// the entries of the two drop-down menus.
#include <functional>
#include <string_view>

namespace kestrum {

// The buttons clicked in one frame.
struct MenuBarClicks {
    bool file = false;
    bool settings = false;
    bool help = false;
};

// What the clicks do to the flags: each menu button toggles its menu and closes the other
// one; "Settings" toggles the panel and leaves the menus as they are.
void apply_menu_bar_clicks(const MenuBarClicks& clicks, bool& settings_open, bool& file_menu_open,
                           bool& help_menu_open);

// Draws the three buttons left to right into the current row and applies their clicks;
// returns the left edge of "Help ▼" in screen points, where its menu opens.
float menu_bar_contents(bool& settings_open, bool& file_menu_open, bool& help_menu_open);

// One menu entry: a frameless button over the menu's whole width, 22 high, its label in
// strong text when asked. True when it was clicked in this frame; a disabled entry is greyed
// out and never reports a click.
bool menu_entry_ui(std::string_view label, bool enabled, bool strong = false);

// A drop-down menu's body: `body` drawn in a column `width` points wide, which is the width
// its entries take.
void menu_column(const char* id, float width, const std::function<void()>& body);

}  // namespace kestrum
