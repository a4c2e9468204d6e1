#pragma once
// The Help drop-down: the keyboard shortcuts, the online help page and the About box.
#include <span>
#include <string_view>

#include "app/shell/app_state.hpp"

namespace kestrum {

inline constexpr float kHelpMenuWidth = 330.0f;

// The maker's online help page.
inline constexpr std::string_view kOnlineHelpAddress = "https://kestrum.com/help";

struct ShortcutRow {
    std::string_view keys;
    std::string_view description;
};
struct ShortcutGroup {
    std::string_view heading;
    std::span<const ShortcutRow> rows;
};

// The four groups the shortcut list shows, in order. The keys themselves are the window's.
std::span<const ShortcutGroup> keyboard_shortcuts();

// The menu's contents, 330 points wide, in the current window. "Online help ↗" hands the
// help page to the web-address opener; it and "About Kestrum CFD" close the menu.
void help_menu(AppState& state);

}  // namespace kestrum
