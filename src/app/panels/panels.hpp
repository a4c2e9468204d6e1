#pragma once
// The GUI's fonts, the navy theme and the styles they go with, and the rows every panel
// builds its settings from.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/panels/panel_style.hpp"
#include "app/shell/settings.hpp"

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

// The font files setup_fonts reads; a file that cannot be read is skipped.
struct FontFiles {
    const char* regular;
    const char* strong;
};
void setup_fonts(ImGuiContext* context, const FontFiles& files);

// ---- the theme ----

inline constexpr ImU32 kThemeText = IM_COL32(230, 237, 247, 255);
inline constexpr ImU32 kThemeWindowFill = IM_COL32(12, 20, 36, 255);
inline constexpr ImU32 kThemePanelFill = IM_COL32(12, 20, 36, 242);
inline constexpr ImU32 kThemeSelection = IM_COL32(31, 111, 178, 255);
inline constexpr ImU32 kThemeSelectionStroke = IM_COL32(192, 222, 255, 255);
inline constexpr ImU32 kThemeLinkText = IM_COL32(62, 198, 255, 255);
inline constexpr ImU32 kThemeWarningText = IM_COL32(255, 143, 0, 255);
inline constexpr ImU32 kThemeErrorText = IM_COL32(255, 0, 0, 255);
inline constexpr ImU32 kThemeCodeFill = IM_COL32(64, 64, 64, 255);

// The toolkit's dark colours turned navy: text, window and panel fills, the widget fills of
// each state, outlines, selection, the striped and darkest backgrounds, and corner radius 6.
// The toolkit knows no shadows, no per-state outline colours and no stroke widths for
// text; the window outline (white at alpha 23, 1 point) stands in for the outlines and
// the shadows.
void apply_navy_theme(ImGuiStyle& style);

// The body text size of the current context's panels.
int panel_text_size();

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

// True once after a panel row asked for another frame in the context (a message that must
// go away on time); the frame's owner then requests one.
bool take_panel_frame_request(const ImGuiContext* context);

// Asks for another frame in the current context (a highlight that changed must show at once).
void request_panel_frame();

// ---- the rows ----

// A hint or secondary line: 12 points in (159, 176, 200).
void hint_text(std::string_view text);

// The label of the option whose value is `current`; "?" when none is.
std::string_view option_shown_text(std::span<const SettingOption> options, std::string_view current);

// The short form of an option label for a narrow row: the fixed short forms first, else the
// label cut before the first " (" or ", ".
std::string short_option_label(std::string_view label);

// The text a closed combo box shows: whole when it fits the free width or the full-label
// flag is on, else its short form.
std::string combo_box_text(std::string_view shown, float natural_width, float free_width, bool full_label);

// The label as a hint line and a combo box of the options as wide as the row. The box
// keeps its state by `id` within the current window; a shortened text shows the full label
// as a tooltip; `enabled` decides which options can be chosen. True when `current` changed.
bool combo_row(std::string_view id, std::string_view label, std::string& current,
               std::span<const SettingOption> options, bool full_label,
               const std::function<bool(std::string_view)>& enabled);
bool combo_row(std::string_view id, std::string_view label, OptionSetting& setting, bool full_label = false);

// Text typed into a number field: a number within min..max is taken, one outside is set to
// the nearest limit, and no number keeps the value. Returns the message to show, if any.
std::optional<std::string> take_typed_number(std::string_view text, double& value, double min, double max);

// The value with at most `decimals` decimals, trailing zeros dropped.
std::string trimmed_decimals(double value, int decimals);

// The value with at most three decimals, trailing zeros dropped.
std::string three_decimals(double value);

// The label as a hint line and a number field: dragging moves it by `speed` a point within
// min..max; a double-click (or Ctrl-click) types it. A message about typed text stays
// under the field for 5 seconds. True when the value changed.
bool settings_row(std::string_view label, double& value, double min, double max, double speed);

// The label as a hint line and the toolkit's slider over min..max.
bool slider_row(std::string_view label, double& value, double min, double max);

// A stored value pulled into [min, max] (a value that is not a number becomes min).
double pulled_into_range(double value, double min, double max);

// The label as a hint line and a slider over [min, max] with the value on it. The stored value
// is pulled into the range whenever the row is drawn; the slider keeps its state by the
// setting's address, so a label that shows the value may change from frame to frame.
bool drag_value_row(std::string_view label, double& value, double min, double max);

// "Mean playback speed · {:.2}×" with the speed taken as at least 0.001.
std::string playback_speed_line(double speed);

// "▶ Play" / "■ Stop" when a playing flag is given, then "Mean playback speed · {:.2}×"
// and a slider over log2 of the speed from −2 to 2 (a quarter to four times).
void play_stop_button(bool* playing, double& speed);

// ---- grids and outlined boxes ----

// The width of each of the two columns of a panel grid for `available` points of width:
// clamp((available − 10) / 2, 60, 130).
float grid_column_width(float available);
// The same for the width left in the current row.
float grid_column_width();

// A grid of two columns of grid_column_width each, 10 points apart and rows 4 points
// apart; fill its cells with ImGui::TableNextColumn and end it with end_panel_grid when this
// gives true. Each grid needs an id of its own within the window.
bool begin_panel_grid(const char* id);
void end_panel_grid();
// The grid's next cell, holding `body` under an id of its own.
void grid_cell(int index, const std::function<void()>& body);

// A box with a 1-point outline in white at alpha 23, no fill, corner radius 6 and an inner
// margin of 6, as wide as the row; `body` is drawn inside and gets its inner width.
void outlined_box(const std::function<void(float inner_width)>& body);

}  // namespace kestrum
