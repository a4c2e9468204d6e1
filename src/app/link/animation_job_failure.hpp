#pragma once
// The one way an animation job ends with an error: what the rest of the system sees of the
// animation is taken down, a recording the job drove is undone, the text is shown and sent
// to the add-on, and the job is dropped.
#include <string_view>

namespace kestrum {

struct AppState;

void fail_animation_job(AppState& app, std::string_view text);

// Empties the moving parts, the window sweep box, the animation entries and the animation's
// sweep box that the solver side reads.
void clear_published_animation();

}  // namespace kestrum
