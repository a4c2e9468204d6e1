#pragma once
// What counts as unsaved work (the current scene against the marks of the last save or open),
// the settings fingerprint those marks hold, and the close request that asks about it.
#include <string>

#include "app/shell/app_state.hpp"

namespace kestrum {

// The settings record without its `wheels` list, followed by the window's wheel candidates
// with their on/off choice: a save records it, and any later difference counts as changed
// settings. Compared as whole texts; never stored.
std::string settings_fingerprint(const AppState& app);

// Records the marks the unsaved-work test compares with: the results' step count, the
// Freeze loop's frame count (0 below 2 frames) and the settings fingerprint, all as now.
void record_saved_marks(AppState& app);

// Nothing without a model. A scene never saved: results when any step was computed, the
// Freeze loop when it holds 2 frames or more, and the settings always. After a save: each
// that differs from its saved mark.
UnsavedReasons has_unsaved_work(const AppState& app);

// True when the window may close now. A screenshot run never asks; otherwise unsaved work
// makes closing the pending action of the unsaved-work question and keeps the window open.
bool check_close_request(AppState& app);

}  // namespace kestrum
