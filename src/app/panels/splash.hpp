#pragma once
// The start-up splash over the view: the product picture in the middle of the window for the
// first seconds, fading out, sooner once a run starts; a click or a notice ends it for good.
#include <chrono>
#include <optional>

namespace kestrum {

struct AppState;

// The splash's process-wide clock: whether it has ended, its first frame and the first frame
// that saw a run.
struct SplashClock {
    bool finished = false;
    std::optional<std::chrono::steady_clock::time_point> first_frame{};
    std::optional<std::chrono::steady_clock::time_point> first_running{};
};

// The one clock of the process.
SplashClock& splash_clock();

// The splash's strength (0 … 1) `since_first` seconds after its first frame and, once a run
// started, `since_run` seconds after the first frame that saw it: full until 2.2 s, gone at
// 2.8 s; with a run it stays at least 1 s after the first frame and fades out over 0.4 s.
float splash_alpha(double since_first, std::optional<double> since_run);

// The picture's width in a view `view_width` points wide: a fifth of it, 140 … 280 points.
float splash_width(float view_width);

// Paints the splash for this frame at `now`, unless KESTRUM_NO_SPLASH is set (to any value);
// ends it when it has faded out, the frame's input holds a click or a notice is shown.
void paint_splash(const AppState& state, SplashClock& clock, std::chrono::steady_clock::time_point now);

}  // namespace kestrum
