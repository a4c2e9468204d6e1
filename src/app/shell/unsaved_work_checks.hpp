#pragma once
// The Check runs of the command line that test closing and New against unsaved work the way
// a user meets them: they ask for New or for closing the window, answer the unsaved-work
// question and print what happened. Run every frame right after the GUI pass, so a request
// made here is handled by the menu actions of the same frame.
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"

namespace kestrum {

// An optional text as the Check lines print it: present("…") with the text quoted and escaped
// as a JSON string, or none.
std::string optional_debug_text(const std::optional<std::string>& text);

// The reasons of the unsaved-work question as "(results, Freeze loop, settings)".
std::string reasons_text(const UnsavedReasons& reasons);

// `--check-new` / `--check-new-save`, `--check-exit` and `--ask-close`, each by its own frame
// counter, in that order.
void run_unsaved_work_checks(AppState& state);

// Whether a check run prints a line in a frame after this one, judged before this frame's
// checks run: the end of an unattended job waits for it. A check that waits for a model or
// for the `--start` batches and has neither yet holds nothing.
bool check_lines_pending(const AppState& state);

// Whether check runs that leave the window open (`--check-new`, `--check-new-save`,
// `--ask-close`) were asked for and have all printed their last line.
bool open_check_runs_finished(const AppState& state);

}  // namespace kestrum
