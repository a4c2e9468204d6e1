#pragma once
// One frame of the window: everything the window thread does once per frame, in a fixed
// order, from the viewport tools and the GUI pass to the presentation and the outputs of
// unattended runs.
#include <functional>

#include "app/shell/app_state.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

// Draws the frame and does the frame's work. A frame whose surface cannot be configured,
// or gives no usable texture, ends after the application tick without drawing.
void redraw_frame(AppState& state);

// Records a copy of the frame's finished target into the frame's encoder, just before the
// submission: how benchmarks and tests read a frame back.
using FrameTargetCopy = std::function<void(gpu::CommandEncoder& encoder, const gpu::Texture& target)>;
void redraw_frame(AppState& state, const FrameTargetCopy& copy_target);

}  // namespace kestrum
