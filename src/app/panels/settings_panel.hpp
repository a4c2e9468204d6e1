#pragma once
// The Settings panel's two outcomes. Its controls edit the settings live; the values it
// opened with are kept so that Cancel (or Escape) can put them back, and Apply keeps the
// edits, writes settings.json and asks the Blender link to listen anew when its switch or
// port changed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/shell/app_state.hpp"

namespace kestrum {

enum class SettingsPanelResult : std::uint8_t { Cancel, Apply };

// Keeps the settings and the link's switch and port unless values are already kept.
void keep_settings_snapshot(AppState& state);

// Cancel puts the kept values of the fields the panel edits back (the speed unit and the
// other fields edited elsewhere stay); Apply drops them, writes settings.json (a missing
// folder or a failed write is ignored) and asks for a link restart when the switch or the
// port differs from the kept one. Both close the panel; none leaves everything as it is.
void finish_settings_panel(AppState& state, std::optional<SettingsPanelResult> result);

// The right end of the header row: "Cancel" at the edge and "Apply settings" (filled) to its
// left. Apply is drawn last, so it wins over Cancel within one frame.
void settings_apply_cancel(std::optional<SettingsPanelResult>& result);

// "Settings" in strong 14-point text with the two buttons.
void settings_header_row(std::optional<SettingsPanelResult>& result);

// The width of the panel's contents, in points.
inline constexpr float kSettingsContentWidth = 286.0f;

// The tallest the scroll area under the header may be on a GUI screen `screen_height` points
// high: max(H − 235, 200), H taken with its ends on the 1/32-point grid.
float settings_scroll_height(float screen_height);

// One section: a frame with a 1-point outline, radius 6 and margin 6 around a collapsing
// header titled in strong text, open at first, over `body`. The frame takes the height of
// its contents in the frame after; true while that height changed.
bool settings_section(const char* title, const std::function<void()>& body);

// The flow-data estimate of a recording with the current settings; none while they give no
// run plan.
std::optional<std::string> flow_data_estimate_text(const AppState& state);

// The six sections. The Blender link's switch and port are edited on copies that go back
// to the state after the last section. True while a section's height changed.
bool settings_window(AppState& state);

// The panel's contents inside the area its host opened: the header row, then the sections in
// a scroll area.
void settings_panel(std::optional<SettingsPanelResult>& result, AppState& state);

// One frame of the open panel: keeps the opening values, takes Escape's cancel request,
// lets `draw` lay out the panel (a button overrides Escape) and carries out the outcome.
void settings_panel_frame(AppState& state, const std::function<void(std::optional<SettingsPanelResult>&)>& draw);

}  // namespace kestrum
