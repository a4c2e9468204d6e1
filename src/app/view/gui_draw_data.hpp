#pragma once
// The GUI's draw data as a picture of the view and panels alone: without the modal windows
// (and the dimming each draws behind itself), for images that outlive the question that was
// open while they were taken, such as a project's preview.
#include <vector>

struct ImDrawData;
struct ImDrawList;

namespace kestrum {

// `full` without the draw lists of modal windows and the windows inside them; the lists
// kept go into `kept`, which the result points into (keep it alive while the result is used).
// Reads the current GUI context's windows, so call it after the frame's Render.
ImDrawData draw_data_without_modals(const ImDrawData& full, std::vector<ImDrawList*>& kept);

}  // namespace kestrum
