#pragma once
// The contents of the Save animation dialog: the Freeze loop saved as an MP4 video of the 3D
// view or as a reopenable flow loop. It edits the name, the kind and the video's length and
// leaves an export request; the frame carries the export out and writes its progress into
// the dialog's status line.
#include <string>
#include <string_view>

#include "app/shell/app_state.hpp"

namespace kestrum {

inline constexpr float kSaveAnimationWidth = 420.0f;
inline constexpr double kShortestVideoSeconds = 1.0;
inline constexpr double kLongestVideoSeconds = 300.0;

// The file stem of a typed name: the characters " * / : < > ? \ | and the control characters
// (U+0000 to U+001F, U+007F to U+009F) dropped, white space trimmed at both ends, then
// trailing full stops and spaces dropped; an empty result becomes "animation".
std::string animation_file_stem(std::string_view name);

// "Save": the status "Preparing video…" or "Choose a folder…" and the export request (the
// stem, the length held within 1 to 300 s, the kind), replacing any earlier request.
void request_animation_export(SaveAnimationState& dialog);

// The dialog's contents in the current window. While `busy` (a video is being recorded) the
// options and "Save" are inert and the first button reads "Cancel export", which sets the
// cancel flag; otherwise "Cancel" sets `close`.
void save_animation_contents(bool busy, SaveAnimationState& dialog, bool& close);

}  // namespace kestrum
