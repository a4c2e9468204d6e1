#pragma once
// The Settings panel's two outcomes. Its controls edit the settings live; the values it
// opened with are kept so that Cancel (or Escape) can put them back, and Apply keeps the
// edits, writes settings.json and asks the Blender link to listen anew when its switch or
// port changed.
#include <cstdint>
#include <functional>
#include <optional>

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

// The panel's button row: "Cancel" and "Apply settings".
void settings_buttons(std::optional<SettingsPanelResult>& result);

// One frame of the open panel: keeps the opening values, takes Escape's cancel request,
// lets `draw` lay out the panel (a button overrides Escape) and carries out the outcome.
void settings_panel_frame(AppState& state, const std::function<void(std::optional<SettingsPanelResult>&)>& draw);

}  // namespace kestrum
